#' Exact state probabilities along every branch
#'
#' The posterior probability of each state at equally spaced points of every
#' branch, given the tip states at fixed rates: what a density map of many
#' stochastic mappings estimates, computed exactly in one pass up and one pass
#' down the tree.
#'
#' At a point at distance \eqn{u} from the parent end of a branch of length
#' \eqn{t}, the probability of state \eqn{s} is proportional to
#' \deqn{\sum_x U(x) P_{xs}(u) \; \sum_y P_{sy}(t - u) L(y),}{sum_x U(x) P_xs(u) * sum_y P_sy(t - u) L(y),}
#' where \eqn{L} is the likelihood of the tips below the branch given the state
#' of its child node (pruning), \eqn{U} the likelihood of all other tips and
#' the root distribution jointly with the state of its parent node, and
#' \eqn{P(u)} the chain's transition probabilities. At the two ends of a branch
#' the probabilities are those of its parent and child nodes in
#' [ancestralStates()].
#'
#' @inheritParams ancestralStates
#' @param points The number of points on every branch, from its parent end to
#'   its child end (both included): a whole number, at least 2. A call whose
#'   points (on all branches of all trees) would take more than 2 GB, about
#'   72 bytes a point, is refused before it starts; the option
#'   `morvathen.memoryBudget` (in bytes) sets another limit; one tree takes
#'   at most 10 million points. By default 20, or on a tree so large that 20
#'   points a branch would pass these limits (more than 500,000 branches,
#'   250,000 tips), the most that fit, with a message: 4 on a tree of a
#'   million tips.
#' @param tree A rooted, strictly bifurcating tree of class `"phylo"` with
#'   branch lengths, or a sample of such trees with the same tips
#'   (`"multiPhylo"` or a list of `"phylo"`): then one result per tree, in a
#'   list of class `"branchStateProbabilitiesList"`, the trees spread over
#'   `threads` threads or the workers of `cluster`.
#' @param threads,cluster See [twoStateLogLik()].
#' @return A data frame of class `"branchStateProbabilities"` with
#'   `points` rows per branch, the branches in the order of `tree$edge`:
#'   `edge` (the row of `tree$edge`), `time` (distance from the parent end of
#'   the branch, `0` to its length), `prob0` and `prob1` (the posterior
#'   probabilities of state 0 and state 1 there). Its attributes hold the
#'   tree, the rates, the root argument and distribution, the trait's coding
#'   (`levels`) and `points`. It has methods for [print()] and [plot()] (the
#'   tree with every branch painted by the probability of state 1).
#' @seealso [ancestralStates()] for the node probabilities and the expected
#'   changes per branch, [simulateMappings()] with `histories = TRUE` for
#'   sampled histories, [branchStateProbabilities.markovFit()] for the fits
#'   of hidden rates and trait pairs.
#' @examples
#' tree <- exampleTrees[[1]]
#' bp <- branchStateProbabilities(tree, exampleTrait, rates = c(0.4, 0.6))
#' bp
#' # the points of the first branch
#' bp[bp$edge == 1, ]
#' plot(bp)
#' @export
branchStateProbabilities <- function(tree, ...) UseMethod("branchStateProbabilities")

#' @rdname branchStateProbabilities
#' @export
branchStateProbabilities.default <- function(tree, x, rates, root = "equal", points = 20L,
                                             threads = NULL, cluster = NULL, ...) {
  .checkNoDots(..., fn = "branchStateProbabilities")
  root <- .rootFor(rates, root, !missing(root))
  rates <- .checkRates(rates, x = x)
  .checkRootForm(root)
  chosen <- !missing(points)
  points <- .checkCount(points, "points", min = 2L)
  cluster <- .checkCluster(cluster)
  threads <- .checkThreads(threads, cluster)
  if (!.isOneTree(tree)) {
    trees <- .asTreeList(tree, "tree")
    if (length(trees) && is.matrix(trees[[1L]]$edge)) {
      if (!chosen) points <- .defaultPoints(points, nrow(trees[[1L]]$edge), length(trees))
      .checkPointsMemory(points, nrow(trees[[1L]]$edge), length(trees))
    }
    return(.branchProbabilitiesSample(tree, x, rates, root, points, threads, cluster))
  }
  .checkIsPhylo(tree)
  nEdges <- nrow(.asTreeList(tree)[[1L]]$edge)
  if (!chosen) points <- .defaultPoints(points, nEdges, 1L)
  .checkPointsMemory(points, nEdges, 1L)
  d <- .onePassData(tree, x, rates, root)
  # Uncertain tips: the entry takes their weights in place of the states.
  res <- .callBranchProbabilities(d$core$edge, d$tips, d$core$lengths, rates, d$rootDistribution, points)
  .branchProbabilitiesResult(.plainTree(tree), d$core, res, points, rates, d$rootChoice,
                             d$rootDistribution, d$trait$levels)
}

