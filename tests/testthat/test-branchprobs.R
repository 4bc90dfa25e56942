# branchStateProbabilities(): exact posterior state probabilities along the
# branches, against brute force over the node states of a tree with a node
# inserted at the point, the node probabilities at both ends, and the plot.

# Brute force: the posterior of the state at distance `u` from the parent end
# of row `row` of tree$edge, by splitting that branch at a new node and
# summing over the states of all internal nodes, the new one and unknown
# tips; transition matrices from the matrix exponential.
bruteBranchPoint <- function(tree, x, rates, root, row, u) {
  n <- length(tree$tip.label)
  inserted <- n + tree$Nnode + 1L
  edge <- rbind(tree$edge[-row, ], c(tree$edge[row, 1], inserted),
                c(inserted, tree$edge[row, 2]))
  lengths <- c(tree$edge.length[-row], u, tree$edge.length[row] - u)
  Q <- matrix(c(-rates[1], rates[2], rates[1], -rates[2]), 2)
  P <- lapply(lengths, function(t) expm::expm(Q * t))
  tips <- unname(x[tree$tip.label])
  free <- c(which(is.na(tips)), (n + 1):inserted)
  grid <- as.matrix(expand.grid(rep(list(0:1), length(free))))
  weight <- c(0, 0)
  for (g in seq_len(nrow(grid))) {
    st <- integer(inserted)
    st[seq_len(n)] <- tips
    st[free] <- grid[g, ]
    w <- root[st[n + 1] + 1]
    for (r in seq_len(nrow(edge))) w <- w * P[[r]][st[edge[r, 1]] + 1, st[edge[r, 2]] + 1]
    weight[st[inserted] + 1] <- weight[st[inserted] + 1] + w
  }
  weight / sum(weight)
}

test_that("the probabilities along the branches match brute force over the node states", {
  skip_if_not_installed("expm")
  tree <- renumberedTree(coalTree(6, 81, height = 1.5), "shuffled", seed = 2)
  x <- stats::setNames(c(0, 1, NA, 1, 0, 1), tree$tip.label)
  cases <- list(list(rates = c(0.8, 1.7), root = "equal", weights = c(0.5, 0.5)),
                list(rates = c(2.5, 0.3), root = c(0.9, 0.1), weights = c(0.9, 0.1)),
                list(rates = c(0.05, 0.05), root = "stationary", weights = c(0.5, 0.5)))
  for (cs in cases) {
    bp <- branchStateProbabilities(tree, x, cs$rates, root = cs$root, points = 5)
    for (row in seq_len(nrow(tree$edge))) {
      at <- bp[bp$edge == row, ]
      expect_equal(at$time, tree$edge.length[row] * (0:4) / 4, tolerance = 1e-15)
      for (k in 2:4) {
        want <- bruteBranchPoint(tree, x, cs$rates, cs$weights, row, at$time[k])
        expect_equal(c(at$prob0[k], at$prob1[k]), want, tolerance = 1e-10,
                     info = paste(row, k, cs$root))
      }
    }
  }
})

test_that("at both ends of every branch they are the node probabilities", {
  tree <- coalTree(60, 82, height = 3)
  set.seed(83)
  x <- replace(simulateTraitR(tree, c(0.6, 0.4)), c(3, 9), NA)
  tree <- renumberedTree(tree, "shuffled", seed = 4, renumber = FALSE)
  anc <- ancestralStates(tree, x, c(0.6, 0.4), root = c(1, 2))
  bp <- branchStateProbabilities(tree, x, c(0.6, 0.4), root = c(1, 2), points = 3)
  expect_s3_class(bp, "branchStateProbabilities")
  expect_identical(names(bp), c("edge", "time", "prob0", "prob1"))
  expect_identical(bp$edge, rep(seq_len(nrow(tree$edge)), each = 3))
  top <- bp[seq(1, nrow(bp), by = 3), ]
  bottom <- bp[seq(3, nrow(bp), by = 3), ]
  expect_identical(bottom$time, tree$edge.length)
  expect_equal(top$prob1, anc$nodes$prob1[tree$edge[, 1]], tolerance = 1e-12)
  expect_equal(bottom$prob1, anc$nodes$prob1[tree$edge[, 2]], tolerance = 1e-12)
  expect_equal(bp$prob0 + bp$prob1, rep(1, nrow(bp)), tolerance = 1e-15)
  # A large tree: no underflow, probabilities in [0, 1].
  big <- coalTree(3000, 84, height = 50)
  set.seed(85)
  y <- simulateTraitR(big, c(0.3, 0.3))
  bpBig <- branchStateProbabilities(big, y, c(0.3, 0.3), points = 4)
  expect_true(all(bpBig$prob1 >= 0 & bpBig$prob1 <= 1))
  expect_equal(bpBig$prob1[seq(4, nrow(bpBig), by = 4)][match(seq_along(y), big$edge[, 2])],
               unname(y), tolerance = 1e-12)
})

