# Node states and stochastic mappings of hidden-rate and trait-pair fits on
# the bony-fish data: time per call, the mappings' mean changes per kind
# against the exact expectation (the derivative of the log-likelihood in a
# counter on each kind), and phytools' make.simmap() on the same chain.
# Run: Rscript bench/bench-markov-states.R  (after make lib)
.libPaths(c(".lib", .libPaths()))
suppressPackageStartupMessages({ library(morvathen); library(phytools) })
data(bonyfish.tree); data(bonyfish.data)
tree <- bonyfish.tree
x <- setNames(bonyfish.data$spawning_mode, rownames(bonyfish.data))
y <- setNames(bonyfish.data$paternal_care, rownames(bonyfish.data))
fits <- list(hidden = fitHiddenRates(tree, x), dependent = fitTraitPair(tree, x, y, "dependent"))
nsim <- 200

# The exact posterior mean of the changes i -> j: d log L / dz at z = 1.
exactCount <- function(fit, i, j) {
  Q <- fit$Q
  w <- fit$rootDistribution
  rows <- fit$data$tipRows
  logL <- function(z) {
    G <- Q
    G[i, j] <- Q[i, j] * z
    po <- ape::reorder.phylo(tree, "postorder")
    n <- length(tree$tip.label)
    L <- matrix(1, n + tree$Nnode, nrow(Q))
    L[seq_len(n), ] <- rows[tree$tip.label, ]
    s <- 0
    for (e in seq_len(nrow(po$edge))) {
      L[po$edge[e, 1L], ] <- L[po$edge[e, 1L], ] *
        drop(morvathen:::.expmPade(G * po$edge.length[e]) %*% L[po$edge[e, 2L], ])
      m <- max(L[po$edge[e, 1L], ])
      L[po$edge[e, 1L], ] <- L[po$edge[e, 1L], ] / m
      s <- s + log(m)
    }
    log(sum(w * L[n + 1L, ])) + s
  }
  (logL(1 + 1e-6) - logL(1 - 1e-6)) / 2e-6
}

timing <- list()
for (nm in names(fits)) {
  fit <- fits[[nm]]
  tAnc <- system.time(for (r in 1:20) anc <- ancestralStates(fit))[["elapsed"]] / 20
  set.seed(1)
  tMap <- system.time(maps <- simulateMappings(fit, nsim = nsim))[["elapsed"]]
  st <- attr(maps, "statistics")
  cells <- which(fit$index > 0, arr.ind = TRUE)
  tab <- data.frame(change = paste0(fit$states[cells[, 1]], "->", fit$states[cells[, 2]]))
  tab$exact <- apply(cells, 1, function(c) exactCount(fit, c[1], c[2]))
  tab$mapped <- vapply(tab$change, function(k) mean(st[[k]]), 0)
  tab$se <- vapply(tab$change, function(k) sd(st[[k]]) / sqrt(nsim), 0)
  tab$z <- round((tab$mapped - tab$exact) / pmax(tab$se, 1e-12), 2)
  cat("\n==", nm, "model: mean changes of", nsim, "mappings against the exact means\n")
  print(tab, digits = 4, row.names = FALSE)
  # phytools on the same chain, root and tip data
  Q <- fit$Q
  dimnames(Q) <- list(fit$states, fit$states)
  rows <- fit$data$tipRows
  tPhy <- system.time(suppressMessages(utils::capture.output(
    ph <- make.simmap(tree, rows, Q = Q, pi = fit$rootDistribution, nsim = nsim,
                      message = FALSE))))[["elapsed"]]
  timing[[nm]] <- data.frame(model = nm, states = length(fit$states),
                             ancestralStates_ms = round(1000 * tAnc, 1),
                             mappings_s = tMap, phytools_make.simmap_s = tPhy,
                             changes_ours = round(mean(rowSums(countSimmap(maps)$Tr[, 1, drop = FALSE])), 2),
                             changes_phytools = round(mean(countSimmap(ph)$Tr[, 1]), 2))
}
cat("\n== time (90 tips,", nsim, "mappings)\n")
print(do.call(rbind, timing), row.names = FALSE)
