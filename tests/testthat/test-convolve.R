# The distribution of the number of transitions of one kind on a tree, through
# treeConvolve and morvathen_AverageTreesConvolve, against the augmented-chain
# reference of helper-countchain.R.

averageEntry <- function(edgeArray, dims, lengths, tips, rate0to1, rate1to0, maxCount,
                         rootProb0, mode, countZeroToOne) {
  .Call("morvathen_AverageTreesConvolve", edgeArray, dims, lengths, tips, rate0to1, rate1to0,
        maxCount, rootProb0, mode, countZeroToOne, PACKAGE = "morvathen")
}

tipLogLikelihood <- function(edge, lengths, tips, rate0to1, rate1to0, rootProb0) {
  .Call("morvathen_twoStatePhyloLogLikelihood", edge, as.integer(tips), lengths, rate0to1,
        rate1to0, c(rootProb0, 1 - rootProb0), PACKAGE = "morvathen")
}

# Log values agree to 1e-9 wherever the probability is above 1e-12, and counts
# that are impossible come back as -Inf.
expectReference <- function(got, ref, label) {
  expect_identical(dim(got), c(length(ref), 1L), label = label)
  keep <- ref > 1e-12
  expect_true(any(keep), label = label)
  expect_lt(max(abs(got[keep] - log(ref[keep]))), 1e-9, label = label)
  expect_true(all(got[ref == 0] == -Inf), label = label)
}

modes <- c("prior", "posterior", "joint")

test_that("the small tree agrees with the augmented chain for both kinds and all modes", {
  skip_if_not_installed("expm")
  tree <- threeTipTree()  # lengths 0.3, 0.3, 0.5, 0.9: the second branch is a copy
  tips <- c(0L, 1L, 1L)
  for (kind in c(TRUE, FALSE)) {
    for (mode in modes) {
      got <- treeConvolveEntry(tree$edge, tree$lengths, tips, 0.8, 1.3, 4L, 0.6, mode,
                               as.integer(kind))
      ref <- countChainReference(tree$edge, tree$lengths, tips, 0.8, 1.3, 0.6, 4, mode, kind)
      expectReference(got, ref, paste(kind, mode))
      if (mode == "prior") expect_lt(sum(exp(got)), 1)
    }
  }
})

test_that("random trees with unknown tips agree with the augmented chain", {
  skip_if_not_installed("expm")
  cases <- list(
    list(n = 2, seed = 11, a = 0.7, b = 1.9, root = 0.3, coal = FALSE),
    list(n = 5, seed = 12, a = 1.4, b = 0.2, root = 0.8, coal = FALSE),
    list(n = 9, seed = 13, a = 0.9, b = 0.9, root = 0.5, coal = TRUE),  # equal rates
    list(n = 16, seed = 14, a = 0.3, b = 0.6, root = 0.1, coal = TRUE),
    list(n = 30, seed = 15, a = 0.25, b = 0.4, root = 0.65, coal = FALSE)
  )
  for (case in cases) {
    set.seed(case$seed)
    # Coalescent trees have sister tips of equal length, whose tables are copies.
    tree <- if (case$coal) pairedTree(ape::rcoal(case$n)) else randomPairedTree(case$n, case$seed)
    expect_true(isPairedPostorder(tree$edge, tree$nTips))
    tips <- sample(c(0L, 1L, -1L), case$n, replace = TRUE, prob = c(0.45, 0.35, 0.2))
    tips[sample.int(case$n, 1)] <- -1L
    maxCount <- 8L
    for (kind in c(TRUE, FALSE)) {
      for (mode in modes) {
        label <- sprintf("n = %d, kind %s, %s", case$n, kind, mode)
        got <- treeConvolveEntry(tree$edge, tree$lengths, tips, case$a, case$b, maxCount,
                                 case$root, mode, as.integer(kind))
        ref <- countChainReference(tree$edge, tree$lengths, tips, case$a, case$b, case$root,
                                   maxCount, mode, kind)
        expectReference(got, ref, label)
      }
    }
  }
})

