# State probabilities along the branches of hidden-rate and trait-pair fits:
# time per call (bony fish, 90 tips; a simulated tree of 1000 tips), the
# two-state function beside the one-class model it equals, and phytools'
# make.simmap() on the same chain, whose mappings' state frequencies at the
# branches' midpoints estimate what the call gives exactly.
# Run: Rscript bench/bench-markov-branches.R  (after make lib)
.libPaths(c(".lib", .libPaths()))
options(width = 200)
suppressPackageStartupMessages({ library(morvathen); library(phytools) })
data(bonyfish.tree); data(bonyfish.data)
fish <- bonyfish.tree
fx <- setNames(as.character(bonyfish.data$spawning_mode), rownames(bonyfish.data))
fy <- setNames(as.character(bonyfish.data$paternal_care), rownames(bonyfish.data))

set.seed(1000)
big <- ape::rcoal(1000)
big$edge.length <- big$edge.length * 100 / max(ape::node.depth.edgelength(big))
bx <- ape::rTraitDisc(big, model = "ARD", rate = c(0.02, 0.03), states = c("a", "b"))
by <- ape::rTraitDisc(big, model = "ARD", rate = c(0.03, 0.02), states = c("u", "v"))
bx <- setNames(as.character(bx), names(bx))
by <- setNames(as.character(by), names(by))

cases <- list(
  list(data = "bony fish, 90 tips", tree = fish, x = fx, y = fy),
  list(data = "simulated, 1000 tips", tree = big, x = bx, y = by))
nsim <- 100

# The state at the midpoint of every branch in every mapping: the share of
# mappings in each state, branches x states.
midpointShares <- function(maps, tree, states) {
  mid <- tree$edge.length / 2
  at <- vapply(unclass(maps), function(tr) {
    vapply(seq_along(tr$maps), function(i) {
      m <- tr$maps[[i]]
      names(m)[findInterval(mid[i], c(0, cumsum(m)), rightmost.closed = TRUE)]
    }, "")
  }, character(nrow(tree$edge)))
  t(apply(at, 1, function(v) table(factor(v, levels = states)) / length(v)))
}

# Seconds per call of f: the best of 5 blocks of calls lasting 0.1 s or more.
timeOf <- function(f) {
  n <- 1L
  repeat {
    t <- system.time(for (i in seq_len(n)) f())[["elapsed"]]
    if (t >= 0.1) break
    n <- n * 4L
  }
  min(t, vapply(1:4, function(i) system.time(for (j in seq_len(n)) f())[["elapsed"]], 0)) / n
}

rows <- list()
for (cs in cases) {
  fits <- list(
    `hidden rates, 2 classes` = fitHiddenRates(cs$tree, cs$x, rateClasses = 2),
    `hidden rates, 1 class` = fitHiddenRates(cs$tree, cs$x, rateClasses = 1, starts = 2),
    `pair, dependent` = fitTraitPair(cs$tree, cs$x, cs$y, model = "dependent"))
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    t20 <- timeOf(function() branchStateProbabilities(fit, points = 20))
    t100 <- timeOf(function() branchStateProbabilities(fit, points = 100))
    two <- NA_real_
    if (nm == "hidden rates, 1 class") {
      two <- timeOf(function() branchStateProbabilities(cs$tree, cs$x, coef(fit), points = 100))
    }
    # phytools: nsim mappings on the same chain and root, the shares at the
    # branches' midpoints against the exact probabilities there.
    bp <- branchStateProbabilities(fit, points = 3)
    exact <- bp$probabilities[seq(2L, nrow(bp$probabilities), by = 3L), , drop = FALSE]
    Q <- fit$Q
    dimnames(Q) <- list(fit$states, fit$states)
    tips <- fit$data$tipRows
    colnames(tips) <- fit$states
    set.seed(2)
    tPhy <- system.time(suppressMessages(utils::capture.output(
      ph <- make.simmap(cs$tree, tips, Q = Q, pi = fit$rootDistribution, nsim = nsim,
                        message = FALSE))))[["elapsed"]]
    shares <- midpointShares(ph, cs$tree, fit$states)
    se <- sqrt(exact * (1 - exact) / nsim)
    z <- abs(shares - exact) / pmax(se, 1e-12)
    rows[[length(rows) + 1L]] <- data.frame(
      data = cs$data, model = nm, states = length(fit$states),
      `ours, 20 points (ms)` = round(1000 * t20, 2), `ours, 100 points (ms)` = round(1000 * t100, 2),
      `two-state fn, 100 points (ms)` = round(1000 * two, 2),
      `phytools make.simmap, 100 maps (s)` = round(tPhy, 2),
      `phytools max |share - exact|` = round(max(abs(shares - exact)), 3),
      `share of midpoints within 3 se` = round(mean(z[se > 0] <= 3), 3),
      check.names = FALSE)
  }
}
cat("State probabilities along the branches: our exact call against", nsim,
    "phytools mappings on the same chain\n\n")
print(do.call(rbind, rows), row.names = FALSE)
