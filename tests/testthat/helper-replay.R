# A pure-R replay of the branch sampler, the stochastic mapping and the Gibbs
# sampler: the same arithmetic, in the same order, drawing with runif() and
# rgamma() from R's generator.  Under one set.seed() it must give the
# package's results bit for bit and leave the generator in the same place.
# Sums are written as loops of `+` (R's sum() accumulates in long double).

# The core's transition matrix: 1 - e^-z from expm1 below z = s t = 0.5.
replayTransProb <- function(a, b, t) {
  s <- a + b
  if (s == 0) return(diag(2))
  z <- s * t
  e <- exp(-z)
  if (z < 0.5) {
    em <- -expm1(-z)
    matrix(c((e * a + b) / s, (b / s) * em, (a / s) * em, (e * b + a) / s), 2)
  } else {
    matrix(c((e * a + b) / s, (b - e * b) / s, (a - e * a) / s, (e * b + a) / s), 2)
  }
}

# sampleOnce: total from two interleaved running sums, then a running sum of
# w[j] / total from the left; the first index whose sum exceeds u, 0-based;
# length(w) when none does.
replaySampleOnce <- function(w, u) {
  n <- length(w)
  if (n == 0) return(0L)
  even <- 0
  odd <- 0
  i <- 1
  while (i + 1 <= n) {
    even <- even + w[i]
    odd <- odd + w[i + 1]
    i <- i + 2
  }
  if (i <= n) even <- even + w[i]
  total <- even + odd
  cum <- 0 + w[1] / total
  j <- 0L
  while (!isTRUE(cum > u)) {
    j <- j + 1L
    if (j == n) return(as.integer(n))
    cum <- cum + w[j + 1] / total
  }
  j
}

replaySampleOnce2 <- function(w0, w1, u) {
  total <- w0 + w1
  cum <- 0 + w0 / total
  if (isTRUE(cum > u)) return(0L)
  cum <- cum + w1 / total
  if (isTRUE(cum > u)) return(1L)
  2L
}

# a %*% b for 2 x 2 matrices, each entry a[i, 1] b[1, j] + a[i, 2] b[2, j].
replayTimes22 <- function(a, b) {
  matrix(c(a[1, 1] * b[1, 1] + a[1, 2] * b[2, 1], a[2, 1] * b[1, 1] + a[2, 2] * b[2, 1],
           a[1, 1] * b[1, 2] + a[1, 2] * b[2, 2], a[2, 1] * b[1, 2] + a[2, 2] * b[2, 2]), 2)
}

