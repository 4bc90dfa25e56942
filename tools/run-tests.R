# Runs the whole test suite against the package installed in .lib and prints,
# as the last line, "N passed, N failed".  Exits non-zero on any failure.
lib <- normalizePath(".lib", mustWork = TRUE)
# Run the tests that need a full session too (child processes, signals).
Sys.setenv(NOT_CRAN = "true")
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(testthat))
res <- testthat::test_dir("tests/testthat", package = "morvathen", load_package = "installed",
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
# The failing tests by name, just before the count, so that a log cut to its
# last lines still says what failed.
for (t in res) for (e in t$results) {
  if (inherits(e, c("expectation_failure", "expectation_error"))) {
    cat(sprintf("failed: %s: %s: %s\n", t$file, t$test,
                strtrim(gsub("\\s+", " ", conditionMessage(e)), 400)))
  }
}
passed <- sum(df$passed)
skipped <- sum(df$skipped)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1L else 0L)
