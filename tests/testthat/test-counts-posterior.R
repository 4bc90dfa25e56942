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

test_that("counts over a grid of many nodes agree with the sum over its nodes to the error reported", {
  trees <- c(coalTree(7, 3, height = 1), coalTree(7, 4, height = 1))
  x <- stats::setNames(c(0, 0, 1, 1, 0, 1, 1), trees[[1]]$tip.label)
  # 400 nodes on a log grid, a smooth bump of posterior mass on each tree.
  at <- exp(seq(log(0.05), log(5), length.out = 20))
  grid <- expand.grid(rate0to1 = at, rate1to0 = at)
  bump <- function(m0, m1) {
    w <- with(grid, dlnorm(rate0to1, log(m0), 0.8) * dlnorm(rate1to0, log(m1), 0.6) *
                rate0to1 * rate1to0)
    w / sum(w)
  }
  byTree <- cbind(bump(0.5, 1), bump(1.5, 0.7))
  treeWeights <- c(0.3, 0.7)
  grid$weight <- c(byTree %*% treeWeights)
  reference <- function(type, root, nTrees) {
    w <- if (nTrees == 1L) matrix(byTree[, 1L]) else sweep(byTree, 2L, treeWeights, "*")
    want <- 0
    for (j in seq_len(nTrees)) for (i in seq_len(nrow(grid))) {
      want <- want + w[i, j] * suppressWarnings(countTransitions(
        trees[[j]], x, c(grid$rate0to1[i], grid$rate1to0[i]), type = type, maxCount = 25,
        root = root)$probability)
    }
    want
  }
  cases <- data.frame(type = c("0to1", "1to0", "0to1"), tol = c(1e-2, 1e-3, 3e-3),
                      root = c("equal", "stationary", "fitzjohn"), nTrees = c(1L, 1L, 2L))
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    nTrees <- case$nTrees
    pr <- structure(list(grid = if (nTrees == 1L) transform(grid, weight = byTree[, 1L]) else grid,
                         gridByTree = if (nTrees > 1L) byTree,
                         treeWeights = if (nTrees > 1L) treeWeights else 1, nTrees = nTrees,
                         nTips = 7L, root = case$root,
                         rootDistribution = if (case$root == "equal") c(0.5, 0.5),
                         levels = c(state0 = "0", state1 = "1")),
                    class = "posteriorRates")
    tr <- if (nTrees == 1L) trees[[1L]] else trees
    got <- suppressWarnings(countTransitions(pr, case$type, trees = tr, x = x, maxCount = 25,
                                             tolerance = case$tol, progress = FALSE))
    want <- reference(case$type, case$root, nTrees)
    info <- paste(case$type, case$tol, case$root)
    expect_lte(attr(got, "gridError"), case$tol, label = info)
    expect_lte(sum(abs(got$probability - want)), attr(got, "gridError"), label = info)
    expect_lt(attr(got, "gridDistributions"), nTrees * nrow(grid), label = info)
  }
  expect_output(print(got), "\\(400 nodes on 2 trees\\) from \\d+ distributions, estimated error < ")
  # The work bound: fewer distributions than the tolerance needs warn with
  # the error reached, which still bounds the error.
  expect_warning(few <- countTransitions(pr, trees = trees, x = x, maxCount = 25,
                                         tolerance = 1e-6, maxDistributions = 30,
                                         progress = FALSE),
                 "estimated error of .* above `tolerance` = 1e-06, with the \\d+ distributions")
  expect_lte(attr(few, "gridDistributions"), 30)
  expect_lte(sum(abs(few$probability - want)), attr(few, "gridError"))
  # Chosen maxCount: the reach of the boxes that carry the mass, summing to 1.
  auto <- countTransitions(pr, trees = trees, x = x, progress = FALSE)
  expect_equal(sum(auto$probability), 1, tolerance = 1e-12)
  expect_lt(attr(auto, "tailMass"), 1e-8)
  for (bad in list(0, -1, "a", c(1e-3, 1e-2))) {
    expect_error(countTransitions(pr, trees = trees, x = x, tolerance = bad),
                 "`tolerance` must be", class = "morvathenInputError")
  }
  expect_error(countTransitions(pr, trees = trees, x = x, maxDistributions = 0),
               "`maxDistributions` must be 1 or more", class = "morvathenInputError")
})

