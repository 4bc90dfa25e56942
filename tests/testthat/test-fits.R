# fitTwoState() over a tree sample: one fit per tree, on threads or a cluster.

# Real dated data: the bonyfish tree with its branch lengths perturbed
# (log-normal, sd 0.3), so that the trees of the sample differ.
bonyfishSample <- function(n = 4L, seed = 3L) {
  env <- new.env()
  utils::data("bonyfish.tree", "bonyfish.data", package = "phytools", envir = env)
  x <- stats::setNames(as.integer(env$bonyfish.data$spawning_mode == "pair"),
                       rownames(env$bonyfish.data))
  withr::with_seed(seed, {
    trees <- lapply(seq_len(n), function(i) {
      t <- env$bonyfish.tree
      t$edge.length <- t$edge.length * exp(stats::rnorm(length(t$edge.length), 0, 0.3))
      t
    })
  })
  class(trees) <- "multiPhylo"
  list(trees = trees, x = x)
}

# The parts of a fit that do not depend on how it was called.
fitCore <- function(fit) unclass(fit)[setdiff(names(fit), c("call", "tree", "method", "counts",
                                                          "message", "convergence"))]

test_that("each tree's fit is the fit to that tree alone, for every model and root", {
  skip_if_not_installed("phytools")
  fish <- bonyfishSample(5L)
  cases <- list(
    list(data = "fish", root = "equal"),
    list(data = "fish", root = "fitzjohn", model = "ER"),
    list(data = "fish", root = "stationary", fixed = c(rate0to1 = 0.002)),
    list(data = "fish", root = c(0.2, 0.8), fixed = c(rate1to0 = 0)),
    list(data = "example", root = "stationary"),
    list(data = "example", root = "fitzjohn", fixed = c(rate0to1 = 0)),
    list(data = "example", root = "equal", model = "ER", fixed = c(rate1to0 = 0.3)),
    list(data = "weights", root = "fitzjohn")
  )
  # Tips of uncertain state: weights 0.9 / 0.1 for the known tips.
  known <- exampleTrait
  weights <- cbind(ifelse(is.na(known), 0.5, ifelse(known == 0, 0.9, 0.1)), 0)
  weights[, 2] <- 1 - weights[, 1]
  rownames(weights) <- names(known)
  statuses <- character(0)
  for (case in cases) {
    d <- switch(case$data, fish = fish,
                example = list(trees = exampleTrees[1:4], x = exampleTrait),
                weights = list(trees = exampleTrees[5:7], x = weights))
    args <- case[setdiff(names(case), "data")]
    fits <- do.call(fitTwoState, c(list(d$trees, d$x), args, list(threads = 2)))
    info <- paste(case$data, deparse(case$root), case$model, deparse(case$fixed))
    expect_s3_class(fits, "twoStateFits")
    expect_length(fits, length(d$trees))
    for (i in seq_along(d$trees)) {
      one <- do.call(fitTwoState, c(list(d$trees[[i]], d$x), args))
      f <- fits[[i]]
      expect_s3_class(f, "twoStateFit")
      expect_identical(f$status, one$status, info = info)
      expect_lt(abs(f$logLik - one$logLik), 1e-8)
      expect_equal(f$estimates, one$estimates, tolerance = 1e-5, info = info)
      expect_equal(f$se, one$se, tolerance = 1e-3, info = info)
      expect_equal(f$rootDistribution, one$rootDistribution, tolerance = 1e-5, info = info)
      expect_identical(f$dataKey, one$dataKey, info = info)
      expect_equal(twoStateLogLik(d$trees[[i]], d$x, f), f$logLik, tolerance = 1e-12)
      statuses <- c(statuses, f$status)
    }
  }
  # The sample reaches rates on the boundary too (bonyfish tree 5 of this
  # seed has a second, higher maximum with rate1to0 at 0).
  expect_true(all(c("free", "fixed", "at 0") %in% statuses))
})

