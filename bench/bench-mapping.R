# Stochastic mappings per second against phytools::make.simmap, and the exact
# transition-count distribution against the simulation route a phytools user
# takes for the same question (make.simmap with nsim mappings, then
# countSimmap), on the same trees and trait at the same fixed rate matrix and
# root distribution.
#
# Ours, two ways:
#   .Call loop  one morvathen_twoStateSufficientStatistics call per mapping
#               (what a loop in R pays, call overhead included);
#   Gibbs entry morvathen_twoStatePhyloGibbsSampler on the one tree with the
#               rates pinned by gamma priors of shape 1e12 * rate and rate
#               1e12 (the drawn rates stay within about 1e-6 of the fixed
#               ones), time per iteration: one mapping plus two gamma draws.
# phytools: make.simmap(tree, x, Q = Q, pi = root, nsim = k).  The call fits
#   nothing at a fixed Q, but it runs fitMk once to get the conditional
#   likelihoods before drawing the k mappings.  Its cost per mapping is the
#   slope of the call's time in k (calls with k = 1, k = 2 and, where the
#   budget allows, a larger k), so the set-up is not charged to the mappings;
#   the set-up is reported on its own.
# Count distributions: treeConvolve in mode "posterior" for both kinds of
#   change (0-to-1 and 1-to-0), with maxCount large enough that the mass
#   beyond it is below 1e-10, against 1000 simulated mappings and their
#   countSimmap counts (per-mapping times from the runs above, times 1000).
#   At 100 tips the 1000 (quick mode: 200) mappings are drawn, and the total
#   variation distance of their count frequencies from the exact distribution
#   is shown next to that of 1000 of our mappings and to the distance that
#   1000 exact draws have on average (the Monte Carlo floor), with the
#   simulated mean counts' distance from the exact means in standard errors.

options(morvathen.bench.child = TRUE)
source(file.path("bench", "bench-common.R"))

scriptHeader("Stochastic mappings and transition-count distributions: morvathen vs phytools")

rates <- benchRates
Q <- benchQ(rates)
budget <- peerBudget()
tvDraws <- if (benchQuick()) 200L else 1000L
havePhytools <- hasPeer("phytools")
haveMapping <- hasEntry("morvathen_twoStateSufficientStatistics")
haveGibbs <- hasEntry("morvathen_twoStatePhyloGibbsSampler")
haveConvolve <- hasEntry("treeConvolve")

ourMapping <- function(core) {
  .Call("morvathen_twoStateSufficientStatistics", core$edge, core$tips, core$lengths,
        rates[[1]], rates[[2]], benchRoot, PACKAGE = "morvathen")
}

pinnedGibbs <- function(core, iterations) {
  pin <- 1e12
  .Call("morvathen_twoStatePhyloGibbsSampler", as.vector(core$edge),
        c(core$nEdges, 2L, 1L), matrix(core$lengths), benchRoot, matrix(core$tips),
        rates[[1]], rates[[2]], rates[[1]] * pin, pin, rates[[2]] * pin, pin,
        as.integer(iterations), 0L, 1L, PACKAGE = "morvathen")
}

exactCounts <- function(core, maxCount, zeroToOne) {
  exp(as.vector(.Call("treeConvolve", core$edge, core$lengths, core$tips, rates[[1]], rates[[2]],
                      as.integer(maxCount), benchRoot[[1]] / sum(benchRoot), "posterior",
                      as.integer(zeroToOne), PACKAGE = "morvathen")))
}

