#' Exact distribution of the number of transitions on a tree
#'
#' The probability of each number 0, 1, ..., `maxCount` of transitions of one
#' kind (0 to 1, or 1 to 0) summed over all branches of the tree, under the
#' two-state chain with the given rates: before seeing the tip states
#' (`mode = "prior"`), given them (`"posterior"`), or jointly with them
#' (`"joint"`: the probability of the count and the observed tip states
#' together). It is exact, computed by convolving per-branch count
#' distributions from the tips to the root.
#'
#' For a sample of trees the distribution is computed on every tree; with
#' `average = TRUE` the trees' distributions are averaged, each tree with
#' weight 1 / (number of trees).
#'
#' Counts above `maxCount` are not computed; the entries for 0 to `maxCount`
#' do not depend on it. [summary()] reports the probability beyond `maxCount`
#' (for the joint mode, relative to the likelihood of the tip states), and a
#' warning is given when it exceeds 0.001.
#'
#' @inheritParams twoStateLogLik
#' @param tree A tree (`"phylo"`) or a sample of trees (`"multiPhylo"` or a
#'   list of `"phylo"`) with the same tip labels.
#' @param x The trait, as in [twoStateLogLik()]; it may be `NULL` for
#'   `mode = "prior"`, which does not use it.
#' @param rates The two rates, `c(rate0to1, rate1to0)`, or a fit of
#'   [fitTwoState()].
#' @param type Which transitions to count: `"0to1"` or `"1to0"`.
#' @param mode `"posterior"`, `"prior"` or `"joint"`, see Description.
#' @param maxCount The largest count computed. By default it is chosen so
#'   that the probability of larger counts is below 1e-8: the computation
#'   starts from 10 plus the expected count under the stationary chain plus
#'   eight times its square root (at least 20, and at least 10 plus the
#'   parsimony score of the tip states), and widens the range by half until
#'   the mass beyond it is negligible.
#' @param average For a tree sample: average the trees' distributions (`TRUE`)
#'   or return one distribution per tree (`FALSE`).
#' @return A data frame of class `"twoStateCounts"` with columns `count`,
#'   `probability` and `logProbability` (natural log), one row per count, and
#'   a first column `tree` when it holds one distribution per tree of a
#'   sample. Its attributes record the settings. It has methods for [print()],
#'   [summary()] (mean, mode, quantiles and the mass beyond `maxCount`) and
#'   [plot()] (a bar plot).
#' @seealso [simulateMappings()] for draws of whole histories.
#' @examples
#' tree <- exampleTrees[[1]]
#' counts <- countTransitions(tree, exampleTrait, rates = c(0.5, 1), maxCount = 40)
#' counts
#' summary(counts)
#' plot(counts)
#' # before seeing the data
#' summary(countTransitions(tree, NULL, rates = c(0.5, 1), mode = "prior", maxCount = 40))
#' @export
countTransitions <- function(tree, x, rates, type = c("0to1", "1to0"),
                             mode = c("posterior", "prior", "joint"), maxCount = NULL,
                             root = "equal", average = FALSE) {
  rates <- .checkRates(rates)
  type <- match.arg(type)
  mode <- match.arg(mode)
  average <- .checkFlag(average, "average")
  .checkRootForm(root)
  sample <- .coreTreeSample(tree, "tree")
  if (is.null(x)) {
    if (mode != "prior") {
      .abort("`x` is NULL: the tip states are needed unless mode = \"prior\"")
    }
    trait <- list(tipStateMatrix = matrix(-1L, sample$nTips, sample$nTrees),
                  levels = c(state0 = NA_character_, state1 = NA_character_),
                  uncertain = FALSE)
  } else {
    trait <- .coreTraitSample(x, sample)
  }
  rootChoice <- .rootSpec(root, levels = trait$levels)
  rootDistribution <- .rootDistribution(rootChoice, rates[[1L]], rates[[2L]])
  adaptive <- is.null(maxCount)
  if (adaptive) {
    lengths <- colSums(sample$branchLengthMatrix)
    flux <- prod(rates) / sum(rates) * max(lengths)
    maxCount <- max(20, ceiling(10 + flux + 8 * sqrt(flux)))
    if (mode != "prior") {
      # The data may need more changes than the rates expect.
      fitch <- max(vapply(seq_len(sample$nTrees), function(i) {
        .fitchScore(sample$trees[[i]]$edge, trait$tipStateMatrix[, i], sample$nTips)
      }, integer(1)))
      maxCount <- max(maxCount, fitch + 10)
    }
  }
  maxCount <- .checkCount(maxCount, "maxCount", min = 0L)

  # The mass of the counts is measured in the scale of the mode: relative to
  # the likelihood of the tip states in the joint mode.
  logTotal <- vapply(seq_len(sample$nTrees), function(i) {
    core <- sample$trees[[i]]
    if (mode == "prior") return(0)
    ll <- .checkPossible(list(edge = core$edge, states = trait$tipStateMatrix[, i],
                              lengths = core$lengths, rates = rates,
                              rootDistribution = rootDistribution,
                              weights = .uncertainWeights(trait, i)),
                         if (sample$nTrees > 1L) paste("tree", i, "of `tree`") else "`tree`")
    if (mode == "joint") ll else 0
  }, numeric(1))
  convolveAll <- function(maxCount) {
    out <- vapply(seq_len(sample$nTrees), function(i) {
      core <- sample$trees[[i]]
      as.numeric(.callConvolve(core$edge, core$lengths, trait$tipStateMatrix[, i], rates,
                               maxCount, rootDistribution[1L], mode, type == "0to1",
                               if (mode != "prior") .uncertainWeights(trait, i)))
    }, numeric(maxCount + 1L))
    matrix(out, maxCount + 1L, sample$nTrees)
  }
  tailOf <- function(logProbs, logTotal) {
    pmax(0, 1 - colSums(exp(sweep(logProbs, 2L, logTotal))))
  }
  logProbs <- convolveAll(maxCount)
  # By default the range grows until the counts beyond it are negligible.
  while (adaptive && any(tailOf(logProbs, logTotal) > 1e-8) && maxCount < 1e5) {
    maxCount <- as.integer(ceiling(1.5 * maxCount))
    logProbs <- convolveAll(maxCount)
  }

  if (average && sample$nTrees > 1L) {
    logProbs <- matrix(apply(logProbs, 1L, .logMeanExp), ncol = 1L)
    logTotal <- .logMeanExp(logTotal)
  }
  tail <- tailOf(logProbs, logTotal)
  if (any(tail > 1e-3)) {
    warning(sprintf(paste0("the probability beyond maxCount = %d is %s; increase `maxCount` ",
                           "to see the whole distribution"),
                    maxCount, format(max(tail), digits = 3)), call. = FALSE)
  }

  counts <- 0:maxCount
  perTree <- ncol(logProbs) > 1L
  out <- data.frame(count = rep(counts, ncol(logProbs)), probability = exp(c(logProbs)),
                    logProbability = c(logProbs))
  if (perTree) out <- cbind(tree = rep(seq_len(ncol(logProbs)), each = maxCount + 1L), out)
  structure(out, class = c("twoStateCounts", "data.frame"), type = type, mode = mode,
            rates = rates, root = rootChoice, rootDistribution = rootDistribution, maxCount = maxCount,
            tailMass = tail, levels = trait$levels, nTrees = sample$nTrees,
            averaged = average && sample$nTrees > 1L)
}

