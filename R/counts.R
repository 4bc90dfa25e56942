#' Exact distribution of the number of transitions on a tree
#'
#' The probability of each number 0, 1, ..., `maxCount` of transitions of one
#' kind (0 to 1, or 1 to 0) summed over the branches of the tree, under the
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
#' Given a result of [sampleRates()] instead of a tree, the distribution is
#' integrated over the posterior of the rates and the trees: see
#' [countTransitions.twoStateGibbs()].
#'
#' @section Chosen branches:
#' With `branches` (rows of `tree$edge`) or `clade` (tip labels) only the
#' changes on those branches are counted; the other branches evolve under the
#' same chain (and the tip states there still inform the count), but their
#' changes are not counted. `clade` means the branches below the most recent
#' common ancestor of the tips given (the branch leading to that ancestor is
#' not included: add it with `branches`); a clade of a single tip means that
#' tip's own branch, and a message says so. The clade is found on every tree
#' of a sample by its tips.
#'
#' @section maxCount and the tail:
#' Counts above `maxCount` are not computed; the entries for 0 to `maxCount`
#' do not depend on it. By default `maxCount` is chosen in one pass so that
#' the probability of larger counts is below 1e-8: from the exact mean and
#' variance of the count and a Chernoff bound on its tail (the generating
#' function of the count, evaluated by pruning), without retries. A sum of
#' the probabilities above 1 (above the likelihood of the tip states in the
#' joint mode), which rounding in the long sums of hundreds of thousands of
#' counts can give, is scaled down to it. The probability beyond a given
#' `maxCount` is measured against the likelihood of the tip states computed
#' the same way; print() and [summary()] report it, and a warning is given
#' when it exceeds 0.001.
#'
#' @section Memory and time:
#' Before the tables are made the memory they need is checked against the
#' budget of the count paths, `getOption("morvathen.countMemory")` bytes (2
#' GB when unset); a computation that would need more stops at once with an
#' error asking for a `maxCount`. A computation predicted to take more than
#' about 20 seconds (counts in the hundreds of thousands) says so in a
#' message before it starts.
#'
#' @section Long runs:
#' The tables hold only the counts that are not negligible (above 2^-1000 of
#' each table's largest entry), so large trees with many changes are cheap:
#' 10,000 tips with a few hundred expected changes take well under a second.
#' With `progress = TRUE` a text bar on the standard error stream shows the
#' progress of a computation that takes longer than a second. A run can be
#' stopped from the console (Esc, or Ctrl-C) within a second.
#'
#' @inheritParams twoStateLogLik
#' @param tree A tree (`"phylo"`) or a sample of trees (`"multiPhylo"` or a
#'   list of `"phylo"`) with the same tip labels; or a result of
#'   [sampleRates()] (see [countTransitions.twoStateGibbs()]).
#' @param x The trait, as in [twoStateLogLik()] (a named vector, or a
#'   two-column matrix of tip weights for uncertain tips: then `"joint"` is the
#'   probability of the count jointly with the tips' data, see "Uncertain
#'   tips" in [morvathen-package]); it may be `NULL` for `mode = "prior"`,
#'   which does not use it.
#' @param rates The two rates, as in [twoStateLogLik()]: `c(rate0to1,
#'   rate1to0)` (unnamed, or named so or by the trait's values as
#'   "from->to"), a 2 x 2 rate matrix, or a fit of [fitTwoState()] or of
#'   phytools' `fitMk()`.
#' @param type Which transitions to count: `"0to1"` or `"1to0"`.
#' @param mode `"posterior"`, `"prior"` or `"joint"`, see Description.
#' @param maxCount The largest count computed; by default chosen so that the
#'   probability of larger counts is below 1e-8 (see below).
#' @param average For a tree sample: average the trees' distributions (`TRUE`)
#'   or return one distribution per tree (`FALSE`).
#' @param branches `NULL` (all branches), or the rows of `tree$edge` whose
#'   changes are counted (numbers, or a logical vector with one value per
#'   row); for one tree only.
#' @param clade `NULL`, or tip labels: the changes on the branches below
#'   their most recent common ancestor are counted.
#' @param progress Show a progress bar for a long computation (on the
#'   standard error stream); by default only in interactive sessions.
#' @param ... Arguments of the methods.
#' @return A data frame of class `"twoStateCounts"` with columns `count`,
#'   `probability` and `logProbability` (natural log), one row per count, and
#'   a first column `tree` when it holds one distribution per tree of a
#'   sample. Its attributes record the settings. It has methods for [print()],
#'   [summary()] (mean, mode, quantiles and the mass beyond `maxCount`) and
#'   [plot()] (a bar plot).
#' @seealso [simulateMappings()] for draws of whole histories,
#'   [ancestralStates()] for the expected changes on every branch.
#' @examples
#' tree <- exampleTrees[[1]]
#' counts <- countTransitions(tree, exampleTrait, rates = c(0.5, 1))
#' counts
#' summary(counts)
#' plot(counts)
#' # before seeing the data
#' summary(countTransitions(tree, NULL, rates = c(0.5, 1), mode = "prior"))
#' # origins of state 1 within a clade
#' clade <- tree$tip.label[1:10]
#' summary(countTransitions(tree, exampleTrait, rates = c(0.5, 1), clade = clade))
#' @export
countTransitions <- function(tree, ...) UseMethod("countTransitions")

