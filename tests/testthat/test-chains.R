# Several chains, their random streams, clusters, and the chunks of a run.

test_that("a run cut into chunks is the run of one call", {
  f <- chainFixture()
  set.seed(21)
  whole <- chainEntry(f, 1700, 130, 7)
  after <- .Random.seed
  # Default chunks (500 iterations: four calls, the last one short) ...
  post <- chainRun(f, 1700, 130, 7, seed = 21)
  expect_identical(unname(as.matrix(post$chains[[1]])), whole)
  expect_identical(.Random.seed, after)
  # ... and chunks that cut the burn-in and the thinning anywhere.
  for (size in c(1L, 7L, 129L, 131L, 1699L)) {
    run <- morvathen:::.runChain(f$data, f$start, 1700L, 130L, 7L, seed = 21,
                                 chunkSize = size)
    expect_identical(unname(as.matrix(run$trace)), whole, info = size)
    expect_identical(run$rngState, after, info = size)
  }
  # Chunks stay large enough for their cost to vanish: 1% of the run, at
  # least 500 iterations and twice the number of trees.
  sizes <- c(morvathen:::.chunkSize(300, 25), morvathen:::.chunkSize(2e4, 25),
             morvathen:::.chunkSize(2e6, 25), morvathen:::.chunkSize(1e9, 25),
             morvathen:::.chunkSize(2e4, 5000))
  expect_identical(sizes, c(300L, 500L, 20000L, 100000L, 10000L))
})

test_that("several chains run on L'Ecuyer streams from the seed, and leave R's random state alone", {
  f <- chainFixture()
  withSavedRandomState({
    RNGkind("Knuth-TAOCP-2002", "Box-Muller")
    set.seed(3)
    before <- randomState()
    post <- chainRun(f, 900, 100, 4, chains = 3, seed = 11)
    expect_identical(randomState(), before)
    # Stream 1 is set.seed(11) under L'Ecuyer-CMRG, the others follow it.
    RNGkind("L'Ecuyer-CMRG", "Inversion", "Rejection")
    set.seed(11)
    streams <- list(.Random.seed)
    for (k in 2:3) streams[[k]] <- parallel::nextRNGStream(streams[[k - 1L]])
    expect_identical(post$streams, streams)
    # Chain 1 starts at `start`, the others spread around it.
    expect_identical(unname(post$starts[1, ]), f$start)
    expect_true(all(apply(abs(sweep(log(post$starts[-1, ]), 2, log(f$start))), 1, max) > log(2)))
    for (k in 1:3) {
      assign(".Random.seed", streams[[k]], envir = globalenv())
      expect_identical(unname(as.matrix(post$chains[[k]])),
                       chainEntry(f, 900, 100, 4, start = post$starts[k, ]), info = k)
    }
    expect_false(identical(post$chains[[1]]$rate0to1, post$chains[[2]]$rate0to1))
    # One chain from a saved stream and its starting point repeats that chain.
    second <- f
    second$start <- unname(post$starts[2, ])
    again <- chainRun(second, 900, 100, 4, seed = post$streams[[2]])
    expect_identical(again$chains[[1]], post$chains[[2]])
    # Without a seed, one sample.int() call of the session's stream seeds the
    # streams; nothing else of the session's state changes.
    RNGkind("Mersenne-Twister", "Inversion", "Rejection")
    set.seed(4)
    base <- sample.int(.Machine$integer.max, 1L)
    expected <- randomState()
    set.seed(4)
    drawn <- chainRun(f, 300, 0, 3, chains = 2)
    expect_identical(randomState(), expected)
    expect_identical(drawn$chains, chainRun(f, 300, 0, 3, chains = 2, seed = base)$chains)
    # A session without a random state has none afterwards.
    rm(".Random.seed", envir = globalenv())
    invisible(chainRun(f, 300, 0, 3, chains = 2, seed = 1))
    expect_false(exists(".Random.seed", envir = globalenv()))
  })
})

test_that("chains on a cluster are the chains of a run without it; the summary diagnoses them", { muffled({
  f <- chainFixture()
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterEvalQ(cl, {
    set.seed(99)
    NULL
  })
  workerState <- parallel::clusterEvalQ(cl, .Random.seed)
  before <- randomState()
  # Three chains on two workers: chain 3 waits for a free worker.
  remote <- chainRun(f, 1400, 200, 3, chains = 3, seed = 8, cluster = cl)
  expect_identical(randomState(), before)
  local <- chainRun(f, 1400, 200, 3, chains = 3, seed = 8)
  expect_identical(remote$chains, local$chains)
  expect_identical(remote$streams, local$streams)
  # The workers' own random state is untouched and the run's data is gone.
  expect_identical(parallel::clusterEvalQ(cl, .Random.seed), workerState)
  expect_identical(unlist(parallel::clusterEvalQ(cl, length(ls(morvathen:::.workerStore)))),
                   c(0L, 0L))
  # One chain on a cluster runs on stream 1.
  one <- chainRun(f, 600, 0, 2, chains = 1, seed = 8, cluster = cl)
  withSavedRandomState(
    expect_identical(one$chains[[1]],
                     chainRun(f, 600, 0, 2, seed = local$streams[[1]])$chains[[1]]))

  chains <- coda::as.mcmc.list(remote)
  expect_s3_class(chains, "mcmc.list")
  expect_length(chains, 3L)
  expect_identical(coda::as.mcmc(remote), chains)
  s <- summary(remote)
  stats <- s$statistics
  vars <- c("rate0to1", "rate1to0", "count0to1", "count1to0")
  all <- coda::as.mcmc.list(remote, vars = vars)
  gelman <- coda::gelman.diag(all, autoburnin = FALSE, multivariate = FALSE)$psrf
  expect_equal(stats$psrf, unname(gelman[, 1]))
  expect_equal(stats$psrfUpper, unname(gelman[, 2]))
  expect_equal(stats$ess, unname(coda::effectiveSize(all)))
  expect_true(all(stats$psrf < 1.1))
  expect_identical(s$samples, 3L * 400L)
  expect_output(print(s), "psrf: potential scale reduction factor")
  expect_output(print(remote), "one L'Ecuyer-CMRG stream per chain")
  # A single chain has neither column, and as.mcmc.list still gives a list.
  single <- chainRun(f, 600, 100, 5, seed = 2)
  expect_null(summary(single)$statistics$psrf)
  expect_s3_class(coda::as.mcmc.list(single), "mcmc.list")
}) })

test_that("the arguments of several chains are checked", {
  f <- chainFixture(2L)
  mt <- withSavedRandomState({
    RNGkind("Mersenne-Twister")
    set.seed(1)
    .Random.seed
  })
  expectInputErrors(list(
    chains = list(expr = quote(chainRun(f, 100, 0, 1, chains = 0)),
                  message = "`chains` must be 1 or more"),
    chainsWhole = list(expr = quote(chainRun(f, 100, 0, 1, chains = 1.5)),
                       message = "`chains` must be a single whole number"),
    cluster = list(expr = quote(chainRun(f, 100, 0, 1, chains = 2, cluster = "localhost")),
                   message = "`cluster` must be NULL or a cluster made by parallel::makeCluster()"),
    progress = list(expr = quote(chainRun(f, 100, 0, 1, progress = NA)),
                    message = "`progress` must be TRUE or FALSE"),
    seed = list(expr = quote(chainRun(f, 100, 0, 1, chains = 2, seed = mt)),
                message = "`seed` holds a saved random state of another generator than L'Ecuyer-CMRG")
  ))
})
