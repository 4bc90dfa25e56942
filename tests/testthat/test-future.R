# cluster = "future": the work of every call that splits it, as futures of
# the user's plan, gives the results of one session and of a parallel
# cluster, bit for bit; progress comes from the workers through progressr.

skip_on_cran()
skip_if_not_installed("future")
skip_if_not_installed("future.callr")

futureTrees <- exampleTrees[1:4]
futureRates <- c(0.5, 0.8)

# A result without what records the call (the call, the threads it used).
bare <- function(x) {
  attr(x, "call") <- NULL
  attr(x, "threads") <- NULL
  if (is.list(x) && !is.data.frame(x)) {
    if (!is.null(names(x))) x[["call"]] <- NULL
    for (i in seq_along(x)) if (!is.null(x[[i]])) x[[i]] <- bare(x[[i]])
  }
  x
}

# Every function that splits its work, each a function of `cluster`.
futureCases <- local({
  chains <- function(cluster) {
    sampleRates(futureTrees, exampleTrait, iterations = 400, burnIn = 100, thin = 10,
                chains = 3, seed = 11, progress = FALSE, cluster = cluster)
  }
  grid <- function(cluster) {
    posteriorRates(futureTrees[1:3], exampleTrait, maxEvaluations = 1000,
                   treeWeights = "evidence", cluster = cluster)
  }
  draws <- chains(NULL)
  nodes <- suppressWarnings(grid(NULL))
  top <- order(-nodes$grid$weight)[1:10]
  nodes$grid <- nodes$grid[top, ]
  nodes$gridByTree <- nodes$gridByTree[top, ]
  list(
    logLik = function(cluster) {
      twoStateLogLik(futureTrees, exampleTrait, futureRates, root = "stationary",
                     cluster = cluster)
    },
    fitzjohn = function(cluster) {
      twoStateLogLik(futureTrees, exampleTrait, futureRates, root = "fitzjohn", cluster = cluster)
    },
    ancestral = function(cluster) {
      ancestralStates(futureTrees, exampleTrait, futureRates, root = c(0.3, 0.7),
                      cluster = cluster)
    },
    branches = function(cluster) {
      branchStateProbabilities(futureTrees, exampleTrait, futureRates, points = 3,
                               cluster = cluster)
    },
    fits = function(cluster) fitTwoState(futureTrees, exampleTrait, cluster = cluster),
    counts = function(cluster) {
      countTransitions(futureTrees, exampleTrait, futureRates, progress = FALSE,
                       cluster = cluster)
    },
    grid = grid,
    chains = chains,
    countsOfDraws = function(cluster) {
      countTransitions(draws, trees = futureTrees, x = exampleTrait, maxCount = 30,
                       progress = FALSE, cluster = cluster)
    },
    countsOfGrid = function(cluster) {
      countTransitions(nodes, trees = futureTrees[1:3], x = exampleTrait, maxCount = 30,
                       progress = FALSE, cluster = cluster)
    }
  )
})

# A call's result and the warnings it gave (a future that changed the random
# state of its worker would add one).
outcome <- function(run, cluster) {
  warnings <- character(0)
  value <- withCallingHandlers(bare(run(cluster)), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = warnings)
}

test_that("every split call gives the same results in this session, on a parallel cluster and on future plans", {
  local <- lapply(futureCases, outcome, cluster = NULL)
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  for (name in names(futureCases)) {
    expect_identical(outcome(futureCases[[name]], cl), local[[name]],
                     label = paste(name, "cluster"))
  }
  before <- get0(".Random.seed", envir = globalenv())
  plans <- list(multisession = quote(future::plan(future::multisession, workers = 2L)),
                callr = quote(future::plan(future.callr::callr, workers = 2L)),
                sequential = quote(future::plan(future::sequential)))
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  for (plan in names(plans)) {
    eval(plans[[plan]])
    for (name in names(futureCases)) {
      expect_identical(outcome(futureCases[[name]], "future"), local[[name]],
                       label = paste(name, plan))
    }
  }
  # This session's random state is untouched, sequential futures included.
  expect_identical(get0(".Random.seed", envir = globalenv()), before)
})

