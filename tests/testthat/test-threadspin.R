test_that("idle threads that sleep at once give the same results; a bad setting is named", {
  trees <- exampleTrees[1:4]
  on <- twoStateLogLik(trees, exampleTrait, c(0.5, 1), threads = 3)
  withr::local_options(morvathen.threadSpin = FALSE)
  expect_identical(twoStateLogLik(trees, exampleTrait, c(0.5, 1), threads = 3), on)
  withr::local_options(morvathen.threadSpin = "no")
  expect_error(twoStateLogLik(trees, exampleTrait, c(0.5, 1), threads = 3),
               "options\\(morvathen.threadSpin\\)` must be TRUE")
})
