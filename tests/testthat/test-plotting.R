# The plot methods take the usual graphics arguments, the user's choices
# winning over the method's; legends can be turned off; titles say what is
# shown.

set.seed(11)
post1 <- sampleRates(smallTree(), smallTrait(), iterations = 200, burnIn = 20, thin = 2)
post3 <- sampleRates(smallTree(), smallTrait(), iterations = 200, burnIn = 20, thin = 2,
                     chains = 3, seed = 5)
counts <- countTransitions(smallTree(), smallTrait(), rates = c(0.5, 0.8), maxCount = 15)
countsPerTree <- countTransitions(c(smallTree(), smallTree()), smallTrait(),
                                  rates = c(0.5, 0.8), maxCount = 15)

test_that("graphics arguments reach the plots, the user's winning over the defaults", {
  calls <- list(
    gibbsMain = quote(plot(post3, main = "Sunfish")),
    gibbsFrame = quote(plot(post3, ylim = c(0, 3), xlab = "step", las = 1, cex.main = 0.8)),
    gibbsLines = quote(plot(post1, col = "red", lwd = 3, lty = 2)),
    gibbsOne = quote(plot(post3, vars = "count0to1", which = "density", main = "One panel")),
    countsBars = quote(plot(counts, col = "red", ylim = c(0, 1), border = NA, main = "Counts")),
    countsTrees = quote(plot(countsPerTree, xlab = "changes", legend = "topleft", las = 2))
  )
  for (name in names(calls)) {
    expect_silent(onNullDevice(eval(calls[[name]])))
  }
  log <- recordPlotCalls()
  onNullDevice(plot(post3, ylim = c(0, 3), col = c("black", "red", "blue"), lwd = 3))
  frames <- Filter(function(a) a$fun == "plot", log$calls)
  lines <- Filter(function(a) a$fun == "lines", log$calls)
  expect_length(frames, 4L)
  expect_true(all(vapply(frames, function(a) identical(a$ylim, c(0, 3)), logical(1))))
  expect_identical(vapply(lines, `[[`, "", "col"), rep(c("black", "red", "blue"), 4L))
  expect_true(all(vapply(lines, `[[`, 0, "lwd") == 3))
  log$calls <- list()
  onNullDevice(plot(counts, col = "red", ylim = c(0, 1)))
  expect_identical(log$calls[[1L]][c("col", "ylim")], list(col = "red", ylim = c(0, 1)))
})

test_that("legends name the chains and the trees, and legend = NULL or FALSE turns them off", {
  log <- recordPlotCalls()
  cases <- list(
    list(quote(plot(post3)), 2L),
    list(quote(plot(post3, which = "density")), 2L),
    list(quote(plot(post3, legend = NULL)), 0L),
    list(quote(plot(post3, legend = FALSE)), 0L),
    list(quote(plot(post1)), 0L),
    list(quote(plot(countsPerTree)), 1L),
    list(quote(plot(countsPerTree, legend = NULL)), 0L),
    list(quote(plot(counts)), 0L)
  )
  for (case in cases) {
    log$legends <- 0L
    onNullDevice(eval(case[[1L]]))
    expect(log$legends == case[[2L]],
           sprintf("%s drew %d legends, not %d", deparse(case[[1L]]), log$legends, case[[2L]]))
  }
  expect_error(onNullDevice(plot(post3, legend = 3)), "`legend` must be NULL or FALSE")
  expect_error(onNullDevice(plot(counts, NULL, NULL, "topright", "red")),
               "must be named graphics arguments")
})

test_that("titles say prior, posterior or joint, and a user's title replaces them", {
  log <- recordPlotCalls()
  titleOf <- function(mode) {
    log$calls <- list()
    res <- countTransitions(smallTree(), if (mode == "prior") NULL else smallTrait(),
                            rates = c(0.5, 0.8), mode = mode, maxCount = 15)
    onNullDevice(plot(res))
    c(log$calls[[1L]]$main, log$calls[[1L]]$ylab)
  }
  expect_identical(titleOf("prior"), c("Prior distribution of the number of 0-to-1 transitions",
                                       "prior probability"))
  expect_identical(titleOf("posterior"),
                   c("Posterior distribution of the number of 0-to-1 transitions",
                     "posterior probability"))
  expect_match(titleOf("joint")[1L], "^Joint probability of the number of 0-to-1 transitions and the tip states$")
  log$calls <- list()
  onNullDevice(plot(post1))
  mains <- vapply(Filter(function(a) a$fun == "plot", log$calls), `[[`, "", "main")
  expect_identical(mains, c("Trace of the 0-to-1 rate", "Posterior of the 0-to-1 rate",
                            "Trace of the 1-to-0 rate", "Posterior of the 1-to-0 rate"))
})
