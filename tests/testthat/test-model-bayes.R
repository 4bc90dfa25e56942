# The sampler of hidden-rate and trait-pair models and its evidence: draws
# against a brute-force grid over the log rates of a two-rate model with a
# hidden class, evidences against that grid, against the exact quadrature of
# the two-state chain, and against the product of two exact evidences (the
# independent model of a pair), the labelling of the classes, the seeds.

# A hidden class in which the trait never changes: two free rates, the
# trait's and the switching rate.
frozenIndex <- matrix(c(0, 1, 2, 0,
                        1, 0, 0, 2,
                        2, 0, 0, 0,
                        0, 2, 0, 0), 4, byrow = TRUE,
                      dimnames = rep(list(c("a fast", "b fast", "a frozen", "b frozen")), 2))

test_that("draws and evidence of a two-rate hidden-class model match a grid over the log rates", {
  tree <- markovTree()
  x <- markovTrait(tree)
  post <- sampleModelRates(tree, x, model = frozenIndex, iterations = 9000, burnIn = 1000,
                           thin = 2, chains = 2, seed = 4)
  # The exact posterior density of the log rates on a grid.
  setup <- morvathen:::.hiddenRatesSetup(tree, x, 1, frozenIndex, "one", "equal")
  expect_equal(unname(post$prior), cbind(c(1, 1), c(2, 2)))
  step <- 0.12
  g <- seq(log(0.5) - 15, log(20), by = step)
  lp <- matrix(0, length(g), length(g))
  for (i in seq_along(g)) for (j in seq_along(g)) {
    r <- exp(c(g[i], g[j]))
    lp[i, j] <- as.numeric(setup$evaluate(r)) + sum(log(dgamma(r, 1, 2)) + log(r))
  }
  top <- max(lp)
  w <- exp(lp - top)
  expect_lt(abs(post$logEvidence - (top + log(sum(w) * step^2))),
            4 * post$logEvidenceSE + 1e-3)
  w <- w / sum(w)
  draws <- as.matrix(do.call(rbind, post$chains)[, post$paramNames])
  ess <- vapply(post$paramNames, function(v) coda::effectiveSize(coda::as.mcmc.list(post)[, v]),
                numeric(1))
  for (a in 1:2) {
    marg <- if (a == 1L) rowSums(w) else colSums(w)
    exactMean <- sum(marg * exp(g))
    expect_lt(abs(mean(draws[, a]) - exactMean) / (sd(draws[, a]) / sqrt(ess[[a]])), 4.5)
    for (p in c(0.025, 0.5, 0.975)) {
      below <- stats::approx(g + step / 2, cumsum(marg), log(quantile(draws[, a], p)))$y
      expect_lt(abs(below - p) / sqrt(p * (1 - p) / ess[[a]]), 4.5)
    }
  }
})

test_that("evidences agree with the exact ones of the two-state chain and of independent traits", {
  tree <- markovTree()
  x <- markovTrait(tree)
  saved <- .Random.seed_safe()
  set.seed(3)
  y <- setNames(c("m", "f")[simulateTraitR(tree, c(0.4, 0.6)) + 1L], tree$tip.label)
  restoreSeed(saved)
  exactX <- posteriorRates(tree, x)$logEvidence
  exactY <- posteriorRates(tree, y)$logEvidence
  one <- sampleModelRates(tree, x, rateClasses = 1, iterations = 4000, burnIn = 1000,
                          seed = 2)
  expect_lt(abs(one$logEvidence - exactX), 4 * one$logEvidenceSE + 2e-3)
  # Independent traits, equal root weights over the four pairs, the same
  # prior: the evidence is the product of the two traits' evidences.
  pair <- sampleModelRates(tree, x, y, model = "independent", iterations = 6000,
                           burnIn = 1500, seed = 2)
  expect_lt(abs(pair$logEvidence - (exactX + exactY)), 4 * pair$logEvidenceSE + 2e-3)
  tab <- bayesFactors(one = one, exact = posteriorRates(tree, x))
  expect_equal(tab$logBF[which.min(tab$logEvidence)], -abs(one$logEvidence - exactX))
  expect_equal(sum(tab$probability), 1)
  expect_error(bayesFactors(one, pair), "not of the same data")
  expect_error(bayesFactors(one, list(3)), "sampleModelRates\\(\\) or posteriorRates\\(\\)")
})

test_that("exchangeable classes are labelled by speed; seeds repeat runs and leave R's stream", {
  tree <- markovTree()
  x <- markovTrait(tree)
  set.seed(99)
  before <- .Random.seed
  post <- sampleModelRates(tree, x, rateClasses = 2, model = "ER", iterations = 1500,
                           burnIn = 500, thin = 5, seed = 7, evidence = FALSE)
  expect_identical(.Random.seed, before)
  expect_true(post$relabelled)
  d <- do.call(rbind, post$chains)
  expect_true(all(d[["a slow<->b slow"]] <= d[["a fast<->b fast"]]))
  again <- sampleModelRates(tree, x, rateClasses = 2, model = "ER", iterations = 1500,
                            burnIn = 500, thin = 5, seed = 7, evidence = FALSE)
  expect_identical(again$chains, post$chains)
  expect_length(post$streams, 2L)
  expect_s3_class(coda::as.mcmc.list(post), "mcmc.list")
  expect_equal(dim(as.matrix(coda::as.mcmc(post))), c(400L, 3L))
  # Root weights that tell the classes apart: no relabelling.
  fixedRoot <- sampleModelRates(tree, x, rateClasses = 2, model = "ER",
                                root = c(0.4, 0.3, 0.2, 0.1), iterations = 600, burnIn = 300,
                                thin = 5, chains = 1, seed = 1, evidence = FALSE)
  expect_false(fixedRoot$relabelled)
  expect_output(print(summary(post)), "psrf")
  expect_output(print(post), "log evidence: not estimated")
})

test_that("arguments are checked with messages that say how to fix them", {
  tree <- markovTree()
  x <- markovTrait(tree)
  cases <- list(
    list(list(prior = c(1, -2)), "finite positive gamma"),
    list(list(prior = matrix(1, 3, 2)), "matrix of 2 rows"),
    list(list(iterations = 100, burnIn = 100), "smaller than `iterations`"),
    list(list(iterations = 100, burnIn = 90, thin = 5), "fewer than 4 draws"),
    list(list(evidence = NA), "`evidence` must be TRUE or FALSE"),
    list(list(chains = 0), "chains"),
    list(list(rateClasses = 4), "rateClasses")
  )
  for (cs in cases) {
    args <- c(list(tree, x, rateClasses = 1), cs[[1]])
    if (!is.null(cs[[1]]$rateClasses)) args$rateClasses <- cs[[1]]$rateClasses
    expect_error(do.call(sampleModelRates, args), cs[[2]])
  }
})
