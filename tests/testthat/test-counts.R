# countTransitions() and its methods.

entryConvolve <- function(core, states, rates, maxCount, rootProb0, mode, zeroToOne) {
  .Call("treeConvolve", core$edge, core$lengths, states, rates[1], rates[2], maxCount,
        rootProb0, mode, as.integer(zeroToOne), PACKAGE = "morvathen")
}

test_that("countTransitions gives the entry's numbers, whatever the tip numbering, edge order and trait order", {
  requireEntry("treeConvolve")
  tree <- coalTree(25, 6, height = 2)
  set.seed(61)
  x <- replace(simulateTraitR(tree, c(0.8, 1.2)), 3, NA)
  core <- pairedTree(tree)
  states <- morvathen:::.coreTrait(x, tree$tip.label)$states
  rates <- c(0.8, 1.2)
  for (type in c("0to1", "1to0")) for (mode in c("posterior", "prior", "joint")) {
    expected <- entryConvolve(core, states, rates, 15L, 0.3, mode, type == "0to1")[, 1]
    for (order in c("cladewise", "postorder", "shuffled")) {
      res <- countTransitions(renumberedTree(tree, order, seed = nchar(order)), shuffled(x),
                              rates, type = type, mode = mode, maxCount = 15, root = c(3, 7))
      expect_s3_class(res, "twoStateCounts")
      expect_identical(res$count, 0:15)
      expect_equal(res$logProbability, expected, tolerance = 1e-10, info = paste(type, mode, order))
      expect_equal(res$probability, exp(expected), tolerance = 1e-10)
    }
  }
})

test_that("the distributions agree with the forward equations of the chain with a counter", {
  requireEntry("treeConvolve")
  skip_if_not_installed("expm")
  tree <- smallTree()
  x <- smallTrait()
  rates <- c(0.9, 0.6)
  for (type in c("0to1", "1to0")) for (mode in c("posterior", "prior", "joint")) {
    for (root in list(c(0.3, 0.7), "stationary")) {
      rootDist <- if (is.character(root)) rev(rates) / sum(rates) else root
      ref <- countDistributionR(tree, x, rates, K = 6, type = type, mode = mode, root = rootDist)
      res <- suppressWarnings(countTransitions(tree, x, rates, type = type, mode = mode,
                                               maxCount = 6, root = root))
      expect_equal(res$probability, ref, tolerance = 1e-9, info = paste(type, mode))
    }
  }
})

test_that("joint, posterior and the likelihood fit together, and prior mode needs no trait", {
  requireEntry("treeConvolve")
  tree <- coalTree(30, 2, height = 2)
  set.seed(21)
  x <- simulateTraitR(tree, c(0.5, 0.5))
  rates <- c(0.5, 0.5)
  joint <- countTransitions(tree, x, rates, mode = "joint", maxCount = 40)
  post <- countTransitions(tree, x, rates, maxCount = 40)
  ll <- twoStateLogLik(tree, x, rates)
  expect_equal(joint$logProbability - ll, post$logProbability, tolerance = 1e-9)
  expect_equal(sum(joint$probability), exp(ll), tolerance = 1e-9)
  expect_output(print(joint), "jointly with the tip states.*count probability logProbability\n +[0-9]")
  expect_lt(attr(post, "tailMass"), 1e-9)
  prior <- countTransitions(tree, NULL, rates, mode = "prior", maxCount = 40)
  expect_equal(prior$logProbability,
               countTransitions(tree, x, rates, mode = "prior", maxCount = 40)$logProbability)
  expect_equal(sum(prior$probability), 1, tolerance = 1e-9)
  # The prior mean number of 0-to-1 changes on a stationary chain is
  # rate0to1 * P(state 0) * tree length.
  expect_equal(sum(prior$count * prior$probability),
               0.5 * 0.5 * sum(tree$edge.length), tolerance = 1e-6)
})

test_that("a tree sample gives one distribution per tree, or their average", {
  requireEntry("treeConvolve")
  trees <- c(coalTree(20, 1, height = 2), coalTree(20, 2, height = 2), coalTree(20, 3, height = 2))
  set.seed(13)
  x <- simulateTraitR(trees[[1]], c(1, 1))
  rates <- c(1, 1.5)
  each <- countTransitions(trees, x, rates, maxCount = 25)
  expect_identical(names(each), c("tree", "count", "probability", "logProbability"))
  expect_identical(each$tree, rep(1:3, each = 26))
  for (i in 1:3) {
    one <- countTransitions(trees[[i]], x, rates, maxCount = 25)
    expect_equal(each$logProbability[each$tree == i], one$logProbability, tolerance = 1e-12)
  }
  mean <- countTransitions(trees, x, rates, maxCount = 25, average = TRUE)
  expect_identical(names(mean), c("count", "probability", "logProbability"))
  expect_equal(mean$probability, as.numeric(tapply(each$probability, each$count, mean)),
               tolerance = 1e-12)
  expect_true(attr(mean, "averaged"))
  # The core's tree-sample entry computes the first tree's distribution.
  requireEntry("morvathen_AverageTreesConvolve")
  sample <- morvathen:::.coreTreeSample(trees)
  tips <- morvathen:::.coreTraitSample(x, sample)$tipStateMatrix
  first <- .Call("morvathen_AverageTreesConvolve", sample$edgeArray, sample$edgeArrayDims,
                 sample$branchLengthMatrix, tips, 1, 1.5, 25L, 0.5, "posterior", 1L,
                 PACKAGE = "morvathen")
  expect_equal(each$logProbability[each$tree == 1], first[, 1], tolerance = 1e-12)
})

