# Shared set-up of the benchmark scripts: the machine, the trees, the trait,
# the core's layout of both, and the timers.
#
# The other bench-*.R scripts source this file first (after setting the
# option morvathen.bench.child), so that every script builds the same trees
# and the same trait from the same seeds.  Run on its own, as `make bench`
# does first (the scripts run in alphabetical order), it prints the machine.
#
# Environment:
#   MORVATHEN_BENCH_QUICK=1          smoke run: 100 and 1000 tips, short budgets
#   MORVATHEN_BENCH_PEER_SECONDS=s   time budget of one peer measurement
#                                    (default 30, quick 5); a single peer call
#                                    longer than that is still made once

options(width = 200)
suppressPackageStartupMessages({
  library(ape)
  library(morvathen)
})

benchQuick <- function() {
  v <- Sys.getenv("MORVATHEN_BENCH_QUICK", "")
  nzchar(v) && !(v %in% c("0", "false", "FALSE", "no"))
}

benchTipCounts <- function() if (benchQuick()) c(100L, 1000L) else c(100L, 1000L, 10000L)

peerBudget <- function() {
  as.numeric(Sys.getenv("MORVATHEN_BENCH_PEER_SECONDS", if (benchQuick()) "5" else "30"))
}

# The chain the trait is simulated under and every computation uses: rates
# per unit of tree depth (every tree is scaled to depth 1) and the root
# distribution (probabilities of states 0 and 1 at the root).
benchRates <- c(rate0to1 = 0.5, rate1to0 = 0.8)
benchRoot <- c(0.6, 0.4)

# The rate matrix as phytools and ape read it: states sorted as "0", "1";
# row = state before, column = state after, so Q["0", "1"] is the 0-to-1 rate.
benchQ <- function(rates = benchRates) {
  a <- rates[[1]]
  b <- rates[[2]]
  matrix(c(-a, b, a, -b), 2, 2, dimnames = list(c("0", "1"), c("0", "1")))
}

hasPeer <- function(pkg) requireNamespace(pkg, quietly = TRUE)

hasEntry <- function(name) is.loaded(name, PACKAGE = "morvathen")

# ---- machine ---------------------------------------------------------------

cpuModel <- function() {
  info <- tryCatch(readLines("/proc/cpuinfo"), error = function(e) character())
  line <- grep("^model name", info, value = TRUE)
  if (length(line)) return(trimws(sub("^[^:]*:", "", line[[1]])))
  out <- tryCatch(system2("lscpu", stdout = TRUE, stderr = FALSE), error = function(e) character())
  line <- grep("^Model name", out, value = TRUE)
  if (length(line)) trimws(sub("^[^:]*:", "", line[[1]])) else "unknown"
}

coreCount <- function() {
  n <- tryCatch(system2("nproc", stdout = TRUE, stderr = FALSE), error = function(e) "")
  if (length(n) && nzchar(n[[1]])) n[[1]] else as.character(parallel::detectCores())
}

packageLine <- function(pkgs = c("morvathen", "ape", "phytools", "expm")) {
  v <- vapply(pkgs, function(p) {
    if (requireNamespace(p, quietly = TRUE)) as.character(utils::packageVersion(p)) else "absent"
  }, character(1))
  paste(paste(pkgs, v), collapse = ", ")
}

printMachine <- function() {
  cat("machine: nproc ", coreCount(), ", CPU ", cpuModel(), "\n", sep = "")
  cat(R.version.string, "; ", packageLine(), "\n", sep = "")
  cat("BLAS: ", tryCatch(extSoftVersion()[["BLAS"]], error = function(e) "?"), "\n", sep = "")
  cat("mode: ", if (benchQuick()) "quick (MORVATHEN_BENCH_QUICK)" else "full",
      "; peer budget per measurement ", peerBudget(), " s; single-threaded timings\n", sep = "")
}

scriptHeader <- function(title) {
  cat("\n== ", title, " ==\n", sep = "")
  cat("nproc ", coreCount(), ", ", cpuModel(), "; ", if (benchQuick()) "quick" else "full",
      " mode; ", packageLine(), "\n", sep = "")
}

# ---- trees and trait ----------------------------------------------------------

