# The cost of one pruning pass per branch: the specified pruning entry, the
# log-likelihood function (value; with the gradient), the passes of the model
# interface under the two-state chain in closed form, under the same chain
# from an index matrix, and under general chains of 4 and 8 states; with
# diversitree's make.mk2 for scale.
#
# Before and after in one run: set MORVATHEN_BENCH_BEFORE to the library
# folder of an earlier build (e.g. a copy of .lib made before a change); each
# build is timed in its own child R process on the same trees, and the table
# shows both side by side (rows the earlier build lacks show NA).  Without it
# only the current build is timed.
#
# Times are medians of the whole .Call (argument conversion included) divided
# by the number of edge rows; trees ape::rcoal(n) scaled to depth 1, rates
# giving about 0.25 changes per tip.

options(morvathen.bench.child = TRUE)

measure <- function() {
  source(file.path("bench", "bench-common.R"))
  out <- list()
  ard4 <- matrix(c(0, 1, 2, 0,  3, 0, 0, 2,  4, 0, 0, 1,  0, 4, 3, 0), 4, 4)
  hidden8 <- hidden8Index()
  sizes <- if (benchQuick()) c(1000L, 10000L) else c(1000L, 10000L, 100000L)
  for (n in sizes) {
    tree <- benchTree(n)
    total <- sum(tree$edge.length)
    r <- c(0.1, 0.15) * n / total
    x <- stats::setNames(sample(0:1, n, TRUE), tree$tip.label)
    layout <- morvathen:::.pairedLayout(tree)
    tips <- as.integer(x[layout$tipLabels])
    m <- nrow(layout$edge)
    row <- function(what, f) {
      t <- timeCalls(f, reps = 11L)
      out[[length(out) + 1L]] <<- data.frame(tips = n, what = what, perBranch = t$median / m * 1e9,
                                             stringsAsFactors = FALSE)
    }
    row("pruning entry (2 states)", function() {
      .Call("morvathen_twoStatePhyloLogLikelihood", layout$edge, tips, layout$lengths, r[1], r[2],
            c(0.5, 0.5), PACKAGE = "morvathen")
    })
    f <- makeTwoStateLogLik(tree, x, root = "fitzjohn")
    row("loglik function, fitzjohn", function() f(r))
    g <- makeTwoStateLogLik(tree, x, root = c(0.5, 0.5))
    row("loglik function, given root", function() g(r))
    row("loglik function + gradient", function() f(r, gradient = TRUE))
    if (is.loaded("morvathen_modelPasses", PACKAGE = "morvathen")) {
      rows2 <- cbind(1 - tips, tips) + 0
      call <- function(index, rates, rowsK, what = 0L) {
        .Call("morvathen_modelPasses", layout$edge, layout$lengths, rowsK, index, rates, 0L,
              rep(1 / ncol(rowsK), ncol(rowsK)), what, PACKAGE = "morvathen")
      }
      row("model passes, 2 states closed form", function() call(NULL, r, rows2))
      row("model passes, 2 states index matrix", function() call(matrix(c(0L, 2L, 1L, 0L), 2), r, rows2))
      rows4 <- cbind(rows2, rows2)
      rows8 <- cbind(rows4, rows4)
      rates4 <- c(r, r * 0.7)
      row("model passes, 4 states", function() call(ard4, rates4, rows4))
      row("model passes, 4 states + gradient", function() call(ard4, rates4, rows4, 1L))
      row("model passes, 8 states", function() call(hidden8, c(rep(r, 4), r[1] / 10), rows8))
    }
    if (requireNamespace("diversitree", quietly = TRUE) && n <= 10000L) {
      lik <- diversitree::make.mk2(tree, x)
      row("diversitree make.mk2 (scale)", function() lik(r))
    }
  }
  do.call(rbind, out)
}

if (nzchar(Sys.getenv("MORVATHEN_BENCH_CHILD_LIB"))) {
  .libPaths(c(Sys.getenv("MORVATHEN_BENCH_CHILD_LIB"), .libPaths()))
  source(file.path("bench", "bench-common.R"))
  saveBenchChild(measure())
} else {
  source(file.path("bench", "bench-common.R"))
  scriptHeader("One pruning pass per branch: the model interface against the two-state code")
  runChild <- function(lib) runBenchChild(file.path("bench", "bench-engine.R"), lib)
  current <- runChild(dirname(find.package("morvathen")))
  before <- Sys.getenv("MORVATHEN_BENCH_BEFORE")
  tab <- current
  tab$ns_per_branch <- sprintf("%.1f", tab$perBranch)
  if (nzchar(before)) {
    old <- runChild(before)
    key <- paste(tab$tips, tab$what)
    tab$before <- sprintf("%.1f", old$perBranch[match(key, paste(old$tips, old$what))])
    tab$after_over_before <- sprintf("%.2f", tab$perBranch /
                                       old$perBranch[match(key, paste(old$tips, old$what))])
  }
  base <- tab$perBranch[tab$what == "model passes, 2 states closed form"]
  names(base) <- tab$tips[tab$what == "model passes, 2 states closed form"]
  tab$over_two_state_pass <- ifelse(grepl("^model passes", tab$what),
                                    sprintf("%.2f", tab$perBranch / base[as.character(tab$tips)]), "")
  tab$perBranch <- NULL
  cat("\nnanoseconds per edge row of one call; after_over_before = this build / the earlier one;",
      "over_two_state_pass = a model row / the two-state closed-form pass on the same tree\n")
  printTable(tab)
  four <- tab$over_two_state_pass[tab$what == "model passes, 4 states"]
  cat("\ngoal: a 4-state pass at most 4x the two-state pass per branch: ",
      paste(four, collapse = ", "), "\n", sep = "")
}
