#' The posterior of the two rates by numerical integration
#'
#' Computes the posterior distribution of the 0-to-1 and the 1-to-0 rate
#' under independent gamma priors without sampling: the likelihood of the tip
#' states (by pruning, as [twoStateLogLik()]) times the priors is integrated
#' over the logarithms of the two rates by adaptive two-dimensional quadrature.
#' The result is exact up to a quadrature error of about `tolerance` and is
#' the reference against which a run of [sampleRates()] can be checked.
#'
#' @section The quadrature:
#' The integrand, as a function of the log rates, is smooth; the region is
#' covered by rectangles, each integrated by a 9 x 9 Clenshaw-Curtis rule
#' whose embedded 5 x 5 rule estimates the error, and the rectangles with the
#' largest errors are split (in two across the axis that carries the error,
#' else in four) until the estimated relative error of the evidence and of
#' both posterior means is below `tolerance` (for every tree of a sample).
#' The prior is integrated exactly on every rectangle (the rule's weights are
#' scaled to the prior's mass there), so that with no data the result is the
#' prior itself. The maxima of the posterior and of the likelihood are
#' searched from several starts and along the box's lower edges before the
#' first rectangles are cut around them, so that every mode is seen (for a
#' trait that changes often there are typically two: one rate large and the
#' other near 0, and the reverse).
#'
#' The box reaches down to log rates of -700: below a rate of about 1e-304
#' the likelihood is that of a rate of 0 (to double precision), so the
#' strips of smaller rates are integrated exactly beside the box, the prior's
#' mass there times the integral along the box's edge. Under a vague prior
#' (a small shape) these strips can hold much of the posterior: their masses
#' are reported as `massBelow`, a rate below `floor` reads as 0 in `grid`
#' (the strips' masses sit on the nodes of the box's lower edges), and a
#' quantile inside a strip is that of the prior restricted to it (it may be
#' 0 in double precision; [print()] shows such quantiles as "< 1e-300").
#' The box's upper bounds are prior quantiles chosen so that the posterior
#' mass above them (and the tails of the mean and spread) are below 1e-8:
#' the likelihood never exceeds its maximum, so that mass is at most the
#' prior mass beyond them times the ratio of the maximum likelihood to the
#' evidence (the bounds are widened and the integral redone when the ratio
#' found turns out larger than assumed); a warning says so when that bound
#' exceeds `tolerance`. Quadrature nodes are evaluated in batches, each batch
#' on all trees in one call of the compiled code. A tree of 1000 tips takes
#' a fraction of a second, a sample of 100 such trees a few seconds.
#'
#' @section Tree samples:
#' For a sample of trees, `treeWeights = "equal"` averages the posteriors of
#' the trees, each with weight 1 / (number of trees). [sampleRates()]
#' samples the same posterior exactly, with the same `treeWeights` (its
#' default kernel keeps the tree in the chain's state).
#' `treeWeights = "evidence"` weights every tree by its evidence (the
#' marginal likelihood of the tip states on it): the posterior of the rates
#' when the tree is a parameter too, with the sample as its prior. The log
#' evidence of every tree is returned either way.
#'
#' @section Choosing the prior:
#' The rates are per unit of branch length, so the prior must be on the
#' time scale of the tree. The default is (as in [sampleRates()], which see)
#' gamma with shape 1 and a mean of one change of each kind from the root to
#' a tip, `c(shape = 1, rate = H)` for a tree of height `H` (the mean
#' root-to-tip distance of a tree that is not ultrametric, the mean over a
#' tree sample): it lets the data speak on any time scale. Gamma(1, 1), the
#' default of earlier versions (`prior = c(1, 1)`), expects about one change
#' per unit of branch length: sensible for trees scaled to a height near 1,
#' but on a tree dated in millions of years it expects thousands of changes,
#' far more than the tips can show, and the posterior keeps a long ridge of
#' large rates. For a prior given explicitly, a message says so when the
#' prior's mean rate times the tree's total length exceeds ten times the
#' number of tips.
#'
#' @inheritParams sampleRates
#' @param root The root distribution: `"equal"`, `"stationary"` (the chain's
#'   stationary distribution at every pair of rates), `"fitzjohn"` (at every
#'   pair of rates, weights proportional to the root's conditional
#'   likelihoods, as in [twoStateLogLik()]) or two weights `c(p0, p1)`.
#' @param treeWeights For a tree sample, `"equal"` or `"evidence"` (see
#'   Tree samples).
#' @param tolerance The relative error aimed at for the evidence and the
#'   posterior means.
#' @param maxEvaluations The largest number of quadrature nodes (per tree).
#' @param threads The number of threads over which the likelihoods of a batch
#'   of nodes are spread (`NULL`: `getOption("morvathen.threads")`, else
#'   [defaultThreads()]); the result does not depend on it. With `cluster`,
#'   the threads of each worker (by default 1).
#' @param cluster `NULL`, or a cluster of package \pkg{parallel} over whose
#'   workers every batch of nodes is split, with the same result, or
#'   `"future"` for the workers of [future::plan()] (see [morvathenParallel]).
#' @return An object of class `"posteriorRates"`, a list with
#'   \describe{
#'   \item{grid}{a data frame with columns `rate0to1`, `rate1to0` and
#'     `weight`: the quadrature nodes and the posterior mass each carries
#'     (summing to 1), a discrete version of the posterior that sums like the
#'     integral (`sum(grid$weight * grid$rate0to1)` is the posterior mean);}
#'   \item{gridByTree}{for a tree sample, the nodes x trees matrix of each
#'     tree's own posterior masses at the nodes of `grid` (columns summing to
#'     1); `grid$weight` is `gridByTree %*% treeWeights`;}
#'   \item{logEvidence}{the log marginal likelihood of the tip states (for a
#'     sample, of the sample with equal prior weights on the trees);}
#'   \item{treeLogEvidence, treeWeights}{the log evidence of every tree and
#'     the weights with which the trees' posteriors are mixed;}
#'   \item{massOutside}{an upper bound on the posterior mass the integration
#'     leaves out (above the box), a probability;}
#'   \item{massBelow, floor}{the posterior probabilities that each rate lies
#'     below the box's lower bound `floor` (about 1e-304 unless the prior
#'     makes it larger), where the strips are integrated beside the box;}
#'   \item{error, evaluations, converged}{the estimated relative error, the
#'     number of nodes per tree, and whether `tolerance` was met;}
#'   \item{prior, root, rootDistribution, levels, nTrees, nTips, call}{the
#'     settings.}
#'   \item{priorDefault}{whether `prior` is the default on the trees' time
#'     scale.}
#'   \item{dataKey}{for one tree, what identifies the tree and the trait, so
#'     that [bayesFactors()] and [compareModels()] refuse evidences of other
#'     data.}
#'   }
#'   It has methods for [print()], [summary()] (mean, standard deviation and
#'   quantiles of both rates) and [plot()] (the joint density on log axes with
#'   the two marginal densities).
#' @seealso [sampleRates()] to sample the same posterior, with the mappings.
#' @examples
#' post <- posteriorRates(exampleTrees[[1]], exampleTrait)
#' post
#' summary(post)
#' plot(post)
#' # the posterior probability that the 0-to-1 rate exceeds 0.5
#' with(post$grid, sum(weight[rate0to1 > 0.5]))
#' \donttest{
#' # A sample of trees, averaged or weighted by evidence.
#' five <- posteriorRates(exampleTrees[1:5], exampleTrait, treeWeights = "evidence")
#' five$treeLogEvidence
#' }
#' @export
posteriorRates <- function(trees, x, prior = NULL, root = "equal",
                           treeWeights = c("equal", "evidence"), tolerance = 1e-4,
                           maxEvaluations = 2e5, threads = NULL, cluster = NULL) {
  call <- match.call()
  if (!is.null(prior)) prior <- .checkPrior(prior)
  treeWeights <- .checkChoice(treeWeights, c("equal", "evidence"), "treeWeights")
  tolerance <- .checkNumber(tolerance, "tolerance", lower = 0, strict = TRUE)
  maxEvaluations <- .checkNumber(maxEvaluations, "maxEvaluations", lower = 1000)
  .checkRootForm(root)
  sample <- .coreTreeSample(trees, "trees")
  trait <- .coreTraitSample(x, sample)
  prior <- .resolvePrior(prior, sample)
  priorDefault <- attr(prior, "default")
  prior <- .priorValues(prior)
  rootChoice <- .rootSpec(root, levels = trait$levels)
  layout <- .gridLayout(sample, trait, rootChoice)
  layout$cluster <- .checkCluster(cluster)
  layout$threads <- .checkThreads(threads, layout$cluster)
  if (!is.null(layout$cluster)) {
    # The workers keep the layout for the whole call; batches bring rates only.
    layout$clusterToken <- .clusterShareGrid(layout$cluster, layout)
    on.exit(.clusterClearGrid(layout$cluster), add = TRUE)
  }
  .checkSomewherePossible(layout, sample)
  if (!priorDefault) .adviseOnPrior(prior, sample)

  quad <- .posteriorQuadrature(layout, prior, tolerance, maxEvaluations)
  if (!quad$converged) {
    warning("the quadrature stopped at ", quad$evaluations, " nodes with an estimated ",
            "relative error of ", signif(quad$error, 2), " (aimed at ", tolerance, "): ",
            "raise `maxEvaluations` or `tolerance`", call. = FALSE)
  }
  if (quad$massOutside > tolerance) {
    warning("up to ", signif(quad$massOutside, 2), " of the posterior mass lies at rates above ",
            "the largest the integration reaches (", format(signif(exp(max(quad$box[c(2L, 4L)])), 3)),
            "): the prior puts too much mass there; a prior with a smaller mean rate avoids it",
            call. = FALSE)
  }
  out <- .posteriorResult(quad, treeWeights, prior, rootChoice, layout, trait, sample, call)
  out$priorDefault <- priorDefault
  # What identifies the data, for comparisons by Bayes factors (one tree).
  if (sample$nTrees == 1L) out$dataKey <- .dataKey(.likelihoodData(trees, x, "trees"))
  out
}

