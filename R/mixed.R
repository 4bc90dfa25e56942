# What the mixed kernel of sampleRates() needs before a run: the fixed
# independence proposal (a grid approximation of the posterior of the log
# rates), the shape and first sizes of the random-walk steps, the starting
# points of the chains, and the diagnostics of a run.

# The grid approximation of the posterior of the log rates, averaged over up
# to `maxTrees` trees of the sample spread evenly through it, on `n` x `n`
# cells: zoomed in from a box that holds all but a negligible share of the
# posterior (see .rateBox()) onto the cells where the log density is within
# 20 of its largest value.  The proposal is this approximation mixed with
# `uniform` of its mass spread evenly over the cells (so that it is positive
# wherever the posterior is, within the box).  One fixed proposal serves all
# trees and chains of a run.
#
# Returns list(breaks0, breaks1, probs (n x n, column-major), mean, cov (of
# the log rates under the approximation)).
.mixedProposal <- function(layout, prior, start, n = 30L, uniform = 0.1, maxTrees = 10L) {
  nTrees <- layout$edgeArrayDims[3L]
  use <- unique(round(seq(1, nTrees, length.out = min(nTrees, maxTrees))))
  sub <- .subLayout(layout, use)
  box <- .rateBox(prior, 10)
  centre <- log(start)
  near <- c(max(box[1L], centre[1L] - 30), min(box[2L], centre[1L] + 30),
            max(box[3L], centre[2L] - 30), min(box[4L], centre[2L] + 30))
  # Within 30 of the start on each axis, unless the start lies that far
  # outside the prior's box (rates fitted to branches of 1e-200, say): then
  # the prior's box on that axis.
  for (axis in 1:2) {
    k <- 2L * axis - c(1L, 0L)
    if (near[k[1L]] < near[k[2L]]) box[k] <- near[k]
  }
  for (round in 1:4) {
    breaks0 <- seq(box[1L], box[2L], length.out = n + 1L)
    breaks1 <- seq(box[3L], box[4L], length.out = n + 1L)
    mid0 <- (breaks0[-1L] + breaks0[-(n + 1L)]) / 2
    mid1 <- (breaks1[-1L] + breaks1[-(n + 1L)]) / 2
    cells <- as.matrix(expand.grid(mid0, mid1))
    lp <- .logIntegrand(sub, prior, cells)
    lp[!is.finite(lp)] <- -Inf
    # Each tree's approximation normalised, then averaged.
    dens <- exp(sweep(lp, 2L, apply(lp, 2L, max)))
    dens <- sweep(dens, 2L, colSums(dens), "/")
    p <- rowMeans(dens)
    p[!is.finite(p)] <- 0
    live <- log(p) > log(max(p)) - 20
    i0 <- range(which(rowSums(matrix(live, n)) > 0))
    i1 <- range(which(colSums(matrix(live, n)) > 0))
    # Zoom in when the mass sits on few cells; one cell of margin.
    zoom <- c(breaks0[max(1L, i0[1L] - 1L)], breaks0[min(n + 1L, i0[2L] + 2L)],
              breaks1[max(1L, i1[1L] - 1L)], breaks1[min(n + 1L, i1[2L] + 2L)])
    shrink <- (diff(zoom[1:2]) * diff(zoom[3:4])) / (diff(box[1:2]) * diff(box[3:4]))
    if (shrink > 0.5 || round == 4L) break
    box <- zoom
  }
  p <- p / sum(p)
  mean <- c(sum(p * cells[, 1L]), sum(p * cells[, 2L]))
  centred <- sweep(cells, 2L, mean)
  cov <- crossprod(centred * sqrt(p))
  cellVar <- (c(diff(breaks0[1:2]), diff(breaks1[1:2])))^2 / 12
  cov <- cov + diag(cellVar)
  probs <- (1 - uniform) * p + uniform / length(p)
  list(breaks0 = breaks0, breaks1 = breaks1, probs = probs, mean = mean, cov = cov)
}

# The layout of some trees of a sample.
.subLayout <- function(layout, trees) {
  m <- layout$edgeArrayDims[1L]
  out <- layout
  out$edgeArray <- array(layout$edgeArray, layout$edgeArrayDims)[, , trees, drop = FALSE]
  out$edgeArrayDims <- c(m, 2L, length(trees))
  out$branchLengthMatrix <- layout$branchLengthMatrix[, trees, drop = FALSE]
  out$tipStateMatrix <- layout$tipStateMatrix[, trees, drop = FALSE]
  if (!is.null(layout$tipWeightArray)) {
    out$tipWeightArray <- layout$tipWeightArray[, , trees, drop = FALSE]
  }
  out
}

