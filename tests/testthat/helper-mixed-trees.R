# A pure-R replay of the mixed kernel with the tree in the chain's state and
# root weights that follow the rates, drawing with runif(), rnorm() and
# rgamma() in the kernel's order (see replayMixed() for the moves it shares),
# and a brute-force posterior of the rates on a grid for small tree samples.

# The root weights and the log-likelihood of tree `tips`/`edge` at the rates:
# rule 0 the given weights `pi`, 1 the stationary distribution, 2 the root
# row normalised (the likelihood sum L_s^2 / sum L_s).
replayRootEval <- function(edge, tips, lengths, a, b, pi, rule) {
  m <- nrow(edge)
  cube <- array(0, c(2, 2, m))
  for (i in seq_len(m)) cube[, , i] <- replayTransProb(a, b, lengths[i])
  L <- replayPartLikelihoods(edge, tips, cube)
  r <- L[replayTipCount(tips) + 1, ]
  if (rule == 0) {
    w <- pi
    scaled <- r[1] * pi[1] + r[2] * pi[2]
  } else if (rule == 1) {
    w <- c(b / (a + b), a / (a + b))
    scaled <- r[1] * w[1] + r[2] * w[2]
  } else {
    sum <- r[1] + r[2]
    w <- c(r[1] / sum, r[2] / sum)
    scaled <- (r[1] * r[1] + r[2] * r[2]) / sum
  }
  list(w = w, logLik = log(scaled))
}