# maxCount for one kind of change: 10 standard deviations and 10 above the
# mean count of 200 of our mappings (twice the parsimony score plus 10 when
# the mapping entry is missing), raised by half until the posterior mass
# beyond it is below 1e-10.  Returns maxCount and the exact distribution.
chooseMaxCount <- function(core, zeroToOne) {
  if (haveMapping) {
    set.seed(5L)
    draws <- vapply(seq_len(200L), function(i) ourMapping(core)[[if (zeroToOne) 1L else 2L]],
                    numeric(1))
    m <- as.integer(max(20, ceiling(mean(draws) + 10 * stats::sd(draws) + 10)))
  } else {
    m <- max(20L, 2L * fitchScore(core) + 10L)
  }
  repeat {
    p <- exactCounts(core, m, zeroToOne)
    if (1 - sum(p) < 1e-10 || m >= 5000L) return(list(maxCount = m, p = p))
    m <- as.integer(ceiling(1.5 * m))
  }
}

# make.simmap's time per mapping and set-up, and the mappings of its largest
# run.  The set-up is what make.simmap does once before drawing at a fixed Q:
# fitMk(fixedQ = Q, pi, output.liks = TRUE).  The time per mapping is that of
# the largest run less the set-up, over its number of mappings; the number is
# as large as the budget allows (at most 1000), and at least `nsimAtLeast`.
peerSimmap <- function(case, nsimAtLeast = 0L) {
  setup <- timeCalls(function() {
    phytools::fitMk(case$tree, case$trait, fixedQ = Q, pi = benchRoot, output.liks = TRUE)
  }, reps = 3L, budget = budget / 4)$median
  run <- function(k) {
    set.seed(7L)
    t0 <- now()
    maps <- phytools::make.simmap(case$tree, case$trait, Q = Q, pi = benchRoot, nsim = k,
                                  message = FALSE)
    list(time = now() - t0, maps = maps, k = k)
  }
  last <- run(1L)
  spent <- setup + last$time
  k <- min(1000L, floor((budget - spent) / max(last$time - setup, 1e-6)))
  if (nsimAtLeast > 0L) k <- max(k, nsimAtLeast)
  if (k >= 2L) last <- run(as.integer(k))
  maps <- last$maps
  if (!inherits(maps, "multiSimmap")) {
    maps <- list(maps)
    class(maps) <- c("multiSimmap", "multiPhylo")
  }
  tc <- timeCalls(function() phytools::countSimmap(maps, message = FALSE), reps = 3L,
                  budget = budget / 4)
  list(perMapping = max(last$time - setup, 0) / last$k, setup = setup, largest = last$k,
       maps = maps, countPerMapping = tc$median / last$k)
}

totalVariation <- function(exact, draws) {
  m <- length(exact) - 1L
  freq <- tabulate(pmin(draws, m + 1L) + 1L, nbins = m + 2L) / length(draws)
  0.5 * (sum(abs(freq[seq_len(m + 1L)] - exact)) + freq[[m + 2L]] + max(0, 1 - sum(exact)))
}

# The mean total variation distance of `draws` exact draws (Monte Carlo floor).
tvFloor <- function(exact, draws, reps = 400L) {
  set.seed(11L)
  p <- exact / sum(exact)
  mean(replicate(reps, 0.5 * sum(abs(stats::rmultinom(1L, draws, p)[, 1] / draws - p))))
}

