#' Sampler of the two rates over a sample of trees
#'
#' Samples the posterior distribution of the 0-to-1 and the 1-to-0 rate under
#' independent gamma priors, averaging over a sample of trees (for example a
#' posterior sample of trees from a Bayesian phylogenetic analysis). Every
#' iteration picks one tree of the sample at random and ends with the Gibbs
#' step: a stochastic mapping of the trait on the tree at the current rates
#' (see [simulateMappings()]), then each rate drawn from its gamma full
#' conditional (shape = prior shape + number of changes out of the state,
#' rate = prior rate + time spent in the state). By default (`method =
#' "mixed"`) the rates are first moved by Metropolis-Hastings steps on the
#' exact likelihood of the tip states, which the mapping does not enter.
#'
#' @section Why the default mixes and the Gibbs step alone may not:
#' Given a mapping with many changes, the rates' gamma full conditional is
#' narrow (a spread of about one over the square root of the number of
#' changes), and given the rates the next mapping has about as many changes:
#' the Gibbs step alone (`method = "gibbs"`) moves in small steps whenever the
#' posterior reaches rates at which a mapping has hundreds of changes. On
#' trees dated in millions of years with a vague prior such rates are common:
#' the posterior often has a low-rate mode near the maximum-likelihood rates
#' and a ridge of large rates whose ratio matches the tip frequencies, and
#' the Gibbs step alone cannot cross between them in any practical run
#' (while it reports large effective sizes from within one of them).
#'
#' The mixed kernel adds, in every iteration before the Gibbs step, rounds
#' of Metropolis-Hastings moves of the log rates on the tree's marginal
#' likelihood (the pruning pass, cheap next to a mapping). A round is one
#' local move, chosen at random between a random walk shaped like the
#' posterior and a move that multiplies both rates by one factor (along the
#' ridge), then an independence move from a grid approximation of the
#' posterior (30 x 30 cells over the log rates, computed once per run from
#' up to ten trees of the sample, mixed with 10% uniform mass over the grid;
#' the same proposal for every tree and chain). One round is made per
#' iteration where a mapping is cheap; where it is expensive (a mapping with
#' many changes, at large rates on a long tree) more rounds, up to 20, cost
#' little next to it and bring the rates close to an independent draw
#' before every mapping. The step sizes are tuned, and the number of rounds
#' is chosen from the expected size of the burn-in's mappings, during the
#' burn-in only, so the recorded part of the run is one fixed Markov kernel
#' (the choice depends on the draws, never on timings: a seed gives the same
#' run everywhere). Given the tree of an iteration, each move leaves that
#' tree's posterior invariant, and so do the mapping and the gamma draws that
#' follow: the kernel has the Gibbs step's target (see the source of the
#' kernel for the argument). The trace keeps the Gibbs step's columns: the
#' mapping is drawn at the rates the moves reached. The acceptance rates of
#' the three moves after the burn-in are in the result and its print, the
#' rounds per iteration in `tuning`. Tips of uncertain state (tip weights)
#' enter the moves' likelihood as in [twoStateLogLik()], and their states
#' are drawn in every mapping, as in the Gibbs step alone. The mixed kernel's
#' mappings draw a branch change by change where uniformization would expect
#' more than 50 jumps on it (as [simulateMappings()] does), so on a tree in
#' fine time units, or at rates far apart, an iteration costs about the real
#' changes of its mapping whatever rates the moves reach; the Gibbs step
#' alone keeps uniformization and refuses starting rates that expect more
#' than a million jumps on a branch.
#'
#' With a tree sample the tree is drawn independently of the state in every
#' iteration, by both methods; the chain then follows, closely when the
#' trees' posteriors are alike and the kernel mixes within each tree, the
#' average of the trees' posteriors that [posteriorRates()] computes exactly
#' with `treeWeights = "equal"`.
#'
#' @section Starting points and diagnostics:
#' By default (`start = NULL`) the chains start at the maximum-likelihood
#' rates of the first tree (a rate at its boundary, or beyond any sensible
#' scale, is moved to within 1/100 and 1000 times the parsimony rate, the
#' Fitch score over the total branch length). With several chains, chain 1
#' starts at `start` (given or default) and the others at points spread
#' around it on the log scale, about three posterior standard deviations out
#' (at least a factor 3, at most 100, by the grid approximation), so that
#' agreeing chains mean something (`starts` in the result). [summary()] and
#' [print()] of a run warn when the effective sample size of a rate is below
#' 100, or with several chains when a potential scale reduction factor
#' exceeds 1.05.
#'
#' The root distribution is held fixed during a run. With `root =
#' "stationary"` it is the stationary distribution of the chain at the
#' starting rates `start` (it cannot follow the rates from one iteration to
#' the next).
#'
#' @section Choosing the prior:
#' The prior is on the time scale of the branch lengths. The default
#' gamma(1, 1) expects about one change per unit of branch length: on a tree in
#' millions of years that is thousands of changes, far more than the tips can
#' show, and the posterior keeps mass at large rates that only the prior
#' bounds. A message says so when the prior's mean rate times the total
#' branch length exceeds ten times the number of tips, and names a prior with
#' a mean of one change over the tree's height, `c(shape = 1, rate = H)` for a
#' tree of height `H`. Whatever the prior, [posteriorRates()] gives the exact
#' posterior to compare with.
#'
#' @section Long runs:
#' The run goes in chunks of about 1% of its iterations (at least 500, and at
#' least twice the number of trees); with `progress = TRUE` a text bar on the
#' standard error stream moves after every chunk. The chain carries over
#' exactly from one chunk to the next, so the draws are the same with and
#' without the bar. A run can be stopped from the console (Esc, or Ctrl-C):
#' the interrupt reaches the sampler within 256 iterations, nothing of the run
#' is returned, and R's random state is left consistent (see below), so the
#' session goes on as usual.
#'
#' @section Several chains and clusters:
#' With `chains = k` the sampler runs `k` independent chains (from the
#' starting points described above),
#' one after another in this session or, with `cluster`, at the same time on
#' the workers of a [parallel::makeCluster()] cluster (cores of this machine,
#' or R sessions on other hosts of a socket cluster). The package is loaded on
#' every worker, first from the library paths of this session (those that
#' exist there), and must be of the same version there. The workers take
#' chunks of the chains in rounds of about a second, and the bar moves after
#' every round. The result does not depend on the cluster, its size, or the
#' chunks: chain `i` is the same in every case.
#'
#' An interrupt stops a cluster run at once in this session, and the workers
#' are idle again when their chunk is done (within about a second), but the
#' results of that last round stay unread on the cluster's connections, so
#' \pkg{parallel} can no longer pair the cluster's answers with its calls:
#' make a new cluster (`parallel::stopCluster(cl); cl <-
#' parallel::makeCluster(...)`). A later run on the old cluster stops with a
#' message that says so.
#'
#' @section Random numbers:
#' With one chain and no cluster, the run draws from R's current generator
#' like any R function: `seed = NULL` continues the current stream, a number
#' is the same as calling `set.seed(seed)` before the run, and a saved
#' `.Random.seed` is put back before the run; afterwards R's stream stands
#' where the run ended (after an interrupt, where it stopped).
#'
#' With several chains or a cluster, chain `i` runs on its own L'Ecuyer-CMRG
#' stream (`RNGkind("L'Ecuyer-CMRG", "Inversion", "Rejection")`): stream 1 is
#' the state that `set.seed(seed)` gives under that generator, and every
#' further stream comes from the one before by [parallel::nextRNGStream()],
#' as [parallel::clusterSetRNGStream()] makes them. `seed` may also be such a
#' stream (a 7-number `.Random.seed` of L'Ecuyer-CMRG), taken as stream 1.
#' With `seed = NULL` the number is drawn from R's current stream by one call
#' of `sample.int(.Machine$integer.max, 1)`. Apart from that one draw, R's
#' random state (generator kinds and `.Random.seed`, or its absence) is the
#' same after the run as before it, also after an error or an interrupt. The
#' starting states of the streams are kept in the result (`streams`): a run
#' with `seed = post$streams[[i]]`, `start = post$starts[i, ]` and one chain
#' repeats chain `i`.
#'
#' @param trees A sample of trees (`"multiPhylo"`, or a list of `"phylo"`),
#'   or one `"phylo"`. Every tree must be rooted, strictly bifurcating, with
#'   branch lengths and the same tip labels (in any tip order).
#' @param x The trait, as in [twoStateLogLik()]; it is matched to the tips of
#'   every tree by label. Tips of uncertain state (a two-column matrix of tip
#'   weights) have their states drawn in every iteration's mapping.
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
#'   fit of [fitTwoState()]; by default the maximum-likelihood rates of the
#'   first tree (see Starting points and diagnostics). With `method =
#'   "gibbs"`, whose first step maps a tree at `start`, a start too fast for
#'   a stochastic mapping (see [simulateMappings()]) is refused.
#' @param root The root distribution: `"equal"`, `"stationary"` (at `start`,
#'   see Details) or two weights `c(p0, p1)` (taken by name when named by the
#'   trait's values).
#' @param seed `NULL`, a number, or a saved `.Random.seed`: where the random
#'   draws start (see Random numbers).
#' @param chains The number of independent chains.
#' @param cluster `NULL`, or a cluster of package \pkg{parallel} on whose
#'   workers the chains run (see Several chains and clusters).
#' @param progress Show a progress bar (on the standard error stream); by
#'   default only in interactive sessions.
#' @param method `"mixed"` (the default: Metropolis-Hastings moves of the
#'   rates, then the Gibbs step) or `"gibbs"` (the Gibbs step alone, the
#'   sampler of earlier versions, draw for draw).
#' @return An object of class `"twoStateGibbs"`: a list with `chains` (a list
#'   holding one data frame per chain, in the order of their streams, one row per recorded iteration, columns
#'   `iteration` (counted from 0), `tree` (the tree used, counted from 1),
#'   `logPosterior` (the complete-data log posterior of the new rates, up to a
#'   constant), `rate0to1`, `rate1to0`, and the statistics of the iteration's
#'   mapping `count0to1`, `count1to0`, `time0`, `time1`), and the settings of
#'   the run (`method`; for the mixed kernel `acceptance`, the acceptance
#'   rates of the random walk, the ridge move and the independence move after
#'   the burn-in over all chains, `acceptanceByChain`, `tuning`, the step
#'   sizes of each chain after the burn-in and its rounds of moves per
#'   iteration (`rounds`), and `proposal`, the grid of the
#'   independence move; `prior`, `start`, `starts` (the starting rates of
#'   each chain, one row per chain), `root`, `rootDistribution`, `iterations`,
#'   `burnIn`, `thin`, `levels`, `nTrees`, `nTips`, `call`, and `streams`: the
#'   starting states of the chains' L'Ecuyer-CMRG streams, or `NULL` for a
#'   single chain on R's own stream). It has methods for [print()],
#'   [summary()] (with effective sample sizes and, for several chains, the
#'   potential scale reduction factors of [coda::gelman.diag()]), [plot()],
#'   [coda::as.mcmc()] and [coda::as.mcmc.list()].
#' @seealso [fitTwoState()], [coda::effectiveSize()].
#' @examples
#' set.seed(2)
#' post <- sampleRates(exampleTrees[1:5], exampleTrait, iterations = 1100,
#'                     burnIn = 100, thin = 5)
#' post
#' post$acceptance
#' summary(post)
#' plot(post)
#' chain <- coda::as.mcmc(post)
#' coda::effectiveSize(chain)
#'
#' # Three chains for convergence diagnostics, one after another ...
#' post3 <- sampleRates(exampleTrees[1:5], exampleTrait, iterations = 1100,
#'                      burnIn = 100, thin = 5, chains = 3, seed = 1)
#' summary(post3)
#' post3$starts
#'
#' # The exact posterior to compare with (the average of the trees' posteriors).
#' summary(posteriorRates(exampleTrees[1:5], exampleTrait))
#'
#' # The Gibbs step alone, as earlier versions ran it.
#' gibbs <- sampleRates(exampleTrees[1:5], exampleTrait, iterations = 1100,
#'                      burnIn = 100, thin = 5, method = "gibbs", seed = 1)
#' \donttest{
#' # ... or at the same time on two cores; the chains are the same.
#' cl <- parallel::makeCluster(2)
#' post3cl <- sampleRates(exampleTrees[1:5], exampleTrait, iterations = 1100,
#'                        burnIn = 100, thin = 5, chains = 3, seed = 1,
#'                        cluster = cl)
#' parallel::stopCluster(cl)
#' identical(post3$chains, post3cl$chains)
#' }
#' @export
sampleRates <- function(trees, x, prior = c(shape = 1, rate = 1), iterations = 10000L,
                        burnIn = 1000L, thin = 10L, start = NULL, root = "equal",
                        seed = NULL, chains = 1L, cluster = NULL, progress = interactive(),
                        method = c("mixed", "gibbs")) {
  call <- match.call()
  method <- .checkMethod(method)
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
  if (!is.null(start)) start <- .checkRates(start, "start", positive = TRUE, x = x)
  seed <- .checkSeed(seed)
  chains <- .checkCount(chains, "chains", min = 1L)
  if (!is.null(cluster) && !inherits(cluster, "cluster")) {
    .abort("`cluster` must be NULL or a cluster made by parallel::makeCluster(), not ",
           .describeClass(cluster))
  }
  if (!is.null(cluster) && !length(cluster)) .abort("`cluster` has no workers")
  progress <- .checkProgress(progress)
  streamed <- chains > 1L || !is.null(cluster)
  if (streamed) {
    .checkStreamSeed(seed)
    # The chains' streams leave the session's random state as it is now.
    if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
    saved <- .saveRandomState()
    on.exit(.restoreRandomState(saved), add = TRUE)
  }
  if (identical(.checkRootForm(root), "fitzjohn")) {
    .abort("`root` = \"fitzjohn\" is not available in sampleRates(): its weights follow the ",
           "tip states at the current rates, which change at every step of the sampler, ",
           "while the sampler holds the root distribution fixed; use \"equal\", ",
           "\"stationary\" (at `start`) or two weights c(p0, p1)")
  }
  sample <- .coreTreeSample(trees, "trees")
  trait <- .coreTraitSample(x, sample)
  if (isTRUE(trait$uncertain) && method == "mixed" && .weightsAreStates(trait)) {
    # Rows of one positive weight, or of two equal ones, are known and
    # unknown tips: the same posterior as the states, which the kernel takes.
    trait$uncertain <- FALSE
  }
  rootChoice <- .rootSpec(root, levels = trait$levels)
  if (is.null(start)) start <- .defaultStart(sample, trait, rootChoice)
  rootDistribution <- .rootDistribution(rootChoice, start[[1L]], start[[2L]])
  data <- .gibbsData(sample, trait, rootDistribution, prior)
  .adviseOnPrior(prior, sample)
  for (i in seq_len(sample$nTrees)) {
    core <- sample$trees[[i]]
    .checkPossible(list(edge = core$edge, states = trait$tipStateMatrix[, i],
                        lengths = core$lengths, rates = start,
                        rootDistribution = rootDistribution,
                        weights = .uncertainWeights(trait, i)),
                   if (sample$nTrees > 1L) paste("tree", i, "of `trees`") else "`trees`")
  }
  # The mixed kernel's fixed proposal; with several chains its spread also
  # places their starting points.
  proposal <- NULL
  if (method == "mixed" || chains > 1L) {
    layout <- .gridLayout(sample, trait, rootDistribution)
    proposal <- .mixedProposal(layout, prior, start)
  }
  if (method == "mixed") {
    data$method <- "mixed"
    data$proposal <- proposal[c("breaks0", "breaks1", "probs")]
    data$tuning <- .mixedTuning(proposal)
    data$moves <- c(TRUE, TRUE, TRUE)
  }
  starts <- .dispersedStarts(start, chains, sqrt(diag(proposal$cov %||% diag(2))))
  if (method == "gibbs") {
    # The Gibbs kernel's first step maps a tree at the chain's start.
    lengths <- lapply(sample$trees, `[[`, "lengths")
    for (k in seq_len(nrow(starts))) .checkMappable(starts[k, ], lengths, "start", "trees")
  }
  bar <- .progressBar(progress, as.numeric(iterations) * chains)
  on.exit(bar$close(), add = TRUE)
  streams <- NULL
  if (streamed) {
    streams <- .chainStreams(seed, chains)
    runs <- .runChains(data, starts, iterations, burnIn, thin, streams, cluster = cluster,
                       onProgress = function(done, total) bar$update(done))
  } else {
    runs <- list(.runChain(data, start, iterations, burnIn, thin, seed = seed,
                           onChunk = function(done, total) bar$update(done)))
  }
  bar$close()
  acceptance <- NULL
  if (method == "mixed") {
    moves <- Reduce(`+`, lapply(runs, `[[`, "moves"))
    acceptance <- stats::setNames(moves[, 2L] / pmax(moves[, 1L], 1),
                                  c("randomWalk", "ridge", "independence"))
  }
  structure(list(
    chains = lapply(runs, `[[`, "trace"),
    method = method,
    acceptance = acceptance,
    acceptanceByChain = if (method == "mixed") {
      t(vapply(runs, function(r) r$moves[, 2L] / pmax(r$moves[, 1L], 1), numeric(3)))
    },
    tuning = if (method == "mixed") lapply(runs, `[[`, "tuning"),
    proposal = if (method == "mixed") data$proposal,
    prior = prior,
    start = start,
    starts = starts,
    root = rootChoice,
    rootDistribution = rootDistribution,
    iterations = iterations,
    burnIn = burnIn,
    thin = thin,
    levels = trait$levels,
    nTrees = sample$nTrees,
    nTips = sample$nTips,
    unknownTips = .tipKinds(trait$tipWeightArray[, , 1L]),
    call = call,
    streams = streams
  ), class = "twoStateGibbs")
}

