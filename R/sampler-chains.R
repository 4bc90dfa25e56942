# Running Gibbs chains: in chunks (for progress bars and interrupts), one
# after another on their own random streams, or spread over the workers of a
# parallel cluster, or as futures of the user's future::plan().
#
# The state of a chain between two iterations is the pair of current rates
# and the state of R's random stream, and for the mixed kernel the log rates
# exactly as the kernel holds them and the tree in use; nothing else carries
# over (the mapping is drawn afresh in every iteration).  A chunk is one call of the
# core for `size` iterations from that state, recording every iteration; the
# rows that the run keeps (iterations burnIn, burnIn + thin, ..., counted from
# 0 over the whole run) are picked out in R.  So the draws of a run do not
# depend on how it is cut into chunks, nor on where the chunks run.

# The number of iterations in one chunk: about 1% of the run (a progress bar
# moves by percents), at least 500 iterations, and at least twice the number
# of trees, since every call of the core copies and checks the whole tree
# sample once (with chunks of 2 x nTrees iterations that costs about 1% of the
# run); at most 1e5 iterations unless the tree sample asks for more.
.chunkSize <- function(iterations, nTrees = 1L) {
  size <- max(500, min(ceiling(iterations / 100), 1e5), 2 * nTrees)
  as.integer(min(size, iterations))
}

# `size` more iterations of a chain from `state` = list(rates, rng, done):
# the rates, R's .Random.seed (NULL: R's current stream as it is) and the
# number of iterations run so far.  Returns the new state and the rows of the
# chunk that the run records (a matrix with the columns .traceNames; NULL when
# there are none).
.chainStep <- function(data, state, size, burnIn, thin, nKeep) {
  if (!is.null(state$rng)) assign(".Random.seed", state$rng, envir = globalenv())
  tuning <- state$tuning
  moves <- state$moves
  treeMoves <- state$treeMoves
  rootMoves <- state$rootMoves
  logRates <- state$logRates
  tree <- state$tree
  if (identical(data$method, "mixed")) {
    # The step sizes are tuned in the iterations of the burn-in only.
    adapt <- as.integer(min(size, max(0, burnIn - state$done)))
    run <- .callMixedChain(data, logRates, tree, size, adapt, tuning)
    trace <- run$trace
    tuning <- run$tuning
    moves <- moves + run$moves
    treeMoves <- treeMoves + run$treeMoves
    rootMoves <- rootMoves + run$rootMoves
    logRates <- run$logRates
    tree <- run$tree
  } else {
    trace <- .callGibbs(data, state$rates, size, 0L, 1L)
  }
  it <- state$done + trace[, 1L]
  keep <- it >= burnIn & (it - burnIn) %% thin == 0 & (it - burnIn) %/% thin < nKeep
  part <- NULL
  if (any(keep)) {
    part <- trace[keep, , drop = FALSE]
    part[, 1L] <- it[keep]
  }
  list(state = list(rates = trace[size, 4:5],
                    rng = get0(".Random.seed", envir = globalenv(), inherits = FALSE),
                    done = state$done + size, tuning = tuning, moves = moves,
                    treeMoves = treeMoves, rootMoves = rootMoves, logRates = logRates,
                    tree = tree),
       part = part)
}

# The state of a chain before its first iteration: the starting rates, the
# random stream (NULL: R's current one), and for the mixed kernel its tuning,
# the counts of its moves, the log rates and the tree (0: the first
# iteration draws it).
.chainStart <- function(data, start, rng = NULL) {
  mixed <- identical(data$method, "mixed")
  list(rates = as.numeric(start), rng = rng, done = 0L, tuning = data$tuning,
       moves = if (mixed) matrix(0, 3L, 2L), treeMoves = if (mixed) c(0, 0),
       rootMoves = if (mixed) c(0, 0), logRates = if (mixed) log(as.numeric(start)),
       tree = if (mixed) 0L)
}

# The mixed kernel's settings that a run's data may leave out, filled in once
# before the run: the root weights fixed (rootRule 0) and, on a tree sample,
# the trees' posteriors averaged with equal weights (treeLogWeights = minus
# the trees' log evidences, see .treeLogEvidences()).
.completeChainData <- function(data) {
  if (!identical(data$method, "mixed")) return(data)
  if (is.null(data$rootRule)) data$rootRule <- 0L
  if (is.null(data$treeLogWeights)) {
    nTrees <- data$edgeArrayDims[3L]
    data$treeLogWeights <- if (nTrees > 1L) {
      -.treeLogEvidences(.chainLayout(data), data$prior)
    } else {
      0
    }
  }
  data
}

