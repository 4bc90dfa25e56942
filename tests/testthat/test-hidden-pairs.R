# Hidden rate classes and pairs of binary traits: the likelihood of every
# model and root against a plain R reference (Pade exponential and pruning),
# the reference against brute-force enumeration, peers, closed forms, and fits.

test_that("the reference equals enumeration over every node state on a small tree", {
  tree <- ape::read.tree(text = "((a:0.3,b:0.7):0.4,(c:0.2,d:0.9):0.1);")
  index <- matrix(c(0, 1, 2, 0, 3, 0, 0, 4, 5, 0, 0, 6, 0, 7, 8, 0), 4, byrow = TRUE)
  params <- c(0.3, 1.1, 0.7, 0.2, 0.9, 0.4, 1.3, 0.6)
  tipRows <- rbind(c(1, 0, 0, 0), c(0, 1, 1, 0), c(0, 0, 0, 1), c(1, 1, 1, 1))
  Q <- morvathen:::.qFromIndex(index, params)
  P <- function(t) expm::expm(Q * t)
  skip_if_not_installed("expm")
  edges <- tree$edge
  total <- 0
  for (s5 in 1:4) for (s6 in 1:4) for (s7 in 1:4) {
    node <- c(NA, NA, NA, NA, s5, s6, s7)
    term <- 0.25
    for (e in seq_len(nrow(edges))) {
      from <- node[edges[e, 1L]]
      to <- edges[e, 2L]
      term <- term * if (to <= 4L) sum(P(tree$edge.length[e])[from, ] * tipRows[to, ]) else
        P(tree$edge.length[e])[from, node[to]]
    }
    total <- total + term
  }
  expect_equal(morvathen:::.modelLogLikReference(tree, tipRows, index, params, "equal"),
               log(total), tolerance = 1e-12)
})

test_that("every model and root gives the reference's log-likelihood to 1e-10", {
  tree <- markovTree()
  d <- markovTraitPair(tree)
  cases <- list(
    list(kind = "hidden", classes = 1, model = "ARD", switching = "one"),
    list(kind = "hidden", classes = 2, model = "ARD", switching = "one"),
    list(kind = "hidden", classes = 2, model = "ER", switching = "free"),
    list(kind = "hidden", classes = 3, model = "ARD", switching = "free"),
    list(kind = "hidden", classes = 3, model = "ER", switching = "one"),
    list(kind = "pair", model = "independent"),
    list(kind = "pair", model = "dependent"),
    list(kind = "pair", model = "x depends on y"),
    list(kind = "pair", model = "y depends on x"))
  for (case in cases) {
    for (root in list("equal", "stationary", "fitzjohn", "weights")) {
      setupOf <- function(r) {
        if (case$kind == "hidden") {
          morvathen:::.hiddenRatesSetup(tree, d$x, case$classes, case$model, case$switching, r)
        } else {
          morvathen:::.traitPairSetup(tree, d$x, d$y, case$model, r)
        }
      }
      k <- setupOf("equal")$design$k
      r <- if (identical(root, "weights")) seq_len(k) / sum(seq_len(k)) else root
      setup <- setupOf(r)
      params <- 0.2 + 1.5 * ((seq_len(setup$design$p) * 0.618) %% 1)
      ref <- morvathen:::.modelLogLikReference(tree, setup$tipRows, setup$design$index, params, r)
      expect_equal(as.numeric(setup$evaluate(params)), ref, tolerance = 1e-10,
                   label = paste(case$kind, case$model, case$classes, case$switching, root[1]))
    }
  }
})

