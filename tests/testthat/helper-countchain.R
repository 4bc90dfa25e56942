# Independent reference for the distribution of the number of transitions of
# one kind on a tree: the two-state chain augmented with a counter of the
# counted kind, states (count 0..K, state 0/1), solved on each branch by the
# matrix exponential and combined at the nodes by recursion from the root.
# Nothing here relies on the pairing or the order of the edge rows.

# Generator of the augmented chain.  Index of (count c, state x) is 2c + x + 1.
# A counted transition out of count K has nowhere to go, so the rows at count
# K lose mass; the probabilities of counts 0..K are exact all the same, since
# the counter never decreases.
countChainGenerator <- function(rate0to1, rate1to0, K, countZeroToOne) {
  n <- 2 * (K + 1)
  q <- matrix(0, n, n)
  for (cc in 0:K) {
    i0 <- 2 * cc + 1
    i1 <- 2 * cc + 2
    q[i0, i0] <- -rate0to1
    q[i1, i1] <- -rate1to0
    to1 <- if (countZeroToOne) cc + 1 else cc  # count after a 0-to-1 change
    to0 <- if (countZeroToOne) cc else cc + 1  # count after a 1-to-0 change
    if (to1 <= K) q[i0, 2 * to1 + 2] <- rate0to1
    if (to0 <= K) q[i1, 2 * to0 + 1] <- rate1to0
  }
  q
}

# exp(q t) for a generator q, accurate entry by entry down to tiny
# probabilities: q + lambda I is nonnegative, so its Taylor series (with
# scaling and squaring) adds only nonnegative terms.
generatorExp <- function(q, t) {
  lambda <- max(-diag(q))
  if (t == 0 || lambda == 0) return(diag(nrow(q)))
  b <- (q + lambda * diag(nrow(q))) * t
  exp(-lambda * t) * expm::expm(b, method = "Taylor")
}

# Plain convolution of two count vectors, truncated to their length.
convolveCounts <- function(x, y) {
  vapply(seq_along(x), function(i) sum(x[seq_len(i)] * y[i:1]), numeric(1))
}

# Probabilities of 0..maxCount counted transitions.  Modes: "prior" (tips
# unconstrained), "posterior" (given the tip states), anything else (joint
# with the tip states).  edge in R's numbering, tips 1..n, root n + 1.
# `counted` (one logical per edge row, NULL for all): the branches whose
# changes are counted; on the others the chain runs without its counter.
countChainReference <- function(edge, lengths, tipStates, rate0to1, rate1to0, rootProb0,
                                maxCount, mode, countZeroToOne, K = maxCount + 10,
                                counted = NULL) {
  nTips <- length(tipStates)
  q <- countChainGenerator(rate0to1, rate1to0, K, countZeroToOne)
  conditioned <- mode != "prior"
  # f[c + 1, x + 1]: data below the node and c counted transitions below it,
  # given the node in state x.
  below <- function(v) {
    if (v <= nTips) {
      f <- matrix(0, K + 1, 2)
      allowed <- if (!conditioned || tipStates[v] == -1) 1:2 else tipStates[v] + 1
      f[1, allowed] <- 1
      return(f)
    }
    rows <- which(edge[, 1] == v)
    stopifnot(length(rows) == 2)
    sides <- lapply(rows, function(r) {
      fu <- below(edge[r, 2])
      p <- generatorExp(q, lengths[r])
      if (!is.null(counted) && !counted[r]) {
        # No counter on this branch: all mass stays at count 0.
        plain <- generatorExp(matrix(c(-rate0to1, rate1to0, rate0to1, -rate1to0), 2), lengths[r])
        p[] <- 0
        p[1:2, 1:2] <- plain
      }
      g <- matrix(0, K + 1, 2)
      for (s in 0:1) {
        start <- p[s + 1, ]  # from (count 0, state s)
        end0 <- start[seq(1, 2 * K + 1, by = 2)]  # (c', 0), c' = 0..K
        end1 <- start[seq(2, 2 * K + 2, by = 2)]  # (c', 1)
        g[, s + 1] <- convolveCounts(end0, fu[, 1]) + convolveCounts(end1, fu[, 2])
      }
      g
    })
    cbind(convolveCounts(sides[[1]][, 1], sides[[2]][, 1]),
          convolveCounts(sides[[1]][, 2], sides[[2]][, 2]))
  }
  root <- below(nTips + 1)
  joint <- rootProb0 * root[, 1] + (1 - rootProb0) * root[, 2]
  joint <- joint[seq_len(maxCount + 1)]
  if (mode == "posterior") {
    joint / referenceLikelihood(edge, lengths, tipStates, rate0to1, rate1to0, rootProb0)
  } else {
    joint
  }
}

# Likelihood of the tip states by recursion over the tree, with the transition
# matrices from the matrix exponential of the 2 x 2 generator.
referenceLikelihood <- function(edge, lengths, tipStates, rate0to1, rate1to0, rootProb0) {
  nTips <- length(tipStates)
  q <- matrix(c(-rate0to1, rate1to0, rate0to1, -rate1to0), 2)
  below <- function(v) {
    if (v <= nTips) {
      return(if (tipStates[v] == -1) c(1, 1) else as.numeric(0:1 == tipStates[v]))
    }
    rows <- which(edge[, 1] == v)
    Reduce(`*`, lapply(rows, function(r) generatorExp(q, lengths[r]) %*% below(edge[r, 2])))
  }
  sum(c(rootProb0, 1 - rootProb0) * below(nTips + 1))
}

# The entry, with the arguments in the entry's order.
treeConvolveEntry <- function(edge, lengths, tips, rate0to1, rate1to0, maxCount, rootProb0,
                              mode, countZeroToOne) {
  .Call("treeConvolve", edge, lengths, tips, rate0to1, rate1to0, maxCount, rootProb0, mode,
        countZeroToOne, PACKAGE = "morvathen")
}

# Simulates a trait at the tips, top-down from the root drawn with rootProb0,
# with the closed-form transition probabilities.  edge in R's numbering.
simulateTipStates <- function(edge, lengths, nTips, rate0to1, rate1to0, rootProb0) {
  state <- integer(max(edge))
  state[nTips + 1] <- as.integer(stats::runif(1) >= rootProb0)
  total <- rate0to1 + rate1to0
  order <- rev(seq_len(nrow(edge)))  # pruningwise order reversed: parents first
  for (r in order) {
    e <- exp(-total * lengths[r])
    from <- state[edge[r, 1]]
    p1 <- if (from == 0) rate0to1 * (1 - e) / total else (rate0to1 + rate1to0 * e) / total
    state[edge[r, 2]] <- as.integer(stats::runif(1) < p1)
  }
  state[seq_len(nTips)]
}
