# The branch sampler (through morvathen_twoStateUnifSample) and the stochastic
# mapping (morvathen_twoStateSufficientStatistics): bit-for-bit agreement with
# the pure-R replay under one seed, the invariants of every draw, the
# distribution against exact expectations, and the rejections.

test_that("a branch history is the replay's, draw for draw", {
  cases <- list(
    list(r01 = 0.8, r10 = 2.5, t = 1.7),   # unequal rates, long branch
    list(r01 = 1.1, r10 = 1.1, t = 0.9),   # equal rates: no virtual jumps
    list(r01 = 0, r10 = 2.0, t = 0.6),     # one rate 0
    list(r01 = 3.0, r10 = 0.4, t = 0.05),  # short branch: mostly N = 0 or 1
    list(r01 = 0.5, r10 = 0.9, t = 0)      # zero length
  )
  got <- want <- list()
  jumpCounts <- integer(0)
  for (cs in cases) {
    P <- replayTransProb(cs$r01, cs$r10, cs$t)
    for (a in 0:1) for (b in 0:1) {
      if (!(P[a + 1, b + 1] > 0)) next
      for (seed in 1:40) {
        set.seed(seed)
        g <- callBranch(cs$r01, cs$r10, a, b, cs$t)
        got[[length(got) + 1]] <- list(g, runif(1))
        set.seed(seed)
        w <- replayUnifSample(cs$r01, cs$r10, a, b, cs$t, P[a + 1, b + 1], trace = TRUE)
        want[[length(want) + 1]] <- list(w$stats, runif(1))
        jumpCounts <- c(jumpCounts, w$N)
      }
    }
  }
  # The statistics and the next uniform after the call.
  expect_identical(got, want)
  # The cases reach every branch of the algorithm.
  expect_true(all(c(0, 1, 2) %in% jumpCounts) && max(jumpCounts) >= 6)
})

test_that("every branch history joins its end states and fills the branch", {
  set.seed(1)
  for (rates in list(c(0.7, 1.9), c(1.3, 1.3), c(0, 1.5), c(2.2, 0))) {
    P <- replayTransProb(rates[1], rates[2], 1.4)
    for (a in 0:1) for (b in 0:1) {
      if (!(P[a + 1, b + 1] > 0)) next
      draws <- t(replicate(300, callBranch(rates[1], rates[2], a, b, 1.4)))
      expect_identical(draws[, 1] - draws[, 2], rep(as.numeric(b - a), 300))
      expect_true(all(draws >= 0) && all(draws[, 1:2] == round(draws[, 1:2])))
      expect_equal(draws[, 3] + draws[, 4], rep(1.4, 300), tolerance = 1e-14)
      # With equal rates every jump is a change.
      if (rates[1] == rates[2]) expect_true(all((draws[, 1] + draws[, 2]) %% 2 == abs(b - a)))
    }
  }
  # From 0 to 0 with no way out of 0: the whole branch in 0.
  set.seed(4)
  for (i in 1:50) expect_equal(callBranch(0, 2, 0, 0, 0.8), c(0, 0, 0.8, 0), tolerance = 1e-15)
  # A zero-length branch with equal ends: nothing but one uniform.
  set.seed(8)
  expect_identical(callBranch(1, 2, 1, 1, 0), c(0, 0, 0, 0))
  u2 <- runif(1)
  set.seed(8)
  expect_identical(runif(2)[2], u2)
})

