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
#' For a [posteriorRates()] result the sum over the grid's nodes (tens of
#' thousands on real data) is made from far fewer distributions: the nodes
#' are grouped into boxes in log rate space, each box contributing its
#' posterior mass times the distribution at its mean rates, and the boxes
#' whose estimated error is largest are split until the estimated error is
#' below `tolerance` or `maxDistributions` distributions are made (then a
#' warning gives the error reached). The error is the sum over the counts of
#' the absolute errors of the probabilities against the sum over every node,
#' so it bounds the error of each probability and of every tail or interval
#' probability; print() shows it. A box of one node is exact, and a grid of
#' at most 64 nodes is summed node by node. By default each distribution
#' has its own `maxCount` (less than 1e-8 beyond it) and the result reaches
#' as far as the boxes that carry the posterior mass need, not as far as the
#' largest rates of the grid. With the stationary root the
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
#'   chosen `maxCount` leaves less than 1e-8 beyond it at every draw (or at
#'   every rate pair of the grid where a distribution is made). With a
#'   `maxCount` too small for the posterior a warning gives the probability
#'   beyond it, as on one tree.
#' @param tolerance For a [posteriorRates()] result: the error allowed in the
#'   sum over the grid (the sum of the absolute errors of the probabilities),
#'   default 1e-3.
#' @param maxDistributions For a [posteriorRates()] result: the most count
#'   distributions made to reach `tolerance`; by default 2000 per tree (at
#'   most 20,000), about a second for a tree of 100 tips on one thread. This
#'   bounds the work.
#' @param threads,cluster The draws or grid nodes are spread over threads or
#'   split over the workers of a cluster, as in [countTransitions()]; the
#'   result does not depend on them.
#' @param ... Not used.
#' @return A `"twoStateCounts"` data frame (see [countTransitions()]) with
#'   columns `count`, `probability`, `logProbability` and `se` (for a
#'   [sampleRates()] result), mode `"posterior"`; for a [posteriorRates()]
#'   result the attributes `gridError` (the estimated error) and
#'   `gridDistributions` (the distributions made).
#' @seealso [countTransitions()], [sampleRates()], [posteriorRates()].
#' @examples
#' set.seed(2)
#' trees <- exampleTrees[1:3]
#' post <- sampleRates(trees, exampleTrait, iterations = 600, burnIn = 100, thin = 10)
#' counts <- countTransitions(post, "0to1", trees = trees, x = exampleTrait)
#' summary(counts)
#' plot(counts)
#' # over the grid of the exact posterior of the rates, on one tree
#' grid <- posteriorRates(trees[[1]], exampleTrait)
#' countTransitions(grid, "0to1", trees = trees[[1]], x = exampleTrait)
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
  res$logProbs <- NULL
  probability <- rowMeans(p)
  tailMass <- max(0, 1 - sum(probability))
  .warnTail(tailMass, res$maxCount)
  se <- .batchMeansSE(p, pick$chain)
  maxCount <- res$maxCount
  # The sampler's mappings count changes on every branch.
  mapped <- if (is.null(chosen$text)) all[[paste0("count", type)]] else NULL
  out <- data.frame(count = 0:maxCount, probability = probability,
                    logProbability = log(probability), se = se)
  structure(out, class = c("twoStateCounts", "data.frame"), type = type, mode = "posterior",
            rates = NULL, root = post$root, rootDistribution = post$rootDistribution,
            maxCount = maxCount, tailMass = tailMass, levels = post$levels,
            nTrees = post$nTrees, averaged = FALSE, branchesCounted = chosen$text,
            integrated = sprintf("integrated over %d posterior draw%s of sampleRates() (rates and trees)",
                                 nrow(pick), if (nrow(pick) > 1L) "s" else ""),
            mappedCounts = mapped)
}

