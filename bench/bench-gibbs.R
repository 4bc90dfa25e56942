# Gibbs iterations per second of morvathen_twoStatePhyloGibbsSampler, and the
# cost per branch per iteration, on trees of 100, 1000 and 10,000 tips.
#
# Each run: one tree (the sampler's tree sample holds just that tree), the
# trait simulated on it, root distribution (0.6, 0.4), the chain started at
# the simulating rates with gamma(1, 1) priors on both rates, every iteration
# recorded (burn-in 0, thinning 1).  One iteration is one stochastic mapping
# of the tree plus two gamma draws.  A run lasts at least 0.2 s; the time per
# iteration is the median over the runs, and the cost per branch per iteration
# is that divided by the number of edges.  Both tree shapes are scaled to
# depth 1: ape::rcoal (many short branches near the tips) and ape::rtree
# (uniform branch lengths before scaling).  A last row runs a sample of 10
# trees of 1000 tips (one picked at random in every iteration).

options(morvathen.bench.child = TRUE)
source(file.path("bench", "bench-common.R"))

scriptHeader("Gibbs sampler of the two rates: iterations per second")

gibbsRun <- function(cores, iterations) {
  edges <- cores[[1]]$nEdges
  tips <- cores[[1]]$nTips
  edgeArray <- unlist(lapply(cores, function(cr) as.vector(cr$edge)), use.names = FALSE)
  branchLengths <- vapply(cores, function(cr) cr$lengths, numeric(edges))
  tipStates <- vapply(cores, function(cr) cr$tips, integer(tips))
  dims <- c(edges, 2L, length(cores))
  function() {
    .Call("morvathen_twoStatePhyloGibbsSampler", edgeArray, dims,
          matrix(branchLengths, edges), benchRoot, matrix(tipStates, tips),
          benchRates[[1]], benchRates[[2]], 1, 1, 1, 1, as.integer(iterations), 0L, 1L,
          PACKAGE = "morvathen")
  }
}

if (!hasEntry("morvathen_twoStatePhyloGibbsSampler")) {
  cat("morvathen_twoStatePhyloGibbsSampler is not in this build\n")
} else {
  rows <- list()
  measure <- function(label, n, cores) {
    probe <- gibbsRun(cores, 50L)
    t0 <- now()
    probe()
    perIter <- (now() - t0) / 50
    iters <- max(50L, as.integer(ceiling(0.2 / max(perIter, 1e-9))))
    run <- gibbsRun(cores, iters)
    set.seed(3L)
    t <- timeCalls(run, reps = if (benchQuick()) 3L else 7L, minBlock = 0)
    trace <- run()
    perIter <- t$median / iters
    edges <- cores[[1]]$nEdges
    data.frame(tree = label, tips = n, trees = length(cores), edges = edges,
               iterations = iters, runs = t$reps, per_iteration = fmtTime(perIter),
               iterations_per_s = fmtRatio(1 / perIter),
               ns_per_branch_iteration = sprintf("%.1f", perIter / edges * 1e9),
               mean_rate0to1 = signif(mean(trace[, 4]), 3), mean_rate1to0 = signif(mean(trace[, 5]), 3),
               mean_changes = signif(mean(trace[, 6] + trace[, 7]), 3),
               goal_150ns = if (perIter / edges * 1e9 < 150) "met" else "missed",
               stringsAsFactors = FALSE)
  }
  for (kind in c("rcoal", "rtree")) {
    for (n in benchTipCounts()) {
      rows[[length(rows) + 1L]] <- measure(kind, n, list(benchCase(n, kind)$core))
    }
  }
  trait1000 <- benchCase(1000L)$trait
  sample10 <- lapply(seq_len(10L), function(i) {
    coreLayout(benchTree(1000L, "rcoal", seed = 1000L + i), trait1000)
  })
  rows[[length(rows) + 1L]] <- measure("rcoal x10", 1000L, sample10)
  cat("\nrates start at (", benchRates[[1]], ", ", benchRates[[2]],
      "), gamma(1, 1) priors; medians; goal: under 150 ns per branch per iteration\n", sep = "")
  printTable(do.call(rbind, rows))
}
