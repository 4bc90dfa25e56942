# Every function that splits its work, on a dated tree sample, in this
# session, on a parallel socket cluster and on the multisession and callr
# plans of package future (cluster = "future"): identical results, and the
# time of each call with defaults.
#
# Run from the package root with the package installed, e.g.
#   Rscript -e '.libPaths(c(".lib", .libPaths()))' -e 'source("bench/bench-future.R")'
#
# The sample: phytools' bonyfish tree (spawning mode, 1 = pair spawning;
# about 274 Myr deep) and copies of it with every branch length multiplied
# by exp(N(0, 0.3^2)) (seed 3), as a posterior sample of dated trees would
# vary.  Every plan has 4 workers; this session uses its default threads.
# A call on a plan of futures pays for the futures: on multisession about
# 10 ms a round, on callr (a new R process per future) about half a second,
# and a posteriorRates() run has one round per batch of its quadrature.

options(morvathen.bench.child = TRUE)
source(file.path("bench", "bench-common.R"))
scriptHeader("cluster = \"future\": the same results on every backend")

if (!hasPeer("phytools") || !hasPeer("future") || !hasPeer("future.callr")) {
  cat("skipped: needs phytools, future and future.callr\n")
} else {
  env <- new.env()
  utils::data("bonyfish.tree", "bonyfish.data", package = "phytools", envir = env)
  x <- stats::setNames(as.integer(env$bonyfish.data$spawning_mode == "pair"),
                       rownames(env$bonyfish.data))
  nTrees <- if (benchQuick()) 8L else 40L
  set.seed(3)
  trees <- lapply(seq_len(nTrees), function(i) {
    t <- env$bonyfish.tree
    t$edge.length <- t$edge.length * exp(stats::rnorm(length(t$edge.length), 0, 0.3))
    t
  })
  class(trees) <- "multiPhylo"
  fit <- fitTwoState(trees[[1]], x)
  cat(sprintf("sample: %d trees of %d tips, height %.0f Myr; rates of the fit to tree 1: %s\n\n",
              nTrees, ape::Ntip(trees[[1]]), max(ape::node.depth.edgelength(trees[[1]])),
              paste(signif(coef(fit), 3), collapse = ", ")))
  few <- trees[1:4]
  post <- suppressMessages(sampleRates(few, x, chains = 2, seed = 1, progress = FALSE))
  bare <- function(r) {
    attr(r, "call") <- NULL
    attr(r, "threads") <- NULL
    if (is.list(r) && !is.data.frame(r)) {
      if (!is.null(names(r))) r[["call"]] <- NULL
      for (i in seq_along(r)) if (!is.null(r[[i]])) r[[i]] <- bare(r[[i]])
    }
    r
  }
  cases <- list(
    twoStateLogLik = function(cluster) twoStateLogLik(trees, x, fit, cluster = cluster),
    ancestralStates = function(cluster) ancestralStates(trees, x, fit, cluster = cluster),
    branchStateProbabilities = function(cluster) {
      branchStateProbabilities(trees, x, fit, cluster = cluster)
    },
    fitTwoState = function(cluster) fitTwoState(trees, x, cluster = cluster),
    countTransitions = function(cluster) {
      countTransitions(trees, x, fit, progress = FALSE, cluster = cluster)
    },
    posteriorRates = function(cluster) {
      suppressMessages(posteriorRates(few, x, cluster = cluster))
    },
    "sampleRates (4 chains)" = function(cluster) {
      suppressMessages(sampleRates(few, x, chains = 4, seed = 2, progress = FALSE,
                                   cluster = cluster))
    },
    "countTransitions (draws)" = function(cluster) {
      countTransitions(post, trees = few, x = x, progress = FALSE, cluster = cluster)
    }
  )
  cl <- parallel::makeCluster(4L)
  elapsed <- function(expr) {
    t <- system.time(value <- expr)[["elapsed"]]
    list(value = value, seconds = t)
  }
  rows <- list()
  local <- lapply(cases, function(run) elapsed(bare(run(NULL))))
  invisible(cases$twoStateLogLik(cl))  # loads the package on the workers
  onCluster <- lapply(cases, function(run) elapsed(bare(run(cl))))
  parallel::stopCluster(cl)
  future::plan(future::multisession, workers = 4L)
  invisible(cases$twoStateLogLik("future"))
  onMultisession <- lapply(cases, function(run) elapsed(bare(run("future"))))
  future::plan(future.callr::callr, workers = 4L)
  onCallr <- lapply(cases, function(run) elapsed(bare(run("future"))))
  future::plan(future::sequential)
  table <- data.frame(
    call = names(cases),
    here_s = vapply(local, `[[`, 0, "seconds"),
    cluster_s = vapply(onCluster, `[[`, 0, "seconds"),
    multisession_s = vapply(onMultisession, `[[`, 0, "seconds"),
    callr_s = vapply(onCallr, `[[`, 0, "seconds"),
    identical = vapply(names(cases), function(n) {
      identical(onCluster[[n]]$value, local[[n]]$value) &&
        identical(onMultisession[[n]]$value, local[[n]]$value) &&
        identical(onCallr[[n]]$value, local[[n]]$value)
    }, NA),
    row.names = NULL, check.names = FALSE)
  print(table, row.names = FALSE)
  cat("\n(here: this session, default threads; cluster: parallel::makeCluster(4);",
      "multisession and callr: future::plan(..., workers = 4) with cluster = \"future\")\n")
}
