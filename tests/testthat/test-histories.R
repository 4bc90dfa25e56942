# simulateMappings(histories = TRUE): the mapped histories in the form of
# phytools' stochastic maps, the same draws as the statistics alone, mappings
# on tree samples, and all mappings of a tree in one native call.

# The histories' own totals: changes read from the names of the maps, time
# in each state summed over the segments.
historyTotals <- function(h, labels) {
  trees <- if (inherits(h, "multiSimmap")) unclass(h) else list(h)
  t(vapply(trees, function(tr) {
    changes <- unlist(lapply(tr$maps, function(m) {
      s <- names(m)
      if (length(s) < 2L) return(character(0))
      paste(s[-length(s)], s[-1L])
    }))
    c(count0to1 = sum(changes == paste(labels[1], labels[2])),
      count1to0 = sum(changes == paste(labels[2], labels[1])),
      time0 = sum(unlist(tr$maps)[names(unlist(tr$maps)) == labels[1]]),
      time1 = sum(unlist(tr$maps)[names(unlist(tr$maps)) == labels[2]]))
  }, numeric(4)))
}

test_that("histories come from the same draws as the statistics, and hold together", {
  tree <- renumberedTree(coalTree(25, 12, height = 2), "shuffled", seed = 3)
  set.seed(121)
  x <- replace(simulateTraitR(tree, c(0.9, 0.6)), 5, NA)
  x <- stats::setNames(c("low", "high")[x + 1L], names(x))
  set.seed(5)
  stats <- simulateMappings(tree, x, c(0.9, 0.6), nsim = 40, root = "stationary")
  after <- runif(1)
  set.seed(5)
  h <- simulateMappings(tree, x, c(0.9, 0.6), nsim = 40, root = "stationary", histories = TRUE)
  expect_identical(runif(1), after)
  expect_identical(attr(h, "statistics"), stats)
  expect_s3_class(h, "multiSimmap")
  expect_identical(class(h), c("multiSimmap", "multiPhylo"))
  labels <- c("high", "low")  # state 0, state 1 (sorted)

  # Totals of the histories: changes exactly, times to rounding.
  totals <- historyTotals(h, labels)
  expect_identical(unname(totals[, 1:2]), unname(as.matrix(stats[, 1:2])))
  expect_equal(unname(totals[, 3:4]), unname(as.matrix(stats[, 3:4])), tolerance = 1e-12)

  n <- length(tree$tip.label)
  for (tr in unclass(h)[c(1, 17, 40)]) {
    expect_identical(class(tr), c("simmap", "phylo"))
    expect_identical(tr$edge, tree$edge)
    expect_identical(tr$tip.label, tree$tip.label)
    # Every branch's map fills the branch, in the user's edge order.
    expect_equal(vapply(tr$maps, sum, 0), tree$edge.length, tolerance = 1e-10)
    expect_equal(unname(rowSums(tr$mapped.edge)), tree$edge.length, tolerance = 1e-10)
    expect_identical(dimnames(tr$mapped.edge),
                     list(paste(tree$edge[, 1], tree$edge[, 2], sep = ","), labels))
    # Neighbouring segments differ in state; a branch starts in the state its
    # parent branch ends in, and a known tip's branch ends in the tip's state.
    for (m in tr$maps) expect_false(any(utils::head(names(m), -1) == names(m)[-1]))
    endState <- vapply(tr$maps, function(m) names(m)[length(m)], "")
    startState <- vapply(tr$maps, function(m) names(m)[1], "")
    above <- match(tree$edge[, 1], tree$edge[, 2])
    inner <- !is.na(above)
    expect_identical(startState[inner], endState[above[inner]])
    rootStarts <- unique(startState[tree$edge[, 1] == n + 1])
    expect_length(rootStarts, 1)
    tipRows <- match(seq_len(n), tree$edge[, 2])
    known <- !is.na(x[tree$tip.label])
    expect_identical(endState[tipRows][known], unname(x[tree$tip.label][known]))
    expect_identical(tr$Q, matrix(c(-0.9, 0.6, 0.9, -0.6), 2, dimnames = list(labels, labels)))
    expect_equal(tr$logL, twoStateLogLik(tree, x, c(0.9, 0.6), root = "stationary"))
  }

  # One mapping is one "simmap" tree.
  set.seed(5)
  one <- simulateMappings(tree, x, c(0.9, 0.6), root = "stationary", histories = TRUE)
  expect_identical(class(one), c("simmap", "phylo"))
  expect_identical(one$maps, h[[1]]$maps)
})

