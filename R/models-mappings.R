# Stochastic mappings of the k-state chains of hidden-rate and trait-pair
# fits, drawn by the compiled entry morvathen_modelMappings
# (src/markov/mapping.h): the node states from the top down given the
# conditional likelihoods of the engine's pass up, every branch's history
# between its end states by uniformization.

#' Stochastic mappings of a hidden-rate or trait-pair fit
#'
#' Draws `nsim` exact stochastic mappings of the chain of a fit of
#' [fitHiddenRates()] or [fitTraitPair()] on the fit's tree, conditioned on
#' the tip data, at the fit's rates (or at `rates`): the root's state from its
#' posterior, every other node's from the top down given its parent's, and
#' every branch's history between its two end states. The states are those
#' of the model (`"pair slow"`, `"pair|male"`): a hidden class is drawn like
#' any state, so the mappings also say in which class each lineage was.
#'
#' The conditional likelihoods come from one pruning pass at the rates; a
#' node in state `i` has a child in state `j` with probability proportional
#' to `P_ij(t)` times the child's conditional likelihood of `j`. A branch's
#' history is drawn by uniformization: with `mu` the largest rate of leaving
#' a state and `R = I + Q / mu`, the number of jumps (real or virtual) on a
#' branch of length `t` from `a` to `b` has probabilities proportional to
#' `dpois(n, mu t) R^n[a, b]`, the jump times are uniform, and each jump's
#' state is drawn given the end state. All random numbers come from R's
#' generator, so [set.seed()] reproduces the mappings. Rates that give more
#' than 100,000 expected jumps on the longest branch are refused, as a sign
#' that the rates and the branch lengths are in different time units.
#'
#' @param tree A fit of [fitHiddenRates()] or [fitTraitPair()].
#' @param nsim The number of mappings.
#' @param rates `NULL` (the fit's estimates) or one rate for each of the
#'   fit's rates, unnamed in the order of `coef(fit)` or named so.
#' @param histories `TRUE` (the default) for the mapped histories, `FALSE`
#'   for their statistics only.
#' @param ... Not used.
#' @return With `histories = TRUE`, a tree of class `c("simmap", "phylo")`
#'   for one mapping and a list of them of class `c("multiSimmap",
#'   "multiPhylo")` for several, as [simulateMappings()] gives them: the
#'   fit's tree with `maps` (the time in each state along every branch, from
#'   its parent end, named by the model's states), `mapped.edge`, `Q` and
#'   `logL`; phytools' `plotSimmap()`, `countSimmap()` and
#'   `describe.simmap()` take them. The attribute `"statistics"` is a data
#'   frame of one row per mapping: the number of changes of every allowed
#'   kind (columns `"from->to"`) and the time in every state (columns
#'   `"time <state>"`); with `histories = FALSE` it is the result.
#' @seealso [ancestralStates()] for the exact node probabilities that the
#'   mappings' node states estimate.
#' @examples
#' tree <- exampleTrees[[1]]
#' fit <- fitHiddenRates(tree, exampleTrait, starts = 3)
#' set.seed(1)
#' maps <- simulateMappings(fit, nsim = 10)
#' maps[[1]]$maps[1:3]
#' colMeans(attr(maps, "statistics"))
#' \donttest{
#' if (requireNamespace("phytools", quietly = TRUE)) {
#'   phytools::countSimmap(maps, message = FALSE)[1:3, ]
#' }
#' }
#' @export
simulateMappings.markovFit <- function(tree, nsim = 1L, rates = NULL, histories = TRUE, ...) {
  .checkNoDots(..., fn = "simulateMappings")
  fit <- tree
  nsim <- .checkCount(nsim, "nsim", min = 1L)
  histories <- .checkFlag(histories, "histories")
  d <- .markovDataOf(fit)
  r <- .markovRates(fit, rates)
  m <- .markovMappingSetup(fit, d, r)
  .checkMemory(nsim, 96 + 8 * ncol(m$cells) + if (histories) 4000 + 200 * m$nEdges else 0,
               paste0("`nsim` = ", format(nsim, big.mark = ","), " mappings of a tree of ",
                      m$nEdges, " branches"),
               function(most) paste0("draw fewer at a time (`nsim` at most ",
                                     format(max(most, 0), big.mark = ","), " here)"))
  states <- fit$states
  k <- length(states)
  tr <- NULL
  if (histories) {
    # Every mapping is this tree with its own maps and mapped.edge, made
    # compiled (the other elements shared between the mappings).
    tr <- d$tree
    class(tr) <- c("simmap", setdiff(class(tr), "simmap"))
    attr(tr, "map.order") <- "right-to-left"
    Q <- m$Q
    dimnames(Q) <- list(states, states)
    tr["maps"] <- list(0L)
    tr["mapped.edge"] <- list(0L)
    tr$Q <- Q
    tr$logL <- m$logLik
  }
  run <- .runModelMappings(m, nsim, histories, tr)
  # column from + k (to - 1) of the jumps holds the changes from -> to
  counts <- run$jumps[, m$cells[1L, ] + k * (m$cells[2L, ] - 1L), drop = FALSE]
  times <- run$times
  cellNames <- paste0(states[m$cells[1L, ]], "->", states[m$cells[2L, ]])
  stats <- .plainFrame(c(stats::setNames(lapply(seq_len(ncol(counts)), function(j) counts[, j]),
                                         cellNames),
                         stats::setNames(lapply(seq_len(k), function(j) times[, j]),
                                         paste("time", states))))
  attr(stats, "states") <- states
  attr(stats, "rates") <- stats::setNames(r, names(fit$estimates))
  attr(stats, "rootDistribution") <- stats::setNames(m$rootWeights, states)
  if (!histories) return(stats)
  trees <- run$trees
  out <- if (nsim == 1L) trees[[1L]] else structure(trees, class = c("multiSimmap", "multiPhylo"))
  for (a in c("states", "rates", "rootDistribution")) attr(out, a) <- attr(stats, a)
  attr(out, "statistics") <- stats
  out
}

