# Stochastic mappings of the k-state chains of hidden-rate and trait-pair
# fits: the node states drawn from the top down given the conditional
# likelihoods of one pruning pass, every branch's history between its end
# states by uniformization.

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
  .checkNoDots(...)
  fit <- tree
  nsim <- .checkCount(nsim, "nsim", min = 1L)
  histories <- .checkFlag(histories, "histories")
  d <- .markovDataOf(fit)
  r <- .markovRates(fit, rates)
  m <- .markovMappingSetup(fit, d, r)
  .checkMemory(nsim, 96 + 8 * ncol(m$cells) + if (histories) 4000 + 200 * nrow(m$edge) else 0,
               paste0("`nsim` = ", format(nsim, big.mark = ","), " mappings of a tree of ",
                      nrow(m$edge), " branches"),
               function(most) paste0("draw fewer at a time (`nsim` at most ",
                                     format(max(most, 0), big.mark = ","), " here)"))
  states <- fit$states
  k <- length(states)
  counts <- matrix(0L, nsim, ncol(m$cells))
  times <- matrix(0, nsim, k)
  maps <- if (histories) vector("list", nsim)
  for (i in seq_len(nsim)) {
    one <- .markovMapOnce(m, histories)
    counts[i, ] <- one$jumps[t(m$cells)]
    times[i, ] <- one$times
    if (histories) maps[[i]] <- one$maps
  }
  cellNames <- paste0(states[m$cells[1L, ]], "->", states[m$cells[2L, ]])
  stats <- .plainFrame(c(stats::setNames(lapply(seq_len(ncol(counts)), function(j) counts[, j]),
                                         cellNames),
                         stats::setNames(lapply(seq_len(k), function(j) times[, j]),
                                         paste("time", states))))
  attr(stats, "states") <- states
  attr(stats, "rates") <- stats::setNames(r, names(fit$estimates))
  attr(stats, "rootDistribution") <- stats::setNames(m$rootWeights, states)
  if (!histories) return(stats)
  tr <- d$tree
  class(tr) <- c("simmap", setdiff(class(tr), "simmap"))
  attr(tr, "map.order") <- "right-to-left"
  edgeNames <- paste(tr$edge[, 1L], tr$edge[, 2L], sep = ",")
  Q <- m$Q
  dimnames(Q) <- list(states, states)
  trees <- lapply(maps, function(mp) {
    out <- tr
    out$maps <- mp
    mapped <- matrix(0, length(mp), k, dimnames = list(edgeNames, states))
    for (e in seq_along(mp)) {
      mapped[e, ] <- vapply(states, function(s) sum(mp[[e]][names(mp[[e]]) == s]), numeric(1))
    }
    out$mapped.edge <- mapped
    out$Q <- Q
    out$logL <- m$logLik
    out
  })
  out <- if (nsim == 1L) trees[[1L]] else structure(trees, class = c("multiSimmap", "multiPhylo"))
  for (a in c("states", "rates", "rootDistribution")) attr(out, a) <- attr(stats, a)
  attr(out, "statistics") <- stats
  out
}

