#' Log-likelihood of a binary trait on a tree
#'
#' The log-likelihood of the observed tip states under the two-state Markov
#' chain with the given rates, computed by pruning; it stays finite on large
#' trees where the likelihood itself underflows. For many evaluations on the
#' same data (an optimiser or sampler of your own), [makeTwoStateLogLik()]
#' checks the data once and returns a fast function of the rates.
#'
#' On a tree sample with a trait of values (not weights) and trees whose
#' edge matrices are integers, as ape makes them, the checks of every tree,
#' its layout and its matching to the trait run on the `threads` together
#' with its log-likelihood; other samples are checked on R's thread first.
#' The values and the error messages are the same either way. One tree with
#' such a trait takes the same compiled path: its checks, layout, matching
#' and pruning pass are one call.
#' For many calls on one large tree, give the tree prepared by
#' [prepareTree()]: the checks and the layout are then made once, and the
#' matching of the trait's names once per trait.
#'
#' @param tree A rooted, strictly bifurcating tree of class `"phylo"` with
#'   branch lengths, or a `"multiPhylo"` sample (then one log-likelihood per
#'   tree); either one prepared by [prepareTree()] for repeated calls.
#' @param x The trait: a vector named by tip label (0/1, `TRUE`/`FALSE`, a
#'   two-level factor or two distinct strings; `NA` for a tip of unknown
#'   state), or a data frame with one column and the tip labels as row names.
#'   See the package help, [morvathen-package], for which value is state 0.
#'   For tips of uncertain state, a matrix or data frame with two columns of
#'   weights (or probabilities) of state 0 and state 1 and the tip labels as
#'   row names, e.g. a row `c(0.3, 0.7)`; see "Uncertain tips" in
#'   [morvathen-package].
#' @param rates The two rates: `c(rate0to1, rate1to0)` unnamed (in that
#'   order), named `rate0to1` and `rate1to0`, or named by the trait's values
#'   as "from->to", e.g. `c("group->pair" = 0.02, "pair->group" = 0.01)`.
#'   Other names are refused: a vector named in another convention, such as
#'   `c(q10 = , q01 = )`, would otherwise be read with its rates swapped.
#'   Also a 2 x 2 rate matrix (rows: from, columns: to; the diagonal is not
#'   read) with rows and columns named by the trait's values, or unnamed in
#'   the order of the states, such as phytools' `as.Qmatrix()`; a fit of
#'   phytools' `fitMk()` to the binary trait; or a fit of [fitTwoState()],
#'   which brings its root treatment too, unless `root` is given.
#' @param root The distribution of the root state: `"equal"` (both states
#'   with probability 1/2), `"stationary"` (the chain's stationary
#'   distribution at `rates`, `c(rate1to0, rate0to1) / (rate0to1 + rate1to0)`),
#'   `"fitzjohn"` (weights proportional to the root's conditional likelihoods
#'   of the tip states, as FitzJohn et al. (2009) proposed; the likelihood is
#'   then \eqn{\sum_s L_s^2 / \sum_s L_s} for the root's conditional
#'   likelihoods \eqn{L_0, L_1}), or two weights `c(p0, p1)`, scaled to sum 1.
#'   Weights named by the trait's values, such as `c(pair = 0.9, group = 0.1)`,
#'   are taken by name.
#' @param threads For a tree sample: the number of threads over which the
#'   trees are spread; by default `getOption("morvathen.threads")`, see
#'   [defaultThreads()]. The result does not depend on it.
#' @param cluster For a tree sample: `NULL`, or a cluster of package
#'   \pkg{parallel} over whose workers the trees are split (each worker using
#'   `threads` threads, by default 1), with the same result; `"future"` splits
#'   them over the workers of [future::plan()] (see [morvathenParallel]). By
#'   default `getOption("morvathen.cluster")`.
#' @return The log-likelihood, a number (one per tree for a tree sample).
#' @references FitzJohn, R. G., Maddison, W. P. and Otto, S. P. (2009).
#'   Estimating trait-dependent speciation and extinction rates from
#'   incompletely resolved phylogenies. Systematic Biology 58, 595-611.
#' @seealso [fitTwoState()] for the maximum-likelihood rates,
#'   [makeTwoStateLogLik()] for the log-likelihood as a fast function.
#' @examples
#' tree <- ape::read.tree(text = "((a:1,b:1):0.5,(c:0.7,d:0.7):0.8);")
#' trait <- c(a = 0, b = 1, c = 1, d = 1)
#' twoStateLogLik(tree, trait, rates = c(0.4, 0.6))
#' twoStateLogLik(tree, trait, rates = c(0.4, 0.6), root = "stationary")
#' twoStateLogLik(tree, trait, rates = c(0.4, 0.6), root = "fitzjohn")
#' # a fit brings its root
#' fit <- fitTwoState(exampleTrees[[1]], exampleTrait, root = "fitzjohn")
#' twoStateLogLik(exampleTrees[[1]], exampleTrait, fit) - logLik(fit)
#' @export
twoStateLogLik <- function(tree, x, rates, root = "equal", threads = NULL, cluster = NULL) {
  root <- .rootFor(rates, root, !missing(root))
  rates <- .checkRates(rates, x = x)
  cluster <- .checkCluster(cluster)
  threads <- .checkThreads(threads, cluster)
  if (identical(.checkRootForm(root), "fitzjohn")) {
    data <- .likelihoodData(tree, x, "tree")
    return(.fitzjohnLogLik(data, rates, threads, cluster) + data$logScale)
  }
  if (.isOneTree(tree)) {
    if (!.isPrepared(tree)) {
      value <- .fastSampleLogLik(list(tree), x, rates, root, 1L)
      if (!is.null(value)) return(value)
    }
    core <- .coreTree(tree)
    trait <- .coreTrait(x, core$tipLabels, index = core$tipIndex)
    rootDistribution <- .rootDistribution(root, rates[[1L]], rates[[2L]], levels = trait$levels)
    return(.oneTreeLogLik(core, trait$states, .uncertainWeights(trait), rates,
                          rootDistribution) + trait$logScale)
  }
  if (is.null(cluster) && !.isPrepared(tree)) {
    value <- .fastSampleLogLik(tree, x, rates, root, threads)
    if (!is.null(value)) return(value)
  }
  sample <- .coreTreeSample(tree, "tree")
  trait <- .coreTraitSample(x, sample)
  rootDistribution <- .rootDistribution(root, rates[[1L]], rates[[2L]], levels = trait$levels)
  .sampleLogLik(sample, .cellTips(trait), rates, rootDistribution, threads, cluster) +
    trait$logScale
}

