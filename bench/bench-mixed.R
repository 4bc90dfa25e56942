# The mixed kernel of sampleRates() against the Gibbs step alone, and
# posteriorRates().
#
# 1. Cost of one iteration at 100 and 1000 tips (the bench trees and trait,
#    gamma(1, 1) priors, the chain started at the simulating rates, every
#    iteration recorded): morvathen_twoStateMixedSampler (rounds of a local
#    move -- random walk or ridge -- and an independence move, each one
#    pruning pass, then the Gibbs step; the rounds chosen by the kernel, one
#    here) against morvathen_twoStatePhyloGibbsSampler (the Gibbs step).
#    Goal: at most 1.6 times at 1000 tips.
# 2. Effective sizes per second on phytools' bony fishes with spawning mode
#    (a posterior with a low-rate mode and a ridge of large rates), every
#    default of sampleRates() but the method, seeds 1 to 6; the Gibbs step
#    alone also from the prior mean (the former default start).  Every run
#    records all its iterations (thin = 1); its default output (thin = 10)
#    is every tenth of those rows, the same draws, so both are read off one
#    run.  Two effective sizes: coda's, from within the run, and the one
#    against the exact posterior of posteriorRates(): ESS = Var(rate > 0.1) /
#    MSE of the run's estimate of P(rate > 0.1), the MSE over the seeds.  A
#    chain stuck in one mode has a large coda ESS and a tiny exact one.
#    Goal: at least 20 times the Gibbs step's.
# 3. posteriorRates() on a 1000-tip tree, with the default threads and with
#    one.  Goal: under 2 seconds.

options(morvathen.bench.child = TRUE)
source(file.path("bench", "bench-common.R"))
scriptHeader("Mixed sampler against the Gibbs step, and posteriorRates()")

ns <- asNamespace("morvathen")

# ---- 1. cost of an iteration ---------------------------------------------------
if (!hasEntry("morvathen_twoStateMixedSampler")) {
  cat("morvathen_twoStateMixedSampler is not in this build\n")
} else {
  rows <- list()
  for (n in c(100L, 1000L)) {
    case <- benchCase(n)
    cr <- case$core
    sample <- list(edgeArray = as.vector(cr$edge), edgeArrayDims = c(cr$nEdges, 2L, 1L),
                   branchLengthMatrix = matrix(cr$lengths), tipStateMatrix = matrix(cr$tips),
                   rootDistribution = benchRoot, prior = c(1, 1, 1, 1))
    layout <- list(edgeArray = sample$edgeArray, edgeArrayDims = sample$edgeArrayDims,
                   branchLengthMatrix = sample$branchLengthMatrix,
                   tipStateMatrix = sample$tipStateMatrix, rootWeights = benchRoot,
                   rootRule = 0L)
    proposal <- ns$.mixedProposal(layout, c(1, 1, 1, 1), benchRates)
    data <- c(sample, list(method = "mixed", proposal = proposal[c("breaks0", "breaks1", "probs")],
                           tuning = ns$.mixedTuning(proposal), moves = c(TRUE, TRUE, TRUE)))
    iters <- if (n == 100L) 4000L else 1000L
    gibbs <- function() ns$.callGibbs(data, benchRates, iters, 0L, 1L)
    mixed <- function() ns$.callMixed(data, benchRates, iters, 0L, data$tuning)
    set.seed(1)
    tg <- timeCalls(gibbs, reps = 5L)$median / iters
    set.seed(1)
    tm <- timeCalls(mixed, reps = 5L)$median / iters
    acc <- mixed()$moves
    rows[[length(rows) + 1L]] <- data.frame(
      tips = n, iterations = iters, gibbs_per_iteration = fmtTime(tg),
      mixed_per_iteration = fmtTime(tm), ratio = sprintf("%.2f", tm / tg),
      acceptance = paste(sprintf("%.2f", acc[, 2] / acc[, 1]), collapse = "/"),
      goal_1.6 = if (n < 1000L) "-" else if (tm / tg <= 1.6) "met" else "missed",
      stringsAsFactors = FALSE)
  }
  cat("\n1. One iteration, mixed kernel against the Gibbs step alone (rcoal trees of depth 1,",
      "rates (0.5, 0.8), gamma(1, 1); medians of 5 runs)\n")
  printTable(do.call(rbind, rows))
}

