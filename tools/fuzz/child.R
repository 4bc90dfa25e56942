# Child process of the fuzz harness: runs a batch of cases and saves one
# result per case.  Before each case it appends "start <id>" to the progress
# file and flushes it, so that the parent knows which case was running when
# the child died.
# Results are serialized one after the other onto the results file as the
# cases finish, so that those done before a crash are kept.
#   MORVATHEN_FUZZ_DIR=tools/fuzz Rscript child.R <cases.rds> <results> <progress> <library> [probe.so]
args <- commandArgs(trailingOnly = TRUE)
casesFile <- args[1]; resultsFile <- args[2]; progressFile <- args[3]; lib <- args[4]
probe <- if (length(args) >= 5) args[5] else ""
.libPaths(c(lib, .libPaths()))
source(file.path(Sys.getenv("MORVATHEN_FUZZ_DIR", "tools/fuzz"), "harness.R"))
suppressPackageStartupMessages(library(morvathen))
if (nzchar(probe) && file.exists(probe)) dyn.load(probe)
cases <- readRDS(casesFile)
table <- entryTable()
con <- file(progressFile, open = "a")
out <- file(resultsFile, open = "wb")
for (i in seq_along(cases)) {
  writeLines(paste("start", cases[[i]]$id), con)
  message("fuzz-case ", cases[[i]]$id)
  flush(con)
  # The entries' console output (matrix-library errors are also printed) is
  # not wanted here.
  junk <- utils::capture.output(r <- runCase(cases[[i]], shapeFunction(cases[[i]]$entry, table)))
  serialize(r, out)
  flush(out)
  writeLines(paste("done", cases[[i]]$id), con)
  flush(con)
}
close(out)
close(con)
