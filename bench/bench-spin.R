# Repeated short calls on threads: the cost of waking the pool's workers, and
# the short spin of idle workers (options(morvathen.threadSpin)).
#
# Run from the package root with the package installed, e.g.
#   Rscript bench/bench-spin.R .lib spin
#   Rscript bench/bench-spin.R .lib nospin FALSE
# (arguments: library, a label, and optionally the value of
# options(morvathen.threadSpin)).  A sample of 4 coalescent trees of 1000 tips;
# 1000 calls of twoStateLogLik() on it and of its likelihood closure, each
# call one loop over the 4 trees; the wall time and the process's CPU time
# (all threads) per call; then 200 closure calls 1 ms apart (CPU per call:
# what idle workers burn between calls).
args <- commandArgs(TRUE)
if (!length(args)) args <- c(".lib", "default")
.libPaths(c(args[1], .libPaths()))
 suppressPackageStartupMessages({library(morvathen); library(ape)})
if (length(args) > 2) options(morvathen.threadSpin = as.logical(args[3]))
set.seed(1); trs <- c(rcoal(1000), rcoal(1000), rcoal(1000), rcoal(1000)); lab <- trs[[1]]$tip.label
trs <- lapply(trs, function(t) { t$tip.label <- lab; t }); class(trs) <- "multiPhylo"
x <- setNames(sample(c("0","1"), 1000, TRUE), lab)
for (th in c(1, 4)) {
  f <- function() twoStateLogLik(trs, x, c(0.5, 0.8), threads = th)
  ll <- makeTwoStateLogLik(trs, x, threads = th)
  g <- function() ll(c(0.5, 0.8))
  for (i in 1:50) { f(); g() }
  pt <- proc.time(); for (i in 1:1000) f(); d <- proc.time() - pt
  pt2 <- proc.time(); for (i in 1:1000) g(); d2 <- proc.time() - pt2
  pt3 <- proc.time(); for (i in 1:200) { g(); Sys.sleep(0.001) }; d3 <- proc.time() - pt3
  cat(sprintf("%-8s threads %d: twoStateLogLik(4 trees) %.0f us/call (cpu %.0f) | closure %.0f us/call (cpu %.0f) | closure + 1 ms sleep: cpu %.0f us/call\n", args[2], th,
      d[[3]] * 1e3, (d[[1]] + d[[2]]) * 1e3, d2[[3]] * 1e3, (d2[[1]] + d2[[2]]) * 1e3, (d3[[1]] + d3[[2]]) * 1e3 / 200))
}
