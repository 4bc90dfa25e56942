# Count distributions under hidden-rate and trait-pair fits.

skip_if_not_installed("expm")

countsTree <- local({
  set.seed(11)
  tr <- ape::rcoal(7)
  tr$edge.length <- tr$edge.length * 2
  tr
})
countsX <- setNames(c(0, 0, 1, 1, NA, 0, 1), countsTree$tip.label)
countsY <- setNames(c(0, 1, 1, 1, 0, 0, NA), countsTree$tip.label)

# A fit moved to the given rates and root rule (the counts take the rate
# matrix and the root distribution of the fit).
fitAtRates <- function(fit, rates, root, tipRows) {
  Q <- matrix(0, length(fit$states), length(fit$states))
  Q[fit$index > 0] <- rates[fit$index[fit$index > 0]]
  diag(Q) <- -rowSums(Q)
  k <- nrow(Q)
  fit$Q <- Q
  fit$estimates[] <- rates
  fit$rootDistribution[] <- if (is.numeric(root)) root / sum(root) else switch(root,
    equal = rep(1 / k, k),
    stationary = { e <- eigen(t(Q)); v <- Re(e$vectors[, which.min(abs(e$values))]); v / sum(v) },
    fitzjohn = { top <- augmentedCounts(countsTree, tipRows, Q, 0 * Q, diag(k), 0); top / sum(top) })
  fit
}

# A fit at the given rates with its own root rule ("equal" here).
fitAtRatesOn <- function(fit, rates) {
  fit$estimates[] <- rates
  Q <- matrix(0, length(fit$states), length(fit$states))
  Q[fit$index > 0] <- rates[fit$index[fit$index > 0]]
  diag(Q) <- -rowSums(Q)
  fit$Q <- Q
  fit
}

test_that("counts under every model kind, root rule and mode equal the chain augmented with a counter", {
  hidden2 <- suppressWarnings(fitHiddenRates(countsTree, countsX, starts = 1))
  hidden3 <- suppressWarnings(fitHiddenRates(countsTree, countsX, rateClasses = 3, model = "ER",
                                             switching = "free", starts = 1))
  dependent <- suppressWarnings(fitTraitPair(countsTree, countsX, countsY, "dependent", starts = 1))
  cases <- list(
    list(hidden2, c(0.3, 0.5, 1.5, 2, 0.4), "equal", "0to1", "posterior", NULL),
    list(hidden2, c(0.3, 0.5, 1.5, 2, 0.4), "fitzjohn", "switch", "joint", c(2, 5, 9)),
    list(hidden3, c(0.2, 0.9, 2.5, 0.3, 0.6, 0.4, 0.5, 0.2, 0.7, 0.1, 0.3), "stationary", "1to0",
         "prior", NULL),
    list(dependent, c(0.4, 0.9, 0.3, 1.2, 0.5, 0.2, 1.1, 0.6), c(1, 2, 3, 4), "y 0to1 when x = 1",
         "posterior", NULL),
    list(dependent, c(0.4, 0.9, 0.3, 1.2, 0.5, 0.2, 1.1, 0.6), "fitzjohn",
         c("x 1to0", "0|0->0|1"), "joint", c(1, 4, 7, 8)),
    list(dependent, c(0.4, 0.9, 0.3, 1.2, 0.5, 0.2, 1.1, 0.6), "stationary", "y 1to0", "prior",
         NULL))
  for (case in cases) {
    pair <- inherits(case[[1]], "traitPairFit")
    traits <- if (pair) list(countsX, countsY) else list(countsX)
    rows <- tipRowsByName(case[[1]]$states, traits, pair)
    fit <- fitAtRates(case[[1]], case[[2]], case[[3]], rows)
    mode <- case[[5]]
    got <- countTransitions(fit, case[[4]], trees = countsTree, x = countsX,
                            y = if (pair) countsY, mode = mode, branches = case[[6]])
    K <- attr(got, "maxCount")
    counted <- if (!is.null(case[[6]])) seq_len(nrow(countsTree$edge)) %in% case[[6]]
    want <- augmentedCounts(countsTree, if (mode == "prior") rows * 0 + 1 else rows, fit$Q,
                            attr(got, "counted"), fit$rootDistribution, K, counted)
    if (mode == "posterior") want <- want / sum(want)
    label <- paste(class(fit)[1], case[[3]][1], case[[4]][1], mode)
    expect_lt(max(abs(got$probability - want)), 1e-9 * max(want), label = label)
    # the counts beyond the last one reported carry less than 1e-12
    total <- if (mode == "joint") sum(augmentedCounts(countsTree, rows, fit$Q, 0 * fit$Q,
                                                      fit$rootDistribution, 0)) else 1
    expect_gt(sum(want), (1 - 1e-12) * total, label = label)
  }
})

