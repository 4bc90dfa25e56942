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
    # (a title too wide for the figure is broken into lines)
    c(gsub("\n", " ", log$calls[[1L]]$main, fixed = TRUE), log$calls[[1L]]$ylab)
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

test_that("tree plots keep every tip label inside the plot and apart from its neighbours", {
  tree <- coalTree(70, 14, height = 3)
  tree$tip.label <- paste0("Genus_", tree$tip.label, c("_longer_species_name", "_sp"))
  set.seed(15)
  x <- stats::setNames(simulateTraitR(tree, c(0.6, 0.6)), tree$tip.label)
  anc <- ancestralStates(tree, x, c(0.6, 0.6))
  bp <- branchStateProbabilities(tree, x, c(0.6, 0.6), points = 3)
  n <- length(tree$tip.label)
  grDevices::pdf(NULL, width = 7, height = 9)
  on.exit(grDevices::dev.off())
  for (case in list(list(anc, "phylogram"), list(bp, "phylogram"), list(anc, "fan"),
                    list(bp, "fan"))) {
    plot(case[[1L]], type = case[[2L]])
    pp <- get("last_plot.phylo", envir = ape::.PlotPhyloEnv)
    expect_true(pp$show.tip.label)
    labels <- gsub("_", " ", tree$tip.label)
    width <- graphics::strwidth(labels, cex = pp$cex, font = pp$font)
    height <- graphics::strheight("Mg", cex = pp$cex, font = pp$font)
    usr <- graphics::par("usr")
    x0 <- pp$xx[seq_len(n)]
    y0 <- pp$yy[seq_len(n)]
    if (case[[2L]] == "phylogram") {
      ends <- x0 + pp$label.offset + width
      expect_true(all(ends <= usr[2L]), info = case[[2L]])
      # The tree takes the width the labels leave (not ape's rough guess).
      expect_gt(max(ends), usr[1L] + 0.9 * diff(usr[1:2]))
      gaps <- diff(sort(y0))
    } else {
      r <- sqrt(x0^2 + y0^2)
      angle <- atan2(y0, x0)
      reach <- r + pp$label.offset + width
      expect_true(all(abs(reach * cos(angle)) <= max(abs(usr[1:2])) &
                        abs(reach * sin(angle)) <= max(abs(usr[3:4]))), info = case[[2L]])
      gaps <- diff(sort(angle)) * min(r)
    }
    expect_true(all(gaps >= 0.95 * height), info = case[[2L]])
  }
})

test_that("count plots take cex, the posterior plot takes legend = TRUE/FALSE and no title", {
  log <- recordPlotCalls()
  onNullDevice(plot(counts, cex = 1.4))
  expect_identical(log$calls[[1L]][c("cex.names", "cex.axis")], list(cex.names = 1.4, cex.axis = 1.4))
  expect_null(log$calls[[1L]]$cex)
  post <- posteriorRates(smallTree(), smallTrait())
  for (case in list(list(TRUE, 1L), list(FALSE, 0L), list(NULL, 0L), list("bottomleft", 1L))) {
    log$legends <- 0L
    expect_silent(onNullDevice(plot(post, legend = case[[1L]], main = NULL, ylab = "mine")))
    expect_identical(log$legends, case[[2L]])
  }
  expect_error(onNullDevice(plot(post, legend = 2)), "`legend` must be NULL or FALSE")
  # A long default title is broken into lines that fit the figure.
  grDevices::pdf(NULL, width = 4, height = 4)
  on.exit(grDevices::dev.off())
  title <- morvathen:::.fitTitle("Posterior distribution of the number of 0-to-1 (group to pair) transitions")
  expect_match(title, "\n")
  expect_true(all(graphics::strwidth(strsplit(title, "\n")[[1L]], "inches", font = 2,
                                     cex = graphics::par("cex.main")) <= 4))
})

test_that("rates spanning orders of magnitude go on log axes, by default or when asked", {
  wide <- post1
  set.seed(4)
  n <- nrow(wide$chains[[1L]])
  # two modes, at 0.003 and at 1
  wide$chains[[1L]]$rate0to1 <- 10^c(stats::rnorm(n %/% 2, -2.5, 0.2),
                                     stats::rnorm(n - n %/% 2, 0, 0.2))
  # draws within a factor of ten
  narrow <- post1
  narrow$chains[[1L]]$rate0to1 <- 10^stats::rnorm(n, -0.3, 0.2)
  narrow$chains[[1L]]$rate1to0 <- 10^stats::rnorm(n, 0.1, 0.2)
  log <- recordPlotCalls()
  axisOf <- function(call) {
    log$calls <- list()
    expect_silent(onNullDevice(eval(call)))
    frames <- Filter(function(a) a$fun == "plot", log$calls)
    vapply(frames, `[[`, "", "log")
  }
  expect_identical(axisOf(quote(plot(wide))), c("y", "x", "", ""))
  expect_identical(axisOf(quote(plot(narrow))), c("", "", "", ""))
  expect_identical(axisOf(quote(plot(narrow, logScale = TRUE))), c("y", "x", "y", "x"))
  expect_identical(axisOf(quote(plot(wide, logScale = FALSE))), c("", "", "", ""))
  # a user's range reaching 0 keeps the axis linear, or is refused when a log one is asked for
  expect_identical(axisOf(quote(plot(wide, ylim = c(0, 3)))), c("", "x", "", ""))
  expect_error(onNullDevice(plot(wide, logScale = TRUE, ylim = c(0, 3))),
               "`ylim` must be positive on a log axis")
  expect_error(onNullDevice(plot(wide, logScale = "yes")), "`logScale` must be TRUE, FALSE or NULL")
  expect_error(onNullDevice(plot(wide, which = "hist")), "`which` must be one or more of \"trace\", \"density\"")
  # The log panel shows the density of log10 of the draws: unit area over
  # log10, with both modes.
  log$calls <- list()
  onNullDevice(plot(wide, vars = "rate0to1", which = "density"))
  curve <- Filter(function(a) a$fun == "lines", log$calls)[[1L]]
  expect_equal(sum(diff(log10(curve$x)) * utils::head(curve$y, -1L)), 1, tolerance = 0.01)
  at <- function(v) curve$y[which.min(abs(log10(curve$x) - v))]
  expect_gt(at(-2.5), 5 * at(-1.25))
  expect_gt(at(0), 5 * at(-1.25))
})

