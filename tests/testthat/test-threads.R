# Threads and clusters over the trees of a sample: the results of every
# thread count and of a cluster are those of the trees one by one, bit for
# bit; errors and interrupts reach R once.

# A sample of coalescent trees (each with its own node numbering) and a trait
# simulated on the first.
threadFixture <- function(nTrees = 24L, nTips = 60L, seed = 1) {
  trees <- lapply(seq_len(nTrees), function(i) coalTree(nTips, seed + i, height = 2))
  saved <- .Random.seed_safe()
  on.exit(restoreSeed(saved))
  set.seed(seed)
  labels <- trees[[1]]$tip.label
  trees <- lapply(trees, function(t) {
    t$tip.label <- sample(labels, length(labels))
    t
  })
  class(trees) <- "multiPhylo"
  x <- stats::setNames(stats::rbinom(nTips, 1, 0.4), labels)
  x[sample(nTips, 3)] <- NA
  list(trees = trees, x = x)
}

# A fixture whose tree `bad` cannot carry the trait: two tips in different
# states joined by branches of length 0.
impossibleFixture <- function(bad, nTrees = 8L) {
  f <- threadFixture(nTrees, 30L, seed = 5)
  tree <- f$trees[[bad]]
  tipChildren <- table(tree$edge[tree$edge[, 2L] <= 30L, 1L])
  parent <- as.integer(names(tipChildren)[tipChildren == 2L][1L])
  cherry <- which(tree$edge[, 1L] == parent)
  tree$edge.length[cherry] <- 0
  f$x[tree$tip.label[tree$edge[cherry, 2L]]] <- c(0, 1)
  f$trees[[bad]] <- tree
  f
}

test_that("every thread count and a cluster give the trees' own results, bit for bit", {
  skip_on_cran()
  f <- threadFixture()
  rates <- c(0.4, 0.7)
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  runs <- list(
    logLik = function(...) twoStateLogLik(f$trees, f$x, rates, root = "stationary", ...),
    counts = function(...) countTransitions(f$trees, f$x, rates, type = "1to0", ...),
    averaged = function(...) countTransitions(f$trees, f$x, rates, mode = "joint",
                                              average = TRUE, ...),
    prior = function(...) countTransitions(f$trees, NULL, rates, mode = "prior", maxCount = 30,
                                           ...),
    ancestral = function(...) ancestralStates(f$trees, f$x, rates, root = c(0.3, 0.7), ...),
    fitzjohn = function(...) twoStateLogLik(f$trees, f$x, rates, root = "fitzjohn", ...),
    branches = function(...) branchStateProbabilities(f$trees, f$x, rates, points = 4, ...),
    logLikFunction = function(threads, cluster = NULL) {
      makeTwoStateLogLik(f$trees, f$x, root = "stationary", threads = threads)(rates, TRUE)
    }
  )
  one <- lapply(runs, function(run) run(threads = 1))
  for (name in names(runs)) {
    for (threads in c(2L, 4L)) {
      expect_identical(runs[[name]](threads = threads), one[[name]], label = paste(name, threads))
    }
    if (name == "logLikFunction") next
    expect_identical(runs[[name]](cluster = cl), one[[name]], label = paste(name, "cluster"))
  }
  # A cluster with threads on its workers, and more workers than trees.
  expect_identical(runs$counts(cluster = cl, threads = 2), one$counts)
  expect_identical(twoStateLogLik(f$trees[1], f$x, rates, root = "stationary", cluster = cl),
                   one$logLik[1])

  # The trees one by one, through the single-tree code.
  perTree <- lapply(seq_along(f$trees), function(i) f$trees[[i]])
  expect_identical(one$logLik, vapply(perTree, twoStateLogLik, 0, x = f$x, rates = rates,
                                      root = "stationary"))
  for (i in c(1L, 13L, 24L)) {
    expect_identical(one$ancestral[[i]],
                     ancestralStates(perTree[[i]], f$x, rates, root = c(0.3, 0.7)))
    single <- countTransitions(perTree[[i]], f$x, rates, type = "1to0",
                               maxCount = attr(one$counts, "maxCount"))
    expect_identical(one$counts$logProbability[one$counts$tree == i], single$logProbability)
  }
  # (another implementation of the same likelihood)
  expect_equal(as.numeric(one$logLikFunction), one$logLik, tolerance = 1e-12)
  expect_identical(one$fitzjohn, vapply(perTree, twoStateLogLik, 0, x = f$x, rates = rates,
                                        root = "fitzjohn"))
  expect_identical(one$branches[[7]], branchStateProbabilities(perTree[[7]], f$x, rates,
                                                               points = 4))
  expect_s3_class(one$branches, "branchStateProbabilitiesList")
  expect_s3_class(one$ancestral, "ancestralStatesList")
  table <- summary(one$ancestral)
  expect_identical(table$logLik, vapply(one$ancestral, `[[`, 0, "logLik"))
  expect_equal(table$time0 + table$time1,
               vapply(perTree, function(t) sum(t$edge.length), 0))
  expect_output(print(one$ancestral), "on 24 trees")
})

