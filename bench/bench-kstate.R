# The passes of chains of k states per branch, against the two-state chain:
# nanoseconds per edge row of one call of the model passes (value; value
# and gradient) for the two-state chain in closed form, chains of 4 states
# (a real and a complex spectrum, and a defective one, which takes the Pade
# form) and of 8 states, on two builds in one run,
# and how far the two builds' results lie apart on the engine's test models
# under every root rule (log-likelihood, gradient, node states).
#
#   Rscript bench/bench-kstate.R /path/to/earlier/library
#
# Without the argument only the current build (.lib, else the installed
# package) is measured.  Each build runs in its own child R process on the
# same trees; times are medians of the whole .Call divided by the number of
# edge rows.  Trees: ape::rcoal(n) scaled to depth 1, rates giving about 0.25
# changes per tip; the results part also uses the bony fishes (phytools'
# bonyfish.tree, in millions of years) when phytools is installed.

options(morvathen.bench.child = TRUE)

kstateModels <- function() {
  pair <- matrix(c(0, 1, 2, 0,  3, 0, 0, 2,  4, 0, 0, 1,  0, 4, 3, 0), 4, 4)
  dependent <- matrix(c(0, 1, 2, 0,  3, 0, 0, 4,  5, 0, 0, 6,  0, 7, 8, 0), 4, 4)
  chain3 <- matrix(c(0, 0, 0,  1, 0, 0,  0, 1, 0), 3, 3)
  cycle3 <- matrix(c(0, 0, 1,  1, 0, 0,  0, 1, 0), 3, 3)
  hidden8 <- hidden8Index()
  list(
    list(name = "2 states (index)", index = ardIndex(2), rates = c(0.7, 0.3)),
    list(name = "3 states ARD", index = ardIndex(3), rates = c(0.5, 0.2, 0.9, 0.4, 0.3, 1.1)),
    list(name = "4 states, shared", index = pair, rates = c(0.6, 0.25, 0.8, 0.15)),
    list(name = "4 states dependent", index = dependent,
         rates = c(0.76, 1.18, 0.15, 0.14, 0.44, 2.89, 1.23, 0.54)),
    list(name = "3 states one way", index = chain3, rates = 0.9),
    list(name = "3 states cyclic", index = cycle3, rates = 1.3),
    list(name = "8 states", index = hidden8, rates = c(seq(0.2, 1.6, by = 0.2), 0.35))
  )
}

measure <- function() {
  source(file.path("bench", "bench-common.R"))
  models <- kstateModels()
  byName <- stats::setNames(models, vapply(models, `[[`, "", "name"))
  call <- function(layout, index, rates, rows, what = 0L, kind = 0L) {
    .Call("morvathen_modelPasses", layout$edge, layout$lengths, rows, index, as.numeric(rates),
          as.integer(kind), rep(1 / ncol(rows), ncol(rows)), as.integer(what),
          PACKAGE = "morvathen")
  }
  times <- list()
  sizes <- if (benchQuick()) c(1000L, 10000L) else c(1000L, 10000L, 100000L)
  for (n in sizes) {
    tree <- benchTree(n)
    scale <- n / sum(tree$edge.length)
    x <- sample(0:1, n, TRUE)
    layout <- morvathen:::.pairedLayout(tree)
    tips <- x[match(layout$tipLabels, tree$tip.label)]
    rows2 <- cbind(1 - tips, tips) + 0
    rows4 <- cbind(rows2, rows2)
    rows8 <- cbind(rows4, rows4)
    m <- nrow(layout$edge)
    cases <- list(
      list("2 states, closed form", NULL, c(0.1, 0.15) * scale, rows2),
      list("4 states, real spectrum", byName[["4 states, shared"]]$index,
           c(0.1, 0.15, 0.07, 0.105) * scale, rows4),
      list("4 states, complex spectrum", byName[["4 states dependent"]]$index,
           byName[["4 states dependent"]]$rates * 0.15 * scale, rows4),
      list("4 states, Pade (defective)", matrix(c(0, 0, 0, 0,  1, 0, 0, 0,  0, 1, 0, 0,  0, 0, 1, 0), 4),
           0.1 * scale, rows4),
      list("8 states", byName[["8 states"]]$index, c(rep(c(0.1, 0.15), 4), 0.01) * scale, rows8))
    for (cs in cases) {
      for (what in 0:1) {
        form <- call(layout, cs[[2]], cs[[3]], cs[[4]], what)$form
        t <- timeCalls(function() call(layout, cs[[2]], cs[[3]], cs[[4]], what), reps = 11L)
        times[[length(times) + 1L]] <- data.frame(
          tips = n, model = cs[[1]], pass = if (what == 1L) "value + gradient" else "value",
          form = form, ns = t$median / m * 1e9, stringsAsFactors = FALSE)
      }
    }
  }

  # Results on the engine's test models under every root rule.
  set.seed(7)
  small <- ape::rcoal(60)
  trees <- list(coalescent = small)
  if (requireNamespace("phytools", quietly = TRUE)) {
    e <- new.env()
    utils::data("bonyfish.tree", package = "phytools", envir = e)
    trees$bonyfish <- e$bonyfish.tree
  }
  results <- list()
  for (tn in names(trees)) {
    tr <- trees[[tn]]
    for (md in models) {
      k <- nrow(md$index)
      set.seed(k)
      rows <- matrix(stats::runif(ape::Ntip(tr) * k), ape::Ntip(tr), k)
      rows[sample(length(rows), length(rows) / 3)] <- 0
      rows[cbind(seq_len(ape::Ntip(tr)), sample(k, ape::Ntip(tr), TRUE))] <- 1
      rownames(rows) <- tr$tip.label
      rates <- md$rates * if (tn == "bonyfish") 0.02 else 1
      for (root in list("equal", "stationary", "fitzjohn", seq_len(k) / sum(seq_len(k)))) {
        v <- tryCatch(morvathen:::.modelLogLik(tr, rows, md$index, rates, root, gradient = TRUE,
                                               nodeStates = TRUE),
                      error = function(e) NA_real_)
        results[[length(results) + 1L]] <- list(
          tree = tn, model = md$name, root = if (is.character(root)) root else "given",
          logLik = as.numeric(v), gradient = attr(v, "gradient"),
          nodeStates = attr(v, "nodeStates"), form = attr(v, "form"))
      }
    }
  }
  list(times = do.call(rbind, times), results = results)
}

