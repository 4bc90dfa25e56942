# The main job (`make example`): the whole analysis of the example data that
# the package ships, a sample of 25 trees and a binary trait simulated at
# known rates (rate0to1 = 0.4, rate1to0 = 0.6).  Prints the summaries as
# tables and writes the plots to PNG files in output/.
suppressPackageStartupMessages(library(morvathen))

outDir <- "output"
dir.create(outDir, showWarnings = FALSE)
written <- character(0)
savePlot <- function(file, draw, width = 900, height = 700) {
  path <- file.path(outDir, file)
  grDevices::png(path, width = width, height = height, res = 110)
  on.exit(grDevices::dev.off())
  draw()
  written <<- c(written, path)
}
rule <- function(title) cat("\n", title, "\n", strrep("-", nchar(title)), "\n", sep = "")

trees <- exampleTrees
x <- exampleTrait
truth <- c(rate0to1 = 0.4, rate1to0 = 0.6)

rule("Data")
cat(length(trees), "trees of", length(trees[[1]]$tip.label), "tips;",
    "trait:", sum(x == 0, na.rm = TRUE), "tips in state 0,", sum(x == 1, na.rm = TRUE),
    "in state 1,", sum(is.na(x)), "unknown\n")
cat("Rates used to simulate the trait: rate0to1 =", truth[[1]], " rate1to0 =", truth[[2]], "\n")

# 1. Maximum likelihood, on every tree of the sample.
rule("1. Maximum-likelihood rates (root: equal weights)")
# One fit per tree, the trees spread over the threads (the fits do not
# depend on how many).
fits <- fitTwoState(trees, x)
print(summary(fits[[1]]))
cat("\n")
print(summary(fits))
perTree <- cbind(coef(fits), logLik = as.numeric(logLik(fits)))
ml <- colMeans(perTree[, 1:2])

# 1b. Model comparison on the first tree.
rule("1b. Models compared on tree 1: equal rates, two rates, irreversible")
models <- list(ER = fitTwoState(trees[[1]], x, model = "ER"),
               ARD = fits[[1]],
               `gains only` = fitTwoState(trees[[1]], x, fixed = c(rate1to0 = 0)),
               `losses only` = fitTwoState(trees[[1]], x, fixed = c(rate0to1 = 0)))
print(compareModels(models))

# 1c. Hidden rates and a second trait evolving with the first (tree 1).
rule("1c. Hidden rate classes, and a second trait tested for dependence (tree 1)")
hidden <- fitHiddenRates(trees[[1]], x, rateClasses = 2)
print(hidden)
print(compareModels(ARD = fits[[1]], `two rate classes` = hidden))
# The second trait: the first with every seventh tip flipped.
y <- x
flip <- names(y)[seq(1, length(y), by = 7)]
y[flip] <- 1 - y[flip]
cat("\n")
pagel <- testTraitPair(trees[[1]], x, y)
print(pagel)

# 2. The Gibbs sampler over the tree sample, with the default prior on the
# trees' time scale (a mean of one change of each kind from the root to a
# tip: gamma(1, 10) on these trees of height 10).
rule("2. Sampler of the rates over the tree sample (mixed kernel, default prior)")
post <- sampleRates(trees, x, iterations = 22000, burnIn = 2000, thin = 10,
                    start = coef(fits[[1]]), seed = 1)
print(summary(post))
draws <- post$chains[[1]]
interval <- apply(draws[, c("rate0to1", "rate1to0")], 2, stats::quantile, c(0.025, 0.975))
compare <- rbind(truth = truth, `ML (mean over trees)` = ml,
                 `posterior mean` = colMeans(draws[, c("rate0to1", "rate1to0")]),
                 `posterior 2.5%` = interval[1, ], `posterior 97.5%` = interval[2, ])
cat("\n")
print(round(compare, 4))
savePlot("gibbs-rates.png", function() plot(post))
savePlot("rates-ml-and-posterior.png", function() {
  plot(draws$rate0to1, draws$rate1to0, pch = 16, cex = 0.4,
       col = grDevices::adjustcolor("grey40", 0.3), xlab = "0-to-1 rate",
       ylab = "1-to-0 rate", main = "Posterior draws, ML estimates per tree, and the truth")
  points(perTree[, "rate0to1"], perTree[, "rate1to0"], pch = 3, col = "steelblue", lwd = 2)
  points(truth[1], truth[2], pch = 8, col = "firebrick", cex = 2, lwd = 2)
  legend("topleft", c("posterior draws", "ML on each tree", "simulation rates"),
         pch = c(16, 3, 8), col = c("grey40", "steelblue", "firebrick"), bty = "n")
})