# The quadrature of the posterior on every tree of the layout: the box of
# log rates, the seeds, the adaptive rule, redone on a wider box when the
# likelihood's largest value over the evidence exceeds what the box assumed.
# Returns the result of .adaptiveQuadrature() with `box`, `prior`,
# `excess` and `massOutside` (a bound on the posterior mass above the box,
# and below it where the box's lower bound is not the floor, in [0, 1]).
.posteriorQuadrature <- function(layout, prior, tolerance, maxEvaluations, moments = TRUE) {
  logf <- function(phi) .logIntegrand(layout, prior, phi)
  seeds <- .posteriorSeeds(layout, prior)
  excess <- seeds$excess
  repeat {
    box <- .rateBox(prior, excess)
    corner <- .cornerScale(layout, prior, box)
    quad <- .quadratureFromSeeds(logf, box, prior, seeds, tolerance, maxEvaluations, corner,
                                 moments)
    # The ratio of the largest likelihood to the evidence, from the nodes.
    loglik <- quad$logf - .logPriorPhi(prior, quad$nodes)
    found <- max(apply(loglik, 2L, max, na.rm = TRUE) - quad$logZ)
    if (found <= excess || excess > 700) break
    excess <- found + 3
  }
  quad$box <- box
  quad$prior <- prior
  quad$excess <- max(excess, found)
  quad$massOutside <- .massOutside(prior, box, quad$excess)
  quad
}