#' @rdname countTransitions
#' @export
countTransitions.default <- function(tree, x, rates, type = c("0to1", "1to0"),
                                     mode = c("posterior", "prior", "joint"), maxCount = NULL,
                                     root = "equal", average = FALSE, branches = NULL,
                                     clade = NULL, progress = interactive(), threads = NULL,
                                     cluster = NULL, ...) {
  .checkNoDots(...)
  if (is.list(tree) && !inherits(tree, c("phylo", "multiPhylo", "morvathenTree")) &&
      !is.null(class(tree)) &&
      !identical(class(tree), "list")) {
    .abort("`tree` must be a tree (\"phylo\"), a sample of trees (\"multiPhylo\" or a list of ",
           "\"phylo\"), or a result of sampleRates(), not ", .describeClass(tree))
  }
  root <- .rootFor(rates, root, !missing(root))
  fit <- if (inherits(rates, "twoStateFit")) rates
  rates <- .checkRates(rates, x = x)
  type <- .checkChoice(type, c("0to1", "1to0"), "type")
  mode <- .checkChoice(mode, c("posterior", "prior", "joint"), "mode")
  average <- .checkFlag(average, "average")
  progress <- .checkProgress(progress)
  .checkRootForm(root)
  cluster <- .checkCluster(cluster)
  threads <- .checkThreads(threads, cluster)
  sample <- .coreTreeSample(tree, "tree")
  if (is.null(x)) {
    if (mode != "prior") {
      .abort("`x` is NULL: the tip states are needed unless mode = \"prior\"")
    }
    trait <- list(tipStateMatrix = matrix(-1L, sample$nTips, sample$nTrees),
                  levels = c(state0 = NA_character_, state1 = NA_character_))
  } else {
    trait <- .coreTraitSample(x, sample)
  }
  rootChoice <- .rootSpec(root, levels = trait$levels)
  rootDistributions <- .rootDistributionsOfSample(rootChoice, rates, sample, trait)
  rootDistribution <- rootDistributions[[1L]]
  if (sample$nTrees > 1L && identical(rootChoice, "fitzjohn")) {
    rootDistribution <- do.call(rbind, rootDistributions)
    dimnames(rootDistribution) <- NULL
  }
  if (!is.null(maxCount)) maxCount <- .checkCount(maxCount, "maxCount", min = 0L)
  if (is.null(maxCount) && !is.null(fit) && any(fit$status == "saturated")) {
    .abort("the rates of this fit (rate0to1 = ", format(rates[[1L]], digits = 3),
           ", rate1to0 = ", format(rates[[2L]], digits = 3), ") are at the saturation ",
           "bound, where the data cannot tell how fast the trait changes: the number of ",
           "changes they imply is not an estimate; count at rates the data can tell, or give ",
           "a `maxCount` of your own")
  }
  chosen <- .countedBranches(tree, sample, branches, clade)
  if (mode != "prior") {
    .checkPossibleSample(.sampleLogLik(sample, .cellTips(trait), rates,
                                       do.call(cbind, rootDistributions), threads, cluster),
                         sample$nTrees)
  }
  jobs <- data.frame(tree = seq_len(sample$nTrees), rate0to1 = rates[[1L]],
                     rate1to0 = rates[[2L]],
                     rootProb0 = vapply(rootDistributions, `[[`, numeric(1), 1L))
  res <- .countJobs(sample, trait, jobs, type, mode, maxCount, chosen$flags, progress, threads,
                    cluster)
  logProbs <- res$logProbs
  maxCount <- res$maxCount
  # The mass of the counts is measured against the likelihood of the tip
  # states that the tables give (in the joint and prior modes; the posterior
  # is divided by it already).
  logTotal <- if (mode == "posterior") numeric(ncol(logProbs)) else res$logNormaliser
  if (mode == "joint" && !is.null(trait$logScale) && trait$logScale != 0) {
    # Tip weights scaled down before the pass: the joint probabilities of the
    # weights as given.
    logProbs <- logProbs + trait$logScale
    logTotal <- logTotal + trait$logScale
  }

  if (average && sample$nTrees > 1L) {
    logProbs <- matrix(apply(logProbs, 1L, .logMeanExp), ncol = 1L)
    logTotal <- .logMeanExp(logTotal)
  }
  tail <- .tailMass(logProbs, logTotal)
  .warnTail(tail, maxCount)

  counts <- 0:maxCount
  nColumns <- ncol(logProbs)
  logProbs <- c(logProbs)
  out <- data.frame(count = rep(counts, nColumns), probability = exp(logProbs),
                    logProbability = logProbs)
  if (nColumns > 1L) out <- cbind(tree = rep(seq_len(nColumns), each = maxCount + 1L), out)
  structure(out, class = c("twoStateCounts", "data.frame"), type = type, mode = mode,
            rates = rates, root = rootChoice, rootDistribution = rootDistribution,
            maxCount = maxCount, tailMass = tail, levels = trait$levels, nTrees = sample$nTrees,
            averaged = average && sample$nTrees > 1L, branchesCounted = chosen$text)
}