# The recorded rows of a chain as the data frame of a result.
.traceFrame <- function(parts) {
  parts <- Filter(Negate(is.null), parts)
  trace <- if (length(parts)) do.call(rbind, parts) else matrix(numeric(0), 0L, 9L)
  colnames(trace) <- .traceNames
  trace <- as.data.frame(trace)
  trace$iteration <- as.integer(trace$iteration)
  trace$tree <- as.integer(trace$tree)
  trace
}

.namedRates <- function(rates) stats::setNames(as.numeric(rates), c("rate0to1", "rate1to0"))

# One chain on R's current stream: `iterations` iterations from `start`,
# recording iterations burnIn, burnIn + thin, ... (counted from 0),
# floor((iterations - burnIn) / thin) of them, exactly as one call of the core
# with these settings would.  `seed` is used as in .useSeed(); the stream is
# left where the chain ends.  The chain runs in chunks of `chunkSize`
# iterations (by default .chunkSize()); `onChunk(done, total)` is called
# after every chunk (progress).
#
# Returns list(trace = data frame with the columns .traceNames, lastRates =
# the rates after the last iteration, rngState = R's .Random.seed at the end).
.runChain <- function(data, start, iterations, burnIn, thin, seed = NULL, chunkSize = NULL,
                      onChunk = NULL) {
  data <- .completeChainData(data)
  .useSeed(seed)
  if (is.null(chunkSize)) chunkSize <- .chunkSize(iterations, ncol(data$branchLengthMatrix))
  nKeep <- (iterations - burnIn) %/% thin
  state <- .chainStart(data, start)
  run <- .chainChunks(data, state, iterations, burnIn, thin, nKeep, chunkSize,
                      function(done) if (!is.null(onChunk)) onChunk(done, iterations))
  state <- run$state
  parts <- run$parts
  list(trace = .traceFrame(parts), lastRates = .namedRates(state$rates),
       rngState = state$rng, tuning = state$tuning, moves = state$moves,
       treeMoves = state$treeMoves, rootMoves = state$rootMoves)
}

# ---- random streams -----------------------------------------------------------

# R's random state: the generator kinds and .Random.seed (NULL when the
# session has none yet).
.saveRandomState <- function() {
  list(kind = RNGkind(), seed = get0(".Random.seed", envir = globalenv(), inherits = FALSE))
}

.restoreRandomState <- function(saved) {
  suppressWarnings(RNGkind(saved$kind[[1L]], saved$kind[[2L]], saved$kind[[3L]]))
  if (is.null(saved$seed)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  } else {
    assign(".Random.seed", saved$seed, envir = globalenv())
  }
  invisible()
}

# TRUE for the .Random.seed of an L'Ecuyer-CMRG stream (as made by
# parallel::nextRNGStream()).
.isStream <- function(seed) {
  is.numeric(seed) && length(seed) == 7L && !anyNA(seed) && all(seed == round(seed)) &&
    seed[[1L]] %% 100 == 7
}

# A seed for several streams: NULL, a number, or an L'Ecuyer-CMRG stream.
.checkStreamSeed <- function(seed, arg = "seed") {
  if (length(seed) > 1L && !.isStream(seed)) {
    .abort(.q(arg), " holds a saved random state of another generator than L'Ecuyer-CMRG: ",
           "with several chains or a cluster give a number, or a stream such as ",
           "parallel::nextRNGStream(.Random.seed) made under RNGkind(\"L'Ecuyer-CMRG\")")
  }
  invisible(seed)
}

# The starting states of `chains` L'Ecuyer-CMRG streams: from a number, the
# stream that set.seed(seed) starts under RNGkind("L'Ecuyer-CMRG",
# "Inversion", "Rejection"), then the streams that follow it by
# parallel::nextRNGStream() (as parallel::clusterSetRNGStream() makes them);
# from a stream, that stream and those after it.  Changes R's random state:
# the caller saves and restores it.
.chainStreams <- function(seed, chains, arg = "seed") {
  if (length(seed) == 1L) {
    RNGkind("L'Ecuyer-CMRG", "Inversion", "Rejection")
    set.seed(seed)
    first <- get(".Random.seed", envir = globalenv())
  } else {
    .checkStreamSeed(seed, arg)
    first <- as.integer(seed)
  }
  streams <- vector("list", chains)
  streams[[1L]] <- first
  for (k in seq_len(chains - 1L)) streams[[k + 1L]] <- parallel::nextRNGStream(streams[[k]])
  streams
}

