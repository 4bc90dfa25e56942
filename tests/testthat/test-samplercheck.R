# The default prior on the trees' time scale, and the exact check of a
# sampleRates() run against posteriorRates().

scaledTree <- function(tree, height) {
  tree$edge.length <- tree$edge.length * height / max(ape::node.depth.edgelength(tree))
  tree
}

test_that("the default prior has a mean of one change of each kind from the root to a tip", {
  set.seed(4)
  ultra <- scaledTree(ape::rcoal(9), 7.5)
  ragged <- ape::rtree(9)
  ragged$tip.label <- ultra$tip.label
  x <- stats::setNames(rep(0:1, length.out = 9), ultra$tip.label)
  depths <- ape::node.depth.edgelength(ragged)[1:9]
  sample <- c(ultra, scaledTree(ultra, 2.5), ragged)
  nearUnit <- scaledTree(ultra, 1)
  nearUnit$edge.length <- nearUnit$edge.length * (1 - 1e-15)
  cases <- list(list(ultra, 7.5), list(ragged, signif(mean(depths), 8)),
                list(sample, signif((7.5 + 2.5 + mean(depths)) / 3, 8)), list(nearUnit, 1))
  for (case in cases) {
    post <- posteriorRates(case[[1]], x, tolerance = 1e-3)
    expect_identical(unname(post$prior), c(1, case[[2]], 1, case[[2]]))
    expect_true(post$priorDefault)
    # The same explicit prior gives the same posterior.
    given <- posteriorRates(case[[1]], x, prior = c(1, case[[2]]), tolerance = 1e-3)
    expect_equal(given$logEvidence, post$logEvidence)
    expect_false(given$priorDefault)
  }
  run <- sampleRates(sample, x, iterations = 400, burnIn = 50, thin = 1, seed = 1)
  scale <- cases[[3]][[2]]
  expect_identical(unname(run$prior), c(1, scale, 1, scale))
  expect_output(print(run), "Gamma\\(1, [0-9.]+\\).*the default: a mean of one change")
  # On a dated tree the default is on its scale: no advice about the prior;
  # an explicit prior off the scale still gets it.
  dated <- scaledTree(ultra, 300)
  expect_silent(posteriorRates(dated, x, tolerance = 1e-3))
  expect_message(posteriorRates(dated, x, prior = c(1, 1), tolerance = 1e-3),
                 "prior = c\\(shape = 1, rate = 300\\)")
})

test_that("the check flags draws from the wrong distribution and passes right ones", {
  # No data (every tip unknown): the posterior is the prior, gamma(2, 3).
  set.seed(3)
  tree <- ape::rcoal(6)
  unknown <- matrix(1, 6, 2, dimnames = list(tree$tip.label, c("0", "1")))
  post <- posteriorRates(tree, unknown, prior = c(2, 3), tolerance = 1e-3)
  n <- 2000
  ess <- c(rate0to1 = n, rate1to0 = n)
  compare <- function(shape0, rate0, shape1 = 2, rate1 = 3) {
    set.seed(11)
    draws <- data.frame(rate0to1 = stats::rgamma(n, shape0, rate0),
                        rate1to0 = stats::rgamma(n, shape1, rate1))
    morvathen:::.compareWithExact(draws, ess, post)
  }
  right <- compare(2, 3)
  expect_identical(right$status, "agree")
  expect_true(all(is.finite(right$table$z)))
  expect_true(all(abs(right$table$z) < 4))
  # The exact column is the prior's.
  expect_equal(right$table$exact[right$table$quantity == "mean"], c(2, 2) / 3, tolerance = 1e-4)
  expect_equal(right$table$exact[right$table$quantity == "97.5%"],
               rep(stats::qgamma(0.975, 2, 3), 2), tolerance = 1e-3)
  # A mean 20% too large, a spread too narrow with the right mean: each is named.
  cases <- list(list(args = c(2, 2.5), off = c("rate0to1 mean", "rate0to1 50%")),
                list(args = c(8, 12), off = c("rate0to1 2.5%", "rate0to1 97.5%")))
  for (case in cases) {
    wrong <- do.call(compare, as.list(case$args))
    expect_identical(wrong$status, "disagree")
    flagged <- paste(wrong$table$rate, wrong$table$quantity)[wrong$table$off]
    expect_true(all(case$off %in% flagged))
    expect_false(any(grepl("rate1to0", flagged)))
    text <- morvathen:::.exactCheckWarning(wrong, list(method = "gibbs", iterations = 1000))
    expect_match(text, "of rate0to1 is [0-9.e-]+ in the draws against [0-9.e-]+ exactly")
    expect_match(text, "method = \"mixed\"")
  }
})