# Arguments in `...` that the function `fn` (named in the message) does not
# take.
.checkNoDots <- function(..., fn = "countTransitions") {
  if (...length()) {
    nms <- names(list(...))
    shown <- if (is.null(nms)) "unnamed arguments" else .listSome(ifelse(nzchar(nms), nms, "(unnamed)"))
    .abort(fn, "() has no argument ", shown, ": see ?", fn, " for its arguments")
  }
  invisible()
}

# 1 - the mass of each column of log probabilities, relative to exp(logTotal).
.tailMass <- function(logProbs, logTotal) {
  pmax(0, 1 - colSums(exp(sweep(logProbs, 2L, logTotal))))
}

# Bytes per count of each distribution that the result of countTransitions()
# on trees and rates takes while it is built (its columns, the tail masses
# and the sums over the columns): a run on counts 0..4e7 on one tree peaked
# at 2.26 GB, about 55 bytes per count of which the tables take 32.
.countResultBytes <- 32

# The count distributions of `jobs` (a data frame with columns tree,
# rate0to1, rate1to0 and rootProb0: one distribution per row), all on counts
# 0..maxCount; a NULL maxCount is chosen for every job (so that each job's
# tail is below 1e-8) and the largest is used for all.  `flags` holds per tree
# of the sample the counted flags in core row order (NULL: every branch).
# Returns list(logProbs = (maxCount + 1) x jobs, logNormaliser = per job,
# maxCount).
.countJobs <- function(sample, trait, jobs, type, mode, maxCount, flags, progress,
                       threads = 1L, cluster = NULL) {
  n <- nrow(jobs)
  bar <- .lazyProgressBar(progress, n)
  on.exit(bar$close(), add = TRUE)
  # One job here: one call, whose progress runs within the tree (its
  # independent subtrees spread over the threads).  Several:
  # one call over all jobs, spread over threads or the cluster, reporting the
  # jobs done.
  single <- n == 1L && is.null(cluster)
  run1 <- function(N, chooseOnly = FALSE) {
    i <- jobs$tree[1L]
    core <- sample$trees[[i]]
    report <- if (bar$active && !chooseOnly) function(f) bar$update(f) else NULL
    # Uncertain tips: the entry takes their weights in place of the states.
    tips <- if (isTRUE(trait$uncertain)) .treeWeights(trait, i) else trait$tipStateMatrix[, i]
    list(.callCountDistribution(core$edge, core$lengths, tips,
                                c(jobs$rate0to1[1L], jobs$rate1to0[1L]), jobs$rootProb0[1L],
                                mode, type == "0to1", flags[[i]], N, chooseOnly, report,
                                threads = threads))
  }
  data <- .cellData(sample, .cellTips(trait))
  cells <- .cells(jobs$tree, cbind(jobs$rate0to1, jobs$rate1to0),
                  rbind(jobs$rootProb0, 1 - jobs$rootProb0))
  counted <- if (all(vapply(flags, is.null, NA))) NULL else flags
  run <- function(N, chooseOnly = FALSE) {
    if (single) return(run1(N, chooseOnly))
    report <- if (bar$active && !chooseOnly) function(f) bar$update(f * n) else NULL
    .runCells("counts", data, cells, threads, cluster,
              list(mode = mode, countZeroToOne = type == "0to1", counted = counted,
                   maxCount = N, chooseOnly = chooseOnly, progress = report))
  }
  if (is.null(maxCount)) {
    # A guess from above of the counts of one job (the changes that the
    # faster rate allows and those the tips may force): a job that may reach
    # far has its maxCount chosen first, to check the memory and the time.
    lambda <- pmax(jobs$rate0to1, jobs$rate1to0) *
      colSums(sample$branchLengthMatrix)[jobs$tree] + sample$nTips
    if (n == 1L && lambda + 10 * sqrt(lambda) + 50 <= 1e5) {
      runs <- run(NA_integer_)
    } else {
      N <- .sharedMaxCount(data, cells, jobs, mode, type, counted, threads, cluster,
                           if (n == 1L) function() run(NA_integer_, chooseOnly = TRUE)[[1L]])
      .checkCountMemory(rep(N, n), n, "of these rates and trees", result = .countResultBytes)
      .noteLongCounts(pmin(N, lambda + 10 * sqrt(lambda) + 50), sample, jobs$tree,
                      jobs$rate0to1, jobs$rate1to0, threads, cluster)
      runs <- run(N)
    }
  } else {
    .checkCountMemory(rep(maxCount, n), n, "of these rates and trees", result = .countResultBytes)
    lambda <- pmax(jobs$rate0to1, jobs$rate1to0) *
      colSums(sample$branchLengthMatrix)[jobs$tree] + sample$nTips
    .noteLongCounts(pmin(maxCount, lambda + 10 * sqrt(lambda) + 50), sample, jobs$tree,
                    jobs$rate0to1, jobs$rate1to0, threads, cluster)
    runs <- run(maxCount)
  }
  bar$close()
  N <- runs[[1L]]$maxCount
  logNormaliser <- vapply(runs, `[[`, numeric(1), "logNormaliser")
  logProbs <- matrix(unlist(lapply(runs, `[[`, "logProb")), N + 1L, n)
  rm(runs)
  # Each column sums to the likelihood of the tip data (1 given them) but
  # for the mass beyond maxCount; the tables' long sums differ from the
  # closed-form likelihood by rounding, and a column whose sum is above it
  # is scaled down to it (the same for every maxCount, so that a tree's
  # distribution does not depend on the other jobs of the call).
  target <- if (mode == "posterior") numeric(n) else logNormaliser
  excess <- apply(logProbs, 2L, .logSumExp) - target
  scale <- pmax(excess, 0)
  scale[!is.finite(scale)] <- 0
  if (any(scale != 0)) logProbs <- sweep(logProbs, 2L, scale)
  list(logProbs = logProbs, maxCount = N, logNormaliser = logNormaliser)
}