# The log-likelihood of one laid-out tree (.coreTree()) with its tip states
# or, for uncertain tips, their weights, at the root weights
# `rootDistribution`: the likelihood function's own pass (the chain prepared
# once, each branch's matrix from one exponential), so that the plain, the
# prepared and the closure's values are one computation.
.oneTreeLogLik <- function(core, states, weights, rates, rootDistribution) {
  lengths <- as.numeric(core$lengths)
  dim(lengths) <- c(length(lengths), 1L)
  tipData <- if (is.null(weights)) {
    matrix(as.integer(states), ncol = 1L)
  } else {
    array(as.numeric(weights), c(nrow(weights), 2L, 1L))
  }
  data <- list(edgeArray = core$edge, lengths = lengths, tipData = tipData)
  as.numeric(.callLogLikFunction(data, as.numeric(rates[1:2]),
                                 list(kind = 0L, weights = as.numeric(rootDistribution)), 0L))
}

# The log-likelihoods of twoStateLogLik() on a tree sample (one tree: a list
# of it) in one native call that checks, lays out and matches every tree on
# threads, or NULL when the
# sample or the trait is not of the common kind it takes (then the caller
# takes the path of .coreTreeSample() and .coreTraitSample(), whose checks word
# any error).  It takes a trait of plain values and trees with integer edge
# matrices and double branch lengths; the values are those of that path, bit
# for bit.  options(morvathen.fastSample = FALSE) turns it off.
.fastSampleLogLik <- function(tree, x, rates, root, threads) {
  if (isFALSE(getOption("morvathen.fastSample")) || !is.list(tree) || inherits(tree, "phylo") ||
      !(is.atomic(x) || is.factor(x)) || is.null(x) || !is.null(dim(x)) || is.list(x)) {
    return(NULL)
  }
  # Any error here is left to the other path, which raises it in its order.
  # (The native call refuses names that are missing, empty or repeated.)
  nms <- names(x)
  if (!is.character(nms) || length(nms) != length(x)) return(NULL)
  coding <- tryCatch(.fastTraitCoding(x), error = function(e) NULL)
  if (is.null(coding) || !(is.integer(coding$codes) || is.double(coding$codes))) return(NULL)
  rootDistribution <- tryCatch(.rootDistribution(root, rates[[1L]], rates[[2L]],
                                                 levels = coding$levels),
                               error = function(e) NULL)
  if (!is.numeric(rootDistribution) || length(rootDistribution) != 2L) return(NULL)
  common <- if (inherits(tree, "multiPhylo")) attr(tree, "TipLabel")
  .callSampleLogLikFast(tree, common, nms, coding$codes, rates, rootDistribution, threads)
}

