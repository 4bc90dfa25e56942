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

# Every entry the sources declare must be in the build: one that is missing
# fails here instead of silently leaving the fuzz run.
present <- function(entries) {
  missing <- Filter(function(e) !is.loaded(e$name, PACKAGE = "morvathen"), entries)
  if (length(missing)) {
    stop("native entries declared in the sources but not built: ",
         paste(vapply(missing, `[[`, "", "name"), collapse = ", "), call. = FALSE)
  }
  entries
}

test_that("generated bad inputs give R errors or values, never crashes or hangs", {
  h <- fuzzSetup()
  entries <- present(h$discoverEntries(h$srcDir))
  expect_gt(length(entries), 0L)
  # About 20 cases per entry, at least 120 in all.
  n <- max(120L, 20L * length(entries))
  cases <- h$generateCases(n, seed = 20261, entries)
  slow <- if (h$mode == "asan") 3 else 1
  res <- h$fuzzRun(cases, h$lib, file.path(tempdir(), "fuzz-short"), batch = 40L, jobs = 4L,
                   caseTimeout = 30 * slow, batchTimeout = 120 * slow, mode = h$mode,
                   probe = h$probe, log = function(...) NULL)
  expect_length(res, length(cases))
  failures <- Filter(h$isFailure, res)
  expect(length(failures) == 0L, describeFailures(failures))
  # Most broken inputs are rejected with an error.
  kinds <- vapply(res, `[[`, "", "kind")
  expect_gt(mean(kinds == "error"), 0.3)
})

test_that("kept regression cases stay fixed", {
  h <- fuzzSetup()
  regs <- h$loadRegressions(file.path(testthat::test_path(), "fuzz-regressions.R"))
  regs <- Filter(function(cs) is.loaded(cs$entry, PACKAGE = "morvathen"), regs)
  expect_gt(length(regs), 0L)
  slow <- if (h$mode == "asan") 3 else 1
  res <- h$fuzzRun(regs, h$lib, file.path(tempdir(), "fuzz-regressions"), batch = 25L,
                   jobs = 4L, caseTimeout = 30 * slow, batchTimeout = 120 * slow, mode = h$mode,
                   probe = h$probe, log = function(...) NULL)
  failures <- Filter(h$isFailure, res)
  expect(length(failures) == 0L, describeFailures(failures))
})

# Faults the harness found, fixed at their root; kept as direct checks.

test_that("a coercion warning that R turns into a jump releases the converted arguments", {
  # A double edge matrix is coerced into a new integer matrix, which the entry
  # holds; the tip states c(1e10, 0) then warn ("NAs introduced by coercion to
  # integer range").  With options(warn = 2) or an exiting warning handler
  # the warning is a long jump: it must unwind the entry's frames, or the
  # integer copy (here 1.6 MB) stays protected for the rest of the session.
  edge <- matrix(as.double(seq_len(4e5)), ncol = 2)
  call <- function() .Call("morvathen_twoStatePhyloLikelihood", edge, c(1e10, 0), c(0.4, 0.7),
                           1, 1, c(0.5, 0.5), PACKAGE = "morvathen")
  usedMB <- function() sum(gc()[, 2])
  before <- usedMB()
  old <- options(warn = 2)
  for (i in 1:15) {
    err <- tryCatch(call(), error = identity)
    expect_match(conditionMessage(err), "converted from warning")
  }
  options(old)
  for (i in 1:15) {
    w <- tryCatch(call(), warning = identity)
    expect_s3_class(w, "warning")
  }
  expect_lt(usedMB() - before, 10)
  # The warning still reaches a calling handler that lets the call go on.
  seen <- FALSE
  err <- tryCatch(withCallingHandlers(call(), warning = function(w) {
    seen <<- TRUE
    invokeRestart("muffleWarning")
  }), error = identity)
  expect_true(seen)
  expect_s3_class(err, "error")
})