test_that("lumpable hidden classes and the independent pair give the two-state counts", {
  tree <- exampleTrees[[1]]
  x <- exampleTrait
  y <- setNames(rev(exampleTrait), names(exampleTrait))
  two <- countTransitions(tree, x, rates = c(0.4, 0.9), type = "1to0")
  # classes that share the trait's rates: the observed trait is the two-state chain
  index <- matrix(c(0, 1, 3, 0, 2, 0, 0, 3, 3, 0, 0, 1, 0, 3, 2, 0), 4, byrow = TRUE,
                  dimnames = rep(list(c("0 slow", "1 slow", "0 fast", "1 fast")), 2))
  hidden <- suppressWarnings(fitHiddenRates(tree, x, model = index, starts = 1))
  hidden <- fitAtRatesOn(hidden, c(0.4, 0.9, 0.7))
  got <- countTransitions(hidden, "1to0", trees = tree, x = x)
  n <- min(nrow(got), nrow(two))
  expect_lt(max(abs(got$probability[1:n] - two$probability[1:n])), 1e-9)
  # independent traits: the counts of x given both traits are those given x
  pair <- suppressWarnings(fitTraitPair(tree, x, y, "independent", starts = 1))
  pair <- fitAtRatesOn(pair, c(0.4, 0.9, 0.2, 0.3))
  got <- countTransitions(pair, "x 1to0", trees = tree, x = x, y = y)
  # by default on the fit's own tree and traits
  expect_identical(countTransitions(pair, "x 1to0"), got)
  expect_identical(countTransitions(hidden, "1to0"),
                   countTransitions(hidden, "1to0", trees = tree, x = x))
  n <- min(nrow(got), nrow(two))
  expect_lt(max(abs(got$probability[1:n] - two$probability[1:n])), 1e-9)
  expect_equal(attr(got, "label"), "x 1-to-0")
  out <- capture.output(print(summary(got)))
  expect_match(out[1], "Number of x 1-to-0 transitions, given the tip states", fixed = TRUE)
})

test_that("count requests that cannot be met say what to give", {
  fit <- suppressWarnings(fitTraitPair(countsTree, countsX, countsY, "dependent", starts = 1))
  expect_error(countTransitions(fit, "0to1", trees = countsTree, x = countsX, y = countsY),
               "\"0to1\" is not a change of this model: give \"x 0to1\"", fixed = TRUE)
  expect_error(countTransitions(fit, "0|0->1|1", trees = countsTree, x = countsX, y = countsY),
               "is not a change of this model")
  # without `trees` the fit's own tree, unless the fit does not hold it
  bare <- fit
  bare$data <- NULL
  expect_error(countTransitions(bare, "x 0to1", x = countsX, y = countsY),
               "`trees` must be the tree the fit was made on")
  expect_error(countTransitions(fit, "x 0to1", trees = countsTree, x = countsY, y = countsX),
               "are not the data of this fit")
  expect_error(countTransitions(fit, trees = countsTree, x = countsX, y = countsY),
               "`type` is missing")
})