# A tree of n tips with a fixed seed, scaled to depth 1: "rcoal" (ultrametric,
# coalescent) or "rtree" (random topology, uniform branch lengths).
benchTree <- function(n, kind = c("rcoal", "rtree"), seed = n + if (kind == "rcoal") 0L else 500000L) {
  kind <- match.arg(kind)
  set.seed(seed)
  tree <- if (kind == "rcoal") ape::rcoal(n) else ape::rtree(n)
  tree$edge.length <- tree$edge.length / max(ape::node.depth.edgelength(tree))
  tree
}

# The trait simulated on the tree at the given rates, root drawn from `root`:
# a character vector of "0"/"1" named by tip label.  Each branch's end state
# comes from the closed-form transition probabilities of the two-state chain.
simulateTrait <- function(tree, rates = benchRates, root = benchRoot, seed = Ntip(tree) + 1L) {
  set.seed(seed)
  a <- rates[[1]]
  b <- rates[[2]]
  tr <- ape::reorder.phylo(tree, "cladewise")
  n <- Ntip(tr)
  state <- integer(n + tr$Nnode)
  state[n + 1L] <- as.integer(runif(1) >= root[[1]] / sum(root))
  u <- runif(nrow(tr$edge))
  for (i in seq_len(nrow(tr$edge))) {
    e <- exp(-(a + b) * tr$edge.length[[i]])
    p1 <- if (state[tr$edge[i, 1]] == 0L) a * (1 - e) / (a + b) else (a + b * e) / (a + b)
    state[tr$edge[i, 2]] <- as.integer(u[[i]] < p1)
  }
  stats::setNames(as.character(state[seq_len(n)]), tr$tip.label)
}

# The core's layout: edge matrix in pruning order as integer, tip states 0/1
# in the tree's tip order, branch lengths in edge order.
coreLayout <- function(tree, trait) {
  pw <- ape::reorder.phylo(tree, "pruningwise")
  edge <- pw$edge
  storage.mode(edge) <- "integer"
  list(edge = edge, tips = as.integer(trait[pw$tip.label]), lengths = pw$edge.length,
       nTips = Ntip(pw), nEdges = nrow(edge))
}

# The tree, trait and layout of one benchmark size, identical in every script.
benchCase <- function(n, kind = "rcoal") {
  tree <- benchTree(n, kind)
  trait <- simulateTrait(tree)
  list(n = n, kind = kind, tree = tree, trait = trait, core = coreLayout(tree, trait))
}

# Fitch parsimony score of the trait: the fewest changes that explain it.
fitchScore <- function(core) {
  sets <- matrix(FALSE, core$nTips + core$nEdges / 2, 2)
  sets[cbind(seq_len(core$nTips), core$tips + 1L)] <- TRUE
  score <- 0L
  e <- core$edge
  for (k in seq(1L, core$nEdges, by = 2L)) {
    l <- sets[e[k, 2], ]
    r <- sets[e[k + 1L, 2], ]
    both <- l & r
    if (any(both)) {
      sets[e[k, 1], ] <- both
    } else {
      sets[e[k, 1], ] <- l | r
      score <- score + 1L
    }
  }
  score
}

# The bony fishes of phytools (90 tips, dated in millions of years) with two
# binary traits named by tip: x the spawning mode, y the paternal care.
bonyFishes <- function() {
  env <- new.env()
  utils::data("bonyfish.tree", "bonyfish.data", package = "phytools", envir = env)
  list(tree = env$bonyfish.tree,
       x = stats::setNames(env$bonyfish.data$spawning_mode, rownames(env$bonyfish.data)),
       y = stats::setNames(env$bonyfish.data$paternal_care, rownames(env$bonyfish.data)))
}

# A coalescent tree of 1000 tips scaled to depth 1 (seed 26) with two traits
# of states "a" and "b" simulated on it by ape::rTraitDisc, under the rate
# matrices matrix(c(0, q[1], q[2], 0), 2) with q = c(2, 3) for x and
# q = c(1.5, 2) for y.
simulatedTraitPair <- function() {
  tree <- benchTree(1000L, "rcoal", seed = 26)
  simulate <- function(q) {
    s <- ape::rTraitDisc(tree, model = matrix(c(0, q[1], q[2], 0), 2), states = c("a", "b"))
    s[tree$tip.label]
  }
  x <- simulate(c(2, 3))
  y <- simulate(c(1.5, 2))
  list(tree = tree, x = x, y = y)
}