# The maxCount of a set of jobs: the largest of the jobs' own (each the
# smallest count whose Chernoff bound leaves less than 1e-8 beyond it), found
# without optimising the bound of every job.  The bound is optimised for the
# job of the fastest rates (a few passes over its tree); every job's bound at
# that job's theta (two passes, no tables) is at least its own optimum, so a
# job whose bound there is within that maxCount cannot need more, and only
# the others (usually none) have their bound optimised too.  The same value
# as the largest of the jobs' own, for any split over threads or workers.
.sharedMaxCount <- function(data, cells, jobs, mode, type, counted, threads, cluster,
                            chooseOne = NULL) {
  # (`chooseOne`: for a single job, the call that chooses its maxCount)
  if (!is.null(chooseOne)) return(chooseOne()$maxCount)
  extra <- list(mode = mode, countZeroToOne = type == "0to1", counted = counted,
                maxCount = NA_integer_, chooseOnly = TRUE)
  speed <- (jobs$rate0to1 + jobs$rate1to0) * colSums(data$branchLengthMatrix)[jobs$tree]
  top <- which.max(speed)
  first <- .runCells("counts", data, .cellsSubset(cells, top), threads, NULL, extra)[[1L]]
  N <- first$maxCount
  if (!is.finite(first$theta)) return(N)
  bounds <- .runCells("countBound", data, cells, threads, cluster,
                      c(extra[c("mode", "countZeroToOne", "counted")], list(theta = first$theta)))
  more <- setdiff(which(ceiling(bounds) > N), top)
  if (length(more)) {
    again <- .runCells("counts", data, .cellsSubset(cells, more), threads, cluster, extra)
    N <- max(N, vapply(again, `[[`, integer(1), "maxCount"))
  }
  N
}

