# Count distributions integrated over a posterior: the draws of sampleRates()
# and the grid of posteriorRates().

test_that("the count over sampleRates() draws is the average of the counts at each draw", { muffled({
  trees <- exampleTrees[1:3]
  post <- sampleRates(trees, exampleTrait, iterations = 400, burnIn = 100, thin = 20, chains = 2,
                      seed = 5, progress = FALSE)
  draws <- do.call(rbind, post$chains)
  for (type in c("0to1", "1to0")) {
    counts <- countTransitions(post, type, trees = trees, x = exampleTrait, progress = FALSE)
    N <- attr(counts, "maxCount")
    each <- vapply(seq_len(nrow(draws)), function(k) {
      countTransitions(trees[[draws$tree[k]]], exampleTrait,
                       c(draws$rate0to1[k], draws$rate1to0[k]), type = type, maxCount = N,
                       root = post$rootDistribution)$probability
    }, numeric(N + 1))
    expect_equal(counts$probability, rowMeans(each), tolerance = 1e-10)
    expect_lt(attr(counts, "tailMass"), 1e-8)
    expect_true(all(is.finite(counts$se) & counts$se >= 0))
    expect_identical(attr(counts, "mappedCounts"), draws[[paste0("count", type)]])
  }
  # A subset of the draws, evenly spaced; a clade; the output names the source.
  some <- countTransitions(post, trees = trees, x = exampleTrait, draws = 4, maxCount = 30)
  rows <- unique(round(seq(1, nrow(draws), length.out = 4)))
  one <- function(k, ...) countTransitions(trees[[draws$tree[k]]], exampleTrait,
                                           c(draws$rate0to1[k], draws$rate1to0[k]),
                                           maxCount = 30, root = post$rootDistribution, ...)
  expect_equal(some$probability, rowMeans(sapply(rows, function(k) one(k)$probability)),
               tolerance = 1e-10)
  clade <- exampleTrees[[1]]$tip.label[1:6]
  inClade <- countTransitions(post, trees = trees, x = exampleTrait, draws = rows[1:2],
                              maxCount = 30, clade = clade)
  expect_equal(inClade$probability,
               rowMeans(sapply(rows[1:2], function(k) one(k, clade = clade)$probability)),
               tolerance = 1e-10)
  expect_null(attr(inClade, "mappedCounts"))
  expect_output(print(some), "integrated over 4 posterior draws of sampleRates")
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(countTransitions(post, trees = trees, x = exampleTrait, draws = 5)))
}, pattern = "may not represent the posterior|probability beyond maxCount") })

test_that("the count over a posterior grid is the grid-weighted sum of the counts", {
  trees <- exampleTrees[1:2]
  grid <- data.frame(rate0to1 = c(0.3, 0.6, 0.9), rate1to0 = c(0.8, 0.5, 1.2),
                     weight = c(0.5, 0.3, 0.2))
  byTree <- cbind(c(0.6, 0.3, 0.1), c(0.2, 0.4, 0.4))
  # (stationary and fitzjohn: the root follows each node's rates, and for
  # fitzjohn each tree's tips too)
  for (root in c("equal", "stationary", "fitzjohn")) {
    pr <- structure(list(grid = grid, gridByTree = byTree, treeWeights = c(0.25, 0.75),
                         nTrees = 2L, nTips = length(trees[[1]]$tip.label), root = root,
                         rootDistribution = if (root == "equal") c(0.5, 0.5),
                         levels = c(state0 = "0", state1 = "1")),
                    class = "posteriorRates")
    got <- countTransitions(pr, "1to0", trees = trees, x = exampleTrait, maxCount = 40)
    want <- 0
    for (j in 1:2) for (i in 1:3) {
      r <- c(grid$rate0to1[i], grid$rate1to0[i])
      want <- want + c(0.25, 0.75)[j] * byTree[i, j] *
        countTransitions(trees[[j]], exampleTrait, r, type = "1to0", maxCount = 40,
                         root = root)$probability
    }
    expect_equal(got$probability, want, tolerance = 1e-12, label = root)
  }
  expect_output(print(got), "posterior grid of posteriorRates\\(\\) \\(3 nodes on 2 trees\\)")
})

test_that("posterior counts refuse results and data that do not fit", {
  trees <- exampleTrees[1:3]
  post <- sampleRates(trees, exampleTrait, iterations = 200, burnIn = 100, thin = 10,
                      progress = FALSE)
  cases <- list(
    list(quote(countTransitions(post)), "pass them as `trees` and `x`"),
    list(quote(countTransitions(post, trees = trees[1:2], x = exampleTrait)),
         "holds 2 trees but the posterior was computed on 3"),
    list(quote(countTransitions(post, trees = trees, x = exampleTrait, draws = 0)),
         "`draws` must be NULL"),
    list(quote(countTransitions(post, trees = trees, x = exampleTrait, draws = c(1, 99))),
         "rows beyond the 10 recorded draws"),
    list(quote(countTransitions(post, trees = trees, x = exampleTrait, branches = 1)),
         "`branches` names rows of one tree's edge matrix"),
    list(quote(countTransitions(structure(list(a = 1), class = "twoStateFitted"), "0to1")),
         "must be a tree .* or a result of sampleRates\\(\\)"),
    list(quote(countTransitions(data.frame(a = 1), "0to1")), "or a result of sampleRates")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "morvathenInputError",
                 info = deparse(case[[1]]))
  }
})