#' The log evidence of every tree of a grid layout
#'
#' The log marginal likelihood of the tip states on each tree of `layout`
#' (as made by .gridLayout()) under the gamma `prior` (as checked by
#' .checkPrior()), by the quadrature of posteriorRates(): the same numbers
#' as its `treeLogEvidence`.  `root`, when given, is a root choice as
#' returned by .rootSpec() and replaces the layout's.
#' @noRd
.treeLogEvidence <- function(layout, prior, root = NULL, tolerance = 1e-4, maxEvaluations = 2e5) {
  if (!is.null(root)) {
    rule <- if (identical(root, "stationary")) 1L else if (identical(root, "fitzjohn")) 2L else 0L
    layout$rootRule <- rule
    layout$rootWeights <- if (rule > 0L) c(0.5, 0.5) else .rootDistribution(root, 1, 1)
  }
  .posteriorQuadrature(layout, prior, tolerance, maxEvaluations)$logZ
}

# ---- the integrand -----------------------------------------------------------

# What the grid entry needs: the tree sample in the stacked layout, the tip
# states (and the tip weights when some tip is uncertain), the root weights
# and rule (0 the weights, 1 stationary at each pair, 2 the root's
# conditional likelihoods at each pair).
.gridLayout <- function(sample, trait, rootChoice) {
  rule <- if (identical(rootChoice, "stationary")) 1L
          else if (identical(rootChoice, "fitzjohn")) 2L else 0L
  weights <- if (rule > 0L) c(0.5, 0.5) else .rootDistribution(rootChoice, 1, 1)
  list(edgeArray = sample$edgeArray, edgeArrayDims = sample$edgeArrayDims,
       branchLengthMatrix = sample$branchLengthMatrix, tipStateMatrix = trait$tipStateMatrix,
       tipWeightArray = if (isTRUE(trait$uncertain)) trait$tipWeightArray,
       rootWeights = weights, rootRule = rule)
}

# Log-likelihoods at the rate pairs, pairs x trees.  With a cluster the pairs
# are split over the workers, in order: with `clusterToken` (the layout kept
# by the workers, see .clusterShareGrid()) each batch sends its pairs only,
# otherwise the layout too.
.gridLogLik <- function(layout, rate0to1, rate1to0) {
  cluster <- layout$cluster
  if (is.null(cluster) || length(rate0to1) < 2L) return(.callLogLikGrid(layout, rate0to1, rate1to0))
  blocks <- Filter(length, parallel::splitIndices(length(rate0to1), .clusterSize(cluster)))
  token <- layout$clusterToken
  if (!is.null(token)) {
    jobs <- lapply(blocks, function(which) {
      list(fun = ".workerGridLogLik",
           args = list(token = token, rate0to1 = rate0to1[which], rate1to0 = rate1to0[which]))
    })
    return(do.call(rbind, .clusterRun(cluster, jobs, token)))
  }
  layout$cluster <- NULL
  jobs <- lapply(blocks, function(which) {
    list(fun = ".callLogLikGrid",
         args = list(layout = layout, rate0to1 = rate0to1[which], rate1to0 = rate1to0[which]))
  })
  do.call(rbind, .clusterRun(cluster, jobs))
}

# The grid layout kept on the workers of a cluster for one call of
# posteriorRates() (the package loaded there first); returns the token of the
# call, which its batches carry.
.gridStore <- new.env(parent = emptyenv())

.clusterShareGrid <- function(cluster, layout) {
  if (.isFuture(cluster)) return(NULL)  # futures keep nothing: each batch brings the layout
  token <- .clusterLoad(cluster)
  layout$cluster <- NULL
  layout$clusterToken <- NULL
  ready <- parallel::clusterCall(cluster, .workerGridKeep, token, layout)
  if (!all(vapply(ready, identical, NA, token))) .abort(.staleMessage)
  token
}

.workerGridKeep <- function(token, layout) {
  assign("token", token, envir = .gridStore)
  assign("layout", layout, envir = .gridStore)
  token
}

.workerGridLogLik <- function(token, rate0to1, rate1to0) {
  if (!identical(get0("token", envir = .gridStore), token)) {
    stop("this worker holds no data for the run")
  }
  .callLogLikGrid(get("layout", envir = .gridStore), rate0to1, rate1to0)
}

.workerGridClear <- function() {
  rm(list = ls(.gridStore, all.names = TRUE), envir = .gridStore)
  TRUE
}

.clusterClearGrid <- function(cluster) {
  if (.isFuture(cluster)) return(invisible())
  try(parallel::clusterCall(cluster, .workerGridClear), silent = TRUE)
  invisible()
}

# log of the gamma(shape, rate) density of log(rate), for both rates, summed.
.logPriorPhi <- function(prior, phi) {
  one <- function(p, shape, rate) shape * log(rate) - lgamma(shape) + shape * p - rate * exp(p)
  one(phi[, 1L], prior[[1L]], prior[[2L]]) + one(phi[, 2L], prior[[3L]], prior[[4L]])
}

# The log integrand over phi = log rates, m x trees.
.logIntegrand <- function(layout, prior, phi) {
  ll <- .gridLogLik(layout, exp(phi[, 1L]), exp(phi[, 2L]))
  ll + .logPriorPhi(prior, phi)
}

# The tip states must be possible at some rates: at a moderate pair they are
# unless they are impossible at all rates.
.checkSomewherePossible <- function(layout, sample) {
  ll <- .gridLogLik(layout, 1 / mean(colSums(sample$branchLengthMatrix)),
                    1 / mean(colSums(sample$branchLengthMatrix)))
  bad <- which(!is.finite(ll))
  if (length(bad)) {
    what <- if (sample$nTrees > 1L) paste("tree", bad[1L], "of `trees`") else "`trees`"
    .abort("the tip states of `x` have probability 0 on ", what, " whatever the rates ",
           "(for example tips in different states joined by zero-length branches, or a root ",
           "weight of 0 that the data contradict)")
  }
  invisible()
}

