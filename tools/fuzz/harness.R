# Fuzz harness of the package's .Call entries.
#
# Every native entry is called with bad inputs: wrong R types, NA, NaN, +-Inf,
# empty vectors, wrong lengths and dimensions, huge and negative sizes, bad
# trees and tree samples, each made by mutating one or two arguments of a
# valid call on a small random tree.  Each case runs in a child R process
# under a time limit, so that a crash or a hang is caught and counted; cases
# are batched per child, and a batch whose child dies is re-run one case per
# child to find the culprit.
#
# A case passes when the call ends with an R error or returns a value of the
# entry's result shape, the same on a second run from the same seed (a read
# outside an object tends to show up as a changing result), R's random state
# was written back by the entry (the generator's live state equals the saved
# .Random.seed), and a following valid call of the same entry still gives its
# reference value and leaves the stream where it should be.
#
# This file only defines functions; tools/fuzz/fuzz.R runs them from the
# command line, tests/testthat/test-fuzz.R runs a short form and replays the
# kept regression cases.

fuzzDir <- function() {
  d <- getOption("morvathen.fuzzDir")
  if (!is.null(d)) return(d)
  stop("option morvathen.fuzzDir is not set")
}

# ---------------------------------------------------------------------------
# Discovery of the entries: every extern "C" function of src/, with the names
# of its SEXP parameters, and whether it opens an RNG scope.

discoverEntries <- function(srcDir) {
  files <- list.files(srcDir, pattern = "\\.(cpp|cc|c)$", recursive = TRUE, full.names = TRUE)
  out <- list()
  for (f in files) {
    txt <- paste(readLines(f, warn = FALSE), collapse = "\n")
    # Drop comments so that commented-out signatures are not found.
    txt <- gsub("/\\*.*?\\*/", " ", txt, perl = TRUE)
    txt <- gsub("//[^\n]*", " ", txt, perl = TRUE)
    re <- 'extern\\s+"C"\\s+SEXP\\s+([A-Za-z_][A-Za-z0-9_]*)\\s*\\(([^)]*)\\)\\s*\\{'
    m <- gregexpr(re, txt, perl = TRUE)[[1]]
    if (m[1] < 0) next
    starts <- as.integer(m)
    for (k in seq_along(starts)) {
      s <- regmatches(txt, list(m))[[1]][k]
      parts <- regmatches(s, regexec(re, s, perl = TRUE))[[1]]
      name <- parts[2]
      params <- trimws(strsplit(parts[3], ",")[[1]])
      params <- params[nzchar(params)]
      params <- sub("^SEXP\\s+", "", params)
      # The body up to the next extern "C" (or the end of the file).
      rest <- substr(txt, starts[k] + attr(m, "match.length")[k], nchar(txt))
      nxt <- regexpr('extern\\s+"C"', rest, perl = TRUE)
      body <- if (nxt > 0) substr(rest, 1, nxt - 1) else rest
      out[[name]] <- list(name = name, params = params, file = f,
                          rngScope = grepl("RNGScope", body, fixed = TRUE))
    }
  }
  out
}

# ---------------------------------------------------------------------------
# Valid inputs.

# A random rooted binary tree of n tips in the core's layout: tips 1..n, root
# n + 1, sibling pairs in post-order with the root's pair last.
randomTree <- function(n) {
  n <- max(2L, as.integer(n))
  active <- seq_len(n)
  nextId <- n + 1L
  joins <- list()
  while (length(active) > 1L) {
    pick <- sample.int(length(active), 2L)
    kids <- active[pick]
    joins[[length(joins) + 1L]] <- c(nextId, kids)
    active <- c(active[-pick], nextId)
    nextId <- nextId + 1L
  }
  # Relabel: the last join is the root n + 1, the others follow.
  nj <- length(joins)
  oldIds <- vapply(joins, `[`, integer(1), 1L)
  newIds <- integer(length(oldIds))
  newIds[nj] <- n + 1L
  newIds[-nj] <- n + 1L + seq_len(nj - 1L)
  relabel <- function(v) ifelse(v > n, newIds[match(v, oldIds)], v)
  edge <- matrix(0L, 2L * nj, 2L)
  for (j in seq_len(nj)) {
    p <- relabel(joins[[j]][1])
    edge[2L * j - 1L, ] <- c(p, relabel(joins[[j]][2]))
    edge[2L * j, ] <- c(p, relabel(joins[[j]][3]))
  }
  storage.mode(edge) <- "integer"
  list(edge = edge, lengths = round(stats::rexp(2L * nj, 2), 4) + 0.01,
       tips = sample(c(0L, 1L, -1L), n, replace = TRUE, prob = c(.45, .45, .1)), n = n)
}

# A tree sample in the stacked layout of the Gibbs sampler: K trees of n tips.
randomSample <- function(n, K) {
  trees <- lapply(seq_len(K), function(k) randomTree(n))
  E <- nrow(trees[[1]]$edge)
  arr <- array(0L, c(E, 2L, K))
  for (k in seq_len(K)) arr[, , k] <- trees[[k]]$edge
  tips <- trees[[1]]$tips
  list(edgeArray = as.integer(arr), dims = c(E, 2L, K),
       lengthMatrix = vapply(trees, `[[`, numeric(E), "lengths"),
       tipMatrix = matrix(rep(tips, K), n, K), n = n, K = K, E = E)
}

# Draws a tree size: mostly small, sometimes big enough for vectors longer
# than R's small-vector pool (16 doubles), so that the sanitizers see them.
drawTips <- function() {
  r <- stats::runif(1)
  if (r < 0.1) 2L else if (r < 0.7) sample(3:8, 1) else if (r < 0.9) sample(9:20, 1)
  else sample(21:60, 1)
}

rate <- function() round(stats::runif(1, 0.05, 2.5), 3)

# ---------------------------------------------------------------------------
# Entry tables: argument kinds in R argument order, the builder of a valid
# argument list, and the shape a returned value must have.

# weighted: TRUE tip weights, FALSE tip states, NA either (for the entries
# that take both in one argument), drawn per case.
treeEntry <- function(shape, weighted = FALSE) {
  list(kinds = c("edge", if (isTRUE(weighted)) "tipWeights" else "tips", "lengths", "rate",
                 "rate", "rootDist"),
       base = function() {
         tr <- randomTree(drawTips())
         asWeights <- if (is.na(weighted)) stats::runif(1) < 0.5 else weighted
         tips <- if (asWeights) tipWeightsOf(tr$tips) else tr$tips
         list(args = list(tr$edge, tips, tr$lengths, rate(), rate(), c(0.5, 0.5)),
              ctx = list(tree = tr),
              kinds = c("edge", if (asWeights) "tipWeights" else "tips", "lengths", "rate",
                        "rate", "rootDist"))
       },
       shape = shape)
}

# Tip weights (an n x 2 matrix) for tip states: some rows one-hot, some
# uncertain.
tipWeightsOf <- function(tips) {
  w <- cbind(as.numeric(tips != 1L), as.numeric(tips != 0L))
  soft <- stats::runif(length(tips)) < 0.3
  w[soft, ] <- round(stats::runif(2 * sum(soft), 0.05, 1), 3)
  w
}

# The entries over the cells of a tree sample (a tree, two rates and a root
# distribution each), on four threads.
cellEntry <- function(shape, counts = FALSE, points = FALSE) {
  list(kinds = c("edgeArray", "lengthMatrix", "tipMatrix", "cellTree", "cellLabel", "rateVec",
                 "rateVec", "rootMatrix", if (points) "iterationCount",
                 if (counts) c("mode", "flag", "any", "maxCount", "flag", "prob"), "threads",
                 if (counts) "any"),
       base = function() {
         s <- randomSample(sample(2:10, 1), sample(1:4, 1))
         m <- sample(1:6, 1)
         tree <- sample(s$K, m, replace = TRUE)
         p0 <- round(stats::runif(m), 3)
         args <- list(s$edgeArray, s$lengthMatrix, s$tipMatrix, tree, tree,
                      round(stats::runif(m, 0.05, 2.5), 3), round(stats::runif(m, 0.05, 2.5), 3),
                      rbind(p0, 1 - p0, deparse.level = 0))
         if (points) args <- c(args, list(sample(2:6, 1)))
         if (!counts) return(list(args = c(args, list(4L)), ctx = list(sample = s, cells = m)))
         counted <- if (stats::runif(1) < 0.5) NULL else
           lapply(seq_len(s$K), function(k) if (stats::runif(1) < 0.3) NULL else
             stats::runif(s$E) < 0.6)
         args <- c(args, list(sample(c("prior", "posterior", "joint"), 1), sample(0:1, 1),
                              counted, if (stats::runif(1) < 0.5) NA_integer_ else sample(0:6, 1),
                              sample(0:1, 1), 1e-8, 4L, NULL))
         list(args = args, ctx = list(sample = s, cells = m))
       },
       shape = shape)
}

isNum1 <- function(v) is.double(v) && length(v) == 1L
isNum <- function(k) function(v) is.double(v) && length(v) == k

