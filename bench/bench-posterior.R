# posteriorRates(): time on tree samples, and figures on hard cases.
#
# 1. Seconds for 1, 10 and 100 trees of 100 tips (the bench tree with its
#    branch lengths scaled by lognormal factors, seeded; the trait simulated
#    on the first), the default prior and tolerance; and the bony fishes'
#    spawning mode with defaults and with the vague prior c(0.001, 0.001).
# 2. Hard cases against references: the vague prior on the bony fishes (log
#    evidence -36.796 and P(rate0to1 < 1e-300) 0.367 from a long run of the
#    mixed sampler and the 1-D strip integrals), the ladders with an
#    alternating trait (a midpoint sum on a tensor mesh with the strips at
#    rate 0), and no data under extreme priors (the prior itself).
#
# Set MORVATHEN_BENCH_LIB to a library to time another build of the package.

lib <- Sys.getenv("MORVATHEN_BENCH_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
options(morvathen.bench.child = TRUE)
source(file.path("bench", "bench-common.R"))
scriptHeader("posteriorRates() on tree samples and hard cases")

base <- benchTree(100L)
trait <- simulateTrait(base)
set.seed(7)
sampleTrees <- lapply(1:100, function(i) {
  tr <- base
  tr$edge.length <- tr$edge.length * exp(rnorm(length(tr$edge.length), 0, 0.2))
  tr
})
class(sampleTrees) <- "multiPhylo"
data("bonyfish.tree", "bonyfish.data", package = "phytools", envir = environment())
spawning <- setNames(bonyfish.data$spawning_mode, rownames(bonyfish.data))

rows <- list()
timeOne <- function(label, f) {
  t <- timeCalls(f, reps = 3L)
  post <- suppressMessages(f())
  rows[[length(rows) + 1L]] <<- data.frame(case = label, seconds = sprintf("%.3f", t$median),
                                           nodes = nrow(post$grid),
                                           logEvidence = sprintf("%.4f", post$logEvidence),
                                           converged = post$converged, stringsAsFactors = FALSE)
}
for (k in c(1L, 10L, 100L)) {
  trees <- if (k == 1L) sampleTrees[[1L]] else sampleTrees[seq_len(k)]
  timeOne(sprintf("%d tree%s of 100 tips", k, if (k > 1L) "s" else ""),
          function() suppressMessages(posteriorRates(trees, trait)))
}
timeOne("bony fishes, spawning, defaults", function() suppressMessages(posteriorRates(bonyfish.tree, spawning)))
timeOne("bony fishes, spawning, prior c(0.001, 0.001)",
        function() suppressMessages(posteriorRates(bonyfish.tree, spawning, prior = c(0.001, 0.001))))
cat("\n1. Seconds (median of 3) of posteriorRates()\n")
printTable(do.call(rbind, rows))

# ---- 2. hard cases ---------------------------------------------------------------
if (!exists(".logRateFloor", asNamespace("morvathen"))) {
  cat("\n(the hard cases need the strips below the box; skipped for this build)\n")
} else {
  ns <- asNamespace("morvathen")
  ladder <- function(n) {
    t <- ape::stree(n, "left")
    t$edge.length <- rep(0.01, nrow(t$edge))
    t
  }
  meshEvidence <- function(tree, x, root, prior, hi) {
    edges <- c(seq(-700, -20, by = 2), seq(-19.9, -5, by = 0.1), seq(-5, hi, length.out = 400))
    mid <- (edges[-1] + edges[-length(edges)]) / 2
    lp <- function(s, r) dgamma(exp(mid), s, r, log = TRUE) + mid + log(diff(edges))
    sample <- ns$.coreTreeSample(tree)
    lay <- ns$.gridLayout(sample, ns$.coreTraitSample(x, sample), ns$.rootSpec(root))
    g <- expand.grid(i = seq_along(mid), j = seq_along(mid))
    lp0 <- lp(prior[1], prior[2])
    lp1 <- lp(prior[3], prior[4])
    inBox <- ns$.callLogLikGrid(lay, exp(mid[g$i]), exp(mid[g$j])) + lp0[g$i] + lp1[g$j]
    G0 <- pgamma(exp(-700), prior[1], prior[2], log.p = TRUE)
    G1 <- pgamma(exp(-700), prior[3], prior[4], log.p = TRUE)
    s0 <- ns$.callLogLikGrid(lay, rep(0, length(mid)), exp(mid)) + G0 + lp1
    s1 <- ns$.callLogLikGrid(lay, exp(mid), rep(0, length(mid))) + lp0 + G1
    all <- c(inBox, s0, s1)
    top <- max(all)
    w <- exp(all - top)
    greater <- c(mid[g$i] > mid[g$j], rep(FALSE, length(mid)), rep(TRUE, length(mid)))
    c(logZ = top + log(sum(w)), greater = sum(w[greater]) / sum(w))
  }
  hard <- list()
  vague <- suppressMessages(posteriorRates(bonyfish.tree, spawning, prior = c(0.001, 0.001)))
  below <- 1 - summary(vague, above = 1e-300)$statistics[1, "P(> 1e-300)"]
  hard[[1]] <- data.frame(case = "bony fishes, c(0.001, 0.001)", quantity = "log evidence; P(rate0to1 < 1e-300)",
                          grid = sprintf("%.4f; %.4f", vague$logEvidence, below),
                          reference = "-36.796; 0.367 (sampler 0.365)", stringsAsFactors = FALSE)
  for (cs in list(list(n = 60L, root = "equal"), list(n = 250L, root = "equal"),
                  list(n = 300L, root = "fitzjohn"))) {
    tr <- ladder(cs$n)
    x <- setNames(rep(0:1, length.out = cs$n), tr$tip.label)
    t0 <- now()
    post <- suppressMessages(posteriorRates(tr, x, prior = c(0.001, 1000), root = cs$root))
    secs <- now() - t0
    ref <- meshEvidence(tr, x, cs$root, c(0.001, 1000, 0.001, 1000), post$quadrature$box[2])
    hard[[length(hard) + 1L]] <- data.frame(
      case = sprintf("ladder %d tips, %s root (%.2f s)", cs$n, cs$root, secs),
      quantity = "log evidence; P(rate0to1 > rate1to0)",
      grid = sprintf("%.4f; %.5f", post$logEvidence, with(post$grid, sum(weight[rate0to1 > rate1to0]))),
      reference = sprintf("%.4f; %.5f", ref[["logZ"]], ref[["greater"]]), stringsAsFactors = FALSE)
  }
  tree6 <- ape::read.tree(text = "((a:0.4,b:0.9):0.7,((c:0.3,d:0.3):0.5,(e:1.1,f:0.2):0.6):0.3);")
  none <- setNames(rep(NA, 6), letters[1:6])
  for (prior in list(c(1e-10, 1e-10), c(1e3, 1), c(1, 1e-8), c(1, 1e8))) {
    post <- suppressMessages(posteriorRates(tree6, none, prior = prior))
    hard[[length(hard) + 1L]] <- data.frame(
      case = sprintf("no data, prior c(%s)", paste(format(prior), collapse = ", ")),
      quantity = "log evidence; mean rate0to1",
      grid = sprintf("%.2g; %.6g", post$logEvidence, summary(post)$statistics$mean[1]),
      reference = sprintf("0; %.6g", prior[1] / prior[2]), stringsAsFactors = FALSE)
  }
  cat("\n2. Hard cases against references\n")
  printTable(do.call(rbind, hard))
}