# Everything the draws need, from one pruning pass: the tree's edges, the
# transition matrices, the conditional likelihoods of every node, the
# posterior of the root, the uniformized chain's powers.
.markovMappingSetup <- function(fit, d, r) {
  tr <- d$tree
  Q <- .qFromIndex(fit$index, r)
  k <- nrow(Q)
  n <- length(tr$tip.label)
  edge <- tr$edge
  len <- as.numeric(tr$edge.length)
  mu <- max(-diag(Q))
  most <- mu * max(len)
  if (most > 1e5) {
    .abort("the rates give about ", format(most, digits = 3), " expected changes on the ",
           "longest branch, too many to map: are the rates and the branch lengths in the same ",
           "time units?")
  }
  P <- .branchTransitions(Q, len)
  L <- matrix(1, n + tr$Nnode, k)
  L[seq_len(n), ] <- d$tipRows[tr$tip.label, , drop = FALSE]
  for (e in ape::reorder.phylo(tr, "postorder", index.only = TRUE)) {
    v <- L[edge[e, 1L], ] * drop(P[, , e] %*% L[edge[e, 2L], ])
    s <- max(v)
    L[edge[e, 1L], ] <- if (s > 0) v / s else v
  }
  top <- L[n + 1L, ]
  if (!(max(top) > 0)) {
    .abort("the tip data have probability 0 at these rates: nothing can be mapped")
  }
  w <- .modelRootWeights(fit$root, Q, top)
  rootPost <- w * top
  if (!(sum(rootPost) > 0)) {
    .abort("the tip data have probability 0 under the root weights at these rates: nothing ",
           "can be mapped")
  }
  logLik <- as.numeric(.modelLogLik(tr, d$tipRows, fit$index, r,
                                    root = .markovRootArg(fit$root))) + d$logScale
  # Powers of the uniformized chain, R^0 .. R^N, N past the Poisson tail of
  # the longest branch.
  N <- if (mu > 0) stats::qpois(1e-14, most, lower.tail = FALSE) + 2L else 0L
  Rm <- if (mu > 0) diag(k) + Q / mu else diag(k)
  pw <- array(0, c(k, k, N + 1L))
  pw[, , 1L] <- diag(k)
  for (j in seq_len(N)) pw[, , j + 1L] <- pw[, , j] %*% Rm
  # Each branch's Poisson weights of the number of jumps, cut where the
  # tail falls below 1e-14.
  pois <- lapply(len, function(t) {
    if (!(mu > 0 && t > 0)) return(1)
    stats::dpois(0:min(N, stats::qpois(1e-14, mu * t, lower.tail = FALSE) + 2L), mu * t)
  })
  cells <- t(which(unclass(fit$index) > 0L, arr.ind = TRUE))
  cells <- cells[, order(cells[1L, ], cells[2L, ]), drop = FALSE]
  list(edge = edge, len = len, P = P, L = L, n = n, k = k, Q = Q, mu = mu, Rm = Rm, pw = pw,
       N = N, pois = pois, rootPost = rootPost / sum(rootPost), rootWeights = w,
       pre = ape::reorder.phylo(tr, "cladewise", index.only = TRUE), cells = unname(cells),
       logLik = logLik, stateNames = fit$states)
}

# A draw from 1..length(p) with probabilities proportional to p.
.drawOne <- function(p) {
  c <- cumsum(p)
  min(length(p), 1L + sum(c < stats::runif(1L) * c[length(c)]))
}

# One mapping: list(jumps (k x k counts of real changes), times (per
# state), maps (per edge, when asked)).
.markovMapOnce <- function(m, histories) {
  k <- m$k
  nodeState <- integer(nrow(m$L))
  nodeState[m$n + 1L] <- .drawOne(m$rootPost)
  for (e in m$pre) {
    p <- m$P[nodeState[m$edge[e, 1L]], , e] * m$L[m$edge[e, 2L], ]
    nodeState[m$edge[e, 2L]] <- .drawOne(p)
  }
  jumps <- matrix(0L, k, k)
  times <- numeric(k)
  maps <- if (histories) vector("list", nrow(m$edge))
  for (e in seq_len(nrow(m$edge))) {
    a <- nodeState[m$edge[e, 1L]]
    b <- nodeState[m$edge[e, 2L]]
    t <- m$len[e]
    path <- a
    at <- numeric(0)
    if (m$mu > 0 && t > 0) {
      w <- m$pois[[e]]
      w <- w * m$pw[a, b, seq_along(w)]
      nj <- .drawOne(w) - 1L
      if (nj > 0L) {
        u <- sort(stats::runif(nj)) * t
        cur <- a
        seqStates <- integer(nj)
        for (j in seq_len(nj)) {
          pr <- m$Rm[cur, ] * m$pw[, b, nj - j + 1L]
          cur <- .drawOne(pr)
          seqStates[j] <- cur
        }
        prev <- c(a, seqStates[-nj])
        real <- seqStates != prev
        path <- c(a, seqStates[real])
        at <- u[real]
      }
    }
    if (length(path) > 1L) {
      for (j in seq_len(length(path) - 1L)) {
        jumps[path[j], path[j + 1L]] <- jumps[path[j], path[j + 1L]] + 1L
      }
    }
    dur <- diff(c(0, at, t))
    for (j in seq_along(path)) times[path[j]] <- times[path[j]] + dur[j]
    if (histories) maps[[e]] <- stats::setNames(dur, m$stateNames[path])
  }
  list(jumps = jumps, times = times, maps = maps)
}