entryTable <- function() {
  list(
    morvathen_twoStateCompleteDataLogPosterior = list(
      kinds = c("stats", "rate", "rate", "shape", "prate", "shape", "prate"),
      base = function() {
        list(args = list(c(sample(0:5, 2, TRUE), round(stats::runif(2, 0, 3), 3)),
                         rate(), rate(), 1, 1, 2, 0.5), ctx = list())
      },
      shape = isNum1),
    morvathen_twoStatePhyloLikelihood = treeEntry(isNum1),
    morvathen_twoStatePhyloLogLikelihood = treeEntry(isNum1, weighted = NA),
    morvathen_twoStateSufficientStatistics = treeEntry(isNum(4L)),
    morvathen_twoStateAncestral = treeEntry(function(v) is.list(v) || is.double(v),
                                            weighted = NA),
    morvathen_twoStateSufficientStatisticsWeighted = treeEntry(isNum(4L), weighted = TRUE),
    morvathen_twoStatePhyloGibbsSampler = list(
      kinds = c("edgeArray", "edgeDims", "lengthMatrix", "rootDist", "tipMatrix",
                "rate", "rate", "shape", "prate", "shape", "prate",
                "iterationCount", "burnIn", "thinning"),
      base = function() {
        s <- randomSample(sample(2:10, 1), sample(1:3, 1))
        burn <- sample(0:3, 1)
        list(args = list(s$edgeArray, s$dims, s$lengthMatrix, c(0.5, 0.5), s$tipMatrix,
                         rate(), rate(), 1, 1, 1, 1, burn + sample(0:10, 1), burn, sample(1:3, 1)),
             ctx = list(sample = s))
      },
      shape = function(v) is.double(v) && is.matrix(v) && ncol(v) == 9L),
    morvathen_twoStateMixedSampler = list(
      kinds = c("edgeArray", "edgeDims", "lengthMatrix", "rootDist", "tipMatrix", "ratePair",
                "vector", "iterationCount", "burnIn", "vector", "vector", "vector", "vector",
                "vector"),
      base = function() {
        s <- randomSample(sample(2:10, 1), sample(1:3, 1))
        n <- sample(2:5, 1)
        iters <- sample(0:8, 1)
        # The tip states or, half the time, their weights.
        asWeights <- stats::runif(1) < 0.5
        w <- if (!asWeights) s$tipMatrix else
          array(vapply(seq_len(s$K), function(k) tipWeightsOf(s$tipMatrix[, k]),
                       numeric(2 * s$n)), c(s$n, 2L, s$K))
        list(args = list(s$edgeArray, s$dims, s$lengthMatrix, c(0.5, 0.5), w,
                         c(rate(), rate()), c(1, 1, 1, 1), iters, sample(0:iters, 1),
                         c(1, 0.5, 0, 0.5, 0.3, 0, sample(0:3, 1), 0),
                         seq(-4, 2, length.out = n + 1),
                         seq(-4, 2, length.out = n + 1), rep(1 / n^2, n^2),
                         sample(0:1, 3, TRUE)),
             ctx = list(sample = s),
             kinds = c("edgeArray", "edgeDims", "lengthMatrix", "rootDist",
                       if (asWeights) "tipWeightArray" else "tipMatrix", "ratePair", "vector",
                       "iterationCount", "burnIn", "vector", "vector", "vector", "vector",
                       "vector"))
      },
      shape = function(v) is.list(v) && is.matrix(v$trace) && ncol(v$trace) == 9L),
    morvathen_twoStateMixedChain = list(
      kinds = c("edgeArray", "edgeDims", "lengthMatrix", "rootDist", "tipMatrix", "any",
                "vector", "vector", "iterationCount", "burnIn", "vector", "vector", "vector",
                "vector", "vector", "vector", "vector", "vector"),
      base = function() {
        s <- randomSample(sample(2:10, 1), sample(1:3, 1))
        n <- sample(2:5, 1)
        iters <- sample(0:8, 1)
        list(args = list(s$edgeArray, s$dims, s$lengthMatrix, c(0.5, 0.5), s$tipMatrix, NULL,
                         log(c(rate(), rate())), c(1, 1, 1, 1), iters, sample(0:iters, 1),
                         c(1, 0.5, 0, 0.5, 0.3, 0, sample(0:3, 1), 0),
                         seq(-4, 2, length.out = n + 1),
                         seq(-4, 2, length.out = n + 1), rep(1 / n^2, n^2),
                         sample(0:1, 3, TRUE), sample(0:2, 1), rnorm(s$K),
                         sample(0:s$K, 1)),
             ctx = list(sample = s))
      },
      shape = function(v) is.list(v) && is.matrix(v$trace) && ncol(v$trace) == 9L),
    morvathen_twoStatePhyloGibbsSamplerWeighted = list(
      kinds = c("edgeArray", "edgeDims", "lengthMatrix", "rootDist", "tipWeightArray",
                "rate", "rate", "shape", "prate", "shape", "prate",
                "iterationCount", "burnIn", "thinning"),
      base = function() {
        s <- randomSample(sample(2:10, 1), sample(1:3, 1))
        w <- array(vapply(seq_len(s$K), function(k) tipWeightsOf(s$tipMatrix[, k]),
                          numeric(2 * s$n)), c(s$n, 2L, s$K))
        burn <- sample(0:3, 1)
        list(args = list(s$edgeArray, s$dims, s$lengthMatrix, c(0.5, 0.5), w,
                         rate(), rate(), 1, 1, 1, 1, burn + sample(0:10, 1), burn, sample(1:3, 1)),
             ctx = list(sample = s))
      },
      shape = function(v) is.double(v) && is.matrix(v) && ncol(v) == 9L),
    morvathen_twoStateLogLikGrid = list(
      kinds = c("edgeArray", "edgeDims", "lengthMatrix", "tipMatrix", "rateVector",
                "rateVector", "rootDist", "flag", "threads"),
      base = function() {
        s <- randomSample(sample(2:10, 1), sample(1:3, 1))
        m <- sample(0:6, 1)
        # The tip states or, half the time, their weights.
        asWeights <- stats::runif(1) < 0.5
        tips <- if (!asWeights) s$tipMatrix else
          array(vapply(seq_len(s$K), function(k) tipWeightsOf(s$tipMatrix[, k]),
                       numeric(2 * s$n)), c(s$n, 2L, s$K))
        list(args = list(s$edgeArray, s$dims, s$lengthMatrix, tips,
                         round(stats::runif(m, 0, 3), 3), round(stats::runif(m, 0, 3), 3),
                         c(0.5, 0.5), sample(0:2, 1), sample(1:3, 1)),
             ctx = list(sample = s),
             kinds = c("edgeArray", "edgeDims", "lengthMatrix",
                       if (asWeights) "tipWeightArray" else "tipMatrix", "rateVector",
                       "rateVector", "rootDist", "flag", "threads"))
      },
      shape = function(v) is.double(v) && is.matrix(v)),
    morvathen_twoStateLogLikFunction = list(
      kinds = c("edgeArray", "lengthMatrix", "tipMatrix", "ratePair", "state", "rootDist",
                "flag", "threads"),
      base = function() {
        s <- randomSample(sample(2:10, 1), sample(1:3, 1))
        list(args = list(array(s$edgeArray, s$dims), s$lengthMatrix, s$tipMatrix,
                         c(rate(), rate()), sample(0:2, 1), c(0.5, 0.5), sample(0:15, 1),
                         sample(list(NULL, 4L, 4L), 1)[[1]]),
             ctx = list(sample = s))
      },
      shape = function(v) is.double(v) && !is.matrix(v)),
    morvathen_modelPasses = list(
      kinds = c("edge", "lengths", "tipWeights", "any", "any", "state", "rootDist", "flag"),
      base = function() {
        tr <- randomTree(drawTips())
        two <- stats::runif(1) < 0.5
        list(args = list(tr$edge, tr$lengths, tipWeightsOf(tr$tips),
                         if (two) NULL else matrix(c(0L, 2L, 1L, 0L), 2), c(rate(), rate()),
                         sample(0:2, 1), c(0.5, 0.5), sample(0:3, 1)),
             ctx = list(tree = tr))
      },
      shape = function(v) is.list(v) && is.double(v$logLik)),
    morvathen_modelBranchPoints = list(
      kinds = c("edge", "lengths", "tipWeights", "any", "any", "state", "rootDist",
                "iterationCount"),
      base = function() {
        tr <- randomTree(drawTips())
        two <- stats::runif(1) < 0.5
        list(args = list(tr$edge, tr$lengths, tipWeightsOf(tr$tips),
                         if (two) NULL else matrix(c(0L, 2L, 1L, 0L), 2), c(rate(), rate()),
                         sample(0:2, 1), c(0.5, 0.5), sample(2:6, 1)),
             ctx = list(tree = tr))
      },
      shape = function(v) is.double(v) && is.matrix(v)),
    morvathen_modelTransition = list(
      kinds = c("any", "any", "any"),
      base = function() {
        index <- sample(list(NULL, matrix(c(0L, 2L, 1L, 0L), 2),
                             matrix(c(0L, 3L, 5L, 1L, 0L, 6L, 2L, 4L, 0L), 3)), 1)[[1]]
        n <- if (is.null(index)) 2L else max(index)
        list(args = list(index, round(stats::runif(n, 0.05, 2.5), 3), stats::rexp(1)),
             ctx = list())
      },
      shape = function(v) is.list(v) && is.matrix(v$P)),
    morvathen_modelMappings = list(
      kinds = c("edge", "lengths", "tipWeights", "any", "any", "rootDist", "nsim", "any",
                "any"),
      base = function() {
        tr <- randomTree(drawTips())
        layoutRowOfUser <- sample(list(NULL, seq_len(nrow(tr$edge))), 1)[[1]]
        list(args = list(tr$edge, tr$lengths, tipWeightsOf(tr$tips),
                         matrix(c(0L, 2L, 1L, 0L), 2), c(rate(), rate()), c(0.5, 0.5),
                         sample(0:20, 1), layoutRowOfUser, c("a", "b")),
             ctx = list(tree = tr))
      },
      shape = function(v) is.list(v) && is.integer(v$jumps)),
    morvathen_modelSimmaps = list(
      kinds = c("edge", "lengths", "tipWeights", "any", "any", "rootDist", "nsim", "any",
                "any", "any"),
      base = function() {
        tr <- randomTree(drawTips())
        nEdges <- nrow(tr$edge)
        proto <- list(edge = tr$edge, maps = 0L, mapped.edge = 0L)
        list(args = list(tr$edge, tr$lengths, tipWeightsOf(tr$tips),
                         matrix(c(0L, 2L, 1L, 0L), 2), c(rate(), rate()), c(0.5, 0.5),
                         sample(0:20, 1), seq_len(nEdges), c("a", "b"),
                         list(proto, 2L, 3L, list(as.character(seq_len(nEdges)), c("a", "b")))),
             ctx = list(tree = tr))
      },
      shape = function(v) is.list(v) && is.integer(v$jumps) && is.list(v$trees)),
    morvathen_modelCountGenerating = list(
      kinds = c("edge", "lengths", "tipWeights", "any", "any", "any", "any", "rootDist", "any"),
      base = function() {
        tr <- randomTree(drawTips())
        m <- sample(1:16, 1)
        list(args = list(tr$edge, tr$lengths, tipWeightsOf(tr$tips),
                         matrix(c(0L, 2L, 1L, 0L), 2), c(rate(), rate()),
                         matrix(c(0L, 0L, 1L, 0L), 2), NULL, c(0.5, 0.5),
                         exp(2i * pi * (seq_len(m) - 1) / m)),
             ctx = list(tree = tr))
      },
      shape = function(v) is.list(v) && is.complex(v$value)),
    morvathen_modelCountGeneratingDraws = list(
      kinds = c("edge", "lengths", "tipWeights", "any", "any", "any", "any", "any", "any",
                "any"),
      base = function() {
        tr <- randomTree(drawTips())
        d <- sample(1:3, 1)
        m <- sample(1:16, 1)
        list(args = list(tr$edge, tr$lengths, tipWeightsOf(tr$tips),
                         matrix(c(0L, 2L, 1L, 0L), 2), matrix(rate() * seq_len(2 * d), 2),
                         matrix(c(0L, 0L, 1L, 0L), 2), NULL, matrix(0.5, 2, d),
                         rep(list(exp(2i * pi * (seq_len(m) - 1) / m)), d), sample(1:3, 1)),
             ctx = list(tree = tr))
      },
      shape = function(v) is.list(v) && is.list(v$value)),
    morvathen_modelFit = list(
      kinds = c("edge", "lengths", "tipWeights", "any", "state", "rootDist", "any", "any", "any",
                "iterationCount", "threads"),
      base = function() {
        tr <- randomTree(drawTips())
        list(args = list(tr$edge, tr$lengths, tipWeightsOf(tr$tips), matrix(c(0L, 2L, 1L, 0L), 2),
                         sample(0:2, 1), c(0.5, 0.5), 1:2,
                         matrix(log(c(rate(), rate(), rate(), rate())), 2), c(-15, 5),
                         sample(1:20, 1), sample(1:3, 1)),
             ctx = list(tree = tr))
      },
      shape = function(v) is.list(v) && is.double(v$value)),
    morvathen_modelLogRateHessian = list(
      kinds = c("edge", "lengths", "tipWeights", "any", "state", "rootDist", "any", "any", "any",
                "threads"),
      base = function() {
        tr <- randomTree(drawTips())
        list(args = list(tr$edge, tr$lengths, tipWeightsOf(tr$tips), matrix(c(0L, 2L, 1L, 0L), 2),
                         sample(0:2, 1), c(0.5, 0.5), c(rate(), rate()), 1:2, 1e-5,
                         sample(1:3, 1)),
             ctx = list(tree = tr))
      },
      shape = function(v) is.double(v) && is.matrix(v)),
    morvathen_fitTreeSample = list(
      kinds = c("edgeArray", "lengthMatrix", "tipMatrix", "ratePair", "any", "state",
                "rootDist", "rootMatrix", "cellLabel", "iterationCount", "threads"),
      base = function() {
        s <- randomSample(sample(2:10, 1), sample(1:3, 1))
        model <- sample(list(list(c(0, 0), 1:2), list(c(0, 0), c(1L, 1L)),
                             list(c(0, rate()), c(1L, 0L)), list(c(0, 0), c(0L, 1L))), 1)[[1]]
        list(args = list(array(s$edgeArray, s$dims), s$lengthMatrix, s$tipMatrix,
                         model[[1]], model[[2]], sample(0:2, 1), c(0.5, 0.5),
                         matrix(NA_real_, 2L, s$K), seq_len(s$K), sample(c(5L, 100L), 1),
                         sample(c(1L, 4L), 1)),
             ctx = list(sample = s))
      },
      shape = function(v) is.list(v)),
    morvathen_logLikHessian = list(
      kinds = c("edgeArray", "lengthMatrix", "tipMatrix", "ratePair", "state", "rootDist"),
      base = function() {
        s <- randomSample(sample(2:10, 1), sample(1:3, 1))
        list(args = list(array(s$edgeArray, s$dims), s$lengthMatrix, s$tipMatrix,
                         c(rate(), rate()), sample(0:2, 1), c(0.5, 0.5)),
             ctx = list(sample = s))
      },
      shape = function(v) is.list(v)),
    treeConvolve = list(
      kinds = c("edge", "lengths", "tips", "rate", "rate", "maxCount", "prob", "mode", "flag"),
      base = function() {
        tr <- randomTree(sample(2:12, 1))
        list(args = list(tr$edge, tr$lengths, tr$tips, rate(), rate(), sample(0:6, 1),
                         round(stats::runif(1), 3), sample(c("prior", "posterior", "joint"), 1),
                         sample(0:1, 1)),
             ctx = list(tree = tr))
      },
      shape = function(v) is.double(v) && is.matrix(v) && ncol(v) == 1L),
    morvathen_AverageTreesConvolve = list(
      kinds = c("edgeArray", "edgeDims", "lengthMatrix", "tipMatrix", "rate", "rate",
                "maxCount", "prob", "mode", "flag"),
      base = function() {
        s <- randomSample(sample(2:10, 1), sample(1:3, 1))
        list(args = list(s$edgeArray, s$dims, s$lengthMatrix, s$tipMatrix, rate(), rate(),
                         sample(0:6, 1), round(stats::runif(1), 3),
                         sample(c("prior", "posterior", "joint"), 1), sample(0:1, 1)),
             ctx = list(sample = s))
      },
      shape = function(v) is.double(v) && is.matrix(v) && ncol(v) == 1L),
    morvathen_treeLayout = list(
      kinds = c("edge", "flag", "flag", "flag"),
      base = function() {
        tr <- randomTree(drawTips())
        list(args = list(tr$edge, tr$n, nrow(tr$edge) %/% 2L, sample(0:1, 1)),
             ctx = list(tree = tr))
      },
      shape = function(v) is.null(v) || (is.integer(v) && !anyNA(v))),
    morvathen_sampleLogLikFast = list(
      kinds = c("any", "any", "any", "any", "rate", "rate", "rootDist", "threads"),
      base = function() {
        n <- drawTips()
        labels <- paste0("t", seq_len(n))
        trees <- lapply(seq_len(sample(1:3, 1)), function(k) {
          tr <- randomTree(n)
          structure(list(edge = tr$edge, tip.label = sample(labels), Nnode = n - 1L,
                         edge.length = tr$lengths), class = "phylo")
        })
        class(trees) <- "multiPhylo"
        list(args = list(trees, NULL, sample(labels), sample(c(0L, 1L, NA), n, replace = TRUE),
                         rate(), rate(), c(0.5, 0.5), 4L),
             ctx = list())
      },
      shape = function(v) is.null(v) || (is.double(v) && is.null(dim(v)))),
    morvathen_stringStateCodes = list(
      kinds = c("any", "any"),
      base = function() {
        list(args = list(sample(c("a", "b", NA), drawTips(), replace = TRUE),
                         c("?", "-", "", "NA", "N/A")), ctx = list())
      },
      shape = function(v) is.null(v) || (is.list(v) && is.integer(v$codes))),
    morvathen_sampleLogLikelihood = cellEntry(function(v) is.double(v) && is.null(dim(v))),
    morvathen_sampleAncestral = cellEntry(function(v) is.list(v)),
    morvathen_sampleBranchProbabilities = cellEntry(function(v) is.list(v), points = TRUE),
    morvathen_sampleCountDistribution = cellEntry(function(v) is.list(v), counts = TRUE),
    morvathen_sampleCountBound = local({
      entry <- cellEntry(function(v) is.double(v) && is.null(dim(v)))
      entry$kinds <- c(entry$kinds[1:8], "mode", "flag", "any", "prob", "prob", "threads")
      cellBase <- entry$base
      entry$base <- function() {
        b <- cellBase()
        s <- b$ctx$sample
        counted <- if (stats::runif(1) < 0.5) NULL else
          lapply(seq_len(s$K), function(k) if (stats::runif(1) < 0.3) NULL else
            stats::runif(s$E) < 0.6)
        b$args <- c(b$args[1:8], list(sample(c("prior", "posterior", "joint"), 1), sample(0:1, 1),
                                      counted, round(stats::runif(1, 0.05, 2), 3), 1e-8, 4L))
        b
      }
      entry
    }),
    morvathen_setThreadSpin = list(kinds = "flag",
                                   base = function() list(args = list(TRUE), ctx = list()),
                                   shape = function(v) is.logical(v) && length(v) == 1L),
    morvathen_twoStateBranchProbabilities = list(
      kinds = c("edge", "tips", "lengths", "rate", "rate", "rootDist", "iterationCount"),
      base = function() {
        tr <- randomTree(drawTips())
        list(args = list(tr$edge, tr$tips, tr$lengths, rate(), rate(), c(0.5, 0.5),
                         sample(2:30, 1)),
             ctx = list(tree = tr))
      },
      shape = function(v) is.double(v) && is.matrix(v) && ncol(v) == 3L),
    morvathen_twoStateMappingRun = list(
      kinds = c("edgeArray", "edgeDims", "lengthMatrix", "tipMatrix", "rate", "rate",
                "rootDist", "nsim", "flag", "any", "any"),
      base = function() {
        s <- randomSample(sample(2:10, 1), sample(1:3, 1))
        histories <- stats::runif(1) < 0.5
        rows <- if (histories) matrix(seq_len(s$E), s$E, s$K) else NULL
        list(args = list(s$edgeArray, s$dims, s$lengthMatrix, s$tipMatrix, rate(), rate(),
                         c(0.5, 0.5), sample(0:6, 1), s$K > 1 || stats::runif(1) < 0.5, rows,
                         c("a", "b")),
             ctx = list(sample = s))
      },
      shape = function(v) is.list(v) && length(v) == 4L),
    morvathen_twoStateUnifSample = list(
      kinds = c("qmat", "state", "state", "time", "prob"),
      base = function() {
        a <- rate(); b <- rate(); t <- round(stats::runif(1, 0.01, 3), 3)
        s0 <- sample(0:1, 1); s1 <- sample(0:1, 1)
        e <- exp(-(a + b) * t)
        p <- matrix(c(e * a + b, b - e * b, a - e * a, e * b + a) / (a + b), 2)[s0 + 1, s1 + 1]
        list(args = list(matrix(c(-a, b, a, -b), 2), s0, s1, t, p), ctx = list())
      },
      shape = isNum(4L)),
    morvathen_twoStateBranchHistories = list(
      kinds = c("ratePair", "state", "state", "time", "nsim", "any", "flag"),
      base = function() {
        a <- rate(); b <- rate()
        list(args = list(c(a, b), sample(0:1, 1), sample(0:1, 1),
                         round(stats::runif(1, 0.01, 50), 3), sample(0:20, 1),
                         sample(c(-1, 50, Inf), 1), sample(0:1, 1)),
             ctx = list())
      },
      shape = function(v) is.list(v) && length(v) == 4L),
    logspace_test = list(
      kinds = c("logvec", "logvec", "op"),
      base = function() {
        n <- sample(c(0:8, 17:40), 1)
        b <- log(stats::runif(n))
        a <- b + stats::rexp(n)
        list(args = list(a, b, sample(c("add", "subtract"), 1)), ctx = list())
      },
      shape = function(v) is.double(v)),
    morvathen_countDistribution = list(
      kinds = c("edge", "lengths", "tips", "rate", "rate", "prob", "mode", "flag", "any",
                "maxCount", "flag", "prob", "any"),
      base = function() {
        tr <- randomTree(drawTips())
        counted <- if (stats::runif(1) < 0.5) NULL else stats::runif(nrow(tr$edge)) < 0.5
        list(args = list(tr$edge, tr$lengths, tr$tips, rate(), rate(), round(stats::runif(1), 3),
                         sample(c("prior", "posterior", "joint"), 1), sample(0:1, 1), counted,
                         sample(c(NA_integer_, 0:6), 1), 0L, 1e-8, NULL),
             ctx = list(tree = tr))
      },
      shape = function(v) is.list(v) && is.double(v$logProb)),
    morvathen_countDistributionThreads = list(
      kinds = c("edge", "lengths", "tips", "rate", "rate", "prob", "mode", "flag", "any",
                "maxCount", "flag", "prob", "any", "threads"),
      base = function() {
        tr <- randomTree(drawTips())
        counted <- if (stats::runif(1) < 0.5) NULL else stats::runif(nrow(tr$edge)) < 0.5
        list(args = list(tr$edge, tr$lengths, tr$tips, rate(), rate(), round(stats::runif(1), 3),
                         sample(c("prior", "posterior", "joint"), 1), sample(0:1, 1), counted,
                         sample(c(NA_integer_, 0:6), 1), 0L, 1e-8, NULL, 4L),
             ctx = list(tree = tr))
      },
      shape = function(v) is.list(v) && is.double(v$logProb)),
    pclt_test = list(
      kinds = c("tbc", "column"),
      base = function() {
        list(args = list(c(round(stats::runif(1, 0.01, 3), 3), rate(), rate()),
                         numeric(sample(c(0:8, 17:40), 1))), ctx = list())
      },
      shape = function(v) is.double(v) && is.matrix(v) && ncol(v) == 1L),
    hypgeo_test = list(
      kinds = c("xvec", "column"),
      base = function() {
        list(args = list(round(stats::runif(1, 0, 10), 3), numeric(sample(c(0:8, 17:40), 1))),
             ctx = list())
      },
      shape = function(v) is.double(v) && is.matrix(v) && ncol(v) == 1L)
  )
}