test_that("the branch sampler rejects what it cannot draw, before drawing", {
  q <- matrix(c(-1, 2, 1, -2), 2)
  cases <- list(
    list(list(q, 2L, 0L, 1, 0.3), "states at the ends of a branch must be 0 or 1: 2 at the top"),
    list(list(q, 0L, -1L, 1, 0.3), "must be 0 or 1: 0 at the top, -1 at the bottom"),
    list(list(q, 0L, 1L, -1, 0.3), "branch length must be finite and non-negative: got -1"),
    list(list(q, 0L, 1L, NaN, 0.3), "branch length must be finite and non-negative: got nan"),
    list(list(q, 0L, 1L, 0, 0), "state 1 cannot be reached from state 0 over a branch of length 0"),
    list(list(q, 0L, 1L, 1, NaN), "endpoint probability is nan, it must be finite and positive"),
    list(list(q, 0L, 1L, 1, Inf), "endpoint probability is inf"),
    list(list(matrix(0, 2, 2), 0L, 0L, 1, 1),
         "uniformization rate \\(the larger of the 0-to-1 rate 0 and the 1-to-0 rate 0\\) is 0"),
    list(list(matrix(c(1, -2, -1, 2), 2), 0L, 0L, 1, 1),
         "rates must be finite and non-negative: 0-to-1 rate -1, 1-to-0 rate -2"),
    list(list(matrix(c(-1, NA, 1, -1), 2), 0L, 0L, 1, 1), "not a two-state rate matrix"),
    list(list(matrix(c(-1, 2, 2, -2), 2), 0L, 0L, 1, 1),
         "expected \\[\\[-a, a\\], \\[b, -b\\]\\], got \\[\\[-1, 2\\], \\[2, -2\\]\\]"),
    list(list(-diag(3), 0L, 0L, 1, 1), "the rate matrix must be 2 x 2, got 3 x 3"),
    list(list(matrix(-1, 2, 3), 0L, 0L, 1, 1), "addition: incompatible matrix dimensions: 2x2 and 2x3"),
    list(list(matrix(0, 0, 0), 0L, 0L, 1, 1), "min\\(\\): object has no elements")
  )
  set.seed(1)
  before <- rngState()
  for (cs in cases) {
    expect_error(quietly(
      do.call(.Call, c(list("morvathen_twoStateUnifSample"), cs[[1]], PACKAGE = "morvathen"))),
      cs[[2]])
    expect_identical(rngState(), before)
  }
})

test_that("an endpoint probability that does not match the rates ends the search", {
  # P(0.01)(0, 1) is about 0.01, so with p = 1 the jump-count probabilities
  # add up to about 0.01: every uniform above that would search for ever.
  set.seed(1)
  expect_gt(runif(1), 0.02)
  set.seed(1)
  expect_error(callBranch(1, 1, 0L, 1L, 0.01, p = 1),
               "endpoint probability 1 does not match the 0-to-1 rate 1 and the 1-to-0 rate 1")
  # The uniform of the jump count was drawn and the state written back.
  after <- runif(1)
  set.seed(1)
  expect_identical(runif(2)[2], after)
})

mappingCases <- function() {
  list(
    list(tree = twoTipTree(), tips = c(0L, 1L), rates = c(0.7, 1.9), pi = c(0.3, 0.7)),
    list(tree = threeTipTree(), tips = c(1L, -1L, 0L), rates = c(2.0, 0.5), pi = c(1, 1)),
    list(tree = randomPairedTree(12, 3), tips = c(0L, 0L, 1L, -1L, 1L, 1L, 0L, -1L, 1L, 0L, 0L, 1L),
         rates = c(0.9, 1.4), pi = c(0.5, 0.5)),
    list(tree = randomPairedTree(9, 7), tips = rep(-1L, 9), rates = c(1.2, 1.2), pi = c(0.2, 0.8)),
    list(tree = twoTipTree(0, 0.5), tips = c(1L, 0L), rates = c(0, 2.0), pi = c(0.5, 0.5)),
    list(tree = randomPairedTree(6, 2), tips = c(1L, 1L, 0L, 1L, 1L, 1L), rates = c(1, 3),
         pi = c(0, 1))
  )
}

test_that("a mapping is the replay's, draw for draw", {
  got <- want <- list()
  tipsKept <- rootForced <- branchesJoin <- logical(0)
  for (cs in mappingCases()) {
    observed <- cs$tips != -1
    for (seed in 1:25) {
      set.seed(seed)
      g <- callMapping(cs$tree, cs$tips, cs$rates[1], cs$rates[2], cs$pi)
      got[[length(got) + 1]] <- list(g, runif(1))
      set.seed(seed)
      w <- replayMapping(cs$tree$edge, cs$tips, cs$tree$lengths, cs$rates[1], cs$rates[2],
                         cs$pi, trace = TRUE)
      want[[length(want) + 1]] <- list(w$stats, runif(1))
      # Observed tips keep their states; a root distribution (0, 1) forces 1.
      tipsKept <- c(tipsKept, identical(w$states[seq_along(cs$tips)][observed],
                                        cs$tips[observed]))
      if (cs$pi[1] == 0) rootForced <- c(rootForced, w$states[length(cs$tips) + 1] == 1L)
      # On every branch count0to1 - count1to0 = child's state - parent's state.
      e <- cs$tree$edge
      branchesJoin <- c(branchesJoin, all(w$perBranch[, 1] - w$perBranch[, 2] ==
                                          w$states[e[, 2]] - w$states[e[, 1]]))
    }
  }
  expect_identical(got, want)
  expect_true(all(tipsKept) && all(branchesJoin))
  expect_true(length(rootForced) > 0 && all(rootForced))
  # A double edge matrix is coerced: the same mapping.
  cs <- mappingCases()[[3]]
  dbl <- cs$tree
  storage.mode(dbl$edge) <- "double"
  set.seed(5)
  a <- callMapping(cs$tree, cs$tips, 1, 2)
  set.seed(5)
  expect_identical(callMapping(dbl, cs$tips, 1, 2), a)
})