test_that("the fits are the same, bit for bit, for every thread count and a cluster", {
  skip_on_cran()
  trees <- exampleTrees[1:9]
  runs <- list(ARD = list(root = c(0.3, 0.7)), ER = list(model = "ER"),
               gainOnly = list(fixed = c(rate1to0 = 0), root = "fitzjohn"))
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  for (name in names(runs)) {
    fit <- function(...) {
      lapply(do.call(fitTwoState, c(list(trees, exampleTrait), runs[[name]], list(...))), fitCore)
    }
    one <- fit(threads = 1)
    expect_identical(fit(threads = 2), one, label = paste(name, "2 threads"))
    expect_identical(fit(threads = 4), one, label = paste(name, "4 threads"))
    expect_identical(fit(cluster = cl), one, label = paste(name, "cluster"))
    expect_identical(fit(cluster = cl, threads = 3), one, label = paste(name, "cluster x 3"))
  }
})

test_that("a tree on which the tips are impossible stops the call with one error naming it", {
  trees <- exampleTrees[1:6]
  bad <- trees[[4]]
  cherry <- which(bad$edge[, 2L] <= length(bad$tip.label))
  sibling <- cherry[duplicated(bad$edge[cherry, 1L])][1L]
  pair <- which(bad$edge[, 1L] == bad$edge[sibling, 1L])
  bad$edge.length[pair] <- 0
  x <- exampleTrait
  x[bad$tip.label[bad$edge[pair, 2L]]] <- c(0L, 1L)
  trees[[4]] <- bad
  cl <- NULL
  if (identical(Sys.getenv("NOT_CRAN"), "true")) {
    cl <- parallel::makeCluster(2L)
    on.exit(parallel::stopCluster(cl), add = TRUE)
  }
  for (threads in c(1L, 4L)) {
    expect_error(fitTwoState(trees, x, threads = threads),
                 "probability 0 on tree 4 of `tree` whatever the rates", class = "morvathenInputError")
  }
  if (!is.null(cl)) {
    expect_error(fitTwoState(trees, x, cluster = cl), "probability 0 on tree 4 of `tree`")
  }
  expect_error(fitTwoState(bad, x), "probability 0 on `tree` whatever the rates")
})

test_that("the methods summarise the rates across the trees", {
  fits <- fitTwoState(exampleTrees[1:8], exampleTrait, threads = 2)
  rates <- coef(fits)
  expect_identical(dim(rates), c(8L, 2L))
  expect_identical(colnames(rates), c("rate0to1", "rate1to0"))
  expect_identical(rates[3, ], coef(fits[[3]]))
  ll <- logLik(fits)
  expect_s3_class(ll, "logLik")
  expect_identical(as.numeric(ll), vapply(1:8, function(i) fits[[i]]$logLik, numeric(1)))
  expect_equal(AIC(fits), -2 * as.numeric(ll) + 4)
  s <- summary(fits, probs = c(0.1, 0.9))
  expect_equal(s$rates["rate0to1", "mean"], mean(rates[, 1]))
  expect_equal(s$rates["rate1to0", "sd"], sd(rates[, 2]))
  expect_equal(unname(s$rates["logLik", "90%"]), unname(quantile(as.numeric(ll), 0.9)))
  expect_identical(s$status["free", ], c(rate0to1 = 8L, rate1to0 = 8L))
  df <- as.data.frame(fits)
  expect_identical(nrow(df), 8L)
  expect_identical(df$tree, 1:8)
  expect_identical(df$rate1to0, unname(rates[, 2]))
  sub <- fits[2:3]
  expect_s3_class(sub, "twoStateFits")
  expect_identical(coef(sub), rates[2:3, ])
  out <- capture.output(print(fits))
  expect_match(out[1], "fitted by maximum likelihood to each of 8 trees")
  expect_true(any(grepl("^rate0to1 ", out)))
  expect_true(any(grepl("fits\\[\\[i\\]\\]", out)))
  expect_match(capture.output(print(s))[2], "fitTwoState")
  # A tree's fit works wherever a fit does.
  counts <- countTransitions(exampleTrees[[2]], exampleTrait, fits[[2]])
  expect_identical(counts, countTransitions(exampleTrees[[2]], exampleTrait, coef(fits[[2]])))
  # The fits of a sample are not one pair of rates.
  expect_error(twoStateLogLik(exampleTrees[1:8], exampleTrait, fits),
               "`rates` holds one fit per tree .*rates\\[\\[1\\]\\]", class = "morvathenInputError")
  expect_identical(nrow(compareModels(ARD = fits[[1]],
                                      ER = fitTwoState(exampleTrees[[1]], exampleTrait,
                                                       model = "ER"))), 2L)
})

