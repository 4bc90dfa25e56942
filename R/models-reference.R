# A plain R reference for the log-likelihood of a k-state Markov chain on a
# tree: the transition matrix of every branch from a scaled Pade exponential
# of Q t, and pruning from the tips to the root, node by node, in ape's
# numbering.  It is written to be obviously right, not fast: the tests hold
# the fitted models' likelihood against it.

# exp(A) for a small square matrix: scaling and squaring with the [6/6] Pade
# approximant (Golub and Van Loan, Algorithm 11.3.1), accurate to rounding
# once the norm of the scaled matrix is at most 1/2.
.expmPade <- function(A) {
  k <- nrow(A)
  normA <- max(rowSums(abs(A)))
  s <- if (normA > 0.5) max(0L, as.integer(ceiling(log2(normA / 0.5)))) else 0L
  A <- A / 2^s
  q <- 6L
  c <- 0.5
  X <- A
  N <- diag(k) + c * A
  D <- diag(k) - c * A
  for (j in 2:q) {
    c <- c * (q - j + 1) / (j * (2 * q - j + 1))
    X <- A %*% X
    N <- N + c * X
    D <- D + (if (j %% 2L == 0L) c else -c) * X
  }
  E <- solve(D, N)
  for (j in seq_len(s)) E <- E %*% E
  E
}

# The rate matrix of an index matrix (0 or NA: no change; i: parameter i)
# at the parameter values, its diagonal making the rows sum to 0.
.qFromIndex <- function(index, params) {
  idx <- unclass(index)
  idx[is.na(idx)] <- 0L
  Q <- matrix(0, nrow(idx), ncol(idx), dimnames = dimnames(index))
  on <- idx > 0L
  Q[on] <- params[idx[on]]
  diag(Q) <- 0
  diag(Q) <- -rowSums(Q)
  Q
}

# The stationary distribution of Q: pi Q = 0, sum(pi) = 1, by least squares.
.stationaryOf <- function(Q) {
  k <- nrow(Q)
  A <- rbind(t(Q), rep(1, k))
  p <- qr.solve(A, c(numeric(k), 1))
  p <- pmax(p, 0)
  p / sum(p)
}

# The log-likelihood of the tip rows (tips x k weights, rows in the order of
# tree$tip.label or named by it) on `tree` under the chain of `index` at
# `params`; `root` is "equal", "stationary", "fitzjohn" or k weights.
.modelLogLikReference <- function(tree, tipRows, index, params, root = "equal") {
  Q <- .qFromIndex(index, params)
  k <- nrow(Q)
  n <- length(tree$tip.label)
  if (!is.null(rownames(tipRows))) tipRows <- tipRows[tree$tip.label, , drop = FALSE]
  partial <- matrix(1, n + tree$Nnode, k)
  partial[seq_len(n), ] <- tipRows
  logScale <- 0
  postorder <- ape::reorder.phylo(tree, "postorder")
  edge <- postorder$edge
  lengths <- postorder$edge.length
  for (e in seq_len(nrow(edge))) {
    P <- .expmPade(Q * lengths[e])
    partial[edge[e, 1L], ] <- partial[edge[e, 1L], ] * drop(P %*% partial[edge[e, 2L], ])
    # (a parent is complete once its last child is in: rescale every time,
    # the scale of the product being the product of the scales)
    s <- max(partial[edge[e, 1L], ])
    if (s > 0) {
      partial[edge[e, 1L], ] <- partial[edge[e, 1L], ] / s
      logScale <- logScale + log(s)
    }
  }
  top <- partial[n + 1L, ]
  weights <- if (is.numeric(root)) {
    root / sum(root)
  } else {
    switch(root, equal = rep(1 / k, k), stationary = .stationaryOf(Q),
           fitzjohn = top / sum(top))
  }
  log(sum(weights * top)) + logScale
}
