# State probabilities along the branches for the fits of k-state chains
# (hidden rates, trait pairs): the marginal posterior of every state at points
# of every branch, from one pass up and one pass down at the fitted (or
# given) rates, and its sums over the hidden classes or the other trait.

# Bytes a point takes at the peak of a call with k states, `sums` columns of
# sums (the traits' values and the classes): the core's table (1 + k
# doubles) and its copy into R, the probabilities and the sums in the result,
# the point's edge and time and the indices that put them in order;
# measured at about 0.8 of this.
.markovBytesPerPoint <- function(k, sums) 8 * (3 * (k + 1) + k + sums) + 32

#' Exact state probabilities along the branches of a hidden-rate or trait-pair fit
#'
#' The posterior probability of each of the model's states at equally spaced
#' points of every branch of the fit's tree, given the tip data, at the fit's
#' rates or at `rates`, under the fit's root treatment, and from them the
#' probabilities of each observed trait's values (for hidden rates the trait
#' summed over the classes; for a pair each trait summed over the other's
#' values) and, for hidden rates, of the classes. What a density map of many
#' stochastic mappings ([simulateMappings.markovFit()]) estimates, computed
#' exactly in one pass up and one pass down the tree.
#'
#' At a point at distance \eqn{u} from the parent end of a branch of length
#' \eqn{t}, the probability of state \eqn{s} is proportional to
#' \deqn{\sum_x U(x) P_{xs}(u) \; \sum_y P_{sy}(t - u) L(y),}{sum_x U(x) P_xs(u) * sum_y P_sy(t - u) L(y),}
#' with \eqn{L} the likelihood of the tips below the branch given the state of
#' its child node, \eqn{U} that of all other tips and the root weights
#' jointly with the state of its parent node, and \eqn{P(u)} the chain's
#' transition probabilities, as for the two-state chain
#' ([branchStateProbabilities()]). At the two ends of a branch the
#' probabilities are those of its nodes in [ancestralStates.markovFit()].
#'
#' @param tree A fit of [fitHiddenRates()] or [fitTraitPair()].
#' @param rates `NULL` (the fit's estimates) or one rate for each of the
#'   fit's rates, unnamed in the order of `coef(fit)` or named so.
#' @param points The number of points on every branch, from its parent end to
#'   its child end (both included): a whole number, at least 2. A call that
#'   would take more than 2 GB (about 220 bytes a point for 4 states, 8 (4k +
#'   7 + s) + 32 for k states and s sums) is refused before it starts; the option
#'   `morvathen.memoryBudget` (in bytes) sets another limit.
#' @param ... Not used.
#' @return An object of class `"markovBranchProbabilities"`: a list with
#'   `points` (a data frame of `edge`, the row of `tree$edge`, and `time`,
#'   the distance from the parent end of the branch, `points` rows per
#'   branch in the order of `tree$edge`), `probabilities` (points x states),
#'   `trait` (a list of one points x values matrix per observed trait, `x`
#'   and for a pair `y`), `classes` (points x classes, for hidden rates with
#'   more than one class; else `NULL`), `rates`, `Q`, `states`, `root`,
#'   `rootDistribution`, `kind`, `model`, `levels`, `shows` (the trait values
#'   each state shows), `tree` and `nPoints`. It has [print()],
#'   [as.data.frame()] and [plot()] methods ([markovBranchProbabilities-methods]).
#' @seealso [ancestralStates.markovFit()] for the nodes,
#'   [simulateMappings.markovFit()] for sampled histories.
#' @examples
#' tree <- exampleTrees[[1]]
#' fit <- fitHiddenRates(tree, exampleTrait, starts = 3)
#' bp <- branchStateProbabilities(fit, points = 10)
#' bp
#' # the observed trait along the first branch
#' bp$trait$x[bp$points$edge == 1, ]
#' plot(bp)
#' plot(bp, what = "classes")
#' @export
branchStateProbabilities.markovFit <- function(tree, rates = NULL, points = 20L, ...) {
  .checkNoDots(..., fn = "branchStateProbabilities")
  fit <- tree
  d <- .markovDataOf(fit)
  r <- .markovRates(fit, rates)
  points <- .checkCount(points, "points", min = 2L)
  k <- length(fit$states)
  levels <- .markovLevels(fit)
  classes <- if (fit$kind == "hidden") .markovClasses(fit$states, d$shows, levels$x)
  nClasses <- if (length(unique(classes)) > 1L) length(unique(classes)) else 0L
  sums <- sum(lengths(levels)) + nClasses
  tr <- d$tree
  .checkPointsMemory(points, nrow(tr$edge), 1L, .markovBytesPerPoint(k, sums))
  a <- .modelPassInputs(tr, d$tipRows, fit$index, .markovRootArg(fit$root))
  res <- .callModelBranchPoints(a$layout$edge, a$layout$lengths, a$tipRows, a$index, r,
                                a$rootKind, a$rootWeights, points)
  # The core's rows in the layout's order of branches; the result's in the
  # order of tree$edge.
  m <- nrow(tr$edge)
  coreRow <- match(seq_len(m), a$layout$userRow)
  rows <- rep((coreRow - 1L) * points, each = points) + rep.int(seq_len(points), m)
  probs <- res[rows, -1L, drop = FALSE]
  dimnames(probs) <- list(NULL, fit$states)
  traits <- lapply(seq_along(levels), function(t) {
    .sumStates(probs, levels[[t]][d$shows[, t] + 1L], levels[[t]])
  })
  names(traits) <- names(levels)
  Q <- .qFromIndex(fit$index, r)
  top <- .modelLogLik(tr, d$tipRows, fit$index, r, root = .markovRootArg(fit$root))
  rootWeights <- .modelRootWeights(fit$root, Q, as.numeric(attr(top, "rootConditional")))
  structure(list(points = .plainFrame(list(edge = rep(seq_len(m), each = points),
                                           time = as.vector(res[rows, 1L]))),
                 probabilities = probs, trait = traits,
                 classes = if (nClasses > 0L) .sumStates(probs, classes, unique(classes)),
                 rates = stats::setNames(r, names(fit$estimates)), Q = Q, states = fit$states,
                 root = fit$root, rootDistribution = stats::setNames(rootWeights, fit$states),
                 kind = fit$kind, model = fit$model, levels = levels, shows = d$shows, tree = tr,
                 nPoints = points),
            class = "markovBranchProbabilities")
}

