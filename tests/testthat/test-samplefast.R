# twoStateLogLik() on a tree sample takes a compiled path (checks, layout,
# trait matching and log-likelihoods of all trees in one threaded call) in the
# common case, and the R path otherwise.  The two must give identical values
# and identical errors; options(morvathen.fastSample = FALSE) forces the R
# path.

# The value of f(), or its error (message and class), with the compiled path
# allowed (fast) or turned off (slow).
fastAndSlow <- function(f) {
  run <- function(flag) {
    old <- options(morvathen.fastSample = flag)
    on.exit(options(old))
    tryCatch(f(), error = function(e) list(error = conditionMessage(e), class = class(e)))
  }
  list(fast = run(NULL), slow = run(FALSE))
}

# A tree with its edge rows in a random order and no order attribute.
shuffleRows <- function(tr) {
  perm <- sample.int(nrow(tr$edge))
  tr$edge <- tr$edge[perm, , drop = FALSE]
  tr$edge.length <- tr$edge.length[perm]
  attr(tr, "order") <- NULL
  tr
}

# A ladder tree of the given tip labels (in order), random branch lengths.
ladderTree <- function(labels, left = TRUE) {
  tr <- ape::stree(length(labels), if (left) "left" else "right", tip.label = labels)
  tr$edge.length <- round(stats::rexp(nrow(tr$edge)), 3) + 0.01
  tr
}

# A mixed sample of n-tip trees over the same labels, each in its own tip
# order and row order.
mixedSample <- function(labels, k = 6L) {
  n <- length(labels)
  trees <- lapply(seq_len(k), function(i) {
    own <- sample(labels)
    tr <- switch((i - 1L) %% 4L + 1L,
                 ape::rtree(n, tip.label = own),
                 ape::rcoal(n, tip.label = own),
                 ladderTree(own, TRUE),
                 ladderTree(own, FALSE))
    if (i %% 2L == 0L) tr <- shuffleRows(tr)
    tr
  })
  class(trees) <- "multiPhylo"
  trees
}

test_that("the compiled path gives the values of the R path on valid samples", {
  set.seed(71)
  labels <- paste0("sp", 1:40)
  trees <- mixedSample(labels)
  states <- stats::setNames(sample(0:1, 40, replace = TRUE), sample(labels))
  withNA <- states
  withNA[c(3, 17, 29)] <- NA
  traits <- list(
    numbers = states, unknown = withNA, logical = stats::setNames(as.logical(states), names(states)),
    strings = stats::setNames(c("absent", "present")[states + 1L], names(states)),
    stringsNA = stats::setNames(c("absent", "present")[withNA + 1L], names(states)),
    factor = stats::setNames(factor(c("no", "yes")[states + 1L]), names(states)),
    oneState = stats::setNames(rep("x", 40), labels),
    allUnknown = stats::setNames(rep(NA, 40), labels))
  samples <- list(multiPhylo = trees, list = unclass(trees), one = trees[1],
                  compressed = ape::.compressTipLabel(trees))
  roots <- list("equal", c(0.2, 0.8), "stationary", "e")
  for (sn in names(samples)) for (tn in names(traits)) for (root in roots) for (th in c(1L, 4L)) {
    f <- function() twoStateLogLik(samples[[sn]], traits[[tn]], c(0.7, 1.3), root = root,
                                   threads = th)
    r <- fastAndSlow(f)
    info <- paste(sn, tn, format(root), th)
    expect_identical(r$fast, r$slow, info = info)
    expect_true(is.double(r$fast) && length(r$fast) == length(samples[[sn]]), info = info)
    # (the compiled path was the one taken)
    expect_identical(morvathen:::.fastSampleLogLik(samples[[sn]], traits[[tn]], c(0.7, 1.3),
                                                   root, th), r$fast, info = info)
  }
  # Root weights named by the trait's values, and the values of each tree alone.
  x <- traits$strings
  r <- fastAndSlow(function() twoStateLogLik(trees, x, c(0.7, 1.3),
                                             root = c(present = 3, absent = 1), threads = 4L))
  expect_identical(r$fast, r$slow)
  single <- vapply(seq_along(trees), function(i) {
    twoStateLogLik(trees[[i]], x, c(0.7, 1.3), root = c(present = 3, absent = 1))
  }, numeric(1))
  expect_equal(r$fast, single, tolerance = 1e-12)
})

