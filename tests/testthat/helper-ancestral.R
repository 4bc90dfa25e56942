# Independent references for the ancestral-state and expected-change summaries.

ancestralCore <- function(tr, x, a, b, root) {
  .Call("morvathen_twoStateAncestral", tr$edge, as.integer(x), tr$lengths, a, b, root,
        PACKAGE = "morvathen")
}

# Transition matrix of the two-state chain, written with expm1 so that short
# branches keep their relative accuracy.
transProbR <- function(a, b, t) {
  s <- a + b
  if (s == 0) return(diag(2))
  p0 <- b / s; p1 <- a / s; e <- exp(-s * t); em <- -expm1(-s * t)
  rbind(c(p0 + p1 * e, p1 * em), c(p0 * em, p1 + p0 * e))
}

# Brute force over the states of all internal nodes and unknown tips: node
# posteriors, the joint posterior of the end states of every branch
# (E x 2 x 2, [row, parent state + 1, child state + 1]) and the log-likelihood.
bruteAncestral <- function(tr, x, a, b, root) {
  n <- tr$nTips; E <- nrow(tr$edge); N <- n + E / 2
  free <- c(which(x == -1), (n + 1):N)
  Ps <- lapply(tr$lengths, function(t) transProbR(a, b, t))
  nodePost <- matrix(0, N, 2); joint <- array(0, c(E, 2, 2)); total <- 0
  grid <- as.matrix(expand.grid(rep(list(0:1), length(free))))
  for (g in seq_len(nrow(grid))) {
    st <- integer(N); st[seq_len(n)] <- x; st[free] <- grid[g, ]
    w <- root[st[n + 1] + 1]
    for (r in seq_len(E)) w <- w * Ps[[r]][st[tr$edge[r, 1]] + 1, st[tr$edge[r, 2]] + 1]
    total <- total + w
    idx <- cbind(seq_len(N), st + 1)
    nodePost[idx] <- nodePost[idx] + w
    jdx <- cbind(seq_len(E), st[tr$edge[, 1]] + 1, st[tr$edge[, 2]] + 1)
    joint[jdx] <- joint[jdx] + w
  }
  list(nodeProbs = nodePost / total, joint = joint / total, logLikelihood = log(total))
}

# E[statistic | X(0) = x, X(t) = y] by numerical integration of
# q_ij * int_0^t P_xi(u) P_jy(t - u) du / P_xy(t); statistic one of
# "count0to1", "count1to0", "time0", "time1".
endpointExpectation <- function(a, b, t, x, y, statistic) {
  ij <- switch(statistic, count0to1 = c(0, 1), count1to0 = c(1, 0), time0 = c(0, 0),
               time1 = c(1, 1))
  q <- switch(statistic, count0to1 = a, count1to0 = b, 1)
  pxy <- transProbR(a, b, t)[x + 1, y + 1]
  if (pxy == 0) return(NA_real_)
  if (t == 0) return(0)
  f <- function(u) vapply(u, function(v) {
    transProbR(a, b, v)[x + 1, ij[1] + 1] * transProbR(a, b, t - v)[ij[2] + 1, y + 1]
  }, 0)
  q * stats::integrate(f, 0, t, rel.tol = 1e-12, abs.tol = 0)$value / pxy
}

# Per-branch posterior expectations from the brute-force joint of the end
# states and the integrated endpoint-conditioned expectations.
bruteEdgeExpectations <- function(tr, x, a, b, root) {
  joint <- bruteAncestral(tr, x, a, b, root)$joint
  stats <- c("count0to1", "count1to0", "time0", "time1")
  out <- matrix(0, nrow(tr$edge), 4, dimnames = list(NULL, stats))
  for (r in seq_len(nrow(tr$edge))) for (k in stats) for (xs in 0:1) for (ys in 0:1) {
    w <- joint[r, xs + 1, ys + 1]
    if (w > 0) out[r, k] <- out[r, k] + w * endpointExpectation(a, b, tr$lengths[r], xs, ys, k)
  }
  out
}

# log of sum_s root(s) L_root(s) by pruning in R, with each node's row
# normalised (log factors collected) so that large trees do not underflow.
# transFun(t) gives the branch matrix, which need not be stochastic; clamp
# = c(node, state) restricts one node to one state.
pruneLogR <- function(tr, x, root, transFun, clamp = NULL) {
  n <- tr$nTips; E <- nrow(tr$edge); N <- n + E / 2
  L <- matrix(0, N, 2); logScale <- 0
  L[cbind(which(x >= 0), x[x >= 0] + 1)] <- 1
  L[x == -1, ] <- 1
  clampRow <- function(v) if (!is.null(clamp) && clamp[1] == v) L[v, -(clamp[2] + 1)] <<- 0
  for (v in seq_len(n)) clampRow(v)
  for (k in seq(1, E, by = 2)) {
    p <- tr$edge[k, 1]
    v <- (transFun(tr$lengths[k]) %*% L[tr$edge[k, 2], ]) *
      (transFun(tr$lengths[k + 1]) %*% L[tr$edge[k + 1, 2], ])
    m <- max(v); L[p, ] <- v / m; logScale <- logScale + log(m)
    clampRow(p)
  }
  log(sum(root * L[n + 1, ])) + logScale
}

# Posterior means of the tree totals from derivatives of generating
# functions: weighting every 0-to-1 change by theta gives G(theta) =
# E[theta^N01; tips], so E[N01 | tips] = d log G / d theta at 1; a killing
# rate lambda in state 0 gives E[exp(-lambda T0); tips], so E[T0 | tips] =
# -d log G / d lambda at 0.  The derivatives are central differences with one
# Richardson step.  No endpoint conditioning and no downward pass: an
# independent route to the sums over branches.
generatingFunctionMeans <- function(tr, x, a, b, root, h = 1e-3) {
  logG <- function(q01, q10, k0, k1) {
    Q <- rbind(c(-a - k0, q01), c(q10, -b - k1))
    pruneLogR(tr, x, root, function(t) expm2(Q * t))
  }
  deriv <- function(f) {
    d <- function(h) (f(h) - f(-h)) / (2 * h)
    (4 * d(h / 2) - d(h)) / 3
  }
  c(count0to1 = deriv(function(e) logG(a * (1 + e), b, 0, 0)),
    count1to0 = deriv(function(e) logG(a, b * (1 + e), 0, 0)),
    time0 = -deriv(function(e) logG(a, b, e, 0)),
    time1 = -deriv(function(e) logG(a, b, 0, e)))
}

# exp(M) of a 2 x 2 matrix with real eigenvalues (all the generator
# matrices above), from e^M = e^{tau/2} (cosh(r) I + sinh(r) / r (M - tau/2 I)),
# tau the trace and r^2 = tau^2 / 4 - det M.
expm2 <- function(M) {
  tau <- M[1, 1] + M[2, 2]
  r <- sqrt(max(tau^2 / 4 - (M[1, 1] * M[2, 2] - M[1, 2] * M[2, 1]), 0))
  ch <- (exp(tau / 2 + r) + exp(tau / 2 - r)) / 2
  sh <- if (r > 0) (exp(tau / 2 + r) - exp(tau / 2 - r)) / (2 * r) else exp(tau / 2)
  ch * diag(2) + sh * (M - tau / 2 * diag(2))
}
