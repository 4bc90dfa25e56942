# The cost of running the Gibbs sampler in chunks (for the progress bar and
# interrupts) against one call of the core, and the time of several chains
# one after another against a local cluster.
#
# Run from the package root with the package installed, e.g.
#   Rscript -e '.libPaths(c(".lib", .libPaths()))' -e 'source("bench/chains.R")'
library(morvathen)
ns <- asNamespace("morvathen")
elapsed <- function(code) {
  t0 <- proc.time()[["elapsed"]]
  force(code)
  proc.time()[["elapsed"]] - t0
}
best <- function(f, reps = 3) min(vapply(seq_len(reps), function(i) elapsed(f()), 0))

# A random tree sample of `nTrees` trees of `nTips` tips and a trait on it.
sampleData <- function(nTrees, nTips) {
  set.seed(nTrees + nTips)
  trees <- ape::rmtree(nTrees, nTips, rooted = TRUE)
  x <- stats::setNames(stats::rbinom(nTips, 1, 0.5), trees[[1]]$tip.label)
  sample <- ns$.coreTreeSample(trees, "trees")
  trait <- ns$.coreTraitSample(x, sample)
  list(trees = trees, x = x,
       data = ns$.gibbsData(sample, trait, c(0.5, 0.5), c(1, 1, 1, 1)))
}

cat("Chunked runs (default chunks, with and without the bar) against one call of the core\n",
    "(best of 3)\n")
rows <- list()
for (cfg in list(c(25, 100, 20000), c(1000, 200, 20000), c(5000, 50, 40000))) {
  d <- sampleData(cfg[1], cfg[2])
  n <- as.integer(cfg[3])
  one <- best(function() ns$.runChain(d$data, c(1, 1), n, 0L, 10L, seed = 1, chunkSize = n))
  chunked <- best(function() ns$.runChain(d$data, c(1, 1), n, 0L, 10L, seed = 1))
  sinkTo <- file(tempfile(), "w")
  sink(sinkTo, type = "message")
  withBar <- best(function() {
    bar <- ns$.progressBar(TRUE, n)
    on.exit(bar$close())
    ns$.runChain(d$data, c(1, 1), n, 0L, 10L, seed = 1,
                 onChunk = function(done, total) bar$update(done))
  })
  sink(type = "message")
  close(sinkTo)
  rows[[length(rows) + 1L]] <- data.frame(
    trees = cfg[1], tips = cfg[2], iterations = n, chunk = ns$.chunkSize(n, cfg[1]),
    oneCall_s = round(one, 3), chunked_s = round(chunked, 3), withBar_s = round(withBar, 3),
    overhead_pct = round(100 * (max(chunked, withBar) - one) / one, 1))
}
print(do.call(rbind, rows), row.names = FALSE)

cat("\nFour chains of 40000 iterations (25 trees of 100 tips): one after another, and on a",
    "local cluster\n")
d <- sampleData(25, 100)
run <- function(...) sampleRates(d$trees, d$x, iterations = 40000, burnIn = 0, thin = 10,
                                 chains = 4, seed = 1, progress = FALSE, ...)
rows <- list(data.frame(workers = 0, seconds = round(elapsed(run()), 2)))
for (w in c(2, 4)) {
  if (parallel::detectCores() < w) next
  cl <- parallel::makeCluster(w)
  invisible(run(cluster = cl))  # loads the package on the workers
  rows[[length(rows) + 1L]] <- data.frame(workers = w, seconds = round(elapsed(run(cluster = cl)), 2))
  parallel::stopCluster(cl)
}
print(do.call(rbind, rows), row.names = FALSE)
