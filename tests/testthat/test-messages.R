# Messages that name the real cause of a mistake users often make, and say how
# to put it right; and the names on rates, priors and root weights.

tree <- smallTree()
x <- smallTrait()
rates <- c(0.5, 0.8)

# The small tree with two-word tip labels, as dated trees have them.
binomial <- tree
binomial$tip.label <- paste0("Genus_", tree$tip.label)
y <- stats::setNames(c(0, 1, 1, 0, 0, 1, 1), binomial$tip.label)
spaced <- stats::setNames(y, gsub("_", " ", names(y)))

test_that("names that miss the tips say why: spaces, underscores, blanks, case, or nothing in common", {
  spacedTree <- binomial
  spacedTree$tip.label <- gsub("_", " ", binomial$tip.label)
  twoSpaced <- y
  names(twoSpaced)[1:2] <- gsub("_", " ", names(y)[1:2])
  padded <- stats::setNames(y, paste0(names(y), " "))
  upper <- stats::setNames(y, toupper(names(y)))
  cases <- list(
    allSpaced = list(expr = quote(twoStateLogLik(binomial, spaced, rates)),
                     message = paste0("^none of the 7 names of `x` is a tip label of the tree ",
                                      "\\(names: \"Genus a\", .*tip labels: \"Genus_a\", .*",
                                      "spaces where the tip labels have underscores \\(7 would ",
                                      "match\\): names\\(x\\) <- gsub\\(\" \", \"_\", names\\(x\\)\\)$")),
    someSpaced = list(expr = quote(fitTwoState(binomial, twoSpaced)),
                      message = paste0("`x` has no value for 2 tips of the tree \\(\"Genus_a\", ",
                                       "\"Genus_b\"\\); the names of `x` have spaces where the tip ",
                                       "labels have underscores \\(2 would match\\)")),
    underscores = list(expr = quote(ancestralStates(spacedTree, y, rates)),
                       message = "underscores where the tip labels have spaces.*gsub\\(\"_\", \" \""),
    inSample = list(expr = quote(sampleRates(c(binomial, binomial), spaced)),
                    message = "none of the 7 names of `x` is a tip label of tree 1 .*gsub"),
    blanks = list(expr = quote(countTransitions(binomial, padded, rates)),
                  message = "spaces around them.*names\\(x\\) <- trimws\\(names\\(x\\)\\)"),
    case = list(expr = quote(twoStateLogLik(binomial, upper, rates)),
                message = "7 of the names of `x` differ from tip labels only in upper and lower case"),
    nothingInCommon = list(expr = quote(twoStateLogLik(tree, y, rates)),
                           message = paste0("none of the 7 names of `x` is a tip label of the tree.*",
                                            "matched to the tips by label, so name the values of `x` ",
                                            "by the tips$"))
  )
  expectInputErrors(cases)
})

test_that("codes for an unknown state are refused with the hint to use NA", {
  labels <- names(x)
  text <- stats::setNames(c("p", "q", "?", "p", "q", "?", "p"), labels)
  dash <- stats::setNames(factor(c("p", "-", "q", "p", "q", "p", "-")), labels)
  # With one state present "?" would silently become the second state.
  oneState <- stats::setNames(c("p", "p", "?", "p", "p", "p", "p"), labels)
  blank <- data.frame(v = c("p", "q", "", "p", "q", "p", "q"), row.names = labels)
  minusOne <- replace(x, 4, -1)
  cases <- list(
    question = list(expr = quote(twoStateLogLik(tree, text, rates)),
                    message = paste0("^`x` has \"\\?\" for 2 tips, which would count as a state of ",
                                     "its own: mark a tip whose state is unknown with NA, e.g. ",
                                     "x\\[x %in% c\\(\"\\?\"\\)\\] <- NA$")),
    dashFactor = list(expr = quote(fitTwoState(tree, dash)),
                      message = "`x` has \"-\" for 2 tips.*<- NA; x <- droplevels\\(x\\)$"),
    oneState = list(expr = quote(simulateMappings(tree, oneState, rates)),
                    message = "`x` has \"\\?\" for 1 tip,"),
    blankInFrame = list(expr = quote(sampleRates(tree, blank)),
                        message = "`x` has \"\" for 1 tip"),
    minusOne = list(expr = quote(twoStateLogLik(tree, minusOne, rates)),
                    message = "values other than 0 and 1 \\(-1\\).*unknown with NA")
  )
  expectInputErrors(cases)
})