test_that("summaries report mean, mode, quantiles and the mass beyond maxCount", {
  requireEntry("treeConvolve")
  tree <- coalTree(30, 9, height = 3)
  set.seed(91)
  x <- simulateTraitR(tree, c(0.7, 0.7))
  res <- countTransitions(tree, x, c(0.7, 0.7), type = "1to0", maxCount = 50)
  s <- summary(res)
  p <- res$probability / sum(res$probability)
  expect_equal(s$mean, sum(res$count * p))
  expect_equal(s$mode, res$count[which.max(p)])
  expect_equal(s[["50%"]], res$count[which(cumsum(p) >= 0.5)[1]])
  expect_lte(s[["2.5%"]], s[["50%"]])
  expect_lte(s[["50%"]], s[["97.5%"]])
  expect_equal(s$beyondMax, max(0, 1 - sum(res$probability)))
  expect_output(print(s), "Number of 1-to-0 transitions, given the tip states")
  named <- stats::setNames(ifelse(x == 1, "wet", "dry"), names(x))
  expect_output(print(summary(countTransitions(tree, named, c(0.7, 0.7), maxCount = 50))),
                "Number of 0-to-1 \\(dry to wet\\) transitions")
  expect_output(print(res), "Distribution of the number of 1-to-0")
  expect_warning(short <- countTransitions(tree, x, c(0.7, 0.7), type = "1to0", maxCount = 1),
                 "the probability beyond maxCount = 1 is .*increase `maxCount`")
  expect_gt(attr(short, "tailMass"), 1e-3)
  expect_equal(short$probability, res$probability[1:2], tolerance = 1e-12)
  # By default the range covers all but a negligible mass, for any rates.
  for (r in list(c(0.7, 0.7), c(0.05, 0.05), c(6, 9))) {
    auto <- countTransitions(tree, x, r, mode = "joint")
    expect_lt(attr(auto, "tailMass"), 1e-8)
    fixed <- suppressWarnings(countTransitions(tree, x, r, mode = "joint", maxCount = 10))
    expect_equal(auto$logProbability[1:11], fixed$logProbability, tolerance = 1e-10)
  }
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(res))
  expect_silent(plot(countTransitions(c(tree, tree), x, c(0.7, 0.7), maxCount = 50)))
  expect_s3_class(res[res$count < 5, ], "data.frame")
  expect_false(inherits(res[res$count < 5, ], "twoStateCounts"))
})

test_that("the time estimate of long counts sums the table widths of every node", {
  # Brute force: the branch lengths on and below each child branch of every
  # internal node, from the descendants ape finds.
  below <- function(tr, node) {
    kids <- which(tr$edge[, 1L] == node)
    sum(tr$edge.length[kids]) + sum(vapply(tr$edge[kids, 2L], below, numeric(1), tr = tr))
  }
  widthSums <- function(tr) {
    s <- t(vapply(seq_len(tr$Nnode) + ape::Ntip(tr), function(v) {
      rows <- which(tr$edge[, 1L] == v)
      sqrt(tr$edge.length[rows] + vapply(tr$edge[rows, 2L], below, numeric(1), tr = tr))
    }, numeric(2)))
    c(product = sum(s[, 1L] * s[, 2L]), sum = sum(s), nodes = nrow(s))
  }
  set.seed(5)
  trees <- list(ape::rtree(7), ape::rcoal(15), ape::stree(9, "left"), ape::rtree(2))
  trees[[3L]]$edge.length <- seq_len(16)
  for (tr in trees) {
    core <- morvathen:::.coreTree(tr)
    expect_equal(morvathen:::.countWidthSums(core$phy), widthSums(tr), tolerance = 1e-12)
  }
  # 100,000 tips with 0.3 changes a tip, about 3 s: no message (the estimate
  # counted every count up to the reach on every branch, 741 s); 12 tips on
  # branches of 10^6, about 100 s (0.3 s measured on branches of 3000, the
  # work growing with their length): a message.
  big <- ape::rtree(1e5)
  big$edge.length <- big$edge.length / max(ape::node.depth.edgelength(big))
  s <- morvathen:::.coreTreeSample(big)
  rate <- 0.3 * 1e5 / sum(big$edge.length) * 2.5 / 1.5
  expect_lt(morvathen:::.countSeconds(s, 1L, rate, 1.5 * rate, 2e4), 10)
  expect_silent(morvathen:::.noteLongCounts(2e4, s, 1L, rate, 1.5 * rate, 1L, NULL))
  twelve <- ape::stree(12, "left")
  twelve$edge.length <- rep(1e6, nrow(twelve$edge))
  s12 <- morvathen:::.coreTreeSample(twelve)
  expect_gt(morvathen:::.countSeconds(s12, 1L, 0.7, 1.1, 1e7), 50)
  # A small maxCount bounds every table.
  expect_lt(morvathen:::.countSeconds(s12, 1L, 0.7, 1.1, 3), 1e-3)
})