#' Printing, tables and plots of the branch probabilities of a hidden-rate or trait-pair fit
#'
#' `print()` shows the model and the first points; `as.data.frame()` gives one
#' row per point with its branch, its time and the probabilities of the
#' states, of the traits' values and of the classes; `plot()` draws the tree
#' with every branch painted, piece by piece between its points, by the
#' probability of one trait value, class or state there, with a colour bar.
#'
#' @param x A result of [branchStateProbabilities()] for a fit of
#'   [fitHiddenRates()] or [fitTraitPair()] (class
#'   `"markovBranchProbabilities"`).
#' @param digits Significant digits of the printed numbers.
#' @param n How many points [print()] shows.
#' @param row.names,optional Not used (for [as.data.frame()]).
#' @param what What paints the branches: `"trait"` (the default: the
#'   probability of the observed trait's second value, summed over the
#'   hidden classes; for a pair, of the first trait's), `"y"` (a pair's
#'   second trait's second value), `"classes"` (the last, fastest, hidden
#'   class) or the name of one of the model's states.
#' @param colors Colours from probability 0 to probability 1, interpolated
#'   (at least two; `col` is taken as `colors`).
#' @param legend As in [plot.branchStateProbabilities()].
#' @param ... Not used by `print()` and `as.data.frame()`; for `plot()`,
#'   further arguments to [ape::plot.phylo()], as
#'   [plot.branchStateProbabilities()] takes them.
#' @return `print()` and `plot()` return `x` invisibly; `as.data.frame()` a
#'   data frame with columns `edge`, `time`, one per state (named by the
#'   states), one per value of each trait (`x: value`, and `y: value` for a
#'   pair) and, for hidden rates, one per class (`class: name`).
#' @examples
#' tree <- exampleTrees[[1]]
#' fit <- fitHiddenRates(tree, exampleTrait, starts = 3)
#' bp <- branchStateProbabilities(fit, points = 10)
#' head(as.data.frame(bp))
#' plot(bp, show.tip.label = FALSE)
#' @name markovBranchProbabilities-methods
NULL

