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