#' @rdname countTransitions.twoStateGibbs
#' @export
countTransitions.posteriorRates <- function(tree, type = c("0to1", "1to0"), trees = NULL,
                                            x = NULL, maxCount = NULL, tolerance = 1e-3,
                                            maxDistributions = NULL, branches = NULL,
                                            clade = NULL, progress = interactive(),
                                            threads = NULL, cluster = NULL, ...) {
  .checkNoDots(...)
  cluster <- .checkCluster(cluster)
  threads <- .checkThreads(threads, cluster)
  pr <- tree
  type <- .checkPosteriorType(type)
  progress <- .checkProgress(progress)
  tolerance <- .checkNumber(tolerance, "tolerance", lower = 0, strict = TRUE)
  data <- .posteriorData(pr, trees, x, "posteriorRates()")
  maxDistributions <- if (is.null(maxDistributions)) {
    as.integer(min(20000, 2000 * data$sample$nTrees))
  } else {
    .checkCount(maxDistributions, "maxDistributions", min = 1L)
  }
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
  nodes <- data.frame(node = rep(seq_len(nrow(grid)), ncol(byTree)),
                      tree = rep(seq_len(ncol(byTree)), each = nrow(grid)),
                      weight = c(byTree))
  nodes <- nodes[is.finite(nodes$weight) & nodes$weight > 0, , drop = FALSE]
  if (!nrow(nodes)) .abort("`tree` (a posteriorRates() result) has no grid node of positive weight")
  nodes$weight <- nodes$weight / sum(nodes$weight)
  nodes$a <- grid$rate0to1[nodes$node]
  nodes$b <- grid$rate1to0[nodes$node]
  if (!is.null(maxCount)) maxCount <- .checkCount(maxCount, "maxCount", min = 0L)
  chosen <- .countedBranches(data$trees, data$sample, branches, clade)
  rootOf <- function(a, b, tr) {
    if (identical(pr$root, "fitzjohn")) {
      .fitzjohnRootOfCells(data, tr, a, b)
    } else if (is.null(pr$rootDistribution)) {
      ifelse(a + b > 0, b / (a + b), 0.5)
    } else {
      rep(pr$rootDistribution[1L], length(a))
    }
  }
  evaluate <- .countEvaluator(data$sample, data$trait, type, maxCount, chosen$flags, threads,
                              cluster)
  bar <- .lazyProgressBar(progress, 1000L)
  on.exit(bar$close(), add = TRUE)
  res <- .gridCountMixture(nodes, function(a, b, tr) evaluate(a, b, tr, rootOf(a, b, tr)),
                           tolerance, maxDistributions, bar)
  bar$close()
  probability <- res$probability
  maxCount <- length(probability) - 1L
  .warnTail(res$tail, maxCount)
  if (res$error > tolerance) {
    warning(sprintf(paste0("the counts over the grid reached an estimated error of %s, above ",
                           "`tolerance` = %s, with the %d distributions that `maxDistributions` ",
                           "allows: raise `maxDistributions` for a closer result"),
                    format(res$error, digits = 2), format(tolerance, digits = 2),
                    res$distributions), call. = FALSE)
  }
  out <- data.frame(count = 0:maxCount, probability = probability,
                    logProbability = log(probability))
  nNodes <- length(unique(nodes$node))
  how <- if (res$exact) "at every node" else
    sprintf("from %d distributions, estimated error < %s", res$distributions,
            format(max(res$error, .Machine$double.eps), digits = 2))
  structure(out, class = c("twoStateCounts", "data.frame"), type = type, mode = "posterior",
            rates = NULL, root = pr$root,
            rootDistribution = if (is.null(pr$rootDistribution)) NULL else pr$rootDistribution,
            maxCount = maxCount, tailMass = res$tail, levels = pr$levels,
            nTrees = nTrees, averaged = FALSE, branchesCounted = chosen$text,
            gridError = res$error, gridDistributions = res$distributions,
            integrated = sprintf("integrated over the posterior grid of posteriorRates() (%d nodes%s) %s",
                                 nNodes, if (nTrees > 1L) paste0(" on ", nTrees, " trees") else "",
                                 how))
}

# The warning for a count whose mass beyond maxCount is not negligible.
.warnTail <- function(tail, maxCount) {
  if (any(tail > 1e-3)) {
    warning(sprintf(paste0("the probability beyond maxCount = %d is %s; increase `maxCount` ",
                           "to see the whole distribution"),
                    maxCount, format(max(tail), digits = 3)), call. = FALSE)
  }
  invisible()
}

