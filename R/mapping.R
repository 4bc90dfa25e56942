#' Stochastic mappings of a binary trait on a tree
#'
#' Draws `nsim` exact stochastic mappings of the two-state chain on the tree,
#' conditioned on the tip states: the root state from its posterior, every
#' other node state from the top down, and the history of every branch between
#' its two end states. Each mapping is summarised by its
#' sufficient statistics: the numbers of 0-to-1 and 1-to-0 changes and the
#' total time spent in each state; with `histories = TRUE` the mapped
#' histories themselves come back, in the form of phytools' stochastic maps.
#'
#' All random numbers come from R's generator, so [set.seed()] reproduces the
#' draws. They depend on the tree's node numbering but not on the order in
#' which its edge matrix lists the branches, nor on the order of `x`; they are
#' the same with and without `histories`. All mappings of a tree are drawn
#' after one pruning pass at the given rates.
#'
#' A branch's history is drawn by uniformization (about the larger rate
#' times the branch length jumps, some of them virtual) where that expects
#' at most 50 jumps, and beyond that change by change, directly from the
#' law of the next change given the state, the length left and the end
#' state, so that its cost is the number of real changes: with one fast and
#' one slow rate, or on a tree in fine time units, a mapping takes about as
#' long as its changes, not as its rates times the tree's length. Both draw
#' the exact law of the history given its end states; on trees whose
#' branches all expect at most 50 jumps, the draws are those of one call of
#' the compiled mapping entry per mapping, by uniformization. Rates that give
#' more than a thousand million expected changes on the longest branch (of
#' any tree of a sample) are refused before any draw, as a sign that the
#' rates and the branch lengths are in different time units.
#'
#' On a sample of trees every mapping first picks one tree of the sample at
#' random (equal weights, one uniform, as [sampleRates()] picks its trees),
#' and is drawn on that tree; the column `tree` (or the element of the
#' histories) says which.
#'
#' With `progress = TRUE` a text bar on the standard error stream moves after
#' every 1% of the mappings; it draws no random numbers, so the mappings are
#' the same with and without it. A long simulation can be stopped from the
#' console (Esc, or Ctrl-C): nothing is returned, and R's random stream
#' stands after the last mapping drawn.
#'
#' @section Histories:
#' With `histories = TRUE` each mapping is a tree of class
#' `c("simmap", "phylo")`: the tree as given (same edge order, tip and node
#' labels) with
#' \describe{
#'   \item{maps}{a list with one element per row of `tree$edge`: the times
#'     spent in each state along the branch, from its parent end to its child
#'     end, named by the trait's own values (the labels of state 0 and state
#'     1; `"0"` and `"1"` for a 0/1 trait);}
#'   \item{mapped.edge}{a matrix with a row per branch (named
#'     `"parent,child"`) and a column per state: the time in each state;}
#'   \item{Q}{the rate matrix, rows the state before a change;}
#'   \item{logL}{the log-likelihood of the tip states at these rates.}
#' }
#' Several mappings are a list of them of class `c("multiSimmap",
#' "multiPhylo")`. This is the form that phytools' `plotSimmap()`,
#' `countSimmap()`, `describe.simmap()` and `densityMap()` take. The four
#' statistics of every mapping (the data frame that `histories = FALSE`
#' returns, exactly) are the attribute `"statistics"`.
#'
#' @inheritParams fitTwoState
#' @param tree A rooted, strictly bifurcating tree of class `"phylo"` with
#'   branch lengths, or a sample of such trees (`"multiPhylo"`, or a list of
#'   `"phylo"`) with the same tips. Or a fit of [fitHiddenRates()] or
#'   [fitTraitPair()]: see [simulateMappings.markovFit()].
#' @param ... Not used (the methods' arguments are named).
#' @param rates The two rates, as in [twoStateLogLik()]: `c(rate0to1,
#'   rate1to0)` (unnamed, or named so or by the trait's values as
#'   "from->to"), a 2 x 2 rate matrix, or a fit of [fitTwoState()] or of
#'   phytools' `fitMk()`.
#' @param nsim The number of mappings. A call whose result would take more
#'   than 2 GB (about 100 bytes a mapping; with `histories`, a tree of its own
#'   per mapping, some 4 KB and 200 bytes a branch) is refused before any
#'   draw; the option `morvathen.memoryBudget` (in bytes) sets another limit.
#' @param progress Show a progress bar; by default only in interactive
#'   sessions.
#' @param histories `TRUE` to return the mapped histories (see the section
#'   Histories), `FALSE` (the default) for their statistics only.
#' @return With `histories = FALSE`, a data frame with one row per mapping and
#'   the columns `count0to1`, `count1to0` (numbers of changes), `time0` and
#'   `time1` (time in each state, in branch-length units; `time0 + time1` is
#'   the tree length), and on a tree sample `tree` (the tree of the sample
#'   used, counted from 1). Its attributes `levels`, `rates` and
#'   `rootDistribution` record the coding of the trait and the model. With
#'   `histories = TRUE`, a `"simmap"` tree for one mapping and a
#'   `"multiSimmap"` list for several (see the section Histories), with the
#'   same attributes.
#' @seealso [countTransitions()] for the exact distribution of the counts,
#'   [branchStateProbabilities()] for the exact probabilities of the states
#'   along the branches that a density map of many histories estimates.
#' @examples
#' tree <- exampleTrees[[1]]
#' set.seed(1)
#' maps <- simulateMappings(tree, exampleTrait, rates = c(0.5, 1), nsim = 20)
#' head(maps)
#' colMeans(maps)
#'
#' # the histories themselves
#' set.seed(1)
#' h <- simulateMappings(tree, exampleTrait, rates = c(0.5, 1), nsim = 20,
#'                       histories = TRUE)
#' h[[1]]$maps[1:3]
#' identical(attr(h, "statistics"), maps)
#' \donttest{
#' if (requireNamespace("phytools", quietly = TRUE)) {
#'   phytools::plotSimmap(h[[1]], ftype = "off")
#'   phytools::countSimmap(h, message = FALSE)[1:3, ]
#' }
#' }
#'
#' # one tree of a sample per mapping
#' simulateMappings(exampleTrees[1:5], exampleTrait, c(0.5, 1), nsim = 4)
#' @export
simulateMappings <- function(tree, ...) UseMethod("simulateMappings")

