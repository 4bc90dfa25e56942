# State probabilities along the branches of hidden-rate and trait-pair fits:
# against brute force over the states of every internal node and of a node
# inserted at the point (the matrix exponential of expm), against the
# two-state function when the model is the two-state chain, the node states
# at both ends, the memory budget, the arguments and the plot.

# A fit (the data and model) on `tree`, whose rates are replaced afterwards.
branchFitOf <- function(kind, tree, x, y, model, root, ...) {
  suppressWarnings(if (kind == "hidden") {
    fitHiddenRates(tree, x, model = model, root = root, starts = 1, ...)
  } else {
    fitTraitPair(tree, x, y, model = model, root = root, starts = 1)
  })
}

# The posterior of the state at distance `u` from the top of row `row` of
# tree$edge: the branch split at a new node, the states of the internal
# nodes and of the new one enumerated, the tips summed over their rows of
# weights; `rootRule` "equal", "stationary", "fitzjohn" or weights.
bruteMarkovPoint <- function(tree, tipRows, Q, rootRule, row, u) {
  k <- nrow(Q)
  n <- length(tree$tip.label)
  inserted <- n + tree$Nnode + 1L
  edge <- rbind(tree$edge[-row, ], c(tree$edge[row, 1], inserted),
                c(inserted, tree$edge[row, 2]))
  lengths <- c(tree$edge.length[-row], u, tree$edge.length[row] - u)
  free <- (n + 1L):inserted
  conf <- matrix(0L, k^length(free), inserted)
  conf[, free] <- as.matrix(expand.grid(rep(list(seq_len(k)), length(free))))
  w <- rep(1, nrow(conf))
  for (e in seq_len(nrow(edge))) {
    P <- expm::expm(Q * lengths[e])
    child <- edge[e, 2L]
    w <- w * if (child <= n) {
      drop(P %*% tipRows[tree$tip.label[child], ])[conf[, edge[e, 1L]]]
    } else {
      P[cbind(conf[, edge[e, 1L]], conf[, child])]
    }
  }
  top <- vapply(seq_len(k), function(s) sum(w[conf[, n + 1L] == s]), numeric(1))
  rho <- if (is.numeric(rootRule)) rootRule else switch(rootRule,
    equal = rep(1, k), fitzjohn = top,
    stationary = {
      A <- t(Q)
      A[k, ] <- 1
      solve(A, c(numeric(k - 1L), 1))
    })
  w <- w * rho[conf[, n + 1L]]
  p <- vapply(seq_len(k), function(s) sum(w[conf[, inserted] == s]), numeric(1))
  p / sum(p)
}

# The tips' rows of weights from the trait values each state shows.
tipRowsOf <- function(fit, x, y = NULL) {
  shows <- fit$data$shows
  lev <- fit$levels
  if (fit$kind == "pair") lev <- lev$x
  code <- function(v, l) match(v, l) - 1L
  rows <- vapply(seq_len(nrow(shows)), function(s) {
    ok <- is.na(x) | code(x, lev) == shows[s, 1L]
    if (!is.null(y)) ok <- ok & (is.na(y) | code(y, fit$levels$y) == shows[s, 2L])
    as.numeric(ok)
  }, numeric(length(x)))
  rownames(rows) <- names(x)
  rows
}

test_that("branch probabilities of 4-state models equal brute force over the node states", {
  skip_if_not_installed("expm")
  tree <- renumberedTree(coalTree(5, 41, height = 1.5), "shuffled", seed = 3)
  x <- setNames(c("a", "b", NA, "b", "a"), tree$tip.label)
  y <- setNames(c("u", "v", "v", NA, "u"), tree$tip.label)
  cases <- list(
    list(kind = "hidden", model = "ARD", root = "equal", args = list(rateClasses = 2)),
    list(kind = "hidden", model = "ER", root = "stationary",
         args = list(rateClasses = 2, switching = "free")),
    list(kind = "pair", model = "dependent", root = "fitzjohn", args = list()),
    list(kind = "pair", model = "y depends on x", root = c(0.1, 0.2, 0.3, 0.4), args = list()))
  set.seed(42)
  for (cs in cases) {
    fit <- do.call(branchFitOf, c(list(cs$kind, tree, x, y, cs$model, cs$root), cs$args))
    rates <- round(stats::runif(length(coef(fit)), 0.2, 2), 2)
    bp <- branchStateProbabilities(fit, rates = rates, points = 4)
    expect_s3_class(bp, "markovBranchProbabilities")
    Q <- matrix(0, 4, 4)
    Q[fit$index > 0] <- rates[fit$index[fit$index > 0]]
    diag(Q) <- -rowSums(Q)
    tips <- tipRowsOf(fit, x, if (cs$kind == "pair") y)
    label <- paste(cs$kind, cs$model, cs$root[1])
    for (row in seq_len(nrow(tree$edge))) {
      at <- which(bp$points$edge == row)
      expect_equal(bp$points$time[at], tree$edge.length[row] * (0:3) / 3, tolerance = 1e-15)
      for (q in 2:3) {
        want <- bruteMarkovPoint(tree, tips, Q, cs$root, row, bp$points$time[at[q]])
        expect_equal(unname(bp$probabilities[at[q], ]), want, tolerance = 1e-10,
                     label = paste(label, row, q))
      }
    }
    # the traits' and the classes' probabilities are sums over the states
    shows <- fit$data$shows
    for (t in seq_len(ncol(shows))) {
      expect_equal(unname(bp$trait[[t]][, 2L]), rowSums(bp$probabilities[, shows[, t] == 1L]),
                   tolerance = 1e-15, label = label)
    }
    if (cs$kind == "hidden") {
      expect_equal(unname(bp$classes[, 2L]), rowSums(bp$probabilities[, 3:4]),
                   tolerance = 1e-15, label = label)
    }
  }
})