test_that("the histories' 0-to-1 counts follow the exact posterior distribution", {
  tree <- coalTree(16, 31, height = 1.5)
  set.seed(32)
  x <- simulateTraitR(tree, c(1.1, 0.8))
  set.seed(33)
  h <- simulateMappings(tree, x, c(1.1, 0.8), nsim = 400, histories = TRUE)
  counts <- historyTotals(h, c("0", "1"))[, "count0to1"]
  exact <- countTransitions(tree, x, c(1.1, 0.8), type = "0to1", maxCount = 60)
  p <- exact$probability
  # Cells of expected size 5 or more; the rest pooled into the last cell.
  keep <- which(400 * p >= 5)
  cells <- c(keep - 1, Inf)
  observed <- c(vapply(keep - 1, function(k) sum(counts == k), 0), sum(!(counts %in% (keep - 1))))
  expected <- 400 * c(p[keep], 1 - sum(p[keep]))
  statistic <- sum((observed - expected)^2 / expected)
  expect_gt(stats::pchisq(statistic, df = length(cells) - 1, lower.tail = FALSE), 1e-3)
})

test_that("per branch, the histories' means are the exact expected changes and times", {
  tree <- renumberedTree(coalTree(14, 35, height = 2), "shuffled", seed = 5)
  set.seed(36)
  x <- replace(simulateTraitR(tree, c(0.7, 1.1)), 6, NA)
  rates <- c(0.7, 1.1)
  anc <- ancestralStates(tree, x, rates, root = c(0.3, 0.7))
  set.seed(37)
  h <- unclass(simulateMappings(tree, x, rates, nsim = 2000, root = c(0.3, 0.7),
                                histories = TRUE))
  time1 <- vapply(h, function(tr) tr$mapped.edge[, "1"], numeric(nrow(tree$edge)))
  gains <- vapply(h, function(tr) {
    vapply(tr$maps, function(m) sum(utils::head(names(m), -1) == "0" & names(m)[-1] == "1"), 0)
  }, numeric(nrow(tree$edge)))
  # Within 4 standard errors; a branch where no history visits state 1 (or
  # gains it) must have an exact mean that 2000 draws can miss (the event's
  # probability, and so the mean per unit of length, below about 3 / 2000).
  cases <- list(list(time1, anc$branches$time1, tree$edge.length),
                list(gains, anc$branches$count0to1, rep(1, nrow(tree$edge))))
  for (what in cases) {
    se <- apply(what[[1]], 1, stats::sd) / sqrt(2000)
    close <- abs(rowMeans(what[[1]]) - what[[2]]) <= 4 * se
    unseen <- se == 0 & what[[2]] <= 3 / 2000 * what[[3]]
    expect_true(all(close | unseen))
    expect_gt(sum(se > 0), 15)
  }
})

test_that("phytools takes the histories", {
  skip_if_not_installed("phytools")
  tree <- coalTree(30, 41, height = 3)
  set.seed(42)
  x <- simulateTraitR(tree, c(0.4, 0.3))
  set.seed(43)
  h <- simulateMappings(tree, x, c(0.4, 0.3), nsim = 30, histories = TRUE)
  stats <- attr(h, "statistics")
  counted <- phytools::countSimmap(h, message = FALSE)
  expect_identical(unname(counted[, "0,1"]), stats$count0to1)
  expect_identical(unname(counted[, "1,0"]), stats$count1to0)
  expect_identical(unname(counted[, "N"]), stats$count0to1 + stats$count1to0)
  described <- phytools::describe.simmap(h, plot = FALSE, message = FALSE)
  expect_equal(unname(described$times[, 1:2]), unname(as.matrix(stats[, 3:4])),
               tolerance = 1e-10)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_no_error(utils::capture.output(phytools::plotSimmap(h[[1]], ftype = "off")))
  utils::capture.output(dm <- suppressMessages(phytools::densityMap(h, plot = FALSE)))
  expect_s3_class(dm, "densityMap")
})