test_that("the mapping stays exact where the partial likelihoods are rescaled", {
  set.seed(5)
  tree <- pairedTree(ape::rtree(1000))
  tips <- simulateTips(tree, 1, 1)
  set.seed(3)
  want <- replayMapping(tree$edge, tips, tree$lengths, 1, 1, c(0.5, 0.5), trace = TRUE)
  nextWant <- runif(1)
  set.seed(3)
  expect_identical(callMapping(tree, tips, 1, 1), want$stats)
  expect_identical(runif(1), nextWant)
  expect_gt(want$rescaled, 0)
})

test_that("every mapping fills the tree and keeps the change counts the tips force", {
  tree <- randomPairedTree(20, 11)
  tips <- as.integer(rep(c(0, 1, 1, 0, 1), 4))
  total <- sum(tree$lengths)
  set.seed(2)
  draws <- t(replicate(2000, callMapping(tree, tips, 0.8, 1.6, c(0.4, 0.6))))
  expect_true(all(draws >= 0))
  expect_true(all(draws[, 1:2] == round(draws[, 1:2])))
  expect_equal(draws[, 3] + draws[, 4], rep(total, 2000), tolerance = 1e-13)
  # Two tips (0 and 1) below the root: count0to1 - count1to0 = 1 - 2 x(root),
  # odd whatever the root; with a root forced to 0 it is exactly 1.
  two <- twoTipTree(0.9, 1.3)
  set.seed(3)
  d2 <- t(replicate(500, callMapping(two, c(0L, 1L), 1.5, 0.7)))
  expect_true(all((d2[, 1] - d2[, 2]) %in% c(-1, 1)))
  d2 <- t(replicate(200, callMapping(two, c(0L, 1L), 1.5, 0.7, c(1, 0))))
  expect_true(all(d2[, 1] - d2[, 2] == 1))
  # A zero-length branch to an observed tip adds nothing and forces its parent.
  zero <- twoTipTree(0, 0)
  set.seed(4)
  expect_identical(t(replicate(20, callMapping(zero, c(1L, 1L), 1, 1))),
                   matrix(0, 20, 4))
})

# E[statistic] of one mapping, by enumeration of every node state (unknown
# tips included) and, per branch, the endpoint-conditioned integrals
# int_0^t P(x, i)(s) B(i, j) P(j, y)(t - s) ds from the matrix exponential of
# the block matrix [[Q, B], [0, Q]] (Van Loan).
exactMappingMeans <- function(tree, tips, r01, r10, pi) {
  Q <- matrix(c(-r01, r10, r01, -r10), 2)
  B <- list(matrix(c(0, 0, r01, 0), 2), matrix(c(0, r10, 0, 0), 2),
            matrix(c(1, 0, 0, 0), 2), matrix(c(0, 0, 0, 1), 2))
  m <- nrow(tree$edge)
  P <- J <- vector("list", m)
  for (i in seq_len(m)) {
    t <- tree$lengths[i]
    P[[i]] <- expm::expm(Q * t)
    J[[i]] <- lapply(B, function(b) {
      big <- rbind(cbind(Q, b), cbind(matrix(0, 2, 2), Q))
      expm::expm(big * t)[1:2, 3:4]
    })
  }
  nNodes <- m / 2 + length(tips)
  free <- c(which(tips == -1), (length(tips) + 1):nNodes)
  configs <- as.matrix(expand.grid(rep(list(0:1), length(free))))
  weight <- 0
  sums <- c(0, 0, 0, 0)
  for (k in seq_len(nrow(configs))) {
    x <- integer(nNodes)
    x[seq_along(tips)] <- pmax(tips, 0L)
    x[free] <- configs[k, ]
    w <- pi[x[length(tips) + 1] + 1]
    e <- c(0, 0, 0, 0)
    for (i in seq_len(m)) {
      xp <- x[tree$edge[i, 1]] + 1
      xc <- x[tree$edge[i, 2]] + 1
      w <- w * P[[i]][xp, xc]
      e <- e + vapply(J[[i]], function(j) j[xp, xc], 0) / P[[i]][xp, xc]
    }
    weight <- weight + w
    sums <- sums + w * e
  }
  sums / weight
}