test_that("tips of uncertain state go through the same threaded code", {
  skip_on_cran()
  f <- threadFixture(6L, 40L, seed = 2)
  w <- cbind(`0` = as.numeric(f$x %in% 0), `1` = as.numeric(f$x %in% 1))
  rownames(w) <- names(f$x)
  w[is.na(f$x), ] <- 1
  w[1:5, ] <- cbind(c(0.9, 0.2, 0.5, 1, 0.3), c(0.1, 0.8, 0.5, 0.25, 0.7))
  rates <- c(0.6, 0.9)
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  runs <- list(
    logLik = function(...) twoStateLogLik(f$trees, w, rates, ...),
    counts = function(...) countTransitions(f$trees, w, rates, progress = FALSE, ...),
    ancestral = function(...) ancestralStates(f$trees, w, rates, root = "fitzjohn", ...),
    branches = function(...) branchStateProbabilities(f$trees, w, rates, points = 3, ...)
  )
  for (name in names(runs)) {
    one <- runs[[name]](threads = 1)
    expect_identical(runs[[name]](threads = 3), one, label = name)
    expect_identical(runs[[name]](cluster = cl), one, label = paste(name, "cluster"))
    # Tree 4 on its own.
    single <- switch(name,
      logLik = twoStateLogLik(f$trees[[4]], w, rates),
      counts = countTransitions(f$trees[[4]], w, rates, progress = FALSE,
                                maxCount = attr(one, "maxCount"))$logProbability,
      ancestral = ancestralStates(f$trees[[4]], w, rates, root = "fitzjohn"),
      branches = branchStateProbabilities(f$trees[[4]], w, rates, points = 3))
    mine <- switch(name, logLik = one[4], counts = one$logProbability[one$tree == 4],
                   one[[4]])
    expect_identical(mine, single, label = paste(name, "tree 4"))
  }
})

test_that("an impossible tree is one error naming it, from every thread count and a cluster", {
  skip_on_cran()
  f <- impossibleFixture(bad = 6L)
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  calls <- list(
    counts = quote(countTransitions(f$trees, f$x, c(0.5, 1), threads = threads,
                                    cluster = cluster)),
    ancestral = quote(ancestralStates(f$trees, f$x, c(0.5, 1), threads = threads,
                                      cluster = cluster))
  )
  for (name in names(calls)) {
    for (setting in list(list(1L, NULL), list(2L, NULL), list(4L, NULL), list(NULL, cl))) {
      threads <- setting[[1]]
      cluster <- setting[[2]]
      err <- tryCatch(eval(calls[[name]]), error = identity)
      expect_s3_class(err, "morvathenInputError")
      expect_match(conditionMessage(err), "probability 0 on tree 6 of `tree`", fixed = TRUE)
    }
  }
  # The log-likelihood of that tree is -Inf, the others' are finite.
  ll <- twoStateLogLik(f$trees, f$x, c(0.5, 1), threads = 4)
  expect_identical(which(!is.finite(ll)), 6L)
  expect_identical(ll[6], -Inf)
})

