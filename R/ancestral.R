#' Exact ancestral states and expected changes on every branch
#'
#' What happened where on the tree, exactly: the posterior probability of each
#' state at every node, and for every branch the posterior expected numbers of
#' 0-to-1 and 1-to-0 changes and the expected time spent in each state, all
#' given the tip states at fixed rates. These are the means that stochastic
#' mapping ([simulateMappings()]) estimates by simulation, computed without
#' simulation in one pass up and one pass down the tree.
#'
#' The node probabilities are the marginal posteriors: for every node the
#' likelihood of the tips below it (pruning) is combined with the likelihood of
#' all other tips and the root distribution (the downward pass). For a branch,
#' the joint posterior of its two end states is combined with the expectations
#' of the chain on that branch conditioned on both end states, which have
#' closed forms for two states. Tips of known state have probability 1 for
#' that state; tips whose state is unknown (`NA` in `x`) get their posterior.
#'
#' The sums over branches are the posterior means of the whole-tree totals: of
#' the number of changes of each kind (the means of the distributions that
#' [countTransitions()] gives) and of the time in each state (which add up to
#' the tree length). Partial likelihoods are rescaled as they are formed, so
#' trees of many thousands of tips work.
#'
#' @section The root distribution:
#' All results are marginals of one joint posterior distribution of the
#' states of all nodes, given the tip states, under one root distribution:
#' the node probabilities of a branch's two ends, its expected changes and
#' the totals agree with each other, with [simulateMappings()] and with
#' [countTransitions()] at the same rates and root. With `root = "fitzjohn"`
#' that root distribution is computed once, from the root's conditional
#' likelihoods of the tip states as observed, and held fixed for every node.
#'
#' diversitree's `asr.marginal()` differs in two ways. Its root is
#' `ROOT.FLAT` (equal weights) unless it is given, whatever the root of the
#' likelihood function: its default node probabilities are those of
#' `root = "equal"` here (to rounding, about 1e-15; so are those with given
#' weights), and differ from ours with `root = "fitzjohn"` (by up to 0.008 on
#' the 50-tip tree of its own test of the two-state model). Given
#' `root = ROOT.OBS`, it fixes each node in each state in turn, recomputes
#' the root's conditional likelihoods and takes root weights proportional to
#' those: its probability of a state at a node is the likelihood of the tips
#' with the node fixed, under root weights that depend on the node and the
#' state. Such probabilities are not the marginals of any one distribution
#' over the node states (on that tree they differ from ours by up to 0.04).
#' To compare with its default, use `root = "equal"` here.
#'
#' @inheritParams twoStateLogLik
#' @param tree A rooted, strictly bifurcating tree of class `"phylo"` with
#'   branch lengths, or a sample of such trees with the same tips
#'   (`"multiPhylo"` or a list of `"phylo"`): then one result per tree, in a
#'   list of class `"ancestralStatesList"` (see [ancestralStates-methods]),
#'   the trees spread over `threads` threads or the workers of `cluster`.
#'   Or a fit of [fitHiddenRates()] or [fitTraitPair()]: then the marginal
#'   probabilities of the model's states at every node of the fit's tree,
#'   at the fit's rates or at `rates`, with those of each observed trait's
#'   values and of the hidden classes (a result of class `"markovStates"`;
#'   see [markovStates-methods]).
#' @param ... Not used (the methods' arguments are named).
#' @return An object of class `"ancestralStates"`, a list with
#'   \describe{
#'   \item{nodes}{a data frame with one row per node, by node number (tips
#'     `1..n`, then the internal nodes, the root `n + 1`): `node`, `label`
#'     (tip label, or the tree's node label, else `NA`), `prob0` and `prob1`,
#'     the posterior probabilities of state 0 and state 1;}
#'   \item{branches}{a data frame with one row per branch, in the order of
#'     `tree$edge`: `edge` (the row of `tree$edge`), `parent`, `child`,
#'     `length`, and the posterior expectations `count0to1`, `count1to0` (the
#'     numbers of changes) and `time0`, `time1` (time in each state; they add
#'     up to `length`);}
#'   \item{totals}{the sums of the four expectations over all branches;}
#'   \item{logLik}{the log-likelihood of the tip states;}
#'   \item{rates, root, rootDistribution, levels}{the rates, the root argument
#'     and distribution, and the trait values coded as state 0 and state 1;}
#'   \item{tree}{the tree as given.}
#'   }
#'   It has methods for [print()], [summary()] (totals, root, how sure the
#'   internal nodes are, the branches with most changes) and [plot()] (the
#'   tree with node pies and branches coloured by their expected changes).
#' @seealso [simulateMappings()] for whole sampled histories,
#'   [countTransitions()] for the distribution of the total number of changes.
#' @examples
#' tree <- exampleTrees[[1]]
#' anc <- ancestralStates(tree, exampleTrait, rates = c(0.4, 0.6))
#' anc
#' summary(anc)
#' head(anc$nodes[anc$nodes$node > 100, ])
#' # branches with the most expected changes
#' head(anc$branches[order(-(anc$branches$count0to1 + anc$branches$count1to0)), ])
#' plot(anc, show.tip.label = FALSE)
#' @export
ancestralStates <- function(tree, ...) UseMethod("ancestralStates")