test_that("mean counts and times agree with their exact expectations", {
  skip_if_not_installed("expm")
  tree <- randomPairedTree(5, 21)
  tips <- c(0L, 1L, -1L, 1L, 0L)
  r01 <- 0.6
  r10 <- 1.4
  pi <- c(0.3, 0.7)
  exact <- exactMappingMeans(tree, tips, r01, r10, pi)
  expect_equal(exact[3] + exact[4], sum(tree$lengths), tolerance = 1e-10)
  set.seed(42)
  n <- 20000
  draws <- t(replicate(n, callMapping(tree, tips, r01, r10, pi)))
  z <- (colMeans(draws) - exact) / (apply(draws, 2, sd) / sqrt(n))
  expect_true(all(abs(z) < 4.5), info = paste(round(z, 2), collapse = " "))
})

test_that("the mapping rejects bad trees, lengths and rates before drawing", {
  tr <- threeTipTree()
  bad <- function(edge) modifyList(tr, list(edge = edge))
  e <- tr$edge
  badParent <- e; badParent[4, 1] <- 6L
  badChild <- e; badChild[2, 2] <- 0L
  naChild <- e; naChild[3, 2] <- NA
  cases <- list(
    list(bad(badParent), tr$lengths, c(1, 1),
         "edge row 4 names node 6 as its parent; node numbers must lie in 1 to 5"),
    list(bad(badChild), tr$lengths, c(1, 1), "edge row 2 names node 0 as its child"),
    list(bad(naChild), tr$lengths, c(1, 1), "edge row 3 names node NA as its child"),
    list(tr, c(0.3, -0.3, 0.5, 0.9), c(1, 1),
         "branch length of edge row 2 is -0.3; branch lengths must be finite and non-negative"),
    list(tr, c(0.3, 0.3, NaN, 0.9), c(1, 1), "branch length of edge row 3 is nan"),
    list(tr, c(0.3, 0.3, 0.5, Inf), c(1, 1), "branch length of edge row 4 is inf"),
    list(tr, c(0.3, 0.3, 0.5), c(1, 1), "^index out of bounds$"),
    list(tr, tr$lengths, c(-1, 1), "rates must be finite and non-negative: 0-to-1 rate -1"),
    list(tr, tr$lengths, c(1, NaN), "1-to-0 rate nan"),
    list(tr, tr$lengths, c(0, 0), "uniformization rate .* is 0; it must be positive"),
    list(bad(e[, 1, drop = FALSE]), tr$lengths, c(1, 1), "Mat::operator\\(\\): index out of bounds")
  )
  set.seed(1)
  before <- rngState()
  for (cs in cases) {
    expect_error(quietly(
      callMapping(cs[[1]], c(0L, 1L, 1L), cs[[3]][1], cs[[3]][2], lengths = cs[[2]])), cs[[4]])
    expect_identical(rngState(), before)
  }
  expect_error(callMapping(list(edge = as.integer(e), lengths = tr$lengths), c(0L, 1L, 1L), 1, 1),
               "not a matrix")
  expect_error(quietly(callMapping(tr, c(0L, 2L, 1L), 1, 1)),
               "Mat::operator\\(\\): index out of bounds")
})

test_that("impossible tips end the mapping with a clear error after the root's uniform", {
  cases <- list(
    # Zero-length branches to tips that disagree.
    list(twoTipTree(0, 0), c(0L, 1L), c(0.5, 0.5), "node 3 has a positive weight"),
    # A root distribution that rules out both states.
    list(twoTipTree(), c(0L, 1L), c(0, 0), "root distribution \\(0, 0\\): no state of node 3"),
    # A root forced to 1 with a zero-length branch to a tip in 0.
    list(twoTipTree(0, 1), c(0L, 1L), c(0, 1), "the tip states are impossible under the 0-to-1 rate 1")
  )
  for (cs in cases) {
    set.seed(6)
    expect_error(callMapping(cs[[1]], cs[[2]], 1, 2, cs[[3]]), cs[[4]])
    after <- runif(1)
    set.seed(6)
    expect_identical(runif(2)[2], after)
  }
  # A root distribution of the wrong length: the library's shape error, also
  # after the root's uniform.
  set.seed(6)
  expect_error(quietly(callMapping(twoTipTree(), c(0L, 1L), 1, 2, c(1, 1, 1))),
               "element-wise multiplication: incompatible matrix dimensions: 2x1 and 3x1")
  after <- runif(1)
  set.seed(6)
  expect_identical(runif(2)[2], after)
})
