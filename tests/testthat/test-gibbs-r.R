# sampleRates() and its methods.

entryGibbs <- function(sample, tips, root, start, prior, iterations, burnIn, thin) {
  .Call("morvathen_twoStatePhyloGibbsSampler", sample$edgeArray, sample$edgeArrayDims,
        sample$branchLengthMatrix, root, tips, start[1], start[2], prior[1], prior[2],
        prior[3], prior[4], as.integer(iterations), as.integer(burnIn), as.integer(thin),
        PACKAGE = "morvathen")
}

gibbsFixture <- function() {
  base <- coalTree(25, 11, height = 2)
  set.seed(111)
  x <- replace(simulateTraitR(base, c(0.9, 0.6)), 2, NA)
  trees <- c(base, coalTree(25, 12, height = 2), coalTree(25, 13, height = 2))
  variants <- c(renumberedTree(trees[[1]], "cladewise"), renumberedTree(trees[[2]], "postorder"),
                renumberedTree(trees[[3]], "shuffled"))
  list(trees = trees, variants = variants, x = x)
}

test_that("sampleRates gives the rows of one entry call, whatever the tip numbering, edge order and trait order", {
  requireEntry("morvathen_twoStatePhyloGibbsSampler")
  f <- gibbsFixture()
  prior <- c(2, 3, 1.5, 1)
  sample <- morvathen:::.coreTreeSample(f$variants)
  tips <- morvathen:::.coreTraitSample(f$x, sample)$tipStateMatrix
  set.seed(5)
  expected <- entryGibbs(sample, tips, c(0.4, 0.6), c(0.7, 0.2), prior, 230, 30, 4)
  post <- sampleRates(f$variants, shuffled(f$x), prior = prior, iterations = 230, burnIn = 30,
                      thin = 4, start = c(0.7, 0.2), root = c(2, 3), seed = 5, method = "gibbs")
  trace <- post$chains[[1]]
  expect_identical(names(trace), c("iteration", "tree", "logPosterior", "rate0to1", "rate1to0",
                                   "count0to1", "count1to0", "time0", "time1"))
  expect_identical(nrow(trace), 50L)
  expect_identical(trace$iteration, seq(30L, by = 4L, length.out = 50))
  expect_identical(unname(as.matrix(trace)), expected)
  # Run in chunks of 7 iterations the chain is the same chain.
  data <- morvathen:::.gibbsData(sample, list(tipStateMatrix = tips), c(0.4, 0.6),
                                 c(2, 3, 1.5, 1))
  chunked <- morvathen:::.runChain(data, c(0.7, 0.2), 230L, 30L, 4L, seed = 5, chunkSize = 7L)
  expect_identical(chunked$trace, trace)
  set.seed(5)
  whole <- entryGibbs(sample, tips, c(0.4, 0.6), c(0.7, 0.2), prior, 230, 0, 1)
  expect_identical(unname(chunked$lastRates), whole[230, 4:5])
  expect_identical(chunked$rngState, .Random.seed)
})

test_that("runs reproduce from a seed or a saved stream, and record floor((iterations - burnIn) / thin) rows", {
  requireEntry("morvathen_twoStatePhyloGibbsSampler")
  f <- gibbsFixture()
  a <- sampleRates(f$trees, f$x, iterations = 103, burnIn = 10, thin = 5, seed = 42)
  b <- sampleRates(f$trees, f$x, iterations = 103, burnIn = 10, thin = 5, seed = 42)
  expect_identical(a$chains, b$chains)
  expect_identical(nrow(a$chains[[1]]), 18L)
  expect_identical(max(a$chains[[1]]$iteration), 95L)
  set.seed(8)
  saved <- .Random.seed
  c1 <- sampleRates(f$trees, f$x, iterations = 50, burnIn = 0, thin = 1)
  c2 <- sampleRates(f$trees, f$x, iterations = 50, burnIn = 0, thin = 1, seed = saved)
  expect_identical(c1$chains, c2$chains)
  # One tree is a sample of one; every iteration uses it.
  one <- sampleRates(f$trees[[1]], f$x, iterations = 40, burnIn = 0, thin = 2, seed = 1)
  expect_true(all(one$chains[[1]]$tree == 1L))
  expect_identical(one$nTrees, 1L)
})

