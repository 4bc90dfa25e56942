# Threads and clusters over independent work: the trees of a sample, or the
# cells (tree, rates, root) of a grid.
#
# A "cell" is one computation of the core on one tree of a sample at one pair
# of rates and one root distribution.  The cells of a call are computed by
# one native call that spreads them over threads (each cell by one thread,
# into its own slot), or split into contiguous blocks over the workers of a
# parallel cluster (each block by one such native call on its worker).  A cell
# is computed by the same code whatever the split, so the results are
# identical, bit for bit, for every number of threads and every cluster.

#' Threads used by the package
#'
#' Functions that repeat independent computations over the trees of a sample
#' or over a grid of rates ([twoStateLogLik()], [countTransitions()],
#' [ancestralStates()] on a tree sample, and others with a `threads`
#' argument) spread them over threads of this R session. Their `threads`
#' argument defaults to `getOption("morvathen.threads")`; when that option is
#' not set, `defaultThreads()` is used: the number of physical cores of the
#' machine (half of its logical ones when the number of physical cores is
#' unknown), at most 16, and 1 during `R CMD check` (where
#' `_R_CHECK_LIMIT_CORES_` or `_R_CHECK_PACKAGE_NAME_` is set).
#'
#' The results do not depend on the number of threads, bit for bit: every
#' tree (or grid cell) is computed by one thread in full, and nothing is
#' summed across threads. Errors in any thread reach R as one error, the one
#' that the first failing tree raises; a user interrupt stops all threads.
#' Random numbers are never drawn on the threads. The threads are started
#' when a computation first needs them and then kept, asleep, for the next
#' ones (so that short computations called many times, such as the function
#' of [makeTwoStateLogLik()] in an optimiser, gain from them too); a process
#' forked from the session (e.g. by `parallel::mclapply()`) starts its own.
#' Between computations that follow each other at once the kept threads wait
#' for the next one for a few times the gap between the last two (at most
#' 200 microseconds), and then sleep; a session that has stopped computing
#' uses no processor time. With `options(morvathen.threadSpin = FALSE)` they
#' sleep as soon as they have nothing to do (on a shared node where every
#' processor second counts; repeated short computations are then slower by
#' the time it takes to wake a thread, tens of microseconds).
#'
#' With `cluster =` (a cluster of package \pkg{parallel}) the same functions
#' split the trees or the grid into one contiguous block per worker; each
#' worker computes its block with `threads` threads (1 by default), again
#' with the same results. The package must be installed where the workers
#' find it. With `cluster = "future"` the blocks go to the workers of
#' [future::plan()] (any backend of package \pkg{future}); see
#' [morvathenParallel].
#'
#' @return `defaultThreads()`: the number of threads, an integer.
#' @examples
#' defaultThreads()
#' getOption("morvathen.threads")
#' \dontrun{
#' options(morvathen.threads = 4)  # for the rest of the session
#' }
#' @export
defaultThreads <- function() {
  if (.underCheck()) return(1L)
  # detectCores() runs a shell command on Linux (milliseconds, more than a
  # likelihood on a tree of 1000 tips), so the count is found once a session.
  if (is.null(.machine$cores)) {
    cores <- suppressWarnings(parallel::detectCores(logical = FALSE))
    if (is.na(cores) || cores < 1L) {
      logical <- suppressWarnings(parallel::detectCores())
      cores <- if (is.na(logical)) .hardwareThreads() / 2 else logical / 2
    }
    .machine$cores <- as.integer(max(1L, min(16L, floor(cores))))
  }
  .machine$cores
}

# What defaultThreads() found out about the machine.
.machine <- new.env(parent = emptyenv())

# Unloading the namespace unloads the compiled library too; the library stops
# its worker threads first (they are parked between computations).
.onUnload <- function(libpath) {
  library.dynam.unload("morvathen", libpath)
}

.underCheck <- function() {
  limit <- tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_", ""))
  (nzchar(limit) && !limit %in% c("false", "no", "0")) ||
    nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_", ""))
}

# The checked number of threads: `threads` as given, else the option
# morvathen.threads, else defaultThreads(); with a cluster, 1 per worker
# unless given.
.checkThreads <- function(threads, cluster = NULL, arg = "threads") {
  .syncThreadSpin()
  fromOption <- is.null(threads)
  if (fromOption) {
    if (!is.null(cluster)) return(1L)
    threads <- getOption("morvathen.threads")
    if (is.null(threads)) return(defaultThreads())
    arg <- "options(morvathen.threads)"
  }
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
      threads != round(threads) || threads < 1) {
    .abort(.q(arg), " must be a whole number of threads, 1 or more (",
           if (fromOption) "set it with options(morvathen.threads = 4), or NULL for the default"
           else "NULL for the default, getOption(\"morvathen.threads\")", ")")
  }
  as.integer(min(threads, 1024L))
}

