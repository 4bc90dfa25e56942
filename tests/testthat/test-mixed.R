# The mixed kernel of sampleRates(): draw for draw against the pure-R replay,
# its stationary law against posteriorRates() (each move alone and all
# together), chunks and tuning, the default start and the chains' starts,
# the diagnostics and the rejections.

mixedFixture <- function() {
  trees <- list(randomPairedTree(6, 13), randomPairedTree(6, 14))
  tips <- cbind(c(0, 1, 1, 0, 1, 1), c(1, 1, 0, 0, 1, -1))
  stackTrees(trees, tips, rootDistribution = c(0.4, 0.6))
}

# A small proposal grid over the log rates.
gridProposal <- function(n0 = 5, n1 = 4, lo = -4, hi = 2) {
  probs <- seq_len(n0 * n1)
  list(breaks0 = seq(lo, hi, length.out = n0 + 1), breaks1 = seq(lo - 1, hi, length.out = n1 + 1),
       probs = probs / sum(probs))
}

test_that("a run is the replay's, draw for draw, with the tuning of the first iterations", {
  sample <- mixedFixture()
  prior <- c(2, 3, 1.5, 1)
  tuning <- c(1.2, 0.8, 0.3, 0.6, 0.5, 0, 0, 0)
  # Rounds chosen in the burn-in (one round at these rates; several from
  # large rates, where a mapping has many jumps), or given.
  cases <- list(list(moves = c(TRUE, TRUE, TRUE), rates = c(0.6, 0.9), rounds = 0),
                list(moves = c(FALSE, TRUE, FALSE), rates = c(0.6, 0.9), rounds = 0),
                list(moves = c(TRUE, TRUE, TRUE), rates = c(20, 30), rounds = 0),
                list(moves = c(TRUE, TRUE, FALSE), rates = c(0.6, 0.9), rounds = 3),
                list(moves = c(TRUE, FALSE, TRUE), rates = c(0.6, 0.9), rounds = 0))
  for (case in cases) {
    tuning[7] <- case$rounds
    set.seed(31)
    got <- callMixed(sample, case$rates, prior, 30, 12, tuning, gridProposal(), case$moves)
    after <- runif(1)
    set.seed(31)
    want <- replayMixed(sample, case$rates, prior, 30, 12, tuning, gridProposal(), case$moves)
    expect_identical(got$trace, want$trace)
    expect_equal(got$tuning, want$tuning, tolerance = 1e-14, ignore_attr = TRUE)
    expect_identical(got$moves, want$moves)
    expect_identical(runif(1), after)
    if (case$rounds > 0) expect_identical(got$tuning[["rounds"]], case$rounds)
    if (case$rates[1] > 1) expect_gt(want$roundsUsed[1], 1)
  }
  # Moves are counted after the tuning only; the tuning stops there.
  expect_identical(got$moves[, 1], c(18, 0, 18) * got$tuning[["rounds"]])
  set.seed(31)
  longer <- callMixed(sample, c(0.6, 0.9), prior, 60, 12, tuning, gridProposal())
  set.seed(31)
  shorter <- callMixed(sample, c(0.6, 0.9), prior, 13, 12, tuning, gridProposal())
  expect_identical(longer$tuning, shorter$tuning)
  expect_identical(longer$tuning[["adapted"]], 12)
})

test_that("the kernel's jump counts by recurrence draw what dpois() draws", {
  # Branches from a fraction of a jump to hundreds (exp(-mu t) underflows
  # beyond about 745), every pair of end states.
  cases <- expand.grid(lambda = c(0.03, 0.8, 4.5, 37, 260, 900), a = 0:1, b = 0:1)
  for (i in seq_len(nrow(cases))) {
    r01 <- 0.7
    r10 <- 1.3
    t <- cases$lambda[i] / 1.3
    p <- replayTransProb(r01, r10, t)[cases$a[i] + 1, cases$b[i] + 1]
    for (seed in 1:6) {
      set.seed(seed)
      byDpois <- replayUnifSample(r01, r10, cases$a[i], cases$b[i], t, p, trace = TRUE)
      set.seed(seed)
      byRecurrence <- replayUnifSample(r01, r10, cases$a[i], cases$b[i], t, p, trace = TRUE,
                                       recurrence = TRUE)
      expect_identical(byRecurrence, byDpois)
    }
  }
})