# .traitCoding(values) for strings and factors without its cost per value (the
# values' strings made and compared once per distinct value), NULL where
# .traitCoding() would refuse them; .traitCoding() itself for other values.
.fastTraitCoding <- function(values) {
  if (is.factor(values)) {
    lev <- levels(values)
    if (length(lev) > 2L || any(lev %in% .unknownCodes)) return(NULL)
    codes <- as.integer(values) - 1L
    lev <- c(lev, NA_character_)[1:2]
  } else if (is.character(values)) {
    # (plain ASCII strings compiled: their strings compared as R's cached ones)
    coding <- .callStringStateCodes(values)
    if (!is.null(coding)) return(coding)
    distinct <- unique(values)
    distinct <- distinct[!is.na(distinct)]
    if (length(distinct) > 2L || any(distinct %in% .unknownCodes)) return(NULL)
    lev <- sort(distinct, method = "radix")
    codes <- match(values, lev) - 1L
    lev <- c(lev, NA_character_, NA_character_)[1:2]
  } else if (is.numeric(values) && !is.object(values)) {
    # (a plain numeric trait goes as it is: the compiled path takes 0, 1 and
    # NA and leaves any other value to .traitCoding(), which words the error)
    return(list(codes = if (is.integer(values)) values else as.double(values),
                levels = c(state0 = "0", state1 = "1")))
  } else {
    return(.traitCoding(values))
  }
  list(codes = codes, levels = c(state0 = lev[1L], state1 = lev[2L]))
}

# The root argument a function uses: that of a fit given as `rates`, unless
# the caller gave `root`.
.rootFor <- function(rates, root, rootGiven) {
  if (!rootGiven && inherits(rates, "twoStateFit")) rates$root else root
}