# TRUE when every tip weight row is a state (one positive weight) or unknown
# (two equal weights).
.weightsAreStates <- function(trait) {
  w <- trait$tipWeightArray
  if (is.null(w)) return(TRUE)
  w0 <- w[, 1L, , drop = FALSE]
  w1 <- w[, 2L, , drop = FALSE]
  all(w0 == 0 | w1 == 0 | w0 == w1)
}

.checkMethod <- function(method) {
  if (identical(method, c("mixed", "gibbs"))) return("mixed")
  if (!is.character(method) || length(method) != 1L || is.na(method) ||
      !(method %in% c("mixed", "gibbs"))) {
    .abort("`method` must be \"mixed\" (Metropolis-Hastings moves of the rates with the ",
           "Gibbs step, the default) or \"gibbs\" (the Gibbs step alone), not ",
           if (is.character(method)) paste0("\"", paste(method, collapse = "\", \""), "\"")
           else .describeClass(method))
  }
  method
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Everything a chain run needs, in the core's layout.
.gibbsData <- function(sample, trait, rootDistribution, prior) {
  list(edgeArray = sample$edgeArray, edgeArrayDims = sample$edgeArrayDims,
       branchLengthMatrix = sample$branchLengthMatrix,
       tipStateMatrix = trait$tipStateMatrix, rootDistribution = rootDistribution,
       prior = prior, tipWeightArray = if (isTRUE(trait$uncertain)) trait$tipWeightArray)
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

#' @rdname as.mcmc.twoStateGibbs
#' @return `as.mcmc.list()` gives an [coda::mcmc.list()] in every case, with
#'   one element per chain.
#' @importFrom coda as.mcmc.list
#' @method as.mcmc.list twoStateGibbs
#' @export
as.mcmc.list.twoStateGibbs <- function(x, vars = c("rate0to1", "rate1to0"), ...) {
  chains <- as.mcmc.twoStateGibbs(x, vars = vars)
  if (coda::is.mcmc.list(chains)) chains else coda::mcmc.list(chains)
}

.allDraws <- function(x) do.call(rbind, x$chains)

#' @rdname twoStateGibbs-methods
#' @export
print.twoStateGibbs <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  draws <- .allDraws(x)
  cat(.samplerTitle(x), "of the two rates over", x$nTrees,
      if (x$nTrees == 1L) "tree" else "trees", "of",
      .describeTips(x$nTips, x$unknownTips, "tips"), "\n")
  cat("Trait:", .describeLevels(x$levels), "\n")
  cat("Sampler:", .describeSampler(x), "\n")
  cat(sprintf("Iterations: %d (burn-in %d, thinning %d), %d recorded in %d chain%s\n",
              x$iterations, x$burnIn, x$thin, nrow(draws), length(x$chains),
              if (length(x$chains) > 1L) "s" else ""))
  cat(sprintf("Prior: rate0to1 ~ Gamma(%s, %s), rate1to0 ~ Gamma(%s, %s) (shape, rate)\n",
              format(x$prior[[1L]]), format(x$prior[[2L]]), format(x$prior[[3L]]),
              format(x$prior[[4L]])))
  cat("Root:", .describeRoot(x$root, x$rootDistribution),
      if (identical(x$root, "stationary")) "at the starting rates", "\n")
  if (!is.null(x$streams)) cat("Random numbers: one L'Ecuyer-CMRG stream per chain\n")
  cat("\n")
  cat("Posterior means:\n")
  .printSignif(colMeans(draws[, c("rate0to1", "rate1to0", "count0to1", "count1to0"), drop = FALSE]),
               digits = digits)
  .warnDiagnostics(x)
  invisible(x)
}

#' @rdname twoStateGibbs-methods
#' @export
summary.twoStateGibbs <- function(object, vars = c("rate0to1", "rate1to0", "count0to1",
                                                   "count1to0"),
                                  probs = c(0.025, 0.25, 0.5, 0.75, 0.975), ...) {
  chain <- as.mcmc.list.twoStateGibbs(object, vars = vars)
  draws <- as.matrix(chain)
  if (!is.matrix(draws)) draws <- matrix(draws, ncol = length(vars))
  colnames(draws) <- vars
  quantiles <- t(apply(draws, 2L, stats::quantile, probs = probs, names = FALSE))
  colnames(quantiles) <- .quantileNames(probs)
  table <- data.frame(mean = colMeans(draws), sd = apply(draws, 2L, stats::sd), quantiles,
                      ess = coda::effectiveSize(chain), check.names = FALSE,
                      row.names = vars)
  nChains <- length(object$chains)
  if (nChains > 1L) {
    psrf <- t(vapply(vars, function(v) .psrf(chain[, v, drop = FALSE]), numeric(2)))
    table$psrf <- psrf[, 1L]
    table$psrfUpper <- psrf[, 2L]
  }
  treeUse <- table(factor(.allDraws(object)$tree, levels = seq_len(object$nTrees)))
  .warnDiagnostics(object)
  structure(list(statistics = table, samples = nrow(draws), nChains = nChains,
                 treeUse = treeUse, levels = object$levels, prior = object$prior,
                 root = .describeRoot(object$root, object$rootDistribution),
                 title = .samplerTitle(object), sampler = .describeSampler(object)),
            class = "summary.twoStateGibbs")
}

# The potential scale reduction factor of one variable over the chains and
# its upper 95% limit (coda::gelman.diag, on the recorded draws as they are:
# the burn-in is already gone); NA when it cannot be computed (e.g. a
# variable that never moves).
.psrf <- function(chain) {
  out <- tryCatch(suppressWarnings(
    coda::gelman.diag(chain, autoburnin = FALSE, multivariate = FALSE)$psrf[1L, ]),
    error = function(e) c(NA_real_, NA_real_))
  out <- as.numeric(out)
  out[!is.finite(out)] <- NA_real_
  out
}

#' @rdname twoStateGibbs-methods
#' @export
print.summary.twoStateGibbs <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(if (is.null(x$title)) "Gibbs sample" else x$title, "of the two rates:", x$samples,
      "draws in", x$nChains,
      if (x$nChains > 1L) "chains" else "chain", "\n")
  cat("Trait:", .describeLevels(x$levels), "   Root:", x$root, "\n")
  if (!is.null(x$sampler)) cat("Sampler:", x$sampler, "\n")
  cat("\n")
  .printSignif(x$statistics, digits = digits)
  cat("\n(ess: effective sample size, coda::effectiveSize, summed over the chains")
  if (x$nChains > 1L) {
    cat(";\n psrf: potential scale reduction factor, coda::gelman.diag, with its upper 95%",
        "limit psrfUpper;\n values near 1 mean that the chains agree")
  }
  cat(")\n")
  invisible(x)
}