test_that("with tip weights a run is the replay's, and one-hot rows give the states' run", {
  sample <- mixedFixture()
  prior <- c(2, 3, 1.5, 1)
  tuning <- c(1.2, 0.8, 0.3, 0.6, 0.5, 0, 0, 0)
  states <- sample$tipStateMatrix
  oneHot <- array(0, c(nrow(states), 2L, ncol(states)))
  for (j in seq_len(ncol(states))) {
    oneHot[, , j] <- cbind(states[, j] != 1, states[, j] != 0) * 1
  }
  weighted <- sample
  weighted$tipWeightArray <- oneHot
  set.seed(5)
  a <- callMixed(sample, c(0.6, 0.9), prior, 25, 10, tuning, gridProposal())
  set.seed(5)
  b <- callMixed(weighted, c(0.6, 0.9), prior, 25, 10, tuning, gridProposal())
  expect_identical(a, b)
  weighted$tipWeightArray[2, , 1] <- c(0.3, 0.8)
  weighted$tipWeightArray[4, , 2] <- c(0.6, 0.1)
  set.seed(31)
  got <- callMixed(weighted, c(0.6, 0.9), prior, 30, 12, tuning, gridProposal())
  set.seed(31)
  want <- replayMixed(weighted, c(0.6, 0.9), prior, 30, 12, tuning, gridProposal())
  expect_identical(got$trace, want$trace)
  expect_equal(got$tuning, want$tuning, tolerance = 1e-14, ignore_attr = TRUE)
  expect_identical(got$moves, want$moves)
  expect_false(identical(got$trace, {set.seed(31); callMixed(sample, c(0.6, 0.9), prior, 30,
                                                             12, tuning, gridProposal())$trace}))
  # sampleRates() runs the mixed kernel on uncertain tips, without a word.
  w <- cbind(exampleTrait %in% 0, exampleTrait %in% 1) * 1
  rownames(w) <- names(exampleTrait)
  w[is.na(exampleTrait), ] <- 1
  w[1:2, ] <- rbind(c(0.3, 0.7), c(0.5, 0.2))
  expect_silent(post <- sampleRates(exampleTrees[1:2], w, iterations = 60, burnIn = 10,
                                    thin = 1, seed = 2, progress = FALSE))
  expect_identical(post$method, "mixed")
  expect_gt(min(post$acceptance), 0)
})

test_that("every move keeps the posterior of posteriorRates() on one tree", {
  tree <- randomPairedTree(6, 13)
  tips <- c(0L, 1L, 1L, 0L, 1L, 1L)
  sample <- stackTrees(list(tree), tips)
  prior <- c(2, 3, 1.5, 1)
  phy <- tree$phy
  phy$tip.label <- paste0("t", 1:6)
  x <- setNames(tips, paste0("t", 1:6))
  exact <- summary(posteriorRates(phy, x, prior = prior), probs = c(0.2, 0.5, 0.8))$statistics
  layout <- morvathen:::.gridLayout(morvathen:::.coreTreeSample(phy),
                                    morvathen:::.coreTraitSample(x, morvathen:::.coreTreeSample(phy)),
                                    c(0.5, 0.5))
  proposal <- morvathen:::.mixedProposal(layout, prior, c(0.5, 0.5))
  tuning <- morvathen:::.mixedTuning(proposal)
  # The same tree with two uncertain tips, as tip weights.
  w <- cbind(tips != 1, tips != 0) * 1
  w[c(2, 4), ] <- rbind(c(0.3, 0.9), c(0.7, 0.2))
  rownames(w) <- names(x)
  exactWeighted <- summary(posteriorRates(phy, w, prior = prior),
                           probs = c(0.2, 0.5, 0.8))$statistics
  weighted <- sample
  weighted$tipWeightArray <- array(w, c(6L, 2L, 1L))
  set.seed(8)
  cases <- list(list(moves = c(TRUE, FALSE, FALSE)), list(moves = c(FALSE, TRUE, FALSE)),
                list(moves = c(FALSE, FALSE, TRUE)), list(moves = c(TRUE, TRUE, TRUE)),
                list(moves = c(TRUE, TRUE, TRUE), rounds = 4),
                list(moves = c(TRUE, TRUE, TRUE), weighted = TRUE))
  for (case in cases) {
    if (!is.null(case$rounds)) tuning[["rounds"]] <- case$rounds
    if (isTRUE(case$weighted)) {
      sample <- weighted
      exact <- exactWeighted
    }
    run <- callMixed(sample, c(0.5, 0.5), prior, 8000, 500, tuning, proposal, case$moves)
    draws <- run$trace[-(1:500), 4:5]
    for (k in 1:2) {
      ess <- coda::effectiveSize(draws[, k])
      se <- sd(draws[, k]) / sqrt(ess)
      expect_lt(abs(mean(draws[, k]) - exact$mean[k]), 4 * se)
      for (p in c(0.2, 0.5, 0.8)) {
        below <- mean(draws[, k] <= exact[k, paste0(100 * p, "%")])
        expect_lt(abs(below - p), 4 * sqrt(p * (1 - p) / ess))
      }
    }
  }
})