#' @rdname simulateMappings
#' @export
simulateMappings.default <- function(tree, x, rates, nsim = 1L, root = "equal",
                                     progress = interactive(), histories = FALSE, ...) {
  .checkNoDots(..., fn = "simulateMappings")
  root <- .rootFor(rates, root, !missing(root))
  rates <- .checkRates(rates, x = x)
  nsim <- .checkCount(nsim, "nsim", min = 1L)
  progress <- .checkProgress(progress)
  histories <- .checkFlag(histories, "histories")
  .checkRootForm(root)
  sampleGiven <- !.isOneTree(tree)
  if (sampleGiven) {
    sample <- .coreTreeSample(tree, "tree")
    trait <- .coreTraitSample(x, sample)
    cores <- sample$trees
    tipStateMatrix <- trait$tipStateMatrix
    tipWeightArray <- if (trait$uncertain) trait$tipWeightArray
  } else {
    core <- .coreTree(tree)
    trait <- .coreTrait(x, core$tipLabels, index = core$tipIndex)
    cores <- list(core)
    tipStateMatrix <- matrix(trait$states, ncol = 1L)
    tipWeightArray <- if (trait$uncertain) array(trait$weights, c(dim(trait$weights), 1L))
  }
  weightsOf <- function(i) if (!is.null(tipWeightArray)) matrix(tipWeightArray[, , i], ncol = 2L)
  rootChoice <- .rootSpec(root, levels = trait$levels)
  if (identical(rootChoice, "fitzjohn") && length(cores) > 1L) {
    .abort("`root` = \"fitzjohn\" gives every tree of a sample root weights of its own, ",
           "which the mappings of a tree sample cannot take: map one tree at a time, e.g. ",
           "simulateMappings(tree[[1]], ...), or use \"equal\", \"stationary\" or two weights")
  }
  .checkMappableChanges(rates, lapply(cores, `[[`, "lengths"))
  .checkMappingMemory(nsim, histories, cores, rates)
  rootDistribution <- .rootDistributionOn(rootChoice, rates, cores[[1L]]$edge,
                                          tipStateMatrix[, 1L], cores[[1L]]$lengths, weightsOf(1L))
  logLiks <- vapply(seq_along(cores), function(i) {
    .checkPossible(list(edge = cores[[i]]$edge, states = tipStateMatrix[, i],
                        lengths = cores[[i]]$lengths, rates = rates,
                        rootDistribution = rootDistribution, weights = weightsOf(i)),
                   if (sampleGiven) paste0("tree ", i, " of `tree`") else "`tree`")
  }, numeric(1))
  data <- .mappingLayout(cores, tipStateMatrix, rates, rootDistribution,
                         pickTree = sampleGiven, histories = histories,
                         tipWeightArray = tipWeightArray)
  bar <- .progressBar(progress, nsim)
  on.exit(bar$close(), add = TRUE)
  chunkSize <- if (progress) max(1L, as.integer(ceiling(nsim / 100))) else nsim
  run <- .mappingBatches(data, nsim, chunkSize = chunkSize,
                         onChunk = function(done, total) bar$update(done),
                         labels = if (histories) .stateLabels(trait$levels))
  bar$close()
  out <- as.data.frame(run$stats)
  if (sampleGiven) out$tree <- run$tree
  attr(out, "levels") <- trait$levels
  attr(out, "rates") <- rates
  attr(out, "rootDistribution") <- rootDistribution
  if (!histories) return(out)
  trees <- .asTreeList(tree)
  .simmaps(run, trees, .stateLabels(trait$levels), rates, logLiks + trait$logScale, out)
}