mapRows <- list()
countRows <- list()
tvRows <- NULL
goals <- list()
for (kind in c("rcoal", "rtree")) for (n in benchTipCounts()) {
  # The previous peer's mappings would stay live and slow R's garbage
  # collector, which our .Call loop triggers; drop them before timing.
  peer <- NULL
  invisible(gc(FALSE))
  case <- benchCase(n, kind)
  core <- case$core
  ours <- if (haveMapping) timeCalls(function() ourMapping(core), reps = 11L) else NULL
  gibbs <- NULL
  if (haveGibbs) {
    probe <- timeCalls(function() pinnedGibbs(core, 20L), reps = 1L, minBlock = 0)
    iters <- max(20L, as.integer(ceiling(0.1 / (probe$median / 20))))
    g <- timeCalls(function() pinnedGibbs(core, iters), reps = 7L)
    gibbs <- g$median / iters
  }
  withTv <- kind == "rcoal" && n == 100L
  peer <- if (havePhytools) peerSimmap(case, if (withTv) tvDraws else 0L) else NULL

  oursPer <- if (is.null(ours)) NA else ours$median
  gibbsPer <- if (is.null(gibbs)) NA else gibbs
  peerPer <- if (is.null(peer)) NA else peer$perMapping
  mapRows[[length(mapRows) + 1L]] <- data.frame(
    tree = kind, tips = n, edges = core$nEdges,
    peer_per_map = fmtTime(peerPer), peer_setup = fmtTime(if (is.null(peer)) NA else peer$setup),
    peer_nsim = if (is.null(peer)) NA else peer$largest,
    ours_call_per_map = fmtTime(oursPer), maps_per_s_call = fmtRatio(1 / oursPer),
    ratio_call = fmtRatio(peerPer / oursPer),
    ours_gibbs_per_map = fmtTime(gibbsPer), maps_per_s_gibbs = fmtRatio(1 / gibbsPer),
    ratio_gibbs = fmtRatio(peerPer / gibbsPer), stringsAsFactors = FALSE)
  if (n == 1000L) goals[[kind]] <- c(call = peerPer / oursPer, gibbs = peerPer / gibbsPer)

  if (haveConvolve) {
    k01 <- chooseMaxCount(core, TRUE)
    k10 <- chooseMaxCount(core, FALSE)
    exact <- timeCalls(function() {
      exactCounts(core, k01$maxCount, TRUE)
      exactCounts(core, k10$maxCount, FALSE)
    }, reps = 5L, budget = 30)
    peerRoute <- if (is.null(peer)) NA else 1000 * (peer$perMapping + peer$countPerMapping)
    mean01 <- sum((seq_along(k01$p) - 1) * k01$p)
    mean10 <- sum((seq_along(k10$p) - 1) * k10$p)
    countRows[[length(countRows) + 1L]] <- data.frame(
      tree = kind, tips = n, parsimony = fitchScore(core),
      mean_0to1 = signif(mean01, 4), mean_1to0 = signif(mean10, 4),
      maxCount_0to1 = k01$maxCount, maxCount_1to0 = k10$maxCount,
      exact_both_kinds = fmtTime(exact$median),
      peer_1000_maps_and_count = fmtTime(peerRoute),
      ratio = fmtRatio(peerRoute / exact$median),
      ours_1000_maps = fmtTime(1000 * oursPer),
      stringsAsFactors = FALSE)

    if (withTv) {
      p01 <- k01$p
      p10 <- k10$p
      sd01 <- sqrt(sum((seq_along(p01) - 1 - mean01)^2 * p01))
      sd10 <- sqrt(sum((seq_along(p10) - 1 - mean10)^2 * p10))
      # The simulated mean's distance from the exact mean in standard errors.
      z <- function(draws, mu, sigma) (mean(draws) - mu) / (sigma / sqrt(length(draws)))
      tvRows <- data.frame(
        route = "exact (treeConvolve)", draws = NA_integer_, tv_0to1 = NA_real_,
        tv_1to0 = NA_real_, mean_0to1 = mean01, mean_1to0 = mean10, z_0to1 = NA_real_,
        z_1to0 = NA_real_, stringsAsFactors = FALSE)
      if (!is.null(peer)) {
        tvMaps <- peer$maps[seq_len(tvDraws)]
        class(tvMaps) <- class(peer$maps)
        cs <- phytools::countSimmap(tvMaps, message = FALSE)
        d01 <- as.integer(cs[, "0,1"])
        d10 <- as.integer(cs[, "1,0"])
        tvRows <- rbind(tvRows, data.frame(
          route = "make.simmap + countSimmap", draws = length(d01),
          tv_0to1 = totalVariation(p01, d01), tv_1to0 = totalVariation(p10, d10),
          mean_0to1 = mean(d01), mean_1to0 = mean(d10), z_0to1 = z(d01, mean01, sd01),
          z_1to0 = z(d10, mean10, sd10), stringsAsFactors = FALSE))
      }
      if (haveMapping) {
        set.seed(7L)
        st <- vapply(seq_len(tvDraws), function(i) ourMapping(core), numeric(4))
        tvRows <- rbind(tvRows, data.frame(
          route = "morvathen mappings", draws = tvDraws,
          tv_0to1 = totalVariation(p01, as.integer(st[1, ])),
          tv_1to0 = totalVariation(p10, as.integer(st[2, ])),
          mean_0to1 = mean(st[1, ]), mean_1to0 = mean(st[2, ]), z_0to1 = z(st[1, ], mean01, sd01),
          z_1to0 = z(st[2, ], mean10, sd10), stringsAsFactors = FALSE))
      }
      tvRows <- rbind(tvRows, data.frame(
        route = "exact draws (Monte Carlo floor)", draws = tvDraws,
        tv_0to1 = tvFloor(p01, tvDraws), tv_1to0 = tvFloor(p10, tvDraws),
        mean_0to1 = NA_real_, mean_1to0 = NA_real_, z_0to1 = NA_real_, z_1to0 = NA_real_,
        stringsAsFactors = FALSE))
      rm(list = intersect(c("tvMaps", "cs", "st"), ls()))
    }
  }
}

