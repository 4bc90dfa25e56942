# The Gibbs sampler of the two rates (morvathen_twoStatePhyloGibbsSampler):
# bit-for-bit agreement with the pure-R replay, the shape of the trace, the
# posterior against numerical integration, large trees, and the rejections.

threeTreeSample <- function() {
  trees <- list(randomPairedTree(8, 1), randomPairedTree(8, 2), randomPairedTree(8, 5))
  tips <- cbind(c(0, 1, 1, 0, -1, 1, 0, 0), c(1, 1, 1, 0, 0, 0, -1, -1), c(0, 0, 0, 0, 1, 1, 1, 1))
  stackTrees(trees, tips, rootDistribution = c(0.4, 0.6))
}
prior <- c(2, 2, 1.5, 1)

test_that("a run is the replay's, draw for draw, with burn-in and thinning", {
  sample <- threeTreeSample()
  runs <- list(c(23, 5, 4),   # 18 / 4: four rows, the recording of iteration 21 dropped
               c(12, 0, 1),   # every iteration recorded
               c(9, 3, 3))    # 6 / 3: an exact multiple
  for (run in runs) {
    set.seed(9)
    got <- callGibbs(sample, 1, 0.5, prior, as.integer(run[1]), as.integer(run[2]),
                     as.integer(run[3]))
    nextGot <- runif(1)
    set.seed(9)
    want <- replayGibbs(sample, 1, 0.5, prior, run[1], run[2], run[3])
    expect_identical(got, want)
    expect_identical(nextGot, runif(1))
    expect_identical(got[, 1], seq(run[2], by = run[3], length.out = nrow(got)))
  }
  expect_identical(dim(got), c(2L, 9L))
  expect_null(dimnames(got))
})

test_that("the trace has the rows and columns the run lengths give", {
  sample <- threeTreeSample()
  # No iteration: nothing drawn, a 0 x 9 matrix.
  set.seed(3)
  before <- rngState()
  expect_identical(callGibbs(sample, 1, 1, prior, 0L, 0L, 1L), matrix(0, 0, 9))
  expect_identical(rngState(), before)
  # All iterations inside the burn-in: they all run, nothing is recorded.
  set.seed(3)
  expect_identical(callGibbs(sample, 1, 1, prior, 5L, 7L, 3L), matrix(0, 0, 9))
  after <- runif(1)
  set.seed(3)
  replayGibbs(sample, 1, 1, prior, 5, 5, 1)
  expect_identical(runif(1), after)
  # Thinning 1, no burn-in: row r holds iteration r; the statistics fill
  # the trees; the rates are positive.
  set.seed(4)
  tr <- callGibbs(sample, 1, 1, prior, 40L, 0L, 1L)
  expect_identical(tr[, 1], as.numeric(0:39))
  expect_true(all(tr[, 2] %in% 1:3))
  expect_equal(tr[, 8] + tr[, 9], colSums(sample$branchLengthMatrix)[tr[, 2]],
               ignore_attr = TRUE, tolerance = 1e-13)
  expect_true(all(tr[, 4:5] > 0))
  # One tree: column 2 is always 1, and its uniform is drawn all the same.
  one <- stackTrees(list(randomPairedTree(8, 1)), c(0, 1, 1, 0, -1, 1, 0, 0))
  set.seed(5)
  got <- callGibbs(one, 1, 1, prior, 30L, 2L, 2L)
  nextGot <- runif(1)
  expect_identical(got[, 2], rep(1, 14))
  set.seed(5)
  expect_identical(replayGibbs(one, 1, 1, prior, 30, 2, 2), got)
  expect_identical(runif(1), nextGot)
})