test_that("the modes are related through the likelihood and sum to 1", {
  tree <- randomPairedTree(30, 21)
  set.seed(21)
  tips <- sample(c(0L, 1L, -1L), 30, replace = TRUE, prob = c(0.4, 0.4, 0.2))
  for (kind in 0:1) {
    run <- function(mode, maxCount = 60L) {
      treeConvolveEntry(tree$edge, tree$lengths, tips, 0.35, 0.5, maxCount, 0.4, mode, kind)
    }
    post <- run("posterior")
    joint <- run("joint")
    logL <- tipLogLikelihood(tree$edge, tree$lengths, tips, 0.35, 0.5, 0.4)
    expect_equal(post - joint, matrix(-logL, 61, 1), tolerance = 1e-12)
    # Any mode other than "prior" and "posterior" is the joint.
    expect_identical(run("Posterior"), joint)
    # With room for nearly all the mass both distributions sum to 1.
    expect_equal(sum(exp(post)), 1, tolerance = 1e-9)
    expect_equal(sum(exp(run("prior"))), 1, tolerance = 1e-9)
    # The entries up to a count do not depend on the cut-off.
    expect_equal(run("posterior", 10L), post[1:11, , drop = FALSE], tolerance = 1e-12)
    # maxCount 0: one entry, the log probability of no counted transition.
    expect_equal(run("joint", 0L), joint[1, , drop = FALSE], tolerance = 1e-12)
  }
})

test_that("the root distribution enters as weights, 0 and 1 included", {
  skip_if_not_installed("expm")
  tree <- randomPairedTree(6, 31)
  tips <- c(1L, 0L, -1L, 1L, 1L, 0L)
  for (kind in c(TRUE, FALSE)) {
    run <- function(root) {
      treeConvolveEntry(tree$edge, tree$lengths, tips, 0.6, 1.1, 6L, root, "joint", kind)
    }
    for (root in c(0, 1)) {
      ref <- countChainReference(tree$edge, tree$lengths, tips, 0.6, 1.1, root, 6, "joint", kind)
      expectReference(run(root), ref, paste(kind, root))
    }
    expect_equal(exp(run(0.3)), 0.3 * exp(run(1)) + 0.7 * exp(run(0)), tolerance = 1e-12)
  }
  # A root certainly in 0 below tips that are all 1: at least two 0-to-1
  # changes, while no 1-to-0 change is needed
  ones <- rep(1L, 6)
  up <- treeConvolveEntry(tree$edge, tree$lengths, ones, 0.6, 1.1, 3L, 1, "posterior", 1L)
  down <- treeConvolveEntry(tree$edge, tree$lengths, ones, 0.6, 1.1, 3L, 1, "posterior", 0L)
  # (one on each side of the root).
  expect_identical(up[1:2], c(-Inf, -Inf))
  expect_true(all(is.finite(up[3:4])) && all(is.finite(down)))
})

test_that("tip states are read and checked unless the mode is prior", {
  tree <- threeTipTree()
  run <- function(tips, mode) treeConvolveEntry(tree$edge, tree$lengths, tips, 0.8, 1.3, 4L,
                                                0.6, mode, 1L)
  expect_identical(run(c(7L, 0L, 1L), "prior"), run(c(-1L, -1L, -1L), "prior"))
  expect_identical(run(c(-1L, -1L, -1L), "joint"), run(c(1L, 0L, 1L), "prior"))
  # Tips that no state fits: every node is all zeros, left unscaled, and
  # every count is impossible.
  zero <- treeConvolveEntry(twoTipTree()$edge, c(0, 0), c(0L, 1L), 0.8, 1.3, 3L, 0.5, "joint",
                            1L)
  expect_identical(zero, matrix(-Inf, 4, 1))
})

test_that("bad input is an R error with its message", {
  tree <- threeTipTree()
  tips <- c(0L, 1L, 1L)
  conv <- function(edge = tree$edge, lengths = tree$lengths, tipStates = tips, maxCount = 4L,
                   mode = "posterior", rootProb0 = 0.6) {
    treeConvolveEntry(edge, lengths, tipStates, 0.8, 1.3, maxCount, rootProb0, mode, 1L)
  }
  oob <- "Mat::operator(): index out of bounds"
  cases <- list(
    list(quote(conv(tipStates = c(0L, 2L, 1L))), "Invalid tip state in initialization."),
    list(quote(conv(tipStates = c(0L, NA, 1L), mode = "joint")),
         "Invalid tip state in initialization."),
    list(quote(conv(tipStates = c(7L, 0L, 1L), mode = "Prior")),
         "Invalid tip state in initialization."),
    list(quote(conv(edge = replace(tree$edge, 2, 4L))), "left/right branches must have same parent"),
    list(quote(conv(edge = tree$edge[1:3, ], lengths = tree$lengths[1:3])), oob),
    list(quote(conv(edge = replace(tree$edge, 6, 99L))), oob),         # child outside the tables
    list(quote(conv(edge = replace(tree$edge, 6, NA))), oob),
    list(quote(conv(edge = replace(tree$edge, 1:2, 0L))), oob),        # parent outside the tables
    list(quote(conv(edge = tree$edge[, 1, drop = FALSE])), oob),
    list(quote(conv(edge = matrix(integer(0), 0, 2), lengths = numeric(0), mode = "joint")),
         "Mat::col(): index out of bounds"),
    list(quote(conv(lengths = c(tree$lengths, 1, 1, 1))), "Mat::col(): index out of bounds"),
    list(quote(conv(mode = c("prior", "posterior"))), "expecting a single value"),
    list(quote(conv(mode = 1)), "expecting a string"),
    list(quote(conv(edge = 1:8)), "not a matrix"),
    list(quote(conv(maxCount = -1L)), "maxCount must be 0 or more"),
    list(quote(conv(maxCount = NA_integer_)), "maxCount must be 0 or more"),
    list(quote(conv(maxCount = NA_real_)), "maxCount must be 0 or more"),
    list(quote(conv(maxCount = -.Machine$integer.max)), "maxCount must be 0 or more")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(err, "error")
    expect_identical(conditionMessage(err), case[[2]], label = deparse(case[[1]]))
  }
  # Counts too large for the tables are refused before any is made, with no
  # integer overflow on the way (nor an allocation that the system would grant
  # and then end the process over).
  for (maxCount in list(.Machine$integer.max, 1e9, 2^31 - 3)) {
    expect_match(tryCatch(conv(maxCount = maxCount), error = conditionMessage),
                 "^maxCount is too large: the count tables would ")
  }
})

