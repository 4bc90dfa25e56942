# Help pages of the methods of the package's result classes: one page per
# class.  The methods themselves stay beside the functions that make the
# results; their roxygen blocks only point here with @rdname.

#' Methods for maximum-likelihood fits
#'
#' Printing, summaries and the usual accessors of \pkg{stats} for a fit of
#' [fitTwoState()].
#'
#' `print()` shows the trait's coding, the tips, the root, the estimates with
#' their standard errors, the log-likelihood and AIC, and notes about the
#' optimisation. `summary()` adds confidence intervals for the rates: Wald
#' intervals on the log scale (estimate times `exp(-/+ z * se(log rate))`),
#' so that they stay positive, the same as [confint.twoStateFit()]; fixed
#' rates and rates on a boundary (at 0, or at the saturation bound) are
#' marked as such instead of getting a standard error. `coef()`, `vcov()` and
#' `logLik()` give the two rates (fixed ones included), their covariance
#' matrix and the maximised log-likelihood, with the number of free rates as
#' `df` and the number of tips of known state as `nobs` (what `nobs()` gives),
#' so [stats::AIC()] and [stats::BIC()] are right. Tips of uncertain state
#' (rows of two different weights in a weight matrix `x`) count as known:
#' they carry information on the rates; tips with equal weights or `NA` do
#' not count.
#'
#' @param x A fit (for `print()`), or its summary (for `print.summary`).
#' @param object A result of [fitTwoState()].
#' @param digits The number of significant digits printed.
#' @param level The confidence level of the intervals, between 0 and 1.
#' @param ... Not used.
#' @return `print()` returns its argument invisibly. `summary()` gives an
#'   object of class `"summary.twoStateFit"`: a list with `coefficients` (a
#'   data frame of the estimates, standard errors and the interval limits),
#'   `logLik`, `aic`, `df`, `model`, `status`, `nTips`, `nKnown`, `levels`,
#'   `root`, `notes`, `convergence`, `level` and `call`. `coef()` gives the
#'   named rates, `vcov()` a 2 x 2 matrix, `nobs()` a whole number and
#'   `logLik()` an object of class `"logLik"`.
#' @seealso [fitTwoState()].
#' @examples
#' fit <- fitTwoState(exampleTrees[[1]], exampleTrait)
#' print(fit, digits = 3)
#' summary(fit, level = 0.9)
#' coef(fit)
#' vcov(fit)
#' logLik(fit)
#' nobs(fit)
#' BIC(fit)
#' @name twoStateFit-methods
NULL

#' Methods for Gibbs samples of the rates
#'
#' Printing and summaries of a result of [sampleRates()]; see
#' [plot.twoStateGibbs()] for its plot and [as.mcmc.twoStateGibbs()] for the
#' conversion to \pkg{coda}.
#'
#' `print()` shows the run's settings, the posterior means and the outcome of
#' the exact check (see [sampleRates()]). `summary()`
#' gives, for every variable in `vars`, the posterior mean, standard
#' deviation and quantiles over the recorded draws of all chains, the
#' effective sample size ([coda::effectiveSize()], summed over the chains)
#' and, for several chains, the potential scale reduction factor of
#' [coda::gelman.diag()] with its upper 95% limit (`psrf`, `psrfUpper`).
#'
#' @param x A result of [sampleRates()] (for `print()`), or its summary (for
#'   `print.summary`).
#' @param object A result of [sampleRates()].
#' @param digits The number of significant digits printed.
#' @param vars The columns of the trace summarised: any of `"rate0to1"`,
#'   `"rate1to0"`, `"count0to1"`, `"count1to0"`, `"time0"`, `"time1"`,
#'   `"logPosterior"`, `"tree"` and `"iteration"`.
#' @param probs The probabilities of the quantiles reported.
#' @param ... Not used.
#' @return `print()` returns its argument invisibly. `summary()` gives an
#'   object of class `"summary.twoStateGibbs"`, a list with `statistics` (a
#'   data frame with one row per variable), `samples` (the number of draws),
#'   `nChains`, `treeUse` (how often each tree was drawn), `levels`, `prior`,
#'   `root` and `exactCheck` (the comparison with the exact posterior, see
#'   The exact check in [sampleRates()]; `print()` shows its table).
#' @seealso [sampleRates()], [plot.twoStateGibbs()], [as.mcmc.twoStateGibbs()].
#' @examples
#' post <- sampleRates(exampleTrees[1:3], exampleTrait, iterations = 400,
#'                     burnIn = 100, thin = 5, chains = 2, seed = 1)
#' print(post, digits = 3)
#' summary(post, vars = c("rate0to1", "count0to1"), probs = c(0.05, 0.5, 0.95))
#' @name twoStateGibbs-methods
NULL