#' @rdname ancestralStates
#' @export
ancestralStates.default <- function(tree, x, rates, root = "equal", threads = NULL, cluster = NULL,
                                    ...) {
  .checkNoDots(..., fn = "ancestralStates")
  root <- .rootFor(rates, root, !missing(root))
  rates <- .checkRates(rates, x = x)
  .checkRootForm(root)
  cluster <- .checkCluster(cluster)
  threads <- .checkThreads(threads, cluster)
  if (!.isOneTree(tree)) return(.ancestralSample(tree, x, rates, root, threads, cluster))
  d <- .onePassData(tree, x, rates, root)
  res <- .callAncestral(d$core$edge, d$trait$states, d$core$lengths, rates, d$rootDistribution,
                        d$weights)
  .ancestralResult(.plainTree(tree), d$core, d$trait, res, rates, d$rootChoice, d$rootDistribution)
}

# Every tree of a sample: one result of ancestralStates() per tree, the trees
# spread over threads or a cluster.
.ancestralSample <- function(tree, x, rates, root, threads, cluster) {
  sample <- .coreTreeSample(tree, "tree")
  trait <- .coreTraitSample(x, sample)
  rootChoice <- .rootSpec(root, levels = trait$levels)
  rootDistributions <- .rootDistributionsOfSample(rootChoice, rates, sample, trait)
  data <- .cellData(sample, .cellTips(trait))
  cells <- .cells(seq_len(sample$nTrees), rates, do.call(cbind, rootDistributions))
  .checkPossibleSample(.runCells("logLik", data, cells, threads, cluster), sample$nTrees)
  res <- .runCells("ancestral", data, cells, threads, cluster)
  trees <- .asTreeList(tree, "tree")
  out <- lapply(seq_len(sample$nTrees), function(i) {
    .ancestralResult(trees[[i]], sample$trees[[i]],
                     list(levels = trait$levels, states = trait$tipStateMatrix[, i],
                          weights = trait$tipWeightArray[, , i], logScale = trait$logScale),
                     res[[i]],
                     rates, rootChoice, rootDistributions[[i]])
  })
  structure(out, class = "ancestralStatesList")
}

# The result of ancestralStates() from the core's for one tree (`trait`:
# list(levels, states)).
# A data frame of the named columns (vectors of one length, no names), with
# the automatic row names: what data.frame() makes of them, without its
# per-call cost (which shows over thousands of trees).
.plainFrame <- function(columns) {
  structure(columns, class = "data.frame",
            row.names = .set_row_names(if (length(columns)) length(columns[[1L]]) else 0L))
}