# A message when the prior expects far more changes than the tree can show.
.adviseOnPrior <- function(prior, sample) {
  total <- mean(colSums(sample$branchLengthMatrix))
  meanRate <- max(prior[[1L]] / prior[[2L]], prior[[3L]] / prior[[4L]])
  if (meanRate * total <= 10 * sample$nTips) return(invisible(FALSE))
  core <- sample$trees[[1L]]
  depth <- .treeHeight(core)
  message(sprintf(paste0(
    "The prior expects about %s changes of each kind on the tree (mean rate %s times the ",
    "total branch length %s), far more than %d tips can show: unless the data rule them out, ",
    "the posterior keeps mass at large rates. For a prior on the tree's time scale, try ",
    "prior = c(shape = 1, rate = %s) (a mean of one change over the tree's height, %s)."),
    format(signif(meanRate * total, 3)), format(signif(meanRate, 3)), format(signif(total, 4)),
    sample$nTips, format(signif(depth, 3)), format(signif(depth, 3))))
  invisible(TRUE)
}

# The largest root-to-tip distance of a tree in the core layout.
.treeHeight <- function(core) {
  depth <- numeric(max(core$edge))
  for (k in rev(seq_len(nrow(core$edge)))) {
    depth[core$edge[k, 2L]] <- depth[core$edge[k, 1L]] + core$lengths[k]
  }
  max(depth)
}

# With the stationary root the likelihood in the corner below both floors is
# not that at the floors: with no change on the tree it is pi0 P0 + pi1 P1,
# P0 and P1 the probabilities of the tip states all in state 0, all in
# state 1 (products of the tips' weights), and pi1 = a / (a + b) follows the
# ratio of the rates down there.  Below the floor the prior of a log rate is
# the floor minus an exponential of rate `shape` (the gamma's rate term is
# below 1e-290 there), so the corner's mean of pi1 is a 1-D integral over
# the difference of the two exponentials.  Returns the factor that turns the
# likelihood at the floors into the corner's mean (1 for the other roots).
.cornerScale <- function(layout, prior, box) {
  if (layout$rootRule != 1L || box[1L] > .logRateFloor || box[3L] > .logRateFloor) return(1)
  w <- if (!is.null(layout$tipWeightArray)) {
    matrix(layout$tipWeightArray[, , 1L], ncol = 2L)
  } else {
    s <- layout$tipStateMatrix[, 1L]
    cbind(s != 1L, s != 0L) * 1
  }
  p0 <- prod(w[, 1L])
  p1 <- prod(w[, 2L])
  c0 <- exp(box[1L])
  c1 <- exp(box[3L])
  atFloors <- (c1 * p0 + c0 * p1) / (c0 + c1)
  if (!(atFloors > 0)) return(1)
  s0 <- prior[[1L]]
  s1 <- prior[[3L]]
  # d = X1 - X0 for X0 ~ Exp(s0), X1 ~ Exp(s1); pi1 = plogis(box0 - box1 + d).
  k <- s0 * s1 / (s0 + s1)
  shift <- box[1L] - box[3L]
  # On the exponentials' own scales (d = t / s), for shapes far from 1.
  up <- stats::integrate(function(t) stats::plogis(shift + t / s1) * exp(-t), 0, Inf,
                         rel.tol = 1e-10)$value * k / s1
  down <- stats::integrate(function(t) stats::plogis(shift - t / s0) * exp(-t), 0, Inf,
                           rel.tol = 1e-10)$value * k / s0
  pi1 <- up + down
  (p0 * (1 - pi1) + p1 * pi1) / atFloors
}

# ---- bounds and starting cuts ------------------------------------------------

# The box in log rates outside which the posterior mass is below 1e-8 when
# the largest likelihood exceeds the evidence by at most exp(excess): each of
# the four prior tails left out holds at most 1e-8 / 4 / exp(excess).  The
# upper bound covers the tail of the rate times the prior too (the gamma of
# shape + 2 bounds those of the first two moments), so that the means and
# spreads are not cut either.  The lower bound stops at the floor of -700:
# below it the likelihood is that at rate 0, and the strips there are
# integrated beside the box (see .rectWeights()).
.logRateFloor <- -700

.rateBox <- function(prior, excess) {
  logTail <- log(1e-8 / 4) - excess
  bounds <- function(shape, rate) {
    lo <- stats::qgamma(logTail, shape, rate, log.p = TRUE)
    loLog <- if (lo > 1e-300) log(lo) else (logTail + lgamma(shape + 1)) / shape - log(rate)
    hi <- max(stats::qgamma(logTail, shape, rate, lower.tail = FALSE, log.p = TRUE),
              stats::qgamma(logTail, shape + 2, rate, lower.tail = FALSE, log.p = TRUE))
    pmin(pmax(c(loLog, log(hi)), .logRateFloor), 700)
  }
  c(bounds(prior[[1L]], prior[[2L]]), bounds(prior[[3L]], prior[[4L]]))
}

# A bound on the posterior mass the integration does not hold: the prior
# mass above the box, and below it where its lower bound is above the floor
# (the strip there is integrated with the likelihood at the bound), times
# exp(excess); at most 1.
.massOutside <- function(prior, box, excess) {
  logTails <- function(lo, hi, shape, rate) {
    up <- stats::pgamma(exp(hi), shape, rate, lower.tail = FALSE, log.p = TRUE)
    down <- if (lo > .logRateFloor) stats::pgamma(exp(lo), shape, rate, log.p = TRUE) else -Inf
    c(up, down)
  }
  logs <- c(logTails(box[1L], box[2L], prior[[1L]], prior[[2L]]),
            logTails(box[3L], box[4L], prior[[3L]], prior[[4L]]))
  top <- max(logs)
  if (!is.finite(top)) return(0)
  min(1, exp(excess + top + log(sum(exp(logs - top)))))
}