test_that("a failure in the core is the error of the first failing tree, whatever the threads", {
  f <- threadFixture(12L, 40L)
  sample <- morvathen:::.coreTreeSample(f$trees)
  states <- morvathen:::.coreTraitSample(f$x, sample)$tipStateMatrix
  # Tip states outside 0, 1, -1 in trees 4 and 9.
  states[2, 4] <- 7L
  states[5, 9] <- 3L
  data <- morvathen:::.cellData(sample, states)
  cells <- morvathen:::.cells(seq_len(12L), c(0.5, 1), c(0.5, 0.5))
  extra <- list(maxCount = 20L, mode = "posterior", countZeroToOne = TRUE)
  for (kind in c("logLik", "ancestral", "counts")) {
    errors <- lapply(c(1L, 3L, 8L), function(threads) {
      tryCatch(morvathen:::.cellCall(kind, data, cells, threads, extra), error = identity)
    })
    for (err in errors[-1]) {
      expect_identical(class(err), class(errors[[1]]))
      expect_identical(conditionMessage(err), conditionMessage(errors[[1]]))
    }
    if (kind != "logLik") {
      # The core's own errors name the tree (the log-likelihood's is the
      # matrix library's bounds error, as for one tree).
      expect_s3_class(errors[[1]], "Rcpp::exception")
      expect_match(conditionMessage(errors[[1]]),
                   "^tree 4: (tipStates\\[2\\] = 7|tip state 2 is 7)", label = kind)
    }
  }
  # An index outside the sample keeps its class.
  err <- tryCatch(morvathen:::.cellCall("logLik", data, morvathen:::.cells(13L, c(1, 1),
                                                                           c(0.5, 0.5)), 2L),
                  error = identity)
  expect_s3_class(err, "Rcpp::index_out_of_bounds")
})

test_that("threads come from the argument, the option or the machine, and 1 under check", {
  f <- threadFixture(3L, 20L)
  withOption <- function(value, code) {
    old <- options(morvathen.threads = value)
    on.exit(options(old))
    code
  }
  withEnv <- function(vars, code) {
    old <- Sys.getenv(names(vars), unset = NA, names = TRUE)
    do.call(Sys.setenv, as.list(vars))
    on.exit({
      for (v in names(vars)) if (is.na(old[[v]])) Sys.unsetenv(v) else
        do.call(Sys.setenv, stats::setNames(list(old[[v]]), v))
    })
    code
  }
  expect_identical(withOption(3, morvathen:::.checkThreads(NULL)), 3L)
  expect_identical(withOption(NULL, morvathen:::.checkThreads(NULL)), defaultThreads())
  expect_identical(morvathen:::.checkThreads(NULL, cluster = list()), 1L)
  expect_identical(morvathen:::.checkThreads(5), 5L)
  for (vars in list(c(`_R_CHECK_LIMIT_CORES_` = "TRUE"), c(`_R_CHECK_LIMIT_CORES_` = "warn"),
                    c(`_R_CHECK_PACKAGE_NAME_` = "morvathen"))) {
    expect_identical(withEnv(vars, defaultThreads()), 1L)
  }
  n <- withEnv(c(`_R_CHECK_LIMIT_CORES_` = "false", `_R_CHECK_PACKAGE_NAME_` = ""),
               defaultThreads())
  expect_true(n >= 1L && n <= max(1L, parallel::detectCores()))

  expectInputErrors(list(
    zero = list(expr = quote(twoStateLogLik(f$trees, f$x, c(1, 1), threads = 0)),
                message = "`threads` must be a whole number of threads, 1 or more"),
    fraction = list(expr = quote(countTransitions(f$trees, f$x, c(1, 1), threads = 1.5)),
                    message = "`threads` must be a whole number"),
    text = list(expr = quote(ancestralStates(f$trees, f$x, c(1, 1), threads = "4")),
                message = "`threads` must be a whole number"),
    option = list(expr = quote(withOption(-1, twoStateLogLik(f$trees, f$x, c(1, 1)))),
                  message = "`options\\(morvathen.threads\\)` must be a whole number"),
    cluster = list(expr = quote(twoStateLogLik(f$trees, f$x, c(1, 1), cluster = 2)),
                   message = "`cluster` must be NULL or a cluster made by parallel::makeCluster")
  ))
})