# The default number of points on every branch: `points` (20), or on trees
# so large that it would pass the memory budget, or the .maxPointsPerTree
# points that the compiled code makes for one tree, the most that fit (with a
# message saying so); on a tree where not even 2 fit, `points`, which the
# checks then refuse with their own message.  A number the user gives is
# taken as it is.
.maxPointsPerTree <- 1e7
.defaultPoints <- function(points, nEdges, nTrees) {
  byMemory <- floor(.memoryBudget() / .bytesPerPoint / (as.numeric(nEdges) * nTrees))
  byTree <- floor(.maxPointsPerTree / nEdges)
  most <- min(byMemory, byTree)
  if (most >= points || most < 2) return(points)
  why <- if (byTree <= byMemory) {
    "more than the 10 million points computed for one tree"
  } else {
    sprintf("about %s, more than the %s one call may take",
            .formatBytes(as.numeric(points) * nEdges * nTrees * .bytesPerPoint),
            .formatBytes(.memoryBudget()))
  }
  message(sprintf(paste0("%d points on each of %s branches%s would be %s: %d points on each ",
                         "branch are taken (give `points` to choose%s)"),
                  points, format(nEdges, big.mark = ","),
                  if (nTrees > 1L) paste0(" of ", nTrees, " trees") else "", why,
                  as.integer(most),
                  if (byTree <= byMemory) "" else
                    ", or a larger options(morvathen.memoryBudget = ) in bytes"))
  as.integer(most)
}

# The result holds a row of 28 bytes per point and the call makes it from a
# table of the core and indices into it: about 60 bytes a point measured at
# its peak, budgeted as 72.
.bytesPerPoint <- 72
.checkPointsMemory <- function(points, nEdges, nTrees, bytesPerPoint = .bytesPerPoint) {
  total <- as.numeric(points) * nEdges * nTrees
  .checkMemory(total, bytesPerPoint,
               paste0("`points` = ", format(points, big.mark = ","), " on each of ", nEdges,
                      " branches", if (nTrees > 1L) paste0(" of ", nTrees, " trees"), " (",
                      format(total, big.mark = ",", scientific = FALSE), " points in all)"),
               function(most) {
                 perBranch <- floor(most / (nEdges * nTrees))
                 paste0("take fewer `points`",
                        if (perBranch >= 2) paste0(" (at most ", format(perBranch, big.mark = ","),
                                                   " here)"),
                        if (nTrees > 1L) ", or fewer trees at a time")
               })
}

# Every tree of a sample: one result per tree, the trees spread over threads
# or a cluster.
.branchProbabilitiesSample <- function(tree, x, rates, root, points, threads, cluster) {
  sample <- .coreTreeSample(tree, "tree")
  trait <- .coreTraitSample(x, sample)
  rootChoice <- .rootSpec(root, levels = trait$levels)
  rootDistributions <- .rootDistributionsOfSample(rootChoice, rates, sample, trait)
  data <- .cellData(sample, .cellTips(trait))
  cells <- .cells(seq_len(sample$nTrees), rates, do.call(cbind, rootDistributions))
  .checkPossibleSample(.runCells("logLik", data, cells, threads, cluster), sample$nTrees)
  res <- .runCells("branchProbs", data, cells, threads, cluster, list(points = points))
  trees <- .asTreeList(tree, "tree")
  out <- lapply(seq_len(sample$nTrees), function(i) {
    .branchProbabilitiesResult(trees[[i]], sample$trees[[i]], res[[i]], points, rates,
                               rootChoice, rootDistributions[[i]], trait$levels)
  })
  structure(out, class = "branchStateProbabilitiesList")
}