# For an entry found in src/ but not in the table: kinds from the parameter
# names, and a base call built from them on one tree.
inferKind <- function(p) {
  p <- tolower(sub("SEXP$", "", p))
  if (grepl("edgearraydims|dims", p)) return("edgeDims")
  if (grepl("edgearray", p)) return("edgeArray")
  if (grepl("edge", p)) return("edge")
  if (grepl("tipstatematrix|tipmatrix", p)) return("tipMatrix")
  if (grepl("tipweightarray", p)) return("tipWeightArray")
  if (grepl("tipweight", p)) return("tipWeights")
  if (grepl("tip", p)) return("tips")
  if (grepl("lengthmatrix|branchlengthmatrix", p)) return("lengthMatrix")
  if (grepl("length", p)) return("lengths")
  if (grepl("rootprob", p)) return("prob")
  if (grepl("root", p)) return("rootDist")
  if (grepl("shape", p)) return("shape")
  if (grepl("prior", p)) return("prate")
  if (grepl("rate", p)) return("rate")
  if (grepl("maxcount", p)) return("maxCount")
  if (grepl("iteration|nsim|count", p)) return("iterationCount")
  if (grepl("burn", p)) return("burnIn")
  if (grepl("thin", p)) return("thinning")
  if (grepl("mode|type", p)) return("mode")
  "any"
}

