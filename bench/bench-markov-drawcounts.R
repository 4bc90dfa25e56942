# Counts of one kind of change over the posterior draws of sampleModelRates()
# on the bony fishes: seconds per call for 1, 2, 4 and 8 threads (and an
# earlier build, MORVATHEN_BENCH_BEFORE_LIB, one draw at a time, when set),
# and whether the results are identical across thread counts.
# Run: Rscript bench/bench-markov-drawcounts.R
options(width = 200)
before <- Sys.getenv("MORVATHEN_BENCH_BEFORE_LIB", "")
lib <- Sys.getenv("MORVATHEN_BENCH_LIB", ".lib")
env <- new.env()
utils::data("bonyfish.tree", "bonyfish.data", package = "phytools", envir = env)
tree <- env$bonyfish.tree
x <- setNames(env$bonyfish.data$spawning_mode, rownames(env$bonyfish.data))
y <- setNames(env$bonyfish.data$paternal_care, rownames(env$bonyfish.data))
file <- tempfile(fileext = ".rds")
run <- function(library, code) {
  out <- tempfile(fileext = ".rds")
  script <- sprintf(paste0(".libPaths(c('%s', .libPaths())); suppressPackageStartupMessages(library(morvathen));",
                           "d <- readRDS('%s'); %s; saveRDS(res, '%s')"), library, file, code, out)
  system2("Rscript", c("-e", shQuote(script)), stdout = FALSE, stderr = FALSE)
  if (file.exists(out)) readRDS(out) else NULL
}
saveRDS(list(tree = tree, x = x, y = y), file)
make <- paste0("post <- list(hidden = sampleModelRates(d$tree, d$x, iterations = 6000, burnIn = 1000,",
               " thin = 10, chains = 2, seed = 1, evidence = FALSE), pair = sampleModelRates(d$tree,",
               " d$x, d$y, model = 'dependent', iterations = 6000, burnIn = 1000, thin = 10, chains = 2,",
               " seed = 1, evidence = FALSE)); saveRDS(post, sub('.rds$', '-post.rds', d$file))")
d <- readRDS(file); d$file <- file; saveRDS(d, file)
invisible(run(lib, paste0(make, "; res <- TRUE")))
cases <- list(hidden = "0to1", pair = "y 1to0 when x = pair")
code <- function(threads) paste0(
  "post <- readRDS(sub('.rds$', '-post.rds', d$file)); res <- lapply(c(hidden = '0to1', pair = 'y 1to0 when x = pair'), function(tp) {",
  "p <- post[[if (tp == '0to1') 'hidden' else 'pair']]; yy <- if (tp == '0to1') NULL else d$y;",
  "f <- function() countTransitions(p, tp, trees = d$tree, x = d$x, y = yy",
  if (is.na(threads)) "" else paste0(", threads = ", threads), ");",
  "f(); t <- system.time(r <- f())[['elapsed']]; list(seconds = t, result = r, draws = sum(sapply(p$chains, nrow)))})")
rows <- list()
results <- list()
for (th in c(NA, 1, 2, 4, 8)) {
  if (is.na(th) && !nzchar(before)) next
  r <- run(if (is.na(th)) before else lib, code(th))
  for (nm in names(cases)) {
    results[[paste(nm, th)]] <- r[[nm]]$result
    rows[[length(rows) + 1L]] <- data.frame(
      model = nm, type = cases[[nm]], draws = r[[nm]]$draws,
      build = if (is.na(th)) "before (one draw at a time)" else "this build",
      threads = if (is.na(th)) 1 else th, seconds = round(r[[nm]]$seconds, 3),
      identical_to_1_thread = if (is.na(th)) NA else identical(r[[nm]]$result, results[[paste(nm, 1)]]),
      max_diff_vs_before = if (is.null(results[[paste(nm, NA)]])) NA else
        max(abs(r[[nm]]$result$probability - results[[paste(nm, NA)]]$probability)))
  }
}
print(do.call(rbind, rows), row.names = FALSE)