test_that("a stationary root is taken at the starting rates, and priors are read in order", { muffled({
  requireEntry("morvathen_twoStatePhyloGibbsSampler")
  f <- gibbsFixture()
  post <- sampleRates(f$trees, f$x, prior = c(shape0to1 = 2, rate0to1 = 4, shape1to0 = 3,
                                                rate1to0 = 1),
                      iterations = 20, burnIn = 0, thin = 1, start = c(0.3, 0.9),
                      root = "stationary", seed = 1)
  expect_equal(post$rootDistribution, c(0.75, 0.25))
  expect_identical(post$prior, c(shape0to1 = 2, rate0to1 = 4, shape1to0 = 3, rate1to0 = 1))
  defaults <- sampleRates(f$trees, f$x, prior = c(shape = 2, rate = 4), iterations = 20,
                          burnIn = 0, thin = 1, seed = 1)
  expect_identical(defaults$prior, c(shape0to1 = 2, rate0to1 = 4, shape1to0 = 2, rate1to0 = 4))
  # By default the chain starts at the ML rates of the first tree.
  expect_equal(defaults$start, coef(fitTwoState(f$trees[[1]], f$x)), tolerance = 1e-4)
  expect_output(print(post), "stationary distribution \\(p0 = 0.75\\) at the starting rates")
}) })

test_that("the posterior mean over a tree sample lies near the ML estimate", {
  requireEntry("morvathen_twoStatePhyloGibbsSampler")
  set.seed(2024)
  tree <- ape::rtree(2000)
  x <- simulateTraitR(tree, c(0.1, 0.25))
  fit <- fitTwoState(tree, x)
  jitter <- function(tr, sd) {
    tr$edge.length <- tr$edge.length * exp(stats::rnorm(length(tr$edge.length), sd = sd))
    tr
  }
  trees <- c(tree, jitter(tree, 0.05), jitter(tree, 0.05))
  post <- sampleRates(trees, x, prior = c(shape = 1, rate = 0.1), iterations = 1200,
                      burnIn = 200, thin = 2, start = coef(fit), seed = 3)
  means <- colMeans(post$chains[[1]][, c("rate0to1", "rate1to0")])
  expect_true(all(abs(means - coef(fit)) < 2 * fit$se))
  expect_true(all(table(post$chains[[1]]$tree) > 100))
})

test_that("as.mcmc, summary and plot work on the sample", { muffled({
  requireEntry("morvathen_twoStatePhyloGibbsSampler")
  f <- gibbsFixture()
  post <- sampleRates(f$trees, f$x, iterations = 400, burnIn = 100, thin = 3, seed = 9)
  chain <- coda::as.mcmc(post)
  expect_s3_class(chain, "mcmc")
  expect_identical(colnames(chain), c("rate0to1", "rate1to0"))
  expect_identical(coda::mcpar(chain), c(100, 397, 3))
  expect_identical(unname(as.numeric(chain[, "rate1to0"])), post$chains[[1]]$rate1to0)
  all <- coda::as.mcmc(post, vars = c("logPosterior", "count0to1"))
  expect_identical(colnames(all), c("logPosterior", "count0to1"))
  expect_error(coda::as.mcmc(post, vars = "rate"), "`vars` names columns that the trace does not have")
  s <- summary(post)
  stats <- s$statistics
  expect_identical(rownames(stats), c("rate0to1", "rate1to0", "count0to1", "count1to0"))
  expect_equal(stats["rate0to1", "mean"], mean(post$chains[[1]]$rate0to1))
  expect_equal(stats["rate1to0", "sd"], sd(post$chains[[1]]$rate1to0))
  expect_equal(stats["rate0to1", "50%"], unname(median(post$chains[[1]]$rate0to1)))
  expect_equal(stats$ess, unname(coda::effectiveSize(coda::as.mcmc(post, vars = rownames(stats)))))
  expect_equal(sum(s$treeUse), 100)
  expect_output(print(s), "effective sample size")
  expect_output(print(post), "Sample of the two rates over 3 trees of 25 tips")
  expect_output(print(post), "acceptance after the burn-in: random walk 0\\.")
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(post))
}) })
