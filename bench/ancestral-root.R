# Node-state probabilities of ancestralStates() beside diversitree's
# asr.marginal() on the 50-tip tree of diversitree's own test of the
# two-state model, for each way of weighting the root: the largest
# difference over the internal nodes.  asr.marginal() uses equal root
# weights unless told otherwise, and with ROOT.OBS re-weights the root for
# every node and state it fixes; ancestralStates(root = "fitzjohn") holds the
# weights of the data as observed for all nodes (one joint distribution).
suppressPackageStartupMessages(library(morvathen))
if (!requireNamespace("diversitree", quietly = TRUE)) {
  cat("diversitree is not installed: no comparison\n")
} else {
  suppressPackageStartupMessages(library(diversitree))
  set.seed(3)
  phy <- trees(c(0.1, 0.2, 0.03, 0.06, 0.01, 0.02), "bisse", max.taxa = 50, max.t = Inf,
               x0 = 0)[[1]]
  lik <- make.mk2(phy, phy$tip.state)
  q <- coef(find.mle(lik, c(0.01, 0.02), method = "subplex"))
  n <- length(phy$tip.label)
  ours <- function(root) {
    ancestralStates(phy, phy$tip.state, unname(q), root = root)$nodes$prob1[(n + 1):(2 * n - 1)]
  }
  theirs <- function(...) asr.marginal(lik, q, ...)[2, ]
  rows <- list(
    c("equal", "default (ROOT.FLAT)", max(abs(ours("equal") - theirs()))),
    c("c(0.3, 0.7)", "ROOT.GIVEN, root.p = c(0.3, 0.7)",
      max(abs(ours(c(0.3, 0.7)) - theirs(root = ROOT.GIVEN, root.p = c(0.3, 0.7))))),
    c("fitzjohn", "default (ROOT.FLAT)", max(abs(ours("fitzjohn") - theirs()))),
    c("fitzjohn", "ROOT.OBS", max(abs(ours("fitzjohn") - theirs(root = ROOT.OBS))))
  )
  table <- as.data.frame(do.call(rbind, rows), stringsAsFactors = FALSE)
  names(table) <- c("ancestralStates root", "asr.marginal root", "max |difference|")
  table[[3]] <- signif(as.numeric(table[[3]]), 3)
  cat(sprintf("%d tips, rates q01 = %.4g, q10 = %.4g (diversitree's ML)\n", n, q[[1]], q[[2]]))
  print(table, row.names = FALSE)
}