# 2b. The exact posterior by numerical integration, beside the sampler.
rule("2b. The rates' posterior: sampler against numerical integration (same trees, prior, root)")
exact <- posteriorRates(trees, x)
exactTable <- summary(exact, probs = c(0.025, 0.5, 0.975))$statistics
sampled <- summary(suppressWarnings(post), vars = c("rate0to1", "rate1to0"),
                   probs = c(0.025, 0.5, 0.975))$statistics
side <- rbind(`rate0to1, posteriorRates` = unlist(exactTable[1, 1:5]),
              `rate0to1, sampleRates` = unlist(sampled[1, 1:5]),
              `rate1to0, posteriorRates` = unlist(exactTable[2, 1:5]),
              `rate1to0, sampleRates` = unlist(sampled[2, 1:5]))
print(signif(side, 4))
cat("Sampler acceptance after the burn-in: ", paste(names(post$acceptance),
    sprintf("%.2f", post$acceptance), collapse = ", "), "; rounds of moves per iteration: ",
    post$tuning[[1]][["rounds"]], "\n", sep = "")
cat("log evidence of the tip states (trees averaged):", format(exact$logEvidence, digits = 7), "\n")
savePlot("rates-posterior-exact.png", function() plot(exact))

# 3. The number of 0-to-1 transitions given the tip states.
rule("3. Number of 0-to-1 transitions given the tip states")
cat("At the posterior mean rates, averaged over the", length(trees), "trees:\n")
rates <- compare["posterior mean", ]
counts <- countTransitions(trees, x, rates, type = "0to1", mode = "posterior", average = TRUE)
print(summary(counts))
# Integrated over the posterior: the exact distribution at the rates and on
# the tree of every recorded draw of the sampler, averaged, with its Monte
# Carlo error, beside the counts in the sampler's own mappings.
integrated <- countTransitions(post, "0to1", trees = trees, x = x, progress = FALSE)
cat("\nIntegrated over the", nrow(draws), "posterior draws of the rates and trees:\n")
print(summary(integrated))
cat("Largest Monte Carlo standard error of a probability:",
    format(max(integrated$se), digits = 3), "\n")
cat("Mean number of 0-to-1 changes in the sampler's mappings:",
    format(mean(draws$count0to1), digits = 4), "\n")
# On the branches of one clade of the first tree: the origins of state 1 there.
clade <- ape::extract.clade(trees[[1]], length(trees[[1]]$tip.label) + 2L)$tip.label
inClade <- countTransitions(trees[[1]], x, rates, clade = clade)
cat("\nIn the clade of the", length(clade), "tips below the root's first child node of tree 1:\n")
print(summary(inClade))
savePlot("transitions-0to1.png", function() plot(integrated))

# 3b. Under the dependent model of the trait pair (1c): how often did y go
# from 0 to 1 while x was 1?  Exact, at the fit's estimates, given both traits.
rule("3b. Gains of the second trait while the first is 1, under the dependent fit (tree 1)")
gainsY <- countTransitions(pagel$dependent, "y 0to1 when x = 1")
print(summary(gainsY))
cat("at the dependent fit's rates:\n")
print(signif(coef(pagel$dependent), 3))

# 4. Where the changes happened, exactly: node states, expected changes per
# branch and the state probabilities along the branches of the first tree,
# at the posterior mean rates.
rule("4. Node states and state probabilities along the branches (tree 1)")
anc <- ancestralStates(trees[[1]], x, rates)
print(summary(anc))
along <- branchStateProbabilities(trees[[1]], x, rates, points = 20)
cat("\nProbability of state 1 along the branches:", nrow(along), "points on",
    nrow(trees[[1]]$edge), "branches; branches that cross P = 0.5:",
    sum(tapply(along$prob1, along$edge, function(p) min(p) < 0.5 && max(p) > 0.5)), "\n")
savePlot("node-states.png", function() plot(anc, main = "Posterior node states, tree 1"),
         height = 1300)
savePlot("branch-states.png", function() {
  plot(along, main = "Posterior probability of state 1 along the branches, tree 1")
}, height = 1300)

# 4b. The same for the hidden-rate fit of 1c: node states over the model's
# four states, summed to the trait and to the rate classes, and the
# probability of the fast class along the branches.
rule("4b. Node states and the rate classes along the branches, hidden-rate fit (tree 1)")
ancHidden <- ancestralStates(hidden)
print(ancHidden)
fast <- ancHidden$classes[-seq_along(trees[[1]]$tip.label), "fast"]
cat("\nInternal nodes by the probability of the fast class:\n")
print(table(cut(fast, c(0, 0.1, 0.5, 0.9, 1), include.lowest = TRUE)))
alongHidden <- branchStateProbabilities(hidden, points = 20)
savePlot("branch-classes-hidden.png", function() {
  plot(alongHidden, what = "classes",
       main = "Posterior probability of the fast rate class along the branches, tree 1")
}, height = 1300)

rule("Plots")
cat(paste0(normalizePath(written), "\n"), sep = "")
