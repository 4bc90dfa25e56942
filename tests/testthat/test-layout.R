# The conversion of the user's trees and traits to the core's layout.

test_that(".coreTree gives sibling pairs in post-order and maps every row back to the user's", {
  for (seed in 1:5) {
    tree <- coalTree(30 + seed, seed)
    for (order in c("cladewise", "postorder", "shuffled")) {
      user <- renumberedTree(tree, order, seed = seed)
      core <- morvathen:::.coreTree(user)
      expect_true(isPairedPostorder(core$edge, core$nTips))
      expect_type(core$edge, "integer")
      expect_identical(core$edge, unname(matrix(as.integer(user$edge[core$userRow, ]), ncol = 2)))
      expect_identical(core$lengths, user$edge.length[core$userRow])
      expect_identical(core$tipLabels, user$tip.label)
      expect_identical(sort(core$userRow), seq_len(nrow(user$edge)))
    }
  }
})

test_that("the layout depends on the node numbers only, not on the order of the edge rows", {
  tree <- coalTree(40, 3)
  layouts <- lapply(c("cladewise", "postorder", "shuffled"), function(order) {
    core <- morvathen:::.coreTree(renumberedTree(tree, order, renumber = FALSE))
    core[c("edge", "lengths", "tipLabels")]
  })
  expect_identical(layouts[[2]], layouts[[1]])
  expect_identical(layouts[[3]], layouts[[1]])
  # An order attribute that does not describe the rows is not trusted.
  lying <- renumberedTree(tree, "shuffled", renumber = FALSE)
  attr(lying, "order") <- "pruningwise"
  expect_identical(morvathen:::.coreTree(lying)[c("edge", "lengths")], layouts[[1]][1:2])
})

test_that("two-tip trees and trees with zero-length branches convert", {
  two <- ape::read.tree(text = "(b:0.3,a:0);")
  core <- morvathen:::.coreTree(two)
  expect_identical(core$edge, matrix(c(3L, 3L, 1L, 2L), 2))
  expect_identical(core$lengths, c(0.3, 0))
})

test_that(".coreTreeSample stacks the trees, each in its own tip order", {
  trees <- c(coalTree(12, 1), renumberedTree(coalTree(12, 2), "cladewise"), coalTree(12, 3))
  sample <- morvathen:::.coreTreeSample(trees)
  expect_identical(sample$edgeArrayDims, c(22L, 2L, 3L))
  expect_type(sample$edgeArray, "integer")
  for (i in 1:3) {
    core <- morvathen:::.coreTree(trees[[i]])
    expect_identical(sample$edgeArray[, , i], core$edge)
    expect_identical(sample$branchLengthMatrix[, i], core$lengths)
    expect_identical(sample$tipLabels[[i]], trees[[i]]$tip.label)
  }
  # One phylo is a sample of one; a plain list of phylo is a sample too.
  expect_identical(morvathen:::.coreTreeSample(trees[[2]])$edgeArrayDims, c(22L, 2L, 1L))
  expect_identical(morvathen:::.coreTreeSample(unclass(trees))$edgeArray, sample$edgeArray)
  # A multiPhylo that stores its tip labels once still gives each tree's order.
  compressed <- ape::.compressTipLabel(trees)
  expect_identical(morvathen:::.coreTreeSample(compressed)$tipLabels[[2]],
                   ape::.compressTipLabel(trees)[[2]]$tip.label)
})