test_that("with one class they are the two-state chain's, and at the ends the node states", {
  tree <- coalTree(40, 43, height = 3)
  set.seed(44)
  x <- replace(simulateTraitR(tree, c(0.6, 0.9)), c(2, 7), NA)
  tree <- renumberedTree(tree, "shuffled", seed = 5, renumber = FALSE)
  for (root in list("equal", "fitzjohn", c(0.3, 0.7))) {
    fit <- branchFitOf("hidden", tree, x, NULL, "ARD", root, rateClasses = 1)
    bp <- branchStateProbabilities(fit, rates = c(0.6, 0.9), points = 5)
    two <- branchStateProbabilities(tree, x, c(0.6, 0.9), root = root, points = 5)
    expect_equal(bp$points$time, two$time, tolerance = 1e-15)
    expect_identical(bp$points$edge, two$edge)
    expect_equal(unname(bp$probabilities[, 2L]), two$prob1, tolerance = 1e-12,
                 label = paste(root, collapse = " "))
    expect_null(bp$classes)
  }
  # A pair on a larger tree: both ends of every branch are its nodes.
  set.seed(45)
  y <- replace(simulateTraitR(tree, c(0.4, 0.4)), 5, NA)
  fit <- branchFitOf("pair", tree, x, y, "dependent", "equal")
  bp <- branchStateProbabilities(fit, points = 3)
  anc <- ancestralStates(fit)
  ends <- matrix(seq_len(nrow(bp$probabilities)), 3)
  expect_equal(bp$probabilities[ends[1L, ], ], anc$probabilities[tree$edge[, 1L], ],
               tolerance = 1e-12)
  expect_equal(bp$probabilities[ends[3L, ], ], anc$probabilities[tree$edge[, 2L], ],
               tolerance = 1e-12)
  expect_equal(rowSums(bp$probabilities), rep(1, nrow(bp$probabilities)), tolerance = 1e-14)
  df <- as.data.frame(bp)
  expect_identical(names(df), c("edge", "time", fit$states, "x: 0", "x: 1", "y: 0", "y: 1"))
  expect_output(print(bp), "Branches: 78, 3 points on each")
})

test_that("the budget, bad arguments and the plot", {
  tree <- coalTree(30, 46, height = 2)
  set.seed(47)
  x <- simulateTraitR(tree, c(0.7, 0.7))
  fit <- branchFitOf("hidden", tree, x, NULL, "ARD", "equal", rateClasses = 2)
  old <- options(morvathen.memoryBudget = 1e5)
  on.exit(options(old), add = TRUE)
  expect_error(branchStateProbabilities(fit, points = 200),
               "`points` = 200 on each of 58 branches .* take fewer `points` \\(at most",
               class = "morvathenInputError")
  options(old)
  cases <- list(
    list(quote(branchStateProbabilities(fit, points = 1)), "`points` must be 2 or more"),
    list(quote(branchStateProbabilities(fit, rates = 1:2)), "`rates` must be NULL"),
    list(quote(branchStateProbabilities(fit, pionts = 3)),
         "branchStateProbabilities\\(\\) has no argument \"pionts\""),
    list(quote(plot(bp, what = "y")), "`what` must be \"trait\", \"classes\" or the name"),
    list(quote(plot(bp, col = "red")), "`colors` \\(or `col`\\) must hold at least two"))
  bp <- branchStateProbabilities(fit, points = 6)
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], class = "morvathenInputError")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (cl in list(quote(plot(bp)), quote(plot(bp, what = "classes", type = "fan")),
                  quote(plot(bp, what = "1 fast", legend = "topleft", edge.width = 3)))) {
    expect_invisible(eval(cl), label = deparse(cl))
  }
})

test_that("an argument a function does not take is refused in that function's name", {
  tree <- coalTree(8, 48)
  x <- stats::setNames(c(0, 1, 1, 0, 1, 0, 0, 1), tree$tip.label)
  fit <- branchFitOf("hidden", tree, x, NULL, "ARD", "equal", rateClasses = 1)
  cases <- list(
    list(quote(branchStateProbabilities(tree, x, c(1, 1), pionts = 3)), "branchStateProbabilities"),
    list(quote(ancestralStates(tree, x, c(1, 1), treads = 2)), "ancestralStates"),
    list(quote(ancestralStates(fit, rats = 1)), "ancestralStates"),
    list(quote(simulateMappings(tree, x, c(1, 1), nsims = 2)), "simulateMappings"))
  for (cs in cases) {
    expect_error(eval(cs[[1]]), paste0("^", cs[[2]], "\\(\\) has no argument"),
                 class = "morvathenInputError")
  }
})