test_that("an interrupt stops all threads at once and the session works on", {
  skip_on_cran()
  skip_on_os("windows")
  dir <- tempfile("threads")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  status <- file.path(dir, "status")
  script <- file.path(dir, "child.R")
  writeLines(sprintf('
.libPaths(%s)
suppressPackageStartupMessages(library(morvathen))
say <- function(...) cat(paste(...), "\\n", file = %s, append = TRUE)
say("pid", Sys.getpid())
set.seed(1)
big <- ape::rmtree(8, 6000)
y <- setNames(rbinom(6000, 1, 0.5), big[[1]]$tip.label)
trees <- exampleTrees[1:8]
x <- exampleTrait
tryCatch({
  say("ready")
  started <- Sys.time()
  countTransitions(big, y, c(30, 30), threads = 4)
  say("finished")
}, interrupt = function(e) say("interrupted", round(as.numeric(Sys.time() - started, units = "secs"), 2)))
small <- countTransitions(trees, x, c(0.5, 1), maxCount = 30, threads = 4)
say("works", identical(small, countTransitions(trees, x, c(0.5, 1), maxCount = 30, threads = 1)))
say("done")
', paste(deparse(.libPaths()), collapse = ""), deparse(status)), script)
  log <- file.path(dir, "log")
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)), stdout = log,
          stderr = log, wait = FALSE)
  waitLines <- function(pattern, timeout = 60) {
    end <- Sys.time() + timeout
    repeat {
      lines <- if (file.exists(status)) trimws(readLines(status, warn = FALSE)) else character(0)
      if (any(grepl(pattern, lines))) return(lines)
      if (Sys.time() > end) return(NULL)
      Sys.sleep(0.05)
    }
  }
  lines <- waitLines("^ready$")
  expect_false(is.null(lines), info = "the child did not start")
  if (is.null(lines)) return()
  pid <- as.integer(sub("^pid ", "", grep("^pid ", lines, value = TRUE)))
  on.exit(if (!any(grepl("^done", readLines(status)))) tools::pskill(pid, tools::SIGKILL),
          add = TRUE, after = FALSE)
  Sys.sleep(2)
  tools::pskill(pid, tools::SIGINT)
  lines <- waitLines("^done$")
  expect_false(is.null(lines), info = paste(readLines(log), collapse = "\n"))
  results <- paste(lines, collapse = "\n")
  expect_match(results, "interrupted")
  expect_no_match(results, "finished", fixed = TRUE)
  expect_match(results, "works TRUE", fixed = TRUE)
  # Stopped within a few seconds of the signal, not at the end of the run.
  elapsed <- as.numeric(sub(".*interrupted ([0-9.]+).*", "\\1", results))
  expect_lt(elapsed, 10)
})

