#' Count distributions integrated over the posterior of the rates and trees
#'
#' The exact distribution of the number of transitions of one kind, given
#' the tip states, averaged over the posterior of the two rates (and of the
#' trees of a sample): for a result of [sampleRates()], the average of the
#' exact conditional distributions at the recorded draws (the rates and the
#' tree of each draw); for a result of [posteriorRates()], the sum over its
#' grid of the distributions at the grid's rates, weighted by the posterior
#' mass of each grid node (and of each tree).
#'
#' The average over the draws is the Rao-Blackwell form of the histogram of
#' the counts in the sampler's own mappings (columns `count0to1` and
#' `count1to0` of its trace): both estimate the same posterior distribution,
#' but the average of exact distributions has a far smaller Monte Carlo
#' error, and it is reported: column `se` holds the Monte Carlo standard
#' error of each probability, from batch means of the draws in their order
#' (`floor(sqrt(n))` batches per chain of `n` draws), which accounts for the
#' autocorrelation of the chain. [plot()] draws the distribution with the
#' histogram of the sampler's mapped counts over it.
#'
#' For a [posteriorRates()] result the grid nodes are taken by decreasing
#' weight until all but 1e-10 of the posterior mass is covered; the rest
#' changes no probability by more than that. With the stationary root the
#' root distribution is the stationary one at each node's rates; with `root =
#' "fitzjohn"` it is, at each node's rates on each tree, the root's
#' conditional likelihoods of the tip states normalised, as in
#' [countTransitions()] on that tree.
#'
#' The trees and the trait are those given to [sampleRates()] or
#' [posteriorRates()] (the results do not hold them unless they keep them as
#' `trees` and `x`): pass them as `trees` and `x`.
#'
#' @param tree A result of [sampleRates()] (class `"twoStateGibbs"`) or of
#'   [posteriorRates()] (class `"posteriorRates"`).
#' @param type Which transitions to count: `"0to1"` or `"1to0"`.
#' @param trees,x The tree sample and the trait the result was computed
#'   from (as given to [sampleRates()] or [posteriorRates()]).
#' @param draws For a [sampleRates()] result: `NULL` (every recorded draw of
#'   every chain), a single number `k` (`k` draws evenly spaced through the
#'   draws of all chains), or the row numbers of the draws in the chains'
#'   traces bound one after the other.
#' @param maxCount,branches,clade,progress As for [countTransitions()]; the
#'   chosen `maxCount` leaves less than 1e-8 beyond it at every draw (or grid
#'   node).
#' @param threads,cluster The draws or grid nodes are spread over threads or
#'   split over the workers of a cluster, as in [countTransitions()]; the
#'   result does not depend on them.
#' @param ... Not used.
#' @return A `"twoStateCounts"` data frame (see [countTransitions()]) with
#'   columns `count`, `probability`, `logProbability` and `se` (for a
#'   [sampleRates()] result), mode `"posterior"`.
#' @seealso [countTransitions()], [sampleRates()], [posteriorRates()].
#' @examples
#' set.seed(2)
#' trees <- exampleTrees[1:3]
#' post <- sampleRates(trees, exampleTrait, iterations = 600, burnIn = 100, thin = 10)
#' counts <- countTransitions(post, "0to1", trees = trees, x = exampleTrait)
#' summary(counts)
#' plot(counts)
#' @name countTransitions.twoStateGibbs
NULL

#' @rdname countTransitions.twoStateGibbs
#' @export
countTransitions.twoStateGibbs <- function(tree, type = c("0to1", "1to0"), trees = NULL,
                                           x = NULL, draws = NULL, maxCount = NULL,
                                           branches = NULL, clade = NULL,
                                           progress = interactive(), threads = NULL,
                                           cluster = NULL, ...) {
  .checkNoDots(...)
  cluster <- .checkCluster(cluster)
  threads <- .checkThreads(threads, cluster)
  post <- tree
  type <- .checkPosteriorType(type)
  progress <- .checkProgress(progress)
  data <- .posteriorData(post, trees, x, "sampleRates()")
  all <- do.call(rbind, lapply(seq_along(post$chains), function(k) {
    if (nrow(post$chains[[k]])) cbind(chain = k, post$chains[[k]]) else NULL
  }))
  if (is.null(all) || !nrow(all)) .abort("`tree` (a sampleRates() result) holds no recorded draws")
  rows <- .checkDraws(draws, nrow(all))
  pick <- all[rows, , drop = FALSE]
  if (!is.null(maxCount)) maxCount <- .checkCount(maxCount, "maxCount", min = 0L)
  chosen <- .countedBranches(data$trees, data$sample, branches, clade)
  jobs <- data.frame(tree = pick$tree, rate0to1 = pick$rate0to1, rate1to0 = pick$rate1to0,
                     rootProb0 = post$rootDistribution[1L])
  res <- .countJobs(data$sample, data$trait, jobs, type, "posterior", maxCount, chosen$flags,
                    progress, threads, cluster)
  p <- exp(res$logProbs)
  probability <- rowMeans(p)
  se <- .batchMeansSE(p, pick$chain)
  maxCount <- res$maxCount
  # The sampler's mappings count changes on every branch.
  mapped <- if (is.null(chosen$text)) all[[paste0("count", type)]] else NULL
  out <- data.frame(count = 0:maxCount, probability = probability,
                    logProbability = log(probability), se = se)
  structure(out, class = c("twoStateCounts", "data.frame"), type = type, mode = "posterior",
            rates = NULL, root = post$root, rootDistribution = post$rootDistribution,
            maxCount = maxCount, tailMass = max(0, 1 - sum(probability)), levels = post$levels,
            nTrees = post$nTrees, averaged = FALSE, branchesCounted = chosen$text,
            integrated = sprintf("integrated over %d posterior draw%s of sampleRates() (rates and trees)",
                                 nrow(pick), if (nrow(pick) > 1L) "s" else ""),
            mappedCounts = mapped)
}

