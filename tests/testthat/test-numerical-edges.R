# Numerical edges that real trees and priors reach: very short and zero-length
# branches in every computation, against the matrix exponential (the
# transition probabilities 1 - e^-st must keep their relative accuracy down to
# the smallest branch lengths), and vague gamma priors in the sampler.

# ((a:t,b:t):1,(c:1,d:1):1): the cherry (a, b) on branches of length t.
cherryTree <- function(t) {
  tree <- ape::read.tree(text = "((a:1,b:1):1,(c:1,d:1):1);")
  tree$edge.length[match(1:2, tree$edge[, 2])] <- t
  tree
}

# Brute force over the states of the three internal nodes, with exp(Q t) from
# expm: the log-likelihood and the posterior probability of state 1 at nodes
# 5 (root), 6 (ancestor of a, b), 7 (ancestor of c, d).
cherryReference <- function(t, tips, a, b, root = c(0.5, 0.5)) {
  q <- matrix(c(-a, b, a, -b), 2)
  P <- function(len) expm::expm(q * len)
  Pt <- P(t)
  P1 <- P(1)
  joint <- array(0, c(2, 2, 2))
  for (r in 0:1) for (u in 0:1) for (v in 0:1) {
    joint[r + 1, u + 1, v + 1] <- root[r + 1] * P1[r + 1, u + 1] * P1[r + 1, v + 1] *
      Pt[u + 1, tips[1] + 1] * Pt[u + 1, tips[2] + 1] *
      P1[v + 1, tips[3] + 1] * P1[v + 1, tips[4] + 1]
  }
  total <- sum(joint)
  list(logLik = log(total),
       prob1 = c(sum(joint[2, , ]), sum(joint[, 2, ]), sum(joint[, , 2])) / total)
}

test_that("log-likelihoods and node states on branches down to 1e-200 match the matrix exponential", {
  skip_if_not_installed("expm")
  tips <- c(a = 0, b = 1, c = 0, d = 1)
  for (rates in list(c(1, 1), c(0.01, 0.003))) {
    for (t in 10^-c(6, 9, 12, 14, 16, 20, 50, 100, 200)) {
      tree <- cherryTree(t)
      ref <- cherryReference(t, tips, rates[1], rates[2])
      label <- sprintf("t = %g, rates (%g, %g)", t, rates[1], rates[2])
      ll <- twoStateLogLik(tree, tips, rates)
      anc <- ancestralStates(tree, tips, rates)
      expect_equal(ll, ref$logLik, tolerance = 1e-12, label = label)
      # One transition matrix for both: the same value, bit for bit.
      expect_identical(anc$logLik, ll, label = label)
      expect_equal(anc$nodes$prob1[5:7], ref$prob1, tolerance = 1e-12, label = label)
    }
  }
})

test_that("the likelihood function, a sample's paths and the posterior grid are as accurate on short branches", {
  skip_if_not_installed("expm")
  tips <- c(a = 0, b = 1, c = 0, d = 1)
  ns <- asNamespace("morvathen")
  for (t in c(1e-12, 1e-200)) {
    tree <- cherryTree(t)
    trees <- ape::.compressTipLabel(c(tree, tree))
    ref <- cherryReference(t, tips, 0.01, 0.003)$logLik
    sample <- ns$.coreTreeSample(trees, "trees")
    trait <- ns$.coreTraitSample(tips, sample)
    layout <- ns$.gridLayout(sample, trait, "equal")
    values <- list(fn = makeTwoStateLogLik(tree, tips)(c(0.01, 0.003)),
                   fnSample = makeTwoStateLogLik(trees, tips)(c(0.01, 0.003), gradient = TRUE),
                   sample = twoStateLogLik(trees, tips, c(0.01, 0.003)),
                   grid = ns$.callLogLikGrid(layout, 0.01, 0.003))
    for (name in names(values)) {
      expect_equal(as.numeric(values[[name]]), rep(ref, length(values[[name]])),
                   tolerance = 1e-12, label = paste(name, t))
    }
  }
})

