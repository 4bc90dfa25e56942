# simulateMappings().

entryMapping <- function(core, states, rates, root) {
  .Call("morvathen_twoStateSufficientStatistics", core$edge, states, core$lengths, rates[1],
        rates[2], root, PACKAGE = "morvathen")
}

test_that("simulateMappings gives the entry's draws, one call per mapping, under one seed", {
  requireEntry("morvathen_twoStateSufficientStatistics")
  tree <- coalTree(30, 3, height = 2)
  set.seed(31)
  x <- replace(simulateTraitR(tree, c(1, 0.5)), 4, NA)
  rates <- c(1, 0.5)
  for (order in c("cladewise", "postorder", "shuffled")) {
    variant <- renumberedTree(tree, order, seed = nchar(order))
    core <- morvathen:::.coreTree(variant)
    states <- morvathen:::.coreTrait(x, core$tipLabels)$states
    set.seed(7)
    expected <- t(replicate(5, entryMapping(core, states, rates, c(0.25, 0.75))))
    set.seed(7)
    maps <- simulateMappings(variant, shuffled(x), rates, nsim = 5, root = c(1, 3))
    expect_identical(unname(as.matrix(maps)), expected, info = order)
    # The stream goes on where the entry's calls left it.
    after <- runif(1)
    set.seed(7)
    invisible(replicate(5, entryMapping(core, states, rates, c(0.25, 0.75))))
    expect_identical(runif(1), after)
  }
})

test_that("the draws do not depend on the order of the edge rows or of the trait", {
  requireEntry("morvathen_twoStateSufficientStatistics")
  tree <- coalTree(25, 5, height = 2)
  set.seed(51)
  x <- simulateTraitR(tree, c(0.8, 0.8))
  draws <- lapply(c("cladewise", "postorder", "shuffled"), function(order) {
    set.seed(99)
    simulateMappings(renumberedTree(tree, order, renumber = FALSE), shuffled(x, nchar(order)),
                     c(0.8, 0.8), nsim = 4)
  })
  expect_identical(draws[[2]], draws[[1]])
  expect_identical(draws[[3]], draws[[1]])
})

test_that("mappings have whole counts, fill the tree's length and record the coding", {
  requireEntry("morvathen_twoStateSufficientStatistics")
  tree <- smallTree()
  x <- stats::setNames(c("red", "blue", "blue", NA, "red", "blue", "blue"), names(smallTrait()))
  set.seed(3)
  maps <- simulateMappings(tree, x, c(0.4, 0.9), nsim = 50)
  expect_s3_class(maps, "data.frame")
  expect_identical(names(maps), c("count0to1", "count1to0", "time0", "time1"))
  expect_identical(nrow(maps), 50L)
  expect_equal(maps$time0 + maps$time1, rep(sum(tree$edge.length), 50), tolerance = 1e-12)
  expect_true(all(maps$count0to1 == round(maps$count0to1) & maps$count0to1 >= 0))
  expect_identical(attr(maps, "levels"), c(state0 = "blue", state1 = "red"))
  expect_identical(attr(maps, "rates"), c(rate0to1 = 0.4, rate1to0 = 0.9))
})

test_that("the mean number of changes over mappings matches the exact count distribution", {
  requireEntry("morvathen_twoStateSufficientStatistics")
  requireEntry("treeConvolve")
  tree <- coalTree(20, 8, height = 2)
  set.seed(81)
  x <- simulateTraitR(tree, c(0.6, 1.2))
  rates <- c(0.6, 1.2)
  set.seed(82)
  maps <- simulateMappings(tree, x, rates, nsim = 2000, root = "stationary")
  for (type in c("0to1", "1to0")) {
    counts <- countTransitions(tree, x, rates, type = type, maxCount = 40, root = "stationary")
    exact <- sum(counts$count * counts$probability)
    column <- maps[[paste0("count", type)]]
    expect_lt(abs(mean(column) - exact), 4 * sd(column) / sqrt(length(column)))
  }
})