genericEntry <- function(params) {
  kinds <- vapply(params, inferKind, "")
  list(kinds = unname(kinds),
       base = function() {
         tr <- randomTree(drawTips())
         s <- randomSample(tr$n, 1L)
         s$edgeArray <- as.integer(tr$edge); s$lengthMatrix <- matrix(tr$lengths)
         s$tipMatrix <- matrix(tr$tips)
         val <- function(k) switch(k,
           edge = tr$edge, tips = tr$tips, lengths = tr$lengths, rate = rate(),
           rootDist = c(0.5, 0.5), prob = 0.5, shape = 1, prate = 1, maxCount = 4L,
           iterationCount = 5L, burnIn = 0L, thinning = 1L, mode = "posterior",
           edgeArray = s$edgeArray, edgeDims = c(nrow(tr$edge), 2L, 1L),
           lengthMatrix = s$lengthMatrix, tipMatrix = s$tipMatrix,
           tipWeights = tipWeightsOf(tr$tips),
           tipWeightArray = array(tipWeightsOf(tr$tips), c(tr$n, 2L, 1L)), 1)
         list(args = lapply(unname(kinds), val), ctx = list(tree = tr))
       },
       shape = function(v) TRUE)
}

# ---------------------------------------------------------------------------
# Bad values.

# Values that are wrong for any argument.
wrongTypes <- function() {
  list(NULL, "a", c("0", "1"), list(1, 2), 1i, c(1i, 2i), TRUE, NA, NA_integer_, NA_real_,
       NaN, Inf, -Inf, numeric(0), integer(0), character(0), logical(0), list(),
       matrix(1:4, 4, 1), matrix(0, 0, 0), as.raw(1:3), quote(x), globalenv(),
       function(x) x, factor(c("a", "b")), 2147483647L, -2147483647L, 1e300, -1e300,
       rep(NaN, 40), rep(1, 1000))
}

# Values where an int is expected: R hands NA, NaN, Inf and out-of-range
# doubles over as NA_integer_, the smallest int.
badInts <- function() {
  list(0L, -1L, -1e9, 1e9, 2147483647L, 2147483647, 2147483648, -2147483647L, NA_integer_,
       NaN, Inf, -Inf, 1e10, 0.5, -0.5, TRUE, c(1L, 2L), integer(0), "1", 1e6, 1e5, 1e4)
}

badDoubles <- function() {
  list(0, -1, -1e-300, 1e-320, 1e308, -1e308, NaN, NA_real_, Inf, -Inf, .Machine$double.xmax,
       5e-324, 1L, TRUE, c(1, 2), numeric(0), "1", 1e9)
}

