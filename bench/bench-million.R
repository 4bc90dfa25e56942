# Every main call on a tree of 2^20 tips, with defaults: time and peak memory.
#
# Run from the package root with the package installed, e.g.
#   Rscript -e '.libPaths(c(".lib", .libPaths()))' -e 'source("bench/bench-million.R")'
#
# The tree: ape::rtree(2^20) (1,048,576 tips, a random topology with uniform
# branch lengths), scaled to depth 1, as the "rtree" trees of the other
# scripts; the trait simulated on it at rates (0.5, 0.8) per unit of depth
# (tens of thousands of changes on the whole tree).  The driver makes the tree and the trait once
# and saves them; every call then runs in a fresh R process of its own,
# which reads them, reports its memory before the call, and its peak memory
# (VmHWM of /proc/self/status: the peak resident size of the process, the
# tree and the trait included) after it.  A call that fails or passes the time
# limit is shown with what it said.
#
# Columns:
#   call      what is computed, with defaults unless shown
#   seconds   the call's time (one run; R's own gc included)
#   baseMB    resident size of the process before the call (R, the package,
#             the tree and the trait, and the fit's rates)
#   peakMB    peak resident size of the process during its life
#   under2GB  peakMB below 2000 MB
#   note      the result in brief, or the error
#
# Environment:
#   MORVATHEN_MILLION_TIPS=n        another number of tips (default 2^20)
#   MORVATHEN_MILLION_TIMEOUT=s     time limit of one call (default 1200 s)
#   MORVATHEN_MILLION_THREADS=k     threads for the calls (default: the
#                                   package's default, defaultThreads())

options(width = 200)
suppressPackageStartupMessages({
  library(ape)
  library(morvathen)
})

nTips <- as.integer(Sys.getenv("MORVATHEN_MILLION_TIPS", 2^20))
timeout <- as.numeric(Sys.getenv("MORVATHEN_MILLION_TIMEOUT", 1200))
threadsEnv <- Sys.getenv("MORVATHEN_MILLION_THREADS", "")
work <- file.path(tempdir(), "million")
dir.create(work, showWarnings = FALSE)
dataFile <- file.path(work, "data.rds")

cat("morvathen ", as.character(packageVersion("morvathen")), ", ", nTips, " tips, ",
    parallel::detectCores(), " cores, ", R.version.string, "\n", sep = "")

t0 <- proc.time()[["elapsed"]]
set.seed(20)
tree <- ape::rtree(nTips)
tree$edge.length <- tree$edge.length / max(ape::node.depth.edgelength(tree))
# The trait: end states of every branch from the closed-form transition
# probabilities, from the root down (rows of a cladewise tree).
a <- 0.5
b <- 0.8
tr <- ape::reorder.phylo(tree, "cladewise")
state <- integer(nTips + tr$Nnode)
state[nTips + 1L] <- as.integer(runif(1) >= 0.6)
u <- runif(nrow(tr$edge))
e <- exp(-(a + b) * tr$edge.length)
for (i in seq_len(nrow(tr$edge))) {
  p1 <- if (state[tr$edge[i, 1]] == 0L) a * (1 - e[i]) / (a + b) else (a + b * e[i]) / (a + b)
  state[tr$edge[i, 2]] <- as.integer(u[[i]] < p1)
}
x <- stats::setNames(as.character(state[seq_len(nTips)]), tr$tip.label)
rm(tr, state, u, e)
saveRDS(list(tree = tree, x = x, rates = c(a, b)), dataFile)
cat(sprintf("tree and trait made in %.1f s: total branch length %.0f, %d tips in state 1\n\n",
            proc.time()[["elapsed"]] - t0, sum(tree$edge.length), sum(x == "1")))
rm(tree, x)
invisible(gc())

# One call in a child process: `setup` and `code` are R code (text) run
# after the data are read (objects tree, x, rates, and fit once made); `note`
# an expression of the result `res` giving a short text.
child <- function(label, code, note, setup = "") {
  script <- file.path(work, "child.R")
  out <- file.path(work, "child.out")
  unlink(out)
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages({library(ape); library(morvathen)})",
    if (nzchar(threadsEnv)) sprintf("options(morvathen.threads = %s)", threadsEnv),
    sprintf("d <- readRDS(%s); tree <- d$tree; x <- d$x; rates <- d$rates; rm(d)",
            deparse(dataFile)),
    sprintf("fitFile <- %s", deparse(file.path(work, "fit.rds"))),
    "if (file.exists(fitFile)) fit <- readRDS(fitFile)",
    setup,
    "vm <- function(key) { s <- readLines('/proc/self/status'); as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep(key, s, value = TRUE))) / 1024 }",
    "invisible(gc())",
    "base <- vm('^VmRSS')",
    "t0 <- proc.time()[['elapsed']]",
    sprintf("res <- tryCatch({ %s }, error = function(e) e)", code),
    "secs <- proc.time()[['elapsed']] - t0",
    "peak <- vm('^VmHWM')",
    sprintf("txt <- if (inherits(res, 'error')) paste('ERROR:', conditionMessage(res)) else tryCatch({ %s }, error = function(e) paste('note failed:', conditionMessage(e)))", note),
    sprintf("saveRDS(list(seconds = secs, base = base, peak = peak, note = txt), %s)", deparse(out))
  ), script)
  t0 <- proc.time()[["elapsed"]]
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                    stdout = file.path(work, "child.log"), stderr = file.path(work, "child.log"),
                    timeout = timeout)
  if (!file.exists(out)) {
    log <- tryCatch(readLines(file.path(work, "child.log")), error = function(e) "")
    return(data.frame(call = label, seconds = proc.time()[["elapsed"]] - t0, baseMB = NA,
                      peakMB = NA, under2GB = NA,
                      note = if (status == 124L) sprintf("timed out after %.0f s", timeout)
                             else paste("child died:", paste(utils::tail(log, 3), collapse = " | "))))
  }
  r <- readRDS(out)
  data.frame(call = label, seconds = round(r$seconds, 2), baseMB = round(r$base),
             peakMB = round(r$peak), under2GB = r$peak < 2000, note = substr(r$note, 1, 110))
}

rows <- list(
  child("twoStateLogLik(tree, x, rates)", "twoStateLogLik(tree, x, rates)",
        "sprintf('logLik %.2f', res)"),
  child("fitTwoState(tree, x)", "f <- fitTwoState(tree, x); saveRDS(f, fitFile); f",
        "sprintf('rates %.4f %.4f, logLik %.2f', res$estimates[1], res$estimates[2], res$logLik)"),
  child("ancestralStates(tree, x, fit)", "ancestralStates(tree, x, fit)",
        "paste(class(res)[1], 'of', NROW(res$nodes %||% res), 'rows')",
        setup = "`%||%` <- function(a, b) if (is.null(a)) b else a"),
  child("branchStateProbabilities(tree, x, fit)", "branchStateProbabilities(tree, x, fit)",
        "paste(class(res)[1], format(object.size(res), units = 'MB'))"),
  child("simulateMappings(tree, x, fit)", "set.seed(1); simulateMappings(tree, x, fit)",
        "paste(class(res)[1], format(object.size(res), units = 'MB'))"),
  child("countTransitions(tree, x, fit)", "countTransitions(tree, x, fit)",
        "sprintf('maxCount %d, mean %.1f', attr(res, 'maxCount'), sum(res$count * res$probability))")
)
tab <- do.call(rbind, rows)
print(tab, row.names = FALSE, right = FALSE)