.ancestralResult <- function(tree, core, trait, res, rates, rootChoice, rootDistribution) {
  n <- core$nTips
  nNodes <- nrow(res$nodeProbs)
  nodeLabels <- rep(NA_character_, nNodes - n)
  if (!is.null(tree$node.label)) {
    given <- as.character(tree$node.label)[seq_len(nNodes - n)]
    nodeLabels <- ifelse(is.na(given) | !nzchar(given), NA_character_, given)
  }
  nodes <- .plainFrame(list(node = seq_len(nNodes), label = c(core$tipLabels, nodeLabels),
                            prob0 = as.vector(res$nodeProbs[, 1L]),
                            prob1 = as.vector(res$nodeProbs[, 2L])))

  # Core row of each of the user's rows.
  coreRow <- match(seq_len(nrow(tree$edge)), core$userRow)
  expectations <- res$edgeExpectations[coreRow, , drop = FALSE]
  branches <- .plainFrame(c(list(edge = seq_len(nrow(tree$edge)),
                                 parent = as.integer(tree$edge[, 1L]),
                                 child = as.integer(tree$edge[, 2L]),
                                 length = as.numeric(tree$edge.length)),
                            lapply(stats::setNames(seq_len(ncol(expectations)),
                                                   colnames(expectations)),
                                   function(j) as.vector(expectations[, j]))))

  structure(list(nodes = nodes, branches = branches, totals = colSums(expectations),
                 logLik = res$logLikelihood + if (is.null(trait$logScale)) 0 else trait$logScale,
                 rates = rates, root = rootChoice,
                 rootDistribution = rootDistribution, levels = trait$levels,
                 unknownTips = .tipKinds(if (is.null(trait$weights)) .stateWeights(trait$states) else
                   trait$weights), tree = tree),
            class = "ancestralStates")
}

#' @rdname ancestralStates-methods
#' @export
summary.ancestralStatesList <- function(object, ...) {
  rows <- lapply(object, function(a) {
    n <- length(a$tree$tip.label)
    c(logLik = a$logLik, a$totals, rootProb1 = a$nodes$prob1[n + 1L])
  })
  cbind(tree = seq_along(object), as.data.frame(do.call(rbind, rows)))
}

#' @rdname ancestralStates-methods
#' @export
print.ancestralStatesList <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- .checkDigits(digits)
  cat("Exact ancestral states and expected changes of a binary trait on", length(x), "trees\n")
  if (length(x)) {
    first <- x[[1L]]
    cat("Trait: ", .describeLevels(first$levels), "\n", sep = "")
    cat(sprintf("Rates: rate0to1 = %s, rate1to0 = %s   Root: %s\n",
                format(first$rates[[1L]], digits = digits),
                format(first$rates[[2L]], digits = digits),
                .describeRoot(first$root, first$rootDistribution)))
    table <- summary(x)
    shown <- utils::head(table, 10L)
    print(shown, digits = digits, row.names = FALSE)
    if (nrow(table) > nrow(shown)) cat("...", nrow(table) - nrow(shown), "more trees\n")
  }
  cat("(element [[i]]: the result of tree i)\n")
  invisible(x)
}

.changesColumn <- function(branches, changes) {
  switch(changes, total = branches$count0to1 + branches$count1to0,
         `0to1` = branches$count0to1, `1to0` = branches$count1to0)
}

.changesLabel <- c(total = "changes", `0to1` = "0-to-1 changes", `1to0` = "1-to-0 changes")

#' @rdname ancestralStates-methods
#' @export
print.ancestralStates <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- .checkDigits(digits)
  n <- length(x$tree$tip.label)
  rootRow <- x$nodes[n + 1L, ]
  cat("Exact ancestral states and expected changes of a binary trait\n")
  cat("Trait: ", .describeLevels(x$levels), "\n", sep = "")
  cat(sprintf("Tips: %s, internal nodes: %d\n", .describeTips(n, x$unknownTips),
              nrow(x$nodes) - n))
  cat(sprintf("Rates: rate0to1 = %s, rate1to0 = %s   Root: %s\n",
              format(x$rates[[1L]], digits = digits), format(x$rates[[2L]], digits = digits),
              .describeRoot(x$root, x$rootDistribution)))
  cat("Log-likelihood:", format(x$logLik, digits = digits), "\n")
  cat(sprintf("Expected changes on the whole tree: 0-to-1 %s, 1-to-0 %s\n",
              format(x$totals[["count0to1"]], digits = digits),
              format(x$totals[["count1to0"]], digits = digits)))
  cat(sprintf("Expected time in state 0: %s, in state 1: %s\n",
              format(x$totals[["time0"]], digits = digits),
              format(x$totals[["time1"]], digits = digits)))
  cat(sprintf("Root (node %d): P(state 0) = %s, P(state 1) = %s\n", n + 1L,
              format(rootRow$prob0, digits = digits), format(rootRow$prob1, digits = digits)))
  cat("($nodes: probabilities by node; $branches: expectations by branch)\n")
  invisible(x)
}