# ---- 2. effective sizes per second on the bony fishes ---------------------------
if (!hasPeer("phytools")) {
  cat("\n2. phytools is not installed: no bony fishes\n")
} else {
  data("bonyfish.tree", "bonyfish.data", package = "phytools", envir = environment())
  x <- stats::setNames(bonyfish.data$spawning_mode, rownames(bonyfish.data))
  exact <- suppressMessages(posteriorRates(bonyfish.tree, x))
  truth <- summary(exact, above = 0.1)$statistics[["P(> 0.1)"]]
  settings <- list(list(label = "mixed (default)", method = "mixed", start = NULL),
                   list(label = "gibbs, ML start", method = "gibbs", start = NULL),
                   list(label = "gibbs, start (1, 1)", method = "gibbs", start = c(1, 1)))
  seeds <- 1:6
  rows <- list()
  summaryRows <- list()
  for (s in settings) {
    est <- list(all = matrix(NA_real_, length(seeds), 2), tenth = matrix(NA_real_, length(seeds), 2))
    codaEss <- list(all = matrix(NA_real_, length(seeds), 2), tenth = matrix(NA_real_, length(seeds), 2))
    secs <- numeric(length(seeds))
    rounds <- NA
    for (k in seq_along(seeds)) {
      t0 <- now()
      post <- suppressWarnings(suppressMessages(
        sampleRates(bonyfish.tree, x, method = s$method, start = s$start, seed = seeds[k],
                    thin = 1L)))
      secs[k] <- now() - t0
      if (!is.null(post$tuning)) rounds <- post$tuning[[1]][["rounds"]]
      d <- post$chains[[1]]
      parts <- list(all = d, tenth = d[seq(1L, nrow(d), by = 10L), ])
      for (p in names(parts)) {
        e <- parts[[p]]
        est[[p]][k, ] <- c(mean(e$rate0to1 > 0.1), mean(e$rate1to0 > 0.1))
        codaEss[[p]][k, ] <- coda::effectiveSize(coda::as.mcmc(as.matrix(e[, c("rate0to1", "rate1to0")])))
      }
      rows[[length(rows) + 1L]] <- data.frame(
        sampler = s$label, seed = seeds[k], seconds = sprintf("%.2f", secs[k]),
        rounds = if (is.na(rounds)) "-" else format(rounds),
        P0 = sprintf("%.3f", est$all[k, 1]), P1 = sprintf("%.3f", est$all[k, 2]),
        coda_ess_thin1 = sprintf("%.0f/%.0f", codaEss$all[k, 1], codaEss$all[k, 2]),
        coda_ess_thin10 = sprintf("%.0f/%.0f", codaEss$tenth[k, 1], codaEss$tenth[k, 2]),
        stringsAsFactors = FALSE)
    }
    for (p in names(est)) {
      mse <- colMeans(sweep(est[[p]], 2L, truth)^2)
      essExact <- truth * (1 - truth) / pmax(mse, 1e-12)
      summaryRows[[length(summaryRows) + 1L]] <- data.frame(
        sampler = s$label, recorded = if (p == "all") "every iteration" else "thin 10 (default)",
        mean_seconds = sprintf("%.2f", mean(secs)),
        rmse = sprintf("%.3f/%.3f", sqrt(mse[1]), sqrt(mse[2])),
        exact_ess = sprintf("%.0f/%.0f", essExact[1], essExact[2]),
        exact_ess_per_s = min(essExact) / mean(secs),
        coda_ess_per_s = mean(apply(codaEss[[p]], 1L, min) / secs), stringsAsFactors = FALSE)
    }
  }
  cat(sprintf(paste0("\n2. Bony fishes, spawning mode, defaults (10,000 iterations, burn-in 1000), ",
                     "every iteration recorded: P0, P1 = P(rate0to1 > 0.1), P(rate1to0 > 0.1); ",
                     "exact %.3f, %.3f\n"), truth[1], truth[2]))
  printTable(do.call(rbind, rows))
  tab <- do.call(rbind, summaryRows)
  ratio <- function(rec, col) {
    t <- tab[tab$recorded == rec, ]
    c(t[[col]][1] / max(t[[col]][-1]), t[[col]][1] / t[[col]][3])
  }
  ratios <- lapply(unique(tab$recorded), function(rec) {
    data.frame(recorded = rec,
               exact_vs_best_gibbs = sprintf("%.1f", ratio(rec, "exact_ess_per_s")[1]),
               exact_vs_gibbs_1_1 = sprintf("%.0f", ratio(rec, "exact_ess_per_s")[2]),
               coda_vs_best_gibbs = sprintf("%.2f", ratio(rec, "coda_ess_per_s")[1]),
               stringsAsFactors = FALSE)
  })
  tab$exact_ess_per_s <- sprintf("%.2f", tab$exact_ess_per_s)
  tab$coda_ess_per_s <- sprintf("%.1f", tab$coda_ess_per_s)
  cat(sprintf("\nEffective sizes against the exact posterior (over the %d seeds) and coda's:\n",
              length(seeds)))
  printTable(tab)
  cat("\nMixed against the Gibbs step alone, effective sizes per second (goal 20):\n")
  printTable(do.call(rbind, ratios))
}

# ---- 3. posteriorRates at 1000 tips ---------------------------------------------
case <- benchCase(1000L)
rows <- list()
for (threads in list(NULL, 1L)) {
  t <- timeCalls(function() posteriorRates(case$tree, case$trait, threads = threads), reps = 3L)
  post <- posteriorRates(case$tree, case$trait, threads = threads)
  rows[[length(rows) + 1L]] <- data.frame(
    tips = 1000L, threads = if (is.null(threads)) paste0("default (", defaultThreads(), ")") else "1",
    seconds = sprintf("%.2f", t$median), nodes = nrow(post$grid),
    evaluations = post$evaluations, goal_2s = if (t$median < 2) "met" else "missed",
    stringsAsFactors = FALSE)
}
cat("\n3. posteriorRates() on a 1000-tip rcoal tree (depth 1, trait simulated at (0.5, 0.8)),",
    "gamma(1, 1), default tolerance; medians of 3 runs\n")
printTable(do.call(rbind, rows))
