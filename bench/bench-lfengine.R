# The log-likelihood function of makeTwoStateLogLik() per branch: the value
# alone and the value with its gradient, on this build and on an earlier one
# (before and after in one run), with diversitree's make.mk2 closure on the
# same trees and trait.
#
#   Rscript bench/bench-lfengine.R [library folder of the earlier build]
#
# Each build is timed in its own child R processes on the same trees, the
# builds' children alternating, twice each (the smaller median kept).  Times
# are medians of one closure call (the .Call and its R wrapper) divided by the
# number of edge rows.  Trees: ape::rtree(n) with Grafen's branch lengths
# (depth 1, ultrametric as make.mk2 asks), the trait simulated at rates of
# about 0.25 changes per tip; "gradient / value" is the cost of a call with
# the gradient in calls of the value alone.
#
# With an earlier build a second table compares both builds' values and
# gradients on the bony fishes (phytools' data, in Myr), a random tree with
# unknown tips, the same tree with tip weights and a sample of three trees,
# under every root rule, at rates from 1e-5 to 50 (one rate 0 among them).

options(morvathen.bench.child = TRUE)

sizes <- c(1000L, 10000L, 100000L)

setUp <- function(n) {
  tree <- ape::compute.brlen(benchTree(n, "rtree"), method = "Grafen")
  r <- c(0.1, 0.15) * n / sum(tree$edge.length)
  x <- simulateTrait(tree, rates = r)
  list(tree = tree, x = x, rates = unname(r))
}

measure <- function() {
  source(file.path("bench", "bench-common.R"))
  out <- list()
  for (n in sizes) {
    d <- setUp(n)
    m <- 2 * (n - 1)
    add <- function(what, f) {
      t <- timeCalls(f, reps = 11L)
      out[[length(out) + 1L]] <<- data.frame(tips = n, what = what, perBranch = t$median / m * 1e9,
                                             stringsAsFactors = FALSE)
    }
    for (root in list("fitzjohn", "stationary", c(0.5, 0.5))) {
      f <- makeTwoStateLogLik(d$tree, d$x, root = root)
      label <- if (is.character(root)) root else "given"
      add(paste0("value, ", label), function() f(d$rates))
      add(paste0("value + gradient, ", label), function() f(d$rates, gradient = TRUE))
    }
  }
  do.call(rbind, out)
}

checkValues <- function() {
  fishTree <- get(utils::data("bonyfish.tree", package = "phytools", envir = environment()))
  fishData <- get(utils::data("bonyfish.data", package = "phytools", envir = environment()))
  fish <- stats::setNames(as.character(fishData$spawning_mode), rownames(fishData))
  set.seed(3)
  t1 <- ape::rtree(60)
  x1 <- stats::setNames(sample(0:1, 60, TRUE), t1$tip.label)
  x1[c(3, 9)] <- NA
  w1 <- cbind(runif(60), runif(60))
  rownames(w1) <- t1$tip.label
  trs <- ape::rmtree(3, 60, tip.label = t1$tip.label)
  sets <- list(
    "bony fishes" = list(fishTree, fish, list(c(0.002, 0.004), c(1e-5, 0.01), c(0, 0.003), c(0.5, 2))),
    "60 tips, 2 unknown" = list(t1, x1, list(c(0.4, 0.6), c(0, 1), c(30, 50), c(1e-9, 1e-9))),
    "60 tips, tip weights" = list(t1, w1, list(c(0.4, 0.6), c(2, 0.01))),
    "3 trees of 60 tips" = list(trs, x1, list(c(0.4, 0.6), c(3, 0.2))))
  roots <- list("equal", "stationary", "fitzjohn", c(0.2, 0.8))
  out <- list()
  for (nm in names(sets)) {
    for (root in roots) {
      s <- sets[[nm]]
      f <- makeTwoStateLogLik(s[[1]], s[[2]], root = root)
      for (r in s[[3]]) {
        out[[length(out) + 1L]] <- list(data = nm, root = if (is.character(root)) root else "given",
                                        rates = paste(format(r), collapse = ", "),
                                        value = f(r), withGradient = f(r, gradient = TRUE))
      }
    }
  }
  out
}