#' @rdname ancestralStates-methods
#' @param object A result of `ancestralStates()`.
#' @param top How many branches [summary()] lists, those with the most
#'   expected changes.
#' @param threshold The posterior probability at or above which [summary()]
#'   counts an internal node as being in that state.
#' @param ... Not used.
#' @export
summary.ancestralStates <- function(object, top = 5L, threshold = 0.95, ...) {
  top <- .checkCount(top, "top", min = 0L)
  threshold <- .checkNumber(threshold, "threshold", lower = 0.5, strict = TRUE)
  if (threshold >= 1) .abort("`threshold` must be below 1")
  n <- length(object$tree$tip.label)
  internal <- object$nodes[object$nodes$node > n, ]
  sure <- c(state0 = sum(internal$prob0 >= threshold), state1 = sum(internal$prob1 >= threshold))
  sure <- c(sure, uncertain = nrow(internal) - sum(sure))
  b <- object$branches
  total <- b$count0to1 + b$count1to0
  shown <- utils::head(order(-total), top)
  structure(list(totals = object$totals, treeLength = sum(b$length), logLik = object$logLik,
                 root = object$nodes[n + 1L, c("node", "prob0", "prob1")], nodes = sure,
                 threshold = threshold, topBranches = b[shown, , drop = FALSE],
                 levels = object$levels),
            class = "summary.ancestralStates")
}

#' @rdname ancestralStates-methods
#' @export
print.summary.ancestralStates <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- .checkDigits(digits)
  cat("Ancestral states and expected changes\n")
  cat("Trait:", .describeLevels(x$levels), "\n")
  cat("Log-likelihood:", format(x$logLik, digits = digits), "\n\n")
  cat("Posterior means of the whole-tree totals:\n")
  .printSignif(x$totals, digits = digits)
  cat(sprintf("(time0 + time1 = tree length %s)\n\n", format(x$treeLength, digits = digits)))
  cat(sprintf("Root: P(state 0) = %s, P(state 1) = %s\n",
              format(x$root$prob0, digits = digits), format(x$root$prob1, digits = digits)))
  cat(sprintf("Internal nodes with P >= %s: %d in state 0, %d in state 1, %d uncertain\n",
              format(x$threshold), x$nodes[["state0"]], x$nodes[["state1"]],
              x$nodes[["uncertain"]]))
  if (nrow(x$topBranches)) {
    cat("\nBranches with the most expected changes:\n")
    print(x$topBranches, digits = digits, row.names = FALSE)
  }
  invisible(x)
}