# A tree's edge matrix, broken in the ways the core relies on not happening.
mutateEdge <- function(edge, n) {
  E <- nrow(edge)
  nodes <- n + E %/% 2L
  op <- sample(c("swapPairs", "parent", "range", "dropRow", "oneCol", "threeCols",
                 "transpose", "double", "fraction", "empty", "vector", "na", "dup",
                 "rootNotFirst", "bigNodes", "negate", "reverse", "extraRows",
                 "long"), 1)
  e <- edge
  switch(op,
    swapPairs = if (E >= 4) { k <- sample(E %/% 2L, 2); r1 <- 2 * k[1] - 1:0; r2 <- 2 * k[2] - 1:0
                              e[c(r1, r2), ] <- e[c(r2, r1), ] },
    parent = { i <- sample(E, 1); e[i, 1] <- sample(c(1L, n + 1L, nodes, e[i, 2]), 1) },
    range = { i <- sample(length(e), 1)
              e[i] <- sample(c(0L, -1L, nodes + 1L, nodes + 2L, 1000000L, 2147483647L,
                               -2147483647L, n), 1) },
    dropRow = e <- e[-sample(E, 1), , drop = FALSE],
    oneCol = e <- e[, 1, drop = FALSE],
    threeCols = e <- cbind(e, 1L),
    transpose = e <- t(e),
    double = storage.mode(e) <- "double",
    fraction = { storage.mode(e) <- "double"; e[sample(length(e), 1)] <- sample(c(1.5, NaN, Inf, -Inf, 1e10), 1) },
    empty = e <- matrix(integer(0), 0, 2),
    vector = e <- as.vector(e),
    na = e[sample(length(e), 1)] <- NA_integer_,
    dup = { i <- sample(E, 1); e[i, 2] <- e[sample(E, 1), 2] },
    rootNotFirst = e[e == n + 1L] <- n + 2L,
    bigNodes = e[, 2] <- e[, 2] + n,
    negate = e <- -e,
    reverse = e <- e[rev(seq_len(E)), , drop = FALSE],
    extraRows = e <- rbind(e, e),
    long = e <- rbind(e, matrix(rep(e[E, ], each = 30), ncol = 2)))
  e
}

# One bad value of the given kind; ctx holds the base call's tree or sample.
mutateValue <- function(kind, value, ctx) {
  if (stats::runif(1) < 0.18) return(sample(wrongTypes(), 1)[[1]])
  n <- if (!is.null(ctx$tree)) ctx$tree$n else if (!is.null(ctx$sample)) ctx$sample$n else 3L
  E <- if (!is.null(ctx$tree)) nrow(ctx$tree$edge) else if (!is.null(ctx$sample)) ctx$sample$E else 4L
  pick <- function(...) sample(list(...), 1)[[1]]
  switch(kind,
    edge = mutateEdge(value, n),
    tips = pick(value[-1], c(value, 0L), c(value, rep(1L, 40)), replace(value, 1, 2L),
                replace(value, sample(length(value), 1), -2L),
                replace(value, sample(length(value), 1), NA_integer_),
                replace(value, 1, 2147483647L), replace(value, 1, -2147483647L),
                rep(-1L, length(value)), as.double(value) + 0.5, as.logical(value),
                as.double(replace(value, 1, NaN)), integer(0),
                # Impossible data: all tips alike in a way zero lengths forbid.
                rep_len(c(0L, 1L), length(value)), rep(-1L, 100), as.character(value)),
    tipWeights = pick(value[-1, , drop = FALSE], rbind(value, 1), value[, 1, drop = FALSE],
                      cbind(value, 1), t(value), as.vector(value), -value,
                      replace(value, 1, NaN), replace(value, 1, Inf), replace(value, 1, NA),
                      replace(value, 1, -1e-300), {v <- value; v[1, ] <- 0; v},
                      value * 1e308, value * 1e-320, matrix(0, 0, 2), matrix(1, 100, 2),
                      {v <- value; storage.mode(v) <- "integer"; v},
                      matrix(as.character(value), nrow(value))),
    lengths = pick(value[-1], value[-length(value)], numeric(0), c(value, rep(1, 40)), -value,
                   0 * value, replace(value, 1, NaN), replace(value, 1, Inf),
                   replace(value, 1, -Inf), replace(value, 1, NA), rep(1e308, length(value)),
                   rep(1e-320, length(value)), rep(1e6, length(value)), as.integer(value * 10),
                   value * 1e5),
    ratePair = pick(c(0, 0), c(-1, 1), c(1, NaN), c(NA, 1), c(Inf, 1), 1, c(1, 2, 3),
                    c(1e308, 1e308), c(0, 1e-320), c(1e9, 1e-9), numeric(0), c(1L, 2L), "a"),
    rate = pick(0, -1, -0.5, NaN, NA_real_, Inf, -Inf, 1e308, 1e-320, 1e6, 1e9, c(1, 2),
                numeric(0), -1e-300, 1L, TRUE, "1"),
    vector = pick(value[-1], c(value, 1), numeric(0), -value, replace(value, 1, NaN),
                  replace(value, 1, Inf), replace(value, 1, NA), rev(value), value * 1e300,
                  rep(0, length(value)), as.character(value), list(1)),
    rateVector = pick(value[-1], c(value, 1), numeric(0), -value - 1, rep(NaN, length(value)),
                      rep(Inf, length(value)), rep(1e308, length(value)), rep(1e-320, length(value)),
                      rep(1e9, 1000), as.integer(value), as.character(value), c(0, 0)),
    rootDist = pick(numeric(0), 1, c(1, 0, 0), c(0, 0), c(-1, 2), c(NaN, 1), c(Inf, 1),
                    c(1, NA), rep(0.5, 40), c(0, 1), c(1, 0), c(1e308, 1e308), "a",
                    c(0.5, 0.5, rep(0, 30))),
    stats = pick(numeric(0), 1:3, c(1, 2, 3), c(NaN, 1, 1, 1), c(-1, -1, -1, -1),
                 c(Inf, 0, 0, 0), rep(1e308, 4), c(1, 1, 1, 1, rep(9, 40)), c(NA, 1, 1, 1),
                 c(0, 0, 0, 0), list(1, 2, 3, 4), c(1e9, 1e9, 1e9, 1e9)),
    shape = , prate = , prob = sample(badDoubles(), 1)[[1]],
    maxCount = pick(-1L, -2L, 0L, NA_integer_, NaN, Inf, 1e9, 1e10, 2147483647L,
                    2147483646L, -2147483647L, 1e5, 1e7, 0.5, c(1L, 2L), integer(0), "3"),
    # Mappings with histories: a million of them is a legitimately long run.
    nsim = pick(-1L, 0L, NA_integer_, NaN, 1e9, 2147483647L, -2147483647L, 1e4, c(1L, 2L),
                integer(0), "3", Inf, 3.7),
    iterationCount = pick(-1L, 0L, NA_integer_, NaN, 1e9, 2147483647L, -2147483647L, 1e7,
                          1e6, c(1L, 2L), integer(0), "3", Inf, 3.7),
    burnIn = pick(-1L, -100L, NA_integer_, NaN, 1e9, 2147483647L, -2147483647L, 100L,
                  c(1L, 2L), integer(0)),
    thinning = pick(0L, -1L, NA_integer_, NaN, 1e9, 2147483647L, -2147483647L, c(1L, 2L),
                    integer(0), 1000L),
    mode = pick("", "Prior", "posterior ", NA_character_, c("prior", "posterior"), 1,
                character(0), list("prior"), "joint", "prior", "posterior", strrep("x", 500)),
    flag = sample(badInts(), 1)[[1]],
    edgeArray = pick(value[-1], integer(0), c(value, rep(1L, 100)), -value,
                     replace(value, 1, NA_integer_), replace(value, sample(length(value), 1), 0L),
                     replace(value, sample(length(value), 1), 2147483647L),
                     as.double(value) + 0.5, rev(value), as.character(value)),
    edgeDims = pick(c(E, 2L), c(E, 2L, 1L, 1L), c(E + 2L, 2L, 1L), c(E, 1L, 1L),
                    c(E, 2L, 0L), c(E, 2L, 100L), c(0L, 0L, 0L), c(-E, -2L, 1L),
                    c(NA, 2L, 1L), c(2147483647L, 2147483647L, 2L), c(E, 3L, 1L),
                    c(E * 2L, 2L, 1L), c(E, 2L, 2147483647L), integer(0), c(1e9, 2, 1)),
    lengthMatrix = pick(value[, 1], value[-1, , drop = FALSE], value[, 0, drop = FALSE],
                        cbind(value, value, value, value), rbind(value, value),
                        -value, replace(value, 1, NaN), t(value), matrix(numeric(0), 0, 0),
                        matrix(1, E, 100), matrix(0, 2, 1)),
    tipMatrix = pick(value[, 1], value[-1, , drop = FALSE], value[, 0, drop = FALSE],
                     replace(value, 1, 5L), replace(value, 1, NA_integer_), t(value),
                     matrix(integer(0), 0, 0), cbind(value, value, value, value),
                     rbind(value, value), matrix(-1L, n, 1)),
    tbc = pick(value[1:2], value[1], numeric(0), c(-1, value[2:3]), c(value[1], 0, value[3]),
               c(value[1], value[2], 0), c(value[1], value[2], value[2]), c(0, value[2:3]),
               c(NaN, value[2:3]), c(Inf, value[2:3]), c(value[1], Inf, 1), c(1e308, 1e308, 1),
               c(value[1], -1, 1), c(value, rep(1, 40)), c(1e6, 0.1, 100)),
    logvec = pick(value[-1], numeric(0), c(value, -Inf), rep(-Inf, length(value)),
                  rep(Inf, length(value)), rep(NaN, length(value)), -value, value + 1000,
                  rep(-1e308, length(value)), rep(1e308, length(value)), c(value, rep(0, 40)),
                  as.integer(value)),
    op = pick("", "Add", "sub", NA_character_, c("add", "subtract"), 1, character(0),
              "subtract", "add"),
    qmat = pick(value[1, ], matrix(value, 1), matrix(0, 2, 2), -value, value * 1e9,
                replace(value, 1, NaN), replace(value, 3, Inf), matrix(0, 0, 0), diag(3),
                matrix(1, 2, 2), t(value), matrix(-1e308, 2, 2), matrix(1:4, 2)),
    state = pick(-1L, 2L, 3L, NA_integer_, NaN, 2147483647L, -2147483647L, 1e10, 0.5, TRUE,
                 c(0L, 1L), integer(0)),
    time = pick(0, -1, NaN, NA_real_, Inf, -Inf, 1e308, 1e9, 1e6, 1e4, 5e-324, c(1, 2),
                numeric(0)),
    xvec = pick(numeric(0), 0, -1, NaN, Inf, -Inf, 1e308, 1e-320, 700, 800, 1e5, c(1, 2, 3),
                rep(3, 40)),
    cellTree = pick(replace(value, 1, 0L), replace(value, 1, -1L), replace(value, 1, NA),
                    replace(value, 1, ctx$sample$K + 1L), replace(value, 1, 2147483647L),
                    value[-1], c(value, 1L), integer(0), as.double(value) + 0.5,
                    rep(1L, 1000)),
    cellLabel = pick(value[-1], replace(value, 1, NA), -value, integer(0), c(value, 1L)),
    rateVec = pick(value[-1], c(value, 1), numeric(0), replace(value, 1, NaN),
                   replace(value, 1, -1), replace(value, 1, Inf), replace(value, 1, 0),
                   replace(value, 1, 1e308), rep(1e-320, length(value)), as.integer(value)),
    rootMatrix = pick(value[1, , drop = FALSE], value[, -1, drop = FALSE], t(value),
                      as.vector(value), replace(value, 1, NaN), replace(value, 1, -1),
                      replace(value, 1, Inf), 0 * value, rbind(value, value),
                      matrix(numeric(0), 2, 0), matrix(1e308, 2, ncol(value))),
    threads = pick(0L, -1L, NA_integer_, NaN, 1L, 2L, 64L, 1000L, 2147483647L, -2147483647L,
                   1e10, c(2L, 4L), integer(0), "4"),
    column = pick(numeric(0), numeric(1), numeric(2), rep(NaN, 5), rep(Inf, 5),
                  numeric(1000), numeric(1e5), numeric(1e6), 1:5, "a"),
    sample(wrongTypes(), 1)[[1]])
}