# Where the posterior of a few trees peaks (in log rates), with the spread
# there, and an estimate of log(max likelihood / evidence) from a Laplace
# approximation.  The posterior of two rates often has several modes (one
# rate large and the other near 0, or the reverse, for a trait that changes
# often), and a mode narrower than the first rectangles' node spacing would
# go unseen by the quadrature, so the maxima of the integrand and of the
# likelihood are searched from several starts, and the ridges along the lower
# edges (one rate near 0, where the integrand hardly changes with it) are
# searched on a 1-D grid.  Returns list(seeds = list of list(at, sd), an NA
# coordinate for a ridge along that axis, excess).
.posteriorSeeds <- function(layout, prior) {
  nTrees <- layout$edgeArrayDims[3L]
  trees <- unique(c(1L, (nTrees + 1L) %/% 2L, nTrees))
  seeds <- list()
  excess <- 0
  clamp <- function(p) pmin(pmax(p, .logRateFloor), 700)
  edgeBox <- .rateBox(prior, 5)
  for (j in trees) {
    one <- .subLayout(layout, j)
    # one tree of the sample, evaluated here: not the layout the workers keep
    one$cluster <- NULL
    one$clusterToken <- NULL
    edge <- array(layout$edgeArray, layout$edgeArrayDims)[, , j]
    lengths <- layout$branchLengthMatrix[, j]
    guess <- log(max(1, .fitchScore(edge, one$tipStateMatrix[, 1L], nrow(one$tipStateMatrix))) /
                   max(sum(lengths), 1e-300))
    post <- function(p) {
      v <- .logIntegrand(one, prior, matrix(clamp(p), 1L))
      if (is.finite(v)) -v else 1e300
    }
    lik <- function(p) {
      p <- clamp(p)
      v <- .gridLogLik(one, exp(p[1L]), exp(p[2L]))
      if (is.finite(v)) -v else 1e300
    }
    starts <- list(c(guess, guess), log(prior[c(1L, 3L)] / prior[c(2L, 4L)]),
                   c(guess + 1, guess - 8), c(guess - 8, guess + 1))
    fitsOf <- function(fn) {
      lapply(starts, function(s) stats::optim(s, fn, method = "BFGS", control = list(maxit = 200L)))
    }
    mapFits <- fitsOf(post)
    mlFits <- fitsOf(lik)
    for (fit in c(mapFits, mlFits)) {
      if (fit$value >= 1e300) next
      h <- tryCatch(stats::optimHess(fit$par, post), error = function(e) matrix(NA, 2L, 2L))
      v <- .invertPositive(h)
      sd <- sqrt(pmax(diag(v), 0))
      sd[!is.finite(sd)] <- 1
      seeds[[length(seeds) + 1L]] <- list(at = clamp(fit$par), sd = pmin(pmax(sd, 0.01), 2))
    }
    seeds <- c(seeds, .edgeSeeds(one, prior, edgeBox))
    mapFit <- mapFits[[which.min(vapply(mapFits, `[[`, 0, "value"))]]
    mlFit <- mlFits[[which.min(vapply(mlFits, `[[`, 0, "value"))]]
    h <- tryCatch(stats::optimHess(mapFit$par, post), error = function(e) matrix(NA, 2L, 2L))
    logDet <- tryCatch(as.numeric(determinant(h, logarithm = TRUE)$modulus),
                       error = function(e) NA_real_)
    laplace <- -mapFit$value + log(2 * pi) - 0.5 * if (is.finite(logDet)) logDet else 0
    if (is.finite(laplace) && mlFit$value < 1e300) excess <- max(excess, -mlFit$value - laplace)
  }
  list(seeds = seeds, excess = max(excess, 0) + 5)
}

# The peaks of the integrand along the box's two lower edges (one rate at
# the box's lower bound, the other free): a grid of 97 points along each,
# then a 1-D search between the neighbours of every grid point that beats
# them.  Returns seeds whose other coordinate is NA.
.edgeSeeds <- function(one, prior, box) {
  out <- list()
  for (k in 1:2) {
    range <- box[c(2L * k - 1L, 2L * k)]
    at <- seq(range[1L], range[2L], length.out = 97L)
    fixed <- box[if (k == 1L) 3L else 1L]
    phi <- if (k == 1L) cbind(at, fixed) else cbind(fixed, at)
    v <- as.vector(.logIntegrand(one, prior, phi))
    v[!is.finite(v)] <- -Inf
    if (!any(is.finite(v))) next
    peaks <- which(v > c(-Inf, v[-97L]) & v >= c(v[-1L], -Inf) & v > max(v) - 50)
    f <- function(p) {
      x <- if (k == 1L) cbind(p, fixed) else cbind(fixed, p)
      y <- .logIntegrand(one, prior, x)
      if (is.finite(y)) y else -1e300
    }
    for (i in peaks) {
      best <- stats::optimize(f, at[c(max(1L, i - 1L), min(97L, i + 1L))], maximum = TRUE,
                              tol = 1e-4)$maximum
      d2 <- (f(best + 1e-3) - 2 * f(best) + f(best - 1e-3)) / 1e-6
      sd <- if (is.finite(d2) && d2 < 0) 1 / sqrt(-d2) else 1
      seed <- list(at = c(NA_real_, NA_real_), sd = c(NA_real_, NA_real_))
      seed$at[k] <- best
      seed$sd[k] <- min(max(sd, 0.01), 2)
      out[[length(out) + 1L]] <- seed
    }
  }
  out
}

# The adaptive quadrature from a 4 x 4 split of the box, in which every
# rectangle that reaches within two standard deviations of a seed (along
# both axes; along its own axis for a ridge seed) is split, along each axis
# where it is wider than four standard deviations, until none is: a peak
# then lies on rectangles that the 9-node rule resolves, and the sizes grow
# by factors of two away from it, as the tails need.  Only rectangles near a
# seed are split, so seeds far apart (the modes of several trees, one rate
# large and the other near 0) do not multiply each other's cuts into a
# tensor grid.
.quadratureFromSeeds <- function(logf, box, prior, seeds, tolerance, maxEvaluations,
                                 corner = 1, moments = TRUE) {
  rects <- .seedRects(box, seeds$seeds)
  .adaptiveQuadrature(logf, box, prior, rects, tolerance, maxEvaluations, corner, moments)
}

