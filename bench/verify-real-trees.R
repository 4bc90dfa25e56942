# The rates' posterior on real dated trees, every default: sampleRates()
# (the mixed kernel) over three seeds against posteriorRates().
#
# Trees and traits: phytools' bony fishes (90 tips, millions of years) with
# spawning mode and paternal care, its sunfish (28 tips) with feeding mode,
# its mammals (49 tips, millions of years) with body mass above the median,
# its anoles (82 tips) with snout-vent length above the median; ape's HIV
# tree (193 tips) and bird families (137 tips, polytomies resolved at zero
# length) with traits simulated on them, and the bony fishes with a trait
# simulated at a high rate (a posterior with most of its mass at large
# rates).  For each: the exact posterior mean of both rates and the mass
# above the exact mean, the sampler's values for seeds 1 to 3, and the
# largest relative error of the means and absolute error of the masses.
# The prior is gamma(1, 1) throughout (the default), whatever the units.

options(morvathen.bench.child = TRUE)
source(file.path("bench", "bench-common.R"))
scriptHeader("sampleRates() against posteriorRates() on real dated trees, all defaults")

if (!hasPeer("phytools")) {
  cat("phytools is not installed: its trees are not available\n")
} else {
  suppressPackageStartupMessages(library(phytools))
  data("bonyfish.tree", "bonyfish.data", "sunfish.tree", "sunfish.data", "mammal.tree",
       "mammal.data", "anoletree", "anole.data", package = "phytools",
       envir = environment())
  data("hivtree.newick", "bird.families", package = "ape", envir = environment())
  named <- function(values, labels) stats::setNames(values, labels)
  above <- function(v) named(as.integer(v > stats::median(v)), names(v))
  simulated <- function(tree, rates, seed) {
    set.seed(seed)
    x <- simulateTrait(tree, rates = rates, root = rev(rates) / sum(rates), seed = seed)
    x[] <- as.integer(x)
    x
  }
  hiv <- ape::read.tree(text = hivtree.newick)
  birds <- ape::multi2di(bird.families, random = FALSE)
  bonyHeight <- max(ape::node.depth.edgelength(bonyfish.tree))
  cases <- list(
    list(name = "bony fishes, spawning mode", tree = bonyfish.tree,
         x = named(bonyfish.data$spawning_mode, rownames(bonyfish.data))),
    list(name = "bony fishes, paternal care", tree = bonyfish.tree,
         x = named(bonyfish.data$paternal_care, rownames(bonyfish.data))),
    list(name = "sunfish, feeding mode", tree = sunfish.tree,
         x = named(sunfish.data$feeding.mode, rownames(sunfish.data))),
    list(name = "mammals, body mass > median", tree = mammal.tree,
         x = above(named(mammal.data$bodyMass, rownames(mammal.data)))),
    list(name = "anoles, SVL > median", tree = anoletree,
         x = above(named(anole.data$SVL, rownames(anole.data)))),
    list(name = "HIV tree, simulated", tree = hiv,
         x = simulated(hiv, c(0.3, 0.5), 11)),
    list(name = "bird families, simulated", tree = birds,
         x = simulated(birds, c(0.004, 0.006), 12)),
    list(name = "bony fishes, fast simulated trait", tree = bonyfish.tree,
         x = simulated(bonyfish.tree, c(20, 30) / bonyHeight, 13)))
  rows <- list()
  for (case in cases) {
    t0 <- now()
    exact <- suppressMessages(posteriorRates(case$tree, case$x))
    tExact <- now() - t0
    s <- summary(exact)$statistics
    cut <- s$mean
    massAbove <- c(with(exact$grid, sum(weight[rate0to1 > cut[1]])),
                   with(exact$grid, sum(weight[rate1to0 > cut[2]])))
    massAbove <- summary(exact, above = cut[1])$statistics[1, ncol(s) + 1L]
    massAbove <- c(massAbove, summary(exact, above = cut[2])$statistics[2, ncol(s) + 1L])
    for (seed in 1:3) {
      t0 <- now()
      post <- suppressWarnings(suppressMessages(sampleRates(case$tree, case$x, seed = seed)))
      tRun <- now() - t0
      d <- do.call(rbind, post$chains)
      m <- colMeans(d[, c("rate0to1", "rate1to0")])
      p <- c(mean(d$rate0to1 > cut[1]), mean(d$rate1to0 > cut[2]))
      ess <- coda::effectiveSize(coda::as.mcmc(post))
      rows[[length(rows) + 1L]] <- data.frame(
        case = case$name, tips = ape::Ntip(case$tree), seed = seed,
        exact_mean0 = signif(s$mean[1], 4), mean0 = signif(m[[1]], 4),
        exact_mean1 = signif(s$mean[2], 4), mean1 = signif(m[[2]], 4),
        rel_err_means = sprintf("%.3f", max(abs(m / s$mean - 1))),
        exact_above = sprintf("%.3f/%.3f", massAbove[1], massAbove[2]),
        above = sprintf("%.3f/%.3f", p[1], p[2]),
        abs_err_above = sprintf("%.3f", max(abs(p - massAbove))),
        ess = sprintf("%.0f/%.0f", ess[1], ess[2]),
        accept = paste(sprintf("%.2f", post$acceptance), collapse = "/"),
        seconds = sprintf("%.1f", tRun), exact_seconds = sprintf("%.2f", tExact),
        stringsAsFactors = FALSE)
    }
  }
  table <- do.call(rbind, rows)
  cat("\nexact = posteriorRates(tree, x); sampler = sampleRates(tree, x, seed = seed), defaults",
      "(10,000 iterations, burn-in 1000, thinning 10, mixed kernel, gamma(1, 1));\n",
      "above = posterior mass of rate0to1 / rate1to0 above its exact posterior mean;",
      "ess = coda effective sizes of the 900 draws; accept = random walk / ridge / independence\n\n")
  printTable(table)
}
