# A short run of the fuzz harness (tools/fuzz): bad inputs to every native
# entry, each batch in a child R process, and the kept regression cases.  No
# case may crash or hang R, read outside an object (a changing result), leave
# R's random state unwritten or break the next call.

fuzzHome <- normalizePath(file.path(testthat::test_path(), "..", "..", "tools", "fuzz"),
                          mustWork = FALSE)

fuzzSetup <- function() {
  skip_if_not(file.exists(file.path(fuzzHome, "harness.R")), "fuzz harness not in this tree")
  skip_on_os("windows")
  options(morvathen.fuzzDir = fuzzHome)
  env <- new.env()
  sys.source(file.path(fuzzHome, "harness.R"), envir = env)
  env$lib <- dirname(find.package("morvathen"))
  env$mode <- if (grepl("asan", Sys.getenv("LD_PRELOAD"))) "asan" else "native"
  env$probe <- env$buildProbe(file.path(tempdir(), "fuzz-probe"))
  env$srcDir <- normalizePath(file.path(fuzzHome, "..", "..", "src"))
  env
}

describeFailures <- function(failures) {
  paste(vapply(failures, function(f) {
    sprintf("case %d %s [%s]: %s %s", f$id, f$entry, f$what, paste(f$problems, collapse = "; "),
            paste(utils::head(f$report, 6), collapse = " / "))
  }, ""), collapse = "\n")
}

present <- function(entries) {
  Filter(function(e) is.loaded(e$name, PACKAGE = "morvathen"), entries)
}

test_that("generated bad inputs give R errors or values, never crashes or hangs", {
  h <- fuzzSetup()
  entries <- present(h$discoverEntries(h$srcDir))
  skip_if(length(entries) == 0L, "no native entry exported yet")
  # About 20 cases per entry, at least 120 in all.
  n <- max(120L, 20L * length(entries))
  cases <- h$generateCases(n, seed = 20261, entries)
  slow <- if (h$mode == "asan") 3 else 1
  res <- h$fuzzRun(cases, h$lib, file.path(tempdir(), "fuzz-short"), batch = 40L, jobs = 4L,
                   caseTimeout = 20 * slow, batchTimeout = 120 * slow, mode = h$mode,
                   probe = h$probe, log = function(...) NULL)
  expect_length(res, length(cases))
  failures <- Filter(h$isFailure, res)
  expect(length(failures) == 0L, describeFailures(failures))
  # Every entry was reached, mostly with errors for the broken inputs.
  kinds <- vapply(res, `[[`, "", "kind")
  expect_true(all(kinds %in% c("error", "value")))
  expect_gt(mean(kinds == "error"), 0.3)
})

test_that("kept regression cases stay fixed", {
  h <- fuzzSetup()
  regs <- h$loadRegressions(file.path(testthat::test_path(), "fuzz-regressions.R"))
  regs <- Filter(function(cs) is.loaded(cs$entry, PACKAGE = "morvathen"), regs)
  skip_if(length(regs) == 0L, "no kept case for the entries of this build")
  slow <- if (h$mode == "asan") 3 else 1
  res <- h$fuzzRun(regs, h$lib, file.path(tempdir(), "fuzz-regressions"), batch = 25L,
                   jobs = 4L, caseTimeout = 20 * slow, batchTimeout = 120 * slow, mode = h$mode,
                   probe = h$probe, log = function(...) NULL)
  failures <- Filter(h$isFailure, res)
  expect(length(failures) == 0L, describeFailures(failures))
})
