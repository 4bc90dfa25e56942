# twoStateLogLik() on a plain tree, a prepared tree and a tree sample, and the
# closure of makeTwoStateLogLik(), against the pruning entry's own arithmetic
# (morvathen_twoStatePhyloLogLikelihood: exp, expm1 and divisions per branch)
# on the same laid-out tree: the largest relative difference over the bony
# fishes in Myr and kyr, unknown tips, tip weights, every root, rates from
# 1e-9 to 50 and simulated trees of 1e3 to 1e5 tips.  Also whether the four
# paths agree bit for bit.
# Rscript bench/bench-loglik-paths.R   (MORVATHEN_BENCH_QUICK=1: to 1e4 tips)
.libPaths(c(".lib", .libPaths()))
suppressPackageStartupMessages(library(morvathen))
ns <- asNamespace("morvathen")
quick <- nzchar(Sys.getenv("MORVATHEN_BENCH_QUICK"))

oldValue <- function(tree, x, rates, rootDistribution) {
  core <- ns$.coreTree(tree)
  trait <- ns$.coreTrait(x, core$tipLabels)
  tips <- if (isTRUE(trait$uncertain)) trait$weights else trait$states
  .Call("morvathen_twoStatePhyloLogLikelihood", core$edge, tips, core$lengths,
        rates[[1]], rates[[2]], rootDistribution, PACKAGE = "morvathen") + trait$logScale
}

cases <- list()
addTree <- function(label, tree, x) cases[[length(cases) + 1L]] <<- list(label = label, tree = tree, x = x)
if (requireNamespace("phytools", quietly = TRUE)) {
  e <- new.env()
  data("bonyfish.tree", "bonyfish.data", package = "phytools", envir = e)
  fish <- e$bonyfish.tree
  spawn <- stats::setNames(as.character(e$bonyfish.data[[1]]), rownames(e$bonyfish.data))
  addTree("bony fishes, Myr", fish, spawn)
  kyr <- fish
  kyr$edge.length <- kyr$edge.length * 1000
  addTree("bony fishes, kyr", kyr, spawn)
  unknown <- spawn
  unknown[seq(1, length(unknown), by = 7)] <- NA
  addTree("bony fishes, Myr, 1/7 unknown", fish, unknown)
  w <- cbind(ifelse(spawn == spawn[1], 0.9, 0.2), ifelse(spawn == spawn[1], 0.1, 0.8))
  rownames(w) <- names(spawn)
  addTree("bony fishes, Myr, tip weights", fish, w)
}
for (n in if (quick) c(1000L, 10000L) else c(1000L, 10000L, 100000L)) {
  set.seed(n)
  tree <- ape::rtree(n)
  x <- stats::setNames(sample(0:1, n, TRUE), tree$tip.label)
  addTree(sprintf("rtree %d", n), tree, x)
  xu <- x
  xu[sample.int(n, n %/% 5)] <- NA
  addTree(sprintf("rtree %d, 1/5 unknown", n), tree, xu)
}
rateSets <- list(c(1e-9, 1e-9), c(1e-9, 2e-9), c(1e-3, 5e-3), c(0.02, 0.01), c(1, 0.5),
                 c(50, 50), c(50, 1e-9))
roots <- list("equal", "stationary", c(0.9, 0.1))

rows <- list()
for (cs in cases) {
  prep <- prepareTree(cs$tree)
  sample <- structure(list(cs$tree, cs$tree), class = "multiPhylo")
  worst <- 0
  same <- TRUE
  for (rates in rateSets) for (root in roots) {
    levels <- ns$.coreTrait(cs$x, ns$.coreTree(cs$tree)$tipLabels)$levels
    rd <- ns$.rootDistribution(root, rates[[1]], rates[[2]], levels = levels)
    old <- oldValue(cs$tree, cs$x, rates, rd)
    plain <- twoStateLogLik(cs$tree, cs$x, rates, root = root)
    prepared <- twoStateLogLik(prep, cs$x, rates, root = root)
    onSample <- twoStateLogLik(sample, cs$x, rates, root = root)
    f <- makeTwoStateLogLik(cs$tree, cs$x, root = root)
    closure <- f(rates)
    v <- c(plain, prepared, onSample, closure)
    worst <- max(worst, abs(v - old) / abs(old))
    same <- same && all(v == closure)
  }
  rows[[length(rows) + 1L]] <- data.frame(case = cs$label, tips = ape::Ntip(cs$tree),
                                          max_rel_diff_old = sprintf("%.1e", worst),
                                          paths_identical = same)
}
cat("twoStateLogLik() paths against the pruning entry's arithmetic;",
    length(rateSets), "rate pairs x", length(roots), "roots per row\n")
print(do.call(rbind, rows), row.names = FALSE)