# The counted branches of every tree of the sample, in the core's row order:
# list(flags = one logical vector (or NULL for every branch) per tree,
# text = how print describes them, or NULL).
.countedBranches <- function(tree, sample, branches, clade) {
  none <- list(flags = vector("list", sample$nTrees), text = NULL)
  if (is.null(branches) && is.null(clade)) return(none)
  if (!is.null(branches) && !is.null(clade)) {
    .abort("give `branches` or `clade`, not both: `clade` is a shorthand for the branches ",
           "below a common ancestor")
  }
  if (!is.null(branches)) {
    if (sample$nTrees > 1L) {
      .abort("`branches` names rows of one tree's edge matrix, but `tree` is a sample of ",
             sample$nTrees, " trees: give `clade` (tip labels) instead, which is found on ",
             "every tree")
    }
    m <- nrow(sample$trees[[1L]]$edge)
    rows <- .checkBranchRows(branches, m)
    flags <- sample$trees[[1L]]$userRow %in% rows
    text <- sprintf("on %d of the %d branches (rows of tree$edge)", length(rows), m)
    return(list(flags = list(flags), text = text))
  }
  labels <- sample$trees[[1L]]$tipLabels
  if (!is.character(clade) || !length(clade) || anyNA(clade)) {
    .abort("`clade` must be the tip labels of the clade (a character vector), e.g. ",
           "clade = c(\"taxonA\", \"taxonB\")")
  }
  missing <- setdiff(clade, labels)
  if (length(missing)) {
    .abort("`clade` has ", length(missing), " label", if (length(missing) > 1L) "s",
           " that ", if (length(missing) > 1L) "are not tips" else "is not a tip",
           " of the tree (", .listSome(missing), ")")
  }
  dup <- unique(clade[duplicated(clade)])
  if (length(dup)) .abort("`clade` repeats tips (", .listSome(dup), "): give each once")
  if (length(clade) == length(labels)) {
    .abort("`clade` holds all ", length(labels), " tips: that is the whole tree; leave ",
           "`clade` out to count the changes on every branch")
  }
  if (length(clade) == 1L) {
    message("`clade` is the single tip \"", clade, "\": the changes on its own branch are ",
            "counted")
  }
  flags <- lapply(sample$trees, function(core) .cladeFlags(core, clade))
  sizes <- vapply(flags, sum, integer(1))
  text <- if (length(clade) == 1L) {
    sprintf("on the branch of tip \"%s\"", clade)
  } else {
    sprintf("on the %s below the most recent common ancestor of %s",
            if (length(unique(sizes)) == 1L) paste(sizes[1L], "branches") else "branches",
            .listSome(clade, 3L))
  }
  list(flags = flags, text = text)
}