test_that("on the example trees the default sampler agrees with posteriorRates()", {
  trees <- exampleTrees[1:3]
  exact <- posteriorRates(trees, exampleTrait)$grid
  means <- c(sum(exact$weight * exact$rate0to1), sum(exact$weight * exact$rate1to0))
  z <- sapply(1:3, function(seed) {
    post <- sampleRates(trees, exampleTrait, iterations = 3000, burnIn = 500, thin = 5,
                        seed = seed)
    draws <- post$chains[[1]][, c("rate0to1", "rate1to0")]
    ess <- coda::effectiveSize(draws)
    expect_gt(min(ess), 150)
    (colMeans(draws) - means) / (apply(draws, 2, sd) / sqrt(ess))
  })
  expect_true(all(abs(z) < 4))
  expect_lt(max(abs(rowMeans(z)) * sqrt(3)), 4)
})

test_that("on the bony fishes' paternal care the defaults give the posterior means", {
  skip_if_not_installed("phytools")
  data("bonyfish.tree", "bonyfish.data", package = "phytools", envir = environment())
  x <- setNames(bonyfish.data$paternal_care, rownames(bonyfish.data))
  for (seed in 1:2) {
    post <- suppressMessages(sampleRates(bonyfish.tree, x, seed = seed))
    means <- colMeans(post$chains[[1]][, c("rate0to1", "rate1to0")])
    expect_equal(unname(means), c(0.00201, 0.00257), tolerance = 0.15)
  }
})

test_that("chunks, clusters of chains and the tuning leave the chain as one call makes it", {
  f <- chainFixture()
  post <- sampleRates(f$trees, f$x, prior = f$prior, iterations = 700, burnIn = 130, thin = 7,
                      start = f$start, root = f$root, seed = 4)
  expect_identical(post$method, "mixed")
  data <- f$data
  data$method <- "mixed"
  data$proposal <- post$proposal
  data$tuning <- morvathen:::.mixedTuning(morvathen:::.mixedProposal(
    morvathen:::.gridLayout(f$sample, list(tipStateMatrix = f$tips), f$root), f$prior, f$start))
  data$moves <- c(TRUE, TRUE, TRUE)
  for (size in c(7L, 129L, 700L)) {
    run <- morvathen:::.runChain(data, f$start, 700L, 130L, 7L, seed = 4, chunkSize = size)
    expect_identical(run$trace, post$chains[[1]], info = size)
    expect_identical(run$tuning, post$tuning[[1]], info = size)
  }
  # One local move and one independence move per round.
  expect_gte(run$tuning[["rounds"]], 1)
  expect_identical(colSums(run$moves)[1], 2 * run$tuning[["rounds"]] * (700 - 130))
  expect_equal(post$acceptance, run$moves[, 2] / run$moves[, 1], ignore_attr = TRUE)
  expect_true(all(post$acceptance > 0.05 & post$acceptance < 0.95))
  # Several chains: chain k is the run of one chain from its stream and start.
  three <- sampleRates(f$trees, f$x, prior = f$prior, iterations = 300, burnIn = 50, thin = 5,
                       start = f$start, root = f$root, seed = 9, chains = 3)
  # (a saved L'Ecuyer stream as seed switches the session's generator: put it back)
  one <- withSavedRandomState(
    sampleRates(f$trees, f$x, prior = f$prior, iterations = 300, burnIn = 50, thin = 5,
                start = three$starts[3, ], root = f$root, seed = three$streams[[3]]))
  expect_equal(one$chains[[1]], three$chains[[3]])
})