# Idle threads spin a few microseconds before they sleep unless
# options(morvathen.threadSpin = FALSE); the compiled setting follows the
# option at every call that takes threads.
.spinState <- new.env(parent = emptyenv())
.syncThreadSpin <- function() {
  on <- getOption("morvathen.threadSpin", TRUE)
  if (!is.logical(on) || length(on) != 1L || is.na(on)) {
    .abort("`options(morvathen.threadSpin)` must be TRUE (idle threads spin a few ",
           "microseconds before they sleep) or FALSE (they sleep at once)")
  }
  if (!identical(.spinState$on, on)) {
    .callSetThreadSpin(on)
    .spinState$on <- on
  }
  invisible(on)
}

# The checked `cluster`: NULL (this session), a parallel cluster, or for
# "future" the record of the current future::plan() (.futureBackend()).  NULL
# takes the option morvathen.cluster; FALSE is this session whatever the
# option.
.checkCluster <- function(cluster, arg = "cluster") {
  if (is.null(cluster)) {
    cluster <- getOption("morvathen.cluster")
    if (is.null(cluster)) return(NULL)
    arg <- "options(morvathen.cluster)"
  }
  if (isFALSE(cluster)) return(NULL)
  if (identical(cluster, "future")) return(.futureBackend(arg))
  if (!inherits(cluster, "cluster")) {
    .abort(.q(arg), " must be NULL or a cluster made by parallel::makeCluster(), \"future\" ",
           "for the workers of future::plan() (see ?morvathenParallel), or FALSE for none, not ",
           if (is.character(cluster) && length(cluster) == 1L) .listSome(cluster)
           else .describeClass(cluster))
  }
  if (!length(cluster)) .abort(.q(arg), " has no workers")
  cluster
}

# ---- cells ------------------------------------------------------------------

# The data of a tree sample for the cell entries: the stacked layout of
# .coreTreeSample() with the tip states of .coreTraitSample().
.cellData <- function(sample, tipStateMatrix) {
  list(edgeArray = sample$edgeArray, branchLengthMatrix = sample$branchLengthMatrix,
       tipStateMatrix = tipStateMatrix)
}

# The tips of a sample for the cell entries: the tip states, or for tips of
# uncertain state the tips x 2 x trees array of their weights.
.cellTips <- function(trait) {
  if (isTRUE(trait$uncertain)) trait$tipWeightArray else trait$tipStateMatrix
}

# Cells: tree (1-based index into the data), label (the tree's number in the
# user's sample, for messages), the rates and the root distribution (a
# 2 x cells matrix).  `rates` is c(rate0to1, rate1to0) for all cells or a
# two-column matrix, one row per cell; `root` c(p0, p1) or a 2 x cells
# matrix.
.cells <- function(tree, rates, root, label = tree) {
  n <- length(tree)
  rates <- matrix(as.numeric(rates), ncol = 2L)
  if (nrow(rates) == 1L) rates <- rates[rep(1L, n), , drop = FALSE]
  root <- matrix(as.numeric(root), 2L)
  if (ncol(root) == 1L) root <- root[, rep(1L, n), drop = FALSE]
  list(tree = as.integer(tree), label = as.integer(label), rate0to1 = rates[, 1L],
       rate1to0 = rates[, 2L], root = root)
}

.cellsSubset <- function(cells, which) {
  list(tree = cells$tree[which], label = cells$label[which], rate0to1 = cells$rate0to1[which],
       rate1to0 = cells$rate1to0[which], root = cells$root[, which, drop = FALSE])
}

# The cells computed with `threads` threads here, or split over `cluster`.
.runCells <- function(kind, data, cells, threads, cluster = NULL, extra = NULL) {
  if (is.null(cluster) || length(cells$tree) < 2L) {
    return(.cellCall(kind, data, cells, threads, extra))
  }
  progress <- extra$progress
  extra$progress <- NULL
  blocks <- Filter(length, parallel::splitIndices(length(cells$tree), .clusterSize(cluster)))
  jobs <- lapply(blocks, function(which) {
    part <- .cellsSubset(cells, which)
    used <- sort(unique(part$tree))
    part$tree <- match(part$tree, used)
    mine <- extra
    if (!is.null(mine$counted)) mine$counted <- mine$counted[used]
    list(fun = ".cellCall",
         args = list(kind = kind, data = .dataTrees(data, used), cells = part,
                     threads = threads, extra = mine))
  })
  if (.isFuture(cluster)) {
    # Futures report their progress as they work (through progressr).
    n <- length(cells$tree)
    jobs <- lapply(jobs, function(job) {
      job$fun <- ".futureCells"
      job
    })
    quiet <- isTRUE(extra$chooseOnly)
    values <- .futureRun(jobs, steps = if (!quiet) as.numeric(lengths(blocks)),
                         onProgress = if (!is.null(progress)) function(done) progress(done / n),
                         report = "report")
  } else {
    # With a parallel cluster progress is not reported from the workers.
    values <- .clusterRun(cluster, jobs)
  }
  if (kind %in% c("logLik", "countBound")) unlist(values) else do.call(c, values)
}

