# Threads and clusters over the trees of a sample: identical results for
# every thread count and a 2-worker cluster, and the speed-up against the
# number of threads.
#
# Run from the package root with the package installed, e.g.
#   Rscript -e '.libPaths(c(".lib", .libPaths()))' -e 'source("bench/bench-threads.R")'
#
# The sample: 24 coalescent trees of 1500 tips (ape::rcoal, each scaled to
# depth 1, seeds 1..24 after the size), the trait simulated on the first at
# rates (20, 32) per unit of depth (some 200 changes of each kind per tree),
# every computation at those rates with equal root weights.
#
# Part 1 checks that every function gives identical() results with 1, 2 and
# 4 threads and on a 2-worker socket cluster.  Part 2 times each computation
# with 1, 2, 4, 8 and all threads (median of 3 runs) and gives the speed-up
# over one thread:
#   logLikFunction   the log-likelihoods of the 24 trees through the function
#                    of makeTwoStateLogLik() (the data laid out once: the
#                    compiled loop alone)
#   twoStateLogLik   the same through twoStateLogLik(): the checks, layout and
#                    trait matching of the trees each call, in the compiled
#                    call that computes the log-likelihoods, on the threads
#   twoStateLogLikR  the same on the R path of that function (its checks and
#                    layout on R's thread, as for samples the compiled call
#                    does not take; options(morvathen.fastSample = FALSE))
#   countEntry       the 24 count distributions through the compiled entry
#                    that countTransitions() calls, maxCount chosen per tree
#   countTransitions countTransitions() end to end
#   ancestralStates  ancestralStates() of the 24 trees, end to end
#   branchStateProbabilities  the same for branchStateProbabilities()
# and the time of the serial part: the checks and layout of the sample
# (.coreTreeSample() and .coreTraitSample()).
# Part 3: posteriorRates() on one tree of 10,000 tips, all threads and one.

options(morvathen.bench.child = TRUE)
source(file.path("bench", "bench-common.R"))
scriptHeader("Threads over a tree sample")

nTrees <- 24L
nTips <- 1500L
rates <- c(20, 32)
trees <- lapply(seq_len(nTrees), function(k) benchTree(nTips, "rcoal", seed = nTips + k))
class(trees) <- "multiPhylo"
x <- simulateTrait(trees[[1]], rates = rates)
allThreads <- parallel::detectCores()
threadCounts <- unique(c(1L, 2L, 4L, 8L, allThreads))
cat(sprintf("sample: %d trees of %d tips; rates (%g, %g); threads tried: %s\n\n", nTrees, nTips,
            rates[1], rates[2], paste(threadCounts, collapse = ", ")))

# ---- part 1: identical results ------------------------------------------------

cl <- parallel::makeCluster(2L)
calls <- list(
  twoStateLogLik = function(...) twoStateLogLik(trees, x, rates, ...),
  fitzjohnLogLik = function(...) twoStateLogLik(trees, x, rates, root = "fitzjohn", ...),
  logLikFunction = function(threads = NULL, cluster = NULL) {
    if (!is.null(cluster)) return(NULL)
    makeTwoStateLogLik(trees, x, threads = threads)(rates, gradient = TRUE)
  },
  countsPerTree = function(...) countTransitions(trees, x, rates, progress = FALSE, ...),
  countsAveraged = function(...) countTransitions(trees, x, rates, average = TRUE,
                                                 progress = FALSE, ...),
  ancestralStates = function(...) ancestralStates(trees, x, rates, ...),
  branchStateProbabilities = function(...) branchStateProbabilities(trees, x, rates, ...),
  posteriorRates = function(...) {
    # on 4 trees of the sample (the grid on 24 trees takes a minute on one thread)
    out <- posteriorRates(trees[1:4], x, prior = c(shape = 1, rate = 0.05), ...)
    out[c("grid", "gridByTree", "logEvidence", "treeLogEvidence")]
  }
)
if ("threads" %in% names(formals(fitTwoState))) {
  calls$fitTwoState <- function(...) {
    lapply(fitTwoState(trees, x, ...), `[`, c("estimates", "se", "logLik"))
  }
}
rows <- lapply(names(calls), function(name) {
  f <- calls[[name]]
  t0 <- now()
  one <- f(threads = 1L)
  first <- now() - t0
  same <- vapply(list(f(threads = 2L), f(threads = 4L), f(cluster = cl)), function(r) {
    if (is.null(r)) NA else identical(r, one)
  }, NA)
  data.frame(computation = name, one_thread = fmtTime(first), threads_2 = same[1],
             threads_4 = same[2], cluster_2 = same[3])
})
parallel::stopCluster(cl)
cat("identical() to the result with one thread:\n")
printTable(do.call(rbind, rows))

