# A pure-R replay of the mixed kernel (Metropolis-Hastings moves of the log
# rates on the marginal likelihood, then the Gibbs step), drawing with
# runif(), rnorm() and rgamma() in the kernel's order.  The mapping and the
# gamma draws are those of replayGibbs(), the jump counts' Poisson
# probabilities by recurrence; the log-likelihood is the plain one of the
# replayed pruning table (no rescaling on small trees).

replayLogLik <- function(edge, tips, lengths, a, b, pi) {
  m <- nrow(edge)
  cube <- array(0, c(2, 2, m))
  for (i in seq_len(m)) cube[, , i] <- replayTransProb(a, b, lengths[i])
  L <- replayPartLikelihoods(edge, tips, cube)
  n <- replayTipCount(tips)
  log(L[n + 1, 1] * pi[1] + L[n + 1, 2] * pi[2])
}

# The rounds of moves per iteration for J expected jumps per edge of the
# mapping (the kernel's cost model).
replayRounds <- function(J) {
  J <- if (is.finite(J) && J > 0) J else 0
  min(max(floor(0.5 * (5 + 13.5 * J) / 2), 1), 20)
}

# sample: stackTrees(), with tipWeightArray (tips x 2 x trees) for the
# weighted entry; tuning c(walkScale, l11, l21, l22, ridgeStep, adapted,
# rounds, jumpSum); proposal list(breaks0, breaks1, probs); moves: three
# flags.
replayMixed <- function(sample, rates, prior, iterations, adapt, tuning, proposal,
                        moves = c(TRUE, TRUE, TRUE)) {
  d <- sample$edgeArrayDims
  nTrees <- ncol(sample$branchLengthMatrix)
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
  out <- matrix(0, iterations, 9)
  counts <- matrix(0, 3, 2)
  roundsUsed <- numeric(iterations)
  phi <- log(rates)
  for (i in seq_len(iterations) - 1) {
    adapting <- i < adapt
    j <- replaySampleOnce(rep(1, nTrees), runif(1))
    edge <- matrix(sample$edgeArray[j * d[1] * 2 + seq_len(d[1] * 2)], d[1], 2)
    tips <- if (is.null(sample$tipWeightArray)) sample$tipStateMatrix[, j + 1] else
      sample$tipWeightArray[, , j + 1]
    lengths <- sample$branchLengthMatrix[, j + 1]
    target <- function(p) replayLogLik(edge, tips, lengths, exp(p[1]), exp(p[2]), pi) + logPrior(p)
    current <- target(phi)
    step <- function(new, extra, k) {
      logRatio <- target(new) - current + extra
      u <- runif(1)
      ok <- !is.nan(logRatio) && log(u) < logRatio
      if (ok) {
        phi <<- new
        current <<- target(new)
      }
      if (!adapting) counts[k, ] <<- counts[k, ] + c(1, ok)
      if (is.nan(logRatio)) 0 else min(1, exp(logRatio))
    }
    gain <- (tuning[6] + 1)^-0.6
    jumps <- function(p) exp(max(p[1], p[2])) * Reduce(`+`, lengths) / max(1, d[1])
    rounds <- tuning[7]
    if (!(rounds >= 1)) {
      rounds <- replayRounds(if (tuning[6] > 0) tuning[8] / tuning[6] else jumps(phi))
      if (!adapting) tuning[7] <- rounds
    }
    roundsUsed[i + 1] <- rounds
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
        if (adapting) tuning[1] <- min(max(tuning[1] * exp((a - 0.3) * gain), 1e-4), 50)
      }
      if (ridge) {
        delta <- tuning[5] * rnorm(1)
        a <- step(phi + delta, 0, 2)
        if (adapting) tuning[5] <- min(max(tuning[5] * exp((a - 0.44) * gain), 1e-4), 50)
      }
      if (moves[3]) {
        cell <- min(sum(cumulative <= runif(1) * total), length(cumulative) - 1L)
        a0 <- cell %% n0
        c0 <- cell %/% n0
        new <- c(b0[a0 + 1] + runif(1) * (b0[a0 + 2] - b0[a0 + 1]),
                 b1[c0 + 1] + runif(1) * (b1[c0 + 2] - b1[c0 + 1]))
        step(new, logQ(phi) - logQ(new), 3)
      }
    }
    if (adapting) {
      tuning[6] <- tuning[6] + 1
      tuning[8] <- tuning[8] + jumps(phi)
    }
    s <- replayMapping(edge, tips, lengths, exp(phi[1]), exp(phi[2]), pi, recurrence = TRUE)
    r01 <- max(rgamma(1, prior[1] + s[1], scale = 1 / (s[3] + prior[2])), .Machine$double.xmin)
    r10 <- max(rgamma(1, prior[3] + s[2], scale = 1 / (s[4] + prior[4])), .Machine$double.xmin)
    phi <- log(c(r01, r10))
    out[i + 1, ] <- c(i, j + 1, replayLogPosterior(s, r01, r10, prior[1], prior[2], prior[3],
                                                   prior[4]), r01, r10, s)
  }
  list(trace = out, tuning = tuning, moves = counts, roundsUsed = roundsUsed)
}

# The entry, on a stacked sample.
callMixed <- function(sample, rates, prior, iterations, adapt, tuning, proposal,
                      moves = c(TRUE, TRUE, TRUE)) {
  weighted <- !is.null(sample$tipWeightArray)
  .Call("morvathen_twoStateMixedSampler", sample$edgeArray, sample$edgeArrayDims,
        sample$branchLengthMatrix, sample$rootDistribution,
        if (weighted) sample$tipWeightArray else sample$tipStateMatrix,
        as.numeric(rates), as.numeric(prior), as.integer(iterations), as.integer(adapt),
        as.numeric(tuning), proposal$breaks0, proposal$breaks1, proposal$probs,
        as.integer(moves), PACKAGE = "morvathen")
}