.logMeanExp <- function(v) {
  top <- max(v)
  if (!is.finite(top)) return(top)
  top + log(mean(exp(v - top)))
}

# The distributions of a count result, one column of probabilities per tree
# (or the single one).
.countColumns <- function(x) {
  maxCount <- attr(x, "maxCount")
  matrix(x$probability, maxCount + 1L)
}

.countLabel <- function(x) {
  type <- attr(x, "type")
  lev <- attr(x, "levels")
  from <- if (type == "0to1") 1L else 2L
  to <- 3L - from
  base <- if (type == "0to1") "0-to-1" else "1-to-0"
  if (!anyNA(lev) && !identical(unname(lev), c("0", "1"))) base <- sprintf("%s (%s to %s)", base, lev[[from]], lev[[to]])
  base
}

.modeText <- c(posterior = "given the tip states", prior = "before seeing the tip states",
               joint = "jointly with the tip states")

#' @rdname twoStateCounts-methods
#' @export
summary.twoStateCounts <- function(object, probs = c(0.025, 0.5, 0.975), ...) {
  columns <- .countColumns(object)
  counts <- 0:attr(object, "maxCount")
  rows <- lapply(seq_len(ncol(columns)), function(j) {
    p <- columns[, j]
    p <- p / sum(p)
    cdf <- cumsum(p)
    q <- vapply(probs, function(pr) counts[which(cdf >= pr - 1e-12)[1L]], numeric(1))
    m <- sum(counts * p)
    c(mean = m, sd = sqrt(sum((counts - m)^2 * p)), mode = counts[which.max(p)],
      stats::setNames(q, paste0(as.character(100 * probs), "%")),
      beyondMax = attr(object, "tailMass")[j])
  })
  table <- as.data.frame(do.call(rbind, rows), check.names = FALSE)
  if (ncol(columns) > 1L) table <- cbind(tree = seq_len(ncol(columns)), table)
  structure(table, class = c("summary.twoStateCounts", "data.frame"),
            label = .countLabel(object), mode = attr(object, "mode"),
            maxCount = attr(object, "maxCount"), averaged = attr(object, "averaged"),
            nTrees = attr(object, "nTrees"))
}

