# The mixed kernel with the tree in the chain's state and root weights that
# follow the rates: draw for draw against the pure-R replay, one tree as the
# former kernel, chunks, and the stationary law against a brute-force grid on
# a sample of two trees of very different scales, for every root and both
# tree weightings.  Each test puts R's random state back as it found it.

chainFixtureTrees <- function() {
  trees <- list(randomPairedTree(6, 13), randomPairedTree(6, 14))
  tips <- cbind(c(0, 1, 1, 0, 1, 1), c(1, 1, 0, 0, 1, -1))
  stackTrees(trees, tips, rootDistribution = c(0.4, 0.6))
}

test_that("a run is the replay's, draw for draw, for every root rule and tree setting", { withSavedRandomState({
  sample <- chainFixtureTrees()
  prior <- c(2, 3, 1.5, 1)
  tuning <- c(1.2, 0.8, 0.3, 0.6, 0.5, 0, 0, 0)
  proposal <- chainGridProposal()
  cases <- expand.grid(rule = 0:2, startTree = c(0, 2), weights = c("zero", "given"),
                       stringsAsFactors = FALSE)
  cases <- rbind(cases, data.frame(rule = c(1, 2), startTree = 1, weights = "weighted"))
  switched <- 0
  rejected <- 0
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    s <- sample
    if (case$weights == "weighted") {
      s$tipWeightArray <- array(0, c(6L, 2L, 2L))
      for (j in 1:2) s$tipWeightArray[, , j] <- cbind(s$tipStateMatrix[, j] != 1,
                                                      s$tipStateMatrix[, j] != 0) * 1
      s$tipWeightArray[2, , 1] <- c(0.3, 0.8)
    }
    logWeights <- if (case$weights == "zero") NULL else c(1.3, -0.4)
    set.seed(40 + k)
    got <- callMixedChain(s, log(c(0.6, 0.9)), prior, 30, 12, tuning, proposal,
                          rule = case$rule, treeLogWeights = logWeights,
                          startTree = case$startTree)
    after <- runif(1)
    set.seed(40 + k)
    want <- replayMixedChain(s, log(c(0.6, 0.9)), prior, 30, 12, tuning, proposal,
                             rule = case$rule, treeLogWeights = logWeights,
                             startTree = case$startTree)
    info <- paste(unlist(case), collapse = " ")
    expect_identical(got$trace, want$trace, info = info)
    expect_equal(got$tuning, want$tuning, tolerance = 1e-14, ignore_attr = TRUE, info = info)
    expect_identical(got$moves, want$moves, info = info)
    expect_identical(c(got$treeMoves, got$rootMoves), c(want$treeMoves, want$rootMoves),
                     info = info)
    expect_identical(got$logRates, want$logRates, info = info)
    expect_identical(got$tree, as.integer(want$tree), info = info)
    expect_identical(runif(1), after, info = info)
    switched <- switched + any(diff(got$trace[, 2]) != 0)
    rejected <- rejected + got$rootMoves[1] - got$rootMoves[2]
  }
  # The runs change trees, and the root's correction rejects some draws.
  expect_gt(switched, nrow(cases) / 2)
  expect_gt(rejected, 0)
}) })

test_that("on one tree with fixed root weights the kernel draws what the former one drew", { withSavedRandomState({
  sample <- chainFixtureTrees()
  one <- sample
  one$edgeArray <- sample$edgeArray[seq_len(20)]
  one$edgeArrayDims <- c(10L, 2L, 1L)
  one$branchLengthMatrix <- sample$branchLengthMatrix[, 1, drop = FALSE]
  one$tipStateMatrix <- sample$tipStateMatrix[, 1, drop = FALSE]
  tuning <- c(1.2, 0.8, 0.3, 0.6, 0.5, 0, 0, 0)
  set.seed(3)
  former <- callMixed(one, c(0.6, 0.9), c(2, 3, 1.5, 1), 40, 15, tuning, chainGridProposal())
  set.seed(3)
  now <- callMixedChain(one, log(c(0.6, 0.9)), c(2, 3, 1.5, 1), 40, 15, tuning, chainGridProposal())
  expect_identical(now[c("trace", "tuning", "moves")], former)
  expect_identical(now$treeMoves, c(0, 0))
}) })