cat("\nQ = [[-", rates[[1]], ", ", rates[[1]], "], [", rates[[2]], ", -", rates[[2]],
    "]] (states \"0\", \"1\"), root distribution (", benchRoot[[1]], ", ", benchRoot[[2]],
    "); trees ape::rcoal(n) and ape::rtree(n) scaled to depth 1\n", sep = "")
if (!haveMapping) cat("morvathen_twoStateSufficientStatistics is not in this build\n")
if (!haveGibbs) cat("morvathen_twoStatePhyloGibbsSampler is not in this build\n")
if (!havePhytools) cat("phytools is not installed: no peer\n")

cat("\nStochastic mappings at a fixed Q (medians; ratio = peer time per mapping / ours)\n")
printTable(do.call(rbind, mapRows))
met <- function(r) if (isTRUE(r >= 3000)) " (met)" else " (missed)"
for (kind in names(goals)) {
  g <- goals[[kind]]
  cat("goal: at least 3000 times the peer's throughput per mapping at 1000 tips (", kind, "): .Call loop ",
      fmtRatio(g[["call"]]), "x", met(g[["call"]]), "; Gibbs entry ", fmtRatio(g[["gibbs"]]), "x",
      met(g[["gibbs"]]), "\n", sep = "")
}

if (!haveConvolve) {
  cat("\ntreeConvolve is not in this build: no count distributions\n")
} else {
  cat("\nPosterior distribution of the number of changes: exact (both kinds, one treeConvolve call each)\n",
      "against 1000 simulated mappings counted with countSimmap (ratio = simulation / exact)\n", sep = "")
  printTable(do.call(rbind, countRows))
  if (!is.null(tvRows)) {
    cat("\nError of the simulation route at 100 tips (rcoal): total variation distance from the exact distribution\n")
    tvRows$tv_0to1 <- signif(tvRows$tv_0to1, 3)
    tvRows$tv_1to0 <- signif(tvRows$tv_1to0, 3)
    tvRows$mean_0to1 <- signif(tvRows$mean_0to1, 5)
    tvRows$mean_1to0 <- signif(tvRows$mean_1to0, 5)
    tvRows$z_0to1 <- round(tvRows$z_0to1, 2)
    tvRows$z_1to0 <- round(tvRows$z_1to0, 2)
    printTable(tvRows)
    cat("z = (simulated mean - exact mean) / (exact sd / sqrt(draws)); the floor row is the mean distance of\n",
        "that many independent draws from the exact distribution itself\n", sep = "")
  }
}
