# Node states of the fits of k-state chains (hidden rates, trait pairs): the
# marginal posterior of every state at every node from one up and one down
# pass at the fitted (or given) rates.

# What a fit keeps of its data for the node states and the mappings: the
# tree, the tips' rows of weights over the states (named by tip), the trait
# values each state shows, the scale the tip weights were divided by, and the
# traits as the user gave them (so that counts can be set up again on the
# fit's own tree without them).
.markovFitData <- function(tree, setup, traits = NULL) {
  rows <- setup$tipRows
  rownames(rows) <- setup$layout$tipLabels
  list(tree = .plainTree(tree), tipRows = rows, shows = setup$design$shows,
       logScale = sum(vapply(setup$traits, function(t) as.numeric(t$logScale), numeric(1))),
       traits = traits)
}

.markovDataOf <- function(fit, arg = "tree") {
  if (is.null(fit$data) || is.null(fit$data$tipRows)) {
    .abort(.q(arg), " is a fit without its data (made by an older version of the package): ",
           "fit it again with fitHiddenRates() or fitTraitPair()")
  }
  fit$data
}

# The rates at which to work: the fit's estimates, or as many rates as the
# fit has (by position, or named by the fit's rate names).
.markovRates <- function(fit, rates, arg = "rates") {
  est <- fit$estimates
  if (is.null(rates)) return(as.numeric(est))
  p <- length(est)
  if (!is.numeric(rates) || length(rates) != p || anyNA(rates) || any(!is.finite(rates)) ||
      any(rates < 0)) {
    .abort(.q(arg), " must be NULL (the fit's estimates) or ", p, " finite rates, 0 or more, ",
           "one for each rate of the fit (", .listSome(names(est), 8L), ")")
  }
  if (!is.null(names(rates))) {
    if (!setequal(names(rates), names(est))) {
      .abort(.q(arg), " has names (", .listSome(names(rates), 8L), ") that are not the fit's ",
             "rates (", .listSome(names(est), 8L), "): name them so or give them unnamed")
    }
    rates <- rates[names(est)]
  }
  as.numeric(rates)
}

.markovRootArg <- function(root) if (is.numeric(root)) as.numeric(root) else root

# The labels of each trait's values in a fit (NA values as "0" and "1").
.markovLevels <- function(fit) {
  fill <- function(l) ifelse(is.na(l), c("0", "1"), as.character(l))
  if (fit$kind == "pair") list(x = fill(fit$levels$x), y = fill(fit$levels$y)) else
    list(x = fill(fit$levels))
}

# The rate class of every state of a hidden-rate model: the state's name
# after the trait value it shows ("slow" of "pair slow", "R2" of "pair_R2"),
# "" for a state named by its value alone.
.markovClasses <- function(states, shows, levels) {
  lev <- levels[shows[, 1L] + 1L]
  rest <- substring(states, nchar(lev) + 1L)
  sub("^[[:space:]_]+", "", rest)
}

# Sums of the columns of a nodes x k matrix by a grouping of the states.
.sumStates <- function(probs, group, groups) {
  out <- vapply(groups, function(g) rowSums(probs[, group == g, drop = FALSE]),
                numeric(nrow(probs)))
  matrix(out, nrow(probs), dimnames = list(NULL, groups))
}

