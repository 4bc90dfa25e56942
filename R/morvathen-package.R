#' morvathen: exact inference for a binary trait on phylogenies
#'
#' A binary trait (states 0 and 1) evolving along a rooted binary phylogeny
#' under a two-state continuous-time Markov chain with a 0-to-1 rate and a
#' 1-to-0 rate. The package works on ape `phylo` and `multiPhylo` trees and a
#' trait given as a named vector or a one-column data frame:
#'
#' * [twoStateLogLik()]: the log-likelihood of the tip states at given rates;
#'   [makeTwoStateLogLik()]: the same as a fast function of the rates (with
#'   its gradient), for optimisers and samplers of your own;
#' * [fitTwoState()]: maximum-likelihood rates (equal, two, or fixed rates)
#'   with standard errors and confidence intervals ([twoStateFit-methods],
#'   [confint.twoStateFit()]); [compareModels()] and [anova()] compare fits
#'   by AIC, Akaike weights and likelihood-ratio tests;
#' * [ancestralStates()]: the exact posterior state probabilities of every
#'   node and the expected numbers of changes and times in each state on
#'   every branch, with a plot of the tree ([plot.ancestralStates()],
#'   [ancestralStates-methods]);
#' * [branchStateProbabilities()]: the exact posterior state probabilities at
#'   points along every branch, with the tree painted by them
#'   ([plot.branchStateProbabilities()]);
#' * [simulateMappings()]: exact stochastic mappings of the trait, summarised
#'   as the numbers of changes and the time spent in each state, or the mapped
#'   histories in the form of phytools' stochastic maps (`histories = TRUE`);
#' * [sampleRates()]: a Gibbs sampler of both rates under gamma priors,
#'   averaging over a sample of trees, with trace and density plots
#'   ([plot.twoStateGibbs()], [twoStateGibbs-methods]) and [coda][coda::mcmc]
#'   output ([as.mcmc.twoStateGibbs()]);
#' * [posteriorRates()]: the posterior of both rates by numerical integration,
#'   without sampling, the reference for a run of [sampleRates()];
#' * [countTransitions()]: the exact distribution of the number of 0-to-1 (or
#'   1-to-0) changes on a tree, a priori, given the tip states, or joint with
#'   them ([plot.twoStateCounts()], [twoStateCounts-methods]); on the results
#'   of [sampleRates()] and [posteriorRates()], averaged over the posterior of
#'   the rates ([countTransitions.twoStateGibbs()]);
#' * [defaultThreads()]: the number of threads that the functions working on
#'   tree samples and grids use.
#'
#' Beyond the two-state chain, models of 4 to 16 states with partly observed
#' tips:
#'
#' * [fitHiddenRates()]: hidden rate classes of one trait; [fitTraitPair()]:
#'   two traits evolving together, independently or dependently;
#'   [testTraitPair()]: Pagel's test of the one against the other; their
#'   methods in [markovFit-methods], compared by [compareModels()];
#' * for these fits, [ancestralStates.markovFit()] (node states, summed over
#'   the classes or per trait, [markovStates-methods]),
#'   [branchStateProbabilities.markovFit()]
#'   ([markovBranchProbabilities-methods]), [simulateMappings.markovFit()]
#'   (mappings as phytools' stochastic maps) and
#'   [countTransitions.markovFit()] (the exact distribution of the number of
#'   changes of a chosen kind);
#' * [sampleModelRates()]: a Metropolis sampler of the rates of these models
#'   with the evidence by bridge sampling ([markovBayes-methods],
#'   [countTransitions.markovBayes()]); [bayesFactors()] compares models by
#'   their evidences.
#'
#' The example data [exampleTrees] and [exampleTrait] and the vignette
#' (`vignette("morvathen")`) walk through a whole analysis.
#'
#' @section Coding of the trait:
#' The trait is matched to the tips by name. Numbers 0/1 are the states
#' themselves; `FALSE` is state 0 and `TRUE` state 1; for a factor the first
#' level is state 0 and the second level state 1; for strings the first of the
#' two values in sorted (C-locale) order is state 0. `NA` marks a tip whose
#' state is unknown; codes such as `"?"` or `"-"` are refused rather than
#' taken as a state (set them to `NA`). Every result records which value is
#' state 0 and which is state 1.
#'
#' @section Uncertain tips:
#' Where a tip's state is uncertain (polymorphic species, unsure scoring), give
#' the trait as a matrix or data frame of two columns instead: one row per tip,
#' named by its tip label, holding a weight for state 0 (first column) and for
#' state 1 (second column), as phytools' `fitMk()` and `make.simmap()` take it.
#' Probabilities such as `c(0.2, 0.8)` and 0/1 weights both work; column names,
#' when given, name the states. A weight is the probability of what was
#' observed at the tip given that state: it is used as given (rows need not sum
#' to 1), so `c(1, 0)` and `c(0, 1)` are a known state 0 and 1, exactly as in a
#' vector trait, and `c(1, 1)` is a tip of unknown state, exactly as `NA`.
#' A row times any positive constant gives the same posterior, fit and node
#' states (to rounding), and a log-likelihood shifted by the log of that
#' constant: the log-likelihoods (and log evidence, and joint count
#' probabilities) reported are those of the weights as given, so weights
#' above 1 can give a log-likelihood above 0. Rows of any size are safe (a
#' row whose larger weight is above 1 is scaled down to 1 before the pruning
#' and the log of its scale added back).
#' Negative or missing weights, rows summing to 0, other than two columns and
#' rows that do not match the tips are refused.
#'
#' Every function that takes a trait takes such a matrix. The likelihood
#' ([twoStateLogLik()], [makeTwoStateLogLik()], [fitTwoState()]) sums over the
#' states of the uncertain tips, each weighted by its weight; with `root =
#' "fitzjohn"` the root weights are the root's conditional likelihoods of these
#' data. [ancestralStates()] and [branchStateProbabilities()] give an uncertain
#' tip its posterior state probabilities, and average the expectations on its
#' branch over its state. [simulateMappings()] draws the state of every tip
#' from its posterior, as any other node's. In [countTransitions()], `mode =
#' "prior"` does not read the tips at all; `"joint"` is the probability of the
#' count jointly with the data at the tips, the sum over the tips' states of
#' the product of their weights and the joint probability of the count and
#' those states; `"posterior"` is that divided by the likelihood of the data.
#' [sampleRates()] draws the tips' states in every iteration's mapping (and
#' its Metropolis-Hastings moves use the weighted likelihood);
#' [posteriorRates()] integrates the weighted likelihood.
#'
#' @section Names:
#' Rates are taken by name when named `rate0to1` and `rate1to0` (as
#' [coef()] of a fit names them) or by the trait's values as "from->to"
#' (`c("group->pair" = 0.02, "pair->group" = 0.01)`), by position when
#' unnamed; any other names (such as `c(q10 = , q01 = )`, or the name of one
#' state per rate) are refused, as they could be read with the rates swapped.
#' A 2 x 2 rate matrix (rows: from, columns: to) and a fit of phytools'
#' `fitMk()` are read by the names of their states. Root weights are taken
#' by name when named by the trait's values (`c(pair = 0.9, group = 0.1)`),
#' by position `c(p0, p1)` when unnamed. A partly named vector, or names
#' that do not fit, are refused with a message. Tip labels and the
#' names of the trait must agree exactly; when they differ only by spaces
#' and underscores the message says so.
#'
#' @section Prepared trees:
#' Every function that takes a tree or a tree sample (`tree` or `trees`)
#' also takes the object of [prepareTree()] in its place, with the same
#' result. The tree is then checked and laid out once, when it is prepared,
#' and the names of a trait are matched to its tips once, when it first
#' meets them: repeated calls on a large tree pay for neither again.
#' Results that hold the tree (such as those of [ancestralStates()]) hold
#' the tree as it was given to [prepareTree()].
#'
#' @useDynLib morvathen
#' @importFrom Rcpp evalCpp
#' @importFrom ape reorder.phylo
"_PACKAGE"
