# Count distributions of hidden-rate and trait-pair models over a sample of
# trees and over the draws of sampleModelRates(), against the chain
# augmented with a counter on every tree (or at every draw's rates).

skip_if_not_installed("expm")

samplesTrees <- local({
  set.seed(41)
  trees <- c(ape::rcoal(6), ape::rcoal(6), ape::rtree(6))
  for (i in seq_along(trees)) trees[[i]]$tip.label <- paste0("t", 1:6)
  trees
})
samplesX <- setNames(c(0, 1, 1, NA, 0, 1), paste0("t", 1:6))
samplesY <- setNames(c(1, 1, 0, 0, NA, 0), paste0("t", 1:6))

stationaryOf <- function(Q) {
  e <- eigen(t(Q))
  v <- Re(e$vectors[, which.min(abs(e$values))])
  v / sum(v)
}

qOf <- function(index, rates) {
  Q <- matrix(0, nrow(index), nrow(index))
  Q[index > 0] <- rates[index[index > 0]]
  diag(Q) <- -rowSums(Q)
  Q
}

# The exact posterior (or joint) distribution of the counts 0..K on one
# tree from the augmented chain, with the root weights of `root` there.
augmentedOn <- function(tree, rows, Q, marked, root, K, mode = "posterior") {
  k <- nrow(Q)
  w <- switch(root, equal = rep(1 / k, k), stationary = stationaryOf(Q),
              fitzjohn = { top <- augmentedCounts(tree, rows, Q, 0 * Q, diag(k), 0); top / sum(top) })
  joint <- augmentedCounts(tree, rows, Q, marked, w, K)
  if (mode == "joint") joint else joint / sum(augmentedCounts(tree, rows, Q, 0 * Q, w, 0))
}

test_that("counts over a sample of trees are the trees' exact distributions and their mean", {
  cases <- list(
    list("hidden", "fitzjohn", "0to1", "posterior", c(0.3, 0.5, 1.5, 2, 0.4)),
    list("pair", "stationary", "y 1to0 when x = 1", "joint", c(0.4, 0.9, 0.3, 1.2, 0.5, 0.2, 1.1, 0.6)))
  for (case in cases) {
    pair <- case[[1]] == "pair"
    tree <- samplesTrees[[1]]
    fit <- suppressWarnings(if (pair) {
      fitTraitPair(tree, samplesX, samplesY, "dependent", root = case[[2]], starts = 1)
    } else {
      fitHiddenRates(tree, samplesX, root = case[[2]], starts = 1)
    })
    fit$estimates[] <- case[[5]]
    fit$Q <- qOf(fit$index, case[[5]])
    mode <- case[[4]]
    args <- list(fit, case[[3]], trees = samplesTrees, x = samplesX, y = if (pair) samplesY,
                 mode = mode)
    each <- do.call(countTransitions, c(args, average = FALSE))
    mean <- do.call(countTransitions, args)
    K <- attr(each, "maxCount")
    rows <- tipRowsByName(fit$states, if (pair) list(samplesX, samplesY) else list(samplesX), pair)
    want <- vapply(seq_along(samplesTrees), function(j) {
      augmentedOn(samplesTrees[[j]], rows, fit$Q, attr(each, "counted"), case[[2]], K, mode)
    }, numeric(K + 1L))
    label <- paste(case[[1]], case[[2]], mode)
    got <- matrix(each$probability, K + 1L)
    expect_lt(max(abs(got - want) / max(want)), 1e-9, label = label)
    expect_lt(max(abs(mean$probability - rowMeans(want)[seq_len(nrow(mean))]) / max(want)), 1e-9,
              label = label)
    expect_identical(attr(mean, "nTrees"), 3L)
    expect_true(attr(mean, "averaged"))
    expect_output(print(mean), "averaged over 3 trees")
    expect_false(anyNA(summary(each)$beyondMax), label = label)
  }
  expect_error(countTransitions(fit, "x 0to1", trees = samplesTrees, x = samplesX, y = samplesY,
                                branches = 1:2),
               "`trees` is a sample of 3 trees: give `clade`")
})

test_that("counts over the draws of sampleModelRates() average the exact distributions at the draws", {
  tree <- samplesTrees[[2]]
  post <- sampleModelRates(tree, samplesX, rateClasses = 1, root = "fitzjohn",
                           iterations = 300, burnIn = 100, thin = 10, chains = 2, seed = 3,
                           evidence = FALSE)
  draws <- c(2, 9, 17, 30)
  got <- countTransitions(post, "1to0", trees = tree, x = samplesX, draws = draws)
  all <- do.call(rbind, post$chains)
  rates <- as.matrix(all[draws, post$paramNames])
  K <- attr(got, "maxCount")
  rows <- tipRowsByName(post$states, list(samplesX), FALSE)
  marked <- matrix(FALSE, 2, 2)
  marked[2, 1] <- TRUE
  want <- rowMeans(vapply(seq_along(draws), function(i) {
    augmentedOn(tree, rows, qOf(post$index, rates[i, ]), marked, "fitzjohn", K)
  }, numeric(K + 1L)))
  expect_lt(max(abs(got$probability - want)), 1e-9)
  expect_true(all(is.finite(got$se)) && all(got$se >= 0))
  expect_output(print(got), "integrated over 4 posterior draws of sampleModelRates")
  expect_error(countTransitions(post, "1to0", x = samplesX), "`trees` must be the tree given")
  expect_error(countTransitions(post, "1to0", trees = samplesTrees[[3]], x = samplesX),
               "are not the data")
  expect_error(countTransitions(post, "1to0", trees = tree, x = samplesX, draws = 1e6),
               NA)
})
