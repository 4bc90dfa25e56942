#' Sampler of the two rates over a sample of trees
#'
#' Samples the posterior distribution of the 0-to-1 and the 1-to-0 rate under
#' independent gamma priors, averaging over a sample of trees (for example a
#' posterior sample of trees from a Bayesian phylogenetic analysis). Every
#' iteration ends with the Gibbs step: a stochastic mapping of the trait on
#' the iteration's tree at the current rates (see [simulateMappings()]), then
#' each rate drawn from its gamma full conditional (shape = prior shape +
#' number of changes out of the state, rate = prior rate + time spent in the
#' state). By default (`method = "mixed"`) the tree is part of the chain's
#' state, and the tree and the rates are first moved by Metropolis-Hastings
#' steps on the exact likelihood of the tip states, which the mapping does
#' not enter: the chain samples exactly the posterior that [posteriorRates()]
#' integrates, for every root treatment and both tree weightings.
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
#' run everywhere). Each move leaves the posterior invariant, and so do the
#' tree move, the mapping and the gamma draws that follow (see Tree samples
#' and The root; the source of the kernel has the argument). The trace keeps the Gibbs step's columns: the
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
#' @section Tree samples:
#' With `method = "mixed"` the index of the tree is part of the chain's
#' state. With `treeWeights = "equal"` (the default) the chain's target is
#' the average of the trees' posteriors, each tree with weight 1 / (number of
#' trees): the joint law of tree j and the rates is proportional to L_j(rates)
#' p(rates) / Z_j, where L_j is the likelihood of the tip states on tree j, p
#' the prior and Z_j tree j's evidence (the integral of L_j p, computed once
#' before the run by the quadrature of [posteriorRates()]; the result keeps
#' them as `treeLogEvidence`). With `treeWeights = "evidence"` the law is
#' proportional to L_j(rates) p(rates): the trees weighted by how well they
#' explain the trait (the tree a parameter with the sample as its prior; no
#' evidence is needed). Both are exactly the posteriors of [posteriorRates()]
#' with the same `treeWeights`. Every iteration first proposes a tree drawn
#' uniformly, accepted by the Metropolis-Hastings rule at the current rates
#' (the ratio of the two trees' posterior densities there); the independence
#' move of every round proposes a tree together with the rates, so that the
#' chain also moves between trees whose posteriors do not overlap. The share
#' of accepted tree moves is `treeAcceptance` in the result and its print;
#' the `tree` column of the trace is the tree of each recorded iteration,
#' whose frequencies estimate the trees' posterior weights (1 / number of
#' trees each with equal weights). Each chain starts on a tree drawn
#' uniformly by its first iteration.
#'
#' `method = "gibbs"` (the Gibbs step alone) draws a tree uniformly and
#' independently of the state in every iteration and then one Gibbs step on
#' it. That mixture of kernels, each leaving its own tree's posterior
#' invariant, has the average of the trees' posteriors as its stationary law
#' only when every tree's posterior is the same, or when one Gibbs step
#' reaches a tree's posterior from any rates (independent draws); otherwise
#' it is biased towards the rates that the trees share, the more so the more
#' the trees' posteriors differ (trees of different heights, for example).
#' It is kept as the sampler of earlier versions, draw for draw; it takes
#' only `treeWeights = "equal"`.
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
#' @section The root:
#' With `root = "equal"` or two weights the root distribution is fixed. With
#' `method = "mixed"`, `root = "stationary"` (the chain's stationary
#' distribution, (rate1to0, rate0to1) / (rate0to1 + rate1to0)) and `root =
#' "fitzjohn"` (weights proportional to the root's conditional likelihoods
#' L_s of the tip states, so that the likelihood is sum L_s^2 / sum L_s, as in
#' [twoStateLogLik()]) follow the rates, exactly as in [posteriorRates()]: the
#' Metropolis-Hastings moves use the likelihood with the root weights at the
#' proposed rates, the mapping draws the root state from w_s(rates) L_s, and
#' the rates drawn from the gamma full conditionals (which leave the root
#' term w_s out) are accepted with probability min(1, w_s(new) / w_s(old))
#' for the mapping's root state s, else the rates are kept; for "fitzjohn"
#' this takes one pruning pass. The share accepted is `rootAcceptance`;
#' `rootDistribution` is the root weights at the starting rates (on the
#' first tree), and the `logPosterior` column includes log w_s. With `method
#' = "gibbs"` the root distribution is held fixed: "stationary" is the
#' stationary distribution at `start`, and "fitzjohn" is refused.
#'
#' @section Choosing the prior:
#' The rates are per unit of branch length, so a prior means something only
#' on the time scale of the trees. The default (`prior = NULL`) is on that
#' scale: gamma with shape 1 (exponential) and a mean of one change of each
#' kind along a path from the root to a tip, `c(shape = 1, rate = D)` with `D`
#' the height of an ultrametric tree (all tips at the same distance from the
#' root, up to a relative 1e-6), the mean root-to-tip distance of a tree that
#' is not, and the mean of these over a tree sample, rounded to 8
#' significant digits (so a tree scaled to height 1 gets exactly `c(1, 1)`,
#' and the printed prior can be typed back). On a tree dated in millions of
#' years with a height of 274, the default is gamma(1, 274). The print of the
#' result says when the prior is the default. `prior = c(shape = 1, rate = 1)`
#' gives the default of earlier versions, a mean of one change per unit of
#' branch length: on such a dated tree that is thousands of changes, far
#' more than the tips can show, and the posterior keeps mass at large rates
#' that only the prior bounds. For a prior given explicitly, a message says
#' so when the prior's mean rate times the total branch length exceeds ten
#' times the number of tips. Whatever the prior, [posteriorRates()] gives the
#' exact posterior to compare with.
#'
#' @section The exact check:
#' The result carries a comparison of its draws with the exact posterior of
#' [posteriorRates()] on the same trees, prior, root treatment and tree
#' weighting (`exactCheck`), which [print()] shows in a line and [summary()]
#' in a table. For each rate it compares the mean of the draws with the exact
#' mean, in Monte Carlo standard errors (the exact posterior standard
#' deviation over the square root of the run's effective sample size of that
#' rate, [coda::effectiveSize()] summed over the chains), and the 2.5%, 50%
#' and 97.5% quantiles of the draws through the exact probability below each:
#' for a quantile at level `a` that probability is `a` within the binomial
#' spread `sqrt(a (1 - a) / ESS)` (a tail quantile is compared only when `ESS
#' a` is at least 5). A quantity differing by more than 4 such standard
#' errors (the Bonferroni limit for a chance of one in a thousand over the
#' eight comparisons, at least 4) is reported, and the run warns, naming the
#' quantity, the draws' value and the exact one, and what to do. The check is
#' not made when an effective size is below 50 (too few draws to compare), or
#' when the quadrature does not bound the mass it leaves out.
#'
#' With `check = NA` (the default) the check is made when the quadrature
#' costs at most a tenth of the run, both estimated from counts (nodes of the
#' grid, about 25,000 per tree, times trees and branches; iterations times
#' the pruning passes of a mapping and of the moves, and the expected jumps
#' of the mappings at the recorded rates), never from timings, so that a
#' seed gives the same result everywhere. A run of `method = "gibbs"` is also
#' checked whenever the grid is small in itself (a fraction of a second):
#' its chains can stay in one mode of the posterior for a whole run while
#' their effective sizes look fine. `check = TRUE` always makes the check,
#' `check = FALSE` never. The check draws no random numbers.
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
#' With `cluster = "future"` each chain is one future of the plan set with
#' [future::plan()], whole, on its own stream, again with the same chains
#' (see [morvathenParallel]); the bar moves with the chains' progress.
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
#' @param prior Gamma priors of the rates: `c(shape, rate)` for both rates,
#'   or four numbers `c(shape0to1, rate0to1, shape1to0, rate1to0)`; all
#'   positive. The prior mean of a rate is shape / rate, in the units of the
#'   branch lengths. `NULL` (the default): exponential with a mean of one
#'   change of each kind from the root to a tip (see Choosing the prior).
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
#' @param root The root distribution: `"equal"`, `"stationary"`, `"fitzjohn"`
#'   (both following the rates; with `method = "gibbs"` "stationary" is taken
#'   at `start` and "fitzjohn" is refused, see The root) or two weights
#'   `c(p0, p1)` (taken by name when named by the trait's values).
#' @param seed `NULL`, a number, or a saved `.Random.seed`: where the random
#'   draws start (see Random numbers).
#' @param chains The number of independent chains.
#' @param cluster `NULL`, or a cluster of package \pkg{parallel} on whose
#'   workers the chains run, or `"future"` for the workers of [future::plan()]
#'   (see Several chains and clusters, and [morvathenParallel]).
#' @param progress Show a progress bar (on the standard error stream); by
#'   default only in interactive sessions.
#' @param method `"mixed"` (the default: Metropolis-Hastings moves of the
#'   tree and the rates, then the Gibbs step) or `"gibbs"` (the Gibbs step
#'   alone, the sampler of earlier versions, draw for draw; see Tree samples
#'   for what it targets on a tree sample).
#' @param check Compare the draws with the exact posterior of
#'   [posteriorRates()]: `NA` (the default) when that is cheap next to the
#'   run, `TRUE` always, `FALSE` never (see The exact check).
#' @param treeWeights For a tree sample, `"equal"` (the average of the trees'
#'   posteriors) or `"evidence"` (the trees weighted by their evidence), as in
#'   [posteriorRates()] (see Tree samples).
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
#'   independence move; `treeAcceptance`, the share of accepted tree moves
#'   (on a tree sample), and `rootAcceptance`, of accepted gamma draws when
#'   the root weights follow the rates (else `NA`); `treeWeights`,
#'   `treeLogEvidence` (the trees' log evidences, with equal tree weights on
#'   a sample), `rootFollowsRates`; `prior`, `priorDefault` (whether it is the
#'   default), `exactCheck` (the comparison with the exact posterior: its
#'   `status`, "agree", "disagree", "skipped", "off" or "failed", with a
#'   `reason` when not made, and its `table`: per rate and quantity the
#'   draws' value, the exact one, the probability below a quantile of the
#'   draws, and `z`, the difference in Monte Carlo standard errors), `start`,
#'   `starts` (the starting rates of each chain, one row per chain), `root`,
#'   `rootDistribution` (the root weights at the starting rates), `iterations`,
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
#' # The trees weighted by their evidence, and a root that follows the rates.
#' byEvidence <- sampleRates(exampleTrees[1:5], exampleTrait, iterations = 1100,
#'                           burnIn = 100, thin = 5, treeWeights = "evidence",
#'                           root = "stationary", seed = 1)
#' byEvidence
#' table(byEvidence$chains[[1]]$tree)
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
sampleRates <- function(trees, x, prior = NULL, iterations = 10000L,
                        burnIn = 1000L, thin = 10L, start = NULL, root = "equal",
                        seed = NULL, chains = 1L, cluster = NULL, progress = interactive(),
                        method = c("mixed", "gibbs"), check = NA,
                        treeWeights = c("equal", "evidence")) {
  call <- match.call()
  method <- .checkMethod(method)
  treeWeights <- .checkTreeWeights(treeWeights)
  if (!is.null(prior)) prior <- .checkPrior(prior)
  check <- .checkExactCheck(check)
  lengths <- .checkRunLengths(iterations, burnIn, thin)
  iterations <- lengths$iterations
  burnIn <- lengths$burnIn
  thin <- lengths$thin
  if ((iterations - burnIn) %/% thin < 1L) {
    .abort("`thin` (", thin, ") leaves nothing to record after the burn-in: make ",
           "`iterations` - `burnIn` at least `thin`")
  }
  if (!is.null(start)) start <- .checkRates(start, "start", positive = TRUE, x = x)
  seed <- .checkSeed(seed)
  chains <- .checkCount(chains, "chains", min = 1L)
  cluster <- .checkCluster(cluster)
  progress <- .checkProgress(progress)
  streamed <- chains > 1L || !is.null(cluster)
  if (streamed) {
    .checkStreamSeed(seed)
    # The chains' streams leave the session's random state as it is now.
    if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
    saved <- .saveRandomState()
    on.exit(.restoreRandomState(saved), add = TRUE)
  }
  .checkSamplerRoot(.checkRootForm(root), method, treeWeights)
  sample <- .coreTreeSample(trees, "trees")
  trait <- .coreTraitSample(x, sample)
  prior <- .resolvePrior(prior, sample)
  priorDefault <- attr(prior, "default")
  prior <- .priorValues(prior)
  if (isTRUE(trait$uncertain) && method == "mixed" && .weightsAreStates(trait)) {
    # Rows of one positive weight, or of two equal ones, are known and
    # unknown tips: the same posterior as the states, which the kernel takes.
    trait$uncertain <- FALSE
  }
  rootChoice <- .rootSpec(root, levels = trait$levels)
  if (is.null(start)) start <- .defaultStart(sample, trait, rootChoice)
  # The root weights at the start; with the mixed kernel "stationary" and
  # "fitzjohn" follow the rates from there.
  rootDistribution <- .rootDistributionOn(rootChoice, start, sample$trees[[1L]]$edge,
                                          trait$tipStateMatrix[, 1L], sample$trees[[1L]]$lengths,
                                          .uncertainWeights(trait, 1L))
  data <- .gibbsData(sample, trait, rootDistribution, prior)
  if (!priorDefault) .adviseOnPrior(prior, sample)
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
  exact <- NULL
  if (method == "mixed" || chains > 1L) {
    layout <- .gridLayout(sample, trait, if (method == "mixed") rootChoice else rootDistribution)
    proposal <- .mixedProposal(layout, prior, start)
  }
  if (method == "mixed") {
    data$method <- "mixed"
    data$proposal <- proposal[c("breaks0", "breaks1", "probs")]
    data$tuning <- .mixedTuning(proposal)
    data$moves <- c(TRUE, TRUE, TRUE)
    data$rootRule <- layout$rootRule
    # The tree is part of the state; the target weights tree j by
    # exp(treeLogWeights[j]): minus its log evidence averages the trees'
    # posteriors, 0 weights them by their evidences.
    if (sample$nTrees > 1L && treeWeights == "evidence") data$treeLogWeights <- rep(0, sample$nTrees)
    if (sample$nTrees > 1L && treeWeights == "equal") {
      # One quadrature gives the evidences and, for the exact check, the
      # posterior itself.
      evidence <- .treeEvidenceQuadrature(c(layout, list(threads = .checkThreads(NULL, NULL))),
                                          prior)
      data$treeLogWeights <- -as.numeric(evidence$logZ)
      exact <- function() .evidencePosterior(evidence, prior, rootChoice, layout, trait, sample)
    }
    data <- .completeChainData(data)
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
    other <- function(name) {
      m <- Reduce(`+`, lapply(runs, `[[`, name))
      if (m[[1L]] > 0) m[[2L]] / m[[1L]] else NA_real_
    }
    # The tree move (a tree other than the current one proposed) and the
    # root's correction of the gamma draws.
    acceptanceMore <- c(tree = other("treeMoves"), root = other("rootMoves"))
  }
  result <- structure(list(
    chains = lapply(runs, `[[`, "trace"),
    method = method,
    acceptance = acceptance,
    acceptanceByChain = if (method == "mixed") {
      t(vapply(runs, function(r) r$moves[, 2L] / pmax(r$moves[, 1L], 1), numeric(3)))
    },
    tuning = if (method == "mixed") lapply(runs, `[[`, "tuning"),
    proposal = if (method == "mixed") data$proposal,
    prior = prior,
    priorDefault = priorDefault,
    start = start,
    starts = starts,
    root = rootChoice,
    rootDistribution = rootDistribution,
    rootFollowsRates = method == "mixed" && is.character(rootChoice) && rootChoice != "equal",
    treeWeights = treeWeights,
    treeLogEvidence = if (method == "mixed" && sample$nTrees > 1L && treeWeights == "equal") {
      -data$treeLogWeights
    },
    treeAcceptance = if (method == "mixed" && sample$nTrees > 1L) acceptanceMore[["tree"]],
    rootAcceptance = if (method == "mixed") acceptanceMore[["root"]],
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
  .attachExactCheck(result, check, trees, x, sample, exact)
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

# The run lengths of a sampler: whole numbers, the burn-in shorter than the run.
.checkRunLengths <- function(iterations, burnIn, thin) {
  iterations <- .checkCount(iterations, "iterations", min = 1L)
  burnIn <- .checkCount(burnIn, "burnIn", min = 0L)
  thin <- .checkCount(thin, "thin", min = 1L)
  if (burnIn >= iterations) {
    .abort("`burnIn` (", burnIn, ") must be smaller than `iterations` (", iterations, ")")
  }
  list(iterations = iterations, burnIn = burnIn, thin = thin)
}

.checkTreeWeights <- function(treeWeights) {
  if (identical(treeWeights, c("equal", "evidence"))) return("equal")
  if (!is.character(treeWeights) || length(treeWeights) != 1L || is.na(treeWeights) ||
      !(treeWeights %in% c("equal", "evidence"))) {
    .abort("`treeWeights` must be \"equal\" (the average of the trees' posteriors, the ",
           "default) or \"evidence\" (the trees weighted by their evidence), not ",
           if (is.character(treeWeights)) paste0("\"", paste(treeWeights, collapse = "\", \""), "\"")
           else .describeClass(treeWeights))
  }
  treeWeights
}

# What the Gibbs step alone cannot do: weights that follow the tip states at
# every step, or trees weighted by their evidence.
.checkSamplerRoot <- function(root, method, treeWeights) {
  if (method != "gibbs") return(invisible())
  if (identical(root, "fitzjohn")) {
    .abort("`root` = \"fitzjohn\" needs the default method = \"mixed\": the Gibbs step ",
           "alone holds the root weights fixed, while these follow the tip states at the ",
           "current rates; with method = \"gibbs\" use \"equal\", \"stationary\" (at `start`) ",
           "or two weights c(p0, p1)")
  }
  if (identical(treeWeights, "evidence")) {
    .abort("`treeWeights` = \"evidence\" needs the default method = \"mixed\": the Gibbs ",
           "step alone draws a tree with equal weights in every iteration")
  }
  invisible()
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
  digits <- .checkDigits(digits)
  draws <- .allDraws(x)
  cat(.samplerTitle(x), "of the two rates over", x$nTrees,
      if (x$nTrees == 1L) "tree" else "trees", "of",
      .describeTips(x$nTips, x$unknownTips, "tips"), "\n")
  cat("Trait:", .describeLevels(x$levels), "\n")
  cat("Sampler:", .describeSampler(x), "\n")
  cat(sprintf("Iterations: %d (burn-in %d, thinning %d), %d recorded in %d chain%s\n",
              x$iterations, x$burnIn, x$thin, nrow(draws), length(x$chains),
              if (length(x$chains) > 1L) "s" else ""))
  .printPrior(x$prior, x$priorDefault)
  cat("Root:", .describeSamplerRoot(x), "\n")
  if (x$nTrees > 1L) cat("Trees:", .describeSamplerTrees(x), "\n")
  if (!is.null(x$streams)) cat("Random numbers: one L'Ecuyer-CMRG stream per chain\n")
  .printExactCheck(x$exactCheck, digits = digits)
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
  probs <- .checkProbs(probs)
  quantiles <- matrix(apply(draws, 2L, stats::quantile, probs = probs, names = FALSE),
                      ncol = length(probs), byrow = TRUE)
  colnames(quantiles) <- .quantileNames(probs)
  top <- .drawScale(draws)
  scaled <- .scaledChains(chain, top)
  means <- colMeans(draws)
  sds <- apply(draws, 2L, stats::sd)
  huge <- !is.finite(means) | !is.finite(sds)
  means[huge] <- colMeans(sweep(draws, 2L, top, "/"))[huge] * top[huge]
  sds[huge] <- apply(sweep(draws, 2L, top, "/"), 2L, stats::sd)[huge] * top[huge]
  table <- data.frame(mean = means, sd = sds, quantiles,
                      ess = coda::effectiveSize(scaled), check.names = FALSE,
                      row.names = vars)
  nChains <- length(object$chains)
  if (nChains > 1L) {
    psrf <- t(vapply(vars, function(v) .psrf(scaled[, v, drop = FALSE]), numeric(2)))
    table$psrf <- psrf[, 1L]
    table$psrfUpper <- psrf[, 2L]
  }
  treeUse <- table(factor(.allDraws(object)$tree, levels = seq_len(object$nTrees)))
  .warnDiagnostics(object)
  structure(list(statistics = table, samples = nrow(draws), nChains = nChains,
                 treeUse = treeUse, levels = object$levels, prior = object$prior,
                 root = .describeSamplerRoot(object),
                 title = .samplerTitle(object), sampler = .describeSampler(object),
                 exactCheck = object$exactCheck),
            class = "summary.twoStateGibbs")
}

# The largest absolute draw of each column of `draws` (1 where that is 0 or
# not finite).  Means, spreads, effective sizes and scale reduction factors
# are computed on the draws divided by it: they scale with the draws (or do
# not depend on their scale), and the squares of rates near 1e300 (a tree of
# branch lengths near 1e-300) are beyond the largest double.
.drawScale <- function(draws) {
  top <- apply(abs(draws), 2L, function(v) if (any(is.finite(v))) max(v[is.finite(v)]) else 1)
  top[!is.finite(top) | top <= 0] <- 1
  top
}

# An mcmc.list with each variable divided by its entry of `top`.
.scaledChains <- function(chain, top) {
  coda::mcmc.list(lapply(chain, function(m) {
    coda::mcmc(sweep(as.matrix(m), 2L, top, "/"), start = stats::start(m), thin = coda::thin(m))
  }))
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
  digits <- .checkDigits(digits)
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
  .printExactCheck(x$exactCheck, digits = digits, detail = TRUE)
  invisible(x)
}