# A function(a, b, tree, rootProb0) giving the posterior count distribution
# at each of the rate pairs (a[i], b[i]) on tree[i] of the sample: a list,
# one element per pair, of list(p = probabilities of counts 0..n, tail = mass
# beyond n).  Without a maxCount each pair has its own n, leaving less than
# 1e-8 beyond it; the probabilities are then scaled to sum to 1 (what is left
# out is below that, and the sum of the tables differs from the closed-form
# likelihood only by rounding).  With a maxCount a sum above 1 (rounding) is
# scaled down likewise.  Before a batch whose tables could be long (many
# expected changes) the counts it needs are found first, and a batch that
# would need more than the memory budget of the count paths stops before it
# starts.
.countEvaluator <- function(sample, trait, type, maxCount, flags, threads, cluster) {
  data <- .cellData(sample, .cellTips(trait))
  counted <- if (all(vapply(flags, is.null, NA))) NULL else flags
  extra <- list(mode = "posterior", countZeroToOne = type == "0to1", counted = counted,
                maxCount = if (is.null(maxCount)) NA_integer_ else maxCount)
  lengths <- colSums(sample$branchLengthMatrix)
  noted <- FALSE
  stored <- 0
  function(a, b, tr, rootProb0) {
    cells <- .cells(tr, cbind(a, b), rbind(rootProb0, 1 - rootProb0))
    if (is.null(maxCount)) {
      # An upper guess of the counts: the changes the faster rate allows, and
      # the changes the tips may force.
      lambda <- pmax(a, b) * lengths[tr] + sample$nTips
      reach <- lambda + 10 * sqrt(lambda) + 50
      long <- which(reach > 1e5)
      if (length(long)) {
        chosenN <- vapply(.runCells("counts", data, .cellsSubset(cells, long), threads, cluster,
                                    c(extra, list(chooseOnly = TRUE))),
                          `[[`, integer(1), "maxCount")
        reach[long] <- chosenN
      }
      .checkCountMemory(reach, length(a), "at the rates of the posterior grid", stored)
    } else {
      .checkCountMemory(rep(maxCount, length(a)), length(a), "at the rates of the posterior grid",
                        stored)
    }
    lambda <- pmax(a, b) * lengths[tr] + sample$nTips
    reach <- lambda + 10 * sqrt(lambda) + 50
    if (!is.null(maxCount)) reach <- pmin(reach, maxCount)
    noted <<- noted || .noteLongCounts(reach, sample, tr, a, b, threads, cluster,
                                       quiet = noted) > 20
    runs <- .runCells("counts", data, cells, threads, cluster, extra)
    # (the distributions made so far are held until the end, at most)
    stored <<- stored + 8 * sum(vapply(runs, function(r) length(r$logProb), 0L))
    lapply(runs, function(r) .scaledCounts(exp(r$logProb), is.null(maxCount)))
  }
}

# Probabilities of counts 0..n that sum to 1 but for the mass beyond n:
# list(p, tail).  `chosen`: n was chosen to leave less than 1e-8 beyond it,
# so the sum is 1 but for that and rounding, and the probabilities are scaled
# to sum to 1; otherwise only a sum above 1 is scaled down.
.scaledCounts <- function(p, chosen) {
  s <- sum(p)
  tail <- max(0, 1 - s)
  if (s > 0 && (chosen || s > 1)) p <- p / s
  list(p = p, tail = if (chosen) 0 else tail)
}

# The memory budget of one count computation, in bytes: the option
# morvathen.countMemory, by default 2 GB (and at most half of the machine's
# memory as the core measures it).
.countMemoryBudget <- function() {
  budget <- getOption("morvathen.countMemory", 2e9)
  if (!is.numeric(budget) || length(budget) != 1L || is.na(budget) || budget <= 0) {
    .abort("`options(morvathen.countMemory)` must be a number of bytes, e.g. 4e9")
  }
  budget
}

