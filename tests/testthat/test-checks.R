# Every input error of the R functions, with its message.

tree <- smallTree()
x <- smallTrait()
rates <- c(0.5, 0.8)

phyloOf <- function(edge, labels, nNode) {
  edge <- matrix(as.integer(edge), ncol = 2L)
  structure(list(edge = edge, tip.label = labels, edge.length = rep(1, nrow(edge)),
                 Nnode = as.integer(nNode)), class = "phylo")
}
withLengths <- function(tree, f) {
  tree$edge.length <- f(tree$edge.length)
  tree
}

test_that("trees that the model cannot take are refused with a message saying what to do", {
  noLengths <- ape::read.tree(text = "((a,b),c);")
  polytomy <- ape::read.tree(text = "((a:1,b:1,c:1):1,d:1);")
  unrooted <- ape::unroot(tree)
  singles <- ape::read.tree(text = "((a:1):1,(b:1,c:1):1);")
  rootEdge <- ape::read.tree(text = "((a:1,b:1):1,c:1):0.5;")
  dupLabels <- ape::read.tree(text = "((a:1,b:1):1,a:1);")
  oneTip <- phyloOf(c(2, 1), "a", nNode = 1)
  rootNotNext <- phyloOf(rbind(c(5, 4), c(5, 3), c(4, 1), c(4, 2)), c("a", "b", "c"), nNode = 2)
  relabelled <- tree
  relabelled$tip.label[1] <- "z"
  notATree <- phyloOf(rbind(c(4, 1), c(4, 1), c(5, 3), c(5, 2)), c("a", "b", "c"), nNode = 2)
  cases <- list(
    notPhylo = list(expr = quote(fitTwoState(list(), x)),
                    message = "`tree` must be a tree of class \"phylo\""),
    emptySample = list(expr = quote(fitTwoState(structure(list(), class = "multiPhylo"), x)),
                       message = "`tree` holds no trees"),
    noEdge = list(expr = quote(twoStateLogLik(structure(list(tip.label = "a"), class = "phylo"),
                                              x, rates)),
                  message = "`tree` has no valid edge matrix"),
    singleTip = list(expr = quote(twoStateLogLik(oneTip, c(a = 1), rates)),
                     message = "`tree` has a single tip: the model needs a tree of at least two tips"),
    duplicatedLabels = list(expr = quote(twoStateLogLik(dupLabels, c(a = 1, b = 0), rates)),
                            message = "`tree` has duplicated tip labels \\(\"a\"\\).*make.unique"),
    rootEdge = list(expr = quote(twoStateLogLik(rootEdge, c(a = 1, b = 0, c = 1), rates)),
                    message = "`tree` has a root edge.*root.edge <- NULL"),
    rootNumbering = list(expr = quote(twoStateLogLik(rootNotNext, c(a = 1, b = 0, c = 1), rates)),
                         message = "`tree` is not numbered as ape numbers trees \\(root 4"),
    notATree = list(expr = quote(twoStateLogLik(notATree, c(a = 1, b = 0, c = 1), rates)),
                    message = "`tree` is not a tree: every tip and node must hang from exactly one branch"),
    unrooted = list(expr = quote(twoStateLogLik(unrooted, x, rates)),
                    message = "`tree` is unrooted \\(its basal node has 3 branches\\).*ape::root\\("),
    polytomy = list(expr = quote(twoStateLogLik(polytomy, c(a = 1, b = 0, c = 1, d = 0), rates)),
                    message = "`tree` has polytomies \\(1 node with more than two branches\\).*ape::multi2di\\(tree\\)"),
    singletons = list(expr = quote(twoStateLogLik(singles, c(a = 1, b = 0, c = 1), rates)),
                      message = "`tree` has nodes with a single descendant.*collapse.singles"),
    noLengths = list(expr = quote(twoStateLogLik(noLengths, c(a = 1, b = 0, c = 1), rates)),
                     message = "`tree` has no branch lengths"),
    wrongLengthCount = list(expr = quote(twoStateLogLik(withLengths(tree, function(l) l[-1]), x, rates)),
                            message = "`tree` has 11 branch lengths for 12 branches"),
    naLength = list(expr = quote(twoStateLogLik(withLengths(tree, function(l) replace(l, 2, NA)), x, rates)),
                    message = "`tree` has missing \\(NA\\) branch lengths on 1 branch"),
    infiniteLength = list(expr = quote(twoStateLogLik(withLengths(tree, function(l) replace(l, 2, Inf)), x, rates)),
                          message = "`tree` has infinite branch lengths"),
    negativeLength = list(expr = quote(twoStateLogLik(withLengths(tree, function(l) replace(l, 2:3, -0.1)), x, rates)),
                          message = "`tree` has negative branch lengths on 2 branches.*zero-length branches are allowed"),
    sampleElement = list(expr = quote(sampleRates(c(tree, unrooted), x)),
                         message = "`trees\\[\\[2\\]\\]` is unrooted"),
    sampleSizes = list(expr = quote(sampleRates(c(tree, ape::drop.tip(tree, "g")), x)),
                       message = "`trees` mixes trees of different sizes \\(7 tips in tree 1, 6 in tree 2\\)"),
    sampleLabels = list(expr = quote(countTransitions(c(tree, relabelled), x, rates)),
                        message = "`tree` has trees with other tip labels: tree 2 and tree 1 differ in \"a\", \"z\""),
    fitSampleLabels = list(expr = quote(fitTwoState(c(tree, relabelled), x)),
                           message = "tree 2 and tree 1 differ in \"a\", \"z\"; all trees of a sample must have the same tips"),
    notASample = list(expr = quote(sampleRates("tree", x)),
                      message = "`trees` must be a tree \\(\"phylo\"\\) or a sample of trees")
  )
  expectInputErrors(cases)
})