.seedRects <- function(box, seeds) {
  edges0 <- seq(box[1L], box[2L], length.out = 5L)
  edges1 <- seq(box[3L], box[4L], length.out = 5L)
  g <- expand.grid(i = 1:4, j = 1:4)
  rects <- cbind(edges0[g$i], edges0[g$i + 1L], edges1[g$j], edges1[g$j + 1L])
  at <- do.call(rbind, lapply(seeds, function(s) c(s$at, s$sd)))
  if (is.null(at)) return(rects)
  inBox <- function(k) is.finite(at[, k]) & is.finite(at[, k + 2L]) & at[, k] > box[2L * k - 1L] &
    at[, k] < box[2L * k]
  use0 <- inBox(1L)
  use1 <- inBox(2L)
  at[!use0, c(1L, 3L)] <- NA
  at[!use1, c(2L, 4L)] <- NA
  at <- at[use0 | use1, , drop = FALSE]
  if (!nrow(at)) return(rects)
  # Whether each rectangle (rows) reaches the window of each seed (columns)
  # along axis k; a seed without a coordinate on k reaches along all of it.
  reach <- function(k) {
    lo <- at[, k] - 2 * at[, k + 2L]
    hi <- at[, k] + 2 * at[, k + 2L]
    r <- outer(rects[, 2L * k - 1L], hi, `<=`) & outer(rects[, 2L * k], lo, `>=`)
    r[, !is.finite(at[, k])] <- TRUE
    r
  }
  for (round in 1:64) {
    near <- reach(1L) & reach(2L)
    wide0 <- outer(rects[, 2L] - rects[, 1L], 4 * at[, 3L], `>`) & is.finite(at[, 1L])[col(near)]
    wide1 <- outer(rects[, 4L] - rects[, 3L], 4 * at[, 4L], `>`) & is.finite(at[, 2L])[col(near)]
    wide0[is.na(wide0)] <- FALSE
    wide1[is.na(wide1)] <- FALSE
    split0 <- rowSums(near & wide0) > 0
    split1 <- rowSums(near & wide1) > 0
    if (!any(split0 | split1)) break
    chosen <- which(split0 | split1)
    direction <- ifelse(split0[chosen] & split1[chosen], 3L, ifelse(split0[chosen], 1L, 2L))
    rects <- rbind(rects[-chosen, , drop = FALSE],
                   .splitRects(rects[chosen, , drop = FALSE], direction))
  }
  rects
}

# ---- the result ----------------------------------------------------------------

.posteriorResult <- function(quad, treeWeights, prior, rootChoice, layout, trait, sample, call) {
  nTrees <- ncol(quad$logf)
  logZ <- quad$logZ
  top <- max(logZ)
  mix <- if (treeWeights == "equal") rep(1 / nTrees, nTrees) else exp(logZ - top) / sum(exp(logZ - top))
  perTree <- exp(sweep(quad$logf, 2L, logZ))
  perTree[!is.finite(perTree)] <- 0
  density <- as.vector(perTree %*% mix)
  marg <- .rectMarginals(quad$rects, density, quad$box, prior, quad$corner)
  # Node masses (the strips below the box on the nodes of its lower edges),
  # per tree and mixed; shared edge nodes merged.
  w <- .rectWeights(quad$rects, quad$box, prior, quad$corner)$w9
  key <- paste(sprintf("%a", quad$nodes[, 1L]), sprintf("%a", quad$nodes[, 2L]))
  first <- !duplicated(key)
  groups <- match(key, key[first])
  massByTree <- rowsum(perTree * w, groups, reorder = FALSE)
  mass <- as.vector(massByTree %*% mix)
  nodes <- quad$nodes[first, , drop = FALSE]
  grid <- data.frame(rate0to1 = exp(nodes[, 1L]), rate1to0 = exp(nodes[, 2L]),
                     weight = mass / sum(mass))
  byTree <- NULL
  if (nTrees > 1L) {
    byTree <- sweep(massByTree, 2L, colSums(massByTree), "/")
    dimnames(byTree) <- NULL
  }
  below <- marg$below / sum(marg$mass)
  floor <- exp(quad$box[c(1L, 3L)])
  structure(list(
    grid = grid,
    gridByTree = byTree,
    logEvidence = top + log(mean(exp(logZ - top))) + trait$logScale,
    treeLogEvidence = logZ + trait$logScale,
    treeWeights = mix,
    treeWeighting = treeWeights,
    massOutside = quad$massOutside,
    massBelow = stats::setNames(below, c("rate0to1", "rate1to0")),
    floor = stats::setNames(floor, c("rate0to1", "rate1to0")),
    error = quad$error,
    evaluations = quad$evaluations,
    converged = quad$converged,
    quadrature = list(rects = quad$rects, density = density, g0 = marg$g0, g1 = marg$g1,
                      below = marg$below, box = quad$box, prior = prior),
    prior = prior,
    root = rootChoice,
    rootDistribution = if (layout$rootRule > 0L) NULL else layout$rootWeights,
    levels = trait$levels,
    nTrees = sample$nTrees,
    nTips = sample$nTips,
    unknownTips = .tipKinds(trait$tipWeightArray[, , 1L]),
    call = call
  ), class = "posteriorRates")
}

# Mean, sd and quantiles of both rates, and the posterior probabilities that
# each exceeds the values `above`.
.posteriorTable <- function(object, probs, above = NULL) {
  q <- object$quadrature
  rows <- lapply(1:2, function(k) {
    rates <- object$grid[[k]]
    m <- sum(object$grid$weight * rates)
    s <- sqrt(max(0, sum(object$grid$weight * (rates - m)^2)))
    # (on rates near 1e300 the squares overflow: the same on a scale of 1)
    if (!is.finite(s)) s <- max(rates) * sqrt(max(0, sum(object$grid$weight * ((rates - m) / max(rates))^2)))
    axis <- .axisOf(q, k)
    tail <- if (length(above)) 1 - .axisCdf(log(above), axis)
    c(mean = m, sd = s, exp(.axisQuantile(probs, axis)), pmin(pmax(tail, 0), 1))
  })
  tab <- as.data.frame(do.call(rbind, rows))
  names(tab) <- c("mean", "sd", .quantileNames(probs),
                  if (length(above)) paste0("P(> ", vapply(above, format, ""), ")"))
  rownames(tab) <- c("rate0to1", "rate1to0")
  tab
}

