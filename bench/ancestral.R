# Time of the exact ancestral summaries (node posteriors and expected changes
# per branch) against the pruning log-likelihood alone, by number of tips.
# Goal: under a second for 10,000 tips.
library(morvathen)
timeIt <- function(f, reps) {
  t0 <- proc.time()[["elapsed"]]
  for (i in seq_len(reps)) f()
  (proc.time()[["elapsed"]] - t0) / reps
}
rows <- list()
for (n in c(100, 1000, 10000, 100000)) {
  set.seed(n)
  phy <- ape::reorder.phylo(ape::rtree(n, br = stats::rexp), "pruningwise")
  edge <- phy$edge; storage.mode(edge) <- "integer"
  x <- sample(c(0L, 1L, -1L), n, replace = TRUE, prob = c(0.45, 0.45, 0.1))
  reps <- max(1, 20000 %/% n)
  tAnc <- timeIt(function() .Call("morvathen_twoStateAncestral", edge, x, phy$edge.length,
                                  1.2, 0.9, c(0.5, 0.5), PACKAGE = "morvathen"), reps)
  tLik <- timeIt(function() .Call("morvathen_twoStatePhyloLogLikelihood", edge, x,
                                  phy$edge.length, 1.2, 0.9, c(0.5, 0.5),
                                  PACKAGE = "morvathen"), reps)
  rows[[length(rows) + 1]] <- data.frame(tips = n, ancestral_s = signif(tAnc, 3),
                                         logLik_s = signif(tLik, 3),
                                         ratio = round(tAnc / tLik, 1))
}
print(do.call(rbind, rows), row.names = FALSE)