# One branch history from state a to state b (0/1) over length t with
# endpoint probability p: c(count0to1, count1to0, time0, time1).  With
# `trace = TRUE`, a list with the statistics, the jump count and the states.
replayUnifSample <- function(r01, r10, a, b, t, p, trace = FALSE, recurrence = FALSE) {
  mu <- -min(-r01, -r10)
  R <- matrix(c(1 + (-r01) / mu, 0 + r10 / mu, 0 + r01 / mu, 1 + (-r10) / mu), 2)
  powers <- list(diag(2))
  lambda <- mu * t
  # With `recurrence`, the Poisson probabilities from the mode m = floor(lambda):
  # dpois(m), then P(n - 1) = P(n) n / lambda below and P(n + 1) = P(n) lambda /
  # (n + 1) above (the mixed sampler's mappings).
  if (recurrence) {
    m <- floor(lambda)
    below <- numeric(m + 1)
    below[m + 1] <- dpois(m, lambda)
    k <- m
    while (k >= 1) {
      below[k] <- below[k + 1] * k / lambda
      k <- k - 1
    }
    above <- below[m + 1]
  }
  pois <- function(n) {
    if (!recurrence) return(dpois(n, lambda))
    if (n <= m) return(below[n + 1])
    above <<- above * lambda / n
    above
  }
  u0 <- runif(1)
  cum <- if (a == b) pois(0) / p else 0
  N <- 0L
  if (!(cum > u0)) {
    n <- 0L
    repeat {
      n <- n + 1L
      powers[[n + 1L]] <- replayTimes22(powers[[n]], R)
      cum <- cum + pois(n) * powers[[n + 1L]][a + 1, b + 1] / p
      if (cum > u0) break
    }
    N <- n
  }
  s <- c(0, 0, 0, 0)
  states <- a
  if (N == 0L || (N == 1L && a == b)) {
    s[3 + a] <- t
  } else if (N == 1L) {
    s[1 + a] <- 1
    v <- runif(1)
    s[3 + a] <- v * t
    s[3 + b] <- t - s[3 + a]
    states <- c(a, b)
  } else {
    tau <- sort(runif(N) * t)
    prev <- a
    for (k in seq_len(N)) {
      u <- runif(1)
      rest <- powers[[N - k + 1L]]
      x <- replaySampleOnce2(R[prev + 1, 1] * rest[1, b + 1], R[prev + 1, 2] * rest[2, b + 1], u)
      stopifnot(x < 2L)
      if (k == 1L) {
        s[3 + prev] <- tau[1]
      } else {
        s[3 + prev] <- s[3 + prev] + (tau[k] - tau[k - 1])
      }
      if (x != prev) s[1 + prev] <- s[1 + prev] + 1
      prev <- x
      states <- c(states, x)
    }
    s[3 + prev] <- s[3 + prev] + (t - tau[N])
  }
  if (trace) list(stats = s, N = N, states = states) else s
}

# The binary exponent e of frexp(m): m = f 2^e with f in [0.5, 1).
replayFrexpExponent <- function(m) {
  e <- floor(log2(m)) + 1
  while (replayLdexp(m, -e) >= 1) e <- e + 1
  while (replayLdexp(m, -e) < 0.5) e <- e - 1
  e
}
# x 2^k, exactly (split so that no power of two overflows).
replayLdexp <- function(x, k) {
  h <- trunc(k / 2)
  x * 2^h * 2^(k - h)
}

# Partial likelihoods by pruning, with the rescaling by powers of two of any
# pair whose larger entry falls below 2^-256.  attr "rescaled": how many
# pairs were rescaled.  `tips`: the tip states (0, 1, -1), or an n x 2
# matrix of tip weights, the tip rows as they are.
replayTipCount <- function(tips) if (is.matrix(tips)) nrow(tips) else length(tips)
replayPartLikelihoods <- function(edge, tips, cube) {
  E <- nrow(edge)
  n <- replayTipCount(tips)
  L <- matrix(0, n + E %/% 2, 2)
  for (i in seq_len(n)) {
    if (is.matrix(tips)) {
      L[i, ] <- tips[i, ]
    } else if (tips[i] == -1) L[i, ] <- c(1, 1) else L[i, tips[i] + 1] <- 1
  }
  rescaled <- 0L
  rescale <- function(x) {
    m <- if (x[1] > x[2]) x[1] else x[2]
    if (!(m > 0) || !(m < 2^-256)) return(x)
    rescaled <<- rescaled + 1L
    e <- replayFrexpExponent(m)
    c(replayLdexp(x[1], -e), replayLdexp(x[2], -e))
  }
  contribution <- function(P, row) {
    c(P[1, 1] * row[1] + P[1, 2] * row[2], P[2, 1] * row[1] + P[2, 2] * row[2])
  }
  if (E >= 1) {
    for (k in 0:((E - 1) %/% 2)) {
      c1 <- edge[2 * k + 1, 2]
      c2 <- edge[2 * k + 2, 2]
      a <- rescale(contribution(cube[, , 2 * k + 1], L[c1, ]))
      b <- rescale(contribution(cube[, , 2 * k + 2], L[c2, ]))
      L[edge[2 * k + 1, 1], ] <- rescale(c(a[1] * b[1], a[2] * b[2]))
    }
  }
  attr(L, "rescaled") <- rescaled
  L
}

