# Maximum-likelihood fits on one tree: fitTwoState() against diversitree's
# find.mle on make.mk2 (and phytools' fitMk) on the same trees and traits,
# at 1000 and 10,000 tips (several traits each, with their medians), with
# the log-likelihood passes each fit spends and the maximised
# log-likelihoods side by side.  Also the bony fish traits.
#   Rscript -e '.libPaths(c(".lib", .libPaths()))' -e 'source("bench/bench-fit.R")'
options(width = 200)
suppressPackageStartupMessages({
  library(ape)
  library(morvathen)
})
haveDiversitree <- requireNamespace("diversitree", quietly = TRUE)
havePhytools <- requireNamespace("phytools", quietly = TRUE)

timeIt <- function(f, budget = 2, minReps = 3L) {
  f()
  reps <- 0L
  t0 <- proc.time()[["elapsed"]]
  repeat {
    f()
    reps <- reps + 1L
    el <- proc.time()[["elapsed"]] - t0
    if (reps >= minReps && el >= budget) break
    if (reps >= 1L && el >= 10 * budget) break
  }
  1000 * el / reps
}

simulate <- function(n, rates, seed) {
  set.seed(seed)
  tree <- ape::rcoal(n)
  q <- matrix(c(-rates[1], rates[2], rates[1], -rates[2]), 2)
  x <- ape::rTraitDisc(tree, model = q, states = c("a", "b"), root.value = 1)
  list(name = sprintf("coalescent %d tips", n), tree = tree, x = x)
}
# Several traits per size (rates of both sizes and directions, and a trait
# that alternates along the tips, whose rates run to saturation); the
# summary gives the medians over the traits of each size.
alternate <- function(n, seed) {
  set.seed(seed)
  tree <- ape::rcoal(n)
  list(name = sprintf("coalescent %d tips, alternating", n), tree = tree,
       x = stats::setNames(rep(c("a", "b"), length.out = n), tree$tip.label))
}
traits <- list(c(1, 3, 5), c(2, 2, 6), c(0.5, 4, 8), c(3, 1, 9))
data <- list()
for (n in c(1000, 10000)) {
  for (tr in traits) {
    d <- simulate(n, tr[1:2], tr[3])
    d$name <- sprintf("coalescent %d tips, rates %g/%g", n, tr[1], tr[2])
    data[[length(data) + 1L]] <- d
  }
  data[[length(data) + 1L]] <- alternate(n, 7)
}
if (havePhytools) {
  env <- new.env()
  utils::data(bonyfish.tree, bonyfish.data, package = "phytools", envir = env)
  for (trait in c("spawning_mode", "paternal_care")) {
    data[[length(data) + 1L]] <- list(name = paste("bony fish,", trait), tree = env$bonyfish.tree,
      x = stats::setNames(env$bonyfish.data[[trait]], rownames(env$bonyfish.data)))
  }
}

rows <- list()
for (d in data) {
  fit <- suppressWarnings(fitTwoState(d$tree, d$x))
  ours <- timeIt(function() suppressWarnings(fitTwoState(d$tree, d$x)))
  f <- makeTwoStateLogLik(d$tree, d$x)
  pass <- timeIt(function() f(c(1, 1)), budget = 0.5, minReps = 20L) 
  dtMs <- NA_real_
  dtLL <- NA_real_
  dtEvals <- NA_integer_
  lik <- NULL
  if (haveDiversitree) {
    lev <- fit$levels
    st <- stats::setNames(as.integer(as.character(d$x) == lev[[2]]), names(d$x))
    lik <- tryCatch(diversitree::make.mk2(d$tree, st), error = function(e) NULL)
  }
  if (haveDiversitree && !is.null(lik)) {
    # The same root as fitTwoState's default (equal weights at the root).
    p0 <- rep(sum(fit$estimates) / 2, 2)
    calls <- 0L
    counted <- function(p, ...) { calls <<- calls + 1L; lik(p, root = diversitree::ROOT.FLAT) }
    m <- diversitree::find.mle(counted, p0, method = "subplex")
    dtEvals <- calls
    dtLL <- m$lnLik
    dtMs <- timeIt(function() diversitree::find.mle(lik, p0, root = diversitree::ROOT.FLAT,
                                                    method = "subplex"))
  }
  pfMs <- NA_real_
  pfLL <- NA_real_
  # (fitMk takes seconds at 1000 tips: the first trait only)
  if (havePhytools && (ape::Ntip(d$tree) < 1000 || d$name == "coalescent 1000 tips, rates 1/3")) {
    pf <- phytools::fitMk(d$tree, d$x, model = "ARD", pi = "equal")
    pfLL <- as.numeric(logLik(pf))
    pfMs <- timeIt(function() phytools::fitMk(d$tree, d$x, model = "ARD", pi = "equal"),
                   budget = 1, minReps = 1L)
  }
  rows[[length(rows) + 1L]] <- data.frame(
    data = d$name, tips = ape::Ntip(d$tree), fitMs = round(ours, 2),
    passes = fit$counts[["function"]], passMs = round(pass, 3),
    findMleMs = round(dtMs, 1), findMleEvals = dtEvals, speedup = round(dtMs / ours, 1),
    fitMkMs = round(pfMs, 1), logLik = sprintf("%.8f", fit$logLik),
    dLogLikFindMle = signif(fit$logLik - dtLL, 2), dLogLikFitMk = signif(fit$logLik - pfLL, 2),
    status = paste(fit$status, collapse = "/"), stringsAsFactors = FALSE)
}
cat("fitTwoState() (ARD, equal root weights, defaults) against diversitree::find.mle",
    if (!haveDiversitree) "(diversitree not installed: its columns are NA)", "\n")
cat("passes: log-likelihood passes of the fit (value or curvature); passMs: one value pass",
    "through makeTwoStateLogLik()\n\n")
table <- do.call(rbind, rows)
print(table, row.names = FALSE)
timed <- table[!is.na(table$findMleMs), ]
if (nrow(timed)) {
  cat("\nMedians over the traits of each size (speed-up: the median of the per-trait ratios)\n\n")
  summ <- do.call(rbind, lapply(split(timed, timed$tips), function(t) {
    data.frame(tips = t$tips[1], traits = nrow(t), fitMs = median(t$fitMs),
               findMleMs = median(t$findMleMs), passes = median(t$passes),
               speedup = round(median(t$findMleMs / t$fitMs), 1),
               slowestSpeedup = round(min(t$findMleMs / t$fitMs), 1))
  }))
  print(summ, row.names = FALSE)
}
cat("\n(diversitree's make.mk2 refuses a tree that is not ultrametric to its tolerance, as the bony",
    "fish tree is: NA there)\n")
