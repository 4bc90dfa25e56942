# Hidden rates and trait pairs against phytools: Pagel's test (independent
# and dependent fits and the LRT) on the bony fishes (90 tips) and on a
# simulated 1000-tip tree, and a two-class hidden-rate fit with 10 starts on
# the bony fishes and at 1000 tips, against fitPagel() and fitHRM(niter =
# 10). Peers run in their own R process under `timeout` (seconds from
# MORVATHEN_BENCH_PEER_SECONDS, default 900); MORVATHEN_BENCH_PEERS=0 skips
# them. Prints the log-likelihoods and the seconds side by side; ours with
# the default threads (MORVATHEN_BENCH_THREADS, default defaultThreads())
# and on one.
options(morvathen.bench.child = TRUE)
source(file.path("bench", "bench-common.R"))
runPeers <- Sys.getenv("MORVATHEN_BENCH_PEERS", "1") != "0"
threads <- Sys.getenv("MORVATHEN_BENCH_THREADS", "")
threads <- if (nzchar(threads)) as.integer(threads) else defaultThreads()
cat("threads:", threads, "\n")
budget <- as.numeric(Sys.getenv("MORVATHEN_BENCH_PEER_SECONDS", "900"))

fish <- bonyFishes()
large <- simulatedTraitPair()

timed <- function(expr) {
  t <- system.time(v <- expr)[["elapsed"]]
  list(value = v, seconds = t)
}

# A peer call in its own process: list(logLik, seconds), NA after the budget.
peer <- function(data, code) {
  if (!runPeers) return(list(logLik = NA_real_, seconds = NA_real_))
  file <- tempfile(fileext = ".rds")
  saveRDS(data, file)
  out <- tempfile(fileext = ".rds")
  script <- sprintf(paste0("suppressPackageStartupMessages(library(phytools)); d <- readRDS('%s');",
                           "t <- system.time(v <- {%s})[['elapsed']]; saveRDS(c(v, t), '%s')"),
                    file, code, out)
  status <- system2("timeout", c(budget, "Rscript", "-e", shQuote(script)), stdout = FALSE,
                    stderr = FALSE)
  if (!file.exists(out)) return(list(logLik = NA_real_, seconds = paste(">", budget)))
  v <- readRDS(out)
  list(logLik = v[-length(v)], seconds = v[length(v)])
}

rows <- list()
for (case in list(list(name = "bony fishes (90 tips)", d = fish),
                  list(name = "simulated (1000 tips)", d = large))) {
  d <- case$d
  one <- timed(testTraitPair(d$tree, d$x, d$y, threads = 1))
  ours <- timed(testTraitPair(d$tree, d$x, d$y, threads = threads))
  theirs <- peer(d, "f <- fitPagel(d$tree, d$x, d$y); c(f$independent.logL, f$dependent.logL)")
  rows[[length(rows) + 1L]] <- data.frame(
    job = "Pagel's test", data = case$name,
    ours = sprintf("%.3f / %.3f", ours$value$independent$logLik, ours$value$dependent$logLik),
    phytools = if (length(theirs$logLik) == 2L) sprintf("%.3f / %.3f", theirs$logLik[1],
                                                       theirs$logLik[2]) else "NA",
    `ours, 1 thread (s)` = one$seconds, `ours (s)` = ours$seconds,
    `phytools (s)` = theirs$seconds,
    speedup = suppressWarnings(as.numeric(theirs$seconds) / ours$seconds), check.names = FALSE)
  one <- timed(fitHiddenRates(d$tree, d$x, switching = "free", starts = 10, threads = 1))
  ours <- timed(fitHiddenRates(d$tree, d$x, switching = "free", starts = 10, threads = threads))
  theirs <- peer(d, "as.numeric(logLik(fitHRM(d$tree, d$x, ncat = 2, niter = 10, quiet = TRUE)))")
  rows[[length(rows) + 1L]] <- data.frame(
    job = "hidden rates, 2 classes, 10 starts", data = case$name,
    ours = sprintf("%.3f (%d of 10 at best)", ours$value$logLik, ours$value$nReached),
    phytools = sprintf("%.3f", theirs$logLik[1]),
    `ours, 1 thread (s)` = one$seconds, `ours (s)` = ours$seconds, `phytools (s)` = theirs$seconds,
    speedup = suppressWarnings(as.numeric(theirs$seconds) / ours$seconds), check.names = FALSE)
}
print(do.call(rbind, rows), row.names = FALSE)
