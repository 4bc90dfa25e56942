# The model interface and its passes (.modelLogLik) against references
# written independently in R: the matrix exponential (the expm package, or a
# scaled Taylor series), pruning over ape's post-order, enumeration of every
# assignment of states to the internal nodes, and central differences.

# exp(A): the expm package where installed, else a Taylor series of A / 2^s
# with |A / 2^s| <= 1/8 and s squarings.
refExpm <- function(a) {
  if (requireNamespace("expm", quietly = TRUE)) return(expm::expm(a))
  s <- max(0L, ceiling(log2(max(abs(a)) * nrow(a) * 8)))
  b <- a / 2^s
  term <- diag(nrow(a))
  out <- term
  for (j in 1:30) {
    term <- term %*% b / j
    out <- out + term
  }
  for (j in seq_len(s)) out <- out %*% out
  out
}

# The rate matrix of an index matrix (0 or NA: no change).
refQ <- function(index, rates) {
  index[is.na(index)] <- 0
  diag(index) <- 0
  q <- matrix(0, nrow(index), ncol(index))
  q[index > 0] <- rates[index[index > 0]]
  diag(q) <- -rowSums(q)
  q
}

refStationary <- function(q) {
  k <- nrow(q)
  a <- t(q)
  a[k, ] <- 1
  solve(a, c(rep(0, k - 1), 1))
}

refRootWeights <- function(root, q, rootLik) {
  k <- nrow(q)
  if (is.numeric(root)) return(root)
  switch(root, equal = rep(1 / k, k), stationary = refStationary(q),
         fitzjohn = rootLik / sum(rootLik))
}

# Pruning over ape's post-order: the conditional likelihoods of every node.
refInside <- function(tree, tipRows, q) {
  n <- length(tree$tip.label)
  po <- reorder(tree, "postorder")
  lik <- matrix(1, n + po$Nnode, ncol(tipRows))
  lik[seq_len(n), ] <- tipRows
  for (i in seq_len(nrow(po$edge))) {
    p <- po$edge[i, 1]
    c <- po$edge[i, 2]
    lik[p, ] <- lik[p, ] * (refExpm(q * po$edge.length[i]) %*% lik[c, ])[, 1]
  }
  lik
}

refLogLik <- function(tree, tipRows, q, root) {
  n <- length(tree$tip.label)
  rootLik <- refInside(tree, tipRows, q)[n + 1L, ]
  log(sum(refRootWeights(root, q, rootLik) * rootLik))
}

# Every assignment of states to the internal nodes: the likelihood and each
# internal node's marginal posterior (the tips' weights summed over).
refEnumerate <- function(tree, tipRows, q, root) {
  n <- length(tree$tip.label)
  k <- ncol(tipRows)
  p <- lapply(tree$edge.length, function(t) refExpm(q * t))
  states <- matrix(0L, k^tree$Nnode, n + tree$Nnode)
  states[, n + seq_len(tree$Nnode)] <- as.matrix(expand.grid(rep(list(seq_len(k)), tree$Nnode)))
  rootLik <- refInside(tree, tipRows, q)[n + 1L, ]
  joint <- refRootWeights(root, q, rootLik)[states[, n + 1L]]
  for (i in seq_len(nrow(tree$edge))) {
    a <- tree$edge[i, 1]
    c <- tree$edge[i, 2]
    joint <- joint * if (c <= n) (p[[i]] %*% tipRows[c, ])[states[, a], 1] else
      p[[i]][cbind(states[, a], states[, c])]
  }
  post <- t(vapply(n + seq_len(tree$Nnode), function(v) {
    vapply(seq_len(k), function(s) sum(joint[states[, v] == s]), 0) / sum(joint)
  }, numeric(k)))
  list(logLik = log(sum(joint)), nodeStates = post)
}

# Random tip rows: known states, uncertain weights and unknown tips.
randomTipRows <- function(tree, k) {
  n <- length(tree$tip.label)
  rows <- diag(k)[sample.int(k, n, replace = TRUE), , drop = FALSE]
  soft <- sample.int(n, max(1L, n %/% 4L))
  rows[soft, ] <- matrix(runif(length(soft) * k, 0.05, 1), ncol = k)
  rows[sample.int(n, 1L), ] <- 1
  rownames(rows) <- tree$tip.label
  rows
}