test_that("chains start at the ML rates of the first tree, spread around them", {
  tree <- coalTree(30, 5, height = 3)
  # One tip in state 1: the likelihood keeps rising along the ridge of large
  # rates, so the ML search runs off to large rates; the start stays within
  # 1/100 and 1000 times the parsimony rate (one change over the total length).
  x <- setNames(c(1, rep(0, 29)), tree$tip.label)
  post <- sampleRates(tree, x, iterations = 200, burnIn = 50, thin = 1, chains = 3, seed = 1)
  parsimony <- 1 / sum(tree$edge.length)
  expect_true(all(post$start >= parsimony / 100 & post$start <= 1000 * parsimony))
  expect_gt(post$start[[2]], 100 * parsimony)
  expect_identical(post$starts[1, ], post$start)
  spread <- abs(log(post$starts[-1, ]) - rep(log(post$start), each = 2))
  expect_true(all(apply(spread, 1, max) > log(2)) && all(spread <= log(100) + 1e-9))
  # A given start is spread too; the stationary root stays at the given start.
  given <- sampleRates(tree, x, iterations = 100, burnIn = 10, thin = 1, chains = 2, seed = 2,
                       start = c(0.3, 0.2), root = "stationary")
  expect_identical(unname(given$starts[1, ]), c(0.3, 0.2))
  expect_false(isTRUE(all.equal(unname(given$starts[2, ]), c(0.3, 0.2))))
  expect_equal(given$rootDistribution, c(0.4, 0.6))
})

test_that("summary and print warn once when the sample is too short or the chains disagree", {
  f <- chainFixture()
  short <- sampleRates(f$trees, f$x, iterations = 120, burnIn = 20, thin = 2, seed = 1)
  warnings <- testthat::capture_warnings(s <- summary(short))
  expect_length(warnings, 1L)
  expect_match(warnings, "effective sample sizes rate0to1 = .* \\(below 100\\).*posteriorRates\\(\\)")
  expect_length(testthat::capture_warnings(capture.output(print(short))), 1L)
  # Two chains shifted apart: the potential scale reduction factor says so.
  two <- sampleRates(f$trees, f$x, iterations = 2200, burnIn = 200, thin = 2, seed = 1,
                     chains = 2)
  expect_no_warning(summary(two))
  two$chains[[2]]$rate0to1 <- two$chains[[2]]$rate0to1 * 3
  expect_warning(summary(two), "potential scale reduction factors rate0to1 = .*above 1.05")
  gibbs <- sampleRates(f$trees, f$x, iterations = 120, burnIn = 20, thin = 2, seed = 1,
                       method = "gibbs")
  expect_warning(print(gibbs), "the default method = \"mixed\"")
})

test_that("bad input is rejected before anything is drawn", {
  f <- chainFixture()
  zeroCherry <- ape::read.tree(text = "((a:0,b:0):1,c:1);")
  cases <- list(
    list(quote(sampleRates(f$trees, f$x, method = "metropolis")), "`method` must be \"mixed\""),
    list(quote(sampleRates(f$trees, f$x, method = 2)), "`method` must be \"mixed\""),
    list(quote(sampleRates(f$trees, f$x, prior = c(1, 0))), "positive gamma shapes and rates"),
    list(quote(sampleRates(zeroCherry, c(a = 0, b = 1, c = 1))), "probability 0"))
  set.seed(6)
  before <- .Random.seed
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  expect_identical(.Random.seed, before)
  # A dated tree with gamma(1, 1): a message names a prior on the tree's time scale.
  dated <- exampleTrees[[1]]
  dated$edge.length <- dated$edge.length * 100
  expect_message(sampleRates(dated, exampleTrait, prior = c(1, 1), iterations = 30, burnIn = 10,
                             thin = 1),
                 "prior = c\\(shape = 1, rate = 1000\\)")
})
