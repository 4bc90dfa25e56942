# Progress bars: drawn per chunk on the standard error stream, without
# touching the draws.

# The value of `code` and what it wrote to the standard error stream.
withStderr <- function(code) {
  text <- utils::capture.output(value <- code, type = "message")
  list(value = value, text = paste(text, collapse = "\n"))
}

test_that("the sampler gives the same draws with and without the bar", {
  f <- chainFixture()
  for (chains in c(1L, 2L)) {
    quiet <- withStderr(chainRun(f, 1600, 100, 3, chains = chains, seed = 5, progress = FALSE))
    quietAfter <- .Random.seed
    shown <- withStderr(chainRun(f, 1600, 100, 3, chains = chains, seed = 5, progress = TRUE))
    expect_identical(.Random.seed, quietAfter)
    expect_identical(shown$value$chains, quiet$value$chains, info = chains)
    expect_identical(quiet$text, "")
    # Chunks of 500 iterations: the bar moves through 4 * chains steps to 100%.
    steps <- regmatches(shown$text, gregexpr("[0-9]+%", shown$text))[[1]]
    expect_identical(steps[length(steps)], "100%", info = chains)
    expect_gte(length(unique(steps)), 4L * chains)
  }
})

test_that("simulateMappings gives the same mappings with and without the bar", {
  tree <- morvathen::exampleTrees[[1]]
  set.seed(12)
  quiet <- simulateMappings(tree, morvathen::exampleTrait, c(0.4, 0.6), nsim = 250,
                            progress = FALSE)
  after <- .Random.seed
  set.seed(12)
  shown <- withStderr(simulateMappings(tree, morvathen::exampleTrait, c(0.4, 0.6), nsim = 250,
                                       progress = TRUE))
  expect_identical(shown$value, quiet)
  expect_identical(.Random.seed, after)
  expect_match(shown$text, "100%")
  expect_error(simulateMappings(tree, morvathen::exampleTrait, c(0.4, 0.6), progress = "yes"),
               "`progress` must be TRUE or FALSE")
})