# ---- chains of k states ---------------------------------------------------------

# Index matrices of chains of k states (entry [i, j] the number of the rate
# from state i to state j, 0 where there is none): every transition its own
# rate, and eight states as four rate classes of a binary trait in a row,
# each class its own two rates, neighbouring classes joined by one shared
# switching rate (rate 9).
ardIndex <- function(k) {
  m <- matrix(0L, k, k)
  m[row(m) != col(m)] <- seq_len(k * (k - 1L))
  m
}

hidden8Index <- function() {
  m <- matrix(0L, 8, 8)
  for (c in 0:3) {
    m[2 * c + 1, 2 * c + 2] <- 2L * c + 1L
    m[2 * c + 2, 2 * c + 1] <- 2L * c + 2L
  }
  for (c in 0:2) {
    m[2 * c + 1, 2 * c + 3] <- m[2 * c + 3, 2 * c + 1] <- 9L
    m[2 * c + 2, 2 * c + 4] <- m[2 * c + 4, 2 * c + 2] <- 9L
  }
  m
}

# ---- timing -----------------------------------------------------------------

now <- function() as.numeric(Sys.time())

# Median seconds per call of f().  Fast calls are grouped in blocks of `per`
# calls lasting at least `minBlock` seconds, and the median is over `reps`
# blocks; slow calls count one by one, the first call included.  No more
# blocks are started than fit in `budget` seconds (at least one sample is
# always taken).  Returns the median, the samples taken and the calls per sample.
timeCalls <- function(f, reps = 7L, minBlock = 0.05, budget = Inf) {
  invisible(gc(FALSE))
  t0 <- now()
  f()
  first <- now() - t0
  if (first >= minBlock) {
    more <- max(0L, min(reps - 1L, floor((budget - first) / first)))
    times <- c(first, vapply(seq_len(more), function(i) {
      t0 <- now()
      f()
      now() - t0
    }, numeric(1)))
    return(list(median = stats::median(times), reps = length(times), per = 1L))
  }
  per <- max(1L, as.integer(ceiling(minBlock / max(first, 1e-7))))
  reps <- max(1L, min(reps, floor(budget / (per * max(first, 1e-7)))))
  times <- vapply(seq_len(reps), function(r) {
    t0 <- now()
    for (i in seq_len(per)) f()
    (now() - t0) / per
  }, numeric(1))
  list(median = stats::median(times), reps = reps, per = per)
}

# ---- builds side by side -----------------------------------------------------

# A script that times two builds in one run runs itself once per build, in a
# child R process whose library is that build's folder: the child sees the
# folder in MORVATHEN_BENCH_CHILD_LIB, measures, and saves its result with
# saveBenchChild() to the file the parent reads it back from.
saveBenchChild <- function(value) saveRDS(value, Sys.getenv("MORVATHEN_BENCH_CHILD_OUT"))

runBenchChild <- function(script, lib) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"), script,
                    env = c(paste0("MORVATHEN_BENCH_CHILD_LIB=", lib),
                            paste0("MORVATHEN_BENCH_CHILD_OUT=", out)))
  if (status != 0L) stop("the benchmark child for ", lib, " failed")
  readRDS(out)
}

# ---- printing ---------------------------------------------------------------

# Seconds in a readable unit.
fmtTime <- function(s) {
  vapply(s, function(x) {
    if (is.na(x)) return("NA")
    if (x < 1e-6) sprintf("%.0f ns", x * 1e9)
    else if (x < 1e-3) sprintf("%.1f us", x * 1e6)
    else if (x < 1) sprintf("%.2f ms", x * 1e3)
    else sprintf("%.2f s", x)
  }, character(1))
}

fmtRatio <- function(r) {
  vapply(r, function(x) {
    if (is.na(x)) "NA" else if (x >= 100) formatC(round(x), format = "d", big.mark = ",")
    else sprintf("%.1f", x)
  }, character(1))
}

printTable <- function(df) {
  print(df, row.names = FALSE, right = TRUE)
}

# Run on its own: describe the machine.
if (!isTRUE(getOption("morvathen.bench.child"))) printMachine()