# The table of .posteriorTable() for printing: rates below 1e-300 (the
# quantiles inside the strips below the box, where the likelihood is that of
# a rate of 0) read "< 1e-300".
.printRateTable <- function(tab, digits) {
  out <- tab
  probCols <- grepl("^P\\(", names(tab))
  for (k in seq_along(tab)) {
    v <- tab[[k]]
    text <- format(signif(v, digits), digits = digits)
    if (!probCols[k]) text[v < 1e-300] <- "< 1e-300"
    out[[k]] <- text
  }
  print(out, right = TRUE)
  invisible(tab)
}

# The lines saying how much of the posterior lies in the strips below the
# box's floor, when it is not negligible.
.printMassBelow <- function(massBelow, floor) {
  if (is.null(massBelow) || all(massBelow < 1e-6)) return(invisible())
  cat(sprintf("Mass below %s (the likelihood there is that of a rate of 0): %s\n",
              format(signif(max(floor), 3)),
              paste(sprintf("P(%s < %s) = %s", names(massBelow), format(signif(floor, 3)),
                            format(signif(massBelow, 3))), collapse = ", ")))
  invisible()
}

#' @rdname posteriorRates
#' @param object,x For `posteriorRates()`, `x` is the trait, as in
#'   [twoStateLogLik()], matched to the tips of every tree by label; a
#'   two-column matrix of tip weights (uncertain tips) enters the likelihood
#'   as in [twoStateLogLik()]. For the methods, a result of `posteriorRates()`
#'   (for `print` and `plot`, `x`).
#' @param probs The probabilities of the quantiles reported.
#' @param above For `summary`, values whose posterior probabilities of being
#'   exceeded are reported, one column each (computed from the interpolated
#'   marginal distributions, more precisely than by summing `grid`).
#' @param ... Further arguments: for `plot`, graphical parameters passed to
#'   [graphics::contour()] (they take precedence over the method's own).
#' @export
summary.posteriorRates <- function(object, probs = c(0.025, 0.5, 0.975), above = NULL, ...) {
  if (!is.numeric(probs) || !length(probs) || anyNA(probs) || any(probs <= 0 | probs >= 1)) {
    .abort("`probs` must be probabilities strictly between 0 and 1")
  }
  if (!is.null(above) && (!is.numeric(above) || anyNA(above) || any(above <= 0))) {
    .abort("`above` must be positive rates")
  }
  structure(list(statistics = .posteriorTable(object, probs, above), logEvidence = object$logEvidence,
                 nTrees = object$nTrees, nTips = object$nTips,
                 unknownTips = object$unknownTips, levels = object$levels,
                 prior = object$prior, root = .describeRoot(object$root, object$rootDistribution),
                 treeWeighting = object$treeWeighting, massBelow = object$massBelow,
                 floor = object$floor),
            class = "summary.posteriorRates")
}

#' @rdname posteriorRates
#' @param digits The number of significant digits printed.
#' @export
print.summary.posteriorRates <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- .checkDigits(digits)
  cat("Posterior of the two rates by numerical integration over", x$nTrees,
      if (x$nTrees == 1L) "tree" else "trees", "of",
      .describeTips(x$nTips, x$unknownTips, "tips"), "\n")
  cat("Trait:", .describeLevels(x$levels), "   Root:", x$root, "\n\n")
  .printRateTable(x$statistics, digits)
  .printMassBelow(x$massBelow, x$floor)
  cat("\nlog evidence:", format(x$logEvidence, digits = digits + 3L), "\n")
  invisible(x)
}

#' @rdname posteriorRates
#' @export
print.posteriorRates <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- .checkDigits(digits)
  cat("Posterior of the two rates by numerical integration over", x$nTrees,
      if (x$nTrees == 1L) "tree" else "trees", "of",
      .describeTips(x$nTips, x$unknownTips, "tips"), "\n")
  cat("Trait:", .describeLevels(x$levels), "\n")
  .printPrior(x$prior, x$priorDefault)
  cat("Root:", if (identical(x$root, "stationary")) "stationary distribution at each pair of rates"
      else if (identical(x$root, "fitzjohn"))
        "weights of the root's conditional likelihoods at each pair of rates"
      else .describeRoot(x$root, x$rootDistribution), "\n")
  if (x$nTrees > 1L) {
    cat("Trees:", if (x$treeWeighting == "equal") "posteriors averaged with equal weights"
        else "posteriors weighted by the trees' evidence", "\n")
  }
  cat(sprintf("Quadrature: %d nodes%s, estimated relative error %s, mass left out < %s\n",
              nrow(x$grid), if (x$nTrees > 1L) " per tree" else "",
              format(signif(x$error, 2)), format(signif(max(x$massOutside, 1e-300), 2))))
  .printMassBelow(x$massBelow, x$floor)
  cat("log evidence:", format(x$logEvidence, digits = digits + 3L), "\n\n")
  .printRateTable(.posteriorTable(x, c(0.025, 0.5, 0.975)), digits)
  invisible(x)
}

