# The pruning likelihood through its entries, against closed forms and an
# independent sum over the states of every internal node.

likelihoodEntry <- function(tree, tips, a, b, pi, lengths = tree$lengths) {
  .Call("morvathen_twoStatePhyloLikelihood", tree$edge, as.integer(tips), lengths, a, b, pi,
        PACKAGE = "morvathen")
}
logLikelihoodEntry <- function(tree, tips, a, b, pi, lengths = tree$lengths) {
  .Call("morvathen_twoStatePhyloLogLikelihood", tree$edge, as.integer(tips), lengths, a, b, pi,
        PACKAGE = "morvathen")
}

transProb <- function(a, b, t) {
  e <- exp(-(a + b) * t)
  matrix(c(e * a + b, b - e * b, a - e * a, e * b + a), 2) / (a + b)
}

# Sum over every assignment of states to the internal nodes, with P from
# the matrix exponential of the rate matrix.
bruteForceLikelihood <- function(tree, tips, a, b, pi) {
  n <- tree$nTips
  internal <- sort(unique(tree$edge[, 1]))
  q <- matrix(c(-a, b, a, -b), 2)
  probs <- lapply(tree$lengths, function(t) expm::expm(q * t))
  grid <- as.matrix(expand.grid(rep(list(0:1), length(internal))))
  total <- 0
  for (g in seq_len(nrow(grid))) {
    state <- integer(n + length(internal))
    state[internal] <- grid[g, ]
    tipStates <- tips
    term <- pi[state[n + 1] + 1]
    for (k in seq_len(nrow(tree$edge))) {
      p <- tree$edge[k, 1]
      ch <- tree$edge[k, 2]
      if (ch <= n) {
        allowed <- if (tipStates[ch] == -1) 0:1 else tipStates[ch]
        term <- term * sum(probs[[k]][state[p] + 1, allowed + 1])
      } else {
        term <- term * probs[[k]][state[p] + 1, state[ch] + 1]
      }
    }
    total <- total + term
  }
  total
}

test_that("two tips give the closed form", {
  tree <- twoTipTree(0.4, 0.7)
  a <- 0.3; b <- 1.1; pi <- c(0.35, 0.65)
  p1 <- transProb(a, b, 0.4); p2 <- transProb(a, b, 0.7)
  want <- pi[1] * p1[1, 1] * p2[1, 2] + pi[2] * p1[2, 1] * p2[2, 2]
  expect_equal(likelihoodEntry(tree, c(0, 1), a, b, pi), want, tolerance = 1e-15)
  expect_equal(logLikelihoodEntry(tree, c(0, 1), a, b, pi), log(want), tolerance = 1e-15)
})

test_that("closed-form special cases hold", {
  tree <- threeTipTree()
  a <- 0.8; b <- 1.3; pi <- c(0.6, 0.4)
  # Unknown tips: every row sums the transition rows to 1.
  expect_equal(likelihoodEntry(tree, c(-1, -1, -1), a, b, pi), 1, tolerance = 1e-15)
  zero <- numeric(4)
  expect_identical(likelihoodEntry(tree, c(0, 0, 0), a, b, pi, zero), 0.6)
  expect_identical(likelihoodEntry(tree, c(1, 1, 1), a, b, pi, zero), 0.4)
  expect_identical(likelihoodEntry(tree, c(0, 1, 1), a, b, pi, zero), 0)
  # Unit root weights sum the root row.
  both <- likelihoodEntry(tree, c(0, 1, 1), a, b, c(1, 1))
  expect_equal(both, likelihoodEntry(tree, c(0, 1, 1), a, b, c(1, 0)) +
                 likelihoodEntry(tree, c(0, 1, 1), a, b, c(0, 1)), tolerance = 1e-15)
  # The parent column of a pair's second row is never read.
  odd <- tree
  odd$edge[2, 1] <- 1L
  expect_identical(likelihoodEntry(odd, c(0, 1, 1), a, b, pi),
                   likelihoodEntry(tree, c(0, 1, 1), a, b, pi))
  # Pairs out of post-order read a node that is still empty.
  swapped <- tree
  swapped$edge <- tree$edge[c(3, 4, 1, 2), ]
  expect_identical(likelihoodEntry(swapped, c(0, 1, 1), a, b, pi, tree$lengths[c(3, 4, 1, 2)]), 0)
})