test_that(".coreTrait codes every kind of trait and says which value is state 0", {
  labels <- c("t3", "t1", "t2", "t4")
  cases <- list(
    numbers = list(x = c(t1 = 0, t2 = 1, t3 = NA, t4 = 1), levels = c("0", "1")),
    integers = list(x = c(t1 = 0L, t2 = 1L, t3 = NA, t4 = 1L), levels = c("0", "1")),
    logical = list(x = c(t1 = FALSE, t2 = TRUE, t3 = NA, t4 = TRUE), levels = c("FALSE", "TRUE")),
    factor = list(x = stats::setNames(factor(c("no", "yes", NA, "yes"), levels = c("no", "yes")),
                                      c("t1", "t2", "t3", "t4")), levels = c("no", "yes")),
    factorOrder = list(x = stats::setNames(factor(c("z", "a", NA, "a"), levels = c("z", "a")),
                                           c("t1", "t2", "t3", "t4")), levels = c("z", "a")),
    strings = list(x = c(t1 = "B", t2 = "a", t3 = NA, t4 = "a"), levels = c("B", "a")),
    dataFrame = list(x = data.frame(v = c(0, 1, NA, 1), row.names = c("t1", "t2", "t3", "t4")),
                     levels = c("0", "1")),
    matrix = list(x = matrix(c(0, 1, NA, 1), ncol = 1, dimnames = list(c("t1", "t2", "t3", "t4"))),
                  levels = c("0", "1"))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    for (x in list(case$x, if (is.data.frame(case$x)) case$x[4:1, , drop = FALSE] else
      if (is.matrix(case$x)) case$x[4:1, , drop = FALSE] else rev(case$x))) {
      trait <- morvathen:::.coreTrait(x, labels)
      expect_identical(trait$states, c(-1L, 0L, 1L, 1L), info = name)
      expect_identical(trait$levels, c(state0 = case$levels[1], state1 = case$levels[2]),
                       info = name)
    }
  }
  one <- morvathen:::.coreTrait(c(t1 = "x", t2 = "x", t3 = NA, t4 = "x"), labels)
  expect_identical(one$states, c(-1L, 0L, 0L, 0L))
  expect_identical(one$levels, c(state0 = "x", state1 = NA_character_))
})

test_that(".coreTraitSample matches the trait to every tree's own tip order", {
  trees <- c(coalTree(8, 1), renumberedTree(coalTree(8, 1), "postorder"))
  sample <- morvathen:::.coreTreeSample(trees)
  x <- stats::setNames(c(0, 1, 1, NA, 0, 0, 1, 1), paste0("t", 1:8))
  trait <- morvathen:::.coreTraitSample(x, sample)
  expect_identical(dim(trait$tipStateMatrix), c(8L, 2L))
  for (i in 1:2) {
    expect_identical(trait$tipStateMatrix[, i],
                     morvathen:::.coreTrait(x, trees[[i]]$tip.label)$states)
  }
})

test_that(".rootDistribution gives equal, stationary or normalised weights", {
  rd <- morvathen:::.rootDistribution
  expect_identical(rd("equal", 0.2, 0.6), c(0.5, 0.5))
  expect_equal(rd("stationary", 0.2, 0.6), c(0.75, 0.25))
  expect_equal(rd("stat", 1, 0), c(0, 1))
  expect_equal(rd(c(1, 3), 0.2, 0.6), c(0.25, 0.75))
  expect_equal(rd(c(0, 2), 0.2, 0.6), c(0, 1))
})

# The layouts as ape's reorder makes them (the way the package made them before
# the compiled layout): the reference the compiled layout must reproduce row
# for row.
apeCoreLayout <- function(tree) {
  phy <- tree
  attr(phy, "order") <- NULL
  sorted <- order(phy$edge[, 1L], phy$edge[, 2L])
  phy$edge <- phy$edge[sorted, , drop = FALSE]
  phy$edge.length <- phy$edge.length[sorted]
  phy <- ape::reorder.phylo(phy, "pruningwise")
  list(userRow = match(phy$edge[, 2L], tree$edge[, 2L]), phy = phy)
}
apePairedRows <- function(tree) {
  plain <- tree
  attr(plain, "order") <- NULL
  post <- ape::reorder.phylo(plain, "postorder", index.only = TRUE)
  finished <- integer(length(tree$tip.label) + tree$Nnode)
  finished[tree$edge[post, 1L]] <- seq_along(post)
  order(finished[tree$edge[, 1L]], tree$edge[, 2L])
}

test_that("the compiled layouts are ape's pruningwise and postorder layouts, row for row", {
  shaped <- function(n, type) {
    tree <- ape::stree(n, type)
    tree$edge.length <- seq_len(nrow(tree$edge)) / 10
    tree
  }
  trees <- list(ape::read.tree(text = "(b:0.3,a:0);"), ape::read.tree(text = "((a:1,b:1):1,c:2);"),
                shaped(40, "left"), shaped(30, "right"), shaped(64, "balanced"),
                coalTree(200, 4))
  for (seed in 1:6) {
    set.seed(seed)
    trees <- c(trees, list(ape::rtree(sample(3:300, 1)), coalTree(sample(3:300, 1), seed)))
  }
  for (k in seq_along(trees)) {
    for (order in c("cladewise", "postorder", "shuffled")) {
      user <- if (order == "cladewise" && k <= 2) trees[[k]] else
        renumberedTree(trees[[k]], order, seed = k)
      core <- morvathen:::.coreTree(user)
      ref <- apeCoreLayout(user)
      expect_identical(core$userRow, ref$userRow)
      expect_identical(core$phy, ref$phy)
      expect_true(isPairedPostorder(core$edge, core$nTips))
      paired <- morvathen:::.pairedLayout(user)
      expect_identical(paired$userRow, apePairedRows(user))
      expect_true(isPairedPostorder(paired$edge, paired$nTips))
    }
  }
})

