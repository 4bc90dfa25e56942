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

# ---- counts over a posterior grid ---------------------------------------
#
# countTransitions() of a posteriorRates() result, each call in a fresh R
# process (time of the call, and its peak resident size VmHWM), on
# phytools' bony-fish tree (90 tips, height 274 Myr, spawning mode) and on
# the package's example trees (100 tips):
#   before   every grid node of the 1 - 1e-10 of the posterior mass, each a
#            full distribution up to the largest maxCount of any node (the
#            former method), under a 4 GB address-space limit and 90 s;
#   after    the grouped nodes with the default tolerance (1e-3) and
#            maxDistributions (2000 per tree);
# with the distributions made, the estimated error (gridError) and, where
# `before` finished, the sum of absolute differences of the two (L1).
# Needs phytools for the bony-fish rows (skipped without it).

gridCase <- function(method, data, prior, threads, out) {
  sprintf('
suppressPackageStartupMessages(library(morvathen))
statusKb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(strsplit(trimws(sub(paste0(field, ":"), "", line)), " +")[[1]][1])
}
if ("%s" == "bonyfish") {
  data(bonyfish.tree, package = "phytools", envir = environment())
  data(bonyfish.data, package = "phytools", envir = environment())
  trees <- bonyfish.tree
  x <- setNames(bonyfish.data$spawning_mode, rownames(bonyfish.data))
} else {
  trees <- exampleTrees[seq_len(%s)]
  if (length(trees) == 1L) trees <- trees[[1L]]
  x <- exampleTrait
}
pr <- suppressWarnings(posteriorRates(trees, x, prior = c(1, %s), threads = %d))
ns <- asNamespace("morvathen")
options(morvathen.countMemory = Inf)
t0 <- proc.time()[[3]]
if ("%s" == "before") {
  data <- ns$.posteriorData(pr, trees, x, "posteriorRates()")
  byTree <- if (data$sample$nTrees > 1L) sweep(as.matrix(pr$gridByTree), 2L, pr$treeWeights, "*") else matrix(pr$grid$weight, ncol = 1L)
  cells <- data.frame(node = rep(seq_len(nrow(pr$grid)), ncol(byTree)), tree = rep(seq_len(ncol(byTree)), each = nrow(pr$grid)), weight = c(byTree))
  cells <- cells[cells$weight > 0, ]
  cells <- cells[order(-cells$weight), ]
  keep <- seq_len(which(cumsum(cells$weight) >= sum(cells$weight) * (1 - 1e-10))[1L])
  cells <- cells[keep, ]
  jobs <- data.frame(tree = cells$tree, rate0to1 = pr$grid$rate0to1[cells$node], rate1to0 = pr$grid$rate1to0[cells$node], rootProb0 = 0.5)
  res <- ns$.countJobs(data$sample, data$trait, jobs, "0to1", "posterior", NULL, vector("list", data$sample$nTrees), FALSE, %d)
  p <- as.numeric(exp(res$logProbs) %%*%% (cells$weight / sum(cells$weight)))
  made <- nrow(jobs); err <- NA
} else {
  ct <- suppressWarnings(countTransitions(pr, "0to1", trees = trees, x = x, progress = FALSE, threads = %d))
  p <- ct$probability; made <- attr(ct, "gridDistributions"); err <- attr(ct, "gridError")
}
took <- proc.time()[[3]] - t0
saveRDS(p, "%s")
cat("RESULT", took, statusKb("VmHWM") / 1024, made, err, length(p) - 1, nrow(pr$grid), "\\n")
', data, if (data == "bonyfish") 1 else data, prior, threads, method, threads, threads, out)
}

runGridCase <- function(method, data, prior, threads) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, out)))
  code <- gridCase(method, data, prior, threads, out)
  writeLines(c(sprintf(".libPaths(c(%s))", paste(sprintf("'%s'", .libPaths()), collapse = ", ")),
               code), script)
  cmd <- sprintf("ulimit -v 4000000; timeout 90 %s %s 2>&1",
                 shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  lines <- suppressWarnings(system(cmd, intern = TRUE))
  res <- grep("^RESULT", lines, value = TRUE)
  if (!length(res)) {
    why <- if (any(grepl("cannot allocate|memory", lines))) "out of memory (4 GB)" else
      if (!is.null(attr(lines, "status")) && attr(lines, "status") == 124) "over 90 s" else
      paste(utils::tail(lines, 1), collapse = "")
    return(list(row = data.frame(seconds = NA, peak_MB = NA, distributions = NA, gridError = NA,
                                 maxCount = NA, nodes = NA, note = why), p = NULL))
  }
  v <- suppressWarnings(as.numeric(strsplit(trimws(sub("RESULT", "", res)), " +")[[1]]))
  list(row = data.frame(seconds = round(v[1], 2), peak_MB = round(v[2]), distributions = v[3],
                        gridError = signif(v[4], 2), maxCount = v[5], nodes = v[6], note = ""),
       p = readRDS(out))
}

gridCases <- data.frame(data = c("bonyfish", "bonyfish", "bonyfish", "1", "5"),
                        prior = c(274, 274, 1, 1, 1), threads = c(1, 4, 4, 1, 4))
if (!requireNamespace("phytools", quietly = TRUE)) {
  gridCases <- gridCases[gridCases$data != "bonyfish", ]
}
if (exists("benchGridRows")) gridCases <- gridCases[benchGridRows, , drop = FALSE]
gridRows <- list()
for (k in seq_len(nrow(gridCases))) {
  case <- gridCases[k, ]
  before <- runGridCase("before", case$data, case$prior, case$threads)
  after <- runGridCase("after", case$data, case$prior, case$threads)
  l1 <- if (!is.null(before$p) && !is.null(after$p)) {
    n <- max(length(before$p), length(after$p))
    signif(sum(abs(c(before$p, numeric(n - length(before$p))) -
                   c(after$p, numeric(n - length(after$p))))), 2)
  } else NA
  label <- if (case$data == "bonyfish") "bony fish, 1 tree" else
    sprintf("example trees, %s tree%s", case$data, if (case$data == "1") "" else "s")
  gridRows[[k]] <- cbind(data.frame(data = label, prior = sprintf("c(1, %g)", case$prior),
                                    threads = case$threads, method = c("before", "after")),
                         rbind(before$row, after$row), L1 = c(NA, l1))
}
if (length(gridRows)) {
  cat("\nPosterior count distribution over the grid of posteriorRates() (0-to-1 changes)\n")
  cat("(before: every node of 1 - 1e-10 of the mass to the largest maxCount; after: grouped nodes,",
      "tolerance 1e-3; L1: sum of |after - before| over the counts)\n\n")
  print(do.call(rbind, gridRows), row.names = FALSE)
}
