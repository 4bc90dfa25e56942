# The threaded paths of the package, run under ThreadSanitizer by
# tools/sanitize.sh: every entry that spreads trees or cells over threads, on
# four threads, with valid input, failing trees and a stop from the main
# thread; the kept workers through back-to-back loops of changing sizes, and
# unloading and reloading the library.
# Prints "threads: done" at the end.
#   R -f tools/fuzz/threads.R --args <library>
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages(library(morvathen))
set.seed(1)
trees <- ape::rmtree(12, 150)
x <- stats::setNames(stats::rbinom(150, 1, 0.5), trees[[1]]$tip.label)
rates <- c(1, 1.5)
check <- function(what, a, b) if (!identical(a, b)) stop(what, ": threads changed the result")
check("logLik", twoStateLogLik(trees, x, rates, threads = 4), twoStateLogLik(trees, x, rates,
                                                                           threads = 1))
# The compiled path of a sample's log-likelihoods (checks, layout and tip
# matching on the threads): it must take this sample.
fast <- morvathen:::.fastSampleLogLik(trees, x, rates, "equal", 4L)
if (is.null(fast)) stop("the compiled sample path did not take the sample")
check("fast path", fast, twoStateLogLik(trees, x, rates, threads = 1))
check("fitzjohn", twoStateLogLik(trees, x, rates, root = "fitzjohn", threads = 4),
      twoStateLogLik(trees, x, rates, root = "fitzjohn", threads = 1))
f4 <- makeTwoStateLogLik(trees, x, threads = 4)
f1 <- makeTwoStateLogLik(trees, x, threads = 1)
check("function", f4(rates, TRUE), f1(rates, TRUE))
check("counts", countTransitions(trees, x, rates, threads = 4, progress = FALSE),
      countTransitions(trees, x, rates, threads = 1, progress = FALSE))
check("ancestral", ancestralStates(trees, x, rates, threads = 4),
      ancestralStates(trees, x, rates, threads = 1))
check("branches", branchStateProbabilities(trees, x, rates, points = 3, threads = 4),
      branchStateProbabilities(trees, x, rates, points = 3, threads = 1))
p4 <- suppressWarnings(posteriorRates(trees[1:3], x, maxEvaluations = 1000, threads = 4))
p1 <- suppressWarnings(posteriorRates(trees[1:3], x, maxEvaluations = 1000, threads = 1))
check("grid", p4$grid, p1$grid)
# Failing cells: the first failing one is reported, the others stop.
sample <- morvathen:::.coreTreeSample(trees)
states <- morvathen:::.coreTraitSample(x, sample)$tipStateMatrix
states[3, c(5, 9)] <- 7L
data <- morvathen:::.cellData(sample, states)
cells <- morvathen:::.cells(seq_len(12), rates, c(0.5, 0.5))
for (kind in c("logLik", "ancestral", "branchProbs", "counts")) {
  err <- tryCatch(morvathen:::.cellCall(kind, data, cells, 4L,
                                        list(mode = "posterior", countZeroToOne = TRUE,
                                             maxCount = 30L, points = 3L)),
                  error = conditionMessage)
  if (!is.character(err)) stop(kind, ": no error from the failing trees")
}
# A progress function that stops the run from the main thread.
stopper <- function(fraction) if (fraction > 0.2) stop("stopped by the progress function")
err <- tryCatch(morvathen:::.cellCall("counts", morvathen:::.cellData(sample, morvathen:::.coreTraitSample(x, sample)$tipStateMatrix),
                                      cells, 4L, list(mode = "posterior", countZeroToOne = TRUE,
                                                      maxCount = NA_integer_, progress = stopper)),
                error = conditionMessage)
if (!identical(err, "stopped by the progress function")) stop("the progress stop was not raised: ", err)
# One fit per tree; one large tree's counts over its branches and subtrees.
fitCore <- function(fits) lapply(fits, function(f) f[c("estimates", "se", "logLik", "status")])
check("fits", fitCore(suppressWarnings(fitTwoState(trees, x, threads = 4))),
      fitCore(suppressWarnings(fitTwoState(trees, x, threads = 1))))
big <- ape::rcoal(600)
xb <- stats::setNames(stats::rbinom(600, 1, 0.5), big$tip.label)
check("one tree's counts", countTransitions(big, xb, c(3, 4), threads = 4, progress = FALSE),
      countTransitions(big, xb, c(3, 4), threads = 1, progress = FALSE))
bigSample <- morvathen:::.coreTreeSample(big)
bigTips <- morvathen:::.coreTraitSample(xb, bigSample)$tipStateMatrix[, 1]
err <- tryCatch(morvathen:::.callCountDistribution(
  bigSample$trees[[1]]$edge, bigSample$trees[[1]]$lengths, bigTips, c(3, 4), 0.5, "posterior",
  TRUE, NULL, NA_integer_, FALSE, stopper, threads = 4L), error = conditionMessage)
if (!identical(err, "stopped by the progress function")) {
  stop("the progress stop of one tree was not raised: ", err)
}
# The kept workers: loops back to back (the workers' spin between loops),
# growing and shrinking thread counts, then parked and woken again.
for (k in 1:200) {
  threads <- c(2L, 4L, 3L, 8L)[k %% 4L + 1L]
  f <- if (threads == 4L) f4 else makeTwoStateLogLik(trees, x, threads = threads)
  check("back to back", f(rates), f1(rates))
  if (k %% 50L == 0L) Sys.sleep(0.05)
}
# Unloading stops and joins the workers; the reloaded library makes new ones.
one <- twoStateLogLik(trees, x, rates, threads = 1)
unloadNamespace("morvathen")
if ("morvathen" %in% names(getLoadedDLLs())) stop("the library was not unloaded")
suppressPackageStartupMessages(library(morvathen))
check("reloaded", twoStateLogLik(trees, x, rates, threads = 4), one)
cat("threads: done\n")