#' The log-likelihood as a fast function of the rates
#'
#' Checks the tree (or tree sample) and the trait once, lays them out for the
#' compiled code, and returns a function of the two rates that gives the
#' log-likelihood of [twoStateLogLik()] (one per tree for a sample) with a
#' few microseconds of R overhead per call; on request it also gives the
#' gradient in the two rates, from the same single pass up each tree
#' (about 1.9 times the cost of the value alone).
#' Use it inside an optimiser, a sampler or on a grid of your own.
#'
#' The gradient is exact (not a finite difference): the pass up the tree
#' carries, beside each node's likelihoods given its state, their derivatives
#' in the two rates, from the closed-form derivatives of each branch's
#' transition matrix and the product rule at each node.
#' The root treatments that depend on the rates (`"stationary"`,
#' `"fitzjohn"`) add their own terms.
#'
#' @inheritParams twoStateLogLik
#' @return A function `f(rates, gradient = FALSE)` of class
#'   `"twoStateLogLikFunction"`. `rates` is `c(rate0to1, rate1to0)` (named or
#'   not, as in [twoStateLogLik()]). It returns the log-likelihood, one per
#'   tree for a tree sample; with `gradient = TRUE` the result carries the
#'   attribute `"gradient"`: the derivatives in `rate0to1` and `rate1to0`, a
#'   named vector for one tree and a trees x 2 matrix for a sample. Tip
#'   states of probability 0 give `-Inf` (and a gradient of `NaN`).
#' @seealso [twoStateLogLik()] for a single evaluation, [fitTwoState()],
#'   which maximises this function with its gradient.
#' @examples
#' f <- makeTwoStateLogLik(exampleTrees[[1]], exampleTrait)
#' f
#' f(c(0.4, 0.6))
#' f(c(0.4, 0.6), gradient = TRUE)
#' # the same as
#' twoStateLogLik(exampleTrees[[1]], exampleTrait, c(0.4, 0.6))
#' # a grid of the log-likelihood
#' grid <- expand.grid(rate0to1 = seq(0.2, 0.8, 0.1), rate1to0 = seq(0.3, 1.2, 0.1))
#' grid$logLik <- apply(grid, 1, f)
#' grid[which.max(grid$logLik), ]
#' # one value per tree of a sample
#' g <- makeTwoStateLogLik(exampleTrees, exampleTrait, root = "fitzjohn")
#' summary(g(c(0.4, 0.6)))
#' @export
makeTwoStateLogLik <- function(tree, x, root = "equal", threads = NULL) {
  .checkRootForm(root)
  threads <- .checkThreads(threads)
  data <- .likelihoodData(tree, x, "tree")
  rootChoice <- .rootSpec(root, levels = data$levels)
  code <- .rootCode(rootChoice)
  # The layout is checked once, here; the function trusts it.
  .callLogLikFunction(data, c(1, 1), code, 4L)
  edgeArray <- data$edgeArray
  lengths <- data$lengths
  tips <- data$tipData
  one <- if (data$single) 8L else 0L
  withGradient <- 1L + one
  # Threads pay only over several trees.
  threads <- if (data$nTrees > 1L) threads else NULL
  logScale <- data$logScale
  evaluate <- .logLikEvaluator(edgeArray, lengths, tips, code, threads)
  f <- function(rates, gradient = FALSE) {
    if (!(is.double(rates) && length(rates) == 2L && is.null(attributes(rates)) &&
          is.finite(rates[1L] + rates[2L]) && rates[1L] >= 0 && rates[2L] >= 0 &&
          rates[1L] + rates[2L] > 0)) {
      rates <- .checkRates(rates, levels = data$levels)
    }
    v <- evaluate(rates, if (isTRUE(gradient)) withGradient else one)
    if (logScale != 0) v[] <- v + logScale
    v
  }
  attr(f, "info") <- list(nTrees = data$nTrees, nTips = data$nTips, nKnown = data$nKnown,
                          levels = data$levels, root = rootChoice)
  class(f) <- c("twoStateLogLikFunction", "function")
  f
}

#' @rdname makeTwoStateLogLik
#' @param x For `makeTwoStateLogLik()`, the trait, as in [twoStateLogLik()]: a
#'   named vector, or for tips of uncertain state a two-column matrix of tip
#'   weights (see "Uncertain tips" in [morvathen-package]); for `print()`, a
#'   function made by `makeTwoStateLogLik()`.
#' @param ... Not used.
#' @export
print.twoStateLogLikFunction <- function(x, ...) {
  info <- attr(x, "info")
  cat("Log-likelihood function of a binary trait on", if (info$nTrees == 1L) "a tree" else
        paste("each of", info$nTrees, "trees"), "\n")
  cat("Trait:", .describeLevels(info$levels), "\n")
  cat(sprintf("Tips: %s   Root: %s\n", .describeTips(info$nTips, info$nTips - min(info$nKnown)),
              .describeRoot(info$root)))
  cat("Call it as f(c(rate0to1, rate1to0)), or f(rates, gradient = TRUE) for the gradient too.\n")
  invisible(x)
}