#' Exact node states of a hidden-rate or trait-pair fit
#'
#' The marginal posterior probability of each of the model's states at every
#' node of the fit's tree (tips too), given the tip data, at the fit's rates
#' or at `rates`, under the fit's root treatment: from one pass up the tree
#' (the likelihood of the tips below each node) and one down (the likelihood
#' of the others and the root weights). From them, the probabilities of each
#' observed trait's values (for hidden rates the trait summed over the
#' classes; for a pair each trait summed over the other's values) and, for
#' hidden rates, of the rate classes summed over the trait's values. A tip's
#' probabilities are its posterior too: over the hidden classes its value
#' allows, or over every state for a tip of unknown value.
#'
#' @param tree A fit of [fitHiddenRates()] or [fitTraitPair()].
#' @param rates `NULL` (the fit's estimates) or one rate for each of the
#'   fit's rates, unnamed in the order of `coef(fit)` or named so.
#' @param ... Not used.
#' @return An object of class `"markovStates"`: a list with `nodes` (a data
#'   frame of `node` and `label`, one row per node by node number, tips
#'   first), `probabilities` (nodes x states), `trait` (a list of one nodes x
#'   values matrix per observed trait, `x` and for a pair `y`), `classes`
#'   (nodes x classes, for hidden rates; else `NULL`), `logLik`, `rates`,
#'   `Q`, `states`, `root`, `rootDistribution`, `kind`, `model`, `levels`,
#'   `shows` (the trait values each state shows) and `tree`. It has
#'   [print()] and [plot()] methods ([markovStates-methods]).
#' @seealso [ancestralStates()] for the two-state chain,
#'   [simulateMappings.markovFit()] for sampled histories.
#' @examples
#' tree <- exampleTrees[[1]]
#' fit <- fitHiddenRates(tree, exampleTrait, starts = 3)
#' anc <- ancestralStates(fit)
#' anc
#' # the observed trait and the classes at the root
#' n <- length(tree$tip.label)
#' anc$trait$x[n + 1, ]
#' anc$classes[n + 1, ]
#' @export
ancestralStates.markovFit <- function(tree, rates = NULL, ...) {
  .checkNoDots(..., fn = "ancestralStates")
  fit <- tree
  d <- .markovDataOf(fit)
  r <- .markovRates(fit, rates)
  v <- .modelLogLik(d$tree, d$tipRows, fit$index, r, root = .markovRootArg(fit$root),
                    nodeStates = TRUE)
  probs <- attr(v, "nodeStates")
  colnames(probs) <- fit$states
  tr <- d$tree
  n <- length(tr$tip.label)
  nodeLabels <- rep(NA_character_, nrow(probs) - n)
  if (!is.null(tr$node.label)) {
    given <- as.character(tr$node.label)[seq_len(nrow(probs) - n)]
    nodeLabels <- ifelse(is.na(given) | !nzchar(given), NA_character_, given)
  }
  levels <- .markovLevels(fit)
  traits <- lapply(seq_along(levels), function(t) {
    .sumStates(probs, levels[[t]][d$shows[, t] + 1L], levels[[t]])
  })
  names(traits) <- names(levels)
  classes <- NULL
  if (fit$kind == "hidden") {
    cls <- .markovClasses(fit$states, d$shows, levels$x)
    if (length(unique(cls)) > 1L) classes <- .sumStates(probs, cls, unique(cls))
  }
  Q <- .qFromIndex(fit$index, r)
  rootWeights <- .modelRootWeights(fit$root, Q, as.numeric(attr(v, "rootConditional")))
  structure(list(nodes = .plainFrame(list(node = seq_len(nrow(probs)),
                                          label = c(tr$tip.label, nodeLabels))),
                 probabilities = probs, trait = traits, classes = classes,
                 logLik = as.numeric(v) + d$logScale,
                 rates = stats::setNames(r, names(fit$estimates)), Q = Q, states = fit$states,
                 root = fit$root, rootDistribution = stats::setNames(rootWeights, fit$states),
                 kind = fit$kind, model = fit$model, levels = levels, shows = d$shows,
                 tree = tr),
            class = "markovStates")
}

