# prepareTree(): every function takes the prepared object in place of the
# tree and gives what it gives on the tree itself, bit for bit (draws too,
# under one seed); the trait's names are matched once per prepared tree.

# The result of f(), with the call a fit records dropped (it names the
# argument as given), or the error's message; and the warnings.
resultOf <- function(f) {
  dropCall <- function(v) {
    if (is.list(v) && !is.null(v$call)) v$call <- NULL
    if (inherits(v, "twoStateFits")) {
      keep <- attributes(v)
      v <- lapply(unclass(v), dropCall)
      attributes(v) <- keep
    }
    v
  }
  set.seed(5)
  warnings <- character()
  value <- withCallingHandlers(
    tryCatch(dropCall(f()), error = function(e) conditionMessage(e)),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(value = value, warnings = warnings)
}

local({
  tree <- exampleTrees[[1]]
  trees <- exampleTrees[1:3]
  x <- exampleTrait
  set.seed(3)
  tips <- tree$tip.label
  known <- ifelse(is.na(x[tips]), 0.5, x[tips])
  w <- cbind(`0` = 1 - 0.8 * known, `1` = 0.2 + 0.8 * known)
  rownames(w) <- tips
  w[1:10, ] <- stats::runif(20)
  rates <- c(0.4, 0.6)
  small <- list(shape = 2, rate = 4)
  calls <- list(
    logLik = function(t) twoStateLogLik(t, x, rates),
    logLikFitzjohn = function(t) twoStateLogLik(t, x, rates, root = "fitzjohn"),
    logLikWeights = function(t) twoStateLogLik(t, w, rates, root = "stationary"),
    function_ = function(t) {
      f <- makeTwoStateLogLik(t, x, root = "stationary")
      list(f(rates, gradient = TRUE), utils::capture.output(print(f)))
    },
    fit = function(t) fitTwoState(t, x, root = "fitzjohn"),
    fitER = function(t) fitTwoState(t, w, model = "ER"),
    ancestral = function(t) ancestralStates(t, x, rates),
    branches = function(t) branchStateProbabilities(t, w, rates, points = 3L),
    mappings = function(t) simulateMappings(t, x, rates, nsim = 3L, progress = FALSE,
                                            histories = TRUE),
    counts = function(t) countTransitions(t, x, rates, "1to0", progress = FALSE),
    countsClade = function(t) countTransitions(t, x, rates, clade = tips[1:5],
                                               progress = FALSE),
    gibbs = function(t) sampleRates(t, x, prior = small, iterations = 30L, burnIn = 10L,
                                    progress = FALSE),
    posterior = function(t) posteriorRates(t, x, prior = small, tolerance = 1e-2),
    postCounts = function(t) {
      post <- sampleRates(t, x, prior = small, iterations = 20L, burnIn = 0L, progress = FALSE)
      countTransitions(post, trees = t, x = x, progress = FALSE)
    },
    gridCounts = function(t) {
      countTransitions(posteriorRates(t, x, prior = small, tolerance = 1e-2), trees = t, x = x,
                       progress = FALSE)
    },
    missingTip = function(t) twoStateLogLik(t, x[-1], rates))
  prepared <- list(one = prepareTree(tree), sample = prepareTree(trees))
  plain <- list(one = tree, sample = trees)
  for (kind in names(plain)) for (name in names(calls)) {
    test_that(paste("prepared and plain trees give the same:", name, kind), {
      expected <- resultOf(function() calls[[name]](plain[[kind]]))
      expect_identical(resultOf(function() calls[[name]](prepared[[kind]])), expected)
      # a second call, with the names matched before
      expect_identical(resultOf(function() calls[[name]](prepared[[kind]])), expected)
    })
  }
})

test_that("the fits of larger models take a prepared tree, and refuse a prepared sample alike", {
  # (a small tree: these fits take seconds on the example's 100 tips)
  tree <- ape::keep.tip(exampleTrees[[1]], exampleTrees[[1]]$tip.label[1:16])
  x <- exampleTrait[tree$tip.label]
  y <- stats::setNames(rev(x), names(x))
  calls <- list(hidden = function(t) fitHiddenRates(t, x, model = "ER"),
                pair = function(t) fitTraitPair(t, x, y))
  p <- prepareTree(tree)
  trees <- exampleTrees[1:2]
  for (name in names(calls)) {
    expect_identical(resultOf(function() calls[[name]](p)),
                     resultOf(function() calls[[name]](tree)), info = name)
    expect_identical(resultOf(function() calls[[name]](prepareTree(trees))),
                     resultOf(function() calls[[name]](trees)), info = name)
  }
})

test_that("a prepared tree holds the tree as given, prints, and refuses what the functions refuse", {
  tree <- exampleTrees[[2]]
  p <- prepareTree(tree)
  expect_s3_class(p, "morvathenTree")
  expect_identical(p$tree, tree)
  expect_null(p$trees)
  expect_identical(prepareTree(p), p)
  ps <- prepareTree(exampleTrees)
  expect_identical(ps$trees, exampleTrees)
  expect_identical(c(ps$nTrees, ps$nTips), c(length(exampleTrees), 100L))
  expect_output(print(p), "Prepared tree of 100 tips")
  expect_output(print(ps), paste("Prepared sample of", length(exampleTrees), "trees of 100 tips"))
  bad <- list(5, ape::unroot(tree), {t2 <- tree; t2$edge.length <- NULL; t2},
              list(tree, ape::drop.tip(tree, 1)))
  for (b in bad) {
    expected <- tryCatch(twoStateLogLik(b, exampleTrait, c(1, 1)), error = conditionMessage)
    expect_error(prepareTree(b), expected, fixed = TRUE)
  }
})

test_that("a prepared tree reads each trait anew: new values, new names, other orders", {
  tree <- exampleTrees[[1]]
  p <- prepareTree(tree)
  x <- exampleTrait
  rates <- c(0.5, 0.7)
  set.seed(11)
  flipped <- x
  flipped[] <- 1L - flipped
  shuffled <- x[sample(length(x))]
  renamed <- x
  names(renamed)[1] <- "nobody"
  rename <- function(i, to) {
    v <- x
    names(v)[i] <- to
    v
  }
  cases <- list(x, flipped, shuffled, x, renamed, x[1:50], shuffled,
                stats::setNames(as.character(x), names(x)), rename(2, NA), rename(3, ""),
                rename(4, names(x)[5]), unname(x), x)
  for (i in seq_along(cases)) {
    expected <- tryCatch(twoStateLogLik(tree, cases[[i]], rates), error = conditionMessage)
    got <- tryCatch(twoStateLogLik(p, cases[[i]], rates), error = conditionMessage)
    expect_identical(got, expected, info = paste("case", i))
  }
  # Labels beyond ASCII, the trait's names in another encoding of the same text
  # (equal strings to R, other objects in memory).
  accented <- tree
  accented$tip.label <- enc2utf8(paste0(tree$tip.label, "\u00e9"))
  latin <- stats::setNames(x[tree$tip.label], iconv(accented$tip.label, "UTF-8", "latin1"))
  expect_identical(twoStateLogLik(prepareTree(accented), latin, rates),
                   twoStateLogLik(accented, latin, rates))
  expect_identical(twoStateLogLik(accented, latin, rates), twoStateLogLik(tree, x, rates))
})

test_that("one-tree log-likelihoods of the compiled path are those of the R path", {
  # Trees large enough for the pruning's rescaling, in several shapes and edge
  # orders, traits of every kind; the compiled path is the default, and
  # options(morvathen.fastSample = FALSE) forces the R path.
  set.seed(29)
  n <- 3000L
  labels <- paste0("t", seq_len(n))
  shapes <- list(random = ape::rtree(n, tip.label = labels),
                 ladder = ape::stree(n, "left", tip.label = labels),
                 shuffled = ape::rtree(n, tip.label = sample(labels)))
  shapes$ladder$edge.length <- stats::rexp(nrow(shapes$ladder$edge))
  perm <- sample.int(nrow(shapes$shuffled$edge))
  shapes$shuffled$edge <- shapes$shuffled$edge[perm, ]
  shapes$shuffled$edge.length <- shapes$shuffled$edge.length[perm]
  attr(shapes$shuffled, "order") <- NULL
  s <- stats::setNames(sample(0:1, n, replace = TRUE), sample(labels))
  s[sample(n, 40)] <- NA
  traits <- list(numbers = s, strings = stats::setNames(c("a", "b")[s + 1L], names(s)),
                 factor = stats::setNames(factor(c("a", "b")[s + 1L]), names(s)))
  for (sh in names(shapes)) for (tn in names(traits)) for (root in list("equal", c(0.3, 0.7))) {
    f <- function() twoStateLogLik(shapes[[sh]], traits[[tn]], c(2.5, 4), root = root)
    fast <- f()
    slow <- withr::with_options(list(morvathen.fastSample = FALSE), f())
    expect_identical(fast, slow, info = paste(sh, tn, format(root)))
    expect_lt(fast, -1000)
    # (the compiled path was the one taken)
    expect_identical(morvathen:::.fastSampleLogLik(list(shapes[[sh]]), traits[[tn]], c(2.5, 4),
                                                   root, 1L), fast)
  }
})