test_that("a chain cut in chunks is the chain of one call, tree and log rates carried over", { withSavedRandomState({
  sample <- chainFixtureTrees()
  prior <- c(2, 3, 1.5, 1)
  tuning <- c(1.2, 0.8, 0.3, 0.6, 0.5, 0, 0, 0)
  for (rule in c(1, 2)) {
    set.seed(7)
    whole <- callMixedChain(sample, log(c(0.6, 0.9)), prior, 50, 10, tuning, chainGridProposal(),
                            rule = rule, treeLogWeights = c(0.2, -0.5))
    set.seed(7)
    first <- callMixedChain(sample, log(c(0.6, 0.9)), prior, 23, 10, tuning, chainGridProposal(),
                            rule = rule, treeLogWeights = c(0.2, -0.5))
    second <- callMixedChain(sample, first$logRates, prior, 27, 0, first$tuning,
                             chainGridProposal(), rule = rule, treeLogWeights = c(0.2, -0.5),
                             startTree = first$tree)
    expect_identical(rbind(first$trace, second$trace)[, -1], whole$trace[, -1])
    expect_identical(first$moves + second$moves, whole$moves)
  }
  expect_error(callMixedChain(sample, log(c(0.6, 0.9)), prior, 5, 0, tuning, chainGridProposal(),
                              treeLogWeights = 1), "one value per tree \\(2\\), got 1")
  expect_error(callMixedChain(sample, log(c(0.6, 0.9)), prior, 5, 0, tuning, chainGridProposal(),
                              startTree = 3), "a tree from 1 to 2, got 3")
  expect_error(callMixedChain(sample, log(c(0.6, 0.9)), prior, 5, 0, tuning, chainGridProposal(),
                              rule = 3), "rootRule must be 0")
}) })

test_that("on two trees of very different scales every root and weighting has the exact law", { withSavedRandomState({
  # A 16-tip tree of height 1 and the same tree eight times longer: the two
  # posteriors of the rates are about four standard deviations apart.
  base <- coalTree(16, 4, height = 1)
  long <- base
  long$edge.length <- base$edge.length * 8
  trees <- structure(list(base, long), class = "multiPhylo")
  x <- setNames(c(0, 1, 1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 1), base$tip.label)
  prior <- c(2, 2, 1.5, 1)
  sample <- morvathen:::.coreTreeSample(trees)
  tips <- morvathen:::.coreTraitSample(x, sample)$tipStateMatrix
  cases <- expand.grid(root = c("equal", "stationary", "fitzjohn"),
                       weighting = c("equal", "evidence"), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    root <- cases$root[k]
    weighting <- cases$weighting[k]
    exact <- bruteForceRates(sample$trees, tips, prior, root, weighting, n = 240, above = 1)
    post <- sampleRates(trees, x, prior = prior, iterations = 6500, burnIn = 500, thin = 1,
                        root = root, treeWeights = weighting, seed = k, progress = FALSE)
    d <- post$chains[[1]]
    info <- paste(root, weighting)
    if (weighting == "equal") {
      expect_equal(post$treeLogEvidence, exact$logZ, tolerance = 1e-3, info = info)
    }
    mcse <- function(v) sd(v) / sqrt(coda::effectiveSize(v))
    for (r in 1:2) {
      v <- d[[c("rate0to1", "rate1to0")[r]]]
      expect_lt(abs(mean(v) - exact$mean[r]), 4 * mcse(v), label = paste(info, "mean", r))
    }
    checks <- list(list(v = as.numeric(d$rate0to1 > 1), want = exact$above),
                   list(v = as.numeric(d$tree == 1), want = exact$treeWeights[1]))
    for (check in checks) {
      expect_lt(abs(mean(check$v) - check$want), 4 * mcse(check$v) + 0.002, label = info)
    }
  }
}) })

test_that("the Gibbs step alone refuses what it cannot sample, and prints say what follows", { withSavedRandomState({
  f <- chainFixture(2L)
  expect_error(sampleRates(f$trees, f$x, root = "fitzjohn", method = "gibbs"),
               "`root` = \"fitzjohn\" needs the default method = \"mixed\"")
  expect_error(sampleRates(f$trees, f$x, treeWeights = "evidence", method = "gibbs"),
               "`treeWeights` = \"evidence\" needs the default method = \"mixed\"")
  expect_error(sampleRates(f$trees, f$x, treeWeights = "prior"),
               "`treeWeights` must be \"equal\" .* or \"evidence\"")
  post <- sampleRates(f$trees, f$x, prior = f$prior, iterations = 300, burnIn = 50, thin = 1,
                      root = "fitzjohn", seed = 1, progress = FALSE)
  out <- capture.output(suppressWarnings(print(post)))
  expect_match(out, paste0("Root: weights of the root's conditional likelihoods \\(p0 = .*\\) ",
                           "at the starting rates, then following the rates"), all = FALSE)
  expect_match(out, "Trees: the tree is part of the chain's state .*equal weights", all = FALSE)
  expect_true(post$rootFollowsRates)
  expect_gt(post$rootAcceptance, 0.3)
  gibbs <- sampleRates(f$trees, f$x, prior = f$prior, iterations = 100, burnIn = 10, thin = 1,
                       root = "stationary", start = c(0.3, 0.2), seed = 1, method = "gibbs",
                       progress = FALSE)
  out <- capture.output(suppressWarnings(print(gibbs)))
  expect_match(out, "Root: stationary distribution \\(p0 = 0.4\\) at the starting rates",
               all = FALSE)
  expect_match(out, "Trees: a tree drawn independently in every iteration", all = FALSE)
}) })
