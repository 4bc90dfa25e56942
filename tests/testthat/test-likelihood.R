# twoStateLogLik() and fitTwoState().

entryLogLik <- function(core, states, rates, root) {
  .Call("morvathen_twoStatePhyloLogLikelihood", core$edge, states, core$lengths, rates[1],
        rates[2], root, PACKAGE = "morvathen")
}

test_that("twoStateLogLik gives the entry's number, whatever the tip numbering, edge order and trait order", {
  trees <- list(small = smallTree(), coal = coalTree(60, 4, height = 3))
  traits <- list(small = smallTrait(),
                 coal = replace(stats::setNames(rep(0:1, 30), paste0("t", 1:60)), c(5, 9), NA))
  rates <- c(0.7, 1.9)
  for (name in names(trees)) {
    tree <- trees[[name]]
    x <- traits[[name]]
    core <- pairedTree(tree)
    states <- morvathen:::.coreTrait(x, tree$tip.label)$states
    roots <- list(list(given = "equal", used = c(0.5, 0.5)),
                  list(given = "stationary", used = rev(rates) / sum(rates)),
                  list(given = c(1, 4), used = c(0.2, 0.8)))
    for (root in roots) {
      expected <- entryLogLik(core, states, rates, root$used)
      for (order in c("cladewise", "postorder", "shuffled")) {
        variant <- renumberedTree(tree, order, seed = nchar(order))
        expect_equal(twoStateLogLik(variant, shuffled(x), rates, root = root$given),
                     expected, tolerance = 1e-12, info = paste(name, root$given, order))
      }
    }
  }
})

test_that("named rates are taken by name, and a tree sample gives one value per tree", {
  tree <- smallTree()
  x <- smallTrait()
  expect_identical(twoStateLogLik(tree, x, c(rate1to0 = 2, rate0to1 = 0.5)),
                   twoStateLogLik(tree, x, c(0.5, 2)))
  trees <- c(tree, renumberedTree(tree, "postorder"), ape::compute.brlen(tree, 1))
  values <- twoStateLogLik(trees, x, c(0.5, 2))
  expect_length(values, 3)
  expect_equal(values[2], values[1], tolerance = 1e-12)
  expect_equal(values[3], twoStateLogLik(trees[[3]], x, c(0.5, 2)))
})

test_that("the log-likelihood agrees with phytools::fitMk at fixed rates", {
  skip_if_not_installed("phytools")
  tree <- coalTree(50, 8, height = 2)
  set.seed(81)
  x <- simulateTraitR(tree, c(0.6, 1.1))
  Q <- matrix(c(-0.6, 1.1, 0.6, -1.1), 2, dimnames = list(c("0", "1"), c("0", "1")))
  for (pi in list(c(0.5, 0.5), c(0.3, 0.7))) {
    ref <- phytools::fitMk(tree, x, fixedQ = Q, pi = pi)
    expect_equal(twoStateLogLik(tree, x, c(0.6, 1.1), root = pi), as.numeric(ref$logLik),
                 tolerance = 1e-8)
  }
})

test_that("fitTwoState recovers the rates of data simulated on a large tree", {
  set.seed(2024)
  tree <- ape::rtree(2000)
  truth <- c(rate0to1 = 0.1, rate1to0 = 0.25)
  x <- simulateTraitR(tree, truth)
  fit <- fitTwoState(renumberedTree(tree, "cladewise"), shuffled(x))
  expect_s3_class(fit, "twoStateFit")
  expect_identical(fit$convergence, 0L)
  expect_true(all(abs(coef(fit) - truth) < 2 * fit$se))
  expect_true(all(fit$se / coef(fit) < 0.3))
  # The maximum is the log-likelihood at the estimates, and a maximum.
  expect_equal(as.numeric(logLik(fit)), twoStateLogLik(tree, x, coef(fit)), tolerance = 1e-10)
  for (step in list(c(1.01, 1), c(0.99, 1), c(1, 1.01), c(1, 0.99))) {
    expect_lt(twoStateLogLik(tree, x, coef(fit) * step), fit$logLik)
  }
  # Standard errors against the Hessian on the rate scale by central differences.
  f <- function(r) twoStateLogLik(tree, x, r)
  h <- 1e-3 * coef(fit)
  H <- matrix(0, 2, 2)
  for (i in 1:2) for (j in 1:2) {
    ei <- replace(c(0, 0), i, h[i])
    ej <- replace(c(0, 0), j, h[j])
    H[i, j] <- (f(coef(fit) + ei + ej) - f(coef(fit) + ei - ej) - f(coef(fit) - ei + ej) +
                  f(coef(fit) - ei - ej)) / (4 * h[i] * h[j])
  }
  expect_equal(unname(sqrt(diag(solve(-H)))), unname(fit$se), tolerance = 0.02)
  expect_equal(vcov(fit), fit$vcov)
  expect_equal(sqrt(diag(vcov(fit))), fit$se)
  expect_equal(AIC(fit), -2 * fit$logLik + 4)
  expect_equal(BIC(fit), -2 * fit$logLik + 2 * log(2000))
})