test_that("zero-length branches are exact, and impossible across a zero branch in every computation", {
  skip_if_not_installed("expm")
  tree <- cherryTree(0)
  same <- c(a = 1, b = 1, c = 0, d = 1)
  ref <- cherryReference(0, same, 0.7, 1.3)
  expect_equal(twoStateLogLik(tree, same, c(0.7, 1.3)), ref$logLik, tolerance = 1e-14)
  anc <- ancestralStates(tree, same, c(0.7, 1.3))
  expect_identical(anc$nodes$prob1[6], 1)
  expect_equal(anc$nodes$prob1[5:7], ref$prob1, tolerance = 1e-13)
  expect_identical(anc$branches$count0to1[1:2 + 1], c(0, 0))
  differ <- c(a = 0, b = 1, c = 0, d = 1)
  expect_identical(twoStateLogLik(tree, differ, c(0.7, 1.3)), -Inf)
  for (run in list(quote(ancestralStates(tree, differ, c(0.7, 1.3))),
                   quote(simulateMappings(tree, differ, c(0.7, 1.3))),
                   quote(countTransitions(tree, differ, c(0.7, 1.3))),
                   quote(sampleRates(tree, differ, iterations = 20, burnIn = 0, thin = 1,
                                     progress = FALSE)))) {
    expect_error(eval(run), "impossible|probability 0", label = deparse(run))
  }
})

test_that("the count distribution on short and zero branches ends at once and matches the augmented chain", {
  skip_if_not_installed("expm")
  tips <- c(a = 0, b = 1, c = 0, d = 1)
  for (t in c(3e-10, 1e-16)) {
    tree <- cherryTree(t)
    core <- morvathen:::.coreTree(tree)
    states <- as.integer(tips[core$tipLabels])
    for (type in c("0to1", "1to0")) {
      counts <- countTransitions(tree, tips, c(1, 1), type = type)
      n <- attr(counts, "maxCount")
      expect_lt(n, 60)
      ref <- countChainReference(core$edge, core$lengths, states, 1, 1, 0.5, n, "posterior",
                                 type == "0to1")
      expect_equal(counts$probability, ref, tolerance = 1e-9, label = paste(t, type))
      expect_equal(sum(counts$probability), 1, tolerance = 1e-9)
    }
  }
  tree <- cherryTree(0)
  same <- c(a = 1, b = 1, c = 0, d = 1)
  core <- morvathen:::.coreTree(tree)
  got <- countTransitions(tree, same, c(0.7, 1.3), maxCount = 12L)
  ref <- countChainReference(core$edge, core$lengths, as.integer(same[core$tipLabels]), 0.7, 1.3,
                             0.5, 12L, "posterior", TRUE)
  expect_equal(got$probability, ref, tolerance = 1e-12)
})

test_that("mappings and the sampler run on branches of 1e-16 and 0", {
  tips <- c(a = 0, b = 1, c = 0, d = 1)
  same <- c(a = 1, b = 1, c = 0, d = 1)
  for (case in list(list(t = 1.4e-16, x = tips), list(t = 1e-16, x = tips),
                    list(t = 0, x = same))) {
    tree <- cherryTree(case$t)
    set.seed(3)
    m <- simulateMappings(tree, case$x, c(1, 1), nsim = 400, progress = FALSE)
    expect_equal(m$time0 + m$time1, rep(4 + 2 * case$t, 400), tolerance = 1e-15)
    # a and b differ: at least one change below their parent in every mapping.
    if (case$t > 0) expect_true(all(m$count0to1 + m$count1to0 >= 1))
    run <- sampleRates(tree, case$x, iterations = 300, burnIn = 0, thin = 1, progress = FALSE)
    trace <- run$chains[[1]]
    expect_false(anyNA(trace))
    expect_true(all(is.finite(trace$logPosterior)))
  }
})