# The trees `used` of the stacked data of a sample (every element an array
# or matrix with the trees in its last dimension).
.dataTrees <- function(data, used) {
  lapply(data, function(a) {
    d <- dim(a)
    if (length(d) == 3L) a[, , used, drop = FALSE] else a[, used, drop = FALSE]
  })
}

# Runs the jobs (each list(fun = name of a function of the package, args))
# on the workers of `cluster`, job i on worker i, and returns their values in
# order; the first job that failed stops here with its error message.
.clusterRun <- function(cluster, jobs, token = NULL, steps = NULL) {
  # (`steps`: the units of work of the jobs, for the progress of futures)
  if (.isFuture(cluster)) return(.futureRun(jobs, steps))
  # (a token of an earlier .clusterLoad() of the same call: loaded already)
  if (is.null(token)) token <- .clusterLoad(cluster)
  jobs <- lapply(jobs, function(job) c(job, list(token = token)))
  results <- parallel::clusterApply(cluster[seq_along(jobs)], jobs, .workerRun)
  for (res in results) {
    if (!is.list(res) || !identical(res$token, token)) stop(.staleMessage, call. = FALSE)
    if (!is.null(res$error)) stop(res$error, call. = FALSE)
  }
  lapply(results, `[[`, "value")
}

# One job on a worker; an error comes back as its message.
.workerRun <- function(job) {
  fun <- get(job$fun, envir = asNamespace("morvathen"), mode = "function")
  value <- tryCatch(do.call(fun, job$args),
                    error = function(e) structure(conditionMessage(e), class = "failed"))
  if (inherits(value, "failed")) return(list(token = job$token, error = unclass(value)))
  list(token = job$token, value = value)
}

# Loads the package on every worker of `cluster`, from the library paths of
# this session first, checks that the workers have this session's version,
# and returns a token that marks the replies of this call.
.clusterLoad <- function(cluster) {
  load <- function(paths) {
    .libPaths(c(paths, .libPaths()))
    suppressPackageStartupMessages(loadNamespace("morvathen"))
    as.character(utils::packageVersion("morvathen"))
  }
  # Not a closure of the package's namespace: sending it must not need the
  # package on the worker yet.
  environment(load) <- baseenv()
  versions <- tryCatch(parallel::clusterCall(cluster, load, .libPaths()), error = function(e) {
    .abort("`cluster` could not load morvathen on its workers (", conditionMessage(e), "); ",
           "install it where the workers find it")
  })
  versions <- vapply(versions, function(v) if (is.character(v) && length(v) == 1L) v else
    NA_character_, "")
  if (anyNA(versions)) .abort(.staleMessage)
  mine <- as.character(utils::packageVersion("morvathen"))
  if (any(versions != mine)) {
    .abort("`cluster` has workers with morvathen ", .listSome(unique(versions[versions != mine])),
           " but this session has ", mine, ": install the same version on all machines")
  }
  .runCounter$n <- .runCounter$n + 1
  paste(Sys.info()[["nodename"]], Sys.getpid(), .runCounter$n, sep = "-")
}

# The log-likelihood of every tree of a sample at the same rates and root.
.sampleLogLik <- function(sample, tipStateMatrix, rates, rootDistribution, threads,
                          cluster = NULL) {
  cells <- .cells(seq_len(sample$nTrees), rates, rootDistribution)
  .runCells("logLik", .cellData(sample, tipStateMatrix), cells, threads, cluster)
}

# Stops with the message of .checkPossible() for the first tree whose
# log-likelihood `ll` is not finite.
.checkPossibleSample <- function(ll, nTrees) {
  bad <- which(!is.finite(ll))
  if (length(bad)) {
    .abort("the tip states of `x` have probability 0 on ",
           if (nTrees > 1L) paste("tree", bad[1L], "of `tree`") else "`tree`",
           " at these rates and root ",
           "distribution (for example tips in different states joined by zero-length ",
           "branches, or a root weight of 0 that the data contradict)")
  }
  invisible(ll)
}

# The "fitzjohn" log-likelihoods of the trees of `data` (.likelihoodData()),
# on threads here or split over the workers of `cluster`.
.fitzjohnLogLik <- function(data, rates, threads, cluster = NULL) {
  code <- .rootCode("fitzjohn")
  if (is.null(cluster) || data$nTrees < 2L) {
    return(as.numeric(.callLogLikFunction(data, rates, code, 0L, threads)))
  }
  blocks <- Filter(length, parallel::splitIndices(data$nTrees, .clusterSize(cluster)))
  jobs <- lapply(blocks, function(used) {
    part <- .dataTrees(data[c("edgeArray", "lengths", "tipData")], used)
    list(fun = ".callLogLikFunction",
         args = list(data = part, rates = rates, code = code, what = 0L, threads = threads))
  })
  as.numeric(unlist(.clusterRun(cluster, jobs)))
}