test_that("a root edge of length 0 is no root edge; branch lengths that are not numbers are named so", {
  zeroRootEdge <- tree
  zeroRootEdge$root.edge <- 0
  expect_identical(twoStateLogLik(zeroRootEdge, x, rates), twoStateLogLik(tree, x, rates))
  expect_identical(ancestralStates(zeroRootEdge, x, rates)$nodes,
                   ancestralStates(tree, x, rates)$nodes)
  withEdge <- function(value) replace(tree, "root.edge", list(value))
  textLengths <- tree
  textLengths$edge.length <- as.character(tree$edge.length)
  factorLengths <- tree
  factorLengths$edge.length <- factor(tree$edge.length)
  cases <- list(
    rootEdge = list(expr = quote(twoStateLogLik(withEdge(0.5), x, rates)),
                    message = "`tree` has a root edge of length 0.5 \\(tree\\$root.edge\\).*<- NULL"),
    rootEdgeText = list(expr = quote(twoStateLogLik(withEdge("0"), x, rates)),
                        message = "`tree` has a root edge \\(tree\\$root.edge\\) that is not one number"),
    textLengths = list(expr = quote(fitTwoState(textLengths, x)),
                       message = paste0("^`tree` has branch lengths \\(tree\\$edge.length\\) that are ",
                                        "of type character, not numbers: convert them, e.g. ",
                                        "tree\\$edge.length <- as.numeric\\(tree\\$edge.length\\)$")),
    factorLengths = list(expr = quote(twoStateLogLik(factorLengths, x, rates)),
                         message = "that are a factor, not numbers.*as.numeric\\(as.character\\(tree\\$edge.length\\)\\)$"),
    start = list(expr = quote(sampleRates(tree, x, start = c(0.5, 0))),
                 message = "^`start` must be two rates greater than 0, not 0.5 and 0$")
  )
  expectInputErrors(cases)
})

test_that("rates too fast for a stochastic mapping are refused by name before any draw", {
  # The longest branch (e) has length 1.1: rates of 1e9 each give 1.1e9
  # expected changes on it.
  stretched <- tree
  stretched$edge.length <- tree$edge.length * 1e10
  cases <- list(
    mapping = list(expr = quote(simulateMappings(tree, x, c(rate0to1 = 1e9, rate1to0 = 1e9))),
                   message = paste0("^`rates` \\(rate0to1 = 1e\\+09, rate1to0 = 1e\\+09\\) and the ",
                                    "longest branch of `tree` \\(length 1.1\\) give 1.1e\\+09 expected ",
                                    "changes .*more than the thousand million .*in the time unit ",
                                    "of the branch lengths")),
    histories = list(expr = quote(simulateMappings(tree, x, c(2e9, 1e9), histories = TRUE)),
                     message = "^`rates` \\(rate0to1 = 2e\\+09, rate1to0 = 1e\\+09\\) .* give 1.47e\\+09 "),
    sample = list(expr = quote(simulateMappings(c(tree, stretched), x, c(0.5, 0.8), nsim = 2)),
                  message = "longest branch of tree 2 of `tree` \\(length 1.1e\\+10\\) give 6.77e\\+09"),
    gibbs = list(expr = quote(sampleRates(c(tree, tree), x, start = c(1e7, 1), method = "gibbs",
                                          iterations = 10, burnIn = 0, thin = 1)),
                 message = "^`start` \\(rate0to1 = 1e\\+07, rate1to0 = 1\\) and the longest branch of tree 1 of `trees`")
  )
  set.seed(4)
  before <- .Random.seed
  expectInputErrors(cases)
  expect_identical(.Random.seed, before)
  # The compiled sampler's own limit is the same one.
  core <- morvathen:::.coreTree(tree)
  states <- morvathen:::.coreTrait(x, core$tipLabels)$states
  err <- tryCatch(.Call("morvathen_twoStateSufficientStatistics", core$edge, states, core$lengths,
                        1, 1e6, c(0.5, 0.5), PACKAGE = "morvathen"),
                  error = identity)
  expect_match(conditionMessage(err), "more than 1e\\+06")
  # Rates far apart, which uniformization would need millions of jumps for,
  # map change by change: a few changes per unit of length, and a tree of
  # fine time units.
  total <- sum(tree$edge.length)
  for (cs in list(list(tree = tree, rates = c(1, 1e6)), list(tree = tree, rates = c(2e6, 1)),
                  list(tree = stretched, rates = c(2e-10, 5e-11)))) {
    set.seed(5)
    maps <- simulateMappings(cs$tree, x, cs$rates, nsim = 20, histories = TRUE)
    s <- attr(maps, "statistics")
    expect_equal(s$time0 + s$time1, rep(sum(cs$tree$edge.length), 20), tolerance = 1e-12)
    expect_true(all(s$count0to1 + s$count1to0 >= 1 & s$count0to1 < 40 & s$count1to0 < 40))
  }
})