test_that("the option makes the plan the default, FALSE overrides it, and wrong values are refused", {
  withr::local_options(morvathen.cluster = "future")
  expect_s3_class(morvathen:::.checkCluster(NULL), "morvathenFuture")
  expect_null(morvathen:::.checkCluster(FALSE))
  withr::with_options(list(morvathen.cluster = NULL), expect_null(morvathen:::.checkCluster(NULL)))
  # no threads per worker unless asked for
  expect_identical(morvathen:::.checkThreads(NULL, morvathen:::.checkCluster(NULL)), 1L)
  withr::local_options(morvathen.cluster = "futures")
  cases <- list(
    option = list(expr = quote(twoStateLogLik(futureTrees, exampleTrait, futureRates)),
                  message = paste0("`options\\(morvathen.cluster\\)` must be NULL or a cluster made ",
                                   "by parallel::makeCluster\\(\\), \"future\" .* not \"futures\"")),
    argument = list(expr = quote(countTransitions(futureTrees, exampleTrait, futureRates,
                                                  cluster = 2)),
                    message = "`cluster` must be NULL .* or FALSE for none, not <numeric>"),
    chains = list(expr = quote(sampleRates(futureTrees, exampleTrait, chains = 2,
                                           cluster = c("future", "future"))),
                  message = "`cluster` must be NULL .* not <character>"),
    missing = list(expr = quote(morvathen:::.needFuture("cluster", c("future", "notAPackage0"))),
                   message = paste0("`cluster` is \"future\", which runs the work on the workers ",
                                    "of future::plan\\(\\) and needs package notAPackage0: ",
                                    "install it with install.packages\\(\"notAPackage0\"\\)"))
  )
  for (name in names(cases)) {
    expect_error(eval(cases[[name]]$expr), cases[[name]]$message, class = "morvathenInputError",
                 label = name)
  }
})

test_that("the workers signal progress through progressr, and the bar in this session follows it", {
  skip_if_not_installed("progressr")
  withr::local_options(progressr.enable = TRUE, morvathen.progressAfter = 0)
  old <- future::plan(future::multisession, workers = 2L)
  on.exit(future::plan(old), add = TRUE)
  # The updates of each call: their amounts and whether they came from
  # another R session than this one.
  updates <- function(expr) {
    seen <- list()
    value <- withCallingHandlers(expr, progression = function(cond) {
      if (identical(cond$type, "update")) {
        seen[[length(seen) + 1L]] <<- c(amount = cond$amount,
                                        remote = !identical(cond$session_uuid,
                                                            cond$owner_session_uuid))
      }
    })
    list(value = value, seen = do.call(rbind, seen))
  }
  trees <- exampleTrees[1:6]
  bar <- NULL
  counts <- updates(bar <- capture.output(
    res <- countTransitions(trees, exampleTrait, futureRates, maxCount = 25, progress = TRUE,
                            cluster = "future"), type = "message"))
  # the check of the tips (6 trees) and the counts (6 trees), all from workers
  expect_identical(sum(counts$seen[, "amount"]), 12)
  expect_true(all(counts$seen[, "remote"] == 1))
  expect_match(paste(bar, collapse = ""), "100%")
  expect_identical(res, countTransitions(trees, exampleTrait, futureRates, maxCount = 25,
                                         progress = FALSE))
  # Chains report their iterations as they go, chunk by chunk.
  chains <- updates(sampleRates(futureTrees, exampleTrait, iterations = 2000, burnIn = 100,
                                chains = 2, seed = 5, progress = FALSE, cluster = "future"))
  expect_identical(sum(chains$seen[, "amount"]), 4000)
  expect_gt(nrow(chains$seen), 2L)
  expect_identical(bare(chains$value),
                   bare(sampleRates(futureTrees, exampleTrait, iterations = 2000, burnIn = 100,
                                    chains = 2, seed = 5, progress = FALSE)))
})