# The result for one tree from the core's table of it.
.branchProbabilitiesResult <- function(tree, core, res, points, rates, rootChoice,
                                       rootDistribution, levels) {
  m <- nrow(tree$edge)
  coreRow <- match(seq_len(m), core$userRow)
  rows <- rep((coreRow - 1L) * points, each = points) + rep.int(seq_len(points), m)
  out <- .plainFrame(list(edge = rep(seq_len(m), each = points), time = as.vector(res[rows, 1L]),
                          prob0 = as.vector(res[rows, 2L]), prob1 = as.vector(res[rows, 3L])))
  structure(out, class = c("branchStateProbabilities", "data.frame"), tree = tree,
            rates = rates, root = rootChoice, rootDistribution = rootDistribution,
            levels = levels, points = points)
}

#' @rdname branchStateProbabilities
#' @export
print.branchStateProbabilitiesList <- function(x, ...) {
  cat("Exact state probabilities along the branches of", length(x), "trees\n")
  if (length(x)) {
    cat("(element [[i]]: the result of tree i; the first:)\n\n")
    print(x[[1L]], ...)
  }
  invisible(x)
}

#' @rdname branchStateProbabilities
#' @param digits Significant digits of the printed numbers.
#' @param n How many rows [print()] shows.
#' @param ... Not used.
#' @export
print.branchStateProbabilities <- function(x, digits = max(3L, getOption("digits") - 3L),
                                           n = 6L, ...) {
  digits <- .checkDigits(digits)
  n <- .checkCount(n, "n", min = 0L)
  tree <- attr(x, "tree")
  rates <- attr(x, "rates")
  cat("Exact state probabilities along the branches, given the tip states\n")
  cat("Trait: ", .describeLevels(attr(x, "levels")), "\n", sep = "")
  cat(sprintf("Branches: %d, %d points on each\n", nrow(tree$edge), attr(x, "points")))
  cat(sprintf("Rates: rate0to1 = %s, rate1to0 = %s   Root: %s\n",
              format(rates[[1L]], digits = digits), format(rates[[2L]], digits = digits),
              .describeRoot(attr(x, "root"), attr(x, "rootDistribution"))))
  shown <- utils::head(as.data.frame(unclass(x), stringsAsFactors = FALSE), n)
  print(shown, digits = digits, row.names = FALSE)
  if (nrow(x) > n) cat(sprintf("... %d more rows\n", nrow(x) - n))
  invisible(x)
}

#' Plot the state probabilities along the branches
#'
#' Draws the tree with ape's layout ([ape::plot.phylo()]) and paints every
#' branch, piece by piece between its points, by the exact posterior
#' probability of state 1 there, with a colour bar. The counterpart without
#' simulation of a density map of stochastic mappings.
#'
#' Sizes follow the number of tips and the device: tip labels are shown when
#' they fit between their neighbours (up to about 170 tips on a page of 10
#' inches), branch widths
#' shrink with the tip spacing. The legend goes in the bottom margin when it
#' has room, else in a band the layout leaves free below the tips.
#'
#' @param x A result of [branchStateProbabilities()].
#' @param colors Colours from probability 0 to probability 1 of state 1,
#'   interpolated (at least two; `col` is taken as `colors`); the ends are
#'   the state colours of [plot.ancestralStates()]. The branches are
#'   painted in these colours, so `edge.color` has no effect.
#' @param legend `TRUE` (the default) for a colour bar off the tree, a
#'   position inside the plot (a keyword of [graphics::legend()] such as
#'   `"topleft"`, or `c(x, y)`) for a legend there, `NULL` or `FALSE` for none.
#' @param ... Further arguments to [ape::plot.phylo()], such as
#'   `show.tip.label`, `cex`, `font`, `edge.width`, `type` (`"phylogram"`,
#'   `"cladogram"` or `"fan"`), `direction`, `main` or `x.lim` and `y.lim`
#'   (also as `xlim` and `ylim`); they take precedence over the defaults.
#'   phytools' `fsize` and `ftype` and the margins `mar` are taken as in
#'   [plot.ancestralStates()].
#' @return `x`, invisibly.
#' @examples
#' bp <- branchStateProbabilities(exampleTrees[[1]], exampleTrait, c(0.4, 0.6))
#' plot(bp)
#' plot(bp, type = "fan", show.tip.label = FALSE, legend = NULL)
#' @export
plot.branchStateProbabilities <- function(x, colors = c("#2C7BB6", "#984EA3", "#E41A1C"),
                                          legend = TRUE, ...) {
  if (length(colors) < 2L) {
    .abort("`colors` (or `col`) must hold at least two colours, those of probability 0 and 1 ",
           "of state 1, e.g. colors = c(\"grey80\", \"red\")")
  }
  lev <- attr(x, "levels")
  title <- if (is.na(lev[[2L]]) || lev[[2L]] == "1") "P(state 1)" else
    paste0("P(state 1: ", lev[[2L]], ")")
  .paintBranches(attr(x, "tree"), attr(x, "points"), x$time, x$prob1, title, colors, legend,
                 .plotDots(..., method = "plot() of branch state probabilities"))
  invisible(x)
}

