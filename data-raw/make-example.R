# Makes the example data shipped in data/: a sample of 25 trees of 100 tips
# around one "true" tree, and a binary trait simulated on the true tree at
# known rates.  Run from the package's top folder:
#   Rscript data-raw/make-example.R
#
# The true tree is a coalescent tree (ape::rcoal) scaled to a root height of
# 10 time units.  Each tree of the sample is rebuilt from the true tree's
# patristic distances, every distance multiplied by its own log-normal error
# (sd 0.15 on the log scale), by average-linkage clustering (UPGMA), and
# scaled back to the true root height: the trees differ from the truth and
# from each other in topology and branch lengths, as trees from a posterior
# or bootstrap sample would.  The trait is drawn on the true tree under the
# two-state chain with rate0to1 = 0.4 and rate1to0 = 0.6, the root state from
# the stationary distribution (0.6, 0.4), every branch's history simulated
# exactly (exponential waiting times).  Three tips are then set to NA
# (state unknown).

library(ape)

set.seed(20240611)
nTips <- 100L
nTrees <- 25L
height <- 10
rates <- c(rate0to1 = 0.4, rate1to0 = 0.6)

trueTree <- rcoal(nTips)
trueTree$edge.length <- trueTree$edge.length * height / max(node.depth.edgelength(trueTree))

perturbed <- function(tree) {
  d <- cophenetic.phylo(tree)
  noise <- matrix(exp(rnorm(length(d), sd = 0.15)), nrow(d))
  noise[lower.tri(noise)] <- t(noise)[lower.tri(noise)]
  diag(noise) <- 1
  tr <- as.phylo(stats::hclust(stats::as.dist(d * noise), method = "average"))
  tr$edge.length <- tr$edge.length * height / max(node.depth.edgelength(tr))
  tr
}
exampleTrees <- do.call(c, lapply(seq_len(nTrees), function(i) perturbed(trueTree)))
exampleTrees <- .uncompressTipLabel(exampleTrees)

# Exact simulation of the chain along the true tree.
simulateTrait <- function(tree, rates) {
  tree <- reorder(tree, "cladewise")
  n <- length(tree$tip.label)
  state <- integer(n + tree$Nnode)
  root <- n + 1L
  state[root] <- as.integer(runif(1) < rates[[1]] / sum(rates))  # stationary P(1)
  for (k in seq_len(nrow(tree$edge))) {
    s <- state[tree$edge[k, 1]]
    left <- tree$edge.length[k]
    repeat {
      wait <- rexp(1, if (s == 0L) rates[[1]] else rates[[2]])
      if (wait >= left) break
      left <- left - wait
      s <- 1L - s
    }
    state[tree$edge[k, 2]] <- s
  }
  setNames(state[seq_len(n)], tree$tip.label)
}
exampleTrait <- simulateTrait(trueTree, rates)
exampleTrait[sample(names(exampleTrait), 3)] <- NA
exampleTrait <- exampleTrait[sort(names(exampleTrait))]

cat("trait:", table(exampleTrait, useNA = "ifany"), "\n")
cat("topological distances to the true tree:", suppressWarnings(
    summary(sapply(exampleTrees, dist.topo, trueTree))), "\n")

save(exampleTrees, file = "data/exampleTrees.rda", compress = "xz")
save(exampleTrait, file = "data/exampleTrait.rda", compress = "xz")
