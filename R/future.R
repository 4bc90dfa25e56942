# The work of a call split over the workers of the user's future::plan():
# `cluster = "future"` (or options(morvathen.cluster = "future")).
#
# The blocks are those of a parallel cluster with as many workers as the plan
# has (future::nbrOfWorkers()): the same contiguous blocks of trees, grid
# nodes or cells, one chain per future, each computed by the same code as on
# one machine, so the results are the same bit for bit.  A future carries its
# whole job (the plan's workers keep nothing between futures: on a batch
# scheduler each future may be a job of its own on another node), loads the
# package from this session's library paths first, and checks its version.
#
# Progress: when package progressr is installed (and enabled, see
# ?progressr::handlers), each split call makes one progressor in this session
# and the futures signal it as their work advances; the user's progressr
# handlers show those signals, and this session's own bar (the `progress`
# argument) follows them too.  Without progressr the bar moves as futures
# finish.

#' Parallel and distributed runs
#'
#' @description
#' Every function with a `cluster` argument splits its independent work (the
#' trees of a sample, the nodes of a grid of rates, the draws of a posterior,
#' the chains of a sampler) into blocks and computes the blocks on other R
#' sessions, with results identical, bit for bit, to those of one session,
#' random draws included:
#'
#' * `cluster = cl`, a cluster of package \pkg{parallel}
#'   ([parallel::makeCluster()]): one contiguous block per worker.
#' * `cluster = "future"`: the same blocks, one per worker of the plan that
#'   the user set with [future::plan()] (multisession, multicore, callr,
#'   mirai, a cluster of machines, or a batch scheduler such as Slurm, SGE,
#'   PBS or LSF through \pkg{future.batchtools}); the number of blocks is
#'   `future::nbrOfWorkers()` (at most 1024) and each block is one future.
#'   Package \pkg{future} must be installed.
#' * `options(morvathen.cluster = "future")` (or a \pkg{parallel} cluster)
#'   makes that the default of every `cluster` argument for the session;
#'   `cluster = FALSE` runs one call in this session all the same.
#'
#' Each worker uses `threads` threads (1 by default). The package must be
#' installed where the workers find it, in the same version: the workers look
#' in the library paths of this session first. The chains of [sampleRates()]
#' run one future per chain, each on its own L'Ecuyer-CMRG stream, so with a
#' `seed` they are the chains of a run in this session with `chains` > 1 or
#' on a \pkg{parallel} cluster.
#'
#' An interrupt stops the call in this session at once; futures already
#' started run on to their end (on multisession workers, the next call waits
#' for them), their results unused.
#'
#' @section Progress:
#' The `progress` argument draws a text bar in this session, as it does
#' without a cluster. With package \pkg{progressr} installed, the futures also
#' report their progress as they work, in \pkg{progressr}'s way: wrap a call in
#' `progressr::with_progress()`, or set `progressr::handlers(global = TRUE)`,
#' and choose the look with `progressr::handlers()` (text, cli, RStudio, a
#' beep). In a non-interactive session \pkg{progressr} is off until
#' `options(progressr.enable = TRUE)`. The bar of `progress = TRUE` follows the
#' same reports; without \pkg{progressr} it moves as futures finish.
#' Progress reports use no random numbers: the results are the same with
#' and without them.
#'
#' @section A Slurm allocation:
#' With \pkg{future.batchtools}, each future is a job of the scheduler; a
#' template file (see `?future.batchtools::batchtools_slurm`) sets its
#' resources. Ask for as many workers as there should be blocks: every call
#' of the scheduler costs seconds to minutes of queueing, so a split pays
#' for large samples of trees, long counts and long chains, not for short
#' calls. [posteriorRates()] and the counts over its grid work in rounds, one
#' set of futures per batch of nodes: on a scheduler, run them in one job
#' with `threads`, or on a multisession plan over that job's cores.
#' ```
#' library(future)
#' trees <- ape::read.nexus("posterior-trees.nex")
#' states <- read.csv("trait.csv")                # columns species, state
#' trait <- setNames(states$state, states$species)
#' plan(future.batchtools::batchtools_slurm, workers = 20,
#'      template = "slurm.tmpl",
#'      resources = list(ncpus = 1, memory = "2G", walltime = 3600))
#' options(morvathen.cluster = "future")
#' fits <- fitTwoState(trees, trait)            # 20 blocks of trees
#' post <- sampleRates(trees, trait, chains = 4, seed = 1)  # a job per chain
#' ```
#' @examples
#' \donttest{
#' if (requireNamespace("future", quietly = TRUE)) {
#'   oplan <- future::plan(future::multisession, workers = 2)
#'   here <- twoStateLogLik(exampleTrees[1:4], exampleTrait, c(0.5, 0.5))
#'   there <- twoStateLogLik(exampleTrees[1:4], exampleTrait, c(0.5, 0.5),
#'                           cluster = "future")
#'   print(identical(here, there))
#'   future::plan(oplan)
#' }
#' }
#' \dontrun{
#' # progress from the workers, with progressr's handlers
#' progressr::handlers(global = TRUE)
#' progressr::handlers("cli")
#' counts <- countTransitions(exampleTrees, exampleTrait, c(0.5, 0.5),
#'                            cluster = "future")
#' }
#' @name morvathenParallel
#' @aliases morvathen.cluster
NULL