test_that("zero-length branches are accepted", {
  zero <- withLengths(tree, function(l) replace(l, c(1, 5), 0))
  expect_true(is.finite(twoStateLogLik(zero, x, rates)))
})

test_that("traits that do not fit the tree are refused with a message saying what to do", {
  df3 <- data.frame(a = 1:7, b = 1:7, c = 1:7, row.names = names(x))
  cases <- list(
    unnamed = list(expr = quote(twoStateLogLik(tree, unname(x), rates)),
                   message = "`x` has no names: the trait is matched to the tips by label"),
    emptyName = list(expr = quote(twoStateLogLik(tree, stats::setNames(x, c(names(x)[-1], "")), rates)),
                     message = "`x` has missing or empty names"),
    duplicatedNames = list(expr = quote(twoStateLogLik(tree, c(x, a = 1), rates)),
                           message = "`x` has several values for the same tips \\(\"a\"\\)"),
    missingTip = list(expr = quote(twoStateLogLik(tree, x[-(1:2)], rates)),
                      message = "`x` has no value for 2 tips of the tree \\(\"a\", \"b\"\\): give NA for a tip whose state is unknown"),
    extraName = list(expr = quote(twoStateLogLik(tree, c(x, zz = 1), rates)),
                     message = "`x` has values for 1 name that is not a tip of the tree \\(\"zz\"\\): drop them"),
    missingInSampleTree = list(expr = quote(sampleRates(c(tree, tree), x[-3])),
                               message = "`x` has no value for 1 tip of tree 1 \\(\"c\"\\)"),
    thirdNumber = list(expr = quote(twoStateLogLik(tree, replace(x, 1, 2), rates)),
                       message = "`x` has values other than 0 and 1 \\(2\\); the model has two states"),
    thirdString = list(expr = quote(twoStateLogLik(tree, stats::setNames(c("u", "v", "w", "u", "v", "u", "u"), names(x)), rates)),
                       message = "`x` has 3 states \\(\"u\", \"v\", \"w\"\\); the model has two states"),
    thirdLevel = list(expr = quote(twoStateLogLik(tree, stats::setNames(factor(c(1, 2, 3, 1, 2, 1, 1)), names(x)), rates)),
                      message = "`x` has 3 states \\(\"1\", \"2\", \"3\"\\)"),
    unusedLevel = list(expr = quote(twoStateLogLik(tree, stats::setNames(factor(c("p", "q", "p", "p", "q", "p", "q"), levels = c("p", "q", "r")), names(x)), rates)),
                       message = "`x` is a factor with 3 levels .* of which 2 occur: drop the unused ones with droplevels\\(x\\)"),
    complexValues = list(expr = quote(twoStateLogLik(tree, stats::setNames(complex(7), names(x)), rates)),
                         message = "`x` must hold logical values, numbers 0/1, strings or a factor"),
    list = list(expr = quote(twoStateLogLik(tree, as.list(x), rates)),
                message = "`x` must be a named vector \\(or factor\\) of trait values"),
    dataFrameColumns = list(expr = quote(twoStateLogLik(tree, df3, rates)),
                            message = "`x` is a data frame with 3 columns: give the trait column alone.*x\\[\"column\"\\], or two columns of weights"),
    dataFrameNoRowNames = list(expr = quote(twoStateLogLik(tree, data.frame(v = unname(x)), rates)),
                               message = "`x` is a data frame without row names: set them to the tip labels"),
    matrixColumns = list(expr = quote(twoStateLogLik(tree, cbind(x, x, x), rates)),
                         message = "`x` is a matrix with 3 columns: give one column with the tip labels as row names, two columns of weights"),
    matrixNoRowNames = list(expr = quote(twoStateLogLik(tree, matrix(unname(x)), rates)),
                            message = "`x` is a matrix: give one column with the tip labels as row names"),
    nullForPosterior = list(expr = quote(countTransitions(tree, NULL, rates)),
                            message = "`x` is NULL: the tip states are needed unless mode = \"prior\"")
  )
  expectInputErrors(cases)
})

