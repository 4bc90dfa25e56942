# Time and peak memory of the exact count distribution against tree size, as
# ratios to one pruning pass of the same tree in the same run.
#
# Run from the package root with the package installed, e.g.
#   Rscript -e '.libPaths(c(".lib", .libPaths()))' -e 'source("bench/bench-counts.R")'
#
# Trees: ape::rcoal(n) (a coalescent tree; n = 1000 to 100,000 tips), a trait
# simulated on it at rates (r, 1.5 r) and, for the two target sizes, also at
# equal rates (r, r), with r chosen so that the tree carries about `changes`
# changes of each kind (the stationary chain: rate0to1 pi0 = r (1.5 / 2.5)
# changes of each kind per unit of branch length).  Every computation: the
# posterior distribution of the number of 0-to-1 changes with the default
# maxCount (chosen so that less than 1e-8 lies beyond it), through the entry
# that countTransitions() calls.
#
# Columns:
#   changes     the exact posterior mean of the count (what the tree carries)
#   maxCount    the chosen maxCount
#   count_s     time of one count distribution (median of 3, or 1 run when
#               longer than 10 s), maxCount chosen included
#   prune_ms    time of one pruning pass (the log-likelihood entry; median of
#               a batch of calls)
#   passes      count_s / prune_ms: the cost in pruning passes
#   fixed_s     the specified fixed-length entry (treeConvolve) at the same
#               maxCount, on the same tables (sized to their support); NA
#               where it refuses the maxCount (it still refuses one whose
#               tables would exceed half the memory at full length)
#   thr_s       the same distribution through the threaded entry that
#               countTransitions() takes for one tree when it has threads
#               (independent subtrees on `benchThreads` threads, 4 unless
#               set; the same values), and thr_passes its cost in passes
#   peak_MB     the peak resident size of a fresh R process that builds the
#               tree and makes one call (VmHWM), and its increase over the
#               size before the call (delta_MB)
#   tail        the probability beyond maxCount (1 - the sum)
#
# Targets: 10,000 tips with about 300 changes of each kind in at most 2000
# pruning passes; 100,000 tips with about 1500 in at most 10,000 passes with a
# peak resident size under 1 GB.

suppressPackageStartupMessages(library(morvathen))
options(width = 200)

# The last row: far more changes than the tips can show (a saturated chain),
# where the default maxCount is still chosen and computed.
sizes <- data.frame(tips = c(1000, 3000, 10000, 10000, 30000, 100000, 100000, 100000),
                    changes = c(100, 180, 300, 300, 700, 1500, 1500, 30000),
                    ratio = c(1.5, 1.5, 1.5, 1, 1.5, 1.5, 1, 1))
if (exists("benchRows")) sizes <- sizes[benchRows, , drop = FALSE]

setupCode <- '
simulateTips <- function(edge, lengths, nTips, a, b) {
  state <- integer(max(edge))
  state[nTips + 1] <- as.integer(runif(1) < b / (a + b))
  for (r in rev(seq_len(nrow(edge)))) {
    e <- exp(-(a + b) * lengths[r])
    p1 <- if (state[edge[r, 1]] == 0) a * (1 - e) / (a + b) else (a + b * e) / (a + b)
    state[edge[r, 2]] <- as.integer(runif(1) < p1)
  }
  state[seq_len(nTips)]
}
benchTree <- function(n, changes, ratio) {
  set.seed(n)
  phy <- ape::rcoal(n)
  core <- morvathen:::.coreTree(phy)
  # changes of each kind = a b / (a + b) * length, with b = ratio * a
  a <- changes / sum(phy$edge.length) * (1 + ratio) / ratio
  b <- ratio * a
  list(edge = core$edge, lengths = core$lengths, rates = c(a, b),
       tips = simulateTips(core$edge, core$lengths, n, a, b))
}
countOnce <- function(tr, maxCount = NA_integer_) {
  .Call("morvathen_countDistribution", tr$edge, tr$lengths, tr$tips, tr$rates[1], tr$rates[2],
        0.5, "posterior", 1L, NULL, as.integer(maxCount), 0L, 1e-8, NULL, PACKAGE = "morvathen")
}
statusKb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(strsplit(trimws(sub(paste0(field, ":"), "", line)), " +")[[1]][1])
}
'
eval(parse(text = setupCode))

