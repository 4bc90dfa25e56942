# The mixed kernel with the tree in the chain's state and root weights that
# follow the rates: what it costs.
#
# 1. One iteration on one tree (100 and 1000 tips, gamma(1, 1), the chain at
#    the simulating rates, every iteration recorded): the former entry
#    (morvathen_twoStateMixedSampler, root weights fixed) against the chain
#    entry (morvathen_twoStateMixedChain) with the same fixed weights -- the
#    same draws -- and with the stationary and the conditional ("fitzjohn")
#    root, whose gamma draws take an acceptance step (the conditional one a
#    pruning pass).  Goal: the chain entry with fixed weights within 1.3
#    times the former entry (run this script on a build from before the
#    chain entry too: it then times the former entry alone).
# 2. The trees' log evidences that the equal-weight average over a tree
#    sample needs (.treeLogEvidences(), the quadrature of posteriorRates()),
#    on 10 and 100 trees of 1000 tips, with the default threads and with
#    one, against the cost of a default run of sampleRates() (10,000
#    iterations) on the same trees.
# 3. One iteration on a sample of 100 trees of 1000 tips (the tree move and
#    the independence move's tree proposal) against one tree.

options(morvathen.bench.child = TRUE)
source(file.path("bench", "bench-common.R"))
scriptHeader("Mixed kernel with the tree in the state and roots that follow the rates")

ns <- asNamespace("morvathen")
chainEntry <- hasEntry("morvathen_twoStateMixedChain")

# The chain's data for a list of trees (each scaled by its own factor) and
# the trait of the first.
chainData <- function(n, scales = 1, rootRule = 0L) {
  case <- benchCase(n)
  cr <- case$core
  nT <- length(scales)
  data <- list(edgeArray = rep(as.vector(cr$edge), nT), edgeArrayDims = c(cr$nEdges, 2L, nT),
               branchLengthMatrix = sapply(scales, function(s) cr$lengths * s),
               tipStateMatrix = matrix(cr$tips, length(cr$tips), nT),
               rootDistribution = benchRoot, prior = c(1, 1, 1, 1))
  layout <- list(edgeArray = data$edgeArray, edgeArrayDims = data$edgeArrayDims,
                 branchLengthMatrix = data$branchLengthMatrix,
                 tipStateMatrix = data$tipStateMatrix,
                 rootWeights = if (rootRule > 0L) c(0.5, 0.5) else benchRoot,
                 rootRule = rootRule)
  proposal <- ns$.mixedProposal(layout, c(1, 1, 1, 1), benchRates)
  c(data, list(method = "mixed", proposal = proposal[c("breaks0", "breaks1", "probs")],
               tuning = ns$.mixedTuning(proposal), moves = c(TRUE, TRUE, TRUE),
               rootRule = rootRule, treeLogWeights = rep(0, nT), layout = list(layout)))
}

# ---- 1. one tree -----------------------------------------------------------------
rows <- list()
for (n in c(100L, 1000L)) {
  iters <- if (n == 100L) 4000L else 1000L
  data <- chainData(n)
  former <- function() ns$.callMixed(data, benchRates, iters, 0L, data$tuning)
  set.seed(1)
  tf <- timeCalls(former, reps = 5L)$median / iters
  row <- data.frame(tips = n, iterations = iters, former_entry = fmtTime(tf),
                    chain_fixed = "-", ratio = "-", chain_stationary = "-",
                    chain_fitzjohn = "-", goal_1.3 = "-", stringsAsFactors = FALSE)
  if (chainEntry) {
    timeRule <- function(rule) {
      d <- chainData(n, rootRule = rule)
      f <- function() ns$.callMixedChain(d, log(benchRates), 1L, iters, 0L, d$tuning)
      set.seed(1)
      timeCalls(f, reps = 5L)$median / iters
    }
    t0 <- timeRule(0L)
    set.seed(1)
    same <- identical(former()$trace, {set.seed(1); ns$.callMixedChain(
      data, log(benchRates), 1L, iters, 0L, data$tuning)$trace})
    row$chain_fixed <- paste0(fmtTime(t0), if (!same) " (draws differ!)")
    row$ratio <- sprintf("%.2f", t0 / tf)
    row$chain_stationary <- fmtTime(timeRule(1L))
    row$chain_fitzjohn <- fmtTime(timeRule(2L))
    row$goal_1.3 <- if (t0 / tf <= 1.3) "met" else "missed"
  }
  rows[[length(rows) + 1L]] <- row
}
cat("\n1. One iteration on one tree (rcoal trees of depth 1, rates (0.5, 0.8), gamma(1, 1);",
    "medians of 5 runs)\n")
printTable(do.call(rbind, rows))

if (!chainEntry) {
  cat("\nmorvathen_twoStateMixedChain is not in this build: nothing more to time\n")
} else {
  # ---- 2. the trees' evidences -----------------------------------------------------
  rows <- list()
  for (nT in c(10L, 100L)) {
    scales <- seq(0.6, 1.5, length.out = nT)
    data <- chainData(1000L, scales)
    layout <- data$layout[[1L]]
    timeEvidence <- function(threads) {
      layout$threads <- threads
      started <- now()
      z <- ns$.treeLogEvidences(layout, c(1, 1, 1, 1))
      list(seconds = now() - started, z = z)
    }
    many <- timeEvidence(defaultThreads())
    one <- timeEvidence(1L)
    set.seed(1)
    it <- timeCalls(function() ns$.callMixedChain(data, log(benchRates), 0L, 300L, 0L,
                                                  data$tuning), reps = 3L)$median / 300
    rows[[length(rows) + 1L]] <- data.frame(
      trees = nT, tips = 1000L, evidences_threads = sprintf("%.1f s (%d threads)",
                                                            many$seconds, defaultThreads()),
      evidences_1_thread = sprintf("%.1f s", one$seconds),
      same = identical(many$z, one$z), iteration = fmtTime(it),
      default_run_10000 = sprintf("%.1f s", 1e4 * it),
      share_of_run = sprintf("%.0f%%", 100 * many$seconds / (many$seconds + 1e4 * it)),
      stringsAsFactors = FALSE)
  }
  cat("\n2. The trees' log evidences for the equal-weight average (1000 tips, trees scaled",
      "0.6 to 1.5), against a default run's 10,000 iterations\n")
  printTable(do.call(rbind, rows))

  # ---- 3. an iteration on a tree sample --------------------------------------------
  cat("\n3. One iteration on 100 trees against one tree (1000 tips): see the column",
      "`iteration` of table 2 and the chain_fixed column of table 1\n")
}