# The tree painted piece by piece between the points of every branch by the
# probability `prob` there (points values per branch, the branches in the
# order of tree$edge, at distances `time` from their tops), with a colour bar
# titled `title`; `dots` the user's graphics arguments.
.paintBranches <- function(tree, points, time, prob, title, colors, legend, dots) {
  choice <- .treeLegendChoice(legend)
  dots <- .treePlotDots(dots)
  margins <- .setTreeMargins(dots, choice$show && is.null(choice$position))
  on.exit(graphics::par(margins$old))
  dots <- margins$dots
  layout <- .treeLayout(tree, dots, choice$show && is.null(choice$position))
  defaults <- .treeDefaults(layout)
  defaults$edge.color <- "transparent"
  lastPP <- .plotPhylo(tree, defaults, dots, layout)
  width <- if (is.null(dots$edge.width)) defaults$edge.width else dots$edge.width
  ramp <- grDevices::colorRampPalette(colors)(101L)
  colourOf <- function(p) ramp[1L + round(100 * pmin(1, pmax(0, p)))]

  m <- nrow(tree$edge)
  prob1 <- matrix(prob, points, m)
  times <- matrix(time, points, m)
  lengths <- times[points, ]
  frac <- times / rep(ifelse(lengths > 0, lengths, 1), each = points)
  # The pieces between neighbouring points, coloured by their mean.
  k <- seq_len(points - 1L)
  edgeIndex <- rep(seq_len(m), each = points - 1L)
  from <- as.vector(frac[k, , drop = FALSE])
  to <- as.vector(frac[k + 1L, , drop = FALSE])
  mid <- as.vector((prob1[k, , drop = FALSE] + prob1[k + 1L, , drop = FALSE]) / 2)
  width <- rep_len(width, m)
  .drawConnectors(lastPP, tree$edge, seq_len(m), colourOf(prob1[1L, ]), width)
  # Each branch whole in its mean colour first, so that no seam shows between
  # the pieces drawn over it.
  whole <- .branchPieces(lastPP, tree$edge, seq_len(m), 0, 1)
  graphics::segments(whole$x0, whole$y0, whole$x1, whole$y1, col = colourOf(colMeans(prob1)),
                     lwd = width, lend = 1)
  pieces <- .branchPieces(lastPP, tree$edge, edgeIndex, from, to)
  graphics::segments(pieces$x0, pieces$y0, pieces$x1, pieces$y1, col = colourOf(mid),
                     lwd = width[edgeIndex], lend = 1)
  if (choice$show) {
    if (is.null(choice$position)) {
      .drawTreeLegend(layout, ramp = ramp[seq(1L, 101L, by = 4L)], rampAt = c(0, 0.5, 1),
                      rampLabels = c("0", "0.5", "1"), rampTitle = title)
    } else {
      at <- c(0, 0.25, 0.5, 0.75, 1)
      .drawLegend(choice$position, legend = format(at), title = title, col = colourOf(at),
                  lwd = 4, bty = "n", cex = 0.8)
    }
  }
  invisible()
}