test_that("rates, root, priors and run lengths are checked with messages naming the argument", {
  cases <- list(
    ratesOne = list(expr = quote(twoStateLogLik(tree, x, 0.5)),
                    message = "`rates` must be two numbers, c\\(rate0to1, rate1to0\\), not 1"),
    ratesText = list(expr = quote(twoStateLogLik(tree, x, c("a", "b"))),
                     message = "`rates` must be two numbers"),
    ratesNA = list(expr = quote(twoStateLogLik(tree, x, c(NA, 1))),
                   message = "`rates` must be finite numbers"),
    ratesInf = list(expr = quote(simulateMappings(tree, x, c(Inf, 1))),
                    message = "`rates` must be finite numbers"),
    ratesNegative = list(expr = quote(countTransitions(tree, x, c(-1, 1))),
                         message = "`rates` must be 0 or more"),
    ratesZero = list(expr = quote(twoStateLogLik(tree, x, c(0, 0))),
                     message = "`rates` are both 0: at least one rate must be positive"),
    startZero = list(expr = quote(fitTwoState(tree, x, start = c(0, 1))),
                     message = "`start` must be two rates greater than 0, not 0 and 1"),
    startSampler = list(expr = quote(sampleRates(tree, x, start = c(1, 2, 3))),
                        message = "`start` must be two numbers"),
    rootName = list(expr = quote(twoStateLogLik(tree, x, rates, root = "flat")),
                    message = "`root` must be \"equal\", \"stationary\", \"fitzjohn\" or two weights c\\(p0, p1\\), not \"flat\""),
    rootTwoNames = list(expr = quote(twoStateLogLik(tree, x, rates, root = c("equal", "stationary"))),
                        message = "`root` must be \"equal\", \"stationary\", \"fitzjohn\" or two weights"),
    rootLength = list(expr = quote(twoStateLogLik(tree, x, rates, root = c(0.2, 0.3, 0.5))),
                      message = "`root` must be \"equal\", \"stationary\", \"fitzjohn\" or two weights c\\(p0, p1\\) for root states 0 and 1"),
    rootNegative = list(expr = quote(fitTwoState(tree, x, root = c(-0.5, 1.5))),
                        message = "`root` must be two finite weights, 0 or more and not both 0"),
    rootZero = list(expr = quote(sampleRates(tree, x, root = c(0, 0))),
                    message = "`root` must be two finite weights"),
    priorLength = list(expr = quote(sampleRates(tree, x, prior = c(1, 2, 3))),
                       message = "`prior` must be c\\(shape, rate\\) of a gamma prior for both rates, or four numbers"),
    priorNegative = list(expr = quote(sampleRates(tree, x, prior = c(1, -1))),
                         message = "`prior` must hold finite positive gamma shapes and rates"),
    priorZeroShape = list(expr = quote(sampleRates(tree, x, prior = c(1, 1, 0, 1))),
                          message = "`prior` must hold finite positive gamma shapes and rates"),
    iterationsZero = list(expr = quote(sampleRates(tree, x, iterations = 0)),
                          message = "`iterations` must be 1 or more"),
    iterationsFraction = list(expr = quote(sampleRates(tree, x, iterations = 10.5)),
                              message = "`iterations` must be a single whole number"),
    burnInNegative = list(expr = quote(sampleRates(tree, x, burnIn = -1)),
                          message = "`burnIn` must be 0 or more"),
    burnInTooLong = list(expr = quote(sampleRates(tree, x, iterations = 100, burnIn = 100)),
                         message = "`burnIn` \\(100\\) must be smaller than `iterations` \\(100\\)"),
    thinZero = list(expr = quote(sampleRates(tree, x, thin = 0)),
                    message = "`thin` must be 1 or more"),
    thinTooLarge = list(expr = quote(sampleRates(tree, x, iterations = 100, burnIn = 50, thin = 60)),
                        message = "`thin` \\(60\\) leaves nothing to record after the burn-in"),
    seedText = list(expr = quote(sampleRates(tree, x, seed = "a")),
                    message = "`seed` must be NULL, a single number for set.seed\\(\\), or a saved .Random.seed"),
    nsimZero = list(expr = quote(simulateMappings(tree, x, rates, nsim = 0)),
                    message = "`nsim` must be 1 or more"),
    nsimVector = list(expr = quote(simulateMappings(tree, x, rates, nsim = 1:2)),
                      message = "`nsim` must be a single whole number"),
    maxCountNegative = list(expr = quote(countTransitions(tree, x, rates, maxCount = -1)),
                            message = "`maxCount` must be 0 or more"),
    maxCountNA = list(expr = quote(countTransitions(tree, x, rates, maxCount = NA)),
                      message = "`maxCount` must be a single whole number"),
    averageNA = list(expr = quote(countTransitions(tree, x, rates, average = NA)),
                     message = "`average` must be TRUE or FALSE"),
    controlNotList = list(expr = quote(fitTwoState(tree, x, control = 1)),
                          message = "`control` must be a list")
  )
  expectInputErrors(cases)
})