# Stops before a computation of distributions on counts 0..n[i] (one per
# element of n; `batch` of them held at once, each in about three copies,
# besides `stored` bytes held already, and `result` bytes per count of each
# distribution for the result built from them) that would need more than the
# budget.
.checkCountMemory <- function(n, batch, where, stored = 0, result = 0) {
  n <- as.numeric(n)
  perCount <- 24 * min(batch, length(n)) + (8 + result) * length(n)
  bytes <- 24 * (max(n) + 1) * min(batch, length(n)) + (8 + result) * sum(n + 1) + stored
  budget <- .countMemoryBudget()
  if (!is.finite(bytes) || bytes > budget) {
    top <- max(n)
    fits <- floor((budget - stored) / perCount) - 1
    .abort(sprintf(paste0("the count distributions %s reach counts of %s: %d of them would ",
                          "need %s, more than the %s that the count paths may use; give a ",
                          "`maxCount`%s (the counts are then computed up to it) or raise ",
                          "options(morvathen.countMemory)"),
                   where, format(top, big.mark = ",", scientific = FALSE), length(n),
                   .bytesText(bytes), .bytesText(budget),
                   if (is.finite(fits) && fits >= 1) sprintf(" of at most %s",
                     format(fits, big.mark = ",", scientific = FALSE)) else ""))
  }
  invisible(bytes)
}

.bytesText <- function(bytes) {
  if (!is.finite(bytes)) return("more memory than any machine has")
  if (bytes >= 1e9) return(sprintf("%.1f GB", bytes / 1e9))
  if (bytes >= 1e6) return(sprintf("%.0f MB", bytes / 1e6))
  sprintf("%.0f kB", bytes / 1e3)
}

# The mixture sum_i w_i p(. | a_i, b_i, tree_i) over the nodes of a grid
# (data frame with columns a, b, tree, weight; weights summing to 1), from
# fewer distributions than nodes: the nodes are grouped into boxes in log
# rate space (per tree), and each box contributes its mass times the
# distribution at its centroid (weighted mean rates), which is exact for a
# distribution linear in the rates.  Boxes are split (at the middle of their
# nodes' range) where the estimated error is largest until the sum of the
# estimates is below `tolerance` or `maxDistributions` distributions are
# made.  The error is measured as the sum over counts of the absolute errors
# of the probabilities (so it bounds the error of every probability and of
# every tail or interval), against the sum over all the nodes:
#   - a box of one node (or of nodes at one point) is exact;
#   - any box's estimate is within 2 x its mass;
#   - splitting a box B into children C measures the error of B's centroid
#     rule, D = |m_B p(c_B) - sum_C m_C p(c_C)|; to second order that error is
#     H : (the spread of the children's centroids), and a child's own error
#     H : (the spread of its nodes), so a child is given
#     2 D (spread within C) / (spread between the children), at most 2 m_C.
# `evaluate(a, b, tree)` gives the distributions at rate pairs (see
# .countEvaluator).  Returns list(probability, tail, error, distributions,
# exact).
.gridCountMixture <- function(nodes, evaluate, tolerance, maxDistributions, bar) {
  u <- log(nodes$a)
  v <- log(nodes$b)
  w <- nodes$weight
  used <- 0L
  run <- function(groups) {
    a <- vapply(groups, function(g) sum(w[g] * nodes$a[g]) / sum(w[g]), 0)
    b <- vapply(groups, function(g) sum(w[g] * nodes$b[g]) / sum(w[g]), 0)
    tr <- vapply(groups, function(g) nodes$tree[g[1L]], 0L)
    used <<- used + length(groups)
    evaluate(a, b, tr)
  }
  # Every node at once when the grid is small.
  if (nrow(nodes) <= min(64L, maxDistributions)) {
    groups <- as.list(seq_len(nrow(nodes)))
    values <- run(groups)
    return(.mixtureOf(values, w, error = 0, distributions = used, exact = TRUE))
  }
  spreadOf <- function(g) {
    m <- sum(w[g])
    cu <- sum(w[g] * u[g]) / m
    cv <- sum(w[g] * v[g]) / m
    c(mass = m, u = cu, v = cv, within = sum(w[g] * ((u[g] - cu)^2 + (v[g] - cv)^2)))
  }
  groups <- unname(split(seq_len(nrow(nodes)), nodes$tree))
  values <- run(groups)
  stats <- lapply(groups, spreadOf)
  mass <- vapply(stats, `[[`, 0, "mass")
  err <- ifelse(vapply(stats, `[[`, 0, "within") > 0, 2 * mass, 0)
  start <- max(sum(err), tolerance)
  report <- function() {
    total <- sum(err)
    done <- if (total <= tolerance) 1 else log(start / total) / log(start / tolerance)
    bar$update(round(1000 * max(0, min(1, done))))
  }
  while (sum(err) > tolerance && used < maxDistributions) {
    o <- order(-err)
    o <- o[err[o] > 0]
    excess <- sum(err) - tolerance
    k <- which(cumsum(err[o]) >= 0.5 * excess)[1L]
    if (is.na(k)) k <- length(o)
    k <- max(1L, min(k, 256L, (maxDistributions - used) %/% 2L))
    if ((maxDistributions - used) < 2L) break
    pick <- o[seq_len(k)]
    children <- lapply(groups[pick], .splitNodes, u = u, v = v)
    # Within the budget: as many boxes, largest error first, as their
    # children fit.
    sizes <- cumsum(lengths(children))
    fit <- sizes <= maxDistributions - used
    if (!any(fit)) break
    pick <- pick[fit]
    children <- children[fit]
    flat <- unlist(children, recursive = FALSE)
    got <- run(flat)
    at <- 0L
    newGroups <- list()
    newValues <- list()
    newErr <- numeric()
    newStats <- list()
    for (j in seq_along(pick)) {
      kids <- children[[j]]
      kidValues <- got[at + seq_along(kids)]
      at <- at + length(kids)
      parent <- stats[[pick[j]]]
      kidStats <- lapply(kids, spreadOf)
      km <- vapply(kidStats, `[[`, 0, "mass")
      D <- .l1Difference(values[[pick[j]]]$p, parent[["mass"]],
                         lapply(kidValues, `[[`, "p"), km)
      between <- sum(vapply(kidStats, function(s) s[["mass"]] * ((s[["u"]] - parent[["u"]])^2 +
                                                                  (s[["v"]] - parent[["v"]])^2), 0))
      within <- vapply(kidStats, `[[`, 0, "within")
      e <- if (between > 0) pmin(2 * km, 2 * D * within / between) else 2 * km
      e[within <= 0] <- 0
      newGroups <- c(newGroups, kids)
      newValues <- c(newValues, kidValues)
      newErr <- c(newErr, e)
      newStats <- c(newStats, kidStats)
    }
    keep <- setdiff(seq_along(groups), pick)
    groups <- c(groups[keep], newGroups)
    values <- c(values[keep], newValues)
    err <- c(err[keep], newErr)
    stats <- c(stats[keep], newStats)
    report()
  }
  mass <- vapply(groups, function(g) sum(w[g]), 0)
  .mixtureOf(values, mass, error = sum(err), distributions = used,
             exact = all(lengths(groups) == 1L))
}

