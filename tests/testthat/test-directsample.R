# The branch sampler that draws a history change by change (through
# morvathen_twoStateBranchHistories): its counts against the exact
# endpoint-conditioned law of the chain augmented with a counter (matrix
# exponential), its times against the closed form and against uniformization's
# draws, and mappings that mix it with uniformization across branches.

branchHistories <- function(rates, a, b, t, n, directAboveJumps = -1, record = TRUE) {
  .Call("morvathen_twoStateBranchHistories", as.numeric(rates), as.integer(a), as.integer(b),
        as.numeric(t), as.integer(n), as.numeric(directAboveJumps), record,
        PACKAGE = "morvathen")
}

# P(count0to1 = c | start a, end b) for c = 0..K; exp(G t) as the power
# exp(G t / m)^m with a largest rate times t / m of at most 20 (no underflow).
exactCountLaw <- function(rates, a, b, t, K) {
  m <- max(1, ceiling(max(rates) * t / 20))
  step <- generatorExp(countChainGenerator(rates[1], rates[2], K, TRUE), t / m)
  p <- diag(nrow(step))[a + 1, ]
  for (i in seq_len(m)) p <- p %*% step
  law <- p[seq(b + 1, 2 * K + 2, by = 2)]
  law / replayTransProb(rates[1], rates[2], t)[a + 1, b + 1]
}

# E[time in state 0 | a, b] = int_0^t P_a0(s) P_0b(t - s) ds / P_ab(t).
exactTime0 <- function(rates, a, b, t) {
  f <- function(s) {
    vapply(s, function(u) {
      replayTransProb(rates[1], rates[2], u)[a + 1, 1] *
        replayTransProb(rates[1], rates[2], t - u)[1, b + 1]
    }, 0)
  }
  if (t == 0) return(0)
  stats::integrate(f, 0, t, rel.tol = 1e-10)$value / replayTransProb(rates[1], rates[2], t)[a + 1, b + 1]
}

chiSquareP <- function(counts, law, n) {
  keep <- which(n * law >= 5)
  observed <- c(vapply(keep - 1, function(k) sum(counts == k), 0),
                sum(!(counts %in% (keep - 1))))
  expected <- n * c(law[keep], 1 - sum(law[keep]))
  if (expected[length(expected)] < 1e-9) {
    observed <- observed[-length(observed)]
    expected <- expected[-length(expected)]
  }
  if (length(expected) < 2) return(1)
  stats::pchisq(sum((observed - expected)^2 / expected), df = length(expected) - 1,
                lower.tail = FALSE)
}

test_that("counts and times follow the exact law, short to long branches, a rate 0, far-apart rates", {
  skip_if_not_installed("expm")
  cases <- list(
    list(rates = c(0.7, 1.3), t = 0.05, K = 6),    # short: mostly no change
    list(rates = c(0.7, 1.3), t = 2, K = 14),
    list(rates = c(0.7, 1.3), t = 25, K = 40),     # long: the stationary law reached
    list(rates = c(0, 2), t = 1.5, K = 4),         # state 0 cannot be left
    list(rates = c(2.5, 0), t = 1.5, K = 4),       # state 1 cannot be left
    list(rates = c(0.02, 30), t = 40, K = 14),     # 1200 uniformized jumps, a change or two
    list(rates = c(5, 5), t = 0.3, K = 12)
  )
  n <- 3000
  pValues <- numeric(0)
  set.seed(61)
  for (cs in cases) {
    P <- replayTransProb(cs$rates[1], cs$rates[2], cs$t)
    for (a in 0:1) for (b in 0:1) {
      if (!(P[a + 1, b + 1] > 0)) next
      h <- branchHistories(cs$rates, a, b, cs$t, n)
      s <- h$stats
      # Whole counts joining the end states; times that fill the branch.
      expect_identical(s[, 1] - s[, 2], rep(as.numeric(b - a), n))
      expect_true(all(s >= 0) && all(s[, 1:2] == round(s[, 1:2])))
      expect_equal(s[, 3] + s[, 4], rep(cs$t, n), tolerance = 1e-12)
      # The segments: from a to b, alternating, one per change plus one.
      expect_identical(h$count, as.integer(s[, 1] + s[, 2] + 1))
      ends <- cumsum(h$count)
      expect_identical(h$state[ends - h$count + 1], rep(as.integer(a), n))
      expect_identical(h$state[ends], rep(as.integer(b), n))
      expect_true(all(diff(h$state)[-(ends[-n])] != 0))
      expect_equal(sum(h$length[h$state == 0]), sum(s[, 3]), tolerance = 1e-10)

      law <- exactCountLaw(cs$rates, a, b, cs$t, cs$K)
      expect_true(all(is.finite(law)) && abs(sum(law) - 1) < 1e-9)
      pValues <- c(pValues, chiSquareP(s[, 1], law, n))
      mean0 <- exactTime0(cs$rates, a, b, cs$t)
      se <- stats::sd(s[, 3]) / sqrt(n)
      expect_true(abs(mean(s[, 3]) - mean0) <= 4 * se + 1e-12 * cs$t)
    }
  }
  expect_length(pValues, 26)
  expect_gt(min(pValues), 1e-4)
  # Under the law the p-values are uniform (those of a single cell, 1, aside).
  expect_gt(stats::ks.test(pValues[pValues < 1], "punif")$p.value, 1e-3)
})