test_that("fitTwoState agrees with phytools::fitMk, and follows the rates with a stationary root", {
  skip_if_not_installed("phytools")
  tree <- coalTree(80, 5, height = 4)
  set.seed(55)
  x <- simulateTraitR(tree, c(0.3, 0.5))
  fit <- fitTwoState(tree, x)
  ref <- phytools::fitMk(tree, x, model = "ARD", pi = "equal")
  refRates <- c(ref$rates[ref$index.matrix[1, 2]], ref$rates[ref$index.matrix[2, 1]])
  expect_equal(unname(coef(fit)), refRates, tolerance = 1e-3)
  expect_equal(fit$logLik, as.numeric(ref$logLik), tolerance = 1e-6)

  stationary <- fitTwoState(tree, x, root = "stationary", method = "Nelder-Mead")
  expect_equal(stationary$logLik, twoStateLogLik(tree, x, coef(stationary), root = "stationary"),
               tolerance = 1e-12)
  expect_equal(stationary$rootDistribution, rev(unname(coef(stationary))) / sum(coef(stationary)))
  grid <- expand.grid(rate0to1 = coef(stationary)[1] * c(0.98, 1, 1.02),
                      rate1to0 = coef(stationary)[2] * c(0.98, 1, 1.02))
  values <- apply(grid, 1, function(r) twoStateLogLik(tree, x, r, root = "stationary"))
  expect_lte(max(values), stationary$logLik + 1e-8)
})

test_that("fits print and summarise with the trait's coding", {
  tree <- coalTree(40, 2, height = 3)
  set.seed(4)
  x <- simulateTraitR(tree, c(0.5, 0.5))
  y <- stats::setNames(factor(ifelse(x == 1, "winged", "wingless"),
                              levels = c("wingless", "winged")), names(x))
  fit <- fitTwoState(tree, y)
  expect_equal(coef(fit), coef(fitTwoState(tree, x)), tolerance = 1e-6)
  expect_identical(fit$levels, c(state0 = "wingless", state1 = "winged"))
  expect_output(print(fit), "state 0 = \"wingless\", state 1 = \"winged\"")
  expect_output(print(fit), "log-likelihood")
  s <- summary(fit)
  expect_identical(rownames(s$coefficients), c("rate0to1", "rate1to0"))
  expect_true(all(s$coefficients[, "2.5%"] < coef(fit) & coef(fit) < s$coefficients[, "97.5%"]))
  expect_output(print(s), "confidence intervals")
})

test_that("a rate at its boundary gives an estimate near 0 and no standard errors", {
  # Every tip in state 0: the 0-to-1 rate goes to 0.
  tree <- coalTree(20, 1)
  x <- stats::setNames(rep(0, 20), tree$tip.label)
  expect_warning(fit <- fitTwoState(tree, x),
                 "only one state \\(\"0\"\\) occurs among the 20 tips of known state")
  expect_identical(coef(fit)[["rate0to1"]], 0)
  expect_true(is.finite(fit$logLik))
  expect_output(print(fit), "rate0to1 at the boundary 0")
  expect_true(all(is.na(fit$se)))
})

test_that("every path of twoStateLogLik() gives the closure's value, near the pruning entry's", {
  set.seed(41)
  tree <- ape::rtree(60)
  x <- stats::setNames(sample(0:1, 60, TRUE), tree$tip.label)
  unknown <- replace(x, c(3, 17, 40), NA)
  w <- cbind(ifelse(x == 0, 0.8, 0.3), ifelse(x == 0, 0.2, 0.7))
  rownames(w) <- names(x)
  ns <- asNamespace("morvathen")
  core <- ns$.coreTree(tree)
  prepared <- prepareTree(tree)
  sample <- structure(list(tree, tree), class = "multiPhylo")
  cases <- expand.grid(trait = c("states", "unknown", "weights"), rates = 1:5,
                       root = c("equal", "stationary", "given"), stringsAsFactors = FALSE)
  rateSets <- list(c(1e-9, 3e-9), c(0.02, 0.01), c(1, 0.5), c(50, 50), c(50, 1e-9))
  for (i in seq_len(nrow(cases))) {
    trait <- switch(cases$trait[i], states = x, unknown = unknown, weights = w)
    rates <- rateSets[[cases$rates[i]]]
    root <- if (cases$root[i] == "given") c(0.9, 0.1) else cases$root[i]
    closure <- makeTwoStateLogLik(tree, trait, root = root)(rates)
    values <- c(plain = twoStateLogLik(tree, trait, rates, root = root),
                prepared = twoStateLogLik(prepared, trait, rates, root = root),
                sample = twoStateLogLik(sample, trait, rates, root = root),
                slowSample = withr::with_options(list(morvathen.fastSample = FALSE),
                                                 twoStateLogLik(sample, trait, rates, root = root)))
    expect_identical(unname(values), rep(closure, 6), label = paste(cases[i, ], collapse = " "))
    ct <- ns$.coreTrait(trait, core$tipLabels)
    rd <- ns$.rootDistribution(root, rates[[1]], rates[[2]], levels = ct$levels)
    entry <- .Call("morvathen_twoStatePhyloLogLikelihood", core$edge,
                   if (isTRUE(ct$uncertain)) ct$weights else ct$states, core$lengths,
                   rates[[1]], rates[[2]], rd, PACKAGE = "morvathen") + ct$logScale
    expect_lt(abs(closure - entry), 1e-13 * abs(entry))
  }
})
