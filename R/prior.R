# The default prior of the rates, on the time scale of the trees.
#
# Rates are per unit of branch length, so a prior fixed in those units means
# something different on a tree scaled to height 1 and on one dated in
# millions of years.  The default is gamma with shape 1 (exponential) and a
# mean of one change of each kind along a path from the root to a tip: a
# rate of 1 / depth, i.e. gamma rate = depth, where the depth is
#   - the height of an ultrametric tree (every tip at the same distance from
#     the root, up to a relative 1e-6);
#   - the mean root-to-tip distance of a tree that is not ultrametric;
#   - the mean of these over the trees of a sample.
# The depth is rounded to 8 significant digits: the prior then prints as it
# is (it can be typed back), and a tree scaled to height 1 up to rounding
# gets exactly the exponential prior of mean 1.

# The depth that sets the default prior's rate, from the trees of a sample in
# the core layout (a positive finite number; 1 when the trees have no length).
.treeScale <- function(sample) {
  depths <- vapply(sample$trees, function(core) {
    tips <- .tipDepths(core)
    top <- max(tips)
    if (!is.finite(top) || top <= 0) return(0)
    if (top - min(tips) <= 1e-6 * top) top else mean(tips)
  }, numeric(1))
  scale <- signif(mean(depths), 8L)
  if (!is.finite(scale) || scale <= 0) 1 else scale
}

# The root-to-tip distances of the tips of a tree in the core layout (the
# tips are nodes 1..nTips; the edges in pruning order, children before their
# parents, so the reverse order reaches every parent first).
.tipDepths <- function(core) {
  edge <- core$edge
  depth <- numeric(max(edge))
  for (k in rev(seq_len(nrow(edge)))) {
    depth[edge[k, 2L]] <- depth[edge[k, 1L]] + core$lengths[k]
  }
  depth[seq_len(core$nTips)]
}

# The prior of a call: `prior` as given (checked), or, when NULL, the default
# on the trees' time scale.  The result is the four numbers of .checkPrior()
# with the attribute "default" (TRUE for the default).
.resolvePrior <- function(prior, sample, arg = "prior") {
  if (is.null(prior)) {
    scale <- .treeScale(sample)
    out <- .checkPrior(c(shape = 1, rate = scale), arg)
    attr(out, "default") <- TRUE
    return(out)
  }
  out <- .checkPrior(prior, arg)
  attr(out, "default") <- FALSE
  out
}

# The prior without its attribute, for the computations and the result.
.priorValues <- function(prior) {
  attr(prior, "default") <- NULL
  prior
}

# The prior line of a print: "Prior: rate0to1 ~ Gamma(1, 274), rate1to0 ~
# Gamma(1, 274) (shape, rate; the default ...)".
.printPrior <- function(prior, default = FALSE) {
  cat(sprintf("Prior: rate0to1 ~ Gamma(%s, %s), rate1to0 ~ Gamma(%s, %s) (shape, rate%s)\n",
              format(prior[[1L]]), format(prior[[2L]]), format(prior[[3L]]),
              format(prior[[4L]]),
              if (isTRUE(default)) {
                "; the default: a mean of one change of each kind from the root to a tip"
              } else ""))
  invisible()
}
