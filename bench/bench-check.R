# What the exact check of sampleRates() adds to a run.
#
# Every row is a run with the defaults of sampleRates() (10,000 iterations,
# one chain, the default prior) but for the settings named, timed with check = FALSE and with
# the default check = NA (the check done when its estimated cost is small in
# itself or at most a tenth of the run's), under the default threads and
# under one thread (options(morvathen.threads = 1): the grid of the check on
# one thread, as on a machine of one core).  The columns: the check's
# outcome, the grid's estimated share of the run (from counts: nodes x trees
# x edges against iterations x mapping and move passes; see R/samplercheck.R),
# the nodes the grid took, and the seconds added.
# Goal: at most 10% added to a default run on 100 tips; the Gibbs step's run
# on the bony fishes (stuck in one mode) checked and warned about.

options(morvathen.bench.child = TRUE)
source(file.path("bench", "bench-common.R"))
scriptHeader("The exact check of sampleRates(): what it adds to a run")

ns <- asNamespace("morvathen")
`%||%` <- function(a, b) if (is.null(a)) b else a
cases <- list()
cases[["exampleTrees[[1]], 100 tips"]] <- list(trees = exampleTrees[[1]], x = exampleTrait)
cases[["exampleTrees[[1]], 50,000 iterations"]] <- list(trees = exampleTrees[[1]], x = exampleTrait,
                                                        iterations = 50000L)
cases[["exampleTrees[1:5], 100 tips"]] <- list(trees = exampleTrees[1:5], x = exampleTrait)
for (n in c(100L, 1000L)) {
  case <- benchCase(n)
  cases[[sprintf("bench tree, %d tips", n)]] <- list(trees = case$tree, x = case$trait)
}
if (hasPeer("phytools")) {
  e <- new.env()
  utils::data("bonyfish.tree", "bonyfish.data", package = "phytools", envir = e)
  spawning <- stats::setNames(e$bonyfish.data$spawning_mode, rownames(e$bonyfish.data))
  cases[["bony fishes, spawning, 90 tips"]] <- list(trees = e$bonyfish.tree, x = spawning)
  cases[["bony fishes, prior c(1, 1)"]] <- list(trees = e$bonyfish.tree, x = spawning,
                                               prior = c(1, 1))
  cases[["bony fishes, gibbs, prior c(1, 1)"]] <- list(trees = e$bonyfish.tree, x = spawning,
                                                     prior = c(1, 1), method = "gibbs")
}

rows <- list()
for (name in names(cases)) {
  cs <- cases[[name]]
  for (threads in c(NA, 1L)) {
    old <- options(morvathen.threads = if (is.na(threads)) NULL else threads)
    run <- function(check) {
      suppressWarnings(suppressMessages(sampleRates(cs$trees, cs$x, prior = cs$prior,
                                                    method = cs$method %||% "mixed",
                                                    iterations = cs$iterations %||% 10000L,
                                                    seed = 3, check = check)))
    }
    off <- timeCalls(function() run(FALSE), reps = 3L)$median
    on <- timeCalls(function() run(NA), reps = 3L)$median
    res <- run(NA)
    chk <- res$exactCheck
    options(old)
    rows[[length(rows) + 1L]] <- data.frame(
      case = name, threads = if (is.na(threads)) "default" else "1",
      check = chk$status, estShare = sprintf("%.0f%%", 100 * chk$cost[["grid"]] / chk$cost[["run"]]),
      run = fmtTime(off), withCheck = fmtTime(on), added = sprintf("%+.0f%%", 100 * (on / off - 1)))
  }
}
printTable(do.call(rbind, rows))