test_that("a tree sample gives the first tree's distribution", {
  tree <- randomPairedTree(8, 41)
  other <- randomPairedTree(8, 42)
  set.seed(41)
  tips <- sample(c(0L, 1L, -1L), 8, replace = TRUE)
  otherTips <- sample(0:1, 8, replace = TRUE)
  dims <- c(nrow(tree$edge), 2L, 2L)
  edgeArray <- array(c(tree$edge, other$edge), dims)
  lengths <- cbind(tree$lengths, other$lengths)
  for (mode in modes) {
    for (kind in 0:1) {
      want <- treeConvolveEntry(tree$edge, tree$lengths, tips, 0.5, 0.9, 7L, 0.45, mode, kind)
      got <- averageEntry(edgeArray, dims, lengths, cbind(tips, otherTips), 0.5, 0.9, 7L, 0.45,
                          mode, kind)
      expect_identical(got, want)
    }
  }
  # The other trees are not read: garbage there, or none at all, changes nothing.
  one <- averageEntry(edgeArray, dims, lengths, cbind(tips, 9L), 0.5, 0.9, 7L, 0.45, "joint", 1L)
  garbage <- edgeArray
  garbage[, , 2] <- -5L
  expect_identical(averageEntry(garbage, dims, cbind(tree$lengths, NaN), cbind(tips, 9L), 0.5,
                                0.9, 7L, 0.45, "joint", 1L), one)
  expect_identical(averageEntry(c(tree$edge), c(dims[1:2], 1L), matrix(tree$lengths),
                                matrix(tips), 0.5, 0.9, 7L, 0.45, "joint", 7L), one)
  # A longer vector than the extents need is read only as far as they say.
  expect_identical(averageEntry(c(tree$edge, 1:5), c(dims[1:2], 1L), matrix(tree$lengths),
                                matrix(tips), 0.5, 0.9, 7L, 0.45, "joint", 1L), one)
})