# One stochastic mapping: c(count0to1, count1to0, time0, time1).  With
# `trace = TRUE`, a list with the statistics, the node states, the
# per-branch statistics (one row per edge row) and the rescaling count.
replayMapping <- function(edge, tips, lengths, r01, r10, pi, trace = FALSE, recurrence = FALSE) {
  m <- nrow(edge)
  n <- replayTipCount(tips)
  cube <- array(0, c(2, 2, m))
  for (i in seq_len(m)) cube[, , i] <- replayTransProb(r01, r10, lengths[i])
  L <- replayPartLikelihoods(edge, tips, cube)
  res <- c(0, 0, 0, 0)
  x <- integer(m %/% 2 + n)
  perBranch <- matrix(NA_real_, m, 4)
  u <- runif(1)
  w <- L[n + 1, ] * pi
  x[n + 1] <- replaySampleOnce2(w[1], w[2], u)
  stopifnot(x[n + 1] < 2L)
  for (C in rev(seq(2, m, by = 2))) {
    v <- edge[C, 1]
    c1 <- edge[C, 2]
    c2 <- edge[C - 1, 2]
    u1 <- runif(1)
    w1 <- cube[x[v] + 1, , C] * L[c1, ]
    x[c1] <- replaySampleOnce2(w1[1], w1[2], u1)
    u2 <- runif(1)
    w2 <- cube[x[v] + 1, , C - 1] * L[c2, ]
    x[c2] <- replaySampleOnce2(w2[1], w2[2], u2)
    stopifnot(x[c1] < 2L, x[c2] < 2L)
    b1 <- replayUnifSample(r01, r10, x[v], x[c1], lengths[C], cube[x[v] + 1, x[c1] + 1, C],
                           recurrence = recurrence)
    b2 <- replayUnifSample(r01, r10, x[v], x[c2], lengths[C - 1],
                           cube[x[v] + 1, x[c2] + 1, C - 1], recurrence = recurrence)
    res <- res + b1
    res <- res + b2
    perBranch[C, ] <- b1
    perBranch[C - 1, ] <- b2
  }
  if (trace) {
    list(stats = res, states = x, perBranch = perBranch, rescaled = attr(L, "rescaled"))
  } else {
    res
  }
}

# x log y with 0 log 0 = 0; -Inf for changes of a kind at rate 0.
replayLogPosterior <- function(x, a, b, a0, b0, a1, b1) {
  if ((a == 0 && x[1] > 0) || (b == 0 && x[2] > 0)) return(-Inf)
  xlogy <- function(x, y) if (x == 0 && y == 0) 0 else x * log(y)
  l <- xlogy(x[1], a) + xlogy(x[2], b)
  l <- l - x[3] * a
  l <- l - x[4] * b
  l <- l + dgamma(a, a0, scale = 1 / b0, log = TRUE)
  dgamma(b, a1, scale = 1 / b1, log = TRUE) + l
}

