# The compiled searches of hidden-rate and trait-pair fits.

test_that("the spectral gradient equals the engine's, for every root rule", {
  tree <- markovTree()
  d <- markovTraitPair(tree)
  ns <- asNamespace("morvathen")
  cases <- list(list("pair", "equal"), list("pair", "fitzjohn"), list("pair", c(.1, .2, .3, .4)),
                list("hidden", "equal"), list("hidden", "fitzjohn"))
  set.seed(3)
  for (case in cases) {
    setup <- if (case[[1]] == "pair") {
      ns$.traitPairSetup(tree, d$x, d$y, "dependent", case[[2]])
    } else {
      ns$.hiddenRatesSetup(tree, d$x, 2, "ARD", "free", case[[2]])
    }
    p <- setup$design$p
    rates <- stats::runif(p, 0.2, 2)
    searcher <- ns$.markovSearcher(setup, c(-20, 5), list(maxit = 100L), 1L)
    compiled <- searcher$hessian(rates, seq_len(p))
    g <- function(th) attr(setup$evaluate(exp(th), TRUE), "gradient") * exp(th)
    reference <- vapply(seq_len(p), function(i) {
      e <- replace(numeric(p), i, 1e-5)
      (g(log(rates) + e) - g(log(rates) - e)) / 2e-5
    }, numeric(p))
    expect_equal(compiled, (reference + t(reference)) / 2, tolerance = 1e-7,
                 info = paste(case[[1]], format(case[[2]])))
  }
})

test_that("compiled fits do not depend on threads and are as high as R's optimiser", {
  tree <- markovTree()
  d <- markovTraitPair(tree)
  one <- fitTraitPair(tree, d$x, d$y, "dependent", starts = 4, threads = 1)
  three <- fitTraitPair(tree, d$x, d$y, "dependent", starts = 4, threads = 3)
  expect_identical(one$estimates, three$estimates)
  expect_identical(one$startLogLik, three$startLogLik)
  # the same starts searched by optim() over the evaluator
  ns <- asNamespace("morvathen")
  setup <- ns$.traitPairSetup(tree, d$x, d$y, "dependent")
  evaluate <- setup$evaluate
  setup$evaluate <- function(params, gradient = FALSE) evaluate(params, gradient)
  viaR <- suppressWarnings(ns$.fitMarkov(setup, 4L, list(maxit = 1000L)))
  expect_gte(one$logLik - viaR$logLik, -1e-6 * abs(viaR$logLik))
  h <- fitHiddenRates(tree, d$x, switching = "free", starts = 4, threads = 2)
  expect_identical(h$startLogLik, fitHiddenRates(tree, d$x, switching = "free", starts = 4,
                                                 threads = 1)$startLogLik)
  expect_error(fitTraitPair(tree, d$x, d$y, "dependent", nested = list(Q = 1)),
               "`nested` must be a fit of fitTraitPair")
  expect_error(fitHiddenRates(tree, d$x, threads = 0), "`threads` must be a whole number")
})

test_that("the bony fishes: fits at least as high as the peer's best", {
  skip_if_not_installed("phytools")
  env <- new.env()
  utils::data("bonyfish.tree", "bonyfish.data", package = "phytools", envir = env)
  x <- stats::setNames(env$bonyfish.data$spawning_mode, rownames(env$bonyfish.data))
  y <- stats::setNames(env$bonyfish.data$paternal_care, rownames(env$bonyfish.data))
  test <- testTraitPair(env$bonyfish.tree, x, y)
  expect_gte(test$independent$logLik, -62.0074)
  expect_gte(test$dependent$logLik, -55.3582)
  h <- fitHiddenRates(env$bonyfish.tree, x, switching = "free")
  expect_gte(h$logLik, -27.409)
  expect_gte(h$nReached, 5L)
})

test_that("one trait's saturated rates are flagged while the other's are measured", {
  set.seed(5)
  tr <- ape::rcoal(60)
  x <- setNames(integer(60), tr$tip.label)
  x[ape::extract.clade(tr, 62L)$tip.label] <- 1L
  # y alternates along the tip order: as if drawn afresh on every branch
  y <- setNames(rep(c(0L, 1L), 30), tr$tip.label)
  expect_warning(fit <- fitTraitPair(tr, x, y, model = "independent", starts = 4),
                 "no longer changes with their size")
  expect_identical(unname(fit$status), c("free", "free", "saturated", "saturated"))
})
