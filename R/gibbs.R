#' Gibbs sampler of the two rates over a sample of trees
#'
#' Samples the posterior distribution of the 0-to-1 and the 1-to-0 rate under
#' independent gamma priors, averaging over a sample of trees (for example a
#' posterior sample of trees from a Bayesian phylogenetic analysis). Every
#' iteration picks one tree of the sample at random, draws a stochastic mapping
#' of the trait on it at the current rates (see [simulateMappings()]), and
#' draws each rate from its gamma full conditional: shape = prior shape +
#' number of changes out of the state, rate = prior rate + time spent in the
#' state.
#'
#' The root distribution is held fixed during a run. With `root =
#' "stationary"` it is the stationary distribution of the chain at the
#' starting rates `start` (it cannot follow the rates from one iteration to
#' the next); to use the stationary distribution at the maximum-likelihood
#' rates, pass `start = coef(fitTwoState(tree, x))`.
#'
#' All random numbers come from R's generator: [set.seed()] or `seed`
#' reproduce a run.
#'
#' @param trees A sample of trees (`"multiPhylo"`, or a list of `"phylo"`),
#'   or one `"phylo"`. Every tree must be rooted, strictly bifurcating, with
#'   branch lengths and the same tip labels (in any tip order).
#' @param x The trait, as in [twoStateLogLik()]; it is matched to the tips of
#'   every tree by label.
#' @param prior Gamma priors of the rates: `c(shape, rate)` for both rates
#'   (default: exponential with mean 1), or four numbers
#'   `c(shape0to1, rate0to1, shape1to0, rate1to0)`; all positive. The prior
#'   mean of a rate is shape / rate, in the units of the branch lengths.
#' @param iterations The total number of iterations, burn-in included.
#' @param burnIn The number of first iterations that are not recorded.
#' @param thin Record every `thin`-th iteration after the burn-in (the first
#'   recorded is iteration `burnIn`, counted from 0); `floor((iterations -
#'   burnIn) / thin)` iterations are recorded.
#' @param start Starting rates `c(rate0to1, rate1to0)`, both positive, or a
#'   fit of [fitTwoState()]; by default the prior means.
#' @param root The root distribution: `"equal"`, `"stationary"` (at `start`,
#'   see Details) or two weights `c(p0, p1)`.
#' @param seed `NULL` to draw from R's current random stream, or a number
#'   passed to [set.seed()] before the run.
#' @return An object of class `"twoStateGibbs"`: a list with `chains` (a list
#'   holding one data frame per chain, one row per recorded iteration, columns
#'   `iteration` (counted from 0), `tree` (the tree used, counted from 1),
#'   `logPosterior` (the complete-data log posterior of the new rates, up to a
#'   constant), `rate0to1`, `rate1to0`, and the statistics of the iteration's
#'   mapping `count0to1`, `count1to0`, `time0`, `time1`), and the settings of
#'   the run (`prior`, `start`, `root`, `rootDistribution`, `iterations`,
#'   `burnIn`, `thin`, `levels`, `nTrees`, `nTips`, `call`). It has methods for
#'   [print()], [summary()], [plot()] and [coda::as.mcmc()].
#' @seealso [fitTwoState()], [coda::effectiveSize()].
#' @examples
#' set.seed(2)
#' post <- sampleRates(exampleTrees[1:5], exampleTrait, iterations = 600,
#'                     burnIn = 100, thin = 5)
#' post
#' summary(post)
#' plot(post)
#' chain <- coda::as.mcmc(post)
#' coda::effectiveSize(chain)
#' @export
sampleRates <- function(trees, x, prior = c(shape = 1, rate = 1), iterations = 10000L,
                        burnIn = 1000L, thin = 10L, start = NULL, root = "equal",
                        seed = NULL) {
  call <- match.call()
  prior <- .checkPrior(prior)
  iterations <- .checkCount(iterations, "iterations", min = 1L)
  burnIn <- .checkCount(burnIn, "burnIn", min = 0L)
  thin <- .checkCount(thin, "thin", min = 1L)
  if (burnIn >= iterations) {
    .abort("`burnIn` (", burnIn, ") must be smaller than `iterations` (", iterations, ")")
  }
  if ((iterations - burnIn) %/% thin < 1L) {
    .abort("`thin` (", thin, ") leaves nothing to record after the burn-in: make ",
           "`iterations` - `burnIn` at least `thin`")
  }
  if (is.null(start)) start <- prior[c(1L, 3L)] / prior[c(2L, 4L)]
  start <- .checkRates(start, "start", positive = TRUE)
  seed <- .checkSeed(seed)
  spec <- .rootSpec(root)
  rootDistribution <- .rootDistribution(spec, start[[1L]], start[[2L]])
  sample <- .coreTreeSample(trees, "trees")
  trait <- .coreTraitSample(x, sample)
  data <- .gibbsData(sample, trait, rootDistribution, prior)
  for (i in seq_len(sample$nTrees)) {
    core <- sample$trees[[i]]
    .checkPossible(list(edge = core$edge, states = trait$tipStateMatrix[, i],
                        lengths = core$lengths, rates = start,
                        rootDistribution = rootDistribution),
                   if (sample$nTrees > 1L) paste("tree", i, "of `trees`") else "`trees`")
  }
  run <- .runChain(data, start, iterations, burnIn, thin, seed = seed)
  structure(list(
    chains = list(run$trace),
    prior = prior,
    start = start,
    root = spec,
    rootDistribution = rootDistribution,
    iterations = iterations,
    burnIn = burnIn,
    thin = thin,
    levels = trait$levels,
    nTrees = sample$nTrees,
    nTips = sample$nTips,
    call = call
  ), class = "twoStateGibbs")
}

