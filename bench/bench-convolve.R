# Time and peak memory of treeConvolve against tree size and maxCount.
#
# Run from the package root with the package installed, e.g.
#   Rscript -e '.libPaths(c(".lib", .libPaths()))' -e 'source("bench/bench-convolve.R")'
#
# Trees: ape::rcoal(n), a trait simulated on it at rates (1, 1.5); the
# posterior distribution of the number of 0-to-1 changes at those rates.
#
# Time: the median of a few runs in this process (3 runs, or 1 when a run
# takes longer than `oneRunAbove` seconds).  A combination whose predicted
# time (from the smaller maxCount on the same tree, scaled by the square of
# maxCount + 1) exceeds `skipAbove` seconds is skipped and reported so.
#
# Memory, two ways:
#   tables_MB  the estimate from the table sizes: two node tables of
#              (maxCount + 1) x nodes doubles, two branch tables of
#              (2 maxCount + 4) x nodes doubles and the (maxCount + 1) x 4
#              side sums;
#   peak_MB    measured in a fresh R process: after building the tree the
#              process's peak resident size is reset (writing 5 to
#              /proc/self/clear_refs), one call is made, and the peak
#              (VmHWM) minus the resident size before the call is reported.
#              The child runs with glibc's MALLOC_MMAP_THRESHOLD_=65536 and
#              MALLOC_TRIM_THRESHOLD_=0, so that every table is fresh memory
#              that counts when it is touched (the tables are zero-filled,
#              so all of their pages are touched).  Memory that the call
#              takes from free space the R process already holds resident
#              is not counted, so the figure is a lower bound; it matters
#              for the small cases only (a few MB).
#              Where the peak cannot be reset, VmHWM after minus VmHWM before
#              is reported instead (a lower bound), marked with "*".

suppressPackageStartupMessages(library(morvathen))

tipCounts <- c(100, 1000, 5000, 10000)
maxCounts <- c(10, 100, 500)
oneRunAbove <- 5
skipAbove <- 45
rates <- c(1, 1.5)

# Everything one process needs to build a tree and call the entry; the child
# process for the memory measurement runs the same code.
setupCode <- '
simulateTips <- function(edge, lengths, nTips, a, b) {
  state <- integer(max(edge))
  state[nTips + 1] <- as.integer(runif(1) < 0.5)
  for (r in rev(seq_len(nrow(edge)))) {
    e <- exp(-(a + b) * lengths[r])
    p1 <- if (state[edge[r, 1]] == 0) a * (1 - e) / (a + b) else (a + b * e) / (a + b)
    state[edge[r, 2]] <- as.integer(runif(1) < p1)
  }
  state[seq_len(nTips)]
}
benchTree <- function(n, rates) {
  set.seed(n)
  phy <- ape::reorder.phylo(ape::rcoal(n), "pruningwise")
  edge <- phy$edge
  storage.mode(edge) <- "integer"
  lengths <- phy$edge.length
  list(edge = edge, lengths = lengths,
       tips = simulateTips(edge, lengths, n, rates[1], rates[2]))
}
runOnce <- function(tree, maxCount, rates) {
  .Call("treeConvolve", tree$edge, tree$lengths, tree$tips, rates[1], rates[2],
        as.integer(maxCount), 0.5, "posterior", 1L, PACKAGE = "morvathen")
}
statusKb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(strsplit(trimws(sub(paste0(field, ":"), "", line)), " +")[[1]][1])
}
'
eval(parse(text = setupCode))

tableMB <- function(n, maxCount) {
  nodes <- 2 * n - 1
  8 * (2 * (maxCount + 1) * nodes + 2 * (2 * maxCount + 4) * nodes + 4 * (maxCount + 1)) / 2^20
}

# Peak memory of one call in a fresh process.
measurePeakMB <- function(n, maxCount) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(c(%s))", paste(sprintf("'%s'", .libPaths()), collapse = ", ")),
    "suppressPackageStartupMessages(library(morvathen))",
    setupCode,
    sprintf("tree <- benchTree(%d, c(%g, %g))", n, rates[1], rates[2]),
    "invisible(gc()); invisible(gc())",
    "reset <- tryCatch({ cat('5', file = '/proc/self/clear_refs'); TRUE }, error = function(e) FALSE,",
    "                  warning = function(w) FALSE)",
    "before <- if (reset) statusKb('VmRSS') else statusKb('VmHWM')",
    sprintf("res <- runOnce(tree, %d, c(%g, %g))", maxCount, rates[1], rates[2]),
    "cat(statusKb('VmHWM') - before, reset, '\\n')"
  ), script)
  # Large blocks straight from the system, and freed memory handed back, so
  # that the tables are not placed in heap pages left resident by the set-up.
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE,
                 env = c("MALLOC_MMAP_THRESHOLD_=65536", "MALLOC_TRIM_THRESHOLD_=0"))
  fields <- strsplit(trimws(out[length(out)]), " ")[[1]]
  value <- sprintf("%.1f", as.numeric(fields[1]) / 1024)
  if (fields[2] != "TRUE") value <- paste0(value, "*")
  value
}

rows <- list()
skipped <- character(0)
start <- Sys.time()
for (n in tipCounts) {
  tree <- benchTree(n, rates)
  previous <- NULL
  for (maxCount in maxCounts) {
    if (!is.null(previous)) {
      predicted <- previous$time * ((maxCount + 1) / (previous$maxCount + 1))^2
      if (predicted > skipAbove) {
        skipped <- c(skipped, sprintf("%d tips, maxCount %d (predicted %.0f s)", n, maxCount,
                                      predicted))
        next
      }
    }
    first <- system.time(result <- runOnce(tree, maxCount, rates))[["elapsed"]]
    times <- first
    if (first <= oneRunAbove) {
      times <- c(times, replicate(2, system.time(runOnce(tree, maxCount, rates))[["elapsed"]]))
    }
    elapsed <- stats::median(times)
    internal <- n - 1
    rows[[length(rows) + 1]] <- data.frame(
      tips = n, maxCount = maxCount, runs = length(times), median_s = round(elapsed, 3),
      ns_per_node_per_N2 = round(1e9 * elapsed / (internal * (maxCount + 1)^2), 2),
      tables_MB = round(tableMB(n, maxCount), 1), peak_MB = measurePeakMB(n, maxCount),
      mass = round(sum(exp(result)), 6))
    previous <- list(time = elapsed, maxCount = maxCount)
  }
}

table <- do.call(rbind, rows)
cat("treeConvolve, posterior mode, 0-to-1 changes, rates", rates[1], "and", rates[2], "\n")
cat("ns_per_node_per_N2 = median time / (internal nodes x (maxCount + 1)^2): roughly constant",
    "when the time grows with the square of maxCount.\n")
cat("mass = sum of the exponentials of the result (below 1 when maxCount cuts off mass).\n\n")
print(table, row.names = FALSE)
if (length(skipped)) cat("\nSkipped (too long for this script):", paste(skipped, collapse = "; "), "\n")
cat(sprintf("\nTotal %.0f s\n", as.numeric(difftime(Sys.time(), start, units = "secs"))))