# ---- several chains -----------------------------------------------------------

# `length(streams)` chains of `iterations` iterations from `start` (two rates,
# or a matrix with one row of rates per chain), chain k on stream k; one
# after another in this session, or spread over the workers of `cluster` (a
# parallel cluster, or "future": one future per chain).  `onProgress(done,
# total)` gets the iterations done over all chains.  Draws nothing from, and
# leaves unchanged, this session's own random state.  Returns one
# list(trace, lastRates, rngState, ...) per chain, as .runChain().
.runChains <- function(data, start, iterations, burnIn, thin, streams, cluster = NULL,
                       chunkSize = NULL, onProgress = NULL) {
  saved <- .saveRandomState()
  on.exit(.restoreRandomState(saved))
  data <- .completeChainData(data)
  if (is.null(chunkSize)) chunkSize <- .chunkSize(iterations, ncol(data$branchLengthMatrix))
  nKeep <- (iterations - burnIn) %/% thin
  nChains <- length(streams)
  # One starting point for all chains, or one row of `start` per chain.
  firstRates <- if (is.matrix(start)) start else matrix(start, length(streams), 2L, byrow = TRUE)
  states <- lapply(seq_along(streams), function(k) .chainStart(data, firstRates[k, ], streams[[k]]))
  parts <- replicate(nChains, list(), simplify = FALSE)
  total <- as.numeric(iterations) * nChains
  report <- function() {
    if (!is.null(onProgress)) onProgress(sum(vapply(states, function(s) as.numeric(s$done), 0)),
                                         total)
  }
  if (is.null(cluster)) {
    for (k in seq_len(nChains)) {
      while (states[[k]]$done < iterations) {
        step <- .chainStep(data, states[[k]], min(chunkSize, iterations - states[[k]]$done),
                           burnIn, thin, nKeep)
        states[[k]] <- step$state
        parts[[k]][[length(parts[[k]]) + 1L]] <- step$part
        report()
      }
    }
  } else if (.isFuture(cluster)) {
    # One future per chain, the whole chain in it; the bar follows the
    # chains' progress signals (or their ends).
    run <- .futureChains(data, states, iterations, burnIn, thin, nKeep, chunkSize,
                         onProgress = function(done) {
                           if (!is.null(onProgress)) onProgress(done, total)
                         })
    states <- run$states
    parts <- run$parts
  } else {
    token <- .clusterSetup(cluster, data, burnIn, thin, nKeep)
    # The workers' copy of the data goes when the run ends, unless it ends by
    # an interrupt: then the cluster may still owe results, and a call now
    # would only wait for them (a later run replaces the copy).
    interrupted <- FALSE
    on.exit(if (!interrupted) .clusterClear(cluster), add = TRUE, after = FALSE)
    done <- function() vapply(states, `[[`, 0L, "done")
    # Rounds of about a second: after an interrupt the workers are idle again
    # within a second, and the bar moves.  A round's messages are small (the
    # chains' states; the recorded rows stay on the workers until the end),
    # since over TCP a reply of a few kilobytes can wait tens of milliseconds
    # for an acknowledgement.  Chunks start small and never go below the size
    # at which the calls' own cost would show, nor above the largest chunk of
    # a run in this session.
    minSize <- min(chunkSize, max(50L, 2L * ncol(data$branchLengthMatrix)))
    maxSize <- max(chunkSize, 1e5)
    size <- max(minSize, min(chunkSize, 500L))
    starts <- replicate(nChains, integer(0), simplify = FALSE)
    withCallingHandlers(interrupt = function(e) interrupted <<- TRUE, {
      while (any(done() < iterations)) {
        jobs <- lapply(which(done() < iterations), function(k) {
          list(token = token, chain = k, state = states[[k]],
               size = min(size, iterations - states[[k]]$done))
        })
        started <- proc.time()[["elapsed"]]
        results <- parallel::clusterApply(cluster, jobs, .workerChunk)
        elapsed <- proc.time()[["elapsed"]] - started
        for (i in seq_along(jobs)) {
          res <- results[[i]]
          k <- jobs[[i]]$chain
          if (!is.list(res) || !identical(res$token, token) || !identical(res$chain, k) ||
              !identical(res$state$done, states[[k]]$done + jobs[[i]]$size)) {
            stop(.staleMessage, call. = FALSE)
          }
          starts[[k]] <- c(starts[[k]], states[[k]]$done)
          states[[k]] <- res$state
        }
        report()
        size <- as.integer(max(minSize, min(maxSize, 10 * size, size / max(elapsed, 1e-3))))
      }
      parts <- .clusterParts(cluster, token, starts)
    })
  }
  Map(function(s, p) list(trace = .traceFrame(p), lastRates = .namedRates(s$rates),
                          rngState = s$rng, tuning = s$tuning, moves = s$moves,
                          treeMoves = s$treeMoves, rootMoves = s$rootMoves), states, parts)
}

