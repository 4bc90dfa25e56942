# Results of the jobs that read tip states or tip weights, on two builds in one
# run: a library given as the first argument ("before") and the one in .lib
# ("after"), each build in its own child process.  Every call is made with
# known tips, with tips given as one-hot weights, and with genuinely uncertain
# tips, under every root rule; the native entries of one mapping and of the
# Gibbs sampler are also called with bad arguments (one or two at once), so
# that their messages are compared too.  Prints one row per call and whether
# the two builds' results (values or condition messages and classes) are
# identical().
#   Rscript bench/verify-tip-rows.R <library of the build to compare with>
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1L) {
  cat("verify-tip-rows.R: give the library of the build to compare with (skipped)\n")
} else {
libs <- c(before = normalizePath(args[1]), after = normalizePath(".lib"))

calls <- quote({
  capture <- function(expr) {
    tryCatch(expr, error = function(e) list(class = class(e), message = conditionMessage(e)))
  }
  tree <- exampleTrees[[1]]
  trees <- exampleTrees[1:3]
  x <- exampleTrait
  x[c(3, 17)] <- NA
  oneHot <- cbind(`0` = as.numeric(x %in% 0), `1` = as.numeric(x %in% 1))
  rownames(oneHot) <- names(x)
  oneHot[is.na(x), ] <- 1
  uncertain <- oneHot
  uncertain[c(1, 5, 9), ] <- rbind(c(0.3, 0.7), c(2, 0.5), c(0.9, 0.1))
  tips <- list(states = x, oneHot = oneHot, uncertain = uncertain)
  roots <- list(equal = "equal", stationary = "stationary", fitzjohn = "fitzjohn",
                given = c(0.3, 0.7))
  rates <- c(0.45, 0.8)
  jobs <- list(
    logLik = function(v, r) twoStateLogLik(tree, v, rates, root = r),
    logLikSample = function(v, r) twoStateLogLik(trees, v, rates, root = r),
    closure = function(v, r) makeTwoStateLogLik(tree, v, root = r)(rates, gradient = TRUE),
    fit = function(v, r) coef(fitTwoState(tree, v, root = r)),
    ancestral = function(v, r) ancestralStates(tree, v, rates, root = r)[c("nodes", "branches", "logLik")],
    ancestralSample = function(v, r) lapply(ancestralStates(trees, v, rates, root = r), `[[`, "nodes"),
    branchProbs = function(v, r) unclass(branchStateProbabilities(tree, v, rates, root = r, points = 3)),
    mappings = function(v, r) { set.seed(7); simulateMappings(tree, v, rates, root = r, nsim = 5, progress = FALSE) },
    mappingsSample = function(v, r) { set.seed(8); simulateMappings(trees, v, rates, root = r, nsim = 4, progress = FALSE, histories = TRUE) },
    gibbs = function(v, r) sampleRates(trees, v, prior = c(1, 1), root = r, iterations = 300, burnIn = 50, seed = 3, progress = FALSE, method = "gibbs", check = FALSE)$chains,
    mixed = function(v, r) sampleRates(trees, v, prior = c(1, 1), root = r, iterations = 300, burnIn = 50, seed = 4, progress = FALSE, check = FALSE)$chains,
    posterior = function(v, r) summary(posteriorRates(trees, v, prior = c(1, 1), root = r)),
    counts = function(v, r) countTransitions(tree, v, rates, root = r, progress = FALSE)$probability
  )
  out <- list()
  for (j in names(jobs)) for (t in names(tips)) for (r in names(roots)) {
    out[[paste(j, t, r)]] <- capture(jobs[[j]](tips[[t]], roots[[r]]))
  }
  # The native entries, with tip states and with bad arguments.
  # ((a:0.4,b:0.9):0.3,(c:0.2,d:0.5):0.6) in the entries' layout: sibling
  # pairs in post-order, the root's pair last.
  edge <- matrix(c(6L, 6L, 7L, 7L, 5L, 5L, 1L, 2L, 3L, 4L, 6L, 7L), ncol = 2)
  len <- c(0.4, 0.9, 0.2, 0.5, 0.3, 0.6)
  st <- c(0L, 1L, -1L, 1L)
  w <- cbind(c(1, 0, 1, 0.2), c(0, 1, 1, 0.8))
  entry <- function(name, ...) capture({ set.seed(11); .Call(name, ..., PACKAGE = "morvathen") })
  ss <- "morvathen_twoStateSufficientStatistics"
  out$ssGood <- entry(ss, edge, st, len, 0.5, 0.8, c(0.5, 0.5))
  out$ssBadState <- entry(ss, edge, c(0L, 5L, 1L, 1L), len, 0.5, 0.8, c(0.5, 0.5))
  out$ssNAState <- entry(ss, edge, c(0L, NA, 1L, 1L), len, 0.5, 0.8, c(0.5, 0.5))
  out$ssBadLength <- entry(ss, edge, st, replace(len, 2, -1), 0.5, 0.8, c(0.5, 0.5))
  out$ssBadBoth <- entry(ss, edge, c(0L, 5L, 1L, 1L), replace(len, 2, -1), 0.5, 0.8, c(0.5, 0.5))
  out$ssBadNode <- entry(ss, replace(edge, 1, 99L), c(0L, 5L, 1L, 1L), len, 0.5, 0.8, c(0.5, 0.5))
  out$ssShortLengths <- entry(ss, edge, c(0L, 5L, 1L, 1L), len[1:3], 0.5, 0.8, c(0.5, 0.5))
  out$ssNoTips <- entry(ss, edge, integer(0), len, 0.5, 0.8, c(0.5, 0.5))
  out$ssBadRoot <- entry(ss, edge, st, len, 0.5, 0.8, c(0.5, 0.5, 1))
  out$ssImpossible <- entry(ss, edge, c(0L, 1L, 0L, 1L), len, 0, 0, c(0.5, 0.5))
  out$ssDoubleTips <- entry(ss, edge, c(0, 1, 1, 0), len, 0.5, 0.8, c(0.5, 0.5))
  # Tip weights: the entry of tip states where it takes them, else its twin.
  twin <- function(name) {
    w <- paste0(name, "Weighted")
    if (is.loaded(w, PACKAGE = "morvathen")) w else name
  }
  for (name in c("morvathen_twoStateAncestral", "morvathen_twoStateLogLikelihood")) {
    e <- if (name == "morvathen_twoStateLogLikelihood") {
      if (is.loaded("morvathen_twoStateLogLikelihoodWeighted", PACKAGE = "morvathen"))
        "morvathen_twoStateLogLikelihoodWeighted" else "morvathen_twoStatePhyloLogLikelihood"
    } else twin(name)
    out[[paste(name, "weights")]] <- entry(e, edge, w, len, 0.5, 0.8, c(0.3, 0.7))
    out[[paste(name, "badRow")]] <- entry(e, edge, rbind(w[1:3, ], c(0, 0)), len, 0.5, 0.8, c(0.5, 0.5))
    out[[paste(name, "badBoth")]] <- entry(e, edge, rbind(w[1:3, ], c(0, 0)), replace(len, 2, -1), 0.5, 0.8, c(0.5, 0.5))
    out[[paste(name, "oneColumn")]] <- entry(e, edge, w[, 1, drop = FALSE], len, 0.5, 0.8, c(0.5, 0.5))
  }
  an <- "morvathen_twoStateAncestral"
  out$anGood <- entry(an, edge, st, len, 0.5, 0.8, c(0.5, 0.5))
  out$anBadState <- entry(an, edge, c(0L, 5L, 1L, 1L), len, 0.5, 0.8, c(0.5, 0.5))
  out$anBadBoth <- entry(an, replace(edge, 1, 99L), c(0L, 5L, 1L, 1L), len, 0.5, 0.8, c(0.5, 0.5))
  out$llGood <- entry("morvathen_twoStatePhyloLogLikelihood", edge, st, len, 0.5, 0.8, c(0.5, 0.5))
  out$llBadState <- entry("morvathen_twoStatePhyloLogLikelihood", edge, c(0L, 5L, 1L, 1L), len, 0.5, 0.8, c(0.5, 0.5))
  out$llBadBoth <- entry("morvathen_twoStatePhyloLogLikelihood", edge, c(0L, 5L, 1L, 1L), len[1:2], 0.5, 0.8, c(0.5, 0.5))
  gs <- "morvathen_twoStatePhyloGibbsSampler"
  gsw <- "morvathen_twoStatePhyloGibbsSamplerWeighted"
  ea <- array(c(edge, edge), c(nrow(edge), 2, 2))
  bl <- cbind(len, rev(len))
  tm <- cbind(st, c(1L, 1L, 0L, -1L))
  wa <- array(c(w, w[4:1, ]), c(4, 2, 2))
  gibbs <- function(name, ea, bl, tips, ...) {
    entry(name, ea, dim(ea), bl, c(0.5, 0.5), tips, 0.5, 0.8, 1, 1, 1, 1, ...)
  }
  out$gsGood <- gibbs(gs, ea, bl, tm, 200L, 20L, 3L)
  out$gsBadState <- gibbs(gs, ea, bl, replace(tm, 6, 7L), 200L, 20L, 3L)
  out$gsBadNode <- gibbs(gs, replace(ea, 8, 99L), bl, replace(tm, 6, 7L), 200L, 20L, 3L)
  out$gsBadLength <- gibbs(gs, ea, replace(bl, 7, NaN), replace(tm, 2, 7L), 200L, 20L, 3L)
  out$gsBadRun <- gibbs(gs, ea, bl, tm, 10L, 20L, 3L)
  out$gswGood <- gibbs(gsw, ea, bl, wa, 200L, 20L, 3L)
  out$gswBadRow <- gibbs(gsw, ea, bl, replace(wa, c(4, 8), 0), 200L, 20L, 3L)
  out$gswBadBoth <- gibbs(gsw, replace(ea, 8, 99L), bl, replace(wa, c(4, 8), 0), 200L, 20L, 3L)
  out
})

run <- function(lib) {
  out <- tempfile(fileext = ".rds")
  script <- sprintf(".libPaths(c('%s', .libPaths())); suppressMessages(library(morvathen)); saveRDS(eval(%s), '%s')",
                    lib, paste(deparse(calls, width.cutoff = 500L), collapse = "\n"), out)
  file <- tempfile(fileext = ".R")
  writeLines(script, file)
  system2("Rscript", file, stdout = FALSE, stderr = FALSE)
  readRDS(out)
}
before <- run(libs[["before"]])
after <- run(libs[["after"]])
stopifnot(identical(names(before), names(after)))
same <- vapply(names(before), function(k) identical(before[[k]], after[[k]]), logical(1))
isError <- vapply(before, function(v) is.list(v) && identical(names(v), c("class", "message")), logical(1))
table <- data.frame(call = names(before), error = isError, identical = same)
print(table[!table$identical | table$error, ], row.names = FALSE)
cat(sprintf("%d calls (%d of them errors): %d identical, %d differ\n", length(same), sum(isError),
            sum(same), sum(!same)))
}