# Models: ARD, shared rates, transitions left out, a defective chain (the
# Pade form), a cyclic chain (a complex spectrum), eight states.
engineModels <- function() {
  ard <- function(k) {
    m <- matrix(0L, k, k)
    m[row(m) != col(m)] <- seq_len(k * (k - 1L))
    m
  }
  pair <- matrix(c(0, 1, 2, 0,  3, 0, 0, 2,  4, 0, 0, 1,  0, 4, 3, 0), 4, 4)
  chain3 <- matrix(c(0, 0, 0,  1, 0, 0,  0, 1, 0), 3, 3)
  cycle3 <- matrix(c(0, 0, 1,  1, 0, 0,  0, 1, 0), 3, 3)
  hidden8 <- matrix(0L, 8, 8)
  for (c in 0:3) {
    hidden8[2 * c + 1, 2 * c + 2] <- 2L * c + 1L
    hidden8[2 * c + 2, 2 * c + 1] <- 2L * c + 2L
  }
  for (c in 0:2) {
    hidden8[2 * c + 1, 2 * c + 3] <- hidden8[2 * c + 3, 2 * c + 1] <- 9L
    hidden8[2 * c + 2, 2 * c + 4] <- hidden8[2 * c + 4, 2 * c + 2] <- 9L
  }
  list(
    list(name = "2 states", index = ard(2), rates = c(0.7, 0.3)),
    list(name = "3 states ARD", index = ard(3), rates = c(0.5, 0.2, 0.9, 0.4, 0.3, 1.1)),
    list(name = "4 states, shared, some zero", index = pair, rates = c(0.6, 0.25, 0.8, 0.15)),
    list(name = "3 states one way (Pade)", index = chain3, rates = 0.9, form = "Pade"),
    list(name = "4 states one way, defective (Pade)",
         index = matrix(c(0, 0, 0, 0,  1, 0, 0, 0,  0, 1, 0, 0,  0, 0, 1, 0), 4), rates = 0.7,
         form = "Pade"),
    list(name = "3 states one way, nearly defective (Pade)",
         index = matrix(c(0, 0, 0,  1, 0, 0,  0, 2, 0), 3), rates = c(0.9, 0.9 * (1 + 1e-7)),
         form = "Pade"),
    list(name = "3 states cyclic (complex)", index = cycle3, rates = 1.3,
         form = "complex spectral"),
    list(name = "4 states dependent (a complex pair and a real eigenvalue)",
         index = matrix(c(0, 1, 2, 0,  3, 0, 0, 4,  5, 0, 0, 6,  0, 7, 8, 0), 4, 4),
         rates = c(0.76, 1.18, 0.15, 0.14, 0.44, 2.89, 1.23, 0.54), form = "complex spectral"),
    list(name = "8 states", index = hidden8, rates = c(seq(0.2, 1.6, by = 0.2), 0.35))
  )
}

test_that("log-likelihood, node states and gradient equal the R references for every model and root", {
  set.seed(251)
  for (m in engineModels()) {
    k <- nrow(m$index)
    q <- refQ(m$index, m$rates)
    roots <- list("equal", "stationary", "fitzjohn", runif(k))
    small <- ape::rtree(if (k > 4) 4L else 5L)
    big <- ape::rtree(40)
    big$edge.length <- big$edge.length * 3
    rowsSmall <- randomTipRows(small, k)
    rowsBig <- randomTipRows(big, k)
    for (root in roots) {
      what <- paste(m$name, if (is.numeric(root)) "given" else root)
      v <- morvathen:::.modelLogLik(small, rowsSmall, m$index, m$rates, root, nodeStates = TRUE)
      e <- refEnumerate(small, rowsSmall, q, root)
      internal <- length(small$tip.label) + seq_len(small$Nnode)
      expect_equal(as.numeric(v), e$logLik, tolerance = 1e-10, info = what)
      if (!identical(root, "fitzjohn")) {
        expect_equal(attr(v, "nodeStates")[internal, ], e$nodeStates, tolerance = 1e-10,
                     info = what)
      }
      if (!is.null(m$form)) expect_identical(attr(v, "form"), m$form)
      g <- morvathen:::.modelLogLik(big, rowsBig, m$index, m$rates, root, gradient = TRUE)
      expect_equal(as.numeric(g), refLogLik(big, rowsBig, q, root), tolerance = 1e-10,
                   info = what)
      num <- vapply(seq_along(m$rates), function(i) {
        h <- 1e-5 * m$rates[i]
        up <- m$rates; up[i] <- up[i] + h
        dn <- m$rates; dn[i] <- dn[i] - h
        (morvathen:::.modelLogLik(big, rowsBig, m$index, up, root) -
           morvathen:::.modelLogLik(big, rowsBig, m$index, dn, root)) / (2 * h)
      }, 0)
      expect_equal(attr(g, "gradient"), num, tolerance = 1e-6, info = what)
    }
  }
})