# sample: stackTrees() (optionally with tipWeightArray); logRates: the start;
# treeLogWeights: c_j; startTree: 0 (the first uniform picks it) or 1..T.
replayMixedChain <- function(sample, logRates, prior, iterations, adapt, tuning, proposal,
                             moves = c(TRUE, TRUE, TRUE), rule = 0, treeLogWeights = NULL,
                             startTree = 0) {
  d <- sample$edgeArrayDims
  nTrees <- ncol(sample$branchLengthMatrix)
  if (is.null(treeLogWeights)) treeLogWeights <- rep(0, nTrees)
  pi <- sample$rootDistribution
  logPrior <- function(p) prior[1] * p[1] - prior[2] * exp(p[1]) + prior[3] * p[2] -
    prior[4] * exp(p[2])
  b0 <- proposal$breaks0
  b1 <- proposal$breaks1
  n0 <- length(b0) - 1L
  cumulative <- numeric(length(proposal$probs))
  total <- 0
  for (k in seq_along(proposal$probs)) cumulative[k] <- (total <- total + proposal$probs[k])
  logQ <- function(p) {
    if (!(p[1] >= b0[1] && p[1] < b0[n0 + 1] && p[2] >= b1[1] && p[2] < b1[length(b1)])) {
      return(-Inf)
    }
    a <- findInterval(p[1], b0)
    b <- findInterval(p[2], b1)
    log(proposal$probs[a + n0 * (b - 1)]) - log((b0[a + 1] - b0[a]) * (b1[b + 1] - b1[b]))
  }
  treeData <- function(j) {
    list(edge = matrix(sample$edgeArray[j * d[1] * 2 + seq_len(d[1] * 2)], d[1], 2),
         tips = if (is.null(sample$tipWeightArray)) sample$tipStateMatrix[, j + 1] else
           sample$tipWeightArray[, , j + 1],
         lengths = sample$branchLengthMatrix[, j + 1])
  }
  evalAt <- function(j, p) {
    t <- treeData(j)
    replayRootEval(t$edge, t$tips, t$lengths, exp(p[1]), exp(p[2]), pi, rule)
  }
  out <- matrix(0, iterations, 9)
  counts <- matrix(0, 3, 2)
  treeCounts <- c(0, 0)
  rootCounts <- c(0, 0)
  phi <- logRates
  state <- startTree - 1
  for (i in seq_len(iterations) - 1) {
    adapting <- i < adapt
    drawn <- replaySampleOnce(rep(1, nTrees), runif(1))
    if (state < 0) {
      j <- drawn
    } else {
      j <- state
      if (drawn != j) {
        logRatio <- evalAt(drawn, phi)$logLik + treeLogWeights[drawn + 1] -
          (evalAt(j, phi)$logLik + treeLogWeights[j + 1])
        ok <- !is.nan(logRatio) && log(runif(1)) < logRatio
        if (ok) j <- drawn
        if (!adapting) treeCounts <- treeCounts + c(1, ok)
      }
    }
    target <- function(tree, p) evalAt(tree, p)$logLik + logPrior(p)
    current <- target(j, phi)
    step <- function(new, extra, k, tree = j) {
      logRatio <- target(tree, new) - current + extra
      u <- runif(1)
      ok <- !is.nan(logRatio) && log(u) < logRatio
      if (ok) {
        phi <<- new
        current <<- target(tree, new)
        j <<- tree
      }
      if (!adapting) counts[k, ] <<- counts[k, ] + c(1, ok)
      if (is.nan(logRatio)) 0 else min(1, exp(logRatio))
    }
    # (the kernel's arithmetic: a rejected root draw keeps the moves' log
    # rates, which then reach the trace)
    adaptBy <- function(step, a, target) {
      min(max(step * exp((a - target) / (tuning[6] + 1)^0.6), 1e-4), 50)
    }
    jumps <- function(p) {
      exp(max(p[1], p[2])) * Reduce(`+`, sample$branchLengthMatrix[, j + 1]) / max(1, d[1])
    }
    rounds <- tuning[7]
    if (!(rounds >= 1)) {
      rounds <- replayRounds(if (tuning[6] > 0) tuning[8] / tuning[6] else jumps(phi))
      if (!adapting) tuning[7] <- rounds
    }
    for (round in seq_len(rounds)) {
      walk <- moves[1]
      ridge <- moves[2]
      if (moves[1] && moves[2]) {
        walk <- runif(1) < 0.5
        ridge <- !walk
      }
      if (walk) {
        z <- c(rnorm(1), rnorm(1))
        new <- c(phi[1] + tuning[1] * tuning[2] * z[1],
                 phi[2] + tuning[1] * (tuning[3] * z[1] + tuning[4] * z[2]))
        a <- step(new, 0, 1)
        if (adapting) tuning[1] <- adaptBy(tuning[1], a, 0.3)
      }
      if (ridge) {
        delta <- tuning[5] * rnorm(1)
        a <- step(phi + delta, 0, 2)
        if (adapting) tuning[5] <- adaptBy(tuning[5], a, 0.44)
      }
      if (moves[3]) {
        tree <- if (nTrees > 1) replaySampleOnce(rep(1, nTrees), runif(1)) else j
        cell <- min(sum(cumulative <= runif(1) * total), length(cumulative) - 1L)
        a0 <- cell %% n0
        c0 <- cell %/% n0
        new <- c(b0[a0 + 1] + runif(1) * (b0[a0 + 2] - b0[a0 + 1]),
                 b1[c0 + 1] + runif(1) * (b1[c0 + 2] - b1[c0 + 1]))
        extra <- logQ(phi) - logQ(new)
        if (tree != j) extra <- extra + treeLogWeights[tree + 1] - treeLogWeights[j + 1]
        step(new, extra, 3, tree)
      }
    }
    if (adapting) {
      tuning[6] <- tuning[6] + 1
      tuning[8] <- tuning[8] + jumps(phi)
    }
    t <- treeData(j)
    held <- evalAt(j, phi)
    m <- replayMapping(t$edge, t$tips, t$lengths, exp(phi[1]), exp(phi[2]), held$w,
                       trace = TRUE, recurrence = TRUE)
    s <- m$stats
    r01 <- max(rgamma(1, prior[1] + s[1], scale = 1 / (s[3] + prior[2])), .Machine$double.xmin)
    r10 <- max(rgamma(1, prior[3] + s[2], scale = 1 / (s[4] + prior[4])), .Machine$double.xmin)
    logRoot <- 0
    if (rule == 0) {
      phi <- log(c(r01, r10))
    } else {
      root <- m$states[replayTipCount(t$tips) + 1] + 1
      new <- log(c(r01, r10))
      newW <- evalAt(j, new)$w[root]
      oldW <- held$w[root]
      ok <- log(runif(1)) < log(newW) - log(oldW)
      if (ok) {
        phi <- new
        logRoot <- log(newW)
      } else {
        r01 <- exp(phi[1])
        r10 <- exp(phi[2])
        logRoot <- log(oldW)
      }
      if (!adapting) rootCounts <- rootCounts + c(1, ok)
    }
    state <- j
    out[i + 1, ] <- c(i, j + 1, replayLogPosterior(s, r01, r10, prior[1], prior[2], prior[3],
                                                   prior[4]) + logRoot, r01, r10, s)
  }
  list(trace = out, tuning = tuning, moves = counts, treeMoves = treeCounts,
       rootMoves = rootCounts, logRates = phi, tree = state + 1)
}

# The entry of the kernel on a stacked sample.
callMixedChain <- function(sample, logRates, prior, iterations, adapt, tuning, proposal,
                           moves = c(TRUE, TRUE, TRUE), rule = 0, treeLogWeights = NULL,
                           startTree = 0) {
  if (is.null(treeLogWeights)) treeLogWeights <- rep(0, ncol(sample$branchLengthMatrix))
  .Call("morvathen_twoStateMixedChain", sample$edgeArray, sample$edgeArrayDims,
        sample$branchLengthMatrix, sample$rootDistribution, sample$tipStateMatrix,
        sample$tipWeightArray, as.numeric(logRates), as.numeric(prior), as.integer(iterations),
        as.integer(adapt), as.numeric(tuning), proposal$breaks0, proposal$breaks1,
        proposal$probs, as.integer(moves), as.integer(rule), as.numeric(treeLogWeights),
        as.integer(startTree), PACKAGE = "morvathen")
}