# Everything a chain run needs, in the core's layout.
.gibbsData <- function(sample, trait, rootDistribution, prior) {
  list(edgeArray = sample$edgeArray, edgeArrayDims = sample$edgeArrayDims,
       branchLengthMatrix = sample$branchLengthMatrix,
       tipStateMatrix = trait$tipStateMatrix, rootDistribution = rootDistribution,
       prior = prior)
}

.checkSeed <- function(seed, arg = "seed") {
  if (is.null(seed)) return(NULL)
  if (is.numeric(seed) && length(seed) == 1L && is.finite(seed)) return(seed)
  if (is.integer(seed) && length(seed) > 1L && !anyNA(seed)) return(seed)
  .abort(.q(arg), " must be NULL, a single number for set.seed(), or a saved .Random.seed")
}

# Puts R's generator where a run starts: NULL leaves it as it is, a number is
# passed to set.seed(), an integer vector is a saved `.Random.seed` (a stream,
# e.g. from parallel::nextRNGStream()) and is restored as it is.
.useSeed <- function(seed) {
  if (is.null(seed)) return(invisible())
  if (length(seed) == 1L) {
    set.seed(seed)
  } else {
    assign(".Random.seed", seed, envir = globalenv())
  }
  invisible()
}

.traceNames <- c("iteration", "tree", "logPosterior", "rate0to1", "rate1to0", "count0to1",
                 "count1to0", "time0", "time1")

# One chain: `iterations` iterations from `start`, recording iterations
# burnIn, burnIn + thin, ... (counted from 0), floor((iterations - burnIn) /
# thin) of them, exactly as one call of the core with these settings would.
#
# The core runs the chain in chunks of `chunkSize` iterations, each recording
# every iteration and continuing from the last rates of the one before; the
# state of the chain is the pair of rates and R's random stream, which the
# chunks share, so the draws are those of a single run.  `onChunk(done,
# total)` is called after every chunk (for progress and interrupts).
#
# Returns list(trace = data frame with the columns .traceNames, lastRates =
# the rates after the last iteration, rngState = R's .Random.seed at the end).
.runChain <- function(data, start, iterations, burnIn, thin, seed = NULL, chunkSize = 10000L,
                      onChunk = NULL) {
  .useSeed(seed)
  nKeep <- (iterations - burnIn) %/% thin
  kept <- vector("list", 0L)
  rates <- as.numeric(start)
  done <- 0L
  while (done < iterations) {
    size <- as.integer(min(chunkSize, iterations - done))
    trace <- .callGibbs(data, rates, size, 0L, 1L)
    rates <- trace[size, 4:5]
    it <- done + trace[, 1L]
    keep <- it >= burnIn & (it - burnIn) %% thin == 0 & (it - burnIn) %/% thin < nKeep
    if (any(keep)) {
      part <- trace[keep, , drop = FALSE]
      part[, 1L] <- it[keep]
      kept[[length(kept) + 1L]] <- part
    }
    done <- done + size
    if (!is.null(onChunk)) onChunk(done, iterations)
  }
  trace <- if (length(kept)) do.call(rbind, kept) else matrix(numeric(0), 0L, 9L)
  colnames(trace) <- .traceNames
  trace <- as.data.frame(trace)
  trace$iteration <- as.integer(trace$iteration)
  trace$tree <- as.integer(trace$tree)
  list(trace = trace, lastRates = stats::setNames(rates, c("rate0to1", "rate1to0")),
       rngState = get0(".Random.seed", envir = globalenv(), inherits = FALSE))
}

#' Convert a Gibbs sample to coda
#'
#' @param x A result of [sampleRates()].
#' @param vars The columns of the trace to keep (see [sampleRates()]); by
#'   default the two rates.
#' @param ... Not used.
#' @return An [coda::mcmc()] object (an [coda::mcmc.list()] when the result
#'   holds several chains) whose iterations are those of the trace, counted
#'   from 0.
#' @examples
#' set.seed(3)
#' post <- sampleRates(exampleTrees[1:3], exampleTrait, iterations = 300,
#'                     burnIn = 50, thin = 5)
#' chain <- coda::as.mcmc(post)
#' summary(chain)
#' @importFrom coda as.mcmc
#' @method as.mcmc twoStateGibbs
#' @export
as.mcmc.twoStateGibbs <- function(x, vars = c("rate0to1", "rate1to0"), ...) {
  bad <- setdiff(vars, .traceNames)
  if (length(bad)) {
    .abort("`vars` names columns that the trace does not have (", .listSome(bad), "); ",
           "choose from ", .listSome(.traceNames, 9L))
  }
  chains <- lapply(x$chains, function(trace) {
    if (!nrow(trace)) .abort("the sample holds no recorded iterations")
    coda::mcmc(as.matrix(trace[, vars, drop = FALSE]), start = trace$iteration[1L],
               thin = x$thin)
  })
  if (length(chains) == 1L) chains[[1L]] else coda::mcmc.list(chains)
}