#' Printing and plotting the node states of a hidden-rate or trait-pair fit
#'
#' `print()` shows the model, the log-likelihood and the probabilities at the
#' root; `plot()` draws the tree with a pie at every node and tip: of the
#' model's states, of an observed trait's values (summed over the hidden
#' classes, or over the other trait's values), or of the hidden classes.
#'
#' @param x A result of [ancestralStates()] for a fit of [fitHiddenRates()]
#'   or [fitTraitPair()] (class `"markovStates"`).
#' @param digits Significant digits.
#' @param what What the pies show: `"states"` (the model's states, the
#'   default), `"trait"` (the values of the trait; of `x` for a pair),
#'   `"y"` (the values of a pair's second trait) or `"classes"` (the hidden
#'   rate classes).
#' @param colors The pies' colours, one per slice; by default the two state
#'   colours of [plot.ancestralStates()] for a trait's values, and shades of
#'   them for the states and classes.
#' @param pieSize,tipPieSize,legend As in [plot.ancestralStates()].
#' @param ... Not used by `print()`; for `plot()`, further arguments to
#'   [ape::plot.phylo()], as [plot.ancestralStates()] takes them.
#' @return `x`, invisibly.
#' @examples
#' tree <- exampleTrees[[1]]
#' fit <- fitHiddenRates(tree, exampleTrait, starts = 3)
#' anc <- ancestralStates(fit)
#' anc
#' head(anc$probabilities)
#' plot(anc, show.tip.label = FALSE)
#' plot(anc, what = "classes", show.tip.label = FALSE)
#' @name markovStates-methods
NULL

#' @rdname markovStates-methods
#' @export
print.markovStates <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- .checkDigits(digits)
  n <- length(x$tree$tip.label)
  cat(if (x$kind == "pair") "Exact node states of two binary traits evolving together\n" else
    "Exact node states of a binary trait with hidden rate classes\n")
  cat("Model:", x$model, "\n")
  cat(sprintf("States: %s\n", paste(dQuote(x$states, FALSE), collapse = ", ")))
  cat(sprintf("Tips: %d, internal nodes: %d\n", n, nrow(x$probabilities) - n))
  cat("Log-likelihood:", format(x$logLik, digits = digits), "\n")
  cat(sprintf("Root (node %d):\n", n + 1L))
  show <- function(label, p) {
    cat(sprintf("  %s %s\n", label, paste(sprintf("%s %s", names(p), format(p, digits = digits)),
                                          collapse = ", ")))
  }
  show("states:", x$probabilities[n + 1L, ])
  for (t in names(x$trait)) {
    show(if (x$kind == "pair") paste0("trait ", t, ":") else "trait:", x$trait[[t]][n + 1L, ])
  }
  if (!is.null(x$classes)) show("classes:", x$classes[n + 1L, ])
  cat("($probabilities: nodes x states, rows by node number; $trait", 
      if (!is.null(x$classes)) ", $classes", ": summed)\n", sep = "")
  invisible(x)
}

# Default pie colours: a trait's values in the two state colours; the states
# of a hidden-rate model in shades of their value's colour (lighter for the
# slower classes); a pair's four states in four colours; the classes in
# greys.
.markovColors <- function(x, what) {
  mixWhite <- function(col, f) {
    v <- grDevices::col2rgb(col) / 255
    grDevices::rgb(t(v * (1 - f) + f))
  }
  if (what %in% c("trait", "y")) return(.stateColors)
  if (what == "classes") {
    m <- ncol(x$classes)
    return(grDevices::grey(seq(0.85, 0.25, length.out = m)))
  }
  if (x$kind == "pair" && length(x$states) == 4L) {
    return(c("#2C7BB6", "#ABD9E9", "#FDAE61", "#E41A1C"))
  }
  if (x$kind == "hidden") {
    cls <- .markovClasses(x$states, x$shows, x$levels$x)
    u <- unique(cls)
    shade <- if (length(u) > 1L) seq(0.55, 0, length.out = length(u))[match(cls, u)] else
      rep(0, length(cls))
    return(vapply(seq_along(x$states), function(s) {
      mixWhite(.stateColors[x$shows[s, 1L] + 1L], shade[s])
    }, ""))
  }
  grDevices::hcl.colors(length(x$states), "Dark 3")
}