#' Methods for distributions of the number of transitions
#'
#' Printing, summaries and subsetting of a result of [countTransitions()];
#' see [plot.twoStateCounts()] for its plot.
#'
#' `print()` shows the settings and the probabilities of the counts that are
#' not negligible (at least 1e-4 times the largest); for one distribution per
#' tree of a sample it shows the summary of each. `summary()` gives the mean,
#' standard deviation, mode and quantiles of each distribution, and
#' `beyondMax`, the probability of counts above `maxCount` that were not
#' computed. Indexing with `[` and `as.data.frame()` give the table as a
#' plain data frame (all counts, the settings dropped).
#'
#' @param x A result of [countTransitions()] (for `print()`, `[` and
#'   `as.data.frame()`), or its summary (for `print.summary`).
#' @param object A result of [countTransitions()].
#' @param digits The number of significant digits printed.
#' @param probs The probabilities of the quantiles reported.
#' @param ... For `[`, the rows and columns, as for a data frame; otherwise
#'   not used.
#' @return `print()` returns its argument invisibly. `summary()` gives a data
#'   frame of class `"summary.twoStateCounts"` with one row per distribution
#'   (a column `tree` for one distribution per tree) and the columns `mean`,
#'   `sd`, `mode`, the quantiles and `beyondMax`. `[` and `as.data.frame()`
#'   give plain data frames.
#' @seealso [countTransitions()], [plot.twoStateCounts()].
#' @examples
#' counts <- countTransitions(exampleTrees[1:3], exampleTrait, rates = c(0.5, 1),
#'                            maxCount = 40)
#' print(counts, digits = 3)
#' summary(counts, probs = c(0.1, 0.9))
#' counts[counts$tree == 1 & counts$count <= 5, ]
#' head(as.data.frame(counts))
#' @name twoStateCounts-methods
NULL

#' Methods for ancestral states and expected changes
#'
#' Printing and summaries of a result of [ancestralStates()]; see
#' [plot.ancestralStates()] for its plot.
#'
#' `print()` shows the tips, rates and root, the log-likelihood, the
#' expected numbers of changes and times in each state on the whole tree,
#' and the root's state probabilities. `summary()` adds how many internal
#' nodes are in one state with probability at least `threshold`, and lists
#' the `top` branches with the most expected changes.
#'
#' For a tree sample [ancestralStates()] gives one result per tree, in a list
#' of class `"ancestralStatesList"`: its `print()` shows, and its `summary()`
#' returns as a data frame, one row per tree with the log-likelihood, the
#' expected changes and times on the whole tree and the probability of state
#' 1 at the root.
#'
#' @param x A result of [ancestralStates()] (for `print()`), or its summary
#'   (for `print.summary`).
#' @param digits The number of significant digits printed.
#' @return `print()` returns its argument invisibly. `summary()` gives an
#'   object of class `"summary.ancestralStates"`, a list with `totals`,
#'   `treeLength`, `logLik`, `root` (the root's row of `nodes`), `nodes` (the
#'   numbers of internal nodes in state 0, in state 1 and uncertain),
#'   `threshold`, `topBranches` and `levels`.
#' @seealso [ancestralStates()], [plot.ancestralStates()].
#' @examples
#' anc <- ancestralStates(exampleTrees[[1]], exampleTrait, rates = c(0.4, 0.6))
#' print(anc, digits = 3)
#' summary(anc, top = 3, threshold = 0.9)
#' perTree <- ancestralStates(exampleTrees[1:3], exampleTrait, rates = c(0.4, 0.6))
#' perTree
#' summary(perTree)
#' @name ancestralStates-methods
NULL