test_that("tip data of probability 0 are refused before anything is drawn or fitted", {
  # Two tips in different states joined to their parent by zero-length branches.
  zeroCherry <- ape::read.tree(text = "((a:0,b:0):1,c:1);")
  y <- c(a = 0, b = 1, c = 1)
  expect_identical(twoStateLogLik(zeroCherry, y, rates), -Inf)
  cases <- list(
    fit = list(expr = quote(fitTwoState(zeroCherry, y)),
               message = "the tip states of `x` have probability 0 on `tree` whatever the rates"),
    mapping = list(expr = quote(simulateMappings(zeroCherry, y, rates)),
                   message = "the tip states of `x` have probability 0 on `tree` at these rates"),
    sampler = list(expr = quote(sampleRates(c(tree, zeroCherry), y)),
                   message = "different sizes"),
    samplerOne = list(expr = quote(sampleRates(zeroCherry, y)),
                      message = "probability 0 on `trees` at these rates"),
    counts = list(expr = quote(countTransitions(zeroCherry, y, rates, maxCount = 5)),
                  message = "probability 0 on `tree` at these rates"),
    rootWeight = list(expr = quote(simulateMappings(ape::read.tree(text = "(a:0,b:0);"),
                                                    c(a = 1, b = 1), rates, root = c(1, 0))),
                      message = "probability 0 on `tree`")
  )
  expectInputErrors(cases)
})