test_that("the rates follow the posterior of the likelihood times the gamma priors", {
  tree <- randomPairedTree(6, 13)
  tips <- c(0L, 1L, 1L, 0L, 1L, 1L)
  pi <- c(0.5, 0.5)
  pr <- c(2, 2, 2, 1.5)
  # The posterior on a grid of cell midpoints.
  h <- 0.05
  grid <- seq(h / 2, 12, by = h)
  lik <- outer(grid, grid, Vectorize(function(a, b) {
    .Call("morvathen_twoStatePhyloLikelihood", tree$edge, tips, tree$lengths, a, b, pi,
          PACKAGE = "morvathen")
  }))
  post <- lik * outer(dgamma(grid, pr[1], pr[2]), dgamma(grid, pr[3], pr[4]))
  post <- post / sum(post)
  marginals <- list(rowSums(post), colSums(post))
  set.seed(17)
  run <- callGibbs(stackTrees(list(tree), tips, pi), 1, 1, pr, 40000L, 500L, 1L)
  for (k in 1:2) {
    draws <- run[, 3 + k]
    ess <- coda::effectiveSize(draws)
    mean <- sum(grid * marginals[[k]])
    expect_lt(abs(base::mean(draws) - mean), 4 * sd(draws) / sqrt(ess))
    cdf <- stats::approxfun(c(0, grid + h / 2), c(0, cumsum(marginals[[k]])))
    for (p in c(0.1, 0.5, 0.9)) {
      expect_lt(abs(cdf(quantile(draws, p, names = FALSE)) - p), 4 * sqrt(p * (1 - p) / ess))
    }
  }
})

test_that("a 10,000-tip tree is mapped and sampled with finite results", {
  set.seed(11)
  big <- pairedTree(ape::rtree(10000))
  tips <- simulateTips(big, 1.2, 0.8)
  # The plain likelihood underflows: only the rescaled table can be sampled.
  expect_identical(.Call("morvathen_twoStatePhyloLikelihood", big$edge, tips, big$lengths,
                         1.2, 0.8, c(0.5, 0.5), PACKAGE = "morvathen"), 0)
  s <- callMapping(big, tips, 1.2, 0.8)
  expect_true(all(is.finite(s)) && all(s >= 0) && sum(s[1:2]) > 0)
  expect_equal(s[3] + s[4], sum(big$lengths), tolerance = 1e-10)
  run <- callGibbs(stackTrees(list(big), tips), 1, 1, c(1, 1, 1, 1), 20L, 5L, 3L)
  expect_identical(dim(run), c(5L, 9L))
  expect_true(all(is.finite(run)))
  # The rates are learnt from thousands of changes: close to those simulated.
  expect_equal(run[5, 4:5], c(1.2, 0.8), tolerance = 0.15)
})

test_that("bad run lengths and tree samples are rejected before the first draw", {
  s <- threeTreeSample()
  call <- function(iter = 10L, burn = 2L, thin = 2L, edgeArray = s$edgeArray,
                   dims = s$edgeArrayDims, lengths = s$branchLengthMatrix,
                   tips = s$tipStateMatrix) {
    .Call("morvathen_twoStatePhyloGibbsSampler", edgeArray, dims, lengths, c(0.5, 0.5), tips,
          1, 1, 1, 1, 1, 1, iter, burn, thin, PACKAGE = "morvathen")
  }
  badTree <- s$edgeArray
  badTree[28 + 3] <- 99L
  cases <- list(
    list(list(iter = NA_integer_), "iterationCount is NA"),
    list(list(burn = NA_integer_), "burnIn is NA"),
    list(list(thin = NA_integer_), "thinning is NA"),
    list(list(thin = NA_real_), "thinning is NA"),
    list(list(thin = 0L), "thinning must be positive, got 0"),
    list(list(thin = -2L), "thinning must be positive, got -2"),
    list(list(burn = -1L), "burnIn must not be negative, got -1"),
    list(list(iter = 2L, burn = 10L, thin = 1L),
         "\\(iterationCount - burnIn\\) / thinning = \\(2 - 10\\) / 1, is negative"),
    list(list(iter = -5L, burn = 0L, thin = 1L), "\\(-5 - 0\\) / 1, is negative"),
    list(list(dims = c(14L, 2L)), "edgeArrayDims must hold three values .*, got 2"),
    list(list(dims = c(14L, 3L, 2L)), "second value of edgeArrayDims must be 2 .*, got 3"),
    list(list(dims = c(14L, 2L, 4L)), "\\(14, 2, 4\\) describe 112 values, but edgeArray holds 84"),
    list(list(dims = c(NA, 2L, 3L)), "edgeArrayDims must not hold NA"),
    list(list(dims = c(-14L, 2L, -3L)), "must not hold negative values, got \\(-14, 2, -3\\)"),
    list(list(tips = s$tipStateMatrix[, 1:2]),
         "tipStateMatrix needs a column for every tree: it has 2, branchLengthMatrix has 3"),
    list(list(lengths = matrix(0, 14, 0), tips = matrix(0L, 8, 0)), "the tree sample is empty"),
    list(list(edgeArray = badTree),
         "tree 2: edge row 3 names node 99 as its parent; node numbers must lie in 1 to 15"),
    list(list(lengths = as.numeric(s$branchLengthMatrix)), "not a matrix"),
    list(list(tips = as.integer(s$tipStateMatrix)), "not a matrix")
  )
  set.seed(1)
  before <- rngState()
  for (cs in cases) {
    expect_error(do.call(call, cs[[1]]), cs[[2]])
    expect_identical(rngState(), before)
  }
  # Without any iteration an empty sample is no error.
  expect_identical(call(iter = 0L, burn = 0L, lengths = matrix(0, 14, 0),
                        tips = matrix(0L, 8, 0)), matrix(0, 0, 9))
})