# An impossible tree: tips in different states below branches of length 0.
bad <- trees
t6 <- bad[[6]]
cherry <- which(t6$edge[, 1L] == t6$edge[match(1L, t6$edge[, 2L]), 1L])
t6$edge.length[cherry] <- 0
bad[[6]] <- t6
xb <- x
xb[t6$tip.label[t6$edge[cherry, 2L]]] <- c("0", "1")
messages <- vapply(list(1L, 2L, 4L), function(k) {
  tryCatch({
    countTransitions(bad, xb, rates, threads = k, progress = FALSE)
    "no error"
  }, error = conditionMessage)
}, "")
rPath <- local({
  old <- options(morvathen.fastSample = FALSE)
  on.exit(options(old))
  twoStateLogLik(trees, x, rates, threads = 1L)
})
cat("twoStateLogLik(): compiled path identical() to the R path, threads 1, 4:",
    identical(twoStateLogLik(trees, x, rates, threads = 1L), rPath),
    identical(twoStateLogLik(trees, x, rates, threads = 4L), rPath), "\n")
cat("\nerror on an impossible tree 6, threads 1, 2, 4: ",
    if (length(unique(messages)) == 1L) "one message: " else "DIFFERENT messages: ",
    messages[1], "\n\n", sep = "")

# ---- part 2: speed-up -----------------------------------------------------------

sample <- morvathen:::.coreTreeSample(trees, "tree")
trait <- morvathen:::.coreTraitSample(x, sample)
data <- morvathen:::.cellData(sample, trait$tipStateMatrix)
cells <- morvathen:::.cells(seq_len(nTrees), rates, c(0.5, 0.5))
fs <- lapply(threadCounts, function(k) makeTwoStateLogLik(trees, x, threads = k))
timed <- list(
  logLikFunction = function(k) fs[[match(k, threadCounts)]](rates),
  twoStateLogLik = function(k) twoStateLogLik(trees, x, rates, threads = k),
  twoStateLogLikR = function(k) {
    old <- options(morvathen.fastSample = FALSE)
    on.exit(options(old))
    twoStateLogLik(trees, x, rates, threads = k)
  },
  countEntry = function(k) {
    morvathen:::.cellCall("counts", data, cells, k,
                          list(mode = "posterior", countZeroToOne = TRUE, counted = NULL,
                               maxCount = NA_integer_, chooseOnly = FALSE))
  },
  countTransitions = function(k) countTransitions(trees, x, rates, threads = k, progress = FALSE),
  ancestralStates = function(k) ancestralStates(trees, x, rates, threads = k),
  branchStateProbabilities = function(k) branchStateProbabilities(trees, x, rates, threads = k)
)
speed <- do.call(rbind, lapply(names(timed), function(name) {
  secs <- vapply(threadCounts, function(k) timeCalls(function() timed[[name]](k), reps = 3L)$median,
                 numeric(1))
  out <- data.frame(computation = name, one = fmtTime(secs[1]))
  for (j in seq_along(threadCounts)[-1]) {
    out[[paste0("x", threadCounts[j])]] <- sprintf("%.2f", secs[1] / secs[j])
  }
  out
}))
cat("speed-up over one thread (columns: threads), median of 3 runs:\n")
printTable(speed)
layoutTime <- timeCalls(function() {
  s <- morvathen:::.coreTreeSample(trees, "tree")
  morvathen:::.coreTraitSample(x, s)
}, reps = 7L)$median
cat(sprintf("checks and layout of the %d trees on the R path (R's thread, any thread count): %s\n",
            nTrees, fmtTime(layoutTime)))

# ---- part 3: posteriorRates on 10,000 tips -------------------------------------------

big <- benchTree(10000L, "rcoal")
xbig <- simulateTrait(big, rates = c(5, 8))
prior <- c(shape = 1, rate = 0.1)
t0 <- now()
pAll <- posteriorRates(big, xbig, prior = prior, threads = allThreads)
tAll <- now() - t0
t0 <- now()
pOne <- posteriorRates(big, xbig, prior = prior, threads = 1L)
tOne <- now() - t0
cat(sprintf(paste0("\nposteriorRates() on 10,000 tips (%d nodes): %s with %d threads, %s with one ",
                   "(x%.1f); identical grids: %s\n"),
            nrow(pAll$grid), fmtTime(tAll), allThreads, fmtTime(tOne), tOne / tAll,
            identical(pAll$grid, pOne$grid)))