# The Gibbs sampler on a stacked tree sample (see stackTrees()); the
# recording past the last row, when (iterations - burnIn) is not a multiple of
# thinning, is dropped.
replayGibbs <- function(sample, r01, r10, prior, iterations, burnIn, thinning) {
  d <- sample$edgeArrayDims
  nTrees <- ncol(sample$branchLengthMatrix)
  rows <- trunc((iterations - burnIn) / thinning)
  out <- matrix(0, rows, 9)
  counter <- thinning - 1
  row <- 0
  for (i in seq_len(max(iterations, 0)) - 1) {
    u <- runif(1)
    j <- replaySampleOnce(rep(1, nTrees), u)
    block <- sample$edgeArray[j * d[1] * 2 + seq_len(d[1] * 2)]
    edge <- matrix(block, d[1], 2)
    tips <- if (is.null(sample$tipWeightArray)) sample$tipStateMatrix[, j + 1] else
      matrix(sample$tipWeightArray[, , j + 1], ncol = 2)
    s <- replayMapping(edge, tips, sample$branchLengthMatrix[, j + 1],
                       r01, r10, sample$rootDistribution)
    # A draw below the smallest positive normal double (0 when it underflows)
    # becomes that double.
    r01 <- max(rgamma(1, prior[1] + s[1], scale = 1 / (s[3] + prior[2])), .Machine$double.xmin)
    r10 <- max(rgamma(1, prior[3] + s[2], scale = 1 / (s[4] + prior[4])), .Machine$double.xmin)
    if (i >= burnIn) {
      counter <- counter + 1
      if (counter == thinning) {
        counter <- 0
        if (row < rows) {
          out[row + 1, ] <- c(i, j + 1, replayLogPosterior(s, r01, r10, prior[1], prior[2],
                                                           prior[3], prior[4]), r01, r10, s)
        }
        row <- row + 1
      }
    }
  }
  out
}

# The package's entries, with the argument order of the core.
callMapping <- function(tree, tips, r01, r10, pi = c(0.5, 0.5), lengths = tree$lengths) {
  .Call("morvathen_twoStateSufficientStatistics", tree$edge, tips, lengths, r01, r10, pi,
        PACKAGE = "morvathen")
}
callBranch <- function(r01, r10, a, b, t, p = replayTransProb(r01, r10, t)[a + 1, b + 1],
                       q = matrix(c(-r01, r10, r01, -r10), 2)) {
  .Call("morvathen_twoStateUnifSample", q, a, b, t, p, PACKAGE = "morvathen")
}
callGibbs <- function(sample, r01, r10, prior, iterations, burnIn, thinning) {
  .Call("morvathen_twoStatePhyloGibbsSampler", sample$edgeArray, sample$edgeArrayDims,
        sample$branchLengthMatrix, sample$rootDistribution, sample$tipStateMatrix, r01, r10,
        prior[1], prior[2], prior[3], prior[4], iterations, burnIn, thinning,
        PACKAGE = "morvathen")
}

# A tree sample in the stacked layout from paired trees of equal size and a
# matrix (or vector) of tip states, one column per tree.
stackTrees <- function(trees, tipStates, rootDistribution = c(0.5, 0.5)) {
  m <- nrow(trees[[1]]$edge)
  tipStates <- as.matrix(tipStates)
  if (ncol(tipStates) == 1 && length(trees) > 1) {
    tipStates <- tipStates[, rep(1, length(trees)), drop = FALSE]
  }
  storage.mode(tipStates) <- "integer"
  list(edgeArray = as.integer(unlist(lapply(trees, function(tr) tr$edge))),
       edgeArrayDims = c(m, 2L, length(trees)),
       branchLengthMatrix = sapply(trees, function(tr) tr$lengths),
       tipStateMatrix = tipStates, rootDistribution = rootDistribution)
}

# Tip states simulated on a paired tree under the chain: the rows reversed
# visit every parent before its children.
simulateTips <- function(tree, r01, r10, rootProb1 = r01 / (r01 + r10)) {
  x <- integer(max(tree$edge))
  x[tree$nTips + 1] <- as.integer(runif(1) < rootProb1)
  for (i in rev(seq_len(nrow(tree$edge)))) {
    P <- replayTransProb(r01, r10, tree$lengths[i])
    x[tree$edge[i, 2]] <- as.integer(runif(1) < P[x[tree$edge[i, 1]] + 1, 2])
  }
  x[seq_len(tree$nTips)]
}

# The generator's state, to check that a call drew nothing.
rngState <- function() get(".Random.seed", envir = globalenv())

# Evaluates expr with the matrix library's console messages ("error: ...")
# kept off the test output.
quietly <- function(expr) {
  utils::capture.output(value <- expr, type = "message")
  value
}