compareValues <- function(before, after) {
  rows <- lapply(seq_along(after), function(i) {
    a <- after[[i]]
    b <- before[[i]]
    ga <- attr(a$withGradient, "gradient")
    gb <- attr(b$withGradient, "gradient")
    ok <- is.finite(gb) & is.finite(ga)
    samePattern <- identical(is.finite(ga), is.finite(gb))
    rel <- if (any(ok)) max(abs(ga[ok] - gb[ok]) / abs(gb[ok])) else NA_real_
    data.frame(data = a$data, root = a$root, rates = a$rates,
               value_identical = identical(a$value, b$value),
               same_with_gradient = identical(as.numeric(a$withGradient), as.numeric(a$value)),
               gradient_max_rel_diff = if (!samePattern) "finite in one build only" else
                 if (is.na(rel)) "non-finite in both" else sprintf("%.1e", rel),
               stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

peer <- function() {
  out <- list()
  if (!requireNamespace("diversitree", quietly = TRUE)) return(NULL)
  for (n in sizes) {
    d <- setUp(n)
    lik <- diversitree::make.mk2(d$tree, stats::setNames(as.integer(d$x), names(d$x)))
    t <- timeCalls(function() lik(d$rates, root = diversitree::ROOT.FLAT), reps = 11L)
    out[[length(out) + 1L]] <- data.frame(tips = n, perBranch = t$median / (2 * (n - 1)) * 1e9)
  }
  do.call(rbind, out)
}

child <- Sys.getenv("MORVATHEN_BENCH_CHILD_LIB")
if (nzchar(child)) {
  .libPaths(c(child, .libPaths()))
  source(file.path("bench", "bench-common.R"))
  saveBenchChild(list(times = measure(), values = checkValues()))
} else {
  source(file.path("bench", "bench-common.R"))
  scriptHeader("The two-state log-likelihood function per branch: value, value + gradient")
  runChild <- function(lib) runBenchChild(file.path("bench", "bench-lfengine.R"), lib)
  args <- commandArgs(trailingOnly = TRUE)
  # The builds' children alternate (after, before, after, before) and each
  # row keeps the smaller of its two medians, so that a change in the
  # machine's load between children weighs on neither build alone.
  rounds <- 2L
  runs <- list(after = list(), before = list())
  for (i in seq_len(rounds)) {
    runs$after[[i]] <- runChild(dirname(find.package("morvathen")))
    if (length(args) >= 1L) runs$before[[i]] <- runChild(normalizePath(args[1]))
  }
  fastest <- function(rs) {
    times <- rs[[1]]$times
    times$perBranch <- do.call(pmin, lapply(rs, function(r) r$times$perBranch))
    list(times = times, values = rs[[1]]$values)
  }
  afterRun <- fastest(runs$after)
  after <- afterRun$times
  tab <- data.frame(tips = after$tips, what = after$what, after = after$perBranch)
  if (length(args) >= 1L) {
    beforeRun <- fastest(runs$before)
    before <- beforeRun$times
    tab$before <- before$perBranch[match(paste(tab$tips, tab$what), paste(before$tips, before$what))]
    tab$after_over_before <- tab$after / tab$before
  }
  # The gradient's cost in value calls (same tips, same root).
  valueOf <- function(tips, what, col) {
    tab[[col]][tab$tips == tips & tab$what == sub("value \\+ gradient", "value", what)]
  }
  tab$gradient_over_value <- NA_real_
  tab$gradient_over_value_before <- NA_real_
  for (i in grep("gradient", tab$what)) {
    tab$gradient_over_value[i] <- tab$after[i] / valueOf(tab$tips[i], tab$what[i], "after")
    if (!is.null(tab$before)) {
      tab$gradient_over_value_before[i] <- tab$before[i] / valueOf(tab$tips[i], tab$what[i], "before")
    }
  }
  p <- peer()
  if (!is.null(p)) {
    tab$diversitree <- p$perBranch[match(tab$tips, p$tips)]
    tab$diversitree_over_after <- tab$diversitree / tab$after
  }
  num <- vapply(tab, is.numeric, logical(1)) & names(tab) != "tips"
  tab[num] <- lapply(tab[num], function(v) sprintf("%.2f", v))
  tab$tips <- format(tab$tips, big.mark = ",")
  cat("\nnanoseconds per edge row of one closure call (medians); after_over_before = this build /",
      "the earlier one;\ngradient_over_value = a call with the gradient / a call of the value;",
      "diversitree = make.mk2's closure, root ROOT.FLAT\n")
  printTable(tab)
  if (length(args) >= 1L) {
    cat("\nthe earlier build against this one: values, and gradients (largest relative difference)\n")
    printTable(compareValues(beforeRun$values, afterRun$values))
  }
}