# The transition matrix by the matrix exponential of the generator, as an
# independent reference for the grid below (expm when installed).
expmTransProb <- function(a, b, t) {
  Q <- matrix(c(-a, b, a, -b), 2, 2)
  if (requireNamespace("expm", quietly = TRUE)) return(expm::expm(Q * t))
  e <- eigen(Q * t)
  Re(e$vectors %*% diag(exp(e$values)) %*% solve(e$vectors))
}

# The posterior of the rates on a grid of log rates, by brute force: for
# every tree of `trees` (list(edge, lengths, nTips) in the core's layout) the
# likelihood at every grid point by pruning with transition probabilities
# vectorised over the points (checked against expmTransProb()), times the
# gamma priors and the Jacobian, on `n` x `n` midpoints of the box `box`
# (a threshold `above` on a cell edge is exact, such as 1 on the default box)
# (lo0, hi0, lo1, hi1); the trees mixed with equal weights or by evidence.
# Returns the means, P(rate0to1 > above) and the trees' log evidences and
# mixing weights.
bruteForceRates <- function(trees, tips, prior, root = "equal", weighting = "equal",
                            box = c(-8, 4, -8, 4), n = 300, above = 1) {
  h0 <- (box[2] - box[1]) / n
  h1 <- (box[4] - box[3]) / n
  g <- expand.grid(p0 = box[1] + h0 * (seq_len(n) - 0.5), p1 = box[3] + h1 * (seq_len(n) - 0.5))
  a <- exp(g$p0)
  b <- exp(g$p1)
  s <- a + b
  trans <- function(t) {
    e <- exp(-s * t)
    list(p00 = (b + a * e) / s, p01 = a * (1 - e) / s, p10 = b * (1 - e) / s,
         p11 = (a + b * e) / s)
  }
  # the vectorised closed form against the matrix exponential at one point
  k <- which.min(abs(g$p0 + 1) + abs(g$p1 - 0.5))
  pt <- trans(0.7)
  stopifnot(isTRUE(all.equal(matrix(c(pt$p00[k], pt$p10[k], pt$p01[k], pt$p11[k]), 2),
                             unname(expmTransProb(a[k], b[k], 0.7)), tolerance = 1e-10)))
  logPrior <- dgamma(a, prior[1], prior[2], log = TRUE) + g$p0 +
    dgamma(b, prior[3], prior[4], log = TRUE) + g$p1
  perTree <- lapply(seq_along(trees), function(j) {
    tr <- trees[[j]]
    x <- tips[, j]
    L0 <- L1 <- vector("list", max(tr$edge))
    for (v in seq_len(tr$nTips)) {
      L0[[v]] <- rep(as.numeric(x[v] != 1), length(a))
      L1[[v]] <- rep(as.numeric(x[v] != 0), length(a))
    }
    for (r in seq(1, nrow(tr$edge), by = 2)) {
      parent <- tr$edge[r, 1]
      in0 <- in1 <- 1
      for (e in c(r, r + 1)) {
        P <- trans(tr$lengths[e])
        c <- tr$edge[e, 2]
        in0 <- in0 * (P$p00 * L0[[c]] + P$p01 * L1[[c]])
        in1 <- in1 * (P$p10 * L0[[c]] + P$p11 * L1[[c]])
      }
      L0[[parent]] <- in0
      L1[[parent]] <- in1
    }
    r0 <- L0[[tr$nTips + 1]]
    r1 <- L1[[tr$nTips + 1]]
    lik <- switch(root, equal = (r0 + r1) / 2, stationary = (b * r0 + a * r1) / s,
                  fitzjohn = (r0^2 + r1^2) / (r0 + r1))
    logf <- log(lik) + logPrior
    top <- max(logf)
    f <- exp(logf - top)
    list(logZ = top + log(sum(f) * h0 * h1), density = f / sum(f))
  })
  logZ <- vapply(perTree, `[[`, 0, "logZ")
  mix <- if (weighting == "equal") rep(1 / length(trees), length(trees)) else
    exp(logZ - max(logZ)) / sum(exp(logZ - max(logZ)))
  density <- Reduce(`+`, Map(function(p, w) p$density * w, perTree, mix))
  list(mean = c(sum(density * a), sum(density * b)), above = sum(density[a > above]),
       logZ = logZ, treeWeights = mix)
}

# A small proposal grid over the log rates (cell probabilities rising with
# the cell's index).
chainGridProposal <- function(n0 = 5, n1 = 4, lo = -4, hi = 2) {
  probs <- seq_len(n0 * n1)
  list(breaks0 = seq(lo, hi, length.out = n0 + 1), breaks1 = seq(lo - 1, hi, length.out = n1 + 1),
       probs = probs / sum(probs))
}
