# The main calls of the package timed on two builds in one run: a library
# given as the first argument ("before") and the one in .lib ("after"), each
# call in its own child process, with a check that the results are identical.
#   Rscript bench/bench-before-after.R <library of the build to compare with>
args <- commandArgs(trailingOnly = TRUE)
libs <- c(before = normalizePath(args[1]), after = normalizePath(".lib"))
jobs <- list(
  likelihood1000 = "set.seed(1); tr <- ape::rcoal(1000); x <- setNames(rep(0:1, 500), tr$tip.label); f <- function() twoStateLogLik(tr, x, c(0.5, 0.8)); reps <- 200",
  likelihood10000 = "set.seed(1); tr <- ape::rcoal(10000); x <- setNames(rep(0:1, 5000), tr$tip.label); f <- function() twoStateLogLik(tr, x, c(0.5, 0.8)); reps <- 50",
  closure10000 = "set.seed(1); tr <- ape::rcoal(10000); x <- setNames(rep(0:1, 5000), tr$tip.label); g <- makeTwoStateLogLik(tr, x); f <- function() g(c(0.5, 0.8), gradient = TRUE); reps <- 200",
  fit1000 = "set.seed(1); tr <- ape::rcoal(1000); x <- setNames(rep(0:1, 500), tr$tip.label); f <- function() logLik(fitTwoState(tr, x)); reps <- 20",
  ancestral1000 = "set.seed(1); tr <- ape::rcoal(1000); x <- setNames(rep(0:1, 500), tr$tip.label); f <- function() ancestralStates(tr, x, c(0.5, 0.8))$nodes; reps <- 20",
  mappings1000 = "set.seed(1); tr <- ape::rcoal(1000); x <- setNames(rep(0:1, 500), tr$tip.label); f <- function() { set.seed(2); simulateMappings(tr, x, c(0.5, 0.8), nsim = 300, progress = FALSE) }; reps <- 3",
  counts1000 = "set.seed(1); tr <- ape::rcoal(1000); x <- setNames(rep(0:1, 500), tr$tip.label); f <- function() countTransitions(tr, x, c(0.5, 0.8), progress = FALSE)$probability; reps <- 10",
  mixed100 = "tr <- exampleTrees[[1]]; f <- function() sampleRates(tr, exampleTrait, prior = c(1, 1), iterations = 5000, burnIn = 500, thin = 5, start = c(0.4, 0.6), seed = 1, progress = FALSE, check = FALSE)$chains[[1]][, 4:5]; reps <- 3",
  gibbs100 = "tr <- exampleTrees[[1]]; f <- function() sampleRates(tr, exampleTrait, prior = c(1, 1), iterations = 5000, burnIn = 500, thin = 5, start = c(0.4, 0.6), seed = 1, progress = FALSE, method = 'gibbs', check = FALSE)$chains[[1]]; reps <- 3"
)
run <- function(lib, code) {
  out <- tempfile(fileext = ".rds")
  script <- sprintf(paste0(".libPaths(c('%s', .libPaths())); suppressMessages(library(morvathen)); %s; ",
                           "f(); t <- system.time(for (i in seq_len(reps)) v <- f())[['elapsed']] / reps; ",
                           "saveRDS(list(t = t, v = v), '%s')"), lib, code, out)
  system2("Rscript", c("-e", shQuote(script)), stdout = FALSE, stderr = FALSE)
  if (file.exists(out)) readRDS(out) else list(t = NA, v = NULL)
}
rows <- lapply(names(jobs), function(j) {
  code <- jobs[[j]]
  b <- run(libs[["before"]], gsub(", check = FALSE", "", code))
  a <- run(libs[["after"]], code)
  data.frame(job = j, before_ms = round(1000 * b$t, 2), after_ms = round(1000 * a$t, 2),
             ratio = round(a$t / b$t, 3), identical = identical(a$v, b$v))
})
print(do.call(rbind, rows), row.names = FALSE)
