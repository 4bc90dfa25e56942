# The time countTransitions() predicts for a count distribution (the figure
# of its message before a long run) against the time the call takes.
#
# Run from the package root with the package installed, e.g.
#   Rscript -e '.libPaths(c(".lib", .libPaths()))' -e 'source("bench/bench-count-estimate.R")'
#
# Cases: coalescent trees of n = 1000 to 100,000 tips (depth 1, total branch
# length L) with a trait simulated at rates (r, 1.5 r), r L = 0.05 n and
# 0.3 n (0.6 r L changes of each kind expected); a ladder
# of 12 tips whose 22 branches are all of length 10 to 3000 at rates (0.7,
# 1.1) (tens to tens of thousands of changes on few branches); the bony
# fishes' spawning mode at its fitted rates (phytools, where installed).
# MORVATHEN_ESTIMATE_MILLION=1 adds the tree of 2^20 tips of
# bench-million.R on one thread and on defaultThreads().
#
# Columns: the mean and sd of the count, the chosen maxCount, the call's
# seconds (one run, default maxCount, progress off), the seconds the old
# estimate gave (2e-7 s per count up to the reach, per branch) and the
# seconds the estimate gives now, and the ratio of the latter to the time.

suppressPackageStartupMessages({library(morvathen); library(ape)})
options(width = 200)
ns <- asNamespace("morvathen")

simulateTips <- function(tree, a, b) {
  tr <- ape::reorder.phylo(tree, "cladewise")
  n <- ape::Ntip(tr)
  state <- integer(n + tr$Nnode)
  state[n + 1L] <- as.integer(runif(1) < a / (a + b))
  u <- runif(nrow(tr$edge))
  e <- exp(-(a + b) * tr$edge.length)
  for (i in seq_len(nrow(tr$edge))) {
    p1 <- if (state[tr$edge[i, 1L]] == 0L) a * (1 - e[i]) / (a + b) else (a + b * e[i]) / (a + b)
    state[tr$edge[i, 2L]] <- as.integer(u[[i]] < p1)
  }
  stats::setNames(state[seq_len(n)], tr$tip.label)
}

row <- function(label, tree, x, rates, threads = 1L) {
  t0 <- proc.time()[["elapsed"]]
  res <- suppressMessages(countTransitions(tree, x, rates, threads = threads, progress = FALSE))
  seconds <- proc.time()[["elapsed"]] - t0
  N <- attr(res, "maxCount")
  m <- sum(res$count * res$probability)
  s <- sqrt(sum((res$count - m)^2 * res$probability))
  nEdges <- nrow(tree$edge)
  lambda <- max(rates) * sum(tree$edge.length) + ape::Ntip(tree)
  reach <- min(N, lambda + 10 * sqrt(lambda) + 50)
  old <- 2e-7 * (reach + 1) * nEdges
  now <- ns$.countSeconds(ns$.coreTreeSample(tree), 1L, rates[[1L]], rates[[2L]], reach, threads)
  data.frame(case = label, tips = ape::Ntip(tree), threads = threads, mean = round(m, 1),
             sd = round(s, 1), maxCount = N, seconds = round(seconds, 3),
             old_estimate = signif(old, 3), estimate = signif(now, 3),
             estimate_vs_time = round(now / seconds, 2))
}

set.seed(1)
rows <- list()
for (n in c(1000, 10000, 100000)) {
  tr <- ape::rcoal(n)
  tr$edge.length <- tr$edge.length / max(ape::node.depth.edgelength(tr))
  for (perTip in c(0.05, 0.3)) {
    r <- perTip * n / sum(tr$edge.length) * c(1, 1.5)
    rows[[length(rows) + 1L]] <- row(sprintf("coalescent, rate0to1 L = %g n", perTip), tr,
                                     simulateTips(tr, r[1], r[2]), r)
  }
}
for (len in c(10, 100, 1000, 3000)) {
  tw <- ape::stree(12, "left")
  tw$edge.length <- rep(len, nrow(tw$edge))
  rows[[length(rows) + 1L]] <- row(sprintf("12-tip ladder, branches %g", len), tw,
                                   stats::setNames(rep(0:1, 6), tw$tip.label), c(0.7, 1.1))
}
if (requireNamespace("phytools", quietly = TRUE)) {
  data(bonyfish.tree, package = "phytools", envir = environment())
  data(bonyfish.data, package = "phytools", envir = environment())
  bx <- stats::setNames(bonyfish.data$spawning_mode, rownames(bonyfish.data))
  rows[[length(rows) + 1L]] <- row("bony fishes, spawning mode", bonyfish.tree, bx,
                                   stats::coef(fitTwoState(bonyfish.tree, bx)))
}
if (nzchar(Sys.getenv("MORVATHEN_ESTIMATE_MILLION"))) {
  set.seed(20)
  big <- ape::rtree(2^20)
  big$edge.length <- big$edge.length / max(ape::node.depth.edgelength(big))
  bx <- simulateTips(big, 0.5, 0.8)
  r <- stats::coef(fitTwoState(big, bx))
  for (th in unique(c(1L, defaultThreads()))) {
    rows[[length(rows) + 1L]] <- row("rtree 2^20, depth 1", big, bx, r, th)
  }
}
print(do.call(rbind, rows), row.names = FALSE)