test_that("an edge matrix that is not a tree gives no layout", {
  entry <- function(edge, nTips, nNode) {
    .Call("morvathen_treeLayout", edge, nTips, nNode, 0L, PACKAGE = "morvathen")
  }
  good <- matrix(c(5L, 5L, 4L, 4L, 1L, 2L, 5L, 3L), 4)
  expect_identical(entry(good, 3L, 2L), c(1L, 2L, 4L, 3L))
  bad <- list(
    outside = matrix(c(5L, 5L, 4L, 4L, 1L, 2L, 9L, 3L), 4),
    negative = matrix(c(5L, 5L, 4L, 4L, 1L, -2L, 5L, 3L), 4),
    na = matrix(c(5L, 5L, 4L, NA, 1L, 2L, 5L, 3L), 4),
    twoParents = matrix(c(5L, 5L, 4L, 4L, 1L, 2L, 5L, 2L), 4),
    rootBelow = matrix(c(5L, 5L, 4L, 4L, 1L, 4L, 5L, 3L), 4),
    tipParent = matrix(c(5L, 5L, 1L, 4L, 1L, 2L, 5L, 3L), 4),
    threeChildren = matrix(c(5L, 5L, 5L, 4L, 1L, 2L, 5L, 3L), 4),
    oddRows = matrix(c(5L, 5L, 4L, 1L, 2L, 5L), 3),
    # nodes 6 and 7 below each other, away from the root
    cycle = matrix(c(5L, 5L, 6L, 6L, 7L, 7L, 1L, 2L, 7L, 3L, 6L, 4L), 6)
  )
  for (name in names(bad)) {
    edge <- bad[[name]]
    cycle <- name == "cycle"
    expect_null(entry(edge, if (cycle) 4L else 3L, if (cycle) 3L else 2L), label = name)
  }
  expect_null(entry(matrix(1:3, 1), 3L, 2L))
  cycle <- list(edge = bad$cycle, tip.label = paste0("t", 1:4), Nnode = 3L,
                edge.length = rep(1, 6))
  class(cycle) <- "phylo"
  expect_error(morvathen:::.coreTree(cycle), "`tree` is not a tree: some of its nodes are not below")
})

test_that("the layouts refuse every tree .checkTree() refuses, with its message", {
  good <- ape::read.tree(text = "((a:1,b:1):1,(c:1,d:1):1);")
  edit <- function(...) {
    tree <- good
    changes <- list(...)
    for (name in names(changes)) tree[name] <- list(changes[[name]])
    tree
  }
  trees <- list(
    doubleEdge = edit(edge = good$edge + 0),
    doubleNode = edit(Nnode = 3),
    tipUnhung = edit(edge = rbind(c(5L, 6L), c(5L, 1L), c(6L, 2L), c(6L, 3L)), Nnode = 2L,
                     edge.length = rep(1, 4)),
    twoParents = edit(edge = replace(good$edge, 9L, 1L)),
    nodeCount = edit(Nnode = 4L),
    outside = edit(edge = replace(good$edge, 1L, 9L)),
    rootBelow = edit(edge = replace(good$edge, 6L, 5L)),
    fractionalNodes = edit(Nnode = 2.5),
    noNodes = edit(Nnode = NULL),
    polytomy = ape::read.tree(text = "((a:1,b:1,c:1):1,d:1);"),
    single = ape::read.tree(text = "((a:1):1,(b:1,c:1):1);"),
    badLengths = edit(edge.length = c(1, 1, -1, 1, 1, 1)),
    hugeNumbers = edit(edge = replace(good$edge + 0, 1L, 1e12))
  )
  for (name in names(trees)) {
    expected <- tryCatch({
      morvathen:::.checkTree(trees[[name]])
      "no error"
    }, error = conditionMessage)
    for (layout in list(morvathen:::.coreTree, morvathen:::.pairedLayout)) {
      got <- tryCatch({
        layout(trees[[name]])
        "no error"
      }, error = conditionMessage)
      expect_identical(got, expected, label = name)
    }
  }
  # the good tree with a double edge matrix lays out as with an integer one
  expect_identical(morvathen:::.coreTree(trees$doubleEdge)$edge, morvathen:::.coreTree(good)$edge)
})