# The first tuning of the mixed kernel: a random walk shaped by the
# proposal's covariance (its Cholesky factor, the scale 1), a ridge step of
# half the spread of the mean log rate, and the rounds of moves per iteration
# left to the burn-in (0) with nothing counted yet.
.mixedTuning <- function(proposal) {
  cov <- proposal$cov
  sd <- sqrt(pmax(diag(cov), 0))
  sd <- pmin(pmax(sd, 0.02), 5)
  corr <- cov[1L, 2L] / sqrt(cov[1L, 1L] * cov[2L, 2L])
  if (!is.finite(corr)) corr <- 0
  corr <- max(min(corr, 0.95), -0.95)
  l11 <- sd[1L]
  l21 <- corr * sd[2L]
  l22 <- sqrt(1 - corr^2) * sd[2L]
  c(walkScale = 1, l11 = l11, l21 = l21, l22 = l22, ridgeStep = 0.5 * mean(sd), adapted = 0,
    rounds = 0, jumpSum = 0)
}

# The starting rates when `start` is NULL: the maximum-likelihood rates on
# the first tree, a rate at its boundary (0) or beyond any sensible scale
# moved inside, to within a hundredth and a thousand times the parsimony rate
# (the Fitch score over the total branch length).
.defaultStart <- function(sample, trait, rootChoice) {
  core <- sample$trees[[1L]]
  states <- trait$tipStateMatrix[, 1L]
  # (a tree of zero length: the scale of 1, so that the guess stays finite)
  total <- sum(core$lengths)
  rate <- max(1, .fitchScore(core$edge, states, core$nTips)) / (if (total > 0) total else 1)
  logLikAt <- function(theta) {
    rates <- exp(pmin(pmax(theta, -700), 700))
    root <- if (identical(rootChoice, "stationary")) rev(rates) / sum(rates)
            else if (identical(rootChoice, "fitzjohn")) {
              .rootDistributionOn(rootChoice, rates, core$edge, states, core$lengths,
                                  .uncertainWeights(trait, 1L))
            } else .rootDistribution(rootChoice, 1, 1)
    v <- .callLogLik(core$edge, states, core$lengths, rates, root, .uncertainWeights(trait, 1L))
    if (is.finite(v)) -v else 1e300
  }
  fit <- stats::optim(log(c(rate, rate)), logLikAt, method = "BFGS",
                      control = list(maxit = 500L, reltol = 1e-10))
  .namedRates(pmin(pmax(exp(fit$par), rate / 100), rate * 1000))
}

# Starting points of `chains` chains around `start`: the first at it, the
# others on an ellipse around it in the log rates, three standard deviations
# of the posterior's approximation out (at least a factor of 3, at most 100),
# so that chains that agree mean something.  A matrix, one row per chain.
.dispersedStarts <- function(start, chains, sd = c(1, 1)) {
  out <- matrix(start, chains, 2L, byrow = TRUE, dimnames = list(NULL, names(start)))
  if (chains < 2L) return(out)
  radius <- pmin(pmax(3 * sd, log(3)), log(100))
  angle <- 2 * pi * (seq_len(chains - 1L) - 1L) / (chains - 1L) + pi / 4
  out[-1L, 1L] <- start[[1L]] * exp(radius[1L] * cos(angle))
  out[-1L, 2L] <- start[[2L]] * exp(radius[2L] * sin(angle))
  out
}

# ---- diagnostics ---------------------------------------------------------------

# Effective sizes of the two rates (pooled over the chains) and, with several
# chains, their potential scale reduction factors.
.rateDiagnostics <- function(x) {
  chain <- as.mcmc.list.twoStateGibbs(x)
  chain <- .scaledChains(chain, .drawScale(as.matrix(chain)))
  ess <- coda::effectiveSize(chain)
  psrf <- if (length(x$chains) > 1L) {
    vapply(c("rate0to1", "rate1to0"), function(v) .psrf(chain[, v, drop = FALSE])[1L], 0)
  }
  list(ess = ess, psrf = psrf)
}

# One warning, when an effective size is below 100 or a potential scale
# reduction factor above 1.05, saying what to do.
.warnDiagnostics <- function(x) {
  if (!sum(vapply(x$chains, nrow, 0L))) return(invisible(FALSE))
  d <- .rateDiagnostics(x)
  problems <- character(0)
  low <- d$ess[is.finite(d$ess) & d$ess < 100]
  if (length(low) || any(!is.finite(d$ess))) {
    problems <- c(problems, paste0("effective sample sizes ",
                                   paste0(names(d$ess), " = ", format(floor(d$ess)), collapse = ", "),
                                   " (below 100)"))
  }
  high <- d$psrf[is.finite(d$psrf) & d$psrf > 1.05]
  if (length(high)) {
    problems <- c(problems, paste0("potential scale reduction factors ",
                                   paste0(names(high), " = ", format(round(high, 3)),
                                          collapse = ", "), " (above 1.05: the chains disagree)"))
  }
  if (!length(problems)) return(invisible(FALSE))
  warning("the sample may not represent the posterior: ", paste(problems, collapse = "; "),
          ". Run more iterations (e.g. iterations = ", format(10 * x$iterations, scientific = FALSE),
          "), several chains (chains = 4)",
          if (identical(x$method, "gibbs")) ", the default method = \"mixed\"",
          ", or compare with posteriorRates() on the same data", call. = FALSE)
  invisible(TRUE)
}