if (nzchar(Sys.getenv("MORVATHEN_BENCH_CHILD_LIB"))) {
  .libPaths(c(Sys.getenv("MORVATHEN_BENCH_CHILD_LIB"), .libPaths()))
  source(file.path("bench", "bench-common.R"))
  saveBenchChild(measure())
} else {
  if (dir.exists(".lib")) .libPaths(c(normalizePath(".lib"), .libPaths()))
  source(file.path("bench", "bench-common.R"))
  scriptHeader("Chains of k states: the passes per branch against the two-state chain")
  runChild <- function(lib) runBenchChild(file.path("bench", "bench-kstate.R"), lib)
  here <- if (dir.exists(".lib")) normalizePath(".lib") else dirname(find.package("morvathen"))
  args <- commandArgs(trailingOnly = TRUE)
  before <- if (length(args)) normalizePath(args[[1]]) else ""
  after <- runChild(here)
  tab <- after$times
  key <- paste(tab$tips, tab$model, tab$pass)
  base <- tab$ns[tab$model == "2 states, closed form"]
  names(base) <- paste(tab$tips, tab$pass)[tab$model == "2 states, closed form"]
  out <- data.frame(tips = tab$tips, model = tab$model, pass = tab$pass, form = tab$form,
                    stringsAsFactors = FALSE)
  old <- NULL
  if (nzchar(before)) {
    old <- runChild(before)
    oldNs <- old$times$ns[match(key, paste(old$times$tips, old$times$model, old$times$pass))]
    oldBase <- old$times$ns[old$times$model == "2 states, closed form"]
    names(oldBase) <- paste(old$times$tips, old$times$pass)[old$times$model == "2 states, closed form"]
    out$before_ns <- sprintf("%.1f", oldNs)
    out$before_over_2 <- sprintf("%.2f", oldNs / oldBase[paste(tab$tips, tab$pass)])
  }
  out$after_ns <- sprintf("%.1f", tab$ns)
  out$after_over_2 <- sprintf("%.2f", tab$ns / base[paste(tab$tips, tab$pass)])
  if (!is.null(old)) out$after_over_before <- sprintf("%.2f", tab$ns / oldNs)
  cat("\nns per edge row of one call; *_over_2 = the row / the two-state closed-form pass",
      "(same tree, same pass) of the same build\n")
  printTable(out)
  four <- out$pass == "value" & grepl("^4 states", out$model)
  spectral <- four & out$form != "Pade"
  cat("\ngoal: a 4-state pass at most 4x the two-state pass per branch; after, spectral forms: ",
      paste(out$after_over_2[spectral], collapse = ", "), "; the Pade form (defective chains): ",
      paste(out$after_over_2[four & !spectral], collapse = ", "), "\n", sep = "")

  if (!is.null(old)) {
    rel <- function(a, b) {
      if (is.null(a) || is.null(b) || length(a) != length(b)) return(NA_real_)
      if (all(!is.finite(a)) && identical(is.finite(a), is.finite(b))) return(0)
      d <- abs(a - b) / pmax(1, abs(b))
      max(d[is.finite(d)], 0)
    }
    diffs <- do.call(rbind, Map(function(a, b) {
      data.frame(tree = a$tree, model = a$model, root = a$root, form = a$form,
                 logLik = rel(a$logLik, b$logLik), gradient = rel(a$gradient, b$gradient),
                 nodeStates = rel(a$nodeStates, b$nodeStates), stringsAsFactors = FALSE)
    }, after$results, old$results))
    agg <- stats::aggregate(cbind(logLik, gradient, nodeStates) ~ tree + model + form, diffs, max)
    for (v in c("logLik", "gradient", "nodeStates")) agg[[v]] <- sprintf("%.1e", agg[[v]])
    cat("\nlargest difference between the builds over the four root rules",
        "(|after - before| / max(1, |before|)), value, gradient and node states\n")
    printTable(agg)
    worst <- max(diffs$logLik, diffs$gradient, diffs$nodeStates, na.rm = TRUE)
    cat("\nlargest over all: ", sprintf("%.2e", worst), " (must be at most 1e-12)\n", sep = "")
  }
}