test_that("the plot shows the rates per tree on log axes, rates at 0 on the lower edge", {
  fits <- fitTwoState(exampleTrees[1:6], exampleTrait, fixed = c(rate1to0 = 0))
  expect_true(all(coef(fits)[, 2] == 0))
  calls <- recordPlotCalls()
  onNullDevice(plot(fits))
  frame <- calls$calls[[1L]]
  expect_identical(frame$log, "y")
  expect_identical(calls$legends, 1L)
  onNullDevice(plot(fitTwoState(exampleTrees[1:4], exampleTrait), type = "scatter",
                    main = "x"))
  expect_identical(calls$calls[[length(calls$calls)]]$log, "xy")
})

test_that("warnings name the trees that saturate or do not converge", {
  expect_warning(fits <- fitTwoState(exampleTrees[1:5], exampleTrait, control = list(maxit = 1)),
                 "the fit did not converge on trees 1, 2, 3, 4 and 5 \\(5 of 5\\).*iteration limit")
  expect_true(all(vapply(fits, function(f) f$convergence, integer(1)) == 1L))
  one <- stats::setNames(rep(1L, 100), names(exampleTrait))
  expect_warning(fitTwoState(exampleTrees[1:3], one), "only one state")
  # Noise on tree 1; on tree 2 the same tips ordered so that the states
  # form two clades.
  tree <- coalTree(200, 3, height = 2)
  noise <- withr::with_seed(5, stats::setNames(rbinom(200, 1, 0.4), tree$tip.label))
  sorted <- tree
  tipsInOrder <- tree$edge[tree$edge[, 2] <= 200, 2]
  sorted$tip.label[tipsInOrder] <- names(sort(noise))
  sample <- c(tree, sorted)
  expect_warning(fits <- fitTwoState(sample, noise, threads = 2),
                 "saturation bound on tree 1: ")
  expect_identical(unname(fits[[1]]$status), c("saturated", "saturated"))
  expect_identical(unname(fits[[2]]$status), c("free", "free"))
  expect_identical(summary(fits)$status["saturated", ], c(rate0to1 = 1L, rate1to0 = 1L))
  expect_output(print(fits), "rate0to1 at the saturation bound on 1 of 2 trees")
  expect_warning(single <- fitTwoState(tree, noise), "saturation bound")
  expect_equal(fits[[2]]$logLik, suppressWarnings(fitTwoState(sorted, noise))$logLik,
               tolerance = 1e-10)
  expect_true(all(is.na(fits[[1]]$se)))
})

test_that("settings that apply to one tree only are refused for a sample", {
  expectInputErrors(list(
    method = list(expr = quote(fitTwoState(exampleTrees[1:2], exampleTrait, method = "BFGS")),
                  message = "`method` chooses the optimiser of a fit to one tree"),
    control = list(expr = quote(fitTwoState(exampleTrees[1:2], exampleTrait,
                                            control = list(reltol = 1e-3))),
                   message = "`control` of the fits to a tree sample takes only `maxit`.*reltol"),
    threads = list(expr = quote(fitTwoState(exampleTrees[1:2], exampleTrait, threads = 0)),
                   message = "`threads` must be a whole number of threads"),
    compare = list(expr = quote(compareModels(ER = fitTwoState(exampleTrees[1:2], exampleTrait,
                                                               model = "ER"),
                                              ARD = fitTwoState(exampleTrees[1:2], exampleTrait))),
                   message = "compared tree by tree, e.g. compareModels\\(ER = er\\[\\[1\\]\\]"),
    compareOne = list(expr = quote(compareModels(fitTwoState(exampleTrees[1:2], exampleTrait))),
                      message = "^compareModels\\(\\) compares fits to one tree")
  ))
})
