# Prints: one header per result, the root and the tips described alike in
# every class.

tree <- smallTree()
x <- smallTrait()
rates <- c(0.5, 0.8)

# The text after "Root: " in a print, up to the next field.
rootText <- function(object) {
  out <- utils::capture.output(print(object))
  line <- grep("Root: ", out, value = TRUE)
  trimws(sub("   .*$", "", sub("^.*Root: ", "", line)))
}

test_that("the root is described the same way in every print", { muffled({
  for (root in list("equal", c(0.3, 0.7), c(`1` = 7, `0` = 3))) {
    set.seed(1)
    objects <- list(
      fit = fitTwoState(tree, x, root = root),
      fitSummary = summary(fitTwoState(tree, x, root = root)),
      gibbs = sampleRates(tree, x, iterations = 30, burnIn = 0, thin = 1, root = root),
      gibbsSummary = summary(sampleRates(tree, x, iterations = 30, burnIn = 0, thin = 1,
                                         root = root)),
      counts = countTransitions(tree, x, rates, root = root, maxCount = 10),
      countsPerTree = countTransitions(c(tree, tree), x, rates, root = root, maxCount = 10),
      countsSummary = summary(countTransitions(tree, x, rates, root = root, maxCount = 10)),
      ancestral = ancestralStates(tree, x, rates, root = root),
      ancestralPerTree = ancestralStates(c(tree, tree), x, rates, root = root),
      branches = branchStateProbabilities(tree, x, rates, root = root),
      posterior = posteriorRates(tree, x, root = root),
      posteriorSummary = summary(posteriorRates(tree, x, root = root)),
      logLikFunction = makeTwoStateLogLik(tree, x, root = root)
    )
    texts <- vapply(objects, rootText, "")
    traits <- vapply(objects, function(o) {
      any(grepl("^Trait: state 0 = \"0\", state 1 = \"1\"", utils::capture.output(print(o))))
    }, logical(1))
    expect_true(all(traits[!names(traits) %in% c("counts", "countsPerTree", "countsSummary")]))
    expected <- if (identical(root, "equal")) "equal weights" else "weights p0 = 0.3, p1 = 0.7"
    expect_identical(texts, stats::setNames(rep(expected, length(objects)), names(objects)))
  }
}) })

test_that("a tree-sample count distribution prints its header once", {
  out <- utils::capture.output(print(countTransitions(c(tree, tree, tree), x, rates,
                                                      maxCount = 10)))
  expect_length(grep("transitions,", out), 1L)
  expect_length(grep("moments and quantiles", out), 1L)
  expect_length(grep("^ +[123] ", out), 3L)
})

test_that("prints count the tips of unknown state apart", { muffled({
  set.seed(1)
  gibbs <- utils::capture.output(print(sampleRates(tree, x, iterations = 30, burnIn = 0,
                                                   thin = 1)))
  expect_match(gibbs[1L], "over 1 tree of 7 tips \\(6 known, 1 unknown\\) $")
  anc <- utils::capture.output(print(ancestralStates(tree, x, rates)))
  expect_match(anc, "^Tips: 7 \\(6 known, 1 unknown\\), internal nodes: 6$", all = FALSE)
  expect_match(utils::capture.output(print(fitTwoState(tree, x))),
               "^Tips: 7 \\(6 known, 1 unknown\\)   ", all = FALSE)
  expect_match(utils::capture.output(print(makeTwoStateLogLik(tree, x))),
               "^Tips: 7 \\(6 known, 1 unknown\\)   ", all = FALSE)
  known <- utils::capture.output(print(ancestralStates(tree, replace(x, 4, 0), rates)))
  expect_match(known, "^Tips: 7, internal nodes: 6$", all = FALSE)
}) })

test_that("prints give every number to `digits` significant digits, whatever its neighbours", { muffled({
  set.seed(2)
  post <- sampleRates(tree, x, iterations = 60, burnIn = 0, thin = 1)
  out <- utils::capture.output(print(post, digits = 3))
  shown <- as.numeric(strsplit(trimws(out[length(out)]), " +")[[1L]])
  means <- colMeans(post$chains[[1L]][, c("rate0to1", "rate1to0", "count0to1", "count1to0")])
  expect_identical(shown, signif(unname(means), 3))
  out <- utils::capture.output(print(summary(post, vars = c("rate0to1", "count0to1")), digits = 3))
  row <- strsplit(trimws(grep("^count0to1", out, value = TRUE)), " +")[[1L]]
  draws <- post$chains[[1L]]$count0to1
  expect_identical(as.numeric(row[2:3]), signif(c(mean(draws), stats::sd(draws)), 3))
}) })

test_that("uncertain tips are counted apart from known and unknown ones", { muffled({
  w <- cbind(`0` = c(1, 0, 0, 1, 1, 0.3, 0), `1` = c(0, 1, 1, 1, 0, 0.7, 1))
  rownames(w) <- names(x)
  expected <- "Tips: 7 \\(5 known, 1 uncertain, 1 unknown\\)"
  expect_match(utils::capture.output(print(fitTwoState(tree, w))), expected, all = FALSE)
  expect_match(utils::capture.output(print(ancestralStates(tree, w, rates))), expected,
               all = FALSE)
  set.seed(3)
  expect_match(utils::capture.output(print(sampleRates(tree, w, iterations = 20, burnIn = 0,
                                                       thin = 1)))[1L],
               "of 7 tips \\(5 known, 1 uncertain, 1 unknown\\)")
}) })

test_that("summaries name their quantile columns as quantile() does", { muffled({
  probs <- c(0.025, 0.5, 1 / 3, 0.975)
  expected <- names(stats::quantile(0, probs))
  set.seed(1)
  post <- sampleRates(tree, x, iterations = 100, burnIn = 10, thin = 1, progress = FALSE)
  tables <- list(
    posteriorRates = summary(posteriorRates(tree, x), probs = probs)$statistics,
    sampleRates = summary(post, probs = probs)$statistics,
    countTransitions = summary(countTransitions(tree, x, rates, maxCount = 20), probs = probs),
    fits = summary(fitTwoState(c(tree, tree), x), probs = probs)$rates
  )
  for (name in names(tables)) {
    expect_true(all(expected %in% colnames(tables[[name]])), info = name)
  }
  expect_identical(expected[2L], "50%")
})})