# Whole-tree mutations for sample entries that break the agreement between
# the vectors (the extents no longer match the data).
mutateSample <- function(args, kinds) {
  iA <- match("edgeArray", kinds); iD <- match("edgeDims", kinds)
  iL <- match("lengthMatrix", kinds); iT <- match("tipMatrix", kinds)
  s <- args
  iW <- match("tipWeightArray", kinds)
  if (is.na(iT) && !is.na(iW)) {
    # Tip weights, tips x 2 x trees: break their agreement with the sample.
    a <- s[[iW]]
    d <- dim(a)
    op <- sample(c("moreTrees", "fewerTrees", "tipsDown", "tipsUp", "oneColumn", "oneTree",
                   "lengthsShort"), 1)
    switch(op,
      moreTrees = s[[iL]] <- cbind(s[[iL]], s[[iL]]),
      fewerTrees = if (!is.na(iD)) s[[iD]][3] <- max(0L, s[[iD]][3] - 1L),
      tipsDown = s[[iW]] <- a[-1, , , drop = FALSE],
      tipsUp = s[[iW]] <- array(c(rbind(matrix(a, d[1]), 1)), c(d[1] + 1L, d[2], d[3])),
      oneColumn = s[[iW]] <- a[, 1, , drop = FALSE],
      oneTree = s[[iW]] <- a[, , 1, drop = FALSE],
      lengthsShort = s[[iL]] <- s[[iL]][-1, , drop = FALSE])
    return(s)
  }
  if (is.na(iD)) {
    # Extents held by the arrays themselves: break the agreement of the three.
    op <- sample(c("moreTrees", "tipsDown", "tipsUp", "lengthsShort", "edgeShort"), 1)
    switch(op,
      moreTrees = s[[iL]] <- cbind(s[[iL]], s[[iL]]),
      tipsDown = s[[iT]] <- s[[iT]][-1, , drop = FALSE],
      tipsUp = s[[iT]] <- rbind(s[[iT]], 0L),
      lengthsShort = s[[iL]] <- s[[iL]][-1, , drop = FALSE],
      edgeShort = s[[iA]] <- s[[iA]][-1])
    return(s)
  }
  op <- sample(c("moreTrees", "fewerTrees", "edgeCountUp", "edgeCountDown", "tipsDown",
                 "tipsUp", "lengthsShort", "tipCols"), 1)
  if (is.na(iD)) {
    # The cell entries: no extents, the edge array's length says them.
    op <- sample(c("moreTrees", "arrayShort", "arrayLong", "tipsDown", "tipsUp",
                   "lengthsShort", "tipCols"), 1)
    switch(op,
      moreTrees = s[[iL]] <- cbind(s[[iL]], s[[iL]]),
      arrayShort = s[[iA]] <- s[[iA]][-seq_len(2L * nrow(s[[iL]]))],
      arrayLong = s[[iA]] <- c(s[[iA]], s[[iA]]),
      tipsDown = s[[iT]] <- s[[iT]][-1, , drop = FALSE],
      tipsUp = s[[iT]] <- rbind(s[[iT]], 0L),
      lengthsShort = s[[iL]] <- s[[iL]][-1, , drop = FALSE],
      tipCols = s[[iT]] <- s[[iT]][, 1, drop = FALSE])
    return(s)
  }
  E <- s[[iD]][1]; K <- s[[iD]][3]
  switch(op,
    moreTrees = s[[iL]] <- cbind(s[[iL]], s[[iL]]),
    fewerTrees = s[[iD]][3] <- max(0L, K - 1L),
    edgeCountUp = s[[iD]][1] <- E + 2L,
    edgeCountDown = s[[iD]][1] <- E - 2L,
    tipsDown = s[[iT]] <- s[[iT]][-1, , drop = FALSE],
    tipsUp = s[[iT]] <- rbind(s[[iT]], 0L),
    lengthsShort = s[[iL]] <- s[[iL]][-1, , drop = FALSE],
    tipCols = s[[iT]] <- s[[iT]][, 1, drop = FALSE])
  s
}

# ---------------------------------------------------------------------------
# Case generation.

# n cases over the given entries (a list from discoverEntries), from a seed.
# Cases cycle over the entries; each mutates one or two arguments of a fresh
# valid call (some are left valid as controls).
generateCases <- function(n, seed, entries, table = entryTable()) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv()) else NULL
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  names <- sort(names(entries))
  cases <- vector("list", n)
  for (i in seq_len(n)) {
    name <- names[(i - 1L) %% length(names) + 1L]
    entryKinds <- table[[name]]
    if (is.null(entryKinds) || length(entryKinds$kinds) != length(entries[[name]]$params)) {
      entryKinds <- genericEntry(entries[[name]]$params)
    }
    b <- entryKinds$base()
    args <- b$args
    # (a base may say the kinds of the arguments it drew: an entry that takes
    # tip states or tip weights in one argument)
    kinds <- if (is.null(b$kinds)) entryKinds$kinds else b$kinds
    r <- stats::runif(1)
    what <- character(0)
    if (r < 0.05) {
      what <- "valid"
    } else if (r < 0.15 && any(kinds %in% c("edgeArray", "edgeDims"))) {
      args <- mutateSample(args, kinds)
      what <- "sample extents"
    } else {
      k <- if (stats::runif(1) < 0.7) 1L else 2L
      idx <- sample(length(args), min(k, length(args)))
      for (j in idx) {
        args[j] <- list(mutateValue(kinds[j], args[[j]], b$ctx))
        what <- c(what, paste0("arg", j, ":", kinds[j]))
      }
    }
    # Some cases run with warnings turned into errors, so that a warning
    # raised inside an entry (R's coercions warn) becomes a long jump.
    warn2 <- stats::runif(1) < 0.1
    cases[[i]] <- list(id = i, entry = name, args = args, base = b$args,
                       seed = sample.int(1e6, 1),
                       what = paste(c(what, if (warn2) "warn=2"), collapse = ","),
                       rngScope = isTRUE(entries[[name]]$rngScope), warn2 = warn2)
  }
  cases
}

# ---------------------------------------------------------------------------
# Running one case (inside a child process).

callEntry <- function(entry, args) {
  do.call(.Call, c(list(entry), args, list(PACKAGE = "morvathen")), quote = TRUE)
}

# An outcome as data: list(kind = "error"/"value"/"interrupted", ...).  An
# interrupt comes from the parent, which sends SIGINT to a case that runs too
# long: an entry that polls for interrupts stops and the case is recorded as
# long-running; one that does not is killed and counted as a hang.
outcome <- function(entry, args) {
  err <- function(e) list(kind = "error", message = conditionMessage(e), class = class(e)[1])
  int <- function(i) list(kind = "interrupted")
  tryCatch({
    v <- callEntry(entry, args)
    list(kind = "value", value = v)
  }, error = err, interrupt = int,
     warning = function(w) {
       # Conversion warnings ("NAs introduced by coercion") are not failures;
       # run again without turning them into conditions.
       suppressWarnings(tryCatch(list(kind = "value", value = callEntry(entry, args)),
                                 error = err, interrupt = int))
     })
}

