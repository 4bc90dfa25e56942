# Fixtures for the tests of the plot methods.

# Draws on a null device that is closed afterwards.
onNullDevice <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  force(expr)
}

# Replaces the package's internal function `name` by `value` until the
# calling test ends.
replaceInternal <- function(name, value, env = parent.frame()) {
  ns <- asNamespace("morvathen")
  old <- get(name, envir = ns)
  put <- function(f) {
    unlockBinding(name, ns)
    assign(name, f, envir = ns)
    lockBinding(name, ns)
  }
  put(value)
  withr::defer(put(old), envir = env)
}

# Records the calls of the legend and the final arguments of every graphics
# call of the plot methods: list(legends = number of legends, calls = list of
# argument lists, each with its function's name in `fun`).
recordPlotCalls <- function(env = parent.frame()) {
  log <- new.env()
  log$legends <- 0L
  log$calls <- list()
  ns <- asNamespace("morvathen")
  callWithDefaults <- get(".callWithDefaults", envir = ns)
  drawLegend <- get(".drawLegend", envir = ns)
  replaceInternal(".drawLegend", function(position, ...) {
    log$legends <- log$legends + 1L
    drawLegend(position, ...)
  }, env)
  replaceInternal(".callWithDefaults", function(fun, defaults, dots = list()) {
    name <- if (identical(fun, graphics::barplot)) "barplot" else
      if (identical(fun, graphics::lines)) "lines" else "plot"
    log$calls[[length(log$calls) + 1L]] <- c(list(fun = name),
                                             utils::modifyList(defaults, dots))
    callWithDefaults(fun, defaults, dots)
  }, env)
  log
}
