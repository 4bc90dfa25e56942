# The .Call boundary: conversion messages, error conditions, random state.

logPosterior <- function(...) .Call("morvathen_twoStateCompleteDataLogPosterior", ...,
                                    PACKAGE = "morvathen")
likelihoodEntry <- function(...) .Call("morvathen_twoStatePhyloLikelihood", ...,
                                       PACKAGE = "morvathen")

test_that("the complete-data log posterior is the gamma-prior closed form", {
  expected <- 2 * log(0.5) + log(0.25) - 1.5 - 1.0 - 0.5 - 0.25
  expect_equal(logPosterior(c(2, 1, 3, 4), 0.5, 0.25, 1, 1, 1, 1), expected, tolerance = 1e-14)
  # Extra statistics are ignored; integers are accepted where doubles are expected.
  expect_identical(logPosterior(c(2, 1, 3, 4, 99), 0.5, 0.25, 1, 1, 1, 1),
                   logPosterior(c(2L, 1L, 3L, 4L), 0.5, 0.25, 1L, 1L, 1L, 1L))
  # Shape and rate parameters enter as R's gamma density with scale 1 / rate.
  stats <- c(4, 7, 2.5, 1.25)
  got <- logPosterior(stats, 1.7, 0.3, 2, 3, 0.5, 4)
  want <- 4 * log(1.7) + 7 * log(0.3) - 2.5 * 1.7 - 1.25 * 0.3 +
    dgamma(1.7, 2, rate = 3, log = TRUE) + dgamma(0.3, 0.5, rate = 4, log = TRUE)
  expect_equal(got, want, tolerance = 1e-13)
})