# How the acceptance rates read in a print: "random walk 0.31, ridge 0.42,
# independence 0.27".
.describeAcceptance <- function(acceptance) {
  paste0(c("random walk", "ridge", "independence"), " ", format(round(acceptance, 2), nsmall = 2),
         collapse = ", ")
}

# The first words of a run's print, and its sampler line.
.samplerTitle <- function(x) {
  if (identical(x$method, "mixed")) "Sample" else "Gibbs sample"
}

.describeSampler <- function(x) {
  if (!identical(x$method, "mixed")) return("Gibbs step (mapping, then both rates from their gamma full conditionals)")
  rounds <- unique(vapply(x$tuning, function(t) if (length(t) >= 7L) t[[7L]] else 1, 0))
  paste0("Metropolis-Hastings moves of the rates on the marginal likelihood, then the Gibbs ",
         "step; ", paste(format(rounds), collapse = "/"), " round", if (any(rounds != 1)) "s",
         " of moves per iteration; acceptance after the burn-in: ",
         .describeAcceptance(x$acceptance))
}

# ---- the trees' evidences -------------------------------------------------------

# The log evidence of every tree of the layout (the log of the integral of the
# likelihood of the tip states times the gamma priors, with the layout's
# root rule), by the quadrature of posteriorRates(): one value per tree.  The
# mixed kernel weights tree j by exp(-logZ_j) to average the trees'
# posteriors.  All trees share the quadrature's rectangles.
#
# The tolerance: an error e in log Z_j multiplies tree j's weight in the
# target by exp(e), so a relative error of 1e-3 in every evidence moves
# each tree's share of the target by at most about 0.1%, and any probability
# or mean by about 1e-3 of itself: far below the Monte Carlo error of any run
# short of millions of effective draws.  The means are held to the same
# tolerance (it costs a fifth more nodes), so that the exact check of the
# run can take its posterior from this quadrature (.evidencePosterior())
# instead of integrating again.
.evidenceTolerance <- 1e-3

# The quadrature itself (.posteriorQuadrature()).
.treeEvidenceQuadrature <- function(layout, prior, tolerance = .evidenceTolerance) {
  if (is.null(layout$threads)) layout$threads <- .checkThreads(NULL, NULL)
  .posteriorQuadrature(layout, prior, tolerance, 2e5)
}

.treeLogEvidences <- function(layout, prior, tolerance = .evidenceTolerance) {
  as.numeric(.treeEvidenceQuadrature(layout, prior, tolerance)$logZ)
}

# The posterior of posteriorRates(..., treeWeights = "equal") from the
# trees' evidence quadrature `quad` on the same layout, prior and root, with
# `notes`: what posteriorRates() would have warned of at the exact check's
# tolerance.
.evidencePosterior <- function(quad, prior, rootChoice, layout, trait, sample) {
  post <- .posteriorResult(quad, "equal", prior, rootChoice, layout, trait, sample, call = NULL)
  notes <- c(if (!quad$converged) {
    sprintf("the quadrature stopped at %d nodes with an estimated relative error of %s",
            quad$evaluations, format(signif(quad$error, 2)))
  }, if (quad$massOutside > .exactCheckTolerance) {
    sprintf("up to %s of the posterior mass lies above the box", format(signif(quad$massOutside, 2)))
  })
  attr(post, "notes") <- notes
  post
}

# The grid layout of a chain's data (.gibbsData() with the mixed kernel's
# root rule).
.chainLayout <- function(data) {
  rule <- if (is.null(data$rootRule)) 0L else as.integer(data$rootRule)
  list(edgeArray = data$edgeArray, edgeArrayDims = data$edgeArrayDims,
       branchLengthMatrix = data$branchLengthMatrix, tipStateMatrix = data$tipStateMatrix,
       tipWeightArray = data$tipWeightArray,
       rootWeights = if (rule > 0L) c(0.5, 0.5) else data$rootDistribution, rootRule = rule)
}

# How a run's root reads: weights that follow the rates (the mixed kernel
# with "stationary" or "fitzjohn"), or held fixed (at the starting rates for
# the Gibbs step with "stationary").
.describeSamplerRoot <- function(x) {
  if (isTRUE(x$rootFollowsRates)) {
    return(paste(.describeRoot(x$root, x$rootDistribution),
                 "at the starting rates, then following the rates"))
  }
  paste(c(.describeRoot(x$root, x$rootDistribution),
          if (identical(x$root, "stationary")) "at the starting rates"), collapse = " ")
}

# How a run's tree sample enters the chain.
.describeSamplerTrees <- function(x) {
  if (!identical(x$method, "mixed") || is.null(x$treeWeights)) {
    return(paste0("a tree drawn independently in every iteration (approximately the average ",
                  "of the trees' posteriors: see ?sampleRates)"))
  }
  paste0("the tree is part of the chain's state",
         if (is.finite(x$treeAcceptance %||% NA_real_)) {
           sprintf(" (tree move accepted %s)", format(round(x$treeAcceptance, 2), nsmall = 2))
         },
         "; the trees' posteriors ",
         if (identical(x$treeWeights, "evidence")) "weighted by the trees' evidence"
         else "averaged with equal weights")
}
