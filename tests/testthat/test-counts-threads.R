# The count distribution of one large tree on several threads: its branch
# tables and its independent subtrees spread over them.

test_that("one tree's count distribution is the same, bit for bit, on every number of threads", {
  set.seed(11)
  tree <- ape::rcoal(700)
  tree$edge.length <- tree$edge.length / max(ape::node.depth.edgelength(tree))
  rates <- c(6, 9)
  x <- stats::setNames(sample(0:1, 700, TRUE, prob = c(0.4, 0.6)), tree$tip.label)
  x[sample(700, 40)] <- NA
  weights <- cbind(`0` = stats::runif(700), `1` = stats::runif(700))
  rownames(weights) <- tree$tip.label
  some <- which(ape::node.depth(tree)[tree$edge[, 2]] <= 3)
  runs <- list(
    posterior = function(k) countTransitions(tree, x, rates, threads = k, progress = FALSE),
    lossesJoint = function(k) countTransitions(tree, x, rates, type = "1to0", mode = "joint",
                                               root = "stationary", threads = k, progress = FALSE),
    prior = function(k) countTransitions(tree, NULL, rates, mode = "prior", threads = k,
                                         progress = FALSE),
    fixedMax = function(k) countTransitions(tree, x, rates, maxCount = 150, threads = k,
                                            progress = FALSE),
    uncertain = function(k) countTransitions(tree, weights, rates, threads = k, progress = FALSE),
    someBranches = function(k) countTransitions(tree, x, rates, branches = some, threads = k,
                                                progress = FALSE)
  )
  for (name in names(runs)) {
    one <- runs[[name]](1L)
    for (k in c(2L, 3L, 8L)) expect_identical(runs[[name]](k), one, label = paste(name, k))
  }
  # With the progress bar: reported from R's thread, the same result.
  withProgress <- suppressMessages(capture.output(
    shown <- countTransitions(tree, x, rates, threads = 4L, progress = TRUE), type = "message"))
  expect_identical(shown, runs$posterior(1L))
})