# ---- part 4: fitTwoState over the sample, and one large tree's counts ------------
#
# fitTwoState() over a tree sample (one compiled Newton fit per tree) against
# the fit of each tree alone (stats::optim in R) on real data, and its
# speed-up over threads on the 24 trees of 1500 tips.  Then
# countTransitions() on one tree of 6000 and one of 20000 tips (rcoal and
# rtree shapes, depth 1, rates (20, 32): hundreds of changes on the rcoal
# trees, thousands on the rtree ones), whose branch tables and independent
# subtrees are spread over the threads.

# The trait of the sample was simulated on tree 1 only: on the other trees it
# is noise and most fits saturate (their estimates are where each search
# stopped), so the agreement is measured on real data instead: phytools'
# bonyfish tree with its branch lengths perturbed (log-normal, sd 0.3), 24
# trees, spawning mode as the trait.
utils::data("bonyfish.tree", "bonyfish.data", package = "phytools", envir = environment())
fishX <- stats::setNames(as.integer(bonyfish.data$spawning_mode == "pair"),
                         rownames(bonyfish.data))
set.seed(24)
fish <- lapply(seq_len(24L), function(i) {
  t <- bonyfish.tree
  t$edge.length <- t$edge.length * exp(stats::rnorm(length(t$edge.length), 0, 0.3))
  t
})
class(fish) <- "multiPhylo"
agreement <- do.call(rbind, lapply(c("equal", "fitzjohn"), function(root) {
  t0 <- now()
  one <- lapply(fish, function(tr) fitTwoState(tr, fishX, root = root))
  tOne <- now() - t0
  t0 <- now()
  all <- fitTwoState(fish, fishX, root = root, threads = 1L)
  tAll <- now() - t0
  est <- t(vapply(one, coef, numeric(2)))
  data.frame(root = root, one_by_one = fmtTime(tOne), sample = fmtTime(tAll),
             max_dlogLik = sprintf("%.1e", max(abs(as.numeric(logLik(all)) -
                                                    vapply(one, `[[`, numeric(1), "logLik")))),
             max_drate = sprintf("%.1e", max(ifelse(est > 0, abs(coef(all) - est) / est,
                                                    abs(coef(all) - est)))),
             same_status = identical(lapply(all, `[[`, "status"), lapply(one, `[[`, "status")),
             at_0 = sum(vapply(all, function(f) any(f$status == "at 0"), NA)))
}))
cat("\nfitTwoState() on 24 perturbed bonyfish trees: each tree alone (optim) against the sample",
    "fit (compiled Newton, one thread):\n")
printTable(agreement)
fitTimes <- vapply(threadCounts, function(k) {
  timeCalls(function() suppressWarnings(fitTwoState(trees, x, threads = k)), reps = 3L)$median
}, numeric(1))
fitSpeed <- data.frame(computation = sprintf("fitTwoState, %d x %d tips", nTrees, nTips),
                       one = fmtTime(fitTimes[1]))
for (j in seq_along(threadCounts)[-1]) {
  fitSpeed[[paste0("x", threadCounts[j])]] <- sprintf("%.2f", fitTimes[1] / fitTimes[j])
}
bigCounts <- do.call(rbind, lapply(list(c(6000, 1), c(20000, 1), c(6000, 2), c(20000, 2)),
                                   function(shape) {
  kind <- c("rcoal", "rtree")[shape[2]]
  tree <- benchTree(as.integer(shape[1]), kind)
  xt <- simulateTrait(tree, rates = rates)
  runs <- list()
  secs <- vapply(threadCounts, function(k) {
    timeCalls(function() {
      runs[[as.character(k)]] <<- countTransitions(tree, xt, rates, threads = k, progress = FALSE)
    }, reps = 3L)$median
  }, numeric(1))
  same <- all(vapply(runs, identical, NA, runs[[1L]]))
  out <- data.frame(computation = sprintf("counts, %s %d tips", kind, as.integer(shape[1])),
                    one = fmtTime(secs[1]))
  for (j in seq_along(threadCounts)[-1]) {
    out[[paste0("x", threadCounts[j])]] <- sprintf("%.2f", secs[1] / secs[j])
  }
  out$maxCount <- max(runs[[1L]]$count)
  out$identical <- same
  out
}))
cat("\nspeed-up over one thread (columns: threads), median of 3 runs:\n")
printTable(fitSpeed)
cat("\n")
printTable(bigCounts)