test_that("rates are read by name, by the trait's values, from a rate matrix or refused", {
  # State 0 = "group", state 1 = "pair"; rate0to1 = 0.3, rate1to0 = 1.2.
  y <- stats::setNames(ifelse(x == 1, "pair", "group"), names(x))
  want <- twoStateLogLik(tree, y, c(0.3, 1.2))
  Q <- matrix(c(-0.3, 1.2, 0.3, -1.2), 2, dimnames = list(c("group", "pair"), c("group", "pair")))
  read <- list(
    unnamed = c(0.3, 1.2),
    byRateName = c(rate1to0 = 1.2, rate0to1 = 0.3),
    byValues = c(`pair->group` = 1.2, `group->pair` = 0.3),
    byValuesSpaced = c(`group -> pair` = 0.3, `pair -> group` = 1.2),
    list = list(rate0to1 = 0.3, rate1to0 = 1.2),
    matrix = Q,
    matrixOtherOrder = Q[2:1, 2:1],
    matrixRowsOnly = matrix(Q[2:1, 2:1], 2, dimnames = list(c("pair", "group"), NULL)),
    matrixUnnamed = unname(Q),
    matrixNoDiagonal = replace(Q, cbind(1:2, 1:2), NA)
  )
  for (name in names(read)) {
    expect_equal(twoStateLogLik(tree, y, read[[name]]), want, tolerance = 1e-14, label = name)
  }
  # The same reading in every function that takes rates.
  reversedQ <- Q[2:1, 2:1]
  expect_equal(ancestralStates(tree, y, reversedQ)$rates, c(rate0to1 = 0.3, rate1to0 = 1.2))
  expect_equal(attr(branchStateProbabilities(tree, y, reversedQ, points = 2), "rates"),
               c(rate0to1 = 0.3, rate1to0 = 1.2))
  expect_equal(makeTwoStateLogLik(tree, y)(reversedQ), want, tolerance = 1e-12)
  expect_identical(coef(fitTwoState(tree, y, start = reversedQ)),
                   coef(fitTwoState(tree, y, start = c(0.3, 1.2))))
  # One state not observed: the other name stands for it.
  one <- replace(y, y == "pair", NA)
  expect_equal(twoStateLogLik(tree, one, c(`group->pair` = 0.3, `pair->group` = 1.2)),
               twoStateLogLik(tree, one, c(0.3, 1.2)))

  taken <- "the names taken are c\\(rate0to1 = , rate1to0 = \\) or, by the trait's values, c\\(`group->pair` = , `pair->group` = \\)"
  refused <- list(
    otherConvention = list(rates = c(q10 = 1.2, q01 = 0.3), message = taken),
    otherLetters = list(rates = c(b = 0.3, a = 1.2), message = taken),
    oneStateEach = list(rates = c(group = 0.3, pair = 1.2),
                        message = "the name of one state does not say which"),
    otherValues = list(rates = c(`group->solo` = 0.3, `solo->group` = 1.2), message = taken),
    matrixOtherStates = list(rates = matrix(Q, 2, dimnames = list(c("0", "1"), c("0", "1"))),
                             message = "rate matrix of the states \"0\", \"1\", which are not the trait's values \\(\"group\", \"pair\"\\)"),
    matrixRowsNotColumns = list(rates = matrix(Q, 2, dimnames = list(c("group", "pair"), c("a", "b"))),
                                message = "row names \\(\"group\", \"pair\"\\) and column names \\(\"a\", \"b\"\\) are not the same two states"),
    matrixThree = list(rates = diag(3), message = "is a 3 x 3 matrix")
  )
  calls <- list(
    twoStateLogLik = function(r) twoStateLogLik(tree, y, r),
    ancestralStates = function(r) ancestralStates(tree, y, r),
    branchStateProbabilities = function(r) branchStateProbabilities(tree, y, r),
    countTransitions = function(r) countTransitions(tree, y, r),
    simulateMappings = function(r) simulateMappings(tree, y, r),
    logLikFunction = function(r) makeTwoStateLogLik(tree, y)(r),
    fitStart = function(r) fitTwoState(tree, y, start = r),
    samplerStart = function(r) sampleRates(tree, y, start = r, iterations = 2, burnIn = 0, thin = 1)
  )
  for (fn in names(calls)) {
    for (name in names(refused)) {
      arg <- if (fn %in% c("fitStart", "samplerStart")) "start" else "rates"
      err <- tryCatch({calls[[fn]](refused[[name]]$rates); NULL}, error = function(e) e)
      expect(inherits(err, "morvathenInputError") &&
               grepl(paste0("`", arg, "`"), conditionMessage(err), fixed = TRUE) &&
               grepl(refused[[name]]$message, conditionMessage(err)),
             paste0(fn, " / ", name, ": ", if (is.null(err)) "no error" else conditionMessage(err)))
    }
  }
  # Without a trait there are no values to name the rates by.
  expect_error(countTransitions(tree, NULL, c(`group->pair` = 1, `pair->group` = 2), mode = "prior"),
               "names taken are c\\(rate0to1 = , rate1to0 = \\); or drop", class = "morvathenInputError")
})