test_that("the FitzJohn root's node states weight the root by its conditional likelihoods", {
  set.seed(7)
  tree <- ape::rtree(5)
  index <- matrix(c(0, 3, 5, 1, 0, 6, 2, 4, 0), 3, 3)
  rates <- c(0.4, 0.9, 0.3, 0.6, 1.2, 0.5)
  rows <- randomTipRows(tree, 3)
  q <- refQ(index, rates)
  rootLik <- refInside(tree, rows, q)[6, ]
  v <- morvathen:::.modelLogLik(tree, rows, index, rates, "fitzjohn", nodeStates = TRUE)
  e <- refEnumerate(tree, rows, q, rootLik / sum(rootLik))
  expect_equal(attr(v, "nodeStates")[6:9, ], e$nodeStates, tolerance = 1e-10)
  expect_equal(attr(v, "rootConditional"), rootLik / sum(rootLik), tolerance = 1e-12)
})

test_that("transition matrices and their derivatives equal the matrix exponential", {
  for (m in engineModels()) {
    q <- refQ(m$index, m$rates)
    k <- nrow(q)
    for (t in c(1e-9, 0.05, 1, 40)) {
      v <- morvathen:::.callModelTransition(m$index, m$rates, t)
      if (t == 1e-9) {
        # exp(Q t) - I to third order: the changes of a short branch keep
        # their relative precision.
        want <- q * t + q %*% q * t^2 / 2 + q %*% q %*% q * t^3 / 6
        off <- row(q) != col(q) & abs(want) > 0
        expect_equal((v$P - diag(k))[off], want[off], tolerance = 1e-12, info = m$name)
      }
      expect_equal(v$P, refExpm(q * t), tolerance = 1e-12, info = paste(m$name, t))
      for (i in seq_along(m$rates)) {
        dq <- refQ(m$index, replace(numeric(length(m$rates)), i, 1))
        block <- rbind(cbind(q * t, dq * t), cbind(0 * q, q * t))
        want <- refExpm(block)[seq_len(k), k + seq_len(k)]
        expect_lt(max(abs(v$dP[, , i] - want)), 1e-10 * max(1, abs(want)))
      }
    }
  }
})

test_that("a two-state chain from an index matrix equals the closed form, on the bony fishes", {
  skip_if_not_installed("phytools")
  env <- new.env()
  utils::data("bonyfish.tree", "bonyfish.data", package = "phytools", envir = env)
  tree <- env$bonyfish.tree
  x <- stats::setNames(as.integer(env$bonyfish.data$spawning_mode == "pair"),
                       rownames(env$bonyfish.data))
  rows <- cbind(1 - x, x)
  index <- matrix(c(0L, 2L, 1L, 0L), 2)
  for (rates in list(c(0.004, 0.011), c(2e-5, 0.3))) {
    for (root in list("equal", "stationary", "fitzjohn", c(0.9, 0.1))) {
      a <- morvathen:::.modelLogLik(tree, rows, NULL, rates, root, TRUE, TRUE)
      b <- morvathen:::.modelLogLik(tree, rows, index, rates, root, TRUE, TRUE)
      expect_equal(as.numeric(b), as.numeric(a), tolerance = 1e-13)
      expect_equal(attr(b, "gradient"), attr(a, "gradient"), tolerance = 1e-11)
      expect_equal(attr(b, "nodeStates"), attr(a, "nodeStates"), tolerance = 1e-12)
      expect_equal(as.numeric(a), twoStateLogLik(tree, x, rates, root = root)[[1]],
                   tolerance = 1e-13)
    }
  }
})