# The packages that `cluster = "future"` needs, or an error naming those
# that are missing and how to install them.
.needFuture <- function(arg = "cluster", packages = "future") {
  missing <- packages[!vapply(packages, requireNamespace, NA, quietly = TRUE)]
  if (length(missing)) {
    .abort(.q(arg), " is \"future\", which runs the work on the workers of future::plan() ",
           "and needs ", paste0("package ", missing, collapse = " and "), ": install ",
           if (length(missing) > 1L) "them" else "it", " with ",
           paste0("install.packages(\"", missing, "\")", collapse = " and "),
           ", or give NULL or a parallel cluster")
  }
  invisible(TRUE)
}

# The record that stands for the current plan in the `cluster` arguments.
# (Light: calls on one tree check it and never split.)
.futureBackend <- function(arg = "cluster") {
  .needFuture(arg)
  structure(list(), class = "morvathenFuture")
}

.isFuture <- function(cluster) inherits(cluster, "morvathenFuture")

# The number of blocks over which a call splits its work: the workers of a
# parallel cluster, or of the current plan (at most 1024, e.g. for a plan of
# a scheduler that takes any number of jobs).
.clusterSize <- function(cluster) {
  if (!.isFuture(cluster)) return(length(cluster))
  workers <- suppressWarnings(as.numeric(future::nbrOfWorkers()))
  if (length(workers) != 1L || is.na(workers) || workers < 1) return(1L)
  as.integer(min(workers, 1024))
}

# A progressor of package progressr for `steps` units of work, or NULL when
# progressr is not installed or is switched off.  Made in the frame of the
# caller (`envir`), which it finishes when that frame ends.
.progressor <- function(steps, envir = parent.frame()) {
  if (!(steps > 0) || !requireNamespace("progressr", quietly = TRUE)) return(NULL)
  if (!isTRUE(getOption("progressr.enable", TRUE))) return(NULL)
  p <- progressr::progressor(steps = steps, envir = envir)
  if (is.null(environment(p)$progressor_uuid)) NULL else p
}

