# The default maxCount: the Chernoff bound on the tail of the count at its
# best theta, and over many jobs the largest of the jobs' own.

# ceiling of min over theta of (K(theta) - log 1e-8) / theta, K the cumulant
# generating function of the count computed from its exact distribution (not
# by pruning), theta in the search bracket around sqrt(2 c / variance).
chernoffReference <- function(p) {
  p <- p / sum(p)
  k <- seq_along(p) - 1
  mean <- sum(k * p)
  variance <- sum((k - mean)^2 * p)
  c <- -log(1e-8)
  theta0 <- if (variance > 0) sqrt(2 * c / variance) else 50
  lo <- min(max(theta0 / 30, 1e-7), 1)
  hi <- min(max(theta0 * 30, 1), 50)
  g <- function(u) {
    th <- exp(u)
    top <- max(log(p) + th * k)
    (top + log(sum(exp(log(p) + th * k - top))) + c) / th
  }
  best <- min(optimize(g, c(log(lo), log(hi)), tol = 1e-12)$objective, g(log(lo)), g(log(hi)))
  max(best, mean)
}

test_that("the chosen maxCount is the best Chernoff bound of the exact distribution", {
  set.seed(11)
  tree <- ape::rcoal(60)
  x <- setNames(sample(c("0", "1"), 60, TRUE), tree$tip.label)
  cases <- list(
    list(tree = exampleTrees[[1]], x = exampleTrait, rates = c(0.5, 1), mode = "posterior",
         type = "0to1"),
    list(tree = exampleTrees[[2]], x = exampleTrait, rates = c(2, 0.3), mode = "joint",
         type = "1to0"),
    list(tree = tree, x = NULL, rates = c(4, 6), mode = "prior", type = "0to1"),
    list(tree = tree, x = x, rates = c(0, 3), mode = "posterior", type = "1to0"),
    list(tree = tree, x = x, rates = c(1, 1), mode = "posterior", type = "0to1",
         clade = tree$tip.label[1:12])
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    auto <- countTransitions(cs$tree, cs$x, cs$rates, type = cs$type, mode = cs$mode,
                             clade = cs$clade, progress = FALSE)
    N <- attr(auto, "maxCount")
    full <- countTransitions(cs$tree, cs$x, cs$rates, type = cs$type, mode = cs$mode,
                             clade = cs$clade, maxCount = 3 * N + 20, progress = FALSE)
    ref <- chernoffReference(full$probability)
    expect_true(N >= ref - 1e-6 && N < ref + 1 + 1e-6,
                label = sprintf("case %d: maxCount %d against the bound %.6f", i, N, ref))
    expect_lt(1 - sum(full$probability[seq_len(N + 1L)]) / sum(full$probability), 1e-8)
  }
})

test_that("many jobs share the largest of their own maxCounts", {
  # Two trees of one topology: the first, longer, holds the tips' states in
  # clades (few changes); on the second the labels are shuffled, so that the
  # data force many changes although its branches are shorter: the job of the
  # fastest rates times length is not the one that needs the largest count.
  set.seed(5)
  one <- ape::rtree(80)
  x <- setNames(rep(c("0", "1"), each = 40), one$tip.label[order(ape::cophenetic.phylo(one)[1, ])])
  other <- one
  other$edge.length <- other$edge.length * 0.8
  other$tip.label <- sample(one$tip.label)
  trees <- c(one, other)
  own <- vapply(trees, function(tr) attr(countTransitions(tr, x, c(0.4, 0.4), progress = FALSE),
                                         "maxCount"), 1L)
  expect_gt(own[2], own[1])
  for (threads in 1:2) {
    both <- countTransitions(trees, x, c(0.4, 0.4), progress = FALSE, threads = threads)
    expect_equal(attr(both, "maxCount"), max(own))
  }

  # Draws of a posterior: the same as the largest maxCount of the draws one by one.
  set.seed(3)
  post <- sampleRates(exampleTrees[1:2], exampleTrait, iterations = 300, burnIn = 100,
                      thin = 40, progress = FALSE)
  all <- do.call(rbind, post$chains)
  counts <- countTransitions(post, trees = exampleTrees[1:2], x = exampleTrait, progress = FALSE)
  single <- vapply(seq_len(nrow(all)), function(k) {
    attr(countTransitions(exampleTrees[[all$tree[k]]], exampleTrait,
                          c(all$rate0to1[k], all$rate1to0[k]), root = post$rootDistribution,
                          progress = FALSE), "maxCount")
  }, 1L)
  expect_equal(attr(counts, "maxCount"), max(single))
})