# The data of the likelihood function: every tree in the paired layout of
# .pairedLayout() stacked (edgeArray edges x 2 x trees, lengths edges x
# trees), the tip states tips x trees in each tree's tip order, and what the
# fits and prints need.
.likelihoodData <- function(tree, x, arg = "tree") {
  single <- .isOneTree(tree)
  treeList <- .asTreeList(tree, arg)
  if (!length(treeList)) .abort(.q(arg), " holds no trees")
  layouts <- if (.isPrepared(tree)) tree$paired else lapply(seq_along(treeList), function(i) {
    .pairedLayout(treeList[[i]], if (single) arg else paste0(arg, "[[", i, "]]"))
  })
  nTips <- vapply(layouts, `[[`, integer(1), "nTips")
  if (any(nTips != nTips[1L])) {
    bad <- which(nTips != nTips[1L])[1L]
    .abort(.q(arg), " mixes trees of different sizes (", nTips[1L], " tips in tree 1, ",
           nTips[bad], " in tree ", bad, "): all trees of a sample must have the same tips")
  }
  nTrees <- length(layouts)
  .checkSameTips(lapply(layouts, `[[`, "tipLabels"), arg)
  sample <- list(tipLabels = lapply(layouts, `[[`, "tipLabels"), nTips = nTips[1L],
                 nTrees = nTrees, tipIndex = if (.isPrepared(tree)) tree$sample$tipIndex)
  trait <- .coreTraitSample(x, sample)
  m <- nrow(layouts[[1L]]$edge)
  edgeArray <- array(unlist(lapply(layouts, `[[`, "edge"), use.names = FALSE), c(m, 2L, nTrees))
  storage.mode(edgeArray) <- "integer"
  lengths <- matrix(unlist(lapply(layouts, `[[`, "lengths"), use.names = FALSE), m, nTrees)
  tips <- trait$tipStateMatrix
  storage.mode(tips) <- "integer"
  # What the compiled code reads: the tip states, or for uncertain tips their
  # weights (tips x 2 x trees).  A tip counts as known unless its weights are
  # equal (no information on its state).
  tipData <- tips
  known <- colSums(tips >= 0L)
  if (isTRUE(trait$uncertain)) {
    tipData <- trait$tipWeightArray
    known <- colSums(trait$tipWeightArray[, 1L, , drop = FALSE] !=
                       trait$tipWeightArray[, 2L, , drop = FALSE])
    known <- as.integer(known)
  }
  list(edgeArray = edgeArray, lengths = lengths, tips = tips, tipData = tipData,
       uncertain = isTRUE(trait$uncertain), nTrees = nTrees,
       nTips = nTips[1L], nKnown = known, tipKinds = .tipKinds(trait$tipWeightArray[, , 1L]),
       levels = trait$levels, logScale = trait$logScale,
       single = single, layouts = layouts,
       totalLength = colSums(lengths),
       shortest = apply(lengths, 2L, function(l) if (any(l > 0)) min(l[l > 0]) else NA_real_))
}

# The root argument as the compiled code takes it: list(kind = 0 given
# weights, 1 stationary, 2 conditional likelihoods; weights).
.rootCode <- function(rootChoice) {
  if (is.numeric(rootChoice)) return(list(kind = 0L, weights = as.numeric(rootChoice)))
  switch(rootChoice,
         equal = list(kind = 0L, weights = c(0.5, 0.5)),
         stationary = list(kind = 1L, weights = c(0.5, 0.5)),
         fitzjohn = list(kind = 2L, weights = c(0.5, 0.5)))
}

# The root's conditional likelihoods of the tip states, normalised to sum 1,
# on one tree in a paired layout (edge, states, lengths as .coreTree() and
# .coreTrait() give them; `weights`, the tip weights of uncertain tips, in
# place of the states when given): the root weights of root = "fitzjohn".
.conditionalRoot <- function(edge, states, lengths, rates, weights = NULL) {
  tipData <- if (is.null(weights)) {
    matrix(as.integer(states), ncol = 1L)
  } else {
    array(as.numeric(weights), c(nrow(weights), 2L, 1L))
  }
  data <- list(edgeArray = edge, lengths = matrix(as.numeric(lengths), ncol = 1L),
               tipData = tipData)
  v <- .callLogLikFunction(data, rates, list(kind = 0L, weights = c(0.5, 0.5)), 2L)
  as.numeric(attr(v, "rootLikelihood"))
}

# The root distribution of one tree in the core layout at these rates.
.rootDistributionOn <- function(rootChoice, rates, edge, states, lengths, weights = NULL) {
  conditional <- if (identical(rootChoice, "fitzjohn")) {
    .conditionalRoot(edge, states, lengths, rates, weights)
  }
  .rootDistribution(rootChoice, rates[[1L]], rates[[2L]], conditional = conditional)
}

# Fitch parsimony score of the tip states (-1: either state) on a tree in the
# core layout: a cheap guess of the number of changes.
.fitchScore <- function(edge, states, nTips) {
  sets <- integer(max(edge))
  sets[seq_len(nTips)] <- ifelse(states < 0L, 3L, bitwShiftL(1L, states))
  score <- 0L
  for (k in seq.int(1L, nrow(edge), by = 2L)) {
    a <- sets[edge[k, 2L]]
    b <- sets[edge[k + 1L, 2L]]
    common <- bitwAnd(a, b)
    if (common == 0L) {
      common <- bitwOr(a, b)
      score <- score + 1L
    }
    sets[edge[k, 1L]] <- common
  }
  score
}