test_that("the chains' legend lies above every trace panel, outside the data", {
  boxes <- list()
  original <- get(".drawLegend", envir = asNamespace("morvathen"))
  replaceInternal(".drawLegend", function(position, ...) {
    r <- original(position, ...)
    boxes[[length(boxes) + 1L]] <<- c(bottom = r$rect$top - r$rect$h, top = graphics::par("usr")[4L])
    invisible(r)
  })
  for (call in list(quote(plot(post3)), quote(plot(post3, logScale = TRUE)),
                    quote(plot(post3, which = "density")))) {
    boxes <- list()
    onNullDevice(eval(call))
    expect_length(boxes, 2L)
    for (b in boxes) expect_gte(b[["bottom"]], b[["top"]])
  }
})

test_that("count axes are labelled at even steps that leave room between the labels", {
  grDevices::pdf(NULL, width = 7, height = 5)
  on.exit(grDevices::dev.off())
  for (counts in list(0:15, 1:15, 3:24, 6020:6660, 0:3)) {
    mids <- graphics::barplot(rep(1, length(counts)), space = 0.2)
    at <- morvathen:::.countTicks(counts, mids, 1)
    step <- if (length(at) > 1L) unique(diff(at)) else 1
    expect_length(step, 1L)
    expect_true(step %in% (c(1, 2, 5) * 10^floor(log10(step))), info = paste(range(counts)))
    expect_true(all(at %% step == 0) && all(at %in% counts))
    x <- graphics::grconvertX(mids[match(at, counts)], "user", "inches")
    expect_true(all(diff(x) > max(graphics::strwidth(format(at), "inches"))),
                info = paste(range(counts)))
  }
})

test_that("tree plots take phytools' fsize and ftype, share the state colours and fill the device", {
  tree <- coalTree(40, 3)
  set.seed(2)
  x <- stats::setNames(simulateTraitR(tree, c(0.8, 0.8)), tree$tip.label)
  anc <- ancestralStates(tree, x, c(0.8, 0.8))
  bp <- branchStateProbabilities(tree, x, c(0.8, 0.8), points = 3)
  last <- function() get("last_plot.phylo", envir = ape::.PlotPhyloEnv)
  grDevices::pdf(NULL, width = 7, height = 9)
  on.exit(grDevices::dev.off())
  before <- graphics::par("mar")
  recorded <- NULL
  original <- get(".plotPhylo", envir = asNamespace("morvathen"))
  replaceInternal(".plotPhylo", function(...) {
    pp <- original(...)
    recorded <<- range(graphics::grconvertY(pp$yy, "user", "ndc"))
    pp
  })
  for (obj in list(anc, bp)) {
    for (case in list(list(args = list(fsize = 0.6, ftype = "b"), cex = 0.6, font = 2, shown = TRUE),
                      list(args = list(ftype = "bi"), font = 4, shown = TRUE),
                      list(args = list(ftype = "off"), shown = FALSE))) {
      expect_silent(do.call(plot, c(list(obj), case$args)))
      pp <- last()
      expect_identical(pp$show.tip.label, case$shown)
      if (!is.null(case$cex)) expect_equal(pp$cex, case$cex)
      if (!is.null(case$font)) expect_equal(pp$font, case$font)
    }
    expect_error(plot(obj, ftype = "italic"), "`ftype` must be one of \"reg\", \"i\"")
    expect_error(plot(obj, fsize = -1), "`fsize` must be a positive number")
    # The tips take the device's height but for the legend below them.
    plot(obj)
    expect_gt(diff(recorded), 0.8)
    expect_identical(graphics::par("mar"), before)
  }
  # One colour scheme: the node states' colours are the ends of the branch plot's.
  states <- eval(formals(plot.ancestralStates)$stateColors)
  ramp <- eval(formals(plot.branchStateProbabilities)$colors)
  expect_identical(states, ramp[c(1L, length(ramp))])
})