test_that("mappings on a tree sample pick one tree per mapping as the sampler does", {
  requireEntry("morvathen_twoStateSufficientStatistics")
  trees <- lapply(c(51, 52, 53), function(s) coalTree(12, s, height = 2))
  trees[[2]]$tip.label <- rev(trees[[2]]$tip.label)  # same tips, another order
  set.seed(54)
  x <- replace(simulateTraitR(trees[[1]], c(0.7, 0.9)), 2, NA)
  rates <- c(0.7, 0.9)
  cores <- lapply(trees, morvathen:::.coreTree)
  states <- lapply(cores, function(core) morvathen:::.coreTrait(x, core$tipLabels)$states)
  set.seed(55)
  want <- t(replicate(30, {
    j <- replaySampleOnce(rep(1, 3), runif(1)) + 1L
    c(callMapping(cores[[j]], states[[j]], rates[1], rates[2]), j)
  }))
  after <- runif(1)
  set.seed(55)
  got <- simulateMappings(structure(trees, class = "multiPhylo"), x, rates, nsim = 30)
  expect_identical(runif(1), after)
  expect_identical(names(got), c("count0to1", "count1to0", "time0", "time1", "tree"))
  expect_identical(unname(as.matrix(got)), unname(want))
  expect_true(all(1:3 %in% got$tree))
  # The histories of each mapping are on its own tree.
  set.seed(55)
  h <- simulateMappings(trees, x, rates, nsim = 30, histories = TRUE)
  expect_identical(attr(h, "statistics"), got)
  for (i in c(1, 2, 30)) {
    tr <- trees[[got$tree[i]]]
    expect_identical(h[[i]]$tip.label, tr$tip.label)
    expect_equal(vapply(h[[i]]$maps, sum, 0), tr$edge.length, tolerance = 1e-10)
    expect_equal(h[[i]]$logL, twoStateLogLik(tr, x, rates))
  }
})

test_that("a run in one native call gives the draws of one call per mapping, in chunks or not", {
  tree <- coalTree(40, 61, height = 2)
  set.seed(62)
  x <- simulateTraitR(tree, c(0.5, 1))
  core <- morvathen:::.coreTree(tree)
  data <- list(edge = core$edge, states = morvathen:::.coreTrait(x, core$tipLabels)$states,
               lengths = core$lengths, rates = c(0.5, 1), rootDistribution = c(0.3, 0.7))
  set.seed(63)
  oneByOne <- t(replicate(25, callMapping(core, data$states, 0.5, 1, c(0.3, 0.7))))
  for (chunk in c(25L, 7L, 1L)) {
    set.seed(63)
    expect_identical(unname(morvathen:::.mappingRun(data, 25L, chunkSize = chunk)), oneByOne,
                     info = chunk)
  }
})

test_that("bad `histories` values are refused with a clear message", {
  tree <- coalTree(6, 71)
  x <- stats::setNames(c(0, 1, 1, 0, 1, 0), tree$tip.label)
  for (bad in list(NA, "yes", c(TRUE, FALSE), 1)) {
    expect_error(simulateMappings(tree, x, c(1, 1), histories = bad),
                 "`histories` must be TRUE or FALSE", class = "morvathenInputError")
  }
  expect_error(simulateMappings(list(tree, coalTree(7, 72)), x, c(1, 1)),
               "mixes trees of different sizes")
})

test_that("with uncertain tips, each tip's mapped end state follows its posterior", {
  tree <- ape::read.tree(text = "((a:0.4,b:0.9):0.3,((c:0.2,d:0.5):0.6,e:1.1):0.25);")
  weights <- rbind(a = c(0.3, 0.7), b = c(0, 1), c = c(0.8, 0.2), d = c(2, 0.5), e = c(1, 1))
  rates <- c(0.7, 1.3)
  anc <- ancestralStates(tree, weights, rates)
  set.seed(95)
  h <- simulateMappings(tree, weights, rates, nsim = 2000, histories = TRUE)
  set.seed(95)
  expect_identical(attr(h, "statistics"), simulateMappings(tree, weights, rates, nsim = 2000))
  tipRows <- match(seq_along(tree$tip.label), tree$edge[, 2])
  ends <- vapply(unclass(h), function(tr) {
    vapply(tr$maps[tipRows], function(m) names(m)[length(m)] == "1", NA)
  }, logical(5))
  p <- anc$nodes$prob1[seq_along(tree$tip.label)]
  expect_identical(rowMeans(ends)[2], 1)
  expect_true(all(abs(rowMeans(ends) - p) <= 4 * sqrt(p * (1 - p) / 2000) + 1e-12))
})