.allDraws <- function(x) do.call(rbind, x$chains)

#' @export
print.twoStateGibbs <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  draws <- .allDraws(x)
  cat("Gibbs sample of the two rates over", x$nTrees, if (x$nTrees == 1L) "tree" else "trees",
      "of", x$nTips, "tips\n")
  cat("Trait:", .describeLevels(x$levels), "\n")
  cat(sprintf("Iterations: %d (burn-in %d, thinning %d), %d recorded in %d chain%s\n",
              x$iterations, x$burnIn, x$thin, nrow(draws), length(x$chains),
              if (length(x$chains) > 1L) "s" else ""))
  cat(sprintf("Prior: rate0to1 ~ Gamma(%s, %s), rate1to0 ~ Gamma(%s, %s) (shape, rate)\n",
              format(x$prior[[1L]]), format(x$prior[[2L]]), format(x$prior[[3L]]),
              format(x$prior[[4L]])))
  cat("Root:", .describeRoot(x$root, x$rootDistribution),
      if (identical(x$root, "stationary")) "at the starting rates", "\n\n")
  cat("Posterior means:\n")
  print(colMeans(draws[, c("rate0to1", "rate1to0", "count0to1", "count1to0"), drop = FALSE]),
        digits = digits)
  invisible(x)
}

#' @export
summary.twoStateGibbs <- function(object, vars = c("rate0to1", "rate1to0", "count0to1",
                                                   "count1to0"),
                                  probs = c(0.025, 0.25, 0.5, 0.75, 0.975), ...) {
  chain <- as.mcmc.twoStateGibbs(object, vars = vars)
  draws <- as.matrix(chain)
  if (!is.matrix(draws)) draws <- matrix(draws, ncol = length(vars))
  colnames(draws) <- vars
  quantiles <- t(apply(draws, 2L, stats::quantile, probs = probs, names = FALSE))
  colnames(quantiles) <- paste0(as.character(100 * probs), "%")
  table <- data.frame(mean = colMeans(draws), sd = apply(draws, 2L, stats::sd), quantiles,
                      ess = coda::effectiveSize(chain), check.names = FALSE,
                      row.names = vars)
  treeUse <- table(factor(.allDraws(object)$tree, levels = seq_len(object$nTrees)))
  structure(list(statistics = table, samples = nrow(draws), nChains = length(object$chains),
                 treeUse = treeUse, levels = object$levels, prior = object$prior,
                 root = .describeRoot(object$root, object$rootDistribution)),
            class = "summary.twoStateGibbs")
}

#' @export
print.summary.twoStateGibbs <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Gibbs sample of the two rates:", x$samples, "draws in", x$nChains,
      if (x$nChains > 1L) "chains" else "chain", "\n")
  cat("Trait:", .describeLevels(x$levels), "   Root:", x$root, "\n\n")
  print(x$statistics, digits = digits)
  cat("\n(ess: effective sample size, coda::effectiveSize)\n")
  invisible(x)
}

#' @export
plot.twoStateGibbs <- function(x, ...) {
  old <- graphics::par(mfrow = c(2L, 2L), mar = c(4.1, 4.1, 2.1, 1.1))
  on.exit(graphics::par(old))
  colours <- if (length(x$chains) == 1L) "grey25" else
    grDevices::hcl.colors(length(x$chains), "Dark 3")
  for (v in c("rate0to1", "rate1to0")) {
    label <- if (v == "rate0to1") "0-to-1 rate" else "1-to-0 rate"
    range <- range(unlist(lapply(x$chains, `[[`, v)))
    plot(NA, xlim = range(unlist(lapply(x$chains, `[[`, "iteration"))), ylim = range,
         xlab = "iteration", ylab = label, main = paste("Trace of the", label), ...)
    for (k in seq_along(x$chains)) {
      graphics::lines(x$chains[[k]]$iteration, x$chains[[k]][[v]], col = colours[k])
    }
    densities <- lapply(x$chains, function(trace) stats::density(trace[[v]], from = 0))
    plot(NA, xlim = range(unlist(lapply(densities, `[[`, "x"))),
         ylim = c(0, max(unlist(lapply(densities, `[[`, "y")))),
         xlab = label, ylab = "density", main = paste("Posterior of the", label), ...)
    for (k in seq_along(densities)) graphics::lines(densities[[k]], col = colours[k], lwd = 2)
  }
  invisible(x)
}
