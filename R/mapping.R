#' Stochastic mappings of a binary trait on a tree
#'
#' Draws `nsim` exact stochastic mappings of the two-state chain on the tree,
#' conditioned on the tip states: the root state from its posterior, every
#' other node state from the top down, and the history of every branch between
#' its two end states by uniformization. Each mapping is summarised by its
#' sufficient statistics: the numbers of 0-to-1 and 1-to-0 changes and the
#' total time spent in each state.
#'
#' All random numbers come from R's generator, so [set.seed()] reproduces the
#' draws. They depend on the tree's node numbering but not on the order in
#' which its edge matrix lists the branches, nor on the order of `x`.
#'
#' With `progress = TRUE` a text bar on the standard error stream moves after
#' every 1% of the mappings; it draws no random numbers, so the mappings are
#' the same with and without it. A long simulation can be stopped from the
#' console (Esc, or Ctrl-C): nothing is returned, and R's random stream
#' stands after the last mapping drawn.
#'
#' @inheritParams fitTwoState
#' @param rates The two rates, `c(rate0to1, rate1to0)`, or a fit of
#'   [fitTwoState()].
#' @param nsim The number of mappings.
#' @param progress Show a progress bar; by default only in interactive
#'   sessions.
#' @return A data frame with one row per mapping and the columns `count0to1`,
#'   `count1to0` (numbers of changes), `time0` and `time1` (time in each state,
#'   in branch-length units; `time0 + time1` is the tree length). Its
#'   attributes `levels`, `rates` and `rootDistribution` record the coding of
#'   the trait and the model.
#' @seealso [countTransitions()] for the exact distribution of the counts.
#' @examples
#' tree <- exampleTrees[[1]]
#' set.seed(1)
#' maps <- simulateMappings(tree, exampleTrait, rates = c(0.5, 1), nsim = 20)
#' head(maps)
#' colMeans(maps)
#' @export
simulateMappings <- function(tree, x, rates, nsim = 1L, root = "equal",
                             progress = interactive()) {
  rates <- .checkRates(rates)
  nsim <- .checkCount(nsim, "nsim", min = 1L)
  progress <- .checkProgress(progress)
  .checkRootForm(root)
  core <- .coreTree(tree)
  trait <- .coreTrait(x, core$tipLabels)
  rootDistribution <- .rootDistribution(root, rates[[1L]], rates[[2L]], levels = trait$levels)
  data <- list(edge = core$edge, states = trait$states, lengths = core$lengths, rates = rates,
               rootDistribution = rootDistribution, weights = .uncertainWeights(trait))
  .checkPossible(data)
  bar <- .progressBar(progress, nsim)
  on.exit(bar$close(), add = TRUE)
  stats <- .mappingRun(data, nsim, onChunk = function(done, total) bar$update(done))
  bar$close()
  out <- as.data.frame(stats)
  attr(out, "levels") <- trait$levels
  attr(out, "rates") <- rates
  attr(out, "rootDistribution") <- rootDistribution
  out
}

# Stops when the tip states have probability 0 at these rates and root
# distribution (nothing could be mapped).
.checkPossible <- function(data, what = "`tree`") {
  ll <- .callLogLik(data$edge, data$states, data$lengths, data$rates, data$rootDistribution,
                    data$weights)
  if (!is.finite(ll)) {
    .abort("the tip states of `x` have probability 0 on ", what, " at these rates and root ",
           "distribution (for example tips in different states joined by zero-length ",
           "branches, or a root weight of 0 that the data contradict)")
  }
  invisible(ll)
}

# `nsim` mappings on one tree in the core layout (`data`: edge, states,
# lengths, rates, rootDistribution, and weights: NULL or the tip weights), drawn one after the other from R's
# current stream: an nsim x 4 matrix.  `onChunk(done, total)` is called after
# every `chunkSize` mappings (by default 1% of them; progress).  Every mapping
# is a call of its own, so R sees an interrupt between any two.
.mappingRun <- function(data, nsim, chunkSize = NULL, onChunk = NULL) {
  if (is.null(chunkSize)) chunkSize <- max(1L, as.integer(ceiling(nsim / 100)))
  out <- matrix(0, nsim, 4L, dimnames = list(NULL, .statNames))
  done <- 0L
  while (done < nsim) {
    size <- min(chunkSize, nsim - done)
    for (i in done + seq_len(size)) {
      out[i, ] <- .callMapping(data$edge, data$states, data$lengths, data$rates,
                               data$rootDistribution, data$weights)
    }
    done <- done + size
    if (!is.null(onChunk)) onChunk(done, nsim)
  }
  out
}

.statNames <- c("count0to1", "count1to0", "time0", "time1")