.checkBranchRows <- function(branches, m, arg = "branches") {
  if (is.logical(branches)) {
    if (length(branches) != m || anyNA(branches)) {
      .abort(.q(arg), " as a logical vector needs one TRUE/FALSE per row of tree$edge (", m,
             " rows), without NA")
    }
    return(which(branches))
  }
  if (!is.numeric(branches) || !is.null(dim(branches))) {
    .abort(.q(arg), " must be row numbers of tree$edge (or a logical vector with one value ",
           "per row), not ", .describeClass(branches))
  }
  if (anyNA(branches)) .abort(.q(arg), " has NA: give the rows of tree$edge to count")
  if (any(branches != round(branches)) || any(branches < 1) || any(branches > m)) {
    bad <- branches[branches != round(branches) | branches < 1 | branches > m]
    .abort(.q(arg), " holds ", .listSome(bad), ", not rows of tree$edge: the rows are 1..", m)
  }
  dup <- unique(branches[duplicated(branches)])
  if (length(dup)) .abort(.q(arg), " repeats rows (", .listSome(dup), "): give each row once")
  as.integer(branches)
}

# The counted flags (core row order) of the branches below the most recent
# common ancestor of the tips `clade` (at least two) on one tree, or of the
# branch of a single tip.
.cladeFlags <- function(core, clade) {
  edge <- core$edge
  tips <- match(clade, core$tipLabels)
  if (length(tips) == 1L) return(edge[, 2L] == tips)
  ancestor <- ape::getMRCA(core$phy, tips)
  if (ancestor == core$nTips + 1L) {
    .abort("the most recent common ancestor of the tips in `clade` is the root: the clade ",
           "is the whole tree; leave `clade` out to count the changes on every branch")
  }
  inside <- logical(max(edge))
  inside[ancestor] <- TRUE
  # The rows are in post-order: from the last to the first, every parent comes
  # before its children.
  for (r in rev(seq_len(nrow(edge)))) {
    if (inside[edge[r, 1L]]) inside[edge[r, 2L]] <- TRUE
  }
  inside[edge[, 1L]]
}

.logSumExp <- function(v) {
  top <- max(v)
  if (!is.finite(top)) return(top)
  top + log(sum(exp(v - top)))
}

# A message before count distributions that may take long (more than 20
# seconds predicted): `counts`, the counts each distribution may reach (for
# the message), on the trees `trees` (indices into `sample`) at the rates
# (rate0to1[i], rate1to0[i]) of distribution i.  Returns the predicted
# seconds (see .countSeconds()).
.noteLongCounts <- function(counts, sample, trees, rate0to1, rate1to0, threads, cluster,
                            quiet = FALSE) {
  workers <- if (is.null(cluster)) threads else .clusterSize(cluster) * threads
  jobs <- length(counts)
  nEdges <- nrow(sample$branchLengthMatrix)
  seconds <- .countSeconds(sample, trees, rate0to1, rate1to0, counts,
                           if (jobs == 1L && is.null(cluster)) threads else 1L)
  seconds <- sum(seconds) / max(1L, min(workers, jobs))
  if (seconds > 20 && !quiet) {
    message(sprintf(paste0("counting up to %s changes on %d branches%s may take %s; give a ",
                           "smaller `maxCount` to compute less"),
                    format(max(counts), big.mark = ",", scientific = FALSE), nEdges,
                    if (jobs > 1L) sprintf(" for %d rate pairs or trees", jobs) else "",
                    .durationText(seconds)))
  }
  invisible(seconds)
}