test_that("the compiled path words every error of a malformed sample as the R path does", {
  set.seed(72)
  labels <- paste0("t", 1:12)
  base <- mixedSample(labels, 4L)
  x <- stats::setNames(rep(0:1, 6), labels)
  edit <- function(i, change) {
    trees <- unclass(base)
    trees[[i]] <- change(trees[[i]])
    class(trees) <- "multiPhylo"
    trees
  }
  nonBinary <- function(tr) {
    inner <- which(tr$edge[, 2L] > length(tr$tip.label))[1L]
    tr$edge.length[inner] <- 0
    ape::di2multi(tr)
  }
  cases <- list(
    missingLabel = edit(2, function(tr) { tr$tip.label[3] <- "zz"; tr }),
    duplicatedLabel = edit(2, function(tr) { tr$tip.label[3] <- tr$tip.label[4]; tr }),
    naLabel = edit(3, function(tr) { tr$tip.label[1] <- NA; tr }),
    emptyLabel = edit(3, function(tr) { tr$tip.label[1] <- ""; tr }),
    negativeLength = edit(2, function(tr) { tr$edge.length[5] <- -0.1; tr }),
    naLength = edit(4, function(tr) { tr$edge.length[2] <- NA; tr }),
    nanLength = edit(4, function(tr) { tr$edge.length[2] <- NaN; tr }),
    infiniteLength = edit(1, function(tr) { tr$edge.length[1] <- Inf; tr }),
    integerLengths = edit(1, function(tr) { tr$edge.length <- rep(1L, nrow(tr$edge)); tr }),
    noLengths = edit(2, function(tr) { tr$edge.length <- NULL; tr }),
    shortLengths = edit(2, function(tr) { tr$edge.length <- tr$edge.length[-1]; tr }),
    otherTipCount = edit(3, function(tr) ape::drop.tip(tr, "t5")),
    nonBinary = edit(2, nonBinary),
    rootEdge = edit(2, function(tr) { tr$root.edge <- 0.5; tr }),
    zeroRootEdge = edit(2, function(tr) { tr$root.edge <- 0; tr }),
    doubleEdges = edit(2, function(tr) { storage.mode(tr$edge) <- "double"; tr }),
    doubleNnode = edit(2, function(tr) { tr$Nnode <- as.double(tr$Nnode); tr }),
    badNnode = edit(2, function(tr) { tr$Nnode <- tr$Nnode + 1L; tr }),
    badNumber = edit(2, function(tr) { tr$edge[1, 2] <- 40L; tr }),
    naNumber = edit(2, function(tr) { tr$edge[3, 1] <- NA; tr }),
    rootAsChild = edit(2, function(tr) { tr$edge[1, 2] <- 13L; tr }),
    notPhylo = edit(3, function(tr) unclass(tr)),
    noSample = structure(list(), class = "multiPhylo"),
    latin1 = edit(1, function(tr) { tr$tip.label[tr$tip.label == "t1"] <- "t\u00e9"; tr }))
  xs <- list(
    plain = x, missingName = x[-2], extraName = c(x, t99 = 1L),
    duplicatedName = stats::setNames(x, c(labels[-1], labels[2])),
    unknownCode = stats::setNames(c("a", "?")[x + 1L], labels),
    threeStates = stats::setNames(c(rep("a", 5), rep("b", 5), "c", "a"), labels),
    unnamed = unname(x),
    bigFactor = stats::setNames(factor(c("a", "b")[x + 1L], levels = c("a", "b", "c")), labels),
    accent = stats::setNames(x, replace(labels, 1, "t\u00e9")),
    doubles = x + 0, doublesNaN = replace(x + 0, c(2, 5), c(NA, NaN)),
    half = replace(x + 0, 3, 0.5), two = replace(x + 0, 3, 2), infinite = replace(x + 0, 3, Inf),
    logical = x == 1L, dated = structure(x + 0, class = "Date"))
  for (cn in names(cases)) for (xn in c("plain", if (cn == "missingLabel") names(xs))) {
    for (th in c(1L, 4L)) {
      r <- fastAndSlow(function() twoStateLogLik(cases[[cn]], xs[[xn]], c(0.5, 2), threads = th))
      expect_identical(r$fast, r$slow, info = paste(cn, xn, th))
    }
  }
  for (xn in names(xs)) {
    r <- fastAndSlow(function() twoStateLogLik(base, xs[[xn]], c(0.5, 2), threads = 4L))
    expect_identical(r$fast, r$slow, info = xn)
  }
  # The refused samples are refused by the compiled path itself (so the R path
  # words them); the unusual but valid ones give values.
  expect_null(morvathen:::.fastSampleLogLik(cases$missingLabel, x, c(0.5, 2), "equal", 4L))
  expect_null(morvathen:::.fastSampleLogLik(cases$duplicatedLabel, x, c(0.5, 2), "equal", 4L))
  expect_null(morvathen:::.fastSampleLogLik(cases$negativeLength, x, c(0.5, 2), "equal", 4L))
  expect_null(morvathen:::.fastSampleLogLik(cases$nonBinary, x, c(0.5, 2), "equal", 4L))
  expect_null(morvathen:::.fastSampleLogLik(cases$otherTipCount, x, c(0.5, 2), "equal", 4L))
  expect_true(is.double(fastAndSlow(function() twoStateLogLik(cases$doubleEdges, x, c(0.5, 2)))$slow))
  expect_true(is.double(morvathen:::.fastSampleLogLik(cases$doubleNnode, x, c(0.5, 2), "equal", 4L)))
  # A numeric trait goes to the compiled path as it is; a value not 0, 1 or NA back to R.
  expect_identical(morvathen:::.fastSampleLogLik(base, xs$doublesNaN, c(0.5, 2), "equal", 4L),
                   fastAndSlow(function() twoStateLogLik(base, xs$doublesNaN, c(0.5, 2)))$slow)
  expect_null(morvathen:::.fastSampleLogLik(base, xs$half, c(0.5, 2), "equal", 4L))
  # Labels beyond ASCII: the R path, the same values.
  accented <- lapply(unclass(base), function(tr) {
    tr$tip.label[tr$tip.label == "t1"] <- "t\u00e9"
    tr
  })
  xAccented <- stats::setNames(x, replace(labels, 1, "t\u00e9"))
  expect_null(morvathen:::.fastSampleLogLik(accented, xAccented, c(0.5, 2), "equal", 4L))
  r <- fastAndSlow(function() twoStateLogLik(accented, xAccented, c(0.5, 2)))
  expect_true(is.double(r$fast))
  expect_identical(r$fast, r$slow)
  expect_identical(r$fast, fastAndSlow(function() twoStateLogLik(base, x, c(0.5, 2)))$fast)
})