#' @rdname countTransitions.twoStateGibbs
#' @export
countTransitions.posteriorRates <- function(tree, type = c("0to1", "1to0"), trees = NULL,
                                            x = NULL, maxCount = NULL, branches = NULL,
                                            clade = NULL, progress = interactive(),
                                            threads = NULL, cluster = NULL, ...) {
  .checkNoDots(...)
  cluster <- .checkCluster(cluster)
  threads <- .checkThreads(threads, cluster)
  pr <- tree
  type <- .checkPosteriorType(type)
  progress <- .checkProgress(progress)
  data <- .posteriorData(pr, trees, x, "posteriorRates()")
  grid <- pr$grid
  if (!is.data.frame(grid) || !all(c("rate0to1", "rate1to0", "weight") %in% names(grid)) ||
      !nrow(grid)) {
    .abort("`tree` (a posteriorRates() result) has no grid of rates and weights")
  }
  nTrees <- data$sample$nTrees
  # Weight of each (grid node, tree): the tree's mixing weight times the
  # node's posterior mass on that tree.
  byTree <- if (nTrees > 1L && !is.null(pr$gridByTree)) {
    sweep(as.matrix(pr$gridByTree), 2L, pr$treeWeights, "*")
  } else {
    matrix(grid$weight, ncol = 1L)
  }
  cells <- data.frame(node = rep(seq_len(nrow(grid)), ncol(byTree)),
                      tree = rep(seq_len(ncol(byTree)), each = nrow(grid)),
                      weight = c(byTree))
  cells <- cells[cells$weight > 0, , drop = FALSE]
  cells <- cells[order(-cells$weight), , drop = FALSE]
  total <- sum(cells$weight)
  keep <- seq_len(min(nrow(cells), which(cumsum(cells$weight) >= total * (1 - 1e-10))[1L]))
  cells <- cells[keep, , drop = FALSE]
  if (!is.null(maxCount)) maxCount <- .checkCount(maxCount, "maxCount", min = 0L)
  chosen <- .countedBranches(data$trees, data$sample, branches, clade)
  a <- grid$rate0to1[cells$node]
  b <- grid$rate1to0[cells$node]
  rootProb0 <- if (identical(pr$root, "fitzjohn")) {
    .fitzjohnRootOfCells(data, cells$tree, a, b)
  } else if (is.null(pr$rootDistribution)) {
    ifelse(a + b > 0, b / (a + b), 0.5)
  } else {
    pr$rootDistribution[1L]
  }
  jobs <- data.frame(tree = cells$tree, rate0to1 = a, rate1to0 = b, rootProb0 = rootProb0)
  res <- .countJobs(data$sample, data$trait, jobs, type, "posterior", maxCount, chosen$flags,
                    progress, threads, cluster)
  w <- cells$weight / sum(cells$weight)
  probability <- as.numeric(exp(res$logProbs) %*% w)
  maxCount <- res$maxCount
  out <- data.frame(count = 0:maxCount, probability = probability,
                    logProbability = log(probability))
  structure(out, class = c("twoStateCounts", "data.frame"), type = type, mode = "posterior",
            rates = NULL, root = pr$root,
            rootDistribution = if (is.null(pr$rootDistribution)) NULL else pr$rootDistribution,
            maxCount = maxCount, tailMass = max(0, 1 - sum(probability)), levels = pr$levels,
            nTrees = nTrees, averaged = FALSE, branchesCounted = chosen$text,
            integrated = sprintf("integrated over the posterior grid of posteriorRates() (%d nodes%s)",
                                 length(unique(cells$node)),
                                 if (nTrees > 1L) paste0(" on ", nTrees, " trees") else ""))
}