#' @rdname twoStateCounts-methods
#' @export
print.summary.twoStateCounts <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Number of", attr(x, "label"), "transitions,", .modeText[[attr(x, "mode")]], "\n")
  if (isTRUE(attr(x, "averaged"))) cat("Averaged over", attr(x, "nTrees"), "trees\n")
  .printCountTable(x, digits)
  invisible(x)
}

# The table of a count summary, without its header.
.printCountTable <- function(x, digits) {
  cat("(moments and quantiles of the distribution on 0..", attr(x, "maxCount"),
      "; beyondMax: probability of larger counts)\n", sep = "")
  print(structure(x, class = "data.frame"), digits = digits, row.names = FALSE)
}

#' @rdname twoStateCounts-methods
#' @export
print.twoStateCounts <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  rates <- attr(x, "rates")
  cat("Distribution of the number of", .countLabel(x), "transitions,",
      .modeText[[attr(x, "mode")]], "\n")
  root <- attr(x, "root")
  if (is.null(root)) root <- attr(x, "rootDistribution")
  cat(sprintf("Rates: rate0to1 = %s, rate1to0 = %s   Root: %s\n",
              format(rates[[1L]], digits = digits), format(rates[[2L]], digits = digits),
              .describeRoot(root, attr(x, "rootDistribution"))))
  cat("Counts 0..", attr(x, "maxCount"), sep = "")
  if (isTRUE(attr(x, "averaged"))) cat("; averaged over", attr(x, "nTrees"), "trees")
  cat("\n")
  if ("tree" %in% names(x)) {
    cat("One distribution for each of", attr(x, "nTrees"), "trees; their summaries:\n")
    .printCountTable(summary(x), digits)
    return(invisible(x))
  }
  frame <- as.data.frame(unclass(x), stringsAsFactors = FALSE)[, c("count", "probability",
                                                                  "logProbability")]
  # Joint probabilities are small as a whole: the cut-off is relative.
  shown <- frame$probability >= 1e-4 * max(frame$probability)
  print(frame[shown, , drop = FALSE], digits = digits, row.names = FALSE)
  if (any(!shown)) {
    cat(sum(!shown), "counts with probability below 1e-4 times the largest not shown",
        "(as.data.frame() gives them all)\n")
  }
  invisible(x)
}

# Rows or columns of a count result are a plain data frame.
#' @rdname twoStateCounts-methods
#' @export
`[.twoStateCounts` <- function(x, ...) {
  as.data.frame.twoStateCounts(x)[...]
}

#' @rdname twoStateCounts-methods
#' @export
as.data.frame.twoStateCounts <- function(x, ...) {
  attrs <- c("type", "mode", "rates", "root", "rootDistribution", "maxCount", "tailMass", "levels",
             "nTrees", "averaged")
  out <- x
  for (a in attrs) attr(out, a) <- NULL
  class(out) <- "data.frame"
  out
}