# The predicted seconds of each count distribution (trees[i] of `sample`
# at rates (rate0to1[i], rate1to0[i]), counts up to counts[i] at most), one
# thread each but for the branch
# part of one distribution on `threads` threads (its independent subtrees).
# The work is a part per branch (the tables of a branch and their
# products: about 1e-5 s) and the convolutions of the two children's tables
# at every node, each the product of their widths (1.25e-9 s a term).  The
# table of the counts on and below a branch is about 75 sd + 50 counts wide
# (its ends trimmed at 2^-1000 of its largest value), its variance about its
# mean, k S for the branch lengths S on and below it at k = rate0to1 rate1to0
# / (rate0to1 + rate1to0) changes of one kind per unit of length.  Measured
# on coalescent trees of 1000 to 100,000 tips with 0.05 and 0.3 changes per
# tip, on 12 tips with long branches (100 to 30,000 changes) and on the bony
# fishes: within a factor 1.5 but on calls of milliseconds.  No table is
# longer than the counts computed: a node's term is at most (counts + 1)^2.
.countSeconds <- function(sample, trees, rate0to1, rate1to0, counts, threads = 1L) {
  nEdges <- nrow(sample$branchLengthMatrix)
  k <- rate0to1 * rate1to0 / (rate0to1 + rate1to0)
  k[!is.finite(k)] <- 0
  sums <- lapply(unique(trees), function(i) .countWidthSums(sample$trees[[i]]$phy))
  names(sums) <- unique(trees)
  vapply(seq_along(trees), function(j) {
    w <- sums[[as.character(trees[[j]])]]
    nodeTerms <- 5625 * k[[j]] * w[["product"]] + 3750 * sqrt(k[[j]]) * w[["sum"]] +
      2500 * w[["nodes"]]
    nodeTerms <- min(nodeTerms, w[["nodes"]] * (counts[[j]] + 1)^2)
    1e-5 * nEdges / max(1L, threads) + 1.25e-9 * nodeTerms
  }, numeric(1))
}

# For the widths of the count tables of one tree (.countSeconds()): over its
# internal nodes, the sums of sqrt(S1 S2) and of sqrt(S1) + sqrt(S2), S1 and
# S2 the branch lengths on and below each of its two child branches, and
# their number.  In linear time: in the cladewise order of the branches, the
# branches below a branch follow it, 2 (tips below its child - 1) of them.
.countWidthSums <- function(phy) {
  tr <- ape::reorder.phylo(phy, "cladewise")
  lengths <- tr$edge.length
  below <- ape::node.depth(tr, method = 1L)
  span <- 2 * (below[tr$edge[, 2L]] - 1)
  cs <- c(0, cumsum(lengths))
  i <- seq_along(lengths)
  root <- sqrt(pmax(0, cs[i + span + 1] - cs[i]))
  root <- root[order(tr$edge[, 1L])]
  first <- root[c(TRUE, FALSE)]
  second <- root[c(FALSE, TRUE)]
  c(product = sum(first * second), sum = sum(first + second), nodes = length(first))
}

.durationText <- function(seconds) {
  if (seconds < 120) return(sprintf("about %.0f seconds", seconds))
  if (seconds < 7200) return(sprintf("about %.0f minutes", seconds / 60))
  sprintf("about %.1f hours", seconds / 3600)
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
  if (!is.null(attr(x, "label"))) return(attr(x, "label"))
  type <- attr(x, "type")
  lev <- attr(x, "levels")
  from <- if (type == "0to1") 1L else 2L
  to <- 3L - from
  base <- if (type == "0to1") "0-to-1" else "1-to-0"
  if (!anyNA(lev) && !identical(unname(lev), c("0", "1"))) base <- sprintf("%s (%s to %s)", base, lev[[from]], lev[[to]])
  base
}

# "<label> transitions", the condition of a change of one trait last: "y
# 0-to-1 transitions while x = 1".
.countPhrase <- function(label) {
  sub("^(.*?)( while .*)?$", "\\1 transitions\\2", label, perl = TRUE)
}

.modeText <- c(posterior = "given the tip states", prior = "before seeing the tip states",
               joint = "jointly with the tip states")