# The bytes a mapping takes in the result, measured at the peak of a call:
# 76 bytes of statistics (budgeted 96); with its history, a tree of its own
# (about 2.5 KB on two branches, 20 KB on 98, 130 KB on 798: budgeted 4 KB
# and 200 bytes per branch) and 16 bytes per change (a segment and its
# name), of which a mapping draws about the rate times the tree's length.
.checkMappingMemory <- function(nsim, histories, cores, rates) {
  nEdges <- nrow(cores[[1L]]$edge)
  each <- 96
  if (histories) {
    # The stationary chain's expected changes, 2 q0 q1 / (q0 + q1) per unit
    # of length, and one per branch for the changes the tips force.
    a <- rates[[1L]]
    b <- rates[[2L]]
    perLength <- if (a + b > 0) 2 * min(a, b) * (max(a, b) / (a + b)) else 0
    changes <- perLength * max(vapply(cores, function(core) sum(core$lengths), numeric(1))) +
      nEdges
    each <- each + 4000 + 200 * nEdges + 16 * changes
  }
  .checkMemory(nsim, each,
               paste0("`nsim` = ", format(nsim, big.mark = ","), if (histories) " histories" else
                        " mappings", " of a tree of ", nEdges, " branches"),
               function(most) {
                 paste0("draw fewer at a time (`nsim` at most ", format(max(most, 0), big.mark = ","),
                        " here)", if (histories) ", or histories = FALSE for the counts and times alone")
               })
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

# The stacked layout of the batched mapping entry from core trees (results of
# .coreTree()) and their tip states (tips x trees).  With `histories`, the
# core row of each of the user's edge rows, per tree.  With `tipWeightArray`
# (tips x 2 x trees, uncertain tips), the entry gets the weights in place of
# the tip states.
.mappingLayout <- function(cores, tipStateMatrix, rates, rootDistribution, pickTree = FALSE,
                           histories = FALSE, tipWeightArray = NULL) {
  m <- nrow(cores[[1L]]$edge)
  nTrees <- length(cores)
  edgeArray <- array(unlist(lapply(cores, `[[`, "edge"), use.names = FALSE), c(m, 2L, nTrees))
  storage.mode(edgeArray) <- "integer"
  lengths <- matrix(unlist(lapply(cores, `[[`, "lengths"), use.names = FALSE), m, nTrees)
  storage.mode(tipStateMatrix) <- "integer"
  if (!is.null(tipWeightArray)) {
    tipStateMatrix <- array(as.numeric(tipWeightArray), c(nrow(tipStateMatrix), 2L, nTrees))
  }
  coreRowOfUser <- NULL
  if (histories) {
    coreRowOfUser <- vapply(cores, function(core) match(seq_len(m), core$userRow), integer(m))
    coreRowOfUser <- matrix(coreRowOfUser, m, nTrees)
  }
  list(edgeArray = edgeArray, edgeArrayDims = as.integer(c(m, 2L, nTrees)),
       branchLengthMatrix = lengths, tipStateMatrix = tipStateMatrix, rates = rates,
       rootDistribution = rootDistribution, pickTree = pickTree, coreRowOfUser = coreRowOfUser)
}

# The mappings of a layout (.mappingLayout()), `chunkSize` per native call
# (each call one pruning pass per tree it uses), drawn one after the other
# from R's current stream; `onChunk(done, total)` after each call.  Returns
# list(stats = nsim x 4 matrix, tree = the tree of each mapping, maps,
# mappedEdge = per mapping the histories when the layout asks for them).
.mappingBatches <- function(data, nsim, chunkSize = nsim, onChunk = NULL, labels = NULL) {
  parts <- list()
  done <- 0L
  while (done < nsim) {
    size <- min(chunkSize, nsim - done)
    parts[[length(parts) + 1L]] <- .callMappingRun(data, size, labels)
    done <- done + size
    if (!is.null(onChunk)) onChunk(done, nsim)
  }
  if (length(parts) == 1L) return(parts[[1L]])
  list(stats = do.call(rbind, lapply(parts, `[[`, "stats")),
       tree = unlist(lapply(parts, `[[`, "tree")),
       maps = unlist(lapply(parts, `[[`, "maps"), recursive = FALSE),
       mappedEdge = unlist(lapply(parts, `[[`, "mappedEdge"), recursive = FALSE))
}

# `nsim` mappings on one tree in the core layout (`data`: edge, states,
# lengths, rates, rootDistribution, and weights: NULL or the tip weights), drawn one after the other from R's
# current stream: an nsim x 4 matrix, the draws of nsim calls of the mapping
# entry.  `onChunk(done, total)` is called after every `chunkSize` mappings
# (by default 1% of them; progress).
.mappingRun <- function(data, nsim, chunkSize = NULL, onChunk = NULL) {
  if (is.null(chunkSize)) chunkSize <- max(1L, as.integer(ceiling(nsim / 100)))
  layout <- .mappingLayout(list(list(edge = data$edge, lengths = data$lengths)),
                           matrix(data$states, ncol = 1L), data$rates, data$rootDistribution,
                           tipWeightArray = if (!is.null(data$weights)) {
                             array(data$weights, c(dim(data$weights), 1L))
                           })
  .mappingBatches(layout, nsim, chunkSize, onChunk)$stats
}

.statNames <- c("count0to1", "count1to0", "time0", "time1")

# Names of the two states in histories: the trait's own values, "0" / "1"
# for a state that no tip shows (or "state0" / "state1" should that clash).
.stateLabels <- function(levels) {
  labels <- unname(as.character(levels))
  fallback <- c("0", "1")
  for (k in 1:2) {
    if (is.na(labels[k])) {
      labels[k] <- if (fallback[k] %in% labels) paste0("state", k - 1L) else fallback[k]
    }
  }
  labels
}

# The histories of a run as phytools' stochastic maps: one "simmap" tree per
# mapping (its tree of `trees`, the user's own), several as a "multiSimmap".
.simmaps <- function(run, trees, labels, rates, logLiks, statistics) {
  Q <- matrix(c(-rates[[1L]], rates[[2L]], rates[[1L]], -rates[[2L]]), 2L,
              dimnames = list(labels, labels))
  edgeNames <- lapply(trees, function(tr) {
    list(paste(tr$edge[, 1L], tr$edge[, 2L], sep = ","), labels)
  })
  bare <- lapply(trees, function(tr) {
    class(tr) <- c("simmap", setdiff(class(tr), "simmap"))
    attr(tr, "map.order") <- "right-to-left"
    tr
  })
  one <- function(i) {
    j <- run$tree[[i]]
    tr <- bare[[j]]
    mapped <- run$mappedEdge[[i]]
    dimnames(mapped) <- edgeNames[[j]]
    tr$maps <- run$maps[[i]]
    tr$mapped.edge <- mapped
    tr$Q <- Q
    tr$logL <- logLiks[[j]]
    tr
  }
  keep <- attributes(statistics)[c("levels", "rates", "rootDistribution")]
  if (length(run$maps) == 1L) {
    out <- one(1L)
  } else {
    out <- lapply(seq_along(run$maps), one)
    class(out) <- c("multiSimmap", "multiPhylo")
  }
  attr(out, "statistics") <- statistics
  for (k in names(keep)) attr(out, k) <- keep[[k]]
  out
}