# Errors of a failed allocation.  Armadillo's "requested size is too large"
# is a size check made before allocating and counts as a clear error.
allocationMessage <- function(msg) {
  grepl("bad_alloc|cannot allocate|out of memory|memory::acquire|vector::_M|length_error",
        msg, ignore.case = TRUE)
}

# The generator's live state against the saved .Random.seed: equal after an
# entry that wrote the state back.  Needs the probe library (rngprobe.c).
rngInSync <- function() {
  if (!is.loaded("morvathen_fuzz_rngprobe")) return(NA)
  p <- .Call("morvathen_fuzz_rngprobe")
  identical(p[1], p[2])
}

# A draw inside Rcpp's RNG scope continues R's stream and is written back.
rngScopeSound <- function() {
  if (!is.loaded("morvathen_fuzz_rngscope")) return(NA)
  set.seed(20241)
  u <- .Call("morvathen_fuzz_rngscope")
  v <- stats::runif(1)
  set.seed(20241)
  identical(c(u, v), stats::runif(2))
}

readResults <- function(file) {
  if (!file.exists(file)) return(list())
  con <- file(file, open = "rb")
  on.exit(close(con))
  out <- list()
  repeat {
    r <- tryCatch(unserialize(con), error = function(e) NULL)
    if (is.null(r)) break
    out[[length(out) + 1L]] <- r
  }
  out
}

runCase <- function(case, shapeOf) {
  entry <- case$entry
  res <- list(id = case$id, entry = entry, what = case$what, problems = character(0))
  if (!is.loaded(entry, PACKAGE = "morvathen")) {
    res$kind <- "absent"
    return(res)
  }
  # Reference: the valid call from a fixed seed, and the next uniform.
  set.seed(case$seed + 1L)
  ref <- outcome(entry, case$base)
  refU <- stats::runif(1)
  if (ref$kind != "value") res$problems <- c(res$problems, paste("base call failed:", ref$message))

  if (isTRUE(case$warn2)) {
    op <- options(warn = 2)
    on.exit(options(op), add = TRUE)
  }
  set.seed(case$seed)
  t0 <- proc.time()[[3]]
  o1 <- outcome(entry, case$args)
  res$seconds <- proc.time()[[3]] - t0
  if (o1$kind == "interrupted") {
    res$kind <- "interrupted"
    return(res)
  }
  slowLimit <- as.numeric(Sys.getenv("MORVATHEN_FUZZ_SLOW", "30"))
  res$slow <- res$seconds > slowLimit
  sync <- rngInSync()
  if (isFALSE(sync)) res$problems <- c(res$problems, "random state not written back")
  if (isFALSE(rngScopeSound())) res$problems <- c(res$problems, "RNG scope left open")
  set.seed(case$seed)
  o2 <- outcome(entry, case$args)
  if (isTRUE(case$warn2)) options(op)
  if (!identical(o1, o2)) res$problems <- c(res$problems, "result differs between two runs")
  res$kind <- o1$kind
  if (o1$kind == "error") {
    res$message <- o1$message
    res$class <- o1$class
    # An allocation beyond the child's memory limit: an acceptable outcome
    # when it fails fast, listed in the summary so that the sizes can be
    # judged (without the limit the memory may be granted and filled).
    if (allocationMessage(o1$message)) res$alloc <- TRUE
  } else {
    ok <- tryCatch(isTRUE(shapeOf(o1$value)), error = function(e) FALSE)
    if (!ok) res$problems <- c(res$problems, "value of unexpected shape")
    v <- unlist(o1$value)
    res$nonfinite <- is.numeric(v) && any(!is.finite(v))
  }
  # The next valid call works and leaves the stream where the reference did.
  set.seed(case$seed + 1L)
  nxt <- outcome(entry, case$base)
  nxtU <- stats::runif(1)
  if (!identical(ref, nxt) || !identical(refU, nxtU)) {
    res$problems <- c(res$problems, "next valid call differs from its reference")
  }
  res
}

shapeFunction <- function(entry, table = entryTable()) {
  s <- table[[entry]]$shape
  if (is.null(s)) function(v) TRUE else s
}

# ---------------------------------------------------------------------------
# Running cases in child processes.

asanRuntime <- function() {
  p <- tryCatch(system2("gcc", "-print-file-name=libasan.so", stdout = TRUE), error = function(e) "")
  if (length(p) && file.exists(p)) p else ""
}

# Environment of the children for each mode.  Under the sanitizers the
# allocator returns NULL for absurd sizes (so that they show up as allocation
# errors, not as reports) and a child whose resident memory exceeds 4 GB is
# stopped, so that a runaway case cannot take the machine's memory.
childEnv <- function(mode, slowLimit = 30) {
  env <- c(MORVATHEN_FUZZ_DIR = normalizePath(fuzzDir()), MORVATHEN_FUZZ_SLOW = slowLimit)
  if (mode == "asan") {
    env <- c(env, LD_PRELOAD = asanRuntime(),
             ASAN_OPTIONS = paste("detect_leaks=0", "allocator_may_return_null=1",
                                  "max_allocation_size_mb=4096", "rss_limit_mb=4096",
                                  "exitcode=86", sep = ":"),
             UBSAN_OPTIONS = "print_stacktrace=1:halt_on_error=1:exitcode=87")
  }
  env
}

# Builds the probe library into dir; returns its path or "" when R CMD SHLIB
# is not usable.
buildProbe <- function(dir) {
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  src <- file.path(dir, "rngprobe.c")
  file.copy(file.path(fuzzDir(), "rngprobe.c"), src, overwrite = TRUE)
  so <- file.path(dir, paste0("rngprobe", .Platform$dynlib.ext))
  r <- file.path(R.home("bin"), "R")
  st <- suppressWarnings(system2(r, c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
                                 stdout = FALSE, stderr = FALSE,
                                 env = c("MAKEFLAGS=", "R_MAKEVARS_USER=/dev/null")))
  if (st == 0 && file.exists(so)) so else ""
}

# Runs one child on a list of cases.  Returns list(status, results, done,
# started, stderr).
runChild <- function(cases, lib, dir, tag, mode, timeout, probe, memLimitMB, slowLimit = 30,
                     interruptGrace = NULL) {
  casesFile <- file.path(dir, paste0(tag, "-cases.rds"))
  resFile <- file.path(dir, paste0(tag, "-results.bin"))
  progFile <- file.path(dir, paste0(tag, "-progress.txt"))
  errFile <- file.path(dir, paste0(tag, "-stderr.txt"))
  unlink(c(resFile, progFile, errFile))
  saveRDS(cases, casesFile)
  child <- normalizePath(file.path(fuzzDir(), "child.R"))
  args <- paste(shQuote(c(casesFile, resFile, progFile, normalizePath(lib), probe)),
                collapse = " ")
  run <- if (mode == "valgrind") {
    supp <- normalizePath(file.path(fuzzDir(), "valgrind.supp"))
    sprintf("%s -d 'valgrind -q --error-exitcode=42 --suppressions=%s' --vanilla --slave -f %s --args %s",
            shQuote(file.path(R.home("bin"), "R")), supp, shQuote(child), args)
  } else {
    sprintf("%s --vanilla %s %s", shQuote(file.path(R.home("bin"), "Rscript")), shQuote(child), args)
  }
  env <- childEnv(mode, slowLimit)
  envStr <- paste(sprintf("%s=%s", names(env), shQuote(env)), collapse = " ")
  stopper <- if (is.null(interruptGrace)) sprintf("timeout -s KILL %d", as.integer(timeout))
             else sprintf("timeout -s INT -k %d %d", as.integer(interruptGrace), as.integer(timeout))
  cmd <- sprintf("env %s %s %s", envStr, stopper, run)
  if (mode == "native" && memLimitMB > 0) {
    cmd <- sprintf("ulimit -v %d; %s", as.integer(memLimitMB * 1024), cmd)
  }
  status <- system(paste("sh -c", shQuote(cmd), ">/dev/null 2>", shQuote(errFile)))
  prog <- if (file.exists(progFile)) readLines(progFile, warn = FALSE) else character(0)
  list(status = status, results = readResults(resFile),
       done = as.integer(sub("^done ", "", grep("^done ", prog, value = TRUE))),
       started = as.integer(sub("^start ", "", grep("^start ", prog, value = TRUE))),
       stderr = if (file.exists(errFile)) readLines(errFile, warn = FALSE) else character(0))
}

# The sanitizer allocator cannot throw std::bad_alloc: an allocation beyond
# its limits is reported and the process stops.  These are absurd sizes, not
# memory-safety reports.
asanAllocationFailure <- function(err) {
  any(grepl("allocator is out of memory|allocation-size-too-big|requested allocation size .* exceeds|rss limit exhausted|out-of-memory",
            err))
}

sanitizerReport <- function(err) {
  i <- grep("AddressSanitizer|LeakSanitizer|runtime error:|UndefinedBehaviorSanitizer|==[0-9]+== (Invalid|Conditional|Use of uninit|Mismatched|Syscall param|Source and destination)",
            err)
  if (length(i)) err[i[1]:min(length(err), i[1] + 40L)] else character(0)
}