test_that("rates and priors are taken by name, by position when unnamed; partial names are refused", {
  expect_identical(twoStateLogLik(tree, x, c(rate1to0 = 0.8, rate0to1 = 0.5)),
                   twoStateLogLik(tree, x, rates))
  # Names that are not rate names are refused: read by position, c(b = , a = )
  # would be taken with its rates swapped.
  expect_error(twoStateLogLik(tree, x, c(a = 0.5, b = 0.8)), "do not say which rate is which",
               class = "morvathenInputError")
  cases <- list(
    ratesPartly = list(expr = quote(twoStateLogLik(tree, x, c(rate1to0 = 0.8, 0.5))),
                       message = paste0("^`rates` is partly named \\(\"rate1to0\", \"\"\\): name every ",
                                        "value, c\\(rate0to1, rate1to0\\), or none")),
    ratesOneName = list(expr = quote(countTransitions(tree, x, c(rate1to0 = 0.8, other = 0.5))),
                        message = "`rates` has names \\(\"rate1to0\", \"other\"\\) of which only some are"),
    startPartly = list(expr = quote(fitTwoState(tree, x, start = c(rate0to1 = 1, 2))),
                       message = "`start` is partly named"),
    priorPartly = list(expr = quote(sampleRates(tree, x, prior = c(shape = 2, 1))),
                       message = "`prior` is partly named.*c\\(shape, rate\\)")
  )
  expectInputErrors(cases)
})

test_that("root weights named by the trait's values give what the matching unnamed weights give", {
  labels <- names(x)
  z <- stats::setNames(c("pair", "group", "group", NA, "pair", "group", "group"), labels)
  # "group" sorts first: state 0.
  named <- c(pair = 0.8, group = 0.2)
  unnamed <- c(0.2, 0.8)
  expect_identical(twoStateLogLik(tree, z, rates, root = named),
                   twoStateLogLik(tree, z, rates, root = unnamed))
  expect_identical(twoStateLogLik(c(tree, tree), z, rates, root = named),
                   twoStateLogLik(c(tree, tree), z, rates, root = unnamed))
  expect_equal(coef(fitTwoState(tree, z, root = named)), coef(fitTwoState(tree, z, root = unnamed)))
  expect_identical(ancestralStates(tree, z, rates, root = named)$nodes,
                   ancestralStates(tree, z, rates, root = unnamed)$nodes)
  expect_identical(as.data.frame(countTransitions(tree, z, rates, root = named, maxCount = 10)),
                   as.data.frame(countTransitions(tree, z, rates, root = unnamed, maxCount = 10)))
  set.seed(4)
  a <- simulateMappings(tree, z, rates, nsim = 3, root = named)
  set.seed(4)
  expect_identical(a, simulateMappings(tree, z, rates, nsim = 3, root = unnamed))
  expect_identical(posteriorRates(tree, z, root = named, tolerance = 1e-2)$logEvidence,
                   posteriorRates(tree, z, root = unnamed, tolerance = 1e-2)$logEvidence)
  expect_identical(branchStateProbabilities(tree, z, rates, root = named)$prob1,
                   branchStateProbabilities(tree, z, rates, root = unnamed)$prob1)
  postA <- sampleRates(tree, z, iterations = 40, burnIn = 0, thin = 1, root = named, seed = 3)
  postB <- sampleRates(tree, z, iterations = 40, burnIn = 0, thin = 1, root = unnamed, seed = 3)
  expect_identical(postA$chains, postB$chains)
  expect_identical(postA$rootDistribution, unnamed)

  # Numbers and logical values are named as R prints them.
  expect_identical(twoStateLogLik(tree, x, rates, root = c(`1` = 3, `0` = 1)),
                   twoStateLogLik(tree, x, rates, root = c(0.25, 0.75)))
  expect_identical(twoStateLogLik(tree, x == 1, rates, root = c(`TRUE` = 3, `FALSE` = 1)),
                   twoStateLogLik(tree, x, rates, root = c(0.25, 0.75)))
  # With one state observed, the other name stands for the other state.
  allPair <- stats::setNames(rep("pair", 7), labels)
  expect_identical(twoStateLogLik(tree, allPair, rates, root = c(group = 0.3, pair = 0.7)),
                   twoStateLogLik(tree, allPair, rates, root = c(0.7, 0.3)))

  cases <- list(
    otherNames = list(expr = quote(twoStateLogLik(tree, z, rates, root = c(pair = 1, solo = 0))),
                      message = paste0("^`root` has names \\(\"pair\", \"solo\"\\) that are not the ",
                                       "values of the trait \\(\"group\", \"pair\"\\): name the weights ",
                                       "by the trait's values, e.g. c\\(`group` = 0.5, `pair` = 0.5\\)")),
    stateNumbers = list(expr = quote(fitTwoState(tree, z, root = c(`0` = 1, `1` = 0))),
                        message = "`root` has names \\(\"0\", \"1\"\\) that are not the values of the trait"),
    partly = list(expr = quote(ancestralStates(tree, z, rates, root = c(pair = 1, 0))),
                  message = "`root` is partly named"),
    twice = list(expr = quote(twoStateLogLik(tree, z, rates, root = c(pair = 1, pair = 0))),
                 message = "`root` names the same state twice"),
    posteriorByPosition = list(expr = quote(countTransitions(
      sampleRates(tree, z, iterations = 20, burnIn = 0, thin = 1, seed = 1), c(tree, tree), z)),
      message = "`type` must be \"0to1\" or \"1to0\", not <multiPhylo>.*trees = trees, x = x"),
    noTrait = list(expr = quote(countTransitions(tree, NULL, rates, mode = "prior",
                                                 root = c(pair = 1, group = 0))),
                   message = "`root` is named \\(\"pair\", \"group\"\\) but there are no trait values")
  )
  expectInputErrors(cases)
})