test_that("the log-likelihood equals phytools' fitMk with the same index matrix and root", {
  skip_if_not_installed("phytools")
  tree <- markovTree()
  d <- markovTraitPair(tree)
  for (setup in list(morvathen:::.hiddenRatesSetup(tree, d$x, 2, "ARD", "free"),
                     morvathen:::.traitPairSetup(tree, d$x, d$y, "dependent"))) {
    params <- 0.3 + ((seq_len(setup$design$p) * 0.377) %% 1)
    Q <- morvathen:::.qFromIndex(setup$design$index, params)
    X <- setup$tipRows
    rownames(X) <- tree$tip.label
    for (pi in c("equal", "fitzjohn")) {
      peer <- phytools::fitMk(tree, X, model = setup$design$index, fixedQ = Q, pi = pi)
      setupRoot <- if (ncol(setup$design$shows) == 1L) {
        morvathen:::.hiddenRatesSetup(tree, d$x, 2, "ARD", "free", pi)
      } else {
        morvathen:::.traitPairSetup(tree, d$x, d$y, "dependent", pi)
      }
      expect_equal(as.numeric(setupRoot$evaluate(params)), as.numeric(logLik(peer)),
                   tolerance = 1e-9)
    }
  }
})

test_that("closed forms: classes with equal rates are the two-state chain; independent traits add", {
  tree <- markovTree()
  d <- markovTraitPair(tree)
  rx <- c(0.7, 1.2)
  ry <- c(0.4, 0.9)
  for (root in c("equal", "stationary")) {
    one <- twoStateLogLik(tree, d$x, rx, root = root)
    # three classes sharing rates, switching at any rate
    h <- morvathen:::.hiddenRatesSetup(tree, d$x, 3, "ARD", "free", root)
    params <- c(rep(rx, 3), 0.3, 2, 0.5, 0.1, 1.7, 0.8, 0.05, 4)
    expect_equal(as.numeric(h$evaluate(params)), one, tolerance = 1e-10)
    pair <- morvathen:::.traitPairSetup(tree, d$x, d$y, "independent", root)
    expect_equal(as.numeric(pair$evaluate(c(rx, ry))),
                 one + twoStateLogLik(tree, d$y, ry, root = root), tolerance = 1e-10)
  }
})

test_that("models name their states by the traits' values and read index matrices", {
  tree <- markovTree()
  d <- markovTraitPair(tree)
  h <- morvathen:::.hiddenRatesSetup(tree, d$x, 2, "ER", "one")$design
  expect_identical(h$states, c("group slow", "pair slow", "group fast", "pair fast"))
  expect_identical(h$p, 3L)
  p <- morvathen:::.traitPairSetup(tree, d$x, d$y, "x depends on y")$design
  expect_identical(p$states, c("group|0", "group|1", "pair|0", "pair|1"))
  expect_identical(p$p, 6L)
  # no simultaneous changes
  expect_true(all(p$index[cbind(c(1, 2, 3, 4), c(4, 3, 2, 1))] == 0L))
  # an index matrix as phytools writes one (with NA), its states named by value
  idx <- matrix(c(NA, 1, 2, NA, 3, NA, NA, 2, 4, NA, NA, 1, NA, 4, 3, NA), 4, byrow = TRUE,
                dimnames = list(c("group", "pair", "group*", "pair*"),
                                c("group", "pair", "group*", "pair*")))
  m <- morvathen:::.hiddenRatesSetup(tree, d$x, model = idx)
  expect_identical(m$design$p, 4L)
  expect_identical(as.integer(m$design$shows), c(0L, 1L, 0L, 1L))
  bad <- idx
  dimnames(bad) <- list(c("a", "b", "c", "d"), c("a", "b", "c", "d"))
  expect_error(fitHiddenRates(tree, d$x, model = bad), "do not start with one value")
  expect_error(fitHiddenRates(tree, d$x, rateClasses = 4), "`rateClasses` must be 1, 2 or 3")
  expect_error(fitTraitPair(tree, d$x, d$y, model = "correlated"), "`model` must be one of")
  expect_error(fitTraitPair(tree, d$x, d$y, root = c(1, 2)), "has 2 weights but the model has 4")
  expect_error(fitHiddenRates(tree, d$x, control = list(trace = 1)), "takes only `maxit`")
})