# What the compiled draws need: the tree in the sibling-pair layout, the tip
# rows in its tip order, the rate matrix, the root weights (at these rates:
# the stationary distribution or, with "fitzjohn", the root's conditional
# likelihoods normalised), the log-likelihood and the changes the model
# allows (2 x cells: from, to).
.markovMappingSetup <- function(fit, d, r) {
  tr <- d$tree
  Q <- .qFromIndex(fit$index, r)
  mu <- max(-diag(Q))
  most <- mu * max(as.numeric(tr$edge.length))
  if (most > 1e5) {
    .abort("the rates give about ", format(most, digits = 3), " expected changes on the ",
           "longest branch, too many to map: are the rates and the branch lengths in the same ",
           "time units?")
  }
  layout <- .pairedLayout(tr, "tree")
  tipRows <- d$tipRows[layout$tipLabels, , drop = FALSE]
  storage.mode(tipRows) <- "double"
  v <- .modelLogLik(tr, tipRows, fit$index, r, root = .markovRootArg(fit$root))
  if (!is.finite(v)) {
    .abort("the tip data have probability 0 at these rates: nothing can be mapped")
  }
  w <- .modelRootWeights(fit$root, Q, attr(v, "rootConditional"))
  cells <- t(which(unclass(fit$index) > 0L, arr.ind = TRUE))
  cells <- cells[, order(cells[1L, ], cells[2L, ]), drop = FALSE]
  index <- unclass(fit$index)
  storage.mode(index) <- "integer"
  dimnames(index) <- NULL
  layoutRowOfUser <- integer(nrow(tr$edge))
  layoutRowOfUser[layout$userRow] <- seq_along(layout$userRow)
  list(layout = layout, tipRows = unname(tipRows), index = index, rates = as.numeric(r),
       Q = Q, rootWeights = as.numeric(w), cells = unname(cells),
       logLik = as.numeric(v) + d$logScale, stateNames = as.character(fit$states),
       layoutRowOfUser = layoutRowOfUser, nEdges = nrow(tr$edge))
}

# The compiled mappings of a setup: list(jumps (nsim x k^2), times (nsim x
# k), trees: per mapping the simmap tree `prototype` with the mapping's maps
# and mapped.edge in the user's edge order, or NULL without a prototype).
.runModelMappings <- function(m, nsim, histories, prototype = NULL) {
  if (!histories) {
    return(.callModelMappings(m$layout$edge, m$layout$lengths, m$tipRows, m$index, m$rates,
                              m$rootWeights, nsim, NULL, m$stateNames))
  }
  edgeNames <- paste(prototype$edge[, 1L], prototype$edge[, 2L], sep = ",")
  .callModelSimmaps(m$layout$edge, m$layout$lengths, m$tipRows, m$index, m$rates,
                    m$rootWeights, nsim, m$layoutRowOfUser, m$stateNames,
                    list(prototype, match("maps", names(prototype)),
                         match("mapped.edge", names(prototype)),
                         list(edgeNames, m$stateNames)))
}
