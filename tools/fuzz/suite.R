# Runs the whole test suite against the package installed in the library
# given as the first argument (default .lib), as tools/run-tests.R does for
# .lib: last line "N passed, N failed, N skipped", non-zero exit on failure.
# A second argument, when not empty, keeps only the test files whose names
# match it (a regular expression, as testthat's filter).
# The sanitizer and memcheck runs use it with their own builds.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args)) args[1] else ".lib", mustWork = TRUE)
filter <- if (length(args) > 1 && nzchar(args[2])) args[2] else NULL
# As tools/run-tests.R: the tests that need a full session run too.
Sys.setenv(NOT_CRAN = "true")
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(testthat))
res <- testthat::test_dir("tests/testthat", filter = filter, package = "morvathen",
                          load_package = "installed",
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
cat(sprintf("%d passed, %d failed, %d skipped\n", sum(df$passed), failed, sum(df$skipped)))
quit(status = if (failed > 0) 1L else 0L)
