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
#' largest errors are split in four until the estimated relative error of the
#' evidence and of both posterior means is below `tolerance` (for every tree
#' of a sample). The region is bounded so that the posterior mass left out is
#' below 1e-8: the likelihood never exceeds its maximum, so the mass beyond
#' the bounds is at most the prior mass beyond them times the ratio of the
#' maximum likelihood to the evidence; the bounds are the prior quantiles
#' that make this product small enough (they are widened and the integral
#' redone when the ratio found turns out larger than assumed). Quadrature
#' nodes are evaluated in batches, each batch on all trees in one call of the
#' compiled code. A tree of 1000 tips takes about a second.
#'
#' @section Tree samples:
#' For a sample of trees, `treeWeights = "equal"` averages the posteriors of
#' the trees, each with weight 1 / (number of trees). This is what
#' [sampleRates()] approximates by picking a tree at random in every
#' iteration, closely when the trees' posteriors are alike (as for a
#' posterior sample of trees) and the sampler mixes well within each tree.
#' `treeWeights = "evidence"` weights every tree by its evidence (the
#' marginal likelihood of the tip states on it): the posterior of the rates
#' when the tree is a parameter too, with the sample as its prior. The log
#' evidence of every tree is returned either way.
#'
#' @section Choosing the prior:
#' The rates are per unit of branch length, so the prior must be on the
#' time scale of the tree. Gamma(1, 1) expects about one change per unit of
#' branch length: sensible for trees scaled to a height near 1, but on a tree
#' dated in millions of years it expects thousands of changes, far more than
#' the tips can show, and the posterior keeps a long ridge of large rates.
#' A prior with a mean of about one change over the height of the tree,
#' `c(shape = 1, rate = H)` for a tree of height `H`, lets the data speak on
#' any time scale. A message says so when the prior's mean rate times the
#' tree's total length exceeds ten times the number of tips.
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
#'   \item{massOutside}{an upper bound on the posterior mass outside the
#'     region integrated;}
#'   \item{error, evaluations, converged}{the estimated relative error, the
#'     number of nodes per tree, and whether `tolerance` was met;}
#'   \item{prior, root, rootDistribution, levels, nTrees, nTips, call}{the
#'     settings.}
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
posteriorRates <- function(trees, x, prior = c(shape = 1, rate = 1), root = "equal",
                           treeWeights = c("equal", "evidence"), tolerance = 1e-4,
                           maxEvaluations = 2e5, threads = NULL, cluster = NULL) {
  call <- match.call()
  prior <- .checkPrior(prior)
  treeWeights <- .checkChoice(treeWeights, c("equal", "evidence"), "treeWeights")
  tolerance <- .checkNumber(tolerance, "tolerance", lower = 0, strict = TRUE)
  maxEvaluations <- .checkNumber(maxEvaluations, "maxEvaluations", lower = 1000)
  .checkRootForm(root)
  sample <- .coreTreeSample(trees, "trees")
  trait <- .coreTraitSample(x, sample)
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
  .adviseOnPrior(prior, sample)

  logf <- function(phi) .logIntegrand(layout, prior, phi)
  seeds <- .posteriorSeeds(layout, prior, sample)
  excess <- seeds$excess
  repeat {
    box <- .rateBox(prior, excess)
    quad <- .quadratureFromSeeds(logf, box, seeds, tolerance, maxEvaluations)
    # The ratio of the largest likelihood to the evidence, from the nodes.
    loglik <- quad$logf - .logPriorPhi(prior, quad$nodes)
    found <- max(apply(loglik, 2L, max, na.rm = TRUE) - quad$logZ)
    if (found <= excess || excess > 700) break
    excess <- found + 3
  }
  if (!quad$converged) {
    warning("the quadrature stopped at ", quad$evaluations, " nodes with an estimated ",
            "relative error of ", signif(quad$error, 2), " (aimed at ", tolerance, "): ",
            "raise `maxEvaluations` or `tolerance`", call. = FALSE)
  }
  .posteriorResult(quad, box, excess, treeWeights, prior, rootChoice, layout, trait, sample,
                   call)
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

# ---- bounds and starting cuts ------------------------------------------------

# The box in log rates outside which the posterior mass is below 1e-8 when
# the largest likelihood exceeds the evidence by at most exp(excess): each of
# the four prior tails left out holds at most 1e-8 / 4 / exp(excess).
.rateBox <- function(prior, excess) {
  logTail <- log(1e-8 / 4) - excess
  bounds <- function(shape, rate) {
    lo <- stats::qgamma(logTail, shape, rate, log.p = TRUE)
    loLog <- if (lo > 1e-300) log(lo) else (logTail + lgamma(shape + 1)) / shape - log(rate)
    hi <- stats::qgamma(logTail, shape, rate, lower.tail = FALSE, log.p = TRUE)
    pmin(pmax(c(loLog, log(hi)), -700), 700)
  }
  c(bounds(prior[[1L]], prior[[2L]]), bounds(prior[[3L]], prior[[4L]]))
}

# The prior mass outside the box times exp(excess): a bound on the
# posterior mass left out.
.massOutside <- function(prior, box, excess) {
  tails <- function(lo, hi, shape, rate) {
    stats::pgamma(exp(lo), shape, rate) + stats::pgamma(exp(hi), shape, rate, lower.tail = FALSE)
  }
  exp(excess) * (tails(box[1L], box[2L], prior[[1L]], prior[[2L]]) +
                   tails(box[3L], box[4L], prior[[3L]], prior[[4L]]))
}

# Where the posterior of a few trees peaks (in log rates), with the spread
# there: the maximum of the integrand and the maximum of the likelihood, and
# an estimate of log(max likelihood / evidence) from a Laplace approximation.
.posteriorSeeds <- function(layout, prior, sample) {
  trees <- unique(c(1L, (sample$nTrees + 1L) %/% 2L, sample$nTrees))
  seeds <- list()
  excess <- 0
  for (j in trees) {
    one <- layout
    # one tree of the sample: not the layout the workers keep
    one$clusterToken <- NULL
    one$edgeArray <- sample$trees[[j]]$edge
    one$edgeArrayDims <- c(nrow(sample$trees[[j]]$edge), 2L, 1L)
    one$branchLengthMatrix <- layout$branchLengthMatrix[, j, drop = FALSE]
    one$tipStateMatrix <- layout$tipStateMatrix[, j, drop = FALSE]
    if (!is.null(layout$tipWeightArray)) {
      one$tipWeightArray <- layout$tipWeightArray[, , j, drop = FALSE]
    }
    core <- sample$trees[[j]]
    guess <- log(max(1, .fitchScore(core$edge, one$tipStateMatrix[, 1L], core$nTips)) /
                   sum(core$lengths))
    post <- function(p) {
      v <- .logIntegrand(one, prior, matrix(pmin(pmax(p, -700), 700), 1L))
      if (is.finite(v)) -v else 1e300
    }
    lik <- function(p) {
      v <- .gridLogLik(one, exp(pmin(pmax(p[1L], -700), 700)), exp(pmin(pmax(p[2L], -700), 700)))
      if (is.finite(v)) -v else 1e300
    }
    starts <- list(c(guess, guess), log(prior[c(1L, 3L)] / prior[c(2L, 4L)]))
    best <- function(fn) {
      fits <- lapply(starts, function(s) stats::optim(s, fn, method = "BFGS",
                                                      control = list(maxit = 200L)))
      fits[[which.min(vapply(fits, `[[`, 0, "value"))]]
    }
    mapFit <- best(post)
    mlFit <- best(lik)
    for (fit in list(mapFit, mlFit)) {
      h <- tryCatch(stats::optimHess(fit$par, post), error = function(e) matrix(NA, 2L, 2L))
      v <- .invertPositive(h)
      sd <- sqrt(pmax(diag(v), 0))
      sd[!is.finite(sd)] <- 1
      seeds[[length(seeds) + 1L]] <- list(at = fit$par, sd = pmin(pmax(sd, 0.01), 2))
    }
    h <- tryCatch(stats::optimHess(mapFit$par, post), error = function(e) matrix(NA, 2L, 2L))
    logDet <- tryCatch(as.numeric(determinant(h, logarithm = TRUE)$modulus),
                       error = function(e) NA_real_)
    laplace <- -mapFit$value + log(2 * pi) - 0.5 * if (is.finite(logDet)) logDet else 0
    excess <- max(excess, -mlFit$value - laplace)
  }
  list(seeds = seeds, excess = max(excess, 0) + 5)
}

# The adaptive quadrature from a 4 x 4 split of the box, with the
# rectangles around the seeds split down to four standard deviations.
.quadratureFromSeeds <- function(logf, box, seeds, tolerance, maxEvaluations) {
  cuts0 <- seq(box[1L], box[2L], length.out = 5L)[2:4]
  cuts1 <- seq(box[3L], box[4L], length.out = 5L)[2:4]
  # Cuts around the seeds: nested intervals of half-widths 2, 8, 32 sd, so
  # that no peak falls between the nodes of the first rectangles.
  for (s in seeds$seeds) {
    if (!all(is.finite(s$at))) next
    cuts0 <- c(cuts0, s$at[1L] + c(-1, 1) %o% (s$sd[1L] * c(2, 8, 32)))
    cuts1 <- c(cuts1, s$at[2L] + c(-1, 1) %o% (s$sd[2L] * c(2, 8, 32)))
  }
  cuts0 <- .thinCuts(sort(cuts0), box[1:2])
  cuts1 <- .thinCuts(sort(cuts1), box[3:4])
  .adaptiveQuadrature(logf, box, cuts0, cuts1, tolerance, maxEvaluations)
}

# Drops cuts closer than 1e-3 of the box to the one before.
.thinCuts <- function(cuts, range) {
  cuts <- cuts[cuts > range[1L] & cuts < range[2L]]
  if (length(cuts) < 2L) return(cuts)
  keep <- c(TRUE, diff(cuts) > 1e-3 * diff(range))
  cuts[keep]
}

# ---- the result ----------------------------------------------------------------

.posteriorResult <- function(quad, box, excess, treeWeights, prior, rootChoice, layout, trait,
                             sample, call) {
  nTrees <- ncol(quad$logf)
  logZ <- quad$logZ
  top <- max(logZ)
  mix <- if (treeWeights == "equal") rep(1 / nTrees, nTrees) else exp(logZ - top) / sum(exp(logZ - top))
  perTree <- exp(sweep(quad$logf, 2L, logZ))
  perTree[!is.finite(perTree)] <- 0
  density <- as.vector(perTree %*% mix)
  marg <- .rectMarginals(quad$rects, density)
  # Node masses, per tree and mixed; shared edge nodes merged.
  w <- marg$mass / density
  w[!is.finite(w)] <- 0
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
  structure(list(
    grid = grid,
    gridByTree = byTree,
    logEvidence = top + log(mean(exp(logZ - top))) + trait$logScale,
    treeLogEvidence = logZ + trait$logScale,
    treeWeights = mix,
    treeWeighting = treeWeights,
    massOutside = .massOutside(prior, box, excess),
    error = quad$error,
    evaluations = quad$evaluations,
    converged = quad$converged,
    quadrature = list(rects = quad$rects, density = density, g0 = marg$g0, g1 = marg$g1,
                      box = box),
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
    lo <- q$rects[, 2L * k - 1L]
    hi <- q$rects[, 2L * k]
    g <- if (k == 1L) q$g0 else q$g1
    tail <- if (length(above)) {
      1 - .marginalCdf(log(above), lo, hi, g) / .marginalCdf(max(hi), lo, hi, g)
    }
    c(mean = m, sd = s, exp(.marginalQuantile(probs, lo, hi, g)), pmin(pmax(tail, 0), 1))
  })
  tab <- as.data.frame(do.call(rbind, rows))
  names(tab) <- c("mean", "sd", .quantileNames(probs),
                  if (length(above)) paste0("P(> ", vapply(above, format, ""), ")"))
  rownames(tab) <- c("rate0to1", "rate1to0")
  tab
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
                 treeWeighting = object$treeWeighting),
            class = "summary.posteriorRates")
}