test_that("fits reach the maximum, flag rates at 0 and compare with LRTs where nested", {
  tree <- markovTree()
  d <- markovTraitPair(tree)
  ind <- fitTraitPair(tree, d$x, d$y, "independent", starts = 3)
  dep <- fitTraitPair(tree, d$x, d$y, "dependent", starts = 3)
  xy <- fitTraitPair(tree, d$x, d$y, "x depends on y", starts = 3)
  # the independent maximum is the two two-state maxima
  fx <- fitTwoState(tree, d$x)
  fy <- fitTwoState(tree, d$y)
  expect_equal(ind$logLik, fx$logLik + fy$logLik, tolerance = 1e-6)
  expect_true(ind$nReached >= 1L && ind$nReached <= 3L)
  expect_true(dep$logLik >= xy$logLik - 1e-6 && xy$logLik >= ind$logLik - 1e-6)
  tab <- compareModels(independent = ind, `x on y` = xy, dependent = dep)
  expect_identical(tab$vs, c("dependent", "dependent", NA))
  expect_identical(tab$LRdf[1:2], c(4L, 2L))
  test <- testTraitPair(tree, d$x, d$y, starts = 3)
  expect_equal(test$LR, 2 * (dep$logLik - ind$logLik), tolerance = 1e-5)
  expect_output(print(test), "LR = .*df = 4")
  expect_error(compareModels(ind, fx), "not of the same data")
  # a hidden-rate fit sits beside the two-state fits of the same trait
  h <- fitHiddenRates(tree, d$x, starts = 3)
  expect_true(h$logLik >= fx$logLik - 1e-6)
  both <- compareModels(ARD = fx, hidden = h)
  expect_identical(both$df, c(2L, 5L))
  expect_output(print(h), "starts reached the best log-likelihood")
  expect_output(print(summary(dep)), "Rate matrix Q")
  expect_equal(stats::AIC(h), -2 * h$logLik + 2 * 5)
  # one clade of "pair" among "group": on the first clade rate0to1 is at 0,
  # on the second both rates are inside (a likelihood grid puts the maximum
  # at about (0.20, 1.49), -6.046, above the best with a rate at 0, -6.622),
  # as for the two-state fit
  for (node in c(47L, 42L)) {
    clade <- ape::extract.clade(tree, node)$tip.label
    x <- setNames(ifelse(tree$tip.label %in% clade, "pair", "group"), tree$tip.label)
    one <- fitHiddenRates(tree, x, rateClasses = 1)
    two <- fitTwoState(tree, x)
    expect_equal(one$logLik, two$logLik, tolerance = 1e-7)
    expect_identical(unname(one$status), unname(two$status))
  }
  expect_identical(unname(one$status), c("at 0", "free"))
  expect_output(print(one), "group->pair at the boundary 0")
})

test_that("on the bony fishes the fits are at least as high as phytools' best", {
  skip_if_not_installed("phytools")
  # (the searches take seconds on the compiled passes, minutes in R)
  skip_if_not(exists(".callModelPasses", envir = asNamespace("morvathen")))
  env <- new.env()
  utils::data("bonyfish.tree", "bonyfish.data", package = "phytools", envir = env)
  tree <- env$bonyfish.tree
  x <- setNames(env$bonyfish.data$spawning_mode, rownames(env$bonyfish.data))
  y <- setNames(env$bonyfish.data$paternal_care, rownames(env$bonyfish.data))
  test <- testTraitPair(tree, x, y)
  # fitPagel(): independent -62.007, dependent -55.358; fitHRM(ncat = 2): -28.136
  expect_gte(test$independent$logLik, -62.007 - 5e-4)
  expect_gte(test$dependent$logLik, -55.358 - 5e-4)
  expect_gte(fitHiddenRates(tree, x, switching = "free")$logLik, -28.136 - 5e-4)
})