test_that("a run carries the check: quiet when right, shown by print and summary, off on request", {
  set.seed(7)
  tree <- ape::rcoal(12)
  x <- stats::setNames(rep(0:1, c(5, 7)), tree$tip.label)
  run <- expect_silent(sampleRates(tree, x, iterations = 3000, burnIn = 200, thin = 2, seed = 5,
                                   check = TRUE))
  expect_identical(run$exactCheck$status, "agree")
  expect_identical(nrow(run$exactCheck$table), 8L)
  expect_output(print(run), "Exact check: the draws agree with posteriorRates\\(\\)")
  expect_output(print(summary(run)), "rate1to0 +97.5%")
  off <- sampleRates(tree, x, iterations = 300, burnIn = 100, thin = 1, seed = 5, check = FALSE)
  expect_identical(off$exactCheck$status, "off")
  expect_output(print(off), "Exact check: not done \\(check = FALSE\\)")
  # The check draws no random numbers: the chain and R's stream are those of
  # a run without it.
  set.seed(9)
  a <- sampleRates(tree, x, iterations = 500, burnIn = 100, thin = 1, check = TRUE)
  after <- .Random.seed
  set.seed(9)
  b <- sampleRates(tree, x, iterations = 500, burnIn = 100, thin = 1, check = FALSE)
  expect_identical(a$chains, b$chains)
  expect_identical(after, .Random.seed)
  expect_error(sampleRates(tree, x, check = "yes"), "`check` must be NA")
  # Branches of 1e-200: the default prior and the posterior near rates of
  # 1e200, whose squares overflow; the check still compares them.
  tiny <- tree
  tiny$edge.length <- tiny$edge.length * 1e-200
  far <- sampleRates(tiny, x, iterations = 4000, burnIn = 500, thin = 2, seed = 1, check = TRUE)
  expect_gt(far$exactCheck$table$exact[1L], 1e198)
  expect_identical(far$exactCheck$status, "agree")
})

test_that("the Gibbs step stuck in one mode on the bony fishes is flagged", {
  skip_if_not_installed("phytools")
  data("bonyfish.tree", "bonyfish.data", package = "phytools", envir = environment())
  x <- stats::setNames(bonyfish.data$spawning_mode, rownames(bonyfish.data))
  expect_warning(stuck <- suppressMessages(sampleRates(bonyfish.tree, x, prior = c(1, 1),
                                                       seed = 3, method = "gibbs")),
                 "mean of rate0to1 is 0.00717 in the draws against 0.58[0-9]* exactly")
  expect_identical(stuck$exactCheck$status, "disagree")
  expect_output(print(stuck), "DISAGREE")
})

test_that("on a tree sample with equal weights the check reads the evidences' integral", {
  # Two trees whose posteriors lie four standard deviations apart: the
  # posterior read off the trees' evidence quadrature against a brute-force
  # grid, and the run's check made from it without integrating again.
  base <- coalTree(16, 4, height = 1)
  long <- base
  long$edge.length <- base$edge.length * 8
  trees <- structure(list(base, long), class = "multiPhylo")
  x <- setNames(c(0, 1, 1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 1), base$tip.label)
  prior <- c(2, 2, 1.5, 1)
  ns <- asNamespace("morvathen")
  sample <- ns$.coreTreeSample(trees)
  trait <- ns$.coreTraitSample(x, sample)
  for (root in c("equal", "stationary")) {
    rootChoice <- ns$.rootSpec(root, levels = trait$levels)
    layout <- ns$.gridLayout(sample, trait, rootChoice)
    quad <- ns$.treeEvidenceQuadrature(layout, prior)
    post <- ns$.evidencePosterior(quad, prior, rootChoice, layout, trait, sample)
    exact <- bruteForceRates(sample$trees, trait$tipStateMatrix, prior, root, "equal", n = 240,
                             above = 1)
    tab <- summary(post, above = 1)$statistics
    expect_equal(as.numeric(quad$logZ), exact$logZ, tolerance = 1e-3, info = root)
    expect_equal(tab$mean, exact$mean, tolerance = 2e-3, info = root)
    expect_equal(tab[["P(> 1)"]][1L], exact$above, tolerance = 2e-3, info = root)
    expect_null(attr(post, "notes"))
  }
  # The run (root "stationary", as the last case) compares with the very
  # numbers of that quadrature, not with a new integral at the check's own
  # tolerance.
  run <- sampleRates(trees, x, prior = prior, iterations = 4000, burnIn = 500, thin = 2,
                     root = "stationary", seed = 3, progress = FALSE)
  expect_identical(run$exactCheck$status, "agree")
  expect_identical(run$exactCheck$cost[["grid"]], 0)
  expect_identical(run$exactCheck$table$exact[run$exactCheck$table$quantity == "mean"], tab$mean)
})