# Stderr lines that belong to one case: the child announces each case on
# stderr ("fuzz-case <id>") so that reports can be attributed.
stderrOfCase <- function(err, id) {
  marks <- grep("^fuzz-case [0-9]+$", err)
  ids <- as.integer(sub("^fuzz-case ", "", err[marks]))
  k <- match(id, ids)
  if (is.na(k)) return(character(0))
  from <- marks[k] + 1L
  to <- if (k < length(marks)) marks[k + 1L] - 1L else length(err)
  if (from > to) character(0) else err[from:to]
}

failedResult <- function(case, kind, status, err) {
  list(id = case$id, entry = case$entry, what = case$what, kind = kind, status = status,
       problems = kind, report = utils::tail(if (length(sanitizerReport(err))) sanitizerReport(err) else err, 40))
}

# Runs the cases in batches over parallel children; a batch whose child does
# not finish cleanly is re-run one case per child, and a case that still
# fails is reported as a crash, a hang or a sanitizer/memcheck report.
# A case slower than slowLimit seconds fails (bad input must fail fast); one
# that runs past caseTimeout on its own is a hang.
fuzzRun <- function(cases, lib, workDir, batch = 50L, jobs = 6L, caseTimeout = 60,
                    batchTimeout = 240, mode = "native", probe = "", memLimitMB = 4096,
                    slowLimit = caseTimeout / 2, log = message) {
  dir.create(workDir, showWarnings = FALSE, recursive = TRUE)
  groups <- split(cases, ceiling(seq_along(cases) / batch))
  runGroup <- function(g, tag, timeout, grace = NULL) {
    runChild(g, lib, workDir, tag, mode, timeout, probe, memLimitMB, slowLimit, grace)
  }
  par <- function(X, FUN) {
    if (jobs > 1L && .Platform$OS.type == "unix") parallel::mclapply(X, FUN, mc.cores = jobs,
                                                                      mc.preschedule = FALSE)
    else lapply(X, FUN)
  }
  batchOut <- par(seq_along(groups), function(k) runGroup(groups[[k]], paste0("b", k), batchTimeout))
  results <- list()
  redo <- list()
  for (k in seq_along(groups)) {
    b <- batchOut[[k]]
    got <- b$results
    ids <- vapply(got, function(r) r$id, 0)
    # Memcheck and sanitizer reports that did not stop the child.
    for (j in seq_along(got)) {
      rep <- sanitizerReport(stderrOfCase(b$stderr, ids[j]))
      if (length(rep)) {
        got[[j]]$problems <- c(got[[j]]$problems, if (mode == "valgrind") "memcheck report" else "sanitizer report")
        got[[j]]$report <- rep
      }
    }
    results <- c(results, got)
    if (!identical(b$status, 0L) || length(got) < length(groups[[k]])) {
      left <- Filter(function(cs) !(cs$id %in% ids), groups[[k]])
      if (length(left)) log(sprintf("batch %d: child status %s after %d of %d cases; re-running %d one per child",
                                    k, b$status, length(got), length(groups[[k]]), length(left)))
      redo <- c(redo, left)
    }
  }
  if (length(redo)) {
    singles <- par(seq_along(redo), function(k) {
      runGroup(list(redo[[k]]), paste0("s", redo[[k]]$id), caseTimeout,
               grace = max(10, caseTimeout / 4))
    })
    for (k in seq_along(redo)) {
      s <- singles[[k]]
      cs <- redo[[k]]
      # 124: timed out and then stopped by the interrupt (the result says so).
      if (s$status %in% c(0L, 124L) && length(s$results) == 1L) {
        r <- s$results[[1]]
        rep <- sanitizerReport(s$stderr)
        if (length(rep)) { r$problems <- c(r$problems, "sanitizer report"); r$report <- rep }
        results[[length(results) + 1L]] <- r
        next
      }
      rep <- sanitizerReport(s$stderr)
      kind <- if (asanAllocationFailure(s$stderr)) "allocation failure"
              else if (length(rep)) (if (mode == "valgrind") "memcheck report" else "sanitizer report")
              else if (s$status %in% c(124L, 137L, 9L)) "hang"  # not stopped by an interrupt
              else if (any(grepl("rss limit exhausted|cannot allocate|out of memory", s$stderr))) "memory exhausted"
              else "crash"
      results[[length(results) + 1L]] <- failedResult(cs, kind, s$status, s$stderr)
    }
  }
  results[order(vapply(results, function(r) r$id, 0))]
}

# ---------------------------------------------------------------------------
# Summaries and kept regression cases.

# Under the sanitizer an allocation beyond its limit stops the process (its
# allocator cannot throw std::bad_alloc); like an allocation error in a plain
# run it is listed, not counted as a failure.
isFailure <- function(r) length(setdiff(r$problems, "allocation failure")) > 0L

summariseResults <- function(results) {
  entries <- sort(unique(vapply(results, function(r) r$entry, "")))
  rows <- lapply(entries, function(e) {
    rs <- Filter(function(r) r$entry == e, results)
    kinds <- vapply(rs, function(r) r$kind, "")
    data.frame(entry = e, cases = length(rs), absent = sum(kinds == "absent"),
               errors = sum(kinds == "error"), values = sum(kinds == "value"),
               nonfinite = sum(vapply(rs, function(r) isTRUE(r$nonfinite), NA)),
               allocErrors = sum(vapply(rs, function(r) isTRUE(r$alloc), NA)),
               crashes = sum(kinds == "crash"), hangs = sum(kinds == "hang"),
               slow = sum(vapply(rs, function(r) isTRUE(r$slow), NA)),
               interrupted = sum(kinds == "interrupted"),
               reports = sum(vapply(rs, function(r) any(grepl("report", r$problems)), NA)),
               otherFaults = sum(vapply(rs, function(r) isFailure(r) &&
                                          !(r$kind %in% c("crash", "hang")) &&
                                          !any(grepl("report", r$problems)), NA)),
               slowest = round(max(c(0, unlist(lapply(rs, `[[`, "seconds")))), 2),
               stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

# The distinct error messages per entry, with counts.
errorMessages <- function(results) {
  rs <- Filter(function(r) identical(r$kind, "error"), results)
  if (!length(rs)) return(data.frame())
  key <- vapply(rs, function(r) paste(r$entry, substr(r$message, 1, 90), sep = " | "), "")
  tab <- sort(table(key), decreasing = TRUE)
  data.frame(entry_message = names(tab), n = as.integer(tab), stringsAsFactors = FALSE)
}

# Appends failing cases to the regression file (R code), skipping cases
# already kept (same entry and arguments).
keepRegressions <- function(failures, cases, file, note = "") {
  old <- if (file.exists(file)) loadRegressions(file) else list()
  sig <- function(cs) paste(cs$entry, paste(deparse(cs$args, control = c("keepNA", "keepInteger", "hexNumeric", "showAttributes")), collapse = ""))
  have <- vapply(old, sig, "")
  byId <- setNames(cases, vapply(cases, function(cs) as.character(cs$id), ""))
  added <- 0L
  for (f in failures) {
    cs <- byId[[as.character(f$id)]]
    if (is.null(cs) || sig(cs) %in% have) next
    cs$found <- paste(c(f$problems, if (!is.null(f$message)) paste("message:", f$message)), collapse = "; ")
    cs$note <- note
    old[[length(old) + 1L]] <- cs[c("entry", "args", "base", "seed", "what", "rngScope", "found", "note")]
    have <- c(have, sig(cs))
    added <- added + 1L
  }
  if (added) writeRegressions(old, file)
  added
}

writeRegressions <- function(cases, file) {
  ctl <- c("keepNA", "keepInteger", "digits17", "showAttributes", "niceNames")
  lines <- c("# Fuzz cases that once failed (a crash, a hang, a sanitizer or memcheck report,",
             "# a random state not written back, a result that changed between runs).  Kept",
             "# as R code and replayed by test-fuzz.R; tools/fuzz/fuzz.R appends new ones.",
             "fuzzRegressions <- list(")
  body <- vapply(seq_along(cases), function(i) {
    paste0("  ", paste(deparse(cases[[i]], control = ctl, width.cutoff = 90L), collapse = "\n  "),
           if (i < length(cases)) "," else "")
  }, "")
  writeLines(c(lines, body, ")"), file)
}

loadRegressions <- function(file) {
  env <- new.env()
  sys.source(file, envir = env)
  cs <- env$fuzzRegressions
  for (i in seq_along(cs)) cs[[i]]$id <- 100000L + i
  cs
}

# The arguments a case changed from its valid call, as short R text.
mutatedArgs <- function(case) {
  out <- character(0)
  for (j in seq_along(case$args)) {
    if (j <= length(case$base) && identical(case$args[[j]], case$base[[j]])) next
    txt <- paste(deparse(case$args[[j]], width.cutoff = 200L), collapse = " ")
    out <- c(out, sprintf("arg %d = %s", j, if (nchar(txt) > 160) paste0(substr(txt, 1, 157), "...") else txt))
  }
  out
}

# A case whose changed arguments hold a size or magnitude of 1e4 or more (or
# a vector of more than 1e4 elements): such cases may legitimately run for
# long.  Under memcheck, some 50 times slower, they are left to the plain and
# sanitizer runs.
isHeavy <- function(case) {
  for (j in seq_along(case$args)) {
    a <- case$args[[j]]
    if (j <= length(case$base) && identical(a, case$base[[j]])) next
    if (is.numeric(a) && (length(a) > 1e4 || any(is.finite(a) & abs(a) >= 1e4))) return(TRUE)
  }
  FALSE
}