# The probability of root state 0 under root = "fitzjohn" in each cell (tree
# `tree[i]` at rates a[i], b[i]): the root's conditional likelihoods of the
# tip states there, normalised, as countTransitions() takes them on that tree.
.fitzjohnRootOfCells <- function(data, tree, a, b) {
  trait <- data$trait
  vapply(seq_along(tree), function(i) {
    j <- tree[i]
    core <- data$sample$trees[[j]]
    .rootDistributionOn("fitzjohn", c(a[i], b[i]), core$edge, trait$tipStateMatrix[, j],
                        core$lengths, .uncertainWeights(trait, j))[1L]
  }, numeric(1))
}

# The trees and trait of a posterior result, from the arguments or from the
# result itself, checked against it: list(trees, sample, trait).
.posteriorData <- function(post, trees, x, maker) {
  if (is.null(trees)) trees <- post$trees
  if (is.null(x)) x <- post$x
  if (is.null(trees) || is.null(x)) {
    .abort("the counts need the trees and the trait that ", maker, " was given: pass them as ",
           "`trees` and `x`, e.g. countTransitions(post, \"0to1\", trees = trees, x = x)")
  }
  sample <- .coreTreeSample(trees, "trees")
  if (!is.null(post$nTrees) && sample$nTrees != post$nTrees) {
    .abort("`trees` holds ", sample$nTrees, " tree", if (sample$nTrees > 1L) "s",
           " but the posterior was computed on ", post$nTrees, ": give the same trees, in the ",
           "same order")
  }
  if (!is.null(post$nTips) && sample$nTips != post$nTips) {
    .abort("`trees` has ", sample$nTips, " tips but the posterior was computed on trees of ",
           post$nTips, ": give the same trees")
  }
  trait <- .coreTraitSample(x, sample)
  if (!is.null(post$levels) && !identical(unname(trait$levels), unname(post$levels))) {
    .abort("`x` codes the states as ", .describeLevels(trait$levels), " but the posterior ",
           "was computed with ", .describeLevels(post$levels), ": give the same trait")
  }
  list(trees = trees, sample = sample, trait = trait)
}

.checkDraws <- function(draws, n, arg = "draws") {
  if (is.null(draws)) return(seq_len(n))
  if (!is.numeric(draws) || !length(draws) || anyNA(draws) || any(draws != round(draws)) ||
      any(draws < 1)) {
    .abort(.q(arg), " must be NULL (every draw), a number of draws, or row numbers of the ",
           "draws (1..", n, ")")
  }
  if (length(draws) == 1L) {
    k <- min(as.integer(draws), n)
    return(unique(round(seq(1, n, length.out = k))))
  }
  if (any(draws > n)) .abort(.q(arg), " holds rows beyond the ", n, " recorded draws")
  if (anyDuplicated(draws)) .abort(.q(arg), " repeats draws: give each row once")
  as.integer(draws)
}

# Monte Carlo standard errors of the row means of `p` (counts x draws) by
# batch means: the draws of each chain, in their order, cut into
# floor(sqrt(n)) batches of equal size (the last draws of a chain that do not
# fill a batch are left out of the error only).
.batchMeansSE <- function(p, chain) {
  batches <- list()
  for (k in unique(chain)) {
    cols <- which(chain == k)
    n <- length(cols)
    nb <- floor(sqrt(n))
    if (nb < 2L) next
    size <- n %/% nb
    for (b in seq_len(nb)) {
      batches[[length(batches) + 1L]] <- rowMeans(p[, cols[(b - 1L) * size + seq_len(size)],
                                                    drop = FALSE])
    }
  }
  if (length(batches) < 2L) {
    if (ncol(p) < 2L) return(rep(NA_real_, nrow(p)))
    return(apply(p, 1L, stats::sd) / sqrt(ncol(p)))
  }
  means <- do.call(cbind, batches)
  apply(means, 1L, stats::sd) / sqrt(ncol(means))
}

# `type` of the posterior methods, which come second: a tree sample or a trait
# there means the user gave the data by position.
.checkPosteriorType <- function(type) {
  if (!is.character(type)) {
    .abort("`type` must be \"0to1\" or \"1to0\", not ", .describeClass(type), ": the counts ",
           "of a posterior take the trees and the trait by name, e.g. countTransitions(post, ",
           "trees = trees, x = x)")
  }
  .checkChoice(type, c("0to1", "1to0"), "type")
}
