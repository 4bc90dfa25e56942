# Mappings and count distributions of hidden-rate and trait-pair fits: the
# compiled draws and counts of this build against the pure-R ones of an
# earlier build (MORVATHEN_BENCH_BEFORE_LIB, a library holding it; skipped
# when unset) and phytools' make.simmap() with the same Q, root and tip data,
# on the bony fishes (90 tips) and a simulated 1000-tip tree, in one run.
# The mapped counts of every change are checked against the exact count
# distribution by a chi-square test, and the counts of the two builds
# against each other.
# Run: MORVATHEN_BENCH_BEFORE_LIB=/path/to/old/lib Rscript bench/bench-markov-compiled.R
# (MORVATHEN_BENCH_LIB: the library of this build, default .lib). About 40
# minutes, most of it phytools at 1000 tips.
.libPaths(c(Sys.getenv("MORVATHEN_BENCH_LIB", ".lib"), .libPaths()))
options(morvathen.bench.child = TRUE)
source(file.path("bench", "bench-common.R"))
suppressPackageStartupMessages(library(phytools))
before <- Sys.getenv("MORVATHEN_BENCH_BEFORE_LIB", "")
# MORVATHEN_BENCH_PEERS=0: without phytools; MORVATHEN_BENCH_CASES=1,2: some cases only.
runPeers <- Sys.getenv("MORVATHEN_BENCH_PEERS", "1") != "0"
nsim <- as.integer(Sys.getenv("MORVATHEN_BENCH_NSIM", "1000"))

fish <- bonyFishes()
fishTree <- fish$tree
fx <- fish$x
fy <- fish$y
large <- simulatedTraitPair()
big <- large$tree
bx <- large$x
by <- large$y

cases <- list(
  list(data = "bony fishes (90 tips)", model = "hidden rates, 2 classes", tree = fishTree, x = fx,
       y = NULL, type = "0to1", fit = fitHiddenRates(fishTree, fx)),
  list(data = "bony fishes (90 tips)", model = "dependent pair", tree = fishTree, x = fx, y = fy,
       type = "y 1to0 when x = pair", fit = fitTraitPair(fishTree, fx, fy, "dependent")),
  list(data = "simulated (1000 tips)", model = "hidden rates, 2 classes", tree = big, x = bx,
       y = NULL, type = "0to1", fit = fitHiddenRates(big, bx)),
  list(data = "simulated (1000 tips)", model = "dependent pair", tree = big, x = bx, y = by,
       type = "y 0to1", fit = fitTraitPair(big, bx, by, "dependent")))

# The pure-R build in its own process: list(mappings s, counts s, counts).
oldBuild <- function(case) {
  if (!nzchar(before)) return(list(mapSeconds = NA_real_, countSeconds = NA_real_, counts = NULL))
  file <- tempfile(fileext = ".rds")
  out <- tempfile(fileext = ".rds")
  saveRDS(list(fit = case$fit, tree = case$tree, x = case$x, y = case$y, type = case$type,
               nsim = nsim), file)
  script <- sprintf(paste0(
    ".libPaths(c('%s', .libPaths())); suppressPackageStartupMessages(library(morvathen));",
    "d <- readRDS('%s'); set.seed(1);",
    "tm <- system.time(m <- simulateMappings(d$fit, nsim = d$nsim))[['elapsed']];",
    "tc <- system.time(for (i in 1:5) cnt <- countTransitions(d$fit, d$type, trees = d$tree,",
    " x = d$x, y = d$y))[['elapsed']] / 5;",
    "saveRDS(list(mapSeconds = tm, countSeconds = tc, counts = cnt$probability), '%s')"),
    before, file, out)
  system2("Rscript", c("-e", shQuote(script)), stdout = FALSE, stderr = FALSE)
  if (!file.exists(out)) return(list(mapSeconds = NA_real_, countSeconds = NA_real_, counts = NULL))
  readRDS(out)
}