test_that("a bad tree sample is an R error naming what is wrong", {
  tree <- threeTipTree()
  edgeArray <- c(tree$edge)
  good <- list(edgeArray, c(4L, 2L, 1L), matrix(tree$lengths), matrix(c(0L, 1L, 1L)), 0.8, 1.3,
               4L, 0.6, "posterior", 1L)
  with <- function(...) {
    args <- good
    changes <- list(...)
    args[as.integer(names(changes))] <- changes
    args
  }
  noCol <- "Mat::col(): index out of bounds"
  cases <- list(
    list(with(`2` = c(4L, 2L)), "edgeArrayDims must hold three values (edges, 2, trees)"),
    list(with(`2` = c(4L, 2L, 1L, 1L)), "edgeArrayDims must hold three values (edges, 2, trees)"),
    list(with(`2` = c(4L, NA, 1L)), "edgeArrayDims must hold values of 0 or more"),
    list(with(`2` = c(4L, 2L, -1L)), "edgeArrayDims must hold values of 0 or more"),
    list(with(`2` = c(4L, 2L, 2L)), "edgeArray holds fewer values than the product of edgeArrayDims"),
    list(with(`1` = edgeArray[1:7]),
         "edgeArray holds fewer values than the product of edgeArrayDims"),
    list(with(`2` = c(.Machine$integer.max, 2L, 3L)),
         "edgeArray holds fewer values than the product of edgeArrayDims"),
    list(with(`4` = matrix(integer(0), 3, 0)), noCol),
    list(with(`3` = matrix(numeric(0), 4, 0), `4` = matrix(integer(0), 3, 0)), noCol),
    list(with(`3` = matrix(numeric(0), 4, 0)), noCol),
    list(with(`1` = integer(0), `2` = c(4L, 2L, 0L)), "Cube::slice(): index out of bounds"),
    list(with(`4` = matrix(c(0L, 3L, 1L))), "Invalid tip state in initialization."),
    list(with(`1` = replace(edgeArray, 2, 4L)), "left/right branches must have same parent"),
    list(with(`7` = -2L), "maxCount must be 0 or more"),
    list(with(`7` = NA_integer_), "maxCount must be 0 or more"),
    list(with(`9` = c("prior", "joint")), "expecting a single value"),
    list(with(`9` = 2), "expecting a string"),
    list(with(`3` = tree$lengths), "not a matrix")
  )
  for (case in cases) {
    err <- tryCatch(do.call(averageEntry, case[[1]]), error = identity)
    expect_s3_class(err, "error")
    expect_identical(conditionMessage(err), case[[2]])
  }
})

test_that("a tree of 10,000 tips has a finite posterior that sums to 1", {
  set.seed(51)
  tree <- pairedTree(ape::rcoal(10000))
  tips <- simulateTipStates(tree$edge, tree$lengths, tree$nTips, 12, 18, 0.5)
  # At slower rates than those of the simulation the plain likelihood
  # underflows, while the counts stay within a modest maxCount.
  a <- 1; b <- 1.5
  plain <- .Call("morvathen_twoStatePhyloLikelihood", tree$edge, tips, tree$lengths, a, b,
                 c(0.5, 0.5), PACKAGE = "morvathen")
  expect_lt(plain, .Machine$double.xmin)
  logL <- tipLogLikelihood(tree$edge, tree$lengths, tips, a, b, 0.5)
  expect_true(is.finite(logL))
  for (kind in 0:1) {
    post <- treeConvolveEntry(tree$edge, tree$lengths, tips, a, b, 120L, 0.5, "posterior", kind)
    expect_false(anyNA(post))
    expect_true(all(post < 1e-12))
    # The mass sums to 1 only if log L is right, as the log path gives it.
    expect_equal(sum(exp(post)), 1, tolerance = 1e-9)
  }
})

test_that("stochastic mappings count 0-to-1 and 1-to-0 changes as the convolution says", {
  mapping <- function(tree, tips, a, b, root) {
    .Call("morvathen_twoStateSufficientStatistics", tree$edge, tips, tree$lengths, a, b,
          c(root, 1 - root), PACKAGE = "morvathen")
  }
  tree <- randomPairedTree(6, 61)
  tips <- c(0L, 1L, -1L, 1L, 0L, 1L)
  a <- 0.9; b <- 1.4; root <- 0.35
  # A broken mapping entry fails here, it is not skipped.
  expect_length(mapping(tree, tips, a, b, root), 4)
  set.seed(61)
  draws <- 4000
  counts <- t(vapply(seq_len(draws), function(i) mapping(tree, tips, a, b, root)[1:2],
                     numeric(2)))
  maxCount <- 30L
  for (kind in 1:0) {
    observed <- counts[, if (kind == 1) 1 else 2]
    p <- exp(treeConvolveEntry(tree$edge, tree$lengths, tips, a, b, maxCount, root, "posterior",
                               kind))[, 1]
    # Counts the convolution calls impossible are never mapped.
    expect_true(all(observed %in% (which(p > 0) - 1)))
    # Contiguous bins with an expected frequency of at least 5 each; the last
    # bin also takes the mass above maxCount.
    bins <- integer(maxCount + 1)
    bin <- 1L
    acc <- 0
    for (k in seq_along(p)) {
      bins[k] <- bin
      acc <- acc + draws * p[k]
      if (acc >= 5) {
        bin <- bin + 1L
        acc <- 0
      }
    }
    if (acc > 0) bins[bins == bin] <- bin - 1L
    expected <- tapply(p, bins, sum)
    expected[length(expected)] <- expected[length(expected)] + 1 - sum(p)
    hits <- tabulate(bins[pmin(observed, maxCount) + 1], nbins = length(expected))
    test <- suppressWarnings(chisq.test(hits, p = expected / sum(expected)))
    expect_gt(test$p.value, 0.001)
  }
})