#' @rdname markovBranchProbabilities-methods
#' @export
print.markovBranchProbabilities <- function(x, digits = max(3L, getOption("digits") - 3L),
                                            n = 6L, ...) {
  digits <- .checkDigits(digits)
  n <- .checkCount(n, "n", min = 0L)
  cat(if (x$kind == "pair") {
    "Exact state probabilities along the branches: two binary traits evolving together\n"
  } else {
    "Exact state probabilities along the branches: a binary trait with hidden rate classes\n"
  })
  cat("Model:", x$model, "\n")
  cat(sprintf("States: %s\n", paste(dQuote(x$states, FALSE), collapse = ", ")))
  cat(sprintf("Branches: %d, %d points on each\n", nrow(x$tree$edge), x$nPoints))
  rates <- paste(sprintf("%s = %s", names(x$rates), format(x$rates, digits = digits)),
                 collapse = ", ")
  cat(strwrap(paste("Rates:", rates), width = getOption("width"), exdent = 2L), sep = "\n")
  shown <- utils::head(as.data.frame(x), n)
  print(shown, digits = digits, row.names = FALSE)
  if (nrow(x$probabilities) > n) {
    cat(sprintf("... %d more points\n", nrow(x$probabilities) - n))
  }
  cat("($points: edge and time; $probabilities: points x states; $trait",
      if (!is.null(x$classes)) ", $classes", ": summed)\n", sep = "")
  invisible(x)
}

#' @rdname markovBranchProbabilities-methods
#' @export
as.data.frame.markovBranchProbabilities <- function(x, row.names = NULL, optional = FALSE, ...) {
  traits <- lapply(names(x$trait), function(t) {
    v <- x$trait[[t]]
    colnames(v) <- paste0(t, ": ", colnames(v))
    v
  })
  classes <- x$classes
  if (!is.null(classes)) colnames(classes) <- paste0("class: ", colnames(classes))
  parts <- c(list(x$points), list(as.data.frame(x$probabilities, check.names = FALSE)),
             lapply(traits, as.data.frame, check.names = FALSE),
             if (!is.null(classes)) list(as.data.frame(classes, check.names = FALSE)))
  do.call(cbind, parts)
}

#' @rdname markovBranchProbabilities-methods
#' @export
plot.markovBranchProbabilities <- function(x, what = "trait",
                                           colors = c("#2C7BB6", "#984EA3", "#E41A1C"),
                                           legend = TRUE, ...) {
  choices <- c("trait", if (x$kind == "pair") "y", if (!is.null(x$classes)) "classes")
  if (!is.character(what) || length(what) != 1L || is.na(what) ||
      !(what %in% c(choices, x$states))) {
    .abort("`what` must be ", paste(dQuote(choices, FALSE), collapse = ", "),
           " or the name of a state (", .listSome(dQuote(x$states, FALSE), 8L), ")")
  }
  if (length(colors) < 2L) {
    .abort("`colors` (or `col`) must hold at least two colours, those of probability 0 and 1, ",
           "e.g. colors = c(\"grey80\", \"red\")")
  }
  if (what %in% choices) {
    values <- switch(what, trait = x$trait[[1L]], y = x$trait[[2L]], classes = x$classes)
    last <- ncol(values)
    prob <- values[, last]
    label <- colnames(values)[last]
    title <- switch(what,
                    trait = if (x$kind == "pair") paste0("P(x = ", label, ")") else
                      paste0("P(", label, ")"),
                    y = paste0("P(y = ", label, ")"), classes = paste0("P(class ", label, ")"))
  } else {
    prob <- x$probabilities[, what]
    title <- paste0("P(", what, ")")
  }
  .paintBranches(x$tree, x$nPoints, x$points$time, prob, title, colors, legend,
                 .plotDots(..., method = "plot() of branch state probabilities"))
  invisible(x)
}
