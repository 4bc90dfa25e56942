# fitTwoState() on a table of cases (dated fish trees with their traits,
# the fish tree also in thousands of years, an alternating trait, random
# traits on random trees (saturated rates),
# simulated trees of 20 to 10,000 tips, ER / ARD / fixed rates, every root,
# tip weights, rates at 0), for comparing two builds of the package:
#   Rscript bench/verify-fit-cases.R <library> <out.rds>
# writes one row per case (log-likelihood, rates, statuses, warnings, time,
# log-likelihood passes);
#   Rscript bench/verify-fit-cases.R compare <old.rds> <new.rds>
# prints the two side by side with the largest differences.
args <- commandArgs(trailingOnly = TRUE)

fitCases <- function() {
  suppressPackageStartupMessages(library(ape))
  env <- new.env()
  utils::data(bonyfish.tree, bonyfish.data, sunfish.tree, sunfish.data, package = "phytools",
              envir = env)
  fish <- env$bonyfish.tree
  spawning <- stats::setNames(env$bonyfish.data$spawning_mode, rownames(env$bonyfish.data))
  care <- stats::setNames(env$bonyfish.data$paternal_care, rownames(env$bonyfish.data))
  sun <- env$sunfish.tree
  feeding <- stats::setNames(env$sunfish.data$feeding.mode, rownames(env$sunfish.data))
  sim <- function(n, rates, seed, depth = 1) {
    set.seed(seed)
    tree <- ape::rcoal(n)
    tree$edge.length <- tree$edge.length * depth / max(ape::node.depth.edgelength(tree))
    q <- matrix(c(-rates[1], rates[2], rates[1], -rates[2]), 2)
    x <- ape::rTraitDisc(tree, model = q, states = c("a", "b"), root.value = 1)
    list(tree = tree, x = x)
  }
  s20 <- sim(20, c(1, 2), 1)
  s100 <- sim(100, c(0.5, 1.5), 2)
  s500 <- sim(500, c(2, 1), 3)
  s1000 <- sim(1000, c(1, 1), 4)
  s10000 <- sim(10000, c(1, 3), 5)
  sGain <- sim(200, c(1.5, 1e-9), 6)  # no losses: rate1to0 at 0
  weights <- function(tree, x, seed) {
    lev <- sort(unique(as.character(x)))
    w <- cbind(as.numeric(x == lev[1]), as.numeric(x == lev[2]))
    dimnames(w) <- list(names(x), lev)
    set.seed(seed)
    soft <- sample(nrow(w), max(3, nrow(w) %/% 8))
    w[soft, 1] <- round(runif(length(soft)), 2)
    w[soft, 2] <- 1 - w[soft, 1]
    w
  }
  # The fish tree in thousands of years (rates a thousand times smaller).
  fishKyr <- fish
  fishKyr$edge.length <- fishKyr$edge.length * 1000
  # A trait that alternates along the tip order of a coalescent tree.
  set.seed(7)
  alt <- ape::rcoal(1000)
  alternating <- stats::setNames(rep(c("a", "b"), 500), alt$tip.label)
  # Random trees with a random trait: rates that saturate (a flat ridge).
  set.seed(3)
  labels <- paste0("t", 1:1000)
  random <- ape::rmtree(8, 1000, rooted = TRUE, tip.label = labels)
  noise <- stats::setNames(sample(c("a", "b"), 1000, TRUE, prob = c(0.7, 0.3)), labels)
  data <- list(spawning = list(tree = fish, x = spawning), care = list(tree = fish, x = care),
               flat5 = list(tree = random[[5]], x = noise),
               flat8 = list(tree = random[[8]], x = noise),
               spawningKyr = list(tree = fishKyr, x = spawning),
               careKyr = list(tree = fishKyr, x = care),
               alternating = list(tree = alt, x = alternating),
               sunfish = list(tree = sun, x = feeding), sim20 = s20, sim100 = s100,
               sim500 = s500, sim1000 = s1000, sim10000 = s10000, gainOnly = sGain,
               careWeights = list(tree = fish, x = weights(fish, care, 1)),
               sim500Weights = list(tree = s500$tree, x = weights(s500$tree, s500$x, 2)))
  settings <- list(
    ARD = list(), ER = list(model = "ER"),
    stationary = list(root = "stationary"), fitzjohn = list(root = "fitzjohn"),
    given = list(root = c(0.2, 0.8)),
    noLoss = list(fixed = c(rate1to0 = 0)), fixedGain = list(fixed = c(rate0to1 = 0.5)))
  plan <- list(
    spawning = names(settings), care = names(settings), sunfish = names(settings),
    spawningKyr = names(settings), careKyr = names(settings),
    alternating = c("ARD", "ER", "stationary", "fitzjohn"), flat5 = "ARD", flat8 = c("ARD", "fitzjohn"),
    sim20 = c("ARD", "ER", "fitzjohn"), sim100 = c("ARD", "stationary", "noLoss"),
    sim500 = c("ARD", "ER", "given", "fitzjohn"), sim1000 = c("ARD", "ER", "stationary"),
    sim10000 = c("ARD", "fitzjohn"), gainOnly = c("ARD", "ER", "stationary"),
    careWeights = c("ARD", "ER", "fitzjohn"), sim500Weights = c("ARD", "stationary"))
  cases <- list()
  for (d in names(plan)) for (s in plan[[d]]) {
    args <- settings[[s]]
    if (d %in% c("spawning", "care", "sunfish", "careWeights") && s == "fixedGain") {
      args$fixed <- c(rate0to1 = 0.005)
    }
    if (d %in% c("spawningKyr", "careKyr") && s == "fixedGain") {
      args$fixed <- c(rate0to1 = 5e-6)
    }
    cases[[paste(d, s)]] <- c(list(tree = data[[d]]$tree, x = data[[d]]$x), args)
  }
  cases
}

