# Branch histories drawn change by change where uniformization would need many
# jumps.
#
# 1. One branch: time per history by uniformization (every jump, virtual ones
#    included: about max(rate) x length) and by the direct sampler (one step
#    per real change), from 10 to 10^5 expected jumps, equal and unequal rates.
# 2. Mappings on phytools' bony-fish tree (dated in Myr, 274 Myr high) with
#    its branch lengths multiplied by 15, at rates (1e-4, 10): mappings by
#    uniformization (one call of the specified mapping entry per mapping, the
#    draws simulateMappings() gave before), by simulateMappings() (the direct
#    sampler on branches expecting more than 50 jumps), and the exact count
#    distribution of each kind of change (countTransitions()).
# 3. sampleRates() on the bony-fish tree in Myr and in kyr (branch lengths
#    x 1000), with the default prior, a mean of one change over the height
#    (c(1, 274000) in kyr) and gamma(1, 1), which in kyr puts the posterior at
#    rates of about 1 per kyr, millions of real changes per mapping: time per
#    iteration and the mean number of changes of its mapping, against
#    posteriorRates() on the same tree and prior.

options(morvathen.bench.child = TRUE)
source(file.path("bench", "bench-common.R"))

scriptHeader("Branch histories change by change")

branchHistories <- function(rates, a, b, t, n, directAboveJumps) {
  .Call("morvathen_twoStateBranchHistories", as.numeric(rates), as.integer(a), as.integer(b),
        as.numeric(t), as.integer(n), as.numeric(directAboveJumps), FALSE, PACKAGE = "morvathen")
}

# ---- 1. one branch ---------------------------------------------------------
cat("\n1. One branch from state 0 to state 0: time per history\n\n")
rows <- list()
for (rates in list(c(1, 1), c(1, 3), c(1, 10), c(1, 100), c(1e-4, 10))) {
  for (jumps in c(10, 50, 200, 1000, 1e4, 1e5)) {
    t <- jumps / max(rates)
    n <- max(20L, as.integer(2e6 / jumps))
    unif <- if (jumps <= 1e6) {
      set.seed(1)
      timeCalls(function() branchHistories(rates, 0, 0, t, n, Inf), reps = 3L)$median / n
    } else NA
    set.seed(1)
    direct <- timeCalls(function() branchHistories(rates, 0, 0, t, n, -1), reps = 3L)$median / n
    changes <- mean(rowSums(branchHistories(rates, 0, 0, t, min(n, 2000L), -1)$stats[, 1:2]))
    rows[[length(rows) + 1L]] <- data.frame(
      rates = sprintf("(%g, %g)", rates[1], rates[2]), jumps = jumps,
      changes = sprintf("%.1f", changes), uniformization = fmtTime(unif),
      direct = fmtTime(direct), `unif / direct` = fmtRatio(unif / direct), check.names = FALSE)
  }
}
printTable(do.call(rbind, rows))

# ---- 2. bony fish, 15 times longer, rates (1e-4, 10) ------------------------
if (hasPeer("phytools")) {
  data("bonyfish.tree", package = "phytools", envir = environment())
  data("bonyfish.data", package = "phytools", envir = environment())
  x <- stats::setNames(bonyfish.data$spawning_mode, rownames(bonyfish.data))
  long <- bonyfish.tree
  long$edge.length <- long$edge.length * 15
  rates <- c(1e-4, 10)
  nsim <- 300L
  cat(sprintf("\n2. %d mappings on the bony-fish tree x 15 (%d tips, total length %.0f, longest branch %.0f) at rates (%g, %g): %.0f expected jumps on the longest branch\n\n",
              nsim, length(long$tip.label), sum(long$edge.length), max(long$edge.length),
              rates[1], rates[2], max(rates) * max(long$edge.length)))
  core <- morvathen:::.coreTree(long)
  trait <- morvathen:::.coreTrait(x, core$tipLabels)
  set.seed(2)
  t0 <- now()
  before <- t(vapply(seq_len(nsim), function(i) {
    .Call("morvathen_twoStateSufficientStatistics", core$edge, trait$states, core$lengths,
          rates[1], rates[2], c(0.5, 0.5), PACKAGE = "morvathen")
  }, numeric(4)))
  tBefore <- now() - t0
  set.seed(2)
  t0 <- now()
  after <- simulateMappings(long, x, rates, nsim = nsim, progress = FALSE)
  tAfter <- now() - t0
  t0 <- now()
  gains <- countTransitions(long, x, rates, type = "0to1")
  losses <- countTransitions(long, x, rates, type = "1to0")
  tExact <- now() - t0
  meanOf <- function(ct) sum(ct$count * ct$probability)
  printTable(data.frame(
    method = c("uniformization (mapping entry, one call per mapping)",
               "simulateMappings() (change by change above 50 jumps)",
               "exact count distributions (countTransitions(), both kinds)"),
    time = fmtTime(c(tBefore, tAfter, tExact)),
    `mean 0->1` = sprintf("%.3f", c(mean(before[, 1]), mean(after$count0to1), meanOf(gains))),
    `mean 1->0` = sprintf("%.3f", c(mean(before[, 2]), mean(after$count1to0), meanOf(losses))),
    check.names = FALSE))

  # ---- 3. sampleRates() in Myr and in kyr -------------------------------------
  cat("\n3. sampleRates(burnIn = iterations / 6, thin = 1, seed = 1) against posteriorRates(), spawning mode\n\n")
  kyr <- bonyfish.tree
  kyr$edge.length <- kyr$edge.length * 1000
  rows <- list()
  for (cs in list(list(name = "Myr", tree = bonyfish.tree, prior = NULL, iterations = 3000),
                  list(name = "kyr", tree = kyr, prior = NULL, iterations = 3000),
                  list(name = "kyr", tree = kyr, prior = c(1, 274000), iterations = 3000),
                  list(name = "kyr", tree = kyr, prior = c(1, 1), iterations = 300))) {
    args <- list(cs$tree, x)
    if (!is.null(cs$prior)) args$prior <- cs$prior
    burnIn <- cs$iterations %/% 6
    t0 <- now()
    run <- suppressMessages(do.call(sampleRates, c(args, list(
      iterations = cs$iterations, burnIn = burnIn, thin = 1, seed = 1, progress = FALSE))))
    tRun <- now() - t0
    t0 <- now()
    exact <- suppressMessages(do.call(posteriorRates, args))
    tGrid <- now() - t0
    trace <- do.call(rbind, lapply(run$chains, function(ch) ch[-seq_len(burnIn), , drop = FALSE]))
    ex <- summary(exact)$statistics
    rows[[length(rows) + 1L]] <- data.frame(
      tree = cs$name, prior = if (is.null(cs$prior)) "default" else paste(cs$prior, collapse = ", "),
      iterations = cs$iterations, `per iteration` = fmtTime(tRun / cs$iterations),
      `changes per mapping` = signif(mean(trace[, "count0to1"] + trace[, "count1to0"]), 3),
      grid = fmtTime(tGrid),
      `mean 0->1 sampler / grid` = sprintf("%.4g / %.4g", mean(trace[, "rate0to1"]),
                                           ex["rate0to1", "mean"]),
      `mean 1->0 sampler / grid` = sprintf("%.4g / %.4g", mean(trace[, "rate1to0"]),
                                           ex["rate1to0", "mean"]),
      check.names = FALSE)
  }
  printTable(do.call(rbind, rows))
} else {
  cat("\nphytools is not installed: the bony-fish rows are skipped\n")
}