#' @rdname posteriorRates
#' @param levels For `plot`, the posterior probabilities enclosed by the
#'   contours (highest-density regions).
#' @param legend For `plot`, where the legend goes (a keyword of
#'   [graphics::legend()] or `c(x, y)`); `NULL` or `FALSE` leaves it out.
#' @param main For `plot`, the title above the panels; `NULL` for none.
#' @export
plot.posteriorRates <- function(x, levels = c(0.5, 0.9, 0.99), legend = "topright",
                                main = "Posterior of the two rates", ...) {
  if (!is.numeric(levels) || !length(levels) || anyNA(levels) || any(levels <= 0 | levels >= 1)) {
    .abort("`levels` must be probabilities strictly between 0 and 1")
  }
  legend <- .legendPosition(legend)
  dots <- .plotDots(..., method = "plot() of the posterior of the rates")
  q <- x$quadrature
  window <- lapply(1:2, function(k) {
    g <- if (k == 1L) q$g0 else q$g1
    lo <- q$rects[, 2L * k - 1L]
    hi <- q$rects[, 2L * k]
    r <- .marginalQuantile(c(0.0005, 0.9995), lo, hi, g)
    if (diff(r) > 50) {
      # A vague prior's long plateau of small rates: the window holds where
      # the marginal density is within a factor 100 of its peak, and the
      # mass beside it is written on the marginal's panel.
      at <- seq(min(lo), max(hi), length.out = 4000L)
      d <- .marginalDensity(at, lo, hi, g)
      r <- range(at[d > max(d) / 100])
    }
    r + c(-1, 1) * 0.08 * diff(r) + c(-0.05, 0.05)
  })
  beside <- vapply(1:2, function(k) .axisCdf(window[[k]][1L], .axisOf(q, k)), 0)
  n <- 120L
  at0 <- seq(window[[1L]][1L], window[[1L]][2L], length.out = n)
  at1 <- seq(window[[2L]][1L], window[[2L]][2L], length.out = n)
  pts <- expand.grid(a = at0, b = at1)
  dens <- matrix(.jointDensity(pts$a, pts$b, q$rects, q$density), n, n)
  cell <- diff(at0[1:2]) * diff(at1[1:2])
  sorted <- sort(as.vector(dens), decreasing = TRUE)
  enclosed <- cumsum(sorted) * cell
  # With much of the mass beside the window, the regions hold the shares of
  # the mass shown.
  partial <- any(beside > 0.01)
  if (partial) enclosed <- enclosed / max(enclosed)
  thresholds <- vapply(sort(levels, decreasing = TRUE), function(p) {
    sorted[min(length(sorted), which(enclosed >= p)[1L], na.rm = TRUE)]
  }, numeric(1))
  marg0 <- .marginalDensity(at0, q$rects[, 1L], q$rects[, 2L], q$g0)
  marg1 <- .marginalDensity(at1, q$rects[, 3L], q$rects[, 4L], q$g1)
  ln10 <- log(10)

  old <- graphics::par(no.readonly = TRUE)
  on.exit({
    graphics::layout(1L)
    graphics::par(old[c("mar", "oma", "mgp", "las")])
  })
  graphics::layout(matrix(c(2L, 0L, 1L, 3L), 2L, byrow = TRUE), widths = c(4, 1.2),
                   heights = c(1.2, 4))
  # The left margin holds the rate labels written across (las = 1) and the
  # axis title beyond them.
  graphics::par(mar = c(4.1, 5.6, 0.5, 0.5), oma = c(0, 0, if (is.null(main)) 0 else 2, 0))
  args <- utils::modifyList(list(x = at0 / ln10, y = at1 / ln10, z = dens, levels = thresholds,
                                 labels = paste0(format(100 * sort(levels, decreasing = TRUE)),
                                                 "%"),
                                 xlab = "0-to-1 rate (log scale)", ylab = "1-to-0 rate (log scale)",
                                 axes = FALSE, col = "grey20", labcex = 0.7),
                            dots)
  ylab <- args$ylab
  args$ylab <- ""
  do.call(graphics::contour, args)
  graphics::title(ylab = ylab, line = 4.2)
  .logAxis(1L, range(at0) / ln10)
  .logAxis(2L, range(at1) / ln10)
  graphics::box()
  if (!is.null(legend)) {
    .drawLegend(legend, bty = "n", cex = 0.8, lty = 1, col = args$col[1L],
                legend = if (partial) "highest-density regions (share of the mass shown)"
                         else "highest-density regions (posterior mass)")
  }
  graphics::par(mar = c(0.5, 5.6, 0.5, 0.5))
  plot(at0 / ln10, marg0 * ln10, type = "l", lwd = 2, col = "grey20", axes = FALSE, xlab = "",
       ylab = "", xaxs = "i", ylim = c(0, max(marg0 * ln10) * 1.05), yaxs = "i")
  graphics::mtext("marginal", side = 2, line = 1, cex = 0.7)
  besideText <- function(k) {
    sprintf("P(%s < %s) = %s", c("rate0to1", "rate1to0")[k],
            format(signif(exp(window[[k]][1L]), 2)), format(signif(beside[k], 2)))
  }
  if (beside[1L] > 0.01) graphics::mtext(besideText(1L), side = 3, line = -1.2, adj = 0.02, cex = 0.7)
  graphics::par(mar = c(4.1, 0.5, 0.5, 0.5))
  plot(marg1 * ln10, at1 / ln10, type = "l", lwd = 2, col = "grey20", axes = FALSE, xlab = "",
       ylab = "", yaxs = "i", xlim = c(0, max(marg1 * ln10) * 1.05), xaxs = "i")
  graphics::mtext("marginal", side = 1, line = 1, cex = 0.7)
  if (beside[2L] > 0.01) graphics::mtext(besideText(2L), side = 1, line = 2.2, cex = 0.6)
  if (!is.null(main)) graphics::mtext(main, side = 3, outer = TRUE, line = 0.5, font = 2)
  invisible(x)
}

# An axis of log10 values labelled with the rates: powers of ten, and 2 and 5
# times them when the range spans less than three decades.
.logAxis <- function(side, range) {
  k <- seq(floor(range[1L]), ceiling(range[2L]))
  at <- if (diff(range) < 3) log10(as.vector(outer(c(1, 2, 5), 10^k))) else k
  at <- at[at >= range[1L] & at <= range[2L]]
  labels <- vapply(signif(10^at, 2), format, "", scientific = max(abs(k)) > 3)
  graphics::axis(side, at = at, labels = labels, las = 1)
}