test_that("bad `points` values are refused with a clear message", {
  tree <- coalTree(6, 86)
  x <- stats::setNames(c(0, 1, 1, 0, 1, 0), tree$tip.label)
  cases <- list(list(1, "`points` must be 2 or more"), list(0, "`points` must be 2 or more"),
                list(2.5, "`points` must be a single whole number"),
                list("20", "`points` must be a single whole number"),
                list(c(5, 6), "`points` must be a single whole number"),
                list(NA, "`points` must be a single whole number"))
  for (cs in cases) {
    expect_error(branchStateProbabilities(tree, x, c(1, 1), points = cs[[1]]), cs[[2]],
                 class = "morvathenInputError")
  }
})

test_that("the painted tree and the node-state tree take the usual graphics arguments", {
  tree <- coalTree(30, 87, height = 2)
  set.seed(88)
  x <- simulateTraitR(tree, c(0.5, 0.5))
  bp <- branchStateProbabilities(tree, x, c(0.5, 0.5), points = 6)
  anc <- ancestralStates(tree, x, c(0.5, 0.5))
  expect_output(print(bp), "Branches: 58, 6 points on each")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  calls <- list(
    quote(plot(bp)), quote(plot(bp, main = "Posterior of state 1", edge.width = 4)),
    quote(plot(bp, legend = NULL, type = "fan")), quote(plot(bp, type = "cladogram")),
    quote(plot(bp, direction = "upwards", show.tip.label = TRUE, cex = 0.5)),
    quote(plot(anc, edge.color = "black")), quote(plot(anc, legend = NULL, main = "Nodes")),
    quote(plot(anc, edge.width = 3, cex = 0.6, label.offset = 0.1, legend = "topleft")),
    quote(plot(anc, pieSize = 0, tipPieSize = 0, type = "fan")),
    quote(plot(anc, type = "unrooted", show.tip.label = FALSE)))
  for (cl in calls) expect_invisible(eval(cl), label = deparse(cl))
  # The method's defaults give way to the user's arguments.
  plot(bp, x.lim = c(-1, 10), show.tip.label = FALSE)
  expect_equal(get("last_plot.phylo", envir = ape::.PlotPhyloEnv)$x.lim, c(-1, 10))
  # xlim and ylim, as for other plots, are ape's x.lim and y.lim.
  plot(anc, xlim = c(-1, 12), ylim = c(0, 40))
  expect_equal(get("last_plot.phylo", envir = ape::.PlotPhyloEnv)[c("x.lim", "y.lim")],
               list(x.lim = c(-1, 12), y.lim = c(0, 40)))
  expect_error(plot(bp, type = "unrooted"), "`type` must be one of")
  expect_invisible(plot(bp, col = c("grey80", "red")))
  expect_error(plot(bp, col = "red"), "`colors` \\(or `col`\\) must hold at least two colours")
  expect_error(plot(anc, legend = NA), "`legend` must be NULL or FALSE")
})

test_that("the probabilities along the branches are the frequencies of the mapped histories", {
  tree <- coalTree(14, 89, height = 2)
  set.seed(90)
  x <- replace(simulateTraitR(tree, c(0.9, 0.7)), 4, NA)
  rates <- c(0.9, 0.7)
  bp <- branchStateProbabilities(tree, x, rates, points = 3)
  set.seed(91)
  h <- simulateMappings(tree, x, rates, nsim = 3000, histories = TRUE)
  # State 1 at the midpoint of every branch, in every history.
  mid <- tree$edge.length / 2
  inState1 <- vapply(unclass(h), function(tr) {
    vapply(seq_along(tr$maps), function(i) {
      m <- tr$maps[[i]]
      names(m)[findInterval(mid[i], c(0, cumsum(m)), rightmost.closed = TRUE)] == "1"
    }, logical(1))
  }, logical(nrow(tree$edge)))
  freq <- rowMeans(inState1)
  exact <- bp$prob1[bp$time > 0 & seq_len(nrow(bp)) %% 3 == 2]
  se <- sqrt(exact * (1 - exact) / 3000)
  expect_true(all(abs(freq - exact) <= 4 * se + 1e-12))
})

test_that("a fit given as the rates brings its root", {
  tree <- coalTree(12, 92, height = 2)
  set.seed(93)
  x <- simulateTraitR(tree, c(0.8, 0.5))
  for (root in list(c(0, 1), "stationary", "fitzjohn")) {
    fit <- fitTwoState(tree, x, root = root)
    fromFit <- branchStateProbabilities(tree, x, fit, points = 4)
    given <- branchStateProbabilities(tree, x, coef(fit), root = root, points = 4)
    expect_identical(fromFit$prob1, given$prob1)
    anc <- ancestralStates(tree, x, fit)
    expect_equal(fromFit$prob1[fromFit$time == 0], anc$nodes$prob1[tree$edge[, 1]],
                 tolerance = 1e-12)
  }
})
