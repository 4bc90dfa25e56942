# compareModels() on Bayesian samples: the table of bayesFactors(), against
# exact evidences (the two-state chain's quadrature in posteriorRates()), the
# labels, and the results it refuses.

compareTree <- function() coalTree(40, 51, height = 2)
compareTrait <- function(tree) {
  saved <- .Random.seed_safe()
  on.exit(restoreSeed(saved))
  set.seed(52)
  setNames(c("a", "b")[simulateTraitR(tree, c(0.8, 1.1)) + 1L], tree$tip.label)
}

test_that("samples are compared by their evidences, exact ones exactly", {
  tree <- compareTree()
  x <- compareTrait(tree)
  exact <- posteriorRates(tree, x)
  vague <- posteriorRates(tree, x, prior = c(1, 0.1))
  # Two exact evidences: the log Bayes factor is their difference, with no error.
  tab <- compareModels(exact, vague)
  expect_s3_class(tab, "bayesFactorTable")
  expect_identical(tab$model, c("two-state #1", "two-state #2"))
  expect_equal(tab$logBF, c(exact$logEvidence, vague$logEvidence) -
                 max(exact$logEvidence, vague$logEvidence), tolerance = 1e-12)
  expect_identical(tab$se, c(0, 0))
  expect_equal(tab$probability, exp(tab$logBF) / sum(exp(tab$logBF)), tolerance = 1e-12)
  # The same model sampled: its bridge-sampling evidence agrees with the exact
  # one, and the table is bayesFactors()' own.
  one <- sampleModelRates(tree, x, rateClasses = 1, iterations = 3000, burnIn = 1000, seed = 5)
  tab <- compareModels(list(exact = exact, `one class` = one))
  expect_identical(tab, bayesFactors(exact = exact, `one class` = one))
  expect_lt(abs(tab$logBF[2L] - tab$logBF[1L]), 4 * one$logEvidenceSE + 2e-3)
  expect_identical(compareModels(exact, one)$model, c("two-state", one$model))
  expect_output(print(tab), "log Bayes factor against the best model")
})

test_that("fits and samples are not mixed, and sampleRates() runs are refused with advice", {
  tree <- compareTree()
  x <- compareTrait(tree)
  exact <- posteriorRates(tree, x)
  fit <- fitTwoState(tree, x)
  gibbs <- sampleRates(tree, x, iterations = 200, burnIn = 50, thin = 5, seed = 1,
                       check = FALSE)
  other <- posteriorRates(tree, setNames(rev(x), names(x)))
  cases <- list(
    list(quote(compareModels(fit, exact)), "not both in one table"),
    list(quote(compareModels(exact, mcmc = gibbs)),
         "sampleRates\\(\\) \\(`mcmc`\\) carries no evidence .* give posteriorRates\\(\\)"),
    list(quote(compareModels(exact, other)), "not of the same data"))
  for (cs in cases) {
    expect_error(eval(cs[[1]]), cs[[2]], class = "morvathenInputError")
  }
})