# The nodes `g` split at the middle of their range in log rate space: in
# both directions, or only along the longer one when the other is less than
# half as long.  At least two of the parts hold nodes when the nodes are not
# all at one point.
.splitNodes <- function(g, u, v) {
  ru <- range(u[g])
  rv <- range(v[g])
  du <- diff(ru)
  dv <- diff(rv)
  top <- max(du, dv)
  keyU <- if (du > 0 && du >= 0.5 * top) u[g] > ru[1L] + du / 2 else FALSE
  keyV <- if (dv > 0 && dv >= 0.5 * top) v[g] > rv[1L] + dv / 2 else FALSE
  unname(split(g, keyU + 2L * keyV))
}

# |m p - sum_j m_j q_j|_1 over counts, the vectors padded with zeros.
.l1Difference <- function(p, m, qs, ms) {
  n <- max(length(p), lengths(qs))
  acc <- c(m * p, numeric(n - length(p)))
  for (j in seq_along(qs)) {
    q <- qs[[j]]
    acc[seq_along(q)] <- acc[seq_along(q)] - ms[j] * q
  }
  sum(abs(acc))
}

# The weighted sum of distributions of different lengths (`values`: list of
# list(p, tail)), with the mass beyond their ends.
.mixtureOf <- function(values, mass, error, distributions, exact) {
  n <- max(vapply(values, function(x) length(x$p), 0L))
  acc <- numeric(n)
  tail <- 0
  for (j in seq_along(values)) {
    p <- values[[j]]$p
    acc[seq_along(p)] <- acc[seq_along(p)] + mass[j] * p
    tail <- tail + mass[j] * values[[j]]$tail
  }
  list(probability = acc, tail = tail, error = error, distributions = distributions,
       exact = exact)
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
    k <- if (draws >= n) n else as.integer(draws)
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