test_that("trait strings are coded in compiled code as in R", {
  cases <- list(c(a = "b", b = "a", c = NA), c(a = NA_character_), character(0), c(a = "x"),
                c(a = "B", b = "a"), c("a b", "a", "a"), c(a = "a", b = "?"), c("-", "x"),
                c("N/A", "x"), c("NA", "x"), c("", "x"), c("a", "b", "c"),
                c("\u00e9", "e"), c("Z", "a", "Z"))
  coded <- function(f, v) tryCatch(f(v), error = function(e) "refused")
  for (v in cases) {
    slow <- coded(morvathen:::.traitCoding, v)
    fast <- coded(morvathen:::.fastTraitCoding, v)
    if (is.null(fast)) expect_identical(slow, "refused", info = paste(v, collapse = ","))
    else expect_identical(fast, slow, info = paste(v, collapse = ","))
  }
})

test_that("one tree takes the compiled path with the R path's values, whatever its node numbers", {
  # Internal nodes renumbered at random (the root kept): a parent may then
  # have a larger number than its child, and the pass finds its own order.
  renumber <- function(tr) {
    n <- ape::Ntip(tr)
    perm <- c(seq_len(n), n + 1L, n + 1L + sample.int(tr$Nnode - 1L))
    tr$edge[] <- perm[tr$edge]
    tr
  }
  set.seed(72)
  big <- ape::rtree(3000)
  big$edge.length <- big$edge.length * 40  # 2^-256 passed: rows rescaled
  trees <- list(small = ape::rtree(12), renumbered = renumber(ape::rtree(12)),
                shuffled = shuffleRows(renumber(ape::rcoal(30))),
                ladder = renumber(ladderTree(paste0("t", 1:25))), cherry = ape::rtree(2),
                big = big, bigRenumbered = renumber(big))
  for (tn in names(trees)) for (root in list("equal", "stationary", c(0.3, 0.7))) {
    tr <- trees[[tn]]
    n <- ape::Ntip(tr)
    x <- stats::setNames(sample(c("a", "b", NA), n, TRUE, prob = c(0.45, 0.45, 0.1)),
                         tr$tip.label)[sample.int(n)]
    r <- fastAndSlow(function() twoStateLogLik(tr, x, c(0.4, 1.1), root = root))
    expect_identical(r$fast, r$slow, info = paste(tn, format(root)))
    expect_false(is.null(morvathen:::.fastSampleLogLik(list(tr), x, c(0.4, 1.1), root, 1L)),
                 info = tn)
  }
  expect_lt(twoStateLogLik(big, x, c(0.4, 1.1)), -700)
  # Two internal nodes merged into one (four children, two parents) after
  # renumbering: not a tree, left to the R path.
  bad <- trees$renumbered
  bad$edge[bad$edge == 15L] <- 20L
  xb <- stats::setNames(rep(0:1, 6), bad$tip.label)
  expect_null(morvathen:::.fastSampleLogLik(list(bad), xb, c(0.4, 1.1), "equal", 1L))
  expect_error(twoStateLogLik(bad, xb, c(0.4, 1.1)), "tree")
})