only <- Sys.getenv("MORVATHEN_BENCH_CASES", "")
if (nzchar(only)) cases <- cases[as.integer(strsplit(only, ",")[[1]])]
mapRows <- list()
countRows <- list()
checkRows <- list()
for (case in cases) {
  fit <- case$fit
  set.seed(1)
  tMap <- system.time(maps <- simulateMappings(fit, nsim = nsim))[["elapsed"]]
  Q <- fit$Q
  dimnames(Q) <- list(fit$states, fit$states)
  tPhy <- NA_real_
  ph <- NULL
  if (runPeers) {
    tPhy <- system.time(suppressMessages(utils::capture.output(
      ph <- make.simmap(case$tree, fit$data$tipRows, Q = Q, pi = fit$rootDistribution,
                        nsim = nsim, message = FALSE))))[["elapsed"]]
  }
  old <- oldBuild(case)
  mapRows[[length(mapRows) + 1L]] <- data.frame(
    data = case$data, model = case$model, states = length(fit$states), nsim = nsim,
    compiled_s = tMap, pureR_s = old$mapSeconds, phytools_s = tPhy,
    vs_phytools = sprintf("%.0fx", tPhy / tMap),
    vs_pureR = if (is.na(old$mapSeconds)) NA else sprintf("%.0fx", old$mapSeconds / tMap),
    changes_ours = round(mean(rowSums(countSimmap(maps)$Tr[, 1, drop = FALSE])), 2),
    changes_phytools = if (is.null(ph)) NA else round(mean(countSimmap(ph)$Tr[, 1]), 2))
  # counts: this build, the two-state counts on the same tree for scale
  tCount <- system.time(for (i in 1:5) cnt <- countTransitions(fit, case$type, trees = case$tree,
                                                               x = case$x, y = case$y))[["elapsed"]] / 5
  two <- fitTwoState(case$tree, case$x)
  tTwo <- system.time(for (i in 1:5) countTransitions(case$tree, case$x, two))[["elapsed"]] / 5
  countRows[[length(countRows) + 1L]] <- data.frame(
    data = case$data, model = case$model, type = case$type, counts = nrow(cnt),
    compiled_ms = round(1000 * tCount, 1), pureR_ms = round(1000 * old$countSeconds, 1),
    speedup = if (is.na(old$countSeconds)) NA else sprintf("%.1fx", old$countSeconds / tCount),
    twoState_ms = round(1000 * tTwo, 1),
    max_diff_vs_pureR = if (is.null(old$counts)) NA else
      signif(max(abs(c(cnt$probability, 0 * old$counts)[seq_len(max(length(old$counts), nrow(cnt)))] -
                       c(old$counts, 0 * cnt$probability)[seq_len(max(length(old$counts), nrow(cnt)))])), 2))
  # the mapped counts of the type against its exact distribution
  marked <- attr(cnt, "counted")
  stats <- attr(maps, "statistics")
  cols <- which(marked, arr.ind = TRUE)
  mapped <- rowSums(vapply(seq_len(nrow(cols)), function(i) {
    stats[[paste0(fit$states[cols[i, 1]], "->", fit$states[cols[i, 2]])]]
  }, numeric(nsim)))
  # bins of the counts lo..hi, the tails below and above pooled into the ends
  p <- cnt$probability
  lo <- min(which(p * nsim >= 5)) - 1L
  hi <- max(which(p * nsim >= 5)) - 1L
  expected <- c(sum(p[seq_len(lo + 1L)]), p[(lo + 2L):(hi + 1L)])
  expected <- c(expected, max(0, 1 - sum(expected)))
  observed <- tabulate(pmin(pmax(mapped, lo), hi + 1L) - lo + 1L, hi - lo + 2L)
  test <- suppressWarnings(stats::chisq.test(observed, p = expected / sum(expected)))
  checkRows[[length(checkRows) + 1L]] <- data.frame(
    data = case$data, model = case$model, type = case$type,
    exact_mean = round(sum((seq_along(p) - 1) * p), 3), mapped_mean = round(mean(mapped), 3),
    chisq_df = test$parameter, chisq_p = signif(test$p.value, 3))
  cat("done:", case$data, case$model, "\n")
  print(mapRows[[length(mapRows)]], row.names = FALSE)
  print(countRows[[length(countRows)]], row.names = FALSE)
}
cat("\n== stochastic mappings:", nsim, "per fit (seconds); changes = mean of the first row of countSimmap\n")
print(do.call(rbind, mapRows), row.names = FALSE)
cat("\n== exact count distribution of one kind of change (milliseconds per call)\n")
print(do.call(rbind, countRows), row.names = FALSE)
cat("\n== mapped counts against the exact distribution (chi-square)\n")
print(do.call(rbind, checkRows), row.names = FALSE)