test_that("a failure during the run ends it with the random state written back", {
  # Tips that disagree across zero-length branches: the first mapping fails
  # after the tree's and the root's uniforms.
  sample <- stackTrees(list(twoTipTree(0, 0)), c(0L, 1L))
  set.seed(2)
  expect_error(callGibbs(sample, 1, 1, prior, 10L, 0L, 1L), "tip states are impossible")
  after <- runif(1)
  set.seed(2)
  expect_identical(runif(3)[3], after)
  # More trees in the branch lengths than in the edge array: a tree that does
  # not exist is drawn.
  s <- threeTreeSample()
  s$edgeArray <- s$edgeArray[1:28]
  s$edgeArrayDims <- c(14L, 2L, 1L)
  set.seed(1)
  expect_error(quietly(callGibbs(s, 1, 1, prior, 50L, 0L, 1L)),
               "Cube::slice\\(\\): index out of bounds")
})

test_that("a vague prior (shape 0.001) on tips in one state runs as the replay, with positive rates", {
  # R's gamma generator returns exactly 0 for many of these draws; the sampler
  # takes the smallest positive normal double instead, and goes on.
  vague <- c(0.001, 1, 0.001, 1)
  for (case in list(list(n = 30, state = 0L, seed = 11), list(n = 10, state = 1L, seed = 12))) {
    tree <- randomPairedTree(case$n, case$seed)
    sample <- stackTrees(list(tree), rep(case$state, case$n))
    set.seed(case$seed)
    got <- callGibbs(sample, 0.001, 0.001, vague, 3000L, 0L, 1L)
    set.seed(case$seed)
    short <- callGibbs(sample, 0.001, 0.001, vague, 200L, 0L, 1L)
    set.seed(case$seed)
    expect_identical(short, replayGibbs(sample, 0.001, 0.001, vague, 200, 0, 1))
    expect_false(anyNA(got))
    expect_true(all(got[, 4:5] >= .Machine$double.xmin))
    # The rate away from the tips' state sits at the floor in a good share of the draws.
    expect_gt(mean(got[, 4 + case$state] == .Machine$double.xmin), 0.1)
  }
})

test_that("the complete-data log posterior is never NaN at rate 0", {
  logPosterior <- function(...) .Call("morvathen_twoStateCompleteDataLogPosterior", ...,
                                      PACKAGE = "morvathen")
  cases <- list(
    # no 0-to-1 change at rate 0: 0 log 0 = 0, the rest as usual
    list(c(0, 2, 3, 1), 0, 0.5, 2, 1, 1, 1,
         2 * log(0.5) - 0.5 + dgamma(0, 2, 1, log = TRUE) + dgamma(0.5, 1, 1, log = TRUE)),
    list(c(0, 0, 3, 1), 0, 0, 1, 2, 1, 3, log(2) + log(3)),
    # changes of a kind at rate 0 have probability 0, also under a shape below 1
    list(c(1, 2, 3, 1), 0, 0.5, 0.001, 1, 1, 1, -Inf),
    list(c(1, 2, 3, 1), 0.5, 0, 1, 1, 0.5, 1, -Inf)
  )
  for (cs in cases) {
    got <- do.call(logPosterior, cs[1:7])
    expect_false(is.nan(got))
    expect_equal(got, cs[[8]], tolerance = 1e-14)
  }
  # A shape below 1 puts an infinite density at 0: +Inf, not NaN.
  expect_identical(logPosterior(c(0, 2, 3, 1), 0, 0.5, 0.001, 1, 1, 1), Inf)
})