test_that("absurd rates, lengths and run lengths fail fast with a clear error", {
  tree <- threeTipTree()
  mapping <- function(rate, lengths = tree$lengths) {
    .Call("morvathen_twoStateSufficientStatistics", tree$edge, c(0L, 1L, 1L), lengths, rate, 1,
          c(0.5, 0.5), PACKAGE = "morvathen")
  }
  requireEntry("morvathen_twoStateSufficientStatistics")
  # About 1e9 jumps per branch: refused before the branch's first draw, not
  # after minutes of growing the sampler's storage.
  for (args in list(list(1e9), list(1, rep(1e300, 4)), list(1e308))) {
    took <- system.time(err <- tryCatch(do.call(mapping, args), error = identity))[["elapsed"]]
    expect_match(conditionMessage(err), "too large for a stochastic mapping|not finite")
    expect_lt(took, 30)
  }
  # A trace beyond the machine's memory (2^31 - 1 rows of 9 doubles, 155 GB).
  s <- list(edge = as.integer(tree$edge), dims = c(4L, 2L, 1L), lengths = matrix(tree$lengths),
            tips = matrix(c(0L, 1L, 1L)))
  gibbs <- function(n, thin) {
    .Call("morvathen_twoStatePhyloGibbsSampler", s$edge, s$dims, s$lengths, c(0.5, 0.5), s$tips,
          1, 1, 1, 1, 1, 1, n, 0L, thin, PACKAGE = "morvathen")
  }
  took <- system.time(err <- tryCatch(gibbs(2147483647L, 1L), error = identity))[["elapsed"]]
  expect_match(conditionMessage(err), "memory of this machine|cannot allocate")
  expect_lt(took, 30)
  # 24 GB: R would grant it on a machine of 24 to 48 GB and then fill it.
  mem <- tryCatch(as.numeric(sub("\\D*(\\d+).*", "\\1",
                                 grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE))) * 1024,
                  error = function(e) NA)
  if (!is.na(mem) && mem < 48e9) {
    took <- system.time(err <- tryCatch(gibbs(1e9, 3L), error = identity))[["elapsed"]]
    expect_match(conditionMessage(err), "more than half of the .* memory of this machine")
    expect_lt(took, 30)
  }
})

test_that("long computations stop on an interrupt", {
  skip_on_os("windows")
  lib <- dirname(find.package("morvathen"))
  tree <- randomPairedTree(30, seed = 3)
  tips <- rep(c(0L, 1L, -1L), length.out = 30)
  big <- randomPairedTree(600, seed = 3)
  calls <- list(
    # The convolution's work grows with the square of maxCount.
    convolve = substitute(.Call("treeConvolve", E, L, T, 1, 1, 100000L, 0.5, "posterior", 1L,
                                PACKAGE = "morvathen"),
                          list(E = tree$edge, L = tree$lengths, T = tips)),
    # Tens of thousands of expected changes: tables of that length at the top.
    counts = substitute(.Call("morvathen_countDistribution", E, L, T, 3000, 3000, 0.5,
                              "posterior", 1L, NULL, NA_integer_, 0L, 1e-8, NULL,
                              PACKAGE = "morvathen"),
                        list(E = tree$edge, L = tree$lengths, T = tips)),
    # The same on threads, over the subtrees of a tree large enough to split.
    countsThreads = substitute(.Call("morvathen_countDistributionThreads", E, L, T, 3000, 3000,
                                     0.5, "posterior", 1L, NULL, NA_integer_, 0L, 1e-8, NULL, 4L,
                                     PACKAGE = "morvathen"),
                               list(E = big$edge, L = big$lengths,
                                    T = rep(c(0L, 1L, -1L), length.out = 600))),
    # Branches near the largest number of jumps the sampler accepts.
    mapping = substitute(for (i in 1:50) .Call("morvathen_twoStateSufficientStatistics", E, T,
                                               L * 0 + 4e5, 1, 1, c(0.5, 0.5),
                                               PACKAGE = "morvathen"),
                         list(E = tree$edge, L = tree$lengths, T = tips)))
  # The child says when its call starts, and the signal comes a second later:
  # a child that is slow to start (a sanitizer build, a busy machine) is
  # never interrupted before its call.
  for (name in names(calls)) {
    script <- tempfile(fileext = ".R")
    ready <- tempfile()
    writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
                 "suppressMessages(library(morvathen))",
                 sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(ready)),
                 sprintf("r <- tryCatch({%s; 'finished'}, interrupt = function(i) 'interrupted')",
                         paste(deparse(calls[[name]]), collapse = "\n")),
                 "cat(r, '\\n')"), script)
    rscript <- file.path(R.home("bin"), "Rscript")
    out <- tempfile()
    system2(rscript, c("--vanilla", shQuote(script)), stdout = out, stderr = out, wait = FALSE)
    started <- waitUntil(function() length(readLinesIfAny(ready)) > 0L, 120)
    expect_true(started, label = paste(name, "started"))
    if (!started) next
    Sys.sleep(1)
    pid <- as.integer(readLines(ready))
    tools::pskill(pid, tools::SIGINT)
    t0 <- Sys.time()
    done <- waitUntil(function() any(grepl("interrupted|finished", readLinesIfAny(out))),
                      60)
    took <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
    if (!done) tools::pskill(pid, tools::SIGKILL)
    expect_true(done, label = paste(name, "stopped by SIGINT"))
    expect_lt(took, 30)
  }
})