test_that("sampleRates runs under a vague prior with all tips in one state, without NaN", {
  for (case in list(list(n = 30, state = 0), list(n = 10, state = 1))) {
    set.seed(case$n)
    tree <- ape::rcoal(case$n, tip.label = paste0("t", seq_len(case$n)))
    x <- stats::setNames(rep(case$state, case$n), tree$tip.label)
    run <- sampleRates(tree, x, prior = c(shape = 0.001, rate = 1), iterations = 3000,
                       burnIn = 0, thin = 1, seed = 2, progress = FALSE)
    trace <- run$chains[[1]]
    expect_identical(nrow(trace), 3000L)
    expect_false(anyNA(trace))
    expect_true(all(trace$rate0to1 > 0 & trace$rate1to0 > 0))
  }
})

test_that("sampleRates works on branches of 1e-200, where the ML rates are some 1e200", {
  # The likelihood is about prod(rate * t) over the changes it needs, so the
  # posterior is the prior times powers of the rates: O(1), far from the
  # ML start.  The sampler starts there and must find it.
  set.seed(1)
  tree <- ape::rcoal(8)
  tree$edge.length <- tree$edge.length * 1e-200
  x <- stats::setNames(rep(c(0, 1), 4), tree$tip.label)
  run <- sampleRates(tree, x, prior = c(1, 1), iterations = 6000, burnIn = 500, thin = 3,
                     seed = 1, progress = FALSE)
  exact <- summary(posteriorRates(tree, x, prior = c(1, 1)))$statistics
  draws <- run$chains[[1]]
  expect_false(anyNA(draws))
  # posterior sds about 2.5 and 2; the means within about 5 Monte Carlo errors
  expect_lt(abs(mean(draws$rate0to1) - exact["rate0to1", "mean"]), 0.45)
  expect_lt(abs(mean(draws$rate1to0) - exact["rate1to0", "mean"]), 0.4)
})

test_that("counts, spreads and effective sizes on branches near 1e-300 are those of the unscaled tree", {
  # Only rate x length enters: rates near 1e300 on branches near 1e-300 give
  # the counts of the unscaled tree, and posteriors scaled by 1e300 (the
  # default prior follows the tree's time scale).  The product of the two
  # rates and the squares of the draws overflow there.
  tips <- c(a = 0, b = 1, c = 0, d = 1)
  tree <- cherryTree(0.4)
  tiny <- tree
  tiny$edge.length <- tree$edge.length * 1e-300
  for (type in c("0to1", "1to0")) {
    expect_equal(countTransitions(tiny, tips, c(0.7, 1.3) * 1e300, maxCount = 25L, type = type)$probability,
                 countTransitions(tree, tips, c(0.7, 1.3), maxCount = 25L, type = type)$probability,
                 tolerance = 1e-10, label = type)
  }
  # Equal rates of 1e300 on ordinary branches: a Poisson mean of 4e299,
  # whose mode once became a negative index (a crash); all the mass is
  # beyond maxCount, and the summary has nothing to report on 0..5.
  expect_warning(far <- countTransitions(tree, tips, c(1e300, 1e300), maxCount = 5L),
                 "probability beyond maxCount = 5 is 1")
  expect_equal(far$probability, rep(0, 6))
  expect_true(all(is.na(unlist(summary(far)[c("mean", "sd", "mode", "50%")]))))
  exact <- summary(posteriorRates(tree, tips, tolerance = 1e-2))$statistics
  scaled <- summary(posteriorRates(tiny, tips, tolerance = 1e-2))$statistics
  expect_equal(scaled$sd / 1e300, exact$sd, tolerance = 1e-3)
  run <- sampleRates(tiny, tips, iterations = 100, burnIn = 0, thin = 1, seed = 1, progress = FALSE)
  s <- suppressWarnings(summary(run, probs = 0.5))$statistics
  expect_true(all(is.finite(as.matrix(s[, c("mean", "sd", "50%", "ess")]))))
  expect_equal(s["rate0to1", "sd"] / 1e300, stats::sd(run$chains[[1]]$rate0to1 / 1e300),
               tolerance = 1e-12)
})