#' Plot ancestral states and expected changes on the tree
#'
#' Draws the tree with [ape::plot.phylo()], the posterior state probabilities
#' at every internal node and at the tips as pies, and every branch coloured by
#' its expected number of changes, with a legend for both.
#'
#' Sizes follow the number of tips and the device, so that the plot reads from
#' about 10 to 1000 tips: pies are as large as the tip spacing allows without
#' overlapping their neighbours, tip labels are offset past the tip pies and
#' shown when they fit between their neighbours (up to about 170 tips on a page
#' of 10 inches),
#' branch widths shrink with the tip spacing. Where pies would be too small to
#' read, the nodes and tips are drawn as dots in the colour that mixes the two
#' state colours by the probability of state 1. The legend goes in the bottom
#' margin when it has room, else in a band the layout leaves free below the
#' tips, never over the tree.
#'
#' @param x A result of [ancestralStates()].
#' @param changes Which expected changes colour the branches: `"total"` (both
#'   kinds), `"0to1"` or `"1to0"`.
#' @param stateColors Two colours, for state 0 and state 1: by default the
#'   two ends of the colours of [plot.branchStateProbabilities()], so that
#'   both plots of a tree read alike.
#' @param changeColors Colours from no change to the largest expected number
#'   of changes on a branch, interpolated.
#' @param pieSize Size (`cex` of [ape::nodelabels()]) of the pies at the
#'   internal nodes, 0 to draw none; `NULL` (the default) sizes them from the
#'   tip spacing.
#' @param tipPieSize Size of the pies at the tips, 0 to draw none; `NULL` (the
#'   default) sizes them from the tip spacing.
#' @param legend `TRUE` (the default) for a legend off the tree, a position
#'   inside the plot (a keyword of [graphics::legend()] such as
#'   `"bottomleft"`, or `c(x, y)`), `NULL` or `FALSE` for none.
#' @param ... Further arguments to [ape::plot.phylo()], such as
#'   `show.tip.label`, `cex`, `font`, `edge.width`, `edge.color`,
#'   `label.offset`, `type` (any of ape's), `direction`, `main` or `x.lim`
#'   and `y.lim` (also as `xlim` and `ylim`); they take precedence over the
#'   defaults. phytools' `fsize` (the size of the tip labels, as `cex`) and
#'   `ftype` (`"reg"`, `"i"`, `"b"`, `"bi"` or `"off"`) are taken as
#'   phytools takes them. `mar` sets the margins (in lines; by default half a
#'   line on the sides and room for the title and the legend only); the
#'   device's margins are restored afterwards, so to add to the tree with
#'   ape's [ape::tiplabels()] or [ape::add.scale.bar()] give
#'   `mar = par("mar")`.
#' @return `x`, invisibly.
#' @examples
#' anc <- ancestralStates(exampleTrees[[1]], exampleTrait, rates = c(0.4, 0.6))
#' plot(anc)
#' plot(anc, changes = "0to1", type = "fan", show.tip.label = FALSE, legend = "topleft")
#' plot(anc, edge.color = "black", legend = NULL, main = "Node states")
#' @export
plot.ancestralStates <- function(x, changes = c("total", "0to1", "1to0"),
                                 stateColors = c("#2C7BB6", "#E41A1C"),
                                 changeColors = c("grey78", "#BF812D", "#543005"),
                                 pieSize = NULL, tipPieSize = NULL, legend = TRUE, ...) {
  changes <- .checkChoice(changes, c("total", "0to1", "1to0"), "changes")
  if (length(stateColors) != 2L) .abort("`stateColors` must be two colours, for states 0 and 1")
  if (!is.null(pieSize)) pieSize <- .checkNumber(pieSize, "pieSize", lower = 0)
  if (!is.null(tipPieSize)) tipPieSize <- .checkNumber(tipPieSize, "tipPieSize", lower = 0)
  choice <- .treeLegendChoice(legend)
  legendAt <- choice$position
  showLegend <- choice$show
  tree <- x$tree
  n <- length(tree$tip.label)
  dots <- .treePlotDots(.plotDots(..., method = "plot() of ancestral states"))
  margins <- .setTreeMargins(dots, showLegend && is.null(legendAt))
  on.exit(graphics::par(margins$old))
  dots <- margins$dots
  value <- .changesColumn(x$branches, changes)
  top <- max(value)
  ramp <- grDevices::colorRampPalette(changeColors)(101L)
  edgeColors <- if (top > 0) ramp[1L + round(100 * value / top)] else rep(ramp[1L], length(value))

  layout <- .treeLayout(tree, dots, showLegend && is.null(legendAt), types = .apeTreeTypes)
  defaults <- .treeDefaults(layout)
  defaults$edge.color <- edgeColors
  nodeCex <- if (is.null(pieSize)) .pieCex(layout, 0.9, 0.6) else pieSize
  tipCex <- if (is.null(tipPieSize)) .pieCex(layout, 0.75, 0.45) else tipPieSize
  width <- graphics::par("pin")[1L]
  # Pies below this radius (inches) are drawn as dots.
  readable <- 0.02
  asDots <- is.null(pieSize) && nodeCex * width / 50 < readable
  tipRadius <- if (asDots) max(0.4 * layout$spacing, 0.015) else tipCex * width / 50
  if (is.null(dots$label.offset) && tipCex > 0) {
    # Labels start past the tip pies: the pie radius and a gap, in the plot's
    # units along the branches.
    defaults$label.offset <- (1.3 * tipRadius + 0.03) * .unitsPerInch(tree, layout, defaults, dots)
  }
  lastPP <- .plotPhylo(tree, defaults, dots, layout)

  probs <- as.matrix(x$nodes[, c("prob0", "prob1")])
  internal <- (n + 1L):nrow(probs)
  if (asDots) {
    mix <- grDevices::colorRamp(if (identical(stateColors, .stateColors)) .stateRamp
                                else stateColors)
    dotColor <- function(p) grDevices::rgb(mix(p), maxColorValue = 255)
    csi <- graphics::par("csi")
    if (nodeCex > 0) {
      graphics::points(lastPP$xx[internal], lastPP$yy[internal], pch = 21, col = NA,
                       bg = dotColor(probs[internal, 2L]),
                       cex = max(0.9 * layout$spacing, 0.05) / (0.75 * csi))
    }
    if (tipCex > 0) {
      # The tip states as a strip of dots just past the tips.
      pin <- graphics::par("pin")
      usr <- graphics::par("usr")
      if (layout$horizontal) {
        gap <- (if (layout$direction == "leftwards") -1 else 1) * 0.04 * diff(usr[1:2]) / pin[1L]
        tx <- lastPP$xx[seq_len(n)] + gap
        ty <- lastPP$yy[seq_len(n)]
      } else {
        tx <- lastPP$xx[seq_len(n)]
        ty <- lastPP$yy[seq_len(n)]
      }
      graphics::points(tx, ty, pch = 15, col = dotColor(probs[seq_len(n), 2L]),
                       cex = max(1.2 * layout$spacing, 0.05) / (0.75 * csi))
    }
  } else {
    if (nodeCex > 0) {
      if (is.null(pieSize)) nodeCex <- .nodePieCex(lastPP, n, nodeCex, tipCex)
      ape::nodelabels(node = internal, pie = probs[internal, , drop = FALSE],
                      piecol = stateColors, cex = nodeCex)
    }
    if (tipCex > 0) {
      ape::tiplabels(pie = probs[seq_len(n), , drop = FALSE], piecol = stateColors,
                     cex = tipCex)
    }
  }
  if (showLegend) {
    lev <- x$levels
    stateNames <- ifelse(is.na(lev) | lev == c("0", "1"), c("state 0", "state 1"),
                         paste0(c("state 0", "state 1"), " (", lev, ")"))
    title <- paste("expected", .changesLabel[[changes]], "on a branch")
    if (is.null(legendAt)) {
      .drawTreeLegend(layout, keys = stateNames, keyColors = stateColors,
                      ramp = ramp[seq(1L, 101L, by = 4L)], rampAt = c(0, 0.5, 1),
                      rampLabels = format(top * c(0, 0.5, 1), digits = 2), rampTitle = title)
    } else {
      breaks <- top * c(0, 1 / 3, 2 / 3, 1)
      .drawLegend(legendAt, bty = "n", cex = 0.8,
                       legend = c(stateNames, paste0(title, ":"), format(breaks, digits = 2)),
                       pch = c(19, 19, NA, NA, NA, NA, NA), pt.cex = 1.6,
                       col = c(stateColors, NA, ramp[1L + round(100 * c(0, 1 / 3, 2 / 3, 1))]),
                       lty = c(NA, NA, NA, 1, 1, 1, 1), lwd = 3)
    }
  }
  invisible(x)
}