runCases <- function(lib) {
  library(morvathen, lib.loc = lib)
  cases <- fitCases()
  rows <- lapply(names(cases), function(name) {
    warn <- character(0)
    t0 <- proc.time()[["elapsed"]]
    fit <- withCallingHandlers(do.call(fitTwoState, cases[[name]]), warning = function(w) {
      warn <<- c(warn, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    elapsed <- proc.time()[["elapsed"]] - t0
    data.frame(case = name, logLik = fit$logLik, rate0to1 = fit$estimates[[1]],
               rate1to0 = fit$estimates[[2]], se0to1 = fit$se[[1]], se1to0 = fit$se[[2]],
               status = paste(fit$status, collapse = "/"), convergence = fit$convergence,
               warning = paste(substr(warn, 1, 40), collapse = " | "), ms = 1000 * elapsed,
               passes = fit$counts[["function"]],
               stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

if (length(args) == 2L) {
  saveRDS(runCases(args[[1]]), args[[2]])
} else if (length(args) == 3L && args[[1]] == "compare") {
  old <- readRDS(args[[2]])
  new <- readRDS(args[[3]])
  stopifnot(identical(old$case, new$case))
  rel <- function(a, b) ifelse(is.na(a) & is.na(b), 0, abs(a - b) / pmax(abs(a), 1e-300))
  out <- data.frame(case = old$case, logLik = sprintf("%.6f", new$logLik),
                    dLogLik = signif(new$logLik - old$logLik, 2),
                    dRate = signif(pmax(rel(old$rate0to1, new$rate0to1),
                                        rel(old$rate1to0, new$rate1to0)), 2),
                    dSe = signif(pmax(rel(old$se0to1, new$se0to1), rel(old$se1to0, new$se1to0)), 2),
                    status = new$status, sameStatus = old$status == new$status,
                    sameWarning = old$warning == new$warning,
                    msOld = round(old$ms, 1), msNew = round(new$ms, 1),
                    passesOld = if (is.null(old$passes)) NA else old$passes,
                    passesNew = if (is.null(new$passes)) NA else new$passes)
  print(out, row.names = FALSE)
  cat("\nlargest |logLik difference|:", max(abs(new$logLik - old$logLik)),
      "  statuses equal:", all(out$sameStatus), "  warnings equal:", all(out$sameWarning), "\n")
}
