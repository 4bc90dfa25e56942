# Where the time of the posterior's quadrature goes, and what the trees'
# evidences of the mixed kernel cost against a default run.
#
# 1. posteriorRates()' quadrature (.posteriorQuadrature()) with the default
#    prior on 1, 10 and 100 trees (one tree scaled 0.6 to 1.5) of 100 and
#    1000 tips and on the bony-fish tree (phytools, spawning mode): seconds
#    in all, in the search for the seeds, in the pruning passes (the calls
#    of the compiled grid) and in the R bookkeeping of the rectangles; the
#    nodes per tree, the refinement rounds, at posteriorRates()' tolerance
#    1e-4 and at the evidences' 1e-3.
# 2. A default sampleRates() run (10,000 iterations, check = FALSE) on 10 and
#    100 trees of 1000 tips against the evidences it computes first.
# Goal: on 100 trees of 1000 tips the evidences take at most about as long
# as the run.

options(morvathen.bench.child = TRUE)
source(file.path("bench", "bench-common.R"))
scriptHeader("The quadrature of the posterior: where its time goes; the trees' evidences")

ns <- asNamespace("morvathen")
clock <- new.env()
counted <- function(name, what) {
  original <- get(name, envir = ns)
  wrapper <- function(...) {
    started <- now()
    on.exit(clock[[what]] <- clock[[what]] + now() - started)
    original(...)
  }
  unlockBinding(name, ns)
  assign(name, wrapper, envir = ns)
  invisible(original)
}
counted(".gridLogLik", "passes")
counted(".rectIntegrals", "rects")
counted(".posteriorSeeds", "seeds")

layoutOf <- function(trees, x) {
  sample <- ns$.coreTreeSample(trees, "trees")
  trait <- ns$.coreTraitSample(x, sample)
  prior <- ns$.priorValues(ns$.resolvePrior(NULL, sample))
  layout <- ns$.gridLayout(sample, trait, ns$.rootSpec("equal", levels = trait$levels))
  layout$threads <- defaultThreads()
  list(layout = layout, prior = prior, sample = sample)
}
scaled <- function(tree, nT) {
  if (nT == 1L) return(tree)
  out <- lapply(seq(0.6, 1.5, length.out = nT), function(s) {
    t <- tree
    t$edge.length <- t$edge.length * s
    t
  })
  class(out) <- "multiPhylo"
  out
}

cases <- list()
for (n in c(100L, 1000L)) {
  case <- benchCase(n)
  for (nT in c(1L, 10L, 100L)) {
    cases[[sprintf("%d tips x %d trees", n, nT)]] <- list(trees = scaled(case$tree, nT), x = case$trait)
  }
}
if (hasPeer("phytools")) {
  e <- new.env()
  utils::data("bonyfish.tree", "bonyfish.data", package = "phytools", envir = e)
  cases[["bony fishes, spawning"]] <- list(
    trees = e$bonyfish.tree,
    x = stats::setNames(e$bonyfish.data$spawning_mode, rownames(e$bonyfish.data)))
}

rows <- list()
for (name in names(cases)) {
  L <- layoutOf(cases[[name]]$trees, cases[[name]]$x)
  for (tol in c(1e-4, 1e-3)) {
    for (k in c("passes", "rects", "seeds")) clock[[k]] <- 0
    started <- now()
    q <- ns$.posteriorQuadrature(L$layout, L$prior, tol, 2e5)
    total <- now() - started
    rows[[length(rows) + 1L]] <- data.frame(
      case = name, tolerance = tol, seconds = sprintf("%.2f", total),
      seeds = sprintf("%.2f", clock$seeds), passes = sprintf("%.2f", clock$passes - 0),
      bookkeeping = sprintf("%.2f", clock$rects), nodes = q$evaluations,
      rectangles = nrow(q$rects), error = signif(q$error, 2), stringsAsFactors = FALSE)
  }
}
cat(sprintf("\n1. The quadrature (%d threads; `passes` includes the seeds' own passes)\n",
            defaultThreads()))
printTable(do.call(rbind, rows))

rows <- list()
case <- benchCase(1000L)
for (nT in c(10L, 100L)) {
  trees <- scaled(case$tree, nT)
  L <- layoutOf(trees, case$trait)
  started <- now()
  z <- ns$.treeLogEvidences(L$layout, L$prior)
  evidences <- now() - started
  started <- now()
  run <- suppressMessages(sampleRates(trees, case$trait, seed = 1, check = FALSE, progress = FALSE))
  total <- now() - started
  rows[[length(rows) + 1L]] <- data.frame(
    trees = nT, tips = 1000L, evidences = sprintf("%.1f s", evidences),
    run_with_evidences = sprintf("%.1f s", total),
    evidences_share = sprintf("%.0f%%", 100 * evidences / total), stringsAsFactors = FALSE)
}
cat(sprintf("\n2. A default sampleRates() run (%d threads) against its trees' evidences\n",
            defaultThreads()))
printTable(do.call(rbind, rows))