medianTime <- function(f, runs = 3, oneAbove = 10) {
  first <- system.time(f())[["elapsed"]]
  if (first > oneAbove) return(first)
  stats::median(c(first, replicate(runs - 1, system.time(f())[["elapsed"]])))
}

pruneTime <- function(tr) {
  call <- function() .Call("morvathen_twoStatePhyloLogLikelihood", tr$edge, tr$tips, tr$lengths,
                           tr$rates[1], tr$rates[2], c(0.5, 0.5), PACKAGE = "morvathen")
  reps <- max(5, ceiling(2e5 / nrow(tr$edge)))
  stats::median(replicate(5, system.time(for (i in seq_len(reps)) call())[["elapsed"]] / reps))
}

peakMB <- function(n, changes, ratio) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(c(%s))", paste(sprintf("'%s'", .libPaths()), collapse = ", ")),
    "suppressPackageStartupMessages(library(morvathen))", setupCode,
    sprintf("tr <- benchTree(%d, %g, %g)", n, changes, ratio),
    "invisible(gc())", "before <- statusKb('VmRSS')", "res <- countOnce(tr)",
    "cat(statusKb('VmHWM'), before, '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
  v <- as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
  c(peak = v[1] / 1024, delta = (v[1] - v[2]) / 1024)
}

benchThreads <- if (exists("benchThreads")) benchThreads else 4L
rows <- list()
start <- Sys.time()
for (k in seq_len(nrow(sizes))) {
  n <- sizes$tips[k]
  tr <- benchTree(n, sizes$changes[k], sizes$ratio[k])
  res <- countOnce(tr)
  prune <- pruneTime(tr)
  count <- medianTime(function() countOnce(tr))
  # The fixed-length entry refuses a maxCount whose tables, were they of
  # full length at every node, would not fit in half the memory.
  fixed <- tryCatch(medianTime(function() {
    .Call("treeConvolve", tr$edge, tr$lengths, tr$tips, tr$rates[1], tr$rates[2], res$maxCount,
          0.5, "posterior", 1L, PACKAGE = "morvathen")
  }), error = function(e) NA_real_)
  threaded <- medianTime(function() {
    .Call("morvathen_countDistributionThreads", tr$edge, tr$lengths, tr$tips, tr$rates[1],
          tr$rates[2], 0.5, "posterior", 1L, NULL, NA_integer_, 0L, 1e-8, NULL,
          as.integer(benchThreads), PACKAGE = "morvathen")
  })
  mem <- peakMB(n, sizes$changes[k], sizes$ratio[k])
  rows[[k]] <- data.frame(
    tips = n, rates = sprintf("%.4g, %.4g", tr$rates[1], tr$rates[2]),
    changes = round(res$mean, 1), maxCount = res$maxCount, count_s = round(count, 3),
    prune_ms = round(1000 * prune, 3), passes = round(count / prune),
    fixed_s = round(fixed, 3), fixed_passes = round(fixed / prune),
    thr_s = round(threaded, 3), thr_passes = round(threaded / prune),
    peak_MB = round(mem[["peak"]]), delta_MB = round(mem[["delta"]]),
    tail = signif(max(0, 1 - sum(exp(res$logProb))), 2))
}
table <- do.call(rbind, rows)
cat("Posterior count distribution of the 0-to-1 changes on coalescent trees, default maxCount\n")
cat(sprintf("(thr: the threaded entry on %d threads) ", benchThreads))
cat("(passes = time / one pruning pass of the same tree in this run; targets: 10,000 tips",
    "with ~300 changes <= 2000 passes, 100,000 tips with ~1500 <= 10,000 passes and peak < 1 GB)\n\n")
print(table, row.names = FALSE)
cat(sprintf("\nTotal %.0f s\n", as.numeric(difftime(Sys.time(), start, units = "secs"))))
