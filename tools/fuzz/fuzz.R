# Fuzzes every native entry of the package (see harness.R).
#   Rscript tools/fuzz/fuzz.R [--cases N] [--seed S] [--lib DIR] [--mode native|asan|valgrind]
#                             [--batch B] [--jobs J] [--timeout SEC] [--out DIR] [--keep]
#                             [--regressions-only]
# --keep appends every failing case to tests/testthat/fuzz-regressions.R.
# Exits non-zero when a case fails.
argv <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(paste0("--", name), argv)
  if (is.na(i)) default else argv[i + 1L]
}
flag <- function(name) paste0("--", name) %in% argv
mode <- opt("mode", "native")
slow <- switch(mode, native = 1, asan = 3, valgrind = 40)
nCases <- as.integer(opt("cases", "3000"))
seed <- as.integer(opt("seed", "1"))
lib <- opt("lib", if (mode == "asan") "output/sanitize/lib" else ".lib")
batch <- as.integer(opt("batch", if (mode == "valgrind") "50" else "40"))
jobs <- as.integer(opt("jobs", "6"))
caseTimeout <- as.numeric(opt("timeout", as.character(30 * slow)))
out <- opt("out", file.path("output", paste0("fuzz-", mode)))
regFile <- "tests/testthat/fuzz-regressions.R"

options(morvathen.fuzzDir = normalizePath("tools/fuzz"))
source("tools/fuzz/harness.R")

entries <- discoverEntries("src")
# Which of them the installed library exports (placeholders do not).
present <- system2(file.path(R.home("bin"), "Rscript"),
                   c("--vanilla", "-e", shQuote(paste0(
                     ".libPaths(c('", lib, "', .libPaths())); suppressMessages(library(morvathen)); ",
                     "cat(Filter(function(e) is.loaded(e, PACKAGE = 'morvathen'), c(",
                     paste0("'", names(entries), "'", collapse = ","), ")), sep = '\\n')"))),
                   stdout = TRUE, env = if (mode == "asan") paste0("LD_PRELOAD=", asanRuntime()) else character())
absent <- setdiff(names(entries), present)
message(sprintf("entries in src/: %d; exported by the library in %s: %s", length(entries), lib,
                paste(present, collapse = ", ")))
if (length(absent)) message("absent (placeholders), skipped: ", paste(absent, collapse = ", "))
entries <- entries[present]

probe <- buildProbe(file.path(out, "probe"))
if (!nzchar(probe)) message("warning: probe library not built; random-state checks reduced")

cases <- if (flag("regressions-only")) list() else generateCases(nCases, seed, entries)
regs <- if (file.exists(regFile)) loadRegressions(regFile) else list()
regs <- Filter(function(cs) cs$entry %in% present, regs)
all <- c(cases, regs)
if (mode == "valgrind") {
  heavy <- vapply(all, isHeavy, NA)
  message(sprintf("%d cases with sizes of 1e4 or more left to the plain and sanitizer runs",
                  sum(heavy)))
  all <- all[!heavy]
}
message(sprintf("running %d generated + %d kept cases, mode %s, %d jobs", length(cases),
                length(regs), mode, jobs))
t0 <- proc.time()[[3]]
results <- fuzzRun(all, lib, file.path(out, "work"), batch = batch, jobs = jobs,
                   caseTimeout = caseTimeout, batchTimeout = caseTimeout * 1.5 + batch * slow * 0.5,
                   mode = mode, probe = probe, slowLimit = if (mode == "valgrind") Inf else caseTimeout / 2)
elapsed <- proc.time()[[3]] - t0

sm <- summariseResults(results)
failures <- Filter(isFailure, results)
dir.create(out, showWarnings = FALSE, recursive = TRUE)
saveRDS(list(results = results, cases = all), file.path(out, "results.rds"))
sink(file.path(out, "summary.txt"), split = TRUE)
cat(sprintf("fuzz: mode %s, seed %d, %d cases in %.0f s\n", mode, seed, length(all), elapsed))
print(sm, row.names = FALSE)
cat("\nerror messages (entry | message: cases)\n")
em <- errorMessages(results)
if (nrow(em)) for (i in seq_len(nrow(em))) cat(sprintf("  %5d  %s\n", em$n[i], em$entry_message[i]))
cat(sprintf("\n%d failing cases\n", length(failures)))
byId <- setNames(all, vapply(all, function(cs) as.character(cs$id), ""))
for (f in failures) {
  cat(sprintf("- case %d %s [%s]: %s%s\n", f$id, f$entry, f$what, paste(f$problems, collapse = "; "),
              if (!is.null(f$message)) paste0(" (", substr(f$message, 1, 120), ")") else ""))
  cs <- byId[[as.character(f$id)]]
  if (!is.null(cs)) cat(paste0("    ", mutatedArgs(cs)), sep = "\n")
  if (length(f$report)) cat(paste0("    ", utils::head(f$report, 12)), sep = "\n")
}
long <- Filter(function(r) isTRUE(r$slow) || identical(r$kind, "interrupted"), results)
cat(sprintf("\n%d cases ran long (over %.0f s; interrupted ones were stopped by SIGINT)\n",
            length(long), caseTimeout / 2))
for (f in long) {
  cat(sprintf("- case %d %s [%s]: %s\n", f$id, f$entry, f$what,
              if (identical(f$kind, "interrupted")) "interrupted" else sprintf("%.1f s", f$seconds)))
  cs <- byId[[as.character(f$id)]]
  if (!is.null(cs)) cat(paste0("    ", mutatedArgs(cs)), sep = "\n")
}
allocs <- Filter(function(r) isTRUE(r$alloc) || "allocation failure" %in% r$problems, results)
cat(sprintf("\n%d cases ended in an allocation failure (beyond the child's memory limit)\n", length(allocs)))
for (f in allocs) {
  cat(sprintf("- case %d %s [%s]: %s (%.1f s)\n", f$id, f$entry, f$what,
              if (!is.null(f$message)) substr(f$message, 1, 100) else "stopped by the sanitizer allocator",
              if (is.null(f$seconds)) NA else f$seconds))
  cs <- byId[[as.character(f$id)]]
  if (!is.null(cs)) cat(paste0("    ", mutatedArgs(cs)), sep = "\n")
}
sink()
if (flag("keep") && length(failures)) {
  n <- keepRegressions(Filter(function(f) f$id < 100000L, failures), cases, regFile,
                       note = sprintf("fuzz seed %d, mode %s", seed, mode))
  message(sprintf("%d new regression cases kept in %s", n, regFile))
}
quit(status = if (length(failures)) 1L else 0L)