test_that("conversion failures raise the boundary's messages", {
  tree <- twoTipTree()
  cases <- list(
    list(quote(logPosterior(1:3, 0.5, 0.25, 1, 1, 1, 1)), "index out of bounds"),
    list(quote(logPosterior(c(2, 1, 3, 4), c(0.5, 1), 0.25, 1, 1, 1, 1)),
         "expecting a single value"),
    list(quote(logPosterior(c(2, 1, 3, 4), "a", 0.25, 1, 1, 1, 1)), "not compatible with REALSXP"),
    list(quote(logPosterior(list(1, 2, 3, 4), 0.5, 0.25, 1, 1, 1, 1)),
         "not compatible with REALSXP"),
    list(quote(likelihoodEntry(1:4, c(0L, 1L), tree$lengths, 1, 1, c(.5, .5))), "not a matrix"),
    list(quote(likelihoodEntry(tree$edge, "0", tree$lengths, 1, 1, c(.5, .5))),
         "not compatible with INTSXP"),
    list(quote(likelihoodEntry(tree$edge, c(0L, 1L), tree$lengths, NULL, 1, c(.5, .5))),
         "expecting a single value")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(err, "error")
    expect_identical(conditionMessage(err), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("errors raised in the core are C++ conditions carrying the call", {
  tree <- twoTipTree()
  err <- tryCatch(likelihoodEntry(tree$edge, c(0L, 2L), tree$lengths, 1, 1, c(.5, .5)),
                  error = identity)
  expect_identical(class(err), c("std::out_of_range", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(err), "Mat::operator(): index out of bounds")
  expect_true("cppstack" %in% names(err))
  err <- tryCatch(logPosterior(1:3, 0.5, 0.25, 1, 1, 1, 1), error = identity)
  expect_identical(class(err)[-1], c("C++Error", "error", "condition"))
  expect_match(class(err)[1], "index_out_of_bounds")
  err <- tryCatch(likelihoodEntry(1:4, c(0L, 1L), tree$lengths, 1, 1, c(.5, .5)),
                  error = identity)
  expect_s3_class(err, "C++Error")
})

test_that("an entry reads and writes back R's random state", {
  set.seed(42)
  logPosterior(c(2, 1, 3, 4), 0.5, 0.25, 1, 1, 1, 1)
  after <- runif(3)
  set.seed(42)
  expect_identical(runif(3), after)
  # After an error inside an entry the stream continues rather than repeating.
  set.seed(7)
  first <- runif(1)
  try(logPosterior(1:3, 0.5, 0.25, 1, 1, 1, 1), silent = TRUE)
  second <- runif(1)
  set.seed(7)
  expect_identical(runif(2), c(first, second))
  # A missing seed is created, as any read of the random state does.
  if (exists(".Random.seed", envir = globalenv())) rm(".Random.seed", envir = globalenv())
  logPosterior(c(2, 1, 3, 4), 0.5, 0.25, 1, 1, 1, 1)
  expect_true(exists(".Random.seed", envir = globalenv()))
})

test_that("the core's errors reach R as the conditions Rcpp::stop and Rcpp's index error raise", {
  tree <- twoTipTree()
  err <- tryCatch(.Call("morvathen_twoStateAncestral", tree$edge, c(0L, 5L), tree$lengths, 1, 1,
                        c(.5, .5), PACKAGE = "morvathen"), error = identity)
  expect_identical(class(err), c("Rcpp::exception", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(err), "tipStates[2] = 5; tip states must be 0, 1 or -1 (unknown)")
  expect_true("cppstack" %in% names(err))
  err <- tryCatch(logPosterior(1:3, 0.5, 0.25, 1, 1, 1, 1), error = identity)
  expect_identical(class(err), c("Rcpp::index_out_of_bounds", "C++Error", "error", "condition"))
})

test_that("R and Rcpp stay in src/exports: the core below it calls no R API", {
  src <- testthat::test_path("..", "..", "src")
  skip_if_not(dir.exists(file.path(src, "exports")), "the package sources are not at hand")
  core <- list.files(file.path(src, c("twostate", "convolve", "special")), full.names = TRUE,
                     pattern = "\\.(h|cpp)$")
  expect_gt(length(core), 10)
  forbidden <- c('#include "exports/', 'extern "C"', "Rcpp::", "R_alloc", "vmaxget", "vmaxset",
                 "checkUserInterrupt", "Rf_warning", "Rf_error", "Rprintf", "SEXP", "NA_INTEGER")
  for (f in core) {
    code <- sub("//.*$", "", readLines(f))
    for (word in forbidden) {
      expect_false(any(grepl(word, code, fixed = TRUE)), label = paste(basename(f), "uses", word))
    }
  }
  entries <- list.files(src, pattern = "\\.cpp$", recursive = TRUE, full.names = TRUE)
  outside <- entries[!grepl("^exports/", sub(paste0(normalizePath(src), "/"), "",
                                              normalizePath(entries), fixed = TRUE))]
  for (f in outside) {
    expect_false(any(grepl('extern "C"', readLines(f), fixed = TRUE)), label = basename(f))
  }
})

test_that("tip states other than 0, 1 and -1 are refused by every entry, whatever the build", {
  # These checks are made by the package, not by the matrix library's debug
  # checks, which a build with ARMA_NO_DEBUG leaves out.
  tree <- threeTipTree()
  sample <- stackTrees(list(tree), c(0L, 1L, 1L))
  entries <- list(
    likelihood = function(x) .Call("morvathen_twoStatePhyloLikelihood", tree$edge, x,
                                   tree$lengths, 1, 1, c(0.5, 0.5), PACKAGE = "morvathen"),
    logLikelihood = function(x) .Call("morvathen_twoStatePhyloLogLikelihood", tree$edge, x,
                                      tree$lengths, 1, 1, c(0.5, 0.5), PACKAGE = "morvathen"),
    mapping = function(x) .Call("morvathen_twoStateSufficientStatistics", tree$edge, x,
                                tree$lengths, 1, 1, c(0.5, 0.5), PACKAGE = "morvathen"),
    ancestral = function(x) .Call("morvathen_twoStateAncestral", tree$edge, x, tree$lengths, 1, 1,
                                  c(0.5, 0.5), PACKAGE = "morvathen"),
    gibbs = function(x) {
      sample$tipStateMatrix[] <- x
      callGibbs(sample, 1, 1, c(1, 1, 1, 1), 3L, 0L, 1L)
    },
    convolve = function(x) .Call("treeConvolve", tree$edge, tree$lengths, x, 1, 1, 5L, 0.5,
                                 "joint", 1L, PACKAGE = "morvathen"),
    averageConvolve = function(x) .Call("morvathen_AverageTreesConvolve", sample$edgeArray,
                                        sample$edgeArrayDims, sample$branchLengthMatrix,
                                        matrix(x), 1, 1, 5L, 0.5, "joint", 1L,
                                        PACKAGE = "morvathen")
  )
  for (name in names(entries)) {
    expect_no_error(entries[[name]](c(0L, 1L, -1L)))
    for (bad in c(3L, 100000L, -5L, NA)) {
      expect_error(quietly(entries[[name]](c(0L, bad, 1L))), label = paste(name, bad))
    }
  }
})

test_that("the entries of samples, grids, fits and counts refuse bad tip states too", {
  # One tree as a stacked sample of one; the tip states as a vector or a
  # tips x 1 matrix.
  tree <- threeTipTree()
  E <- tree$edge
  L <- tree$lengths
  ea <- as.integer(E)
  dims <- c(4L, 2L, 1L)
  Lm <- matrix(L)
  root <- matrix(c(0.5, 0.5))
  call <- function(entry, ...) .Call(entry, ..., PACKAGE = "morvathen")
  entries <- list(
    counts = function(x) call("morvathen_countDistribution", E, L, x, 1, 1, 0.5, "joint", 1L,
                              NULL, NA_integer_, 0L, 1e-8, NULL),
    countsThreads = function(x) call("morvathen_countDistributionThreads", E, L, x, 1, 1, 0.5,
                                     "joint", 1L, NULL, NA_integer_, 0L, 1e-8, NULL, 2L),
    branchProbs = function(x) call("morvathen_twoStateBranchProbabilities", E, x, L, 1, 1,
                                   c(0.5, 0.5), 5L),
    mixed = function(x) call("morvathen_twoStateMixedSampler", ea, dims, Lm, c(0.5, 0.5),
                             matrix(x), c(1, 1), c(1, 1, 1, 1), 3L, 0L,
                             c(1, 0.5, 0, 0.5, 0.3, 0, 1, 0), c(-4, -1, 2), c(-4, -1, 2),
                             rep(0.25, 4), c(1L, 1L, 1L)),
    grid = function(x) call("morvathen_twoStateLogLikGrid", ea, dims, Lm, matrix(x), c(1, 2),
                            c(1, 0.5), c(0.5, 0.5), 2L, 2L),
    logLikFunction = function(x) call("morvathen_twoStateLogLikFunction", array(ea, dims), Lm,
                                      matrix(x), c(1, 1), 0L, c(0.5, 0.5), 0L, NULL),
    fits = function(x) call("morvathen_fitTreeSample", array(ea, dims), Lm, matrix(x), c(0, 0),
                            1:2, 0L, c(0.5, 0.5), matrix(NA_real_, 2, 1), 1L, 100L, 1L),
    mappingRun = function(x) call("morvathen_twoStateMappingRun", ea, dims, Lm, matrix(x), 1, 1,
                                  c(0.5, 0.5), 3L, FALSE, NULL, c("a", "b")),
    cellLogLik = function(x) call("morvathen_sampleLogLikelihood", ea, Lm, matrix(x), 1L, 1L, 1,
                                  1, root, 2L),
    cellAncestral = function(x) call("morvathen_sampleAncestral", ea, Lm, matrix(x), 1L, 1L, 1,
                                     1, root, 2L),
    cellBranchProbs = function(x) call("morvathen_sampleBranchProbabilities", ea, Lm, matrix(x),
                                       1L, 1L, 1, 1, root, 4L, 2L),
    cellCounts = function(x) call("morvathen_sampleCountDistribution", ea, Lm, matrix(x), 1L, 1L,
                                  1, 1, root, "joint", 1L, NULL, NA_integer_, 0L, 1e-8, 2L, NULL)
  )
  for (name in names(entries)) {
    expect_no_error(entries[[name]](c(0L, 1L, -1L)))
    for (bad in c(3L, 100000L, -5L, NA)) {
      expect_error(entries[[name]](c(0L, bad, 1L)), label = paste(name, bad))
    }
  }
  expect_error(entries$counts(c(0L, NA, 1L)), "tip state 2 is NA; use -1 for an unknown state")
  expect_error(entries$cellCounts(c(0L, NA, 1L)), "tip state 2 is NA; use -1")
  # The compiled path of a sample's log-likelihoods gives codes it does not
  # take back to the checked path (NULL); NA is an unknown tip there.
  phy <- ape::read.tree(text = "((a:0.3,b:0.3):0.5,c:0.9);")
  trees <- structure(list(phy), class = "multiPhylo")
  fast <- function(x) call("morvathen_sampleLogLikFast", trees, NULL, c("a", "b", "c"), x, 1, 1,
                           c(0.5, 0.5), 2L)
  expect_type(fast(c(0L, NA, 1L)), "double")
  for (bad in c(3L, 100000L, -5L)) expect_null(fast(c(0L, bad, 1L)), label = paste("fast", bad))
})