test_that("the kept worker threads serve forked children, unloading and reloading", {
  skip_on_cran()
  skip_on_os("windows")
  dir <- tempfile("pool")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  status <- file.path(dir, "status")
  script <- file.path(dir, "child.R")
  # The parent's pool exists when it forks: a child that handed its loop to
  # the parent's workers (threads it does not have) would wait for ever.
  writeLines(sprintf('
.libPaths(%s)
suppressPackageStartupMessages(library(morvathen))
say <- function(...) cat(paste(...), "\\n", file = %s, append = TRUE)
trees <- exampleTrees[1:8]
rates <- c(0.5, 1)
one <- twoStateLogLik(trees, exampleTrait, rates, threads = 1)
say("parent", identical(twoStateLogLik(trees, exampleTrait, rates, threads = 4), one))
kids <- parallel::mclapply(1:2, function(i) {
  list(twoStateLogLik(trees, exampleTrait, rates, threads = 4),
       twoStateLogLik(trees, exampleTrait, rates, threads = 3))
}, mc.cores = 2)
say("forked", identical(kids, rep(list(list(one, one)), 2)))
say("again", identical(twoStateLogLik(trees, exampleTrait, rates, threads = 4), one))
unloadNamespace("morvathen")
say("unloaded", !"morvathen" %%in%% names(getLoadedDLLs()))
suppressPackageStartupMessages(library(morvathen))
say("reloaded", identical(twoStateLogLik(trees, exampleTrait, rates, threads = 4), one))
', paste(deparse(.libPaths()), collapse = ""), deparse(status)), script)
  log <- file.path(dir, "log")
  code <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                  stdout = log, stderr = log, timeout = 120)
  lines <- if (file.exists(status)) trimws(readLines(status, warn = FALSE)) else character(0)
  expect_identical(lines, c("parent TRUE", "forked TRUE", "again TRUE", "unloaded TRUE",
                            "reloaded TRUE"), info = paste(readLines(log), collapse = "\n"))
  # and the session ended (its workers stopped at exit) without hanging
  expect_identical(code, 0L)
})

test_that("the grid of posteriorRates() and the counts over its nodes or a sampler's draws do not depend on threads or a cluster", {
  skip_on_cran()
  f <- threadFixture(3L, 16L, seed = 3)
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  prior <- c(shape = 1, rate = 1)
  # A coarse grid (the quadrature stops early), to keep the counts below short.
  grid <- function(...) {
    suppressWarnings(posteriorRates(f$trees, f$x, prior, maxEvaluations = 1000, ...))
  }
  one <- grid(threads = 1)
  for (other in list(grid(threads = 3), grid(cluster = cl))) {
    expect_identical(other[c("grid", "gridByTree", "logEvidence", "treeLogEvidence")],
                     one[c("grid", "gridByTree", "logEvidence", "treeLogEvidence")])
  }
  # The workers keep the layout for the call: its batches bring rates only
  # (the local copy below has no trees), and the call leaves nothing behind.
  expect_identical(parallel::clusterEvalQ(cl, ls(morvathen:::.gridStore)), list(character(0),
                                                                                 character(0)))
  sample <- morvathen:::.coreTreeSample(f$trees, "trees")
  layout <- morvathen:::.gridLayout(sample, morvathen:::.coreTraitSample(f$x, sample), "equal")
  token <- morvathen:::.clusterShareGrid(cl, layout)
  bare <- list(cluster = cl, clusterToken = token)
  rates <- list(c(0.2, 0.5, 1, 3, 9), c(1, 0.1, 2, 0.4, 5))
  expect_identical(morvathen:::.gridLogLik(bare, rates[[1]], rates[[2]]),
                   morvathen:::.gridLogLik(layout, rates[[1]], rates[[2]]))
  morvathen:::.clusterClearGrid(cl)
  expect_error(morvathen:::.gridLogLik(bare, rates[[1]], rates[[2]]),
               "this worker holds no data for the run")
  counts <- function(post, ...) {
    countTransitions(post, trees = f$trees, x = f$x, maxCount = 40, progress = FALSE, ...)
  }
  # The counts over the 60 heaviest nodes of the grid.
  top <- order(-one$grid$weight)[1:60]
  few <- one
  few$grid <- one$grid[top, ]
  few$gridByTree <- one$gridByTree[top, ]
  fromGrid <- counts(few, threads = 1)
  expect_identical(counts(few, threads = 4), fromGrid)
  expect_identical(counts(few, cluster = cl), fromGrid)
  chains <- sampleRates(f$trees, f$x, prior, iterations = 300, burnIn = 100, thin = 10,
                        seed = 4, progress = FALSE)
  fromDraws <- counts(chains, threads = 1)
  expect_identical(counts(chains, threads = 4), fromDraws)
  expect_identical(counts(chains, cluster = cl), fromDraws)
})
