# sampleRates() (the default mixed kernel) against posteriorRates() on tree
# samples whose trees differ and on every root treatment, with long runs:
# for each case the exact value, the sampler's estimate, its Monte Carlo
# standard error (coda's effective size over the chains) and z = (estimate -
# exact) / MCSE.  |z| < 3 in every row is the goal.
#
#   A. one 400-tip tree (phytools::pbtree(n = 400, scale = 1) after
#      set.seed(11), trait from phytools::sim.Mk with rates 2 and 3) copied
#      with its branch lengths scaled by 0.6, 0.7, ..., 1.5; prior c(1, 0.1);
#      both tree weightings; 3 chains of 1e5 iterations (burn-in 5000, thin 5).
#   B. the same tree scaled by 1 and by 20; both weightings (P(rate0to1 >
#      0.5) is 0.5 exactly with equal weights); the Gibbs step alone too.
#   C. root "stationary" and "fitzjohn" on phytools' bony fishes (spawning
#      mode, prior c(1, 274)) and on a simulated 200-tip tree (pbtree, depth
#      1, rates 1.5 and 0.7, prior c(1, 1)); 3 chains of 4e4 iterations.
#
# MORVATHEN_VERIFY_QUICK=1 runs a tenth of the iterations.

suppressPackageStartupMessages(library(morvathen))
if (!requireNamespace("phytools", quietly = TRUE)) stop("this script needs phytools")
options(width = 200)
quick <- nzchar(Sys.getenv("MORVATHEN_VERIFY_QUICK", ""))
scaleIt <- function(n) if (quick) as.integer(n / 10) else as.integer(n)

rows <- list()
addRows <- function(case, setting, post, exact, above) {
  draws <- do.call(rbind, post$chains)
  stats <- summary(exact, above = above)$statistics
  ess <- function(v) {
    chains <- split(v, rep(seq_along(post$chains), vapply(post$chains, nrow, 0L)))
    sum(vapply(chains, function(c) coda::effectiveSize(c), 0))
  }
  one <- function(what, v, want) {
    mcse <- sd(v) / sqrt(max(ess(v), 1))
    data.frame(case = case, setting = setting, quantity = what, exact = signif(want, 5),
               sampler = signif(mean(v), 5), mcse = signif(mcse, 2),
               z = sprintf("%.2f", (mean(v) - want) / mcse), stringsAsFactors = FALSE)
  }
  label <- paste0("P(rate0to1 > ", above, ")")
  rows[[length(rows) + 1L]] <<- rbind(
    one("mean rate0to1", draws$rate0to1, stats$mean[1]),
    one("mean rate1to0", draws$rate1to0, stats$mean[2]),
    one(label, as.numeric(draws$rate0to1 > above), stats[1, ncol(stats)]))
}
timed <- function(expr) {
  started <- proc.time()[["elapsed"]]
  value <- expr
  attr(value, "seconds") <- proc.time()[["elapsed"]] - started
  value
}

set.seed(11)
tree <- phytools::pbtree(n = 400, scale = 1)
Q <- matrix(c(-2, 2, 3, -3), 2, 2, byrow = TRUE, dimnames = list(0:1, 0:1))
x <- phytools::sim.Mk(tree, Q)
scaled <- function(factors) {
  structure(lapply(factors, function(s) {
    t <- tree
    t$edge.length <- t$edge.length * s
    t
  }), class = "multiPhylo")
}

# A. ten scaled trees
ten <- scaled(seq(0.6, 1.5, by = 0.1))
for (w in c("equal", "evidence")) {
  exact <- suppressMessages(posteriorRates(ten, x, prior = c(1, 0.1), treeWeights = w))
  post <- timed(suppressMessages(sampleRates(ten, x, prior = c(1, 0.1), iterations = scaleIt(1e5),
                                             burnIn = scaleIt(5000), thin = 5, chains = 3,
                                             seed = 2, treeWeights = w, progress = FALSE)))
  addRows("A. ten trees x 0.6..1.5", sprintf("%s weights, %.0f s", w, attr(post, "seconds")),
          post, exact, 3)
}

# B. two trees, 1 and 20
two <- scaled(c(1, 20))
for (w in c("equal", "evidence", "gibbs")) {
  exact <- suppressMessages(posteriorRates(two, x, prior = c(1, 0.1),
                                           treeWeights = if (w == "gibbs") "equal" else w))
  post <- timed(suppressMessages(suppressWarnings(sampleRates(
    two, x, prior = c(1, 0.1), iterations = scaleIt(4e4), burnIn = scaleIt(4000), thin = 2,
    chains = 3, seed = 3, progress = FALSE, method = if (w == "gibbs") "gibbs" else "mixed",
    treeWeights = if (w == "gibbs") "equal" else w))))
  addRows("B. two trees x 1, 20", sprintf("%s, %.0f s",
                                          if (w == "gibbs") "method gibbs (equal)" else
                                            paste(w, "weights"), attr(post, "seconds")),
          post, exact, 0.5)
}

# C. roots
data("bonyfish.tree", "bonyfish.data", package = "phytools", envir = environment())
spawning <- setNames(bonyfish.data$spawning_mode, rownames(bonyfish.data))
set.seed(5)
sim <- phytools::pbtree(n = 200, scale = 1)
simTrait <- phytools::sim.Mk(sim, matrix(c(-1.5, 1.5, 0.7, -0.7), 2, 2, byrow = TRUE,
                                         dimnames = list(0:1, 0:1)))
cases <- list(list(name = "C. bony fishes, spawning", tree = bonyfish.tree, x = spawning,
                   prior = c(1, 274), above = 0.005),
              list(name = "C. simulated 200 tips", tree = sim, x = simTrait, prior = c(1, 1),
                   above = 1.5))
for (case in cases) {
  for (root in c("stationary", "fitzjohn")) {
    exact <- suppressMessages(posteriorRates(case$tree, case$x, prior = case$prior, root = root))
    post <- timed(suppressMessages(sampleRates(case$tree, case$x, prior = case$prior,
                                               root = root, iterations = scaleIt(4e4),
                                               burnIn = scaleIt(4000), thin = 2, chains = 3,
                                               seed = 4, progress = FALSE)))
    addRows(case$name, sprintf("root %s, %.0f s", root, attr(post, "seconds")), post, exact,
            case$above)
  }
}

table <- do.call(rbind, rows)
print(table, row.names = FALSE, right = FALSE)
mixedRows <- !grepl("gibbs", table$setting)
cat(sprintf("\nlargest |z| of the mixed kernel: %.2f over %d rows\n",
            max(abs(as.numeric(table$z[mixedRows]))), sum(mixedRows)))