.staleMessage <- paste0(
  "`cluster` returned results of an earlier call, most likely of a run that was interrupted ",
  "while its workers were busy: stop the cluster with parallel::stopCluster() and make a new ",
  "one")

# ---- cluster workers ----------------------------------------------------------

# The run's data on a worker, between the rounds of a run.
.workerStore <- new.env(parent = emptyenv())

# Counts the cluster runs of this session (the tokens of their chunks).
.runCounter <- new.env(parent = emptyenv())
.runCounter$n <- 0

# Loads the package on every worker (.clusterLoad(): this session's library
# paths first, the same version everywhere) and leaves the run's data on
# them.  Returns the token that marks the run's chunks.
.clusterSetup <- function(cluster, data, burnIn, thin, nKeep) {
  token <- .clusterLoad(cluster)
  ready <- parallel::clusterCall(cluster, .workerPrepare, token, data,
                                 list(burnIn = burnIn, thin = thin, nKeep = nKeep))
  if (!all(vapply(ready, identical, NA, token))) .abort(.staleMessage)
  token
}

.workerPrepare <- function(token, data, settings) {
  assign("token", token, envir = .workerStore)
  assign("data", data, envir = .workerStore)
  assign("settings", settings, envir = .workerStore)
  assign("parts", list(), envir = .workerStore)
  token
}

# One chunk of one chain on a worker, on the chain's own stream; the worker's
# own random state is left as it was.  The chunk's recorded rows stay on the
# worker (see .workerParts()); the reply is the chain's new state.
.workerChunk <- function(job) {
  if (!identical(get0("token", envir = .workerStore), job$token)) {
    stop("this worker holds no data for the run")
  }
  saved <- .saveRandomState()
  on.exit(.restoreRandomState(saved))
  settings <- get("settings", envir = .workerStore)
  step <- .chainStep(get("data", envir = .workerStore), job$state, job$size, settings$burnIn,
                     settings$thin, settings$nKeep)
  parts <- get("parts", envir = .workerStore)
  parts[[length(parts) + 1L]] <- list(chain = job$chain, start = job$state$done,
                                      part = step$part)
  assign("parts", parts, envir = .workerStore)
  list(state = step$state, token = job$token, chain = job$chain)
}

# The recorded rows that a worker holds for the run `token`.
.workerParts <- function(token) {
  if (!identical(get0("token", envir = .workerStore), token)) {
    stop("this worker holds no data for the run")
  }
  get("parts", envir = .workerStore)
}

# The recorded rows of every chain, gathered from the workers and put in the
# order of the chunks, whose first iterations `starts[[k]]` lists for chain k.
.clusterParts <- function(cluster, token, starts) {
  held <- do.call(c, parallel::clusterCall(cluster, .workerParts, token))
  lapply(seq_along(starts), function(k) {
    mine <- Filter(function(p) identical(p$chain, k), held)
    at <- vapply(mine, `[[`, 0L, "start")
    if (!identical(sort(at), starts[[k]])) stop(.staleMessage, call. = FALSE)
    lapply(mine[order(at)], `[[`, "part")
  })
}

.workerClear <- function() {
  rm(list = ls(.workerStore, all.names = TRUE), envir = .workerStore)
  TRUE
}

.clusterClear <- function(cluster) {
  try(parallel::clusterCall(cluster, .workerClear), silent = TRUE)
  invisible()
}

# A chain from `state` to the end of the run in chunks of `chunkSize`
# iterations, `afterChunk(done)` called after each.  Returns the chain's last
# state and its recorded rows, chunk by chunk.
.chainChunks <- function(data, state, iterations, burnIn, thin, nKeep, chunkSize,
                         afterChunk = function(done) NULL) {
  parts <- list()
  while (state$done < iterations) {
    step <- .chainStep(data, state, min(chunkSize, iterations - state$done), burnIn, thin,
                       nKeep)
    state <- step$state
    parts[[length(parts) + 1L]] <- step$part
    afterChunk(state$done)
  }
  list(state = state, parts = parts)
}
