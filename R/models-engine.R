# Chains of k states on a tree through the model interface: the internal
# entry the models of hidden rates and of trait pairs are built on.

# The index matrix of a model as the compiled code takes it: a square integer
# matrix, 0 (or NA) for no change, p for the p-th free rate; the diagonal is
# ignored.
.checkIndexMatrix <- function(index, arg = "index") {
  if (!is.matrix(index) || nrow(index) != ncol(index) || nrow(index) < 2L) {
    .abort(.q(arg), " must be a square matrix of at least 2 x 2 (one row and column per state)")
  }
  if (!is.numeric(index) && !all(is.na(index))) {
    .abort(.q(arg), " must hold whole numbers: 0 or NA for no change, p for the p-th free rate")
  }
  v <- index[!is.na(index)]
  if (any(v != round(v)) || any(v < 0)) {
    .abort(.q(arg), " must hold whole numbers: 0 or NA for no change, p for the p-th free rate")
  }
  out <- matrix(as.integer(index), nrow(index))
  out[is.na(out)] <- 0L
  diag(out) <- 0L
  out
}

# The log-likelihood of one tree with tip rows `tipRows` (tips x k, rows
# named by tip label or in the tree's tip order) under the chain of `index`
# at `rates` (NULL index: the two-state chain in closed form, rates
# c(rate0to1, rate1to0)).  root: "equal" (1/k each), "stationary",
# "fitzjohn" (weights proportional to the root's conditional likelihoods) or
# k weights.  Returns the log-likelihood with attributes "gradient" (when
# asked), "rootConditional", "nodeStates" (nodes x k, when asked: rows in
# ape's node numbers) and "form" (how the transition matrices were formed).
.modelLogLik <- function(tree, tipRows, index, rates, root = "equal", gradient = FALSE,
                         nodeStates = FALSE) {
  a <- .modelPassInputs(tree, tipRows, index, root)
  v <- .callModelPasses(a$layout$edge, a$layout$lengths, a$tipRows, a$index, rates, a$rootKind,
                        a$rootWeights, (if (isTRUE(gradient)) 1L else 0L) +
                          (if (isTRUE(nodeStates)) 2L else 0L))
  out <- v$logLik
  if (isTRUE(gradient)) attr(out, "gradient") <- v$gradient
  attr(out, "rootConditional") <- v$rootConditional
  if (isTRUE(nodeStates)) attr(out, "nodeStates") <- v$nodeStates
  attr(out, "form") <- v$form
  out
}

# What the entries of the passes take of one tree, its tips' rows, the index
# matrix and the root: the layout, the tip rows in the layout's tip order
# (unnamed doubles), the checked index matrix and the root's rule (0 given
# weights, 1 stationary, 2 the root's conditional likelihoods) and weights.
.modelPassInputs <- function(tree, tipRows, index, root) {
  layout <- .pairedLayout(tree, "tree")
  if (!is.null(index)) index <- .checkIndexMatrix(index)
  k <- if (is.null(index)) 2L else nrow(index)
  if (!is.matrix(tipRows) || !is.numeric(tipRows) || ncol(tipRows) != k ||
      nrow(tipRows) != layout$nTips) {
    .abort("`tipRows` must be a numeric matrix of one row per tip (", layout$nTips,
           ") and one column per state (", k, ")")
  }
  if (!is.null(rownames(tipRows))) {
    at <- match(layout$tipLabels, rownames(tipRows))
    if (anyNA(at)) {
      .abort("`tipRows` has no row for tip ", .q(layout$tipLabels[which(is.na(at))[1L]]))
    }
    tipRows <- tipRows[at, , drop = FALSE]
  }
  if (is.character(root)) {
    kind <- match(root, c("equal", "stationary", "fitzjohn"))
    if (length(root) != 1L || is.na(kind)) {
      .abort("`root` must be \"equal\", \"stationary\", \"fitzjohn\" or ", k, " root weights")
    }
    kind <- kind - 1L
    weights <- rep(1 / k, k)
  } else {
    if (!is.numeric(root) || length(root) != k) {
      .abort("`root` must be \"equal\", \"stationary\", \"fitzjohn\" or ", k, " root weights")
    }
    kind <- 0L
    weights <- as.numeric(root)
  }
  storage.mode(tipRows) <- "double"
  list(layout = layout, tipRows = unname(tipRows), index = index, rootKind = kind,
       rootWeights = weights)
}