#' @rdname posteriorRates
#' @param digits The number of significant digits printed.
#' @export
print.summary.posteriorRates <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Posterior of the two rates by numerical integration over", x$nTrees,
      if (x$nTrees == 1L) "tree" else "trees", "of",
      .describeTips(x$nTips, x$unknownTips, "tips"), "\n")
  cat("Trait:", .describeLevels(x$levels), "   Root:", x$root, "\n\n")
  print(x$statistics, digits = digits)
  cat("\nlog evidence:", format(x$logEvidence, digits = digits + 3L), "\n")
  invisible(x)
}

#' @rdname posteriorRates
#' @export
print.posteriorRates <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Posterior of the two rates by numerical integration over", x$nTrees,
      if (x$nTrees == 1L) "tree" else "trees", "of",
      .describeTips(x$nTips, x$unknownTips, "tips"), "\n")
  cat("Trait:", .describeLevels(x$levels), "\n")
  cat(sprintf("Prior: rate0to1 ~ Gamma(%s, %s), rate1to0 ~ Gamma(%s, %s) (shape, rate)\n",
              format(x$prior[[1L]]), format(x$prior[[2L]]), format(x$prior[[3L]]),
              format(x$prior[[4L]])))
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
  cat("log evidence:", format(x$logEvidence, digits = digits + 3L), "\n\n")
  print(.posteriorTable(x, c(0.025, 0.5, 0.975)), digits = digits)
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
    r <- .marginalQuantile(c(0.0005, 0.9995), q$rects[, 2L * k - 1L], q$rects[, 2L * k], g)
    r + c(-1, 1) * 0.08 * diff(r) + c(-0.05, 0.05)
  })
  n <- 120L
  at0 <- seq(window[[1L]][1L], window[[1L]][2L], length.out = n)
  at1 <- seq(window[[2L]][1L], window[[2L]][2L], length.out = n)
  pts <- expand.grid(a = at0, b = at1)
  dens <- matrix(.jointDensity(pts$a, pts$b, q$rects, q$density), n, n)
  cell <- diff(at0[1:2]) * diff(at1[1:2])
  sorted <- sort(as.vector(dens), decreasing = TRUE)
  enclosed <- cumsum(sorted) * cell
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
                legend = "highest-density regions (posterior mass)")
  }
  graphics::par(mar = c(0.5, 5.6, 0.5, 0.5))
  plot(at0 / ln10, marg0 * ln10, type = "l", lwd = 2, col = "grey20", axes = FALSE, xlab = "",
       ylab = "", xaxs = "i", ylim = c(0, max(marg0 * ln10) * 1.05), yaxs = "i")
  graphics::mtext("marginal", side = 2, line = 1, cex = 0.7)
  graphics::par(mar = c(4.1, 0.5, 0.5, 0.5))
  plot(marg1 * ln10, at1 / ln10, type = "l", lwd = 2, col = "grey20", axes = FALSE, xlab = "",
       ylab = "", yaxs = "i", xlim = c(0, max(marg1 * ln10) * 1.05), xaxs = "i")
  graphics::mtext("marginal", side = 1, line = 1, cex = 0.7)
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