test_that("too small a maxCount warns and is reported on every path", {
  trees <- exampleTrees[1:2]
  post <- sampleRates(trees, exampleTrait, iterations = 200, burnIn = 100, thin = 10,
                      seed = 3, progress = FALSE)
  pr <- muffled(posteriorRates(trees[[1]], exampleTrait, tolerance = 1e-2))
  calls <- list(
    oneTree = quote(countTransitions(trees[[1]], exampleTrait, c(0.5, 1), maxCount = 3)),
    sample = quote(countTransitions(trees, exampleTrait, c(0.5, 1), maxCount = 3)),
    draws = quote(countTransitions(post, trees = trees, x = exampleTrait, maxCount = 3)),
    grid = quote(countTransitions(pr, trees = trees[[1]], x = exampleTrait, maxCount = 3,
                                  progress = FALSE)))
  for (name in names(calls)) {
    expect_warning(res <- eval(calls[[name]]), "probability beyond maxCount = 3 is",
                   label = name)
    tail <- attr(res, "tailMass")
    expect_gt(max(tail), 1e-3, label = name)
    byTree <- if ("tree" %in% names(res)) res$tree else rep(1L, nrow(res))
    expect_equal(max(tail), 1 - min(tapply(res$probability, byTree, sum)), tolerance = 1e-10,
                 label = name)
    expect_output(print(res), "probability beyond maxCount \\d", label = name)
  }
})

test_that("counts that would not fit the memory budget stop before they start, naming maxCount", {
  tree <- exampleTrees[[1]]
  long <- tree
  long$edge.length <- long$edge.length * 1e4
  post <- sampleRates(exampleTrees[1:2], exampleTrait, prior = c(1, 1), iterations = 200, burnIn = 100,
                      thin = 10, seed = 3, progress = FALSE)
  pr <- muffled(posteriorRates(tree, exampleTrait, tolerance = 1e-2))
  old <- options(morvathen.countMemory = 1e4)
  on.exit(options(old))
  calls <- list(
    oneTree = quote(countTransitions(long, exampleTrait, c(1, 1))),
    givenMax = quote(countTransitions(tree, exampleTrait, c(1, 1), maxCount = 1e5)),
    sample = quote(countTransitions(c(tree, tree), exampleTrait, c(1, 1), maxCount = 2000)),
    draws = quote(countTransitions(post, trees = exampleTrees[1:2], x = exampleTrait)),
    grid = quote(countTransitions(pr, trees = tree, x = exampleTrait, progress = FALSE)))
  for (name in names(calls)) {
    took <- system.time(err <- tryCatch(eval(calls[[name]]), error = identity))[["elapsed"]]
    expect_true(inherits(err, "morvathenInputError"), label = name)
    expect_match(conditionMessage(err), "more than the 10 kB that the count paths may use; give a `maxCount`",
                 label = name)
    expect_lt(took, 5)
  }
  options(morvathen.countMemory = "a lot")
  expect_error(countTransitions(tree, exampleTrait, c(1, 1), maxCount = 5),
               "options\\(morvathen.countMemory\\)` must be a number of bytes")
})

test_that("long sums are scaled to 1, long runs are announced, and any number of draws is taken", {
  # 430,000 counts: the tables' sum was 1 + 2.8e-7.
  tree <- ape::read.tree(text = "(a:1e6,b:1e-12);")
  res <- countTransitions(tree, c(a = 0, b = 1), c(0.7, 1.1))
  expect_equal(sum(res$probability), 1, tolerance = 1e-12)
  joint <- countTransitions(tree, c(a = 0, b = 1), c(0.7, 1.1), mode = "joint")
  expect_equal(sum(joint$probability), exp(twoStateLogLik(tree, c(a = 0, b = 1), c(0.7, 1.1))),
               tolerance = 1e-10)
  # Nine million counts on twelve tips: the message comes before the work
  # (the handler stops the call there).
  twelve <- ape::stree(12, "left")
  twelve$edge.length <- rep(1e6, nrow(twelve$edge))
  x <- stats::setNames(rep(0:1, 6), twelve$tip.label)
  took <- system.time(err <- tryCatch(
    withCallingHandlers(countTransitions(twelve, x, c(0.7, 1.1)),
                        message = function(m) stop(conditionMessage(m))),
    error = identity))[["elapsed"]]
  expect_match(conditionMessage(err), "counting up to [0-9,]+ changes on 22 branches may take about .*smaller `maxCount`")
  expect_lt(took, 5)
  post <- sampleRates(exampleTrees[1:2], exampleTrait, iterations = 200, burnIn = 100,
                      thin = 10, seed = 3, progress = FALSE)
  every <- countTransitions(post, trees = exampleTrees[1:2], x = exampleTrait, maxCount = 40)
  for (d in list(1e10, Inf)) {
    expect_identical(countTransitions(post, trees = exampleTrees[1:2], x = exampleTrait,
                                      draws = d, maxCount = 40)$probability, every$probability)
  }
})