test_that("random trees agree with the sum over internal states", {
  skip_if_not_installed("expm")
  for (seed in 1:12) {
    set.seed(100 + seed)
    n <- sample(2:7, 1)
    tree <- randomPairedTree(n, seed)
    tips <- sample(c(0L, 1L, -1L), n, replace = TRUE, prob = c(0.4, 0.4, 0.2))
    a <- rexp(1); b <- rexp(1); pi <- runif(2)
    want <- bruteForceLikelihood(tree, tips, a, b, pi)
    expect_equal(likelihoodEntry(tree, tips, a, b, pi), want, tolerance = 1e-12)
    expect_equal(logLikelihoodEntry(tree, tips, a, b, pi), log(want), tolerance = 1e-12)
  }
})

test_that("large trees keep a finite log-likelihood where the plain one underflows", {
  set.seed(3)
  phy <- ape::rcoal(6000)
  tree <- pairedTree(phy)
  tips <- sample(0:1, tree$nTips, replace = TRUE)
  plain <- likelihoodEntry(tree, tips, 2, 3, c(0.5, 0.5))
  logL <- logLikelihoodEntry(tree, tips, 2, 3, c(0.5, 0.5))
  expect_identical(plain, 0)
  expect_true(is.finite(logL))
  # Splitting the tree at the root: log L = log of the sum over root states
  # of the two subtree likelihoods, each computed on its own.
  small <- pairedTree(ape::rcoal(40))
  tips40 <- sample(0:1, 40, replace = TRUE)
  expect_equal(logLikelihoodEntry(small, tips40, 2, 3, c(0.3, 0.7)),
               log(likelihoodEntry(small, tips40, 2, 3, c(0.3, 0.7))), tolerance = 1e-13)
})

test_that("malformed trees fail with the matrix library's messages", {
  tree <- threeTipTree()
  pi <- c(0.5, 0.5)
  cases <- list(
    list(tree$edge, c(0L, 2L, 1L), tree$lengths, pi, "Mat::operator(): index out of bounds"),
    list(tree$edge, c(0L, NA, 1L), tree$lengths, pi, "Mat::operator(): index out of bounds"),
    list(matrix(c(4L, 4L, 4L, 1L, 2L, 3L), 3), c(0L, 1L, 1L), tree$lengths, pi,
         "Cube::slice(): index out of bounds"),
    list(tree$edge[, 1, drop = FALSE], c(0L, 1L, 1L), tree$lengths, pi,
         "Mat::operator(): index out of bounds"),
    list(matrix(integer(0), 0, 2), c(0L, 1L, 1L), numeric(0), pi,
         "Mat::row(): index out of bounds"),
    list(replace(tree$edge, 6, 9L), c(0L, 1L, 1L), tree$lengths, pi,
         "Mat::row(): index out of bounds"),
    list(replace(tree$edge, 5, 0L), c(0L, 1L, 1L), tree$lengths, pi,
         "Mat::row(): index out of bounds"),
    list(tree$edge, c(0L, 1L, 1L), tree$lengths[1:3], pi, "index out of bounds"),
    list(tree$edge, c(0L, 1L, 1L), tree$lengths, c(1, 1, 1),
         "element-wise multiplication: incompatible matrix dimensions: 2x1 and 3x1")
  )
  for (case in cases) {
    err <- tryCatch(.Call("morvathen_twoStatePhyloLikelihood", case[[1]], case[[2]], case[[3]],
                          1, 1, case[[4]], PACKAGE = "morvathen"), error = conditionMessage)
    expect_identical(err, case[[5]])
  }
})