# A one-row legend of coloured keys below the tree (positions in inches).
.drawKeysLegend <- function(layout, keys, keyColors, cex = 0.8) {
  box <- .legendBox(layout)
  usr <- graphics::par("usr")
  available <- graphics::grconvertX(usr[2L], "user", "inches") - box$left
  need <- sum(0.3 + graphics::strwidth(keys, units = "inches", cex = cex))
  if (need > available) cex <- max(0.45, cex * available / need)
  csi <- graphics::par("csi") * cex
  old <- graphics::par(xpd = NA)
  on.exit(graphics::par(old))
  mid <- box$top - 1.6 * csi
  at <- box$left
  for (k in seq_along(keys)) {
    graphics::points(graphics::grconvertX(at + 0.06, "inches", "user"),
                     graphics::grconvertY(mid, "inches", "user"), pch = 21, bg = keyColors[k],
                     cex = 1.5 * cex)
    graphics::text(graphics::grconvertX(at + 0.15, "inches", "user"),
                   graphics::grconvertY(mid, "inches", "user"), keys[k], adj = c(0, 0.5),
                   cex = cex)
    at <- at + 0.3 * cex / 0.8 + graphics::strwidth(keys[k], units = "inches", cex = cex)
  }
  invisible()
}

#' @rdname markovStates-methods
#' @export
plot.markovStates <- function(x, what = c("states", "trait", "y", "classes"), colors = NULL,
                              pieSize = NULL, tipPieSize = NULL, legend = TRUE, ...) {
  what <- .checkChoice(what, c("states", "trait", "y", "classes"), "what")
  if (what == "classes" && is.null(x$classes)) {
    .abort("`what` = \"classes\" needs a model with hidden rate classes; this one has none: ",
           "use \"states\" or \"trait\"")
  }
  if (what == "y" && x$kind != "pair") {
    .abort("`what` = \"y\" is the second trait of a pair; this model has one trait: use ",
           "\"states\", \"trait\" or \"classes\"")
  }
  probs <- switch(what, states = x$probabilities, trait = x$trait[[1L]], y = x$trait[[2L]],
                  classes = x$classes)
  if (is.null(colors)) colors <- .markovColors(x, what)
  if (length(colors) != ncol(probs)) {
    .abort("`colors` must be ", ncol(probs), " colours, one for each of ",
           .listSome(colnames(probs), 8L))
  }
  if (!is.null(pieSize)) pieSize <- .checkNumber(pieSize, "pieSize", lower = 0)
  if (!is.null(tipPieSize)) tipPieSize <- .checkNumber(tipPieSize, "tipPieSize", lower = 0)
  choice <- .treeLegendChoice(legend)
  tree <- x$tree
  n <- length(tree$tip.label)
  dots <- .treePlotDots(.plotDots(..., method = "plot() of node states"))
  margins <- .setTreeMargins(dots, choice$show && is.null(choice$position))
  on.exit(graphics::par(margins$old))
  dots <- margins$dots
  layout <- .treeLayout(tree, dots, choice$show && is.null(choice$position),
                        types = .apeTreeTypes)
  defaults <- .treeDefaults(layout)
  defaults$edge.color <- "grey35"
  nodeCex <- if (is.null(pieSize)) .pieCex(layout, 0.9, 0.6) else pieSize
  tipCex <- if (is.null(tipPieSize)) .pieCex(layout, 0.75, 0.45) else tipPieSize
  width <- graphics::par("pin")[1L]
  if (is.null(dots$label.offset) && tipCex > 0) {
    defaults$label.offset <- (1.3 * tipCex * width / 50 + 0.03) *
      .unitsPerInch(tree, layout, defaults, dots)
  }
  lastPP <- .plotPhylo(tree, defaults, dots, layout)
  internal <- (n + 1L):nrow(probs)
  if (nodeCex > 0) {
    if (is.null(pieSize)) nodeCex <- .nodePieCex(lastPP, n, nodeCex, tipCex)
    ape::nodelabels(node = internal, pie = probs[internal, , drop = FALSE], piecol = colors,
                    cex = nodeCex)
  }
  if (tipCex > 0) {
    ape::tiplabels(pie = probs[seq_len(n), , drop = FALSE], piecol = colors, cex = tipCex)
  }
  if (choice$show) {
    keys <- colnames(probs)
    if (is.null(choice$position)) {
      .drawKeysLegend(layout, keys, colors)
    } else {
      .drawLegend(choice$position, bty = "n", cex = 0.8, legend = keys, pch = 21,
                  pt.bg = colors, pt.cex = 1.6)
    }
  }
  invisible(x)
}