test_that("arguments chosen from a list of values are checked with the package's own messages", {
  post <- sampleRates(tree, x, iterations = 20, burnIn = 0, thin = 1, start = rates,
                      progress = FALSE)
  anc <- ancestralStates(tree, x, rates)
  cases <- list(
    type = list(expr = quote(countTransitions(tree, x, rates, type = "gains")),
                message = "^`type` must be one of \"0to1\", \"1to0\", not \"gains\"$"),
    typeTwo = list(expr = quote(countTransitions(tree, x, rates, type = c("1to0", "0to1"), mode = "prior")),
                   message = "^`type` must be one of"),
    mode = list(expr = quote(countTransitions(tree, x, rates, mode = c("prior", "joint"))),
                message = "^`mode` must be one of \"posterior\", \"prior\", \"joint\"$"),
    modeNumber = list(expr = quote(countTransitions(tree, x, rates, mode = 1)),
                      message = "^`mode` must be one of .*, not <numeric>$"),
    posteriorType = list(expr = quote(countTransitions(post, "both")),
                         message = "^`type` must be one of \"0to1\", \"1to0\", not \"both\"$"),
    treeWeights = list(expr = quote(posteriorRates(tree, x, treeWeights = NA_character_)),
                       message = "^`treeWeights` must be one of \"equal\", \"evidence\"$"),
    changes = list(expr = quote(plot(anc, changes = "gains")),
                   message = "^`changes` must be one of \"total\", \"0to1\", \"1to0\", not \"gains\"$"),
    which = list(expr = quote(plot(post, which = c("trace", "histogram"))),
                 message = "^`which` must be one or more of \"trace\", \"density\", not \"histogram\"$")
  )
  expectInputErrors(cases)
  # Abbreviations are taken, as before.
  expect_identical(attr(countTransitions(tree, x, rates, type = "1", mode = "pri"), "mode"), "prior")
})

test_that("unnamed fits of one model are numbered alike in compareModels()", {
  ard <- fitTwoState(tree, x)
  other <- fitTwoState(tree, replace(x, "a", 1))
  expect_error(compareModels(ard, other), "the fits are not of the same data: ARD #2 and ARD #1 differ",
               class = "morvathenInputError")
  table <- compareModels(ard, fitTwoState(tree, x, model = "ER"), ard)
  expect_identical(as.character(table$model), c("ARD #1", "ER", "ARD #2"))
})
