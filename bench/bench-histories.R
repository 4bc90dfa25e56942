# Mapped histories and exact state probabilities along the branches.
#
# 1. Histories: simulateMappings(tree, x, rates, nsim = 100, histories = TRUE)
#    (phytools' simmap form, maps and mapped.edge built in the native call),
#    time per mapping, against phytools::make.simmap(tree, x, Q = Q, pi = root)
#    on the same tree, trait and rate matrix.  make.simmap's time per mapping
#    is the slope of its time in nsim (runs of 1 mapping and of as many as the
#    budget allows), so its set-up (fitMk at the fixed Q) is not charged to
#    the mappings.  Our statistics alone (histories = FALSE) are shown too.
# 2. All mappings of a tree in one native call after one pruning pass, against
#    one call of the mapping entry per mapping (each with its own pruning
#    pass), time per mapping; the draws are the same.
# 3. branchStateProbabilities(tree, x, rates, points = 20) from the user's
#    tree to the data frame, against ancestralStates() on the same tree and,
#    at 100 tips, phytools::densityMap(plot = FALSE) of 100 mapped histories
#    (the simulation estimate of the same probabilities; the histories'
#    own cost not included).

options(morvathen.bench.child = TRUE)
source(file.path("bench", "bench-common.R"))

scriptHeader("Mapped histories and state probabilities along the branches")

rates <- benchRates
Q <- benchQ(rates)
budget <- peerBudget()
havePhytools <- hasPeer("phytools")

# ---- 1. histories against make.simmap -------------------------------------

peerPerMapping <- function(case) {
  run <- function(k) {
    set.seed(7L)
    t0 <- now()
    maps <- phytools::make.simmap(case$tree, case$trait, Q = Q, pi = benchRoot, nsim = k,
                                  message = FALSE)
    rm(maps)
    now() - t0
  }
  one <- run(1L)
  k <- as.integer(min(50L, max(2L, floor((budget - one) / max(one, 1e-6)))))
  many <- run(k)
  list(perMapping = max(many - one, 0) / (k - 1L), k = k, one = one)
}

rows <- list()
for (n in benchTipCounts()) {
  invisible(gc(FALSE))
  case <- benchCase(n)
  nsim <- 100L
  ours <- timeCalls(function() {
    simulateMappings(case$tree, case$trait, rates, nsim = nsim, root = benchRoot,
                     progress = FALSE, histories = TRUE)
  }, reps = 5L)$median / nsim
  stats <- timeCalls(function() {
    simulateMappings(case$tree, case$trait, rates, nsim = nsim, root = benchRoot,
                     progress = FALSE)
  }, reps = 5L)$median / nsim
  peer <- if (havePhytools && n <= 1000L) peerPerMapping(case) else NULL
  rows[[length(rows) + 1L]] <- data.frame(
    tips = n, `histories (ours)` = fmtTime(ours), `statistics only (ours)` = fmtTime(stats),
    `make.simmap` = if (is.null(peer)) "-" else fmtTime(peer$perMapping),
    `make.simmap nsim` = if (is.null(peer)) "-" else as.character(peer$k),
    `ratio (make.simmap / histories)` = if (is.null(peer)) "-" else fmtRatio(peer$perMapping / ours),
    check.names = FALSE)
}
cat("\nTime per mapping (our histories: nsim = 100 per call, maps as phytools builds them)\n")
printTable(do.call(rbind, rows))

# ---- 2. one native call for all mappings ----------------------------------

rows <- list()
for (n in benchTipCounts()) {
  case <- benchCase(n)
  core <- case$core
  data <- list(edge = core$edge, states = core$tips, lengths = core$lengths, rates = rates,
               rootDistribution = benchRoot)
  nsim <- if (n >= 10000L) 50L else 500L
  batched <- timeCalls(function() morvathen:::.mappingRun(data, nsim, chunkSize = nsim),
                       reps = 5L)$median / nsim
  single <- timeCalls(function() {
    for (i in seq_len(nsim)) {
      .Call("morvathen_twoStateSufficientStatistics", core$edge, core$tips, core$lengths,
            rates[[1]], rates[[2]], benchRoot, PACKAGE = "morvathen")
    }
  }, reps = 5L)$median / nsim
  set.seed(3)
  a <- morvathen:::.mappingRun(data, 20L, chunkSize = 20L)
  set.seed(3)
  b <- t(replicate(20L, .Call("morvathen_twoStateSufficientStatistics", core$edge, core$tips,
                              core$lengths, rates[[1]], rates[[2]], benchRoot,
                              PACKAGE = "morvathen")))
  rows[[length(rows) + 1L]] <- data.frame(
    tips = n, nsim = nsim, `one call per mapping` = fmtTime(single),
    `all in one call` = fmtTime(batched), speed_up = sprintf("%.2f", single / batched),
    `same draws` = identical(unname(a), b), check.names = FALSE)
}
cat("\nTime per mapping: one native call per mapping against all mappings in one call\n")
printTable(do.call(rbind, rows))

# ---- 3. exact probabilities along the branches -----------------------------

rows <- list()
for (n in benchTipCounts()) {
  case <- benchCase(n)
  bp <- timeCalls(function() {
    branchStateProbabilities(case$tree, case$trait, rates, root = benchRoot, points = 20L)
  }, reps = 5L)$median
  anc <- timeCalls(function() ancestralStates(case$tree, case$trait, rates, root = benchRoot),
                   reps = 5L)$median
  # The simulation route: phytools' density map of 100 histories (ours, the
  # fastest way to get them), at 100 tips only.
  density <- NA_real_
  if (havePhytools && n == 100L) {
    h <- simulateMappings(case$tree, case$trait, rates, nsim = 100L, root = benchRoot,
                          progress = FALSE, histories = TRUE)
    density <- timeCalls(function() {
      utils::capture.output(suppressMessages(phytools::densityMap(h, plot = FALSE)))
    }, reps = 3L, budget = budget)$median
  }
  rows[[length(rows) + 1L]] <- data.frame(
    tips = n, points = 20L, rows = format((2L * n - 2L) * 20L, big.mark = ","),
    `branchStateProbabilities` = fmtTime(bp), `ancestralStates` = fmtTime(anc),
    `densityMap of 100 histories` = if (is.na(density)) "-" else fmtTime(density),
    `goal (10,000 tips: < 1 s)` = if (n == 10000L) (if (bp < 1) "met" else "missed") else "",
    check.names = FALSE)
}
cat("\nExact state probabilities along the branches, from the tree to the data frame\n")
printTable(do.call(rbind, rows))