test_that("the first and last changes' times follow their exact law", {
  # The first change of a history from a to b over t, given one at least, has
  # density q_a e^(-q_a u) P_(1-a)b(t - u) on (0, t) (the first holding time,
  # then the chain from the other state); the chain is reversible, so the
  # length below the last change has the law of the first change from b to a.
  firstChangeLaw <- function(rates, a, b, t, breaks) {
    density <- function(u) {
      vapply(u, function(v) {
        rates[a + 1] * exp(-rates[a + 1] * v) * replayTransProb(rates[1], rates[2], t - v)[2 - a, b + 1]
      }, 0)
    }
    mass <- vapply(seq_len(length(breaks) - 1), function(k) {
      stats::integrate(density, breaks[k], breaks[k + 1], rel.tol = 1e-10)$value
    }, 0)
    mass / sum(mass)
  }
  binnedP <- function(x, law, breaks) {
    observed <- tabulate(findInterval(x, breaks, rightmost.closed = TRUE), length(law))
    expected <- length(x) * law
    stats::pchisq(sum((observed - expected)^2 / expected), df = length(law) - 1,
                  lower.tail = FALSE)
  }
  set.seed(62)
  for (cs in list(list(rates = c(0.4, 3), a = 0, b = 0, t = 2.5),
                  list(rates = c(0.4, 3), a = 1, b = 0, t = 2.5),
                  list(rates = c(0.2, 0.3), a = 0, b = 0, t = 20),
                  list(rates = c(0.05, 8), a = 1, b = 1, t = 12),
                  # Short, the rate out of the end state the larger: a change
                  # in 4% of the histories, within the last 1 / (q0 + q1).
                  list(rates = c(3, 0.4), a = 0, b = 0, t = 0.3))) {
    h <- branchHistories(cs$rates, cs$a, cs$b, cs$t, 20000 + (cs$t < 1) * 80000)
    ends <- cumsum(h$count)
    changed <- h$count > 1
    first <- h$length[(ends - h$count + 1)[changed]]
    below <- h$length[ends[changed]]
    breaks <- seq(0, cs$t, length.out = 21)
    expect_gt(binnedP(first, firstChangeLaw(cs$rates, cs$a, cs$b, cs$t, breaks), breaks), 1e-3)
    expect_gt(binnedP(below, firstChangeLaw(cs$rates, cs$b, cs$a, cs$t, breaks), breaks), 1e-3)
  }
})

test_that("the sampler chosen by the expected jumps: uniformization below 50, change by change above", {
  # At 50 expected jumps or fewer, the draws of uniformization itself.
  rates <- c(0.5, 10)
  for (t in c(0.3, 5)) {
    set.seed(63)
    mixed <- branchHistories(rates, 0, 1, t, 50, directAboveJumps = 50)
    set.seed(63)
    unif <- branchHistories(rates, 0, 1, t, 50, directAboveJumps = Inf)
    set.seed(63)
    direct <- branchHistories(rates, 0, 1, t, 50, directAboveJumps = -1)
    expect_identical(mixed, unif)
    expect_false(identical(mixed$stats, direct$stats))
  }
  set.seed(64)
  above <- branchHistories(rates, 0, 1, 5.01, 50, directAboveJumps = 50)
  set.seed(64)
  expect_identical(above, branchHistories(rates, 0, 1, 5.01, 50, directAboveJumps = -1))
  # A zero-length branch with equal ends draws nothing; between different
  # ends, or out of a state that cannot be left, it is refused before any draw.
  set.seed(65)
  before <- .Random.seed
  expect_identical(branchHistories(rates, 1, 1, 0, 3)$stats, matrix(0, 3, 4))
  expect_identical(.Random.seed, before)
  expect_error(branchHistories(rates, 0, 1, 0, 1), "cannot be reached from state 0")
  expect_error(branchHistories(c(0, 2), 0, 1, 1, 1), "cannot be reached from state 0")
  expect_identical(.Random.seed, before)
})

test_that("a mapping mixing both samplers across branches has the exact per-branch means", {
  # Branch lengths from 0.2 to about 12 at a largest rate of 12: some branches
  # expect fewer than 50 uniformized jumps, some far more.
  tree <- renumberedTree(coalTree(14, 71, height = 12), "shuffled", seed = 7)
  rates <- c(0.15, 12)
  jumps <- max(rates) * tree$edge.length
  expect_true(sum(jumps > 50) >= 4 && sum(jumps <= 50) >= 4)
  set.seed(72)
  x <- simulateTraitR(tree, c(0.6, 1.2))
  anc <- ancestralStates(tree, x, rates)
  set.seed(73)
  n <- 1500
  h <- unclass(simulateMappings(tree, x, rates, nsim = n, histories = TRUE))
  time1 <- vapply(h, function(tr) tr$mapped.edge[, "1"], numeric(nrow(tree$edge)))
  gains <- vapply(h, function(tr) {
    vapply(tr$maps, function(m) sum(utils::head(names(m), -1) == "0" & names(m)[-1] == "1"), 0)
  }, numeric(nrow(tree$edge)))
  for (what in list(list(time1, anc$branches$time1), list(gains, anc$branches$count0to1))) {
    se <- apply(what[[1]], 1, stats::sd) / sqrt(n)
    expect_true(all(abs(rowMeans(what[[1]]) - what[[2]]) <= 4 * se + 1e-9))
  }
  # The total gains against the exact count distribution.
  totals <- colSums(gains)
  exact <- countTransitions(tree, x, rates, type = "0to1", maxCount = 40)
  expect_gt(chiSquareP(totals, exact$probability, n), 1e-3)
})
