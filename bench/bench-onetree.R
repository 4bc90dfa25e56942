# One twoStateLogLik() call on a plain tree and on a prepared tree against the
# closure of makeTwoStateLogLik(), for two builds side by side in one run:
#   Rscript bench/bench-onetree.R BEFORE_LIB [AFTER_LIB]
# (AFTER_LIB defaults to .lib).  Each build is timed in its own child
# process on the same saved trees and traits (rtree topologies, Grafen's
# branch lengths); times are medians of blocks, in ms.
args <- commandArgs(TRUE)
child <- Sys.getenv("MORVATHEN_ONETREE_CHILD")
if (nzchar(child)) {
  .libPaths(c(child, .libPaths()))
  suppressPackageStartupMessages(library(morvathen))
  d <- readRDS(Sys.getenv("MORVATHEN_ONETREE_DATA"))
  rates <- c(0.7, 1.3)
  timeIt <- function(f, reps = 9L) {
    f()
    one <- system.time(f())[["elapsed"]]
    inner <- max(1L, as.integer(0.05 / max(one, 1e-6)))
    t <- vapply(seq_len(reps), function(i) {
      s <- proc.time()[["elapsed"]]
      for (j in seq_len(inner)) f()
      (proc.time()[["elapsed"]] - s) / inner
    }, 0)
    1000 * stats::median(t)
  }
  p <- prepareTree(d$tree)
  f <- makeTwoStateLogLik(d$tree, d$x)
  v <- c(twoStateLogLik(d$tree, d$x, rates), twoStateLogLik(p, d$x, rates), f(rates))
  out <- c(plain = timeIt(function() twoStateLogLik(d$tree, d$x, rates)),
           prepared = timeIt(function() twoStateLogLik(p, d$x, rates)),
           closure = timeIt(function() f(rates)), v = v)
  saveRDS(out, Sys.getenv("MORVATHEN_ONETREE_OUT"))
  quit(save = "no")
}
before <- normalizePath(args[[1]])
after <- normalizePath(if (length(args) > 1) args[[2]] else ".lib")
sizes <- if (nzchar(Sys.getenv("MORVATHEN_BENCH_QUICK"))) c(1000L, 10000L) else
  c(1000L, 10000L, 100000L, 2L^20L)
rows <- list()
for (n in sizes) {
  set.seed(n)
  tree <- ape::compute.brlen(ape::rtree(n), method = "Grafen")
  x <- stats::setNames(sample(0:1, n, TRUE), tree$tip.label)[sample.int(n)]
  data <- tempfile(fileext = ".rds")
  saveRDS(list(tree = tree, x = x), data)
  res <- list()
  for (build in c(before = before, after = after)) {
    out <- tempfile(fileext = ".rds")
    system2(file.path(R.home("bin"), "Rscript"), "bench/bench-onetree.R",
            env = c(paste0("MORVATHEN_ONETREE_CHILD=", build), paste0("MORVATHEN_ONETREE_DATA=", data),
                    paste0("MORVATHEN_ONETREE_OUT=", out)))
    res[[length(res) + 1L]] <- readRDS(out)
  }
  b <- res[[1]]
  a <- res[[2]]
  rows[[length(rows) + 1L]] <- data.frame(
    tips = format(n, big.mark = ","),
    plain_before = sprintf("%.3f", b[["plain"]]), plain_after = sprintf("%.3f", a[["plain"]]),
    prep_before = sprintf("%.3f", b[["prepared"]]), prep_after = sprintf("%.3f", a[["prepared"]]),
    closure = sprintf("%.3f", a[["closure"]]),
    plain_vs_closure_before = sprintf("%.2f", b[["plain"]] / b[["closure"]]),
    plain_vs_closure_after = sprintf("%.2f", a[["plain"]] / a[["closure"]]),
    prep_vs_closure_before = sprintf("%.2f", b[["prepared"]] / b[["closure"]]),
    prep_vs_closure_after = sprintf("%.2f", a[["prepared"]] / a[["closure"]]),
    after_values_equal_closure = a[["v1"]] == a[["v3"]] && a[["v2"]] == a[["v3"]],
    max_rel_change = sprintf("%.1e", max(abs(a[c("v1", "v2")] - b[c("v1", "v2")]) /
                                       abs(b[c("v1", "v2")]))))
  unlink(data)
}
cat("one twoStateLogLik() call (ms), root \"equal\": before =", before, " after =", after, "\n")
print(do.call(rbind, rows), row.names = FALSE)