test_that("a Q matrix and a fit of phytools' fitMk() give the values of the plain rates", {
  skip_if_not_installed("phytools")
  y <- stats::setNames(ifelse(x == 1, "pair", "group"), names(x))
  treeKnown <- ape::drop.tip(tree, names(y)[is.na(y)])
  fit <- phytools::fitMk(treeKnown, y[!is.na(y)], model = "ARD")
  Q <- phytools::as.Qmatrix(fit)
  plain <- c(Q["group", "pair"], Q["pair", "group"])
  want <- twoStateLogLik(treeKnown, y[!is.na(y)], plain)
  expect_identical(twoStateLogLik(treeKnown, y[!is.na(y)], fit), want)
  expect_identical(twoStateLogLik(treeKnown, y[!is.na(y)], Q), want)
  # At fitMk's default root (equal weights) its likelihood is ours.
  expect_equal(want, as.numeric(logLik(fit)), tolerance = 1e-10)
  # The states in the other order in the trait (a factor with "pair" first).
  f <- factor(y, levels = c("pair", "group"))
  expect_equal(ancestralStates(tree, f, fit)$rates,
               c(rate0to1 = plain[[2L]], rate1to0 = plain[[1L]]))
})

test_that("calls whose results would not fit the memory budget are refused before they start", {
  cases <- list(
    pointsOneTree = list(expr = quote(branchStateProbabilities(tree, x, rates, points = 4e6)),
                         message = "^`points` = 4,000,000 on each of 12 branches \\(48,000,000 points in all\\) would need about 3.46 GB of memory, more than the 2 GB one call may take.*take fewer `points` \\(at most 2,314,814 here\\)$"),
    pointsPerCall = list(expr = quote(branchStateProbabilities(c(tree, tree), x, rates, points = 2e6)),
                         message = "of 2 trees \\(48,000,000 points in all\\).*or fewer trees at a time$"),
    histories = list(expr = quote(simulateMappings(tree, x, rates, nsim = 1e7, histories = TRUE)),
                     message = "^`nsim` = 10,000,000 histories of a tree of 12 branches would need about .* GB.*`nsim` at most .* here\\), or histories = FALSE"),
    mappings = list(expr = quote(simulateMappings(tree, x, rates, nsim = 1e8)),
                    message = "^`nsim` = 100,000,000 mappings .*draw fewer at a time")
  )
  expectInputErrors(cases)
  # The budget is an option; the estimate covers what a call takes (60 bytes
  # a point and 2.5 KB a history of two branches, measured).
  old <- options(morvathen.memoryBudget = 1e6)
  on.exit(options(old))
  expect_error(branchStateProbabilities(tree, x, rates, points = 2000), "at most 1,157 here",
               class = "morvathenInputError")
  expect_s3_class(branchStateProbabilities(tree, x, rates, points = 1000), "branchStateProbabilities")
  # The default of 20 points a branch shrinks, with a message, to what fits
  # under the budget; the points that remain are the same points.
  options(morvathen.memoryBudget = 12 * 72 * 7)
  expect_message(small <- branchStateProbabilities(tree, x, rates),
                 "^20 points on each of 12 branches would be about 0.0173 MB.*: 7 points on each")
  expect_identical(attr(small, "points"), 7L)
  options(old)
  expect_identical(unclass(small), unclass(branchStateProbabilities(tree, x, rates, points = 7)))
  expect_silent(full <- branchStateProbabilities(tree, x, rates))
  expect_identical(attr(full, "points"), 20L)
  options(morvathen.memoryBudget = 12 * 72 * 7)
  expect_message(branchStateProbabilities(c(tree, tree), x, rates), "of 2 trees.*: 3 points")
  options(morvathen.memoryBudget = 12 * 72)
  expect_error(branchStateProbabilities(tree, x, rates), "`points` = 20 on each of 12 branches",
               class = "morvathenInputError")
  options(old)
  # The points the compiled code makes for one tree bound the default too.
  expect_identical(morvathen:::.defaultPoints(20L, 12L, 1L), 20L)
  expect_message(most <- morvathen:::.defaultPoints(20L, 2097150L, 1L),
                 "more than the 10 million points computed for one tree: 4 points on each")
  expect_identical(most, 4L)
  options(morvathen.memoryBudget = 1e6)
  expect_error(simulateMappings(tree, x, rates, nsim = 1000, histories = TRUE), "`nsim` at most",
               class = "morvathenInputError")
})