test_that("bad index matrices and rates are refused with messages that say what to fix", {
  tree <- ape::rtree(4)
  rows <- diag(3)[c(1, 2, 3, 1), ]
  cases <- list(
    list(index = matrix(0:3, 2, 2)[, 1, drop = FALSE], rates = 1, error = "square matrix"),
    list(index = matrix(c(0, -1, 1, 0), 2), rates = 1, error = "whole numbers"),
    list(index = matrix(c(0, 1.5, 1, 0), 2), rates = 1, error = "whole numbers"),
    list(index = matrix(c(0, 1, 1, 0, 0, 0, 0, 0, 0), 3), rates = c(1, 2),
         error = "has 1 free rates; 2 rates were given"),
    list(index = matrix(c(0, 1, 3, 0, 0, 0, 0, 0, 0), 3), rates = c(1, 2, 3),
         error = "rate 2 has no entry"),
    list(index = matrix(c(0, 1, 2, 0, 0, 0, 0, 0, 0), 3), rates = c(1, NA),
         error = "rate 2 is nan; rates must be finite"),
    list(index = matrix(c(0, 1, 2, 0, 0, 0, 0, 0, 0), 3), rates = c(1, -1),
         error = "rates must be finite and >= 0")
  )
  for (cs in cases) {
    r <- if (nrow(cs$index) == 3) rows else rows[, 1:2]
    expect_error(morvathen:::.modelLogLik(tree, r, cs$index, cs$rates), cs$error, fixed = TRUE,
                 info = cs$error)
  }
  # Two absorbing states: no unique stationary distribution.
  one <- matrix(c(0, 0, 0, 1, 0, 0, 1, 0, 0), 3)
  expect_error(morvathen:::.modelLogLik(tree, rows, one, 1, "stationary"),
               "no unique stationary distribution")
  expect_error(morvathen:::.modelLogLik(tree, rows[, 1:2], one, 1), "one column per state")
})

test_that("the gradient of ill-conditioned chains equals forward-mode pruning over exact derivatives", {
  # Forward-mode pruning in R: each node's conditional likelihoods and their
  # derivatives in every rate, dP from the block-triangular exponential
  # exp([[Q t, dQ t], [0, Q t]]); branches short and long (up to |Q t| = 60,
  # where the exponential is squared).
  set.seed(29)
  tree <- ape::rtree(30)
  tree$edge.length <- tree$edge.length * rep(c(0.01, 1, 20), length.out = nrow(tree$edge))
  po <- reorder(tree, "postorder")
  n <- length(tree$tip.label)
  for (m in Filter(function(m) identical(m$form, "Pade"), engineModels())) {
    k <- nrow(m$index)
    q <- refQ(m$index, m$rates)
    dqs <- lapply(seq_along(m$rates), function(i) refQ(m$index, replace(0 * m$rates, i, 1)))
    rows <- randomTipRows(tree, k)
    lik <- matrix(1, n + tree$Nnode, k)
    lik[seq_len(n), ] <- rows
    dlik <- lapply(dqs, function(d) 0 * lik)
    for (e in seq_len(nrow(po$edge))) {
      a <- po$edge[e, 1]
      c <- po$edge[e, 2]
      t <- po$edge.length[e]
      p <- refExpm(q * t)
      pl <- drop(p %*% lik[c, ])
      for (i in seq_along(dqs)) {
        dp <- refExpm(rbind(cbind(q * t, dqs[[i]] * t), cbind(0 * q, q * t)))[seq_len(k), k + seq_len(k)]
        dlik[[i]][a, ] <- dlik[[i]][a, ] * pl + lik[a, ] * drop(dp %*% lik[c, ] + p %*% dlik[[i]][c, ])
      }
      lik[a, ] <- lik[a, ] * pl
    }
    w <- rep(1 / k, k)
    want <- vapply(dlik, function(d) sum(w * d[n + 1L, ]), 0) / sum(w * lik[n + 1L, ])
    v <- morvathen:::.modelLogLik(tree, rows, m$index, m$rates, "equal", gradient = TRUE)
    expect_equal(as.numeric(v), log(sum(w * lik[n + 1L, ])), tolerance = 1e-12, info = m$name)
    expect_equal(attr(v, "gradient"), want, tolerance = 1e-10, info = m$name)
  }
})

test_that("one-way chains of equal rates (defective) keep every entry's relative precision", {
  # P(x, y) = dpois(y - x, r t) for y < k, the Poisson tail into the last
  # state: entries down to (r t)^7 / 7! on short branches.
  for (k in c(3L, 4L, 8L)) {
    index <- matrix(0L, k, k)
    index[cbind(1:(k - 1), 2:k)] <- 1L
    for (t in c(1e-9, 1e-3, 0.05, 1, 5)) {
      r <- 0.5
      want <- outer(1:k, 1:k, function(x, y) {
        ifelse(y < x, 0, ifelse(y < k, dpois(pmax(y - x, 0), r * t),
                                ppois(k - 1 - x, r * t, lower.tail = FALSE)))
      })
      want[k, k] <- 1
      p <- morvathen:::.callModelTransition(index, r, t)$P
      expect_identical(p == 0, want == 0, info = paste(k, t))
      nz <- want > 0
      expect_lt(max(abs(p[nz] - want[nz]) / want[nz]), 1e-13, label = paste(k, t))
    }
  }
})
