# The sampler of hidden-rate and trait-pair models against exact posteriors
# and evidences: a brute-force grid over the two log rates of a two-rate
# model, and posteriorRates() (exact quadrature) for the two-state chain;
# cases on simulated trees and on the bony-fish data.  Prints a table.
# Run: Rscript bench/verify-model-bayes.R
.libPaths(c(".lib", .libPaths()))
suppressMessages(library(morvathen))
options(width = 200)

# The exact log evidence, means and probabilities below the draws' quantiles
# of a two-rate model by a grid over the log rates around the prior's mean.
gridPosterior <- function(post, tree, x, model, step = 0.08) {
  setup <- morvathen:::.hiddenRatesSetup(tree, x, 1, model, "one", "equal")
  target <- morvathen:::.modelTarget(setup$evaluate, post$prior)
  m <- log(post$prior[, 1] / post$prior[, 2])
  g1 <- seq(m[1] - 16, m[1] + log(40), by = step)
  g2 <- seq(m[2] - 16, m[2] + log(40), by = step)
  lp <- outer(g1, g2, Vectorize(function(a, b) as.numeric(target(c(a, b)))))
  top <- max(lp)
  w <- exp(lp - top)
  logZ <- top + log(sum(w) * step^2)
  w <- w / sum(w)
  list(logZ = logZ + sum(vapply(setup$traits, `[[`, 0, "logScale")),
       mean = c(sum(rowSums(w) * exp(g1)), sum(colSums(w) * exp(g2))),
       below = function(i, q) {
         marg <- if (i == 1) rowSums(w) else colSums(w)
         g <- if (i == 1) g1 else g2
         stats::approx(g + step / 2, cumsum(marg), log(q), rule = 2)$y
       })
}

check <- function(label, tree, x, model, seed = 1, iterations = 12000) {
  started <- proc.time()[["elapsed"]]
  post <- suppressWarnings(sampleModelRates(tree, x, model = model, rateClasses = 1,
                                            iterations = iterations, burnIn = 2000, thin = 2,
                                            chains = 2, seed = seed))
  took <- proc.time()[["elapsed"]] - started
  ex <- gridPosterior(post, tree, x, model)
  draws <- as.matrix(do.call(rbind, post$chains)[, post$paramNames])
  ess <- morvathen:::.bayesDiagnostics(post)$ess
  sdv <- apply(draws, 2, sd)
  zMean <- (colMeans(draws) - ex$mean) / (sdv / sqrt(ess))
  zQ <- sapply(1:2, function(i) sapply(c(0.025, 0.5, 0.975), function(a) {
    (ex$below(i, quantile(draws[, i], a)) - a) / sqrt(a * (1 - a) / ess[i])
  }))
  exact2 <- if (is.matrix(model)) NA else {
    pr <- posteriorRates(tree, x, prior = c(post$prior[1, ], post$prior[2, ]))
    pr$logEvidence
  }
  data.frame(case = label, gridLogZ = ex$logZ, exactLogZ = exact2,
             bridge = post$logEvidence, se = post$logEvidenceSE,
             zEvidence = (post$logEvidence - ex$logZ) / post$logEvidenceSE,
             maxZmean = max(abs(zMean)), maxZquantile = max(abs(zQ)),
             ess = min(ess), seconds = took)
}

set.seed(11)
sim <- ape::rcoal(60)
xs <- setNames(sample(c("a", "b"), 60, replace = TRUE), sim$tip.label)
frozen <- matrix(c(0, 1, 2, 0,
                   1, 0, 0, 2,
                   2, 0, 0, 0,
                   0, 2, 0, 0), 4, byrow = TRUE,
                 dimnames = rep(list(c("a fast", "b fast", "a frozen", "b frozen")), 2))
cases <- list(
  list("example tree, ARD", exampleTrees[[1]], exampleTrait, "ARD"),
  list("example tree, frozen class", exampleTrees[[1]], exampleTrait,
       `dimnames<-`(frozen, rep(list(c("0 fast", "1 fast", "0 frozen", "1 frozen")), 2))),
  list("coalescent 60 tips, ARD", sim, xs, "ARD"),
  list("coalescent 60 tips, frozen class", sim, xs, frozen)
)
if (requireNamespace("phytools", quietly = TRUE)) {
  e <- new.env()
  utils::data("bonyfish.tree", "bonyfish.data", package = "phytools", envir = e)
  bx <- setNames(e$bonyfish.data$spawning_mode, rownames(e$bonyfish.data))
  cases <- c(cases, list(
    list("bony fish, ARD", e$bonyfish.tree, bx, "ARD"),
    list("bony fish, frozen class", e$bonyfish.tree, bx,
         `dimnames<-`(frozen, rep(list(c("group fast", "pair fast", "group frozen",
                                          "pair frozen")), 2)))))
}
out <- do.call(rbind, lapply(seq_along(cases), function(i) {
  cs <- cases[[i]]
  check(cs[[1]], cs[[2]], cs[[3]], cs[[4]], seed = i)
}))
print(format(out, digits = 4), row.names = FALSE)