# Runs the jobs (each list(fun = name of a function of the package, args))
# as futures on the current plan, job i as future i, and returns their
# values in order; the first job that failed stops here with its error
# message.  `steps` (NULL or one number per job) are the units of work of the
# jobs, for progress: the futures signal them to a progressor as they work
# (a job with `report` set gets in that argument a function(fraction done));
# `onProgress(units done)` follows in this session.
.futureRun <- function(jobs, steps = NULL, onProgress = NULL, report = NULL) {
  if (!length(jobs)) return(list())
  p <- if (!is.null(steps)) .progressor(sum(steps))
  uuid <- if (!is.null(p)) environment(p)$progressor_uuid
  paths <- .libPaths()
  version <- as.character(utils::packageVersion("morvathen"))
  # Not a closure of the package's namespace: sending it must not need the
  # package on the worker yet.
  runner <- function(job, paths, version) {
    .libPaths(c(paths, .libPaths()))
    have <- tryCatch({
      suppressPackageStartupMessages(loadNamespace("morvathen"))
      getNamespaceVersion("morvathen")[[1L]]
    }, error = function(e) structure(conditionMessage(e), class = "failed"))
    if (inherits(have, "failed")) return(list(loadError = unclass(have)))
    if (!identical(have, version)) return(list(version = have))
    get(".futureWorker", envir = asNamespace("morvathen"), mode = "function")(job)
  }
  environment(runner) <- baseenv()
  done <- 0
  progressed <- function(amount) {
    done <<- done + amount
    if (!is.null(onProgress)) onProgress(done)
  }
  futures <- vector("list", length(jobs))
  finished <- logical(length(jobs))
  values <- withCallingHandlers({
    for (i in seq_along(jobs)) {
      job <- jobs[[i]]
      job$signal <- p
      job$steps <- if (!is.null(steps)) steps[[i]]
      job$report <- report
      futures[[i]] <- future::future(
        quote(runner(job, paths, version)), substitute = FALSE,
        globals = list(runner = runner, job = job, paths = paths, version = version),
        packages = if (!is.null(p)) "progressr" else character(0), seed = FALSE, lazy = FALSE,
        label = sprintf("morvathen-%d", i))
    }
    # Polling relays the workers' progress signals as they come.
    repeat {
      now <- vapply(futures, future::resolved, NA)
      if (is.null(p) && !is.null(steps) && any(now & !finished)) {
        progressed(sum(steps[now & !finished]))
      }
      finished <- now
      if (all(finished)) break
      Sys.sleep(0.02)
    }
    lapply(futures, function(f) tryCatch(future::value(f), error = function(e) {
      .abort("`cluster` = \"future\": a future of the plan failed (", conditionMessage(e), ")")
    }))
  }, progression = function(cond) {
    if (!is.null(uuid) && identical(cond$progressor_uuid, uuid) && is.numeric(cond$amount)) {
      progressed(cond$amount)
    }
  })
  mine <- as.character(utils::packageVersion("morvathen"))
  for (res in values) {
    if (!is.null(res$loadError)) {
      .abort("`cluster` = \"future\" could not load morvathen on the workers of the plan (",
             res$loadError, "); install it where the workers find it")
    }
    if (!is.null(res$version)) {
      .abort("`cluster` = \"future\" has workers with morvathen ", res$version,
             " but this session has ", mine, ": install the same version on all machines")
    }
    if (!is.null(res$error)) stop(res$error, call. = FALSE)
  }
  lapply(values, `[[`, "value")
}

# One job in a future, on its worker: the job's function with, when the job
# has `report`, a function(fraction done) in that argument that signals the
# job's progress; whatever the function did not report is signalled at the
# end.
.futureWorker <- function(job) {
  signalled <- 0
  signal <- function(fraction) {
    if (is.null(job$signal) || is.null(job$steps)) return(invisible())
    target <- floor(min(1, max(0, fraction)) * job$steps)
    if (target > signalled) {
      job$signal(amount = target - signalled)
      signalled <<- target
    }
    invisible()
  }
  if (!is.null(job$report)) job$args[[job$report]] <- signal
  res <- .workerRun(job)
  signal(1)
  res
}

# ---- cells and chains as futures ------------------------------------------------

# The cells of a block in a future: as .cellCall(), the count distributions
# reporting their progress through `report`.
.futureCells <- function(kind, data, cells, threads, extra = NULL, report = NULL) {
  if (kind == "counts" && !isTRUE(extra$chooseOnly)) extra$progress <- report
  .cellCall(kind, data, cells, threads, extra)
}

# A whole chain in a future, from `state` (.chainStart()) on its own stream,
# in chunks of `chunkSize` iterations; the worker's own random state is left
# as it was.  Returns the chain's last state and its recorded rows.
.futureChain <- function(data, state, iterations, burnIn, thin, nKeep, chunkSize,
                         report = NULL) {
  saved <- .saveRandomState()
  on.exit(.restoreRandomState(saved))
  .chainChunks(data, state, iterations, burnIn, thin, nKeep, chunkSize,
               function(done) if (!is.null(report)) report(done / iterations))
}

# The chains of .runChains() as futures, one per chain.  Returns
# list(states, parts), each a list over the chains.
.futureChains <- function(data, states, iterations, burnIn, thin, nKeep, chunkSize,
                          onProgress = NULL) {
  jobs <- lapply(states, function(state) {
    list(fun = ".futureChain",
         args = list(data = data, state = state, iterations = iterations, burnIn = burnIn,
                     thin = thin, nKeep = nKeep, chunkSize = chunkSize))
  })
  runs <- .futureRun(jobs, steps = rep(as.numeric(iterations), length(jobs)),
                     onProgress = onProgress, report = "report")
  list(states = lapply(runs, `[[`, "state"), parts = lapply(runs, `[[`, "parts"))
}
