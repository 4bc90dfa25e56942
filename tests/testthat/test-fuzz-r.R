# A short run of the R-level fuzz cases (tools/fuzz/rinputs.R): inputs that
# users get wrong, fed to every exported function, must end in a valid
# result or a clear error, never in R's own errors or warnings.

test_that("bad and degenerate inputs to the exported functions end in a valid result or a clear error", {
  file <- file.path(testthat::test_path(), "..", "..", "tools", "fuzz", "rinputs.R")
  skip_if_not(file.exists(file), "fuzz cases not in this tree")
  env <- new.env()
  sys.source(file, envir = env)
  # Every input once, then random pairs of them.
  cases <- env$rFuzzCases(250L, seed = 19)
  runs <- env$rFuzzRunAll(cases)
  # (Less the open findings of rFuzzOpen, reported and not yet mended.)
  failed <- !vapply(runs, `[[`, logical(1), "ok")
  open <- vapply(seq_along(runs), function(i) failed[i] && env$rFuzzIsOpen(cases[[i]], runs[[i]]), NA)
  failures <- runs[failed & !open]
  expect(length(failures) == 0L,
         paste(vapply(failures, function(r) paste0(r$label, ": ", r$detail), ""),
               collapse = "\n"))
  # Cases a longer run found: the start of the sampler on a tree of zero
  # length (it stopped in optim), fits to a tree sample (one per tree);
  # quantiles and digits of the methods, tip weights of 1e-300 in counts,
  # counts to 4e7 (R's allocation failed), draws near 1e300 (their squares),
  # a Poisson mean of 4e299 (its mode a negative index: a crash).
  found <- list(list(target = "sampleRates", replaced = c(tree = "zeroLengths")),
                list(target = "fitTwoState", replaced = c(tree = "multiPhylo")),
                list(target = "simulateMappings", replaced = c(rates = "tooFastToMap")),
                list(target = "samplerMethods", replaced = c(probs = "one", digits = "na")),
                list(target = "samplerMethods", replaced = c(tree = "tinyLengths", probs = "text")),
                list(target = "resultMethods", replaced = c(x = "weightsTiny", probs = "empty")),
                list(target = "fitMethods", replaced = c(tree = "multiPhylo", digits = "zero")),
                list(target = "countTransitions", replaced = c(count = "huge")),
                list(target = "countTransitions", replaced = c(rates = "huge")),
                list(target = "countsOfGrid", replaced = c(tree = "hugeLengths")))
  for (case in found) {
    run <- env$rFuzzRun(case)
    expect_true(run$ok, label = paste(run$label, run$detail))
  }
  outcomes <- table(vapply(runs, `[[`, "", "outcome"))
  expect_gt(outcomes[["value"]], 20)
  expect_gt(outcomes[["input error"]], 100)
})