#' @rdname twoStateCounts-methods
#' @export
summary.twoStateCounts <- function(object, probs = c(0.025, 0.5, 0.975), ...) {
  probs <- .checkProbs(probs)
  columns <- .countColumns(object)
  counts <- 0:attr(object, "maxCount")
  rows <- lapply(seq_len(ncol(columns)), function(j) {
    p <- columns[, j]
    if (!(sum(p) > 0)) {
      # All the mass beyond maxCount: nothing to summarise on 0..maxCount.
      return(c(mean = NA_real_, sd = NA_real_, mode = NA_real_,
               stats::setNames(rep(NA_real_, length(probs)), .quantileNames(probs)),
               beyondMax = attr(object, "tailMass")[j]))
    }
    p <- p / sum(p)
    cdf <- cumsum(p)
    q <- vapply(probs, function(pr) counts[which(cdf >= pr - 1e-12)[1L]], numeric(1))
    m <- sum(counts * p)
    c(mean = m, sd = sqrt(sum((counts - m)^2 * p)), mode = counts[which.max(p)],
      stats::setNames(q, .quantileNames(probs)),
      beyondMax = attr(object, "tailMass")[j])
  })
  table <- as.data.frame(do.call(rbind, rows), check.names = FALSE)
  if (ncol(columns) > 1L) table <- cbind(tree = seq_len(ncol(columns)), table)
  structure(table, class = c("summary.twoStateCounts", "data.frame"),
            label = .countLabel(object), mode = attr(object, "mode"),
            maxCount = attr(object, "maxCount"), averaged = attr(object, "averaged"),
            branchesCounted = attr(object, "branchesCounted"),
            nTrees = attr(object, "nTrees"), rates = attr(object, "rates"),
            root = attr(object, "root"), rootDistribution = attr(object, "rootDistribution"),
            integrated = attr(object, "integrated"), settingsText = attr(object, "settingsText"))
}

#' @rdname twoStateCounts-methods
#' @export
print.summary.twoStateCounts <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- .checkDigits(digits)
  cat("Number of", paste0(.countPhrase(attr(x, "label")), ","), .modeText[[attr(x, "mode")]], "\n")
  if (!is.null(attr(x, "branchesCounted"))) cat("Counted", attr(x, "branchesCounted"), "\n")
  .printCountSettings(x, digits)
  if (isTRUE(attr(x, "averaged"))) cat("Averaged over", attr(x, "nTrees"), "trees\n")
  .printCountTable(x, digits)
  invisible(x)
}

# The "Rates: ...   Root: ..." line of a count result or of its summary.
.printCountSettings <- function(x, digits) {
  # (results of other chains than the two-state one describe their settings)
  if (!is.null(attr(x, "settingsText"))) {
    cat(attr(x, "settingsText"), "\n", sep = "")
    return(invisible())
  }
  rates <- attr(x, "rates")
  root <- attr(x, "root")
  if (is.null(root)) root <- attr(x, "rootDistribution")
  if (is.null(root)) return(invisible())
  rateText <- if (!is.null(attr(x, "integrated"))) attr(x, "integrated") else
    sprintf("rate0to1 = %s, rate1to0 = %s", format(rates[[1L]], digits = digits),
            format(rates[[2L]], digits = digits))
  cat(sprintf("Rates: %s   Root: %s\n", rateText,
              .describeRoot(root, attr(x, "rootDistribution"))))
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
  digits <- .checkDigits(digits)
  cat("Distribution of the number of", paste0(.countPhrase(.countLabel(x)), ","),
      .modeText[[attr(x, "mode")]], "\n")
  if (!is.null(attr(x, "branchesCounted"))) cat("Counted", attr(x, "branchesCounted"), "\n")
  .printCountSettings(x, digits)
  cat("Counts 0..", attr(x, "maxCount"), sep = "")
  if (isTRUE(attr(x, "averaged"))) cat("; averaged over", attr(x, "nTrees"), "trees")
  tail <- attr(x, "tailMass")
  if (length(tail) && max(tail) > 1e-8) {
    cat("; probability beyond maxCount ", format(max(tail), digits = 3),
        if (length(tail) > 1L) " (largest over the trees)", sep = "")
  }
  cat("\n")
  if ("tree" %in% names(x)) {
    cat("One distribution for each of", attr(x, "nTrees"), "trees; their summaries:\n")
    .printCountTable(summary(x), digits)
    return(invisible(x))
  }
  frame <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  frame <- frame[, intersect(c("count", "probability", "logProbability", "se"), names(frame))]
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
             "nTrees", "averaged", "branchesCounted", "integrated", "mappedCounts",
             "gridError", "gridDistributions", "label", "counted", "settingsText")
  out <- x
  for (a in attrs) attr(out, a) <- NULL
  class(out) <- "data.frame"
  out
}
