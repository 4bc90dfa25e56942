# Shared pieces of the plot methods.  Every method passes `...` on to its
# graphics calls with the user's arguments taking precedence over the
# method's defaults, so that `plot(obj, main = "...", col = "red")` works as
# it does for base graphics; `legend = NULL` (or FALSE) draws no legend.

# Calls `fun` with the method's `defaults` overridden by the user's `dots`.
.callWithDefaults <- function(fun, defaults, dots = list()) {
  dots <- dots[!vapply(names(dots), function(n) is.null(n) || !nzchar(n), logical(1))]
  do.call(fun, utils::modifyList(defaults, dots, keep.null = TRUE))
}

# The user's arguments in `...` as a named list; unnamed ones are refused
# (a plot method's own arguments are all named).
.plotDots <- function(..., method) {
  dots <- list(...)
  if (length(dots) && (is.null(names(dots)) || any(!nzchar(names(dots))))) {
    .abort("the arguments in `...` of ", method, " must be named graphics arguments, ",
           "e.g. main = \"...\" or col = \"red\"")
  }
  dots
}

# Whether and where to draw a legend: NULL or FALSE for none, else a keyword
# of graphics::legend() or c(x, y).
.legendPosition <- function(legend, arg = "legend") {
  if (is.null(legend) || isFALSE(legend)) return(NULL)
  if (isTRUE(legend)) return("topright")
  if ((is.character(legend) && length(legend) == 1L && !is.na(legend)) ||
      (is.numeric(legend) && length(legend) == 2L && all(is.finite(legend)))) {
    return(legend)
  }
  .abort(.q(arg), " must be NULL or FALSE (no legend), a position such as \"topright\", ",
         "or two coordinates c(x, y)")
}

# graphics::legend() at `position`, a keyword or c(x, y).
.drawLegend <- function(position, ...) {
  if (is.numeric(position)) {
    graphics::legend(position[1L], position[2L], ...)
  } else {
    graphics::legend(position, ...)
  }
}

# A default title broken into lines at spaces where it is wider than the
# room it has (bold, at `cex` times par("cex.main")), so that no part is cut
# off: titles are centred on the plot region, which the narrower side margin
# bounds on the figure.
.fitTitle <- function(title, cex = 1) {
  mai <- graphics::par("mai")
  width <- 0.95 * (graphics::par("pin")[1L] + 2 * min(mai[2L], mai[4L]))
  size <- cex * graphics::par("cex.main")
  fits <- function(text) graphics::strwidth(text, units = "inches", cex = size, font = 2) <= width
  lines <- vapply(strsplit(title, "\n", fixed = TRUE)[[1L]], function(line) {
    words <- strsplit(line, " ", fixed = TRUE)[[1L]]
    out <- character(0)
    current <- ""
    for (w in words) {
      candidate <- if (nzchar(current)) paste(current, w) else w
      if (!nzchar(current) || fits(candidate)) {
        current <- candidate
      } else {
        out <- c(out, current)
        current <- w
      }
    }
    paste(c(out, current), collapse = "\n")
  }, "")
  paste(lines, collapse = "\n")
}

# barplot() takes `cex` for its labels as cex.names and cex.axis (a plain
# `cex` matches both and fails): the user's `cex` for the bar names, the axis
# and the legend, unless those are given.
.barplotCex <- function(dots) {
  if (is.null(dots$cex)) return(dots)
  cex <- dots$cex
  dots$cex <- NULL
  if (is.null(dots$cex.names)) dots$cex.names <- cex
  if (is.null(dots$cex.axis)) dots$cex.axis <- cex
  if (is.null(dots$cex.lab)) dots$cex.lab <- cex
  dots
}

# Graphics arguments that belong to the lines of a plot rather than to its
# frame (axes, labels, titles).
.lineArgs <- c("col", "lwd", "lty", "type", "pch", "cex")

#' Plot a Gibbs sample of the rates
#'
#' Trace plots and posterior densities of the sampled rates (or of other
#' columns of the trace), one row of panels per variable, every chain in its
#' own colour with a legend naming the chains.
#'
#' @param x A result of [sampleRates()].
#' @param vars The columns of the trace to show (see [sampleRates()]); by
#'   default the two rates.
#' @param which The panels of each variable: `"trace"` (the draws against the
#'   iteration) and `"density"` (a kernel estimate of the posterior density,
#'   [stats::density()], bounded below by 0 for variables that cannot be
#'   negative).
#' @param logScale Whether to show a variable on a log axis: the trace's
#'   values and the density of its logarithm (per unit of `log10`), so that
#'   a posterior with modes at 0.003 and at 1 shows both. `NULL` (the
#'   default) chooses it per variable: a log axis for a positive variable
#'   whose draws span more than two orders of magnitude (the 1% and 99%
#'   quantiles of all chains more than a factor of 100 apart). `TRUE` asks
#'   for it for every positive variable, `FALSE` for none.
#' @param col Colours of the chains, recycled; by default one colour of
#'   [grDevices::hcl.colors()] per chain, dark grey for a single chain.
#' @param main A title. With one panel it replaces the panel's title; with
#'   several it stands above them all and every panel keeps its own.
#' @param legend Where to put the legend of the chains: `TRUE` (the default)
#'   in one row above every trace panel (above every density panel when no
#'   trace is drawn), outside the data; a keyword of [graphics::legend()]
#'   such as `"topright"`, or `c(x, y)`, for a legend inside the panel there;
#'   `NULL` or `FALSE` for none. A single chain has no legend.
#' @param ... Further graphics arguments, which take precedence over the
#'   method's choices: `lwd`, `lty` and `type` go to the lines of the chains,
#'   anything else (`xlab`, `ylab`, `xlim`, `ylim`, `cex.main`, `las`, ...)
#'   to [graphics::plot.default()] for every panel.
#' @return `x`, invisibly.
#' @seealso [coda::as.mcmc()] for the plots of \pkg{coda}.
#' @examples
#' set.seed(2)
#' post <- sampleRates(exampleTrees[1:5], exampleTrait, iterations = 600,
#'                     burnIn = 100, thin = 5, chains = 2, seed = 1)
#' plot(post)
#' plot(post, main = "Example data", col = c("black", "red"), legend = "bottomright")
#' plot(post, vars = "rate0to1", which = "trace", ylim = c(0, 2), legend = NULL)
#' plot(post, which = "density", logScale = TRUE)
#' @export
plot.twoStateGibbs <- function(x, vars = c("rate0to1", "rate1to0"),
                               which = c("trace", "density"), logScale = NULL, col = NULL,
                               main = NULL, legend = TRUE, ...) {
  dots <- .plotDots(..., method = "plot()")
  bad <- setdiff(vars, .traceNames)
  if (!length(vars) || length(bad)) {
    .abort("`vars` must name columns of the trace (", .listSome(.traceNames, 9L), ")",
           if (length(bad)) paste0(", not ", .listSome(bad)))
  }
  which <- unique(.checkChoice(which, c("trace", "density"), "which", several = TRUE))
  if (!is.null(logScale) && !isTRUE(logScale) && !isFALSE(logScale)) {
    .abort("`logScale` must be TRUE, FALSE or NULL (a log axis where the draws span more ",
           "than two orders of magnitude)")
  }
  above <- isTRUE(legend)
  legend <- if (above) "top" else .legendPosition(legend)
  nChains <- length(x$chains)
  if (is.null(col)) {
    col <- if (nChains == 1L) "grey25" else grDevices::hcl.colors(nChains, "Dark 3")
  }
  col <- rep_len(col, nChains)
  lineDots <- dots[intersect(names(dots), .lineArgs)]
  frameDots <- dots[setdiff(names(dots), .lineArgs)]
  nPanels <- length(vars) * length(which)
  outerTitle <- !is.null(main) && nPanels > 1L
  chainLegend <- nChains > 1L && !is.null(legend)
  # A legend above the panel takes a line of the top margin, below the title
  # (which R centres in that margin).
  top <- if (chainLegend && above) 3.9 else 2.1
  old <- graphics::par(mfrow = c(length(vars), length(which)), mar = c(4.1, 4.1, top, 1.1),
                       oma = if (outerTitle) c(0, 0, 2, 0) else c(0, 0, 0, 0))
  on.exit(graphics::par(old))
  drawChainLegend <- function(lwd, lty) {
    args <- list(legend = paste("chain", seq_len(nChains)), col = col, lty = lty, lwd = lwd,
                 cex = 0.8)
    if (above) {
      # One row just above the plot region, centred, outside the data.
      usr <- graphics::par("usr")
      y <- graphics::grconvertY(graphics::grconvertY(usr[4L], "user", "inches") + 0.02,
                                "inches", "user")
      if (graphics::par("ylog")) y <- 10^y
      x <- mean(usr[1:2])
      if (graphics::par("xlog")) x <- 10^x
      do.call(.drawLegend, c(list(c(x, y)), args,
                             list(xjust = 0.5, yjust = 0, horiz = TRUE, bty = "n", xpd = NA,
                                  seg.len = 1.5, x.intersp = 0.5, text.width = NA)))
    } else {
      do.call(.drawLegend, c(list(legend), args,
                             list(bg = grDevices::adjustcolor("white", alpha.f = 0.8),
                                  box.col = NA)))
    }
  }
  for (v in vars) {
    label <- .traceLabel(v)
    values <- lapply(x$chains, `[[`, v)
    logAxis <- .useLogScale(unlist(values), logScale)
    # A range of the user's that reaches 0 or below keeps a linear axis.
    logTrace <- logAxis && .positiveRange(frameDots$ylim, "ylim", logScale)
    logDensity <- logAxis && .positiveRange(frameDots$xlim, "xlim", logScale)
    if ("trace" %in% which) {
      iterations <- lapply(x$chains, `[[`, "iteration")
      .callWithDefaults(graphics::plot.default, list(
        x = NA, xlim = range(unlist(iterations)), ylim = range(unlist(values)),
        xlab = "iteration", ylab = if (logTrace) paste(label, "(log scale)") else label,
        log = if (logTrace) "y" else "",
        main = if (is.null(main) || outerTitle) paste("Trace of the", label) else main),
        frameDots)
      for (k in seq_len(nChains)) {
        .callWithDefaults(graphics::lines, list(x = iterations[[k]], y = values[[k]],
                                                col = col[k]), lineDots)
      }
      if (chainLegend) {
        drawChainLegend(lty = if (is.null(lineDots$lty)) 1 else lineDots$lty,
                        lwd = if (is.null(lineDots$lwd)) 1 else lineDots$lwd)
      }
    }
    if ("density" %in% which) {
      if (logDensity) {
        # The density of log10 of the draws, drawn against the draws on a
        # log axis: the area under the curve per decade is its mass.
        densities <- lapply(values, function(v) {
          lv <- log10(v)
          d <- if (length(unique(lv)) > 1L) stats::density(lv) else .chainDensity(lv, -Inf)
          list(x = 10^d$x, y = d$y)
        })
      } else {
        low <- if (all(unlist(values) >= 0)) 0 else -Inf
        densities <- lapply(values, .chainDensity, low = low)
      }
      .callWithDefaults(graphics::plot.default, list(
        x = NA, xlim = range(unlist(lapply(densities, `[[`, "x"))),
        ylim = c(0, max(unlist(lapply(densities, `[[`, "y")), 1e-300)),
        xlab = if (logDensity) paste(label, "(log scale)") else label,
        ylab = if (logDensity) "posterior density of log10" else "posterior density",
        log = if (logDensity) "x" else "",
        main = if (is.null(main) || outerTitle) paste("Posterior of the", label) else main),
        frameDots)
      for (k in seq_len(nChains)) {
        .callWithDefaults(graphics::lines, list(x = densities[[k]]$x, y = densities[[k]]$y,
                                                col = col[k], lwd = 2), lineDots)
      }
      if (chainLegend && !("trace" %in% which)) drawChainLegend(lwd = 2, lty = 1)
    }
  }
  if (outerTitle) graphics::title(main, outer = TRUE)
  invisible(x)
}

# A kernel density estimate of one chain's draws `v`, bounded below by `low`
# (the estimate starts there, or three sds below the smallest draw); a flat
# line for a chain of one value.
.chainDensity <- function(v, low) {
  if (length(unique(v)) > 1L) stats::density(v, from = max(low, min(v) - 3 * stats::sd(v)))
  else list(x = v[1L] + c(-0.5, 0.5), y = c(0, 0))
}

# Whether the user's range `lim` (NULL when not given) can go on a log axis;
# with logScale = TRUE a range reaching 0 or below is an error.
.positiveRange <- function(lim, arg, logScale) {
  if (is.null(lim) || (is.numeric(lim) && all(is.finite(lim) & lim > 0))) return(TRUE)
  if (isTRUE(logScale)) {
    .abort("`", arg, "` must be positive on a log axis: give logScale = FALSE for a ",
           "linear one")
  }
  FALSE
}

# Whether a variable with draws `v` goes on a log axis: never unless every
# draw is positive and finite; else as `choice` says, or by default when the
# 1% and 99% quantiles of the draws are more than a factor of 100 apart.
.useLogScale <- function(v, choice) {
  if (isFALSE(choice) || !length(v) || !all(is.finite(v) & v > 0)) return(FALSE)
  if (isTRUE(choice)) return(TRUE)
  q <- stats::quantile(v, c(0.01, 0.99), names = FALSE)
  q[2L] > 100 * q[1L]
}

.traceLabel <- function(v) {
  switch(v, rate0to1 = "0-to-1 rate", rate1to0 = "1-to-0 rate",
         count0to1 = "number of 0-to-1 changes", count1to0 = "number of 1-to-0 changes",
         time0 = "time in state 0", time1 = "time in state 1",
         logPosterior = "log posterior", tree = "tree", iteration = "iteration", v)
}

#' Plot a distribution of the number of transitions
#'
#' A bar plot of the probabilities of the counts. For a result that holds one
#' distribution per tree of a sample the bars show their mean and a line
#' every tree's distribution, with a legend.
#'
#' @param x A result of [countTransitions()].
#' @param xlim The range of counts shown; by default those with a probability
#'   of at least 1e-4 times the largest.
#' @param main The title; by default it says what is shown: the prior or the
#'   posterior distribution of the count, or its joint probability with the
#'   tip states.
#' @param legend Where to put the legend for a result with one distribution
#'   per tree (a keyword of [graphics::legend()] or `c(x, y)`); `NULL` or
#'   `FALSE` for none.
#' @param ... Further arguments to [graphics::barplot()], which take
#'   precedence over the method's choices, such as `col`, `border`, `ylim`,
#'   `xlab`, `ylab` or `las`; `cex` sizes the bar names, the axis, its titles
#'   and the legend.
#' @return `x`, invisibly.
#' @examples
#' counts <- countTransitions(exampleTrees[[1]], exampleTrait, rates = c(0.5, 1),
#'                            maxCount = 40)
#' plot(counts)
#' plot(counts, col = "red", ylim = c(0, 0.3), main = "Example data")
#' prior <- countTransitions(exampleTrees[[1]], NULL, rates = c(0.5, 1),
#'                           mode = "prior", maxCount = 40)
#' plot(prior)
#' @export
plot.twoStateCounts <- function(x, xlim = NULL, main = NULL, legend = "topright", ...) {
  dots <- .plotDots(..., method = "plot()")
  legendCex <- if (is.null(dots$cex)) 1 else dots$cex[1L]
  dots <- .barplotCex(dots)
  legend <- .legendPosition(legend)
  columns <- .countColumns(x)
  counts <- 0:attr(x, "maxCount")
  mean <- rowMeans(columns)
  if (is.null(xlim)) {
    shown <- which(apply(columns, 1L, max) >= 1e-4 * max(columns))
    xlim <- if (length(shown)) range(counts[shown]) else range(counts)
  }
  if (!is.numeric(xlim) || length(xlim) != 2L || anyNA(xlim)) {
    .abort("`xlim` must be two numbers, the smallest and the largest count shown")
  }
  keep <- counts >= xlim[1L] & counts <= xlim[2L]
  if (!any(keep)) .abort("`xlim` holds no count of 0..", attr(x, "maxCount"))
  mode <- attr(x, "mode")
  if (is.null(main)) {
    what <- paste("number of", .countPhrase(.countLabel(x)))
    main <- switch(mode, prior = paste("Prior distribution of the", what),
                   posterior = paste("Posterior distribution of the", what),
                   paste("Joint probability of the", what, "and the tip states"))
    if (isTRUE(attr(x, "averaged"))) main <- paste0(main, "\n(mean over ", attr(x, "nTrees"),
                                                    " trees)")
    main <- .fitTitle(main, if (is.null(dots$cex.main)) 1 else dots$cex.main)
  }
  ylab <- switch(mode, prior = "prior probability", posterior = "posterior probability",
                 "joint probability with the tip states")
  # A result integrated over a sampler's draws: the histogram of the counts
  # in the sampler's own mappings, drawn over the exact distribution.
  # Over a wide range (more than 80 counts shown) the mapped counts are
  # binned (at most 80 bins), each bin drawn at its frequency per count,
  # comparable to the bars.
  mapped <- attr(x, "mappedCounts")
  hist <- NULL
  if (!is.null(mapped)) {
    shownCounts <- counts[keep]
    width <- max(1L, ceiling(length(shownCounts) / 80))
    lo <- seq(min(shownCounts), max(shownCounts), by = width)
    hits <- tabulate(findInterval(mapped[mapped <= max(shownCounts)], lo), nbins = length(lo))
    hist <- list(lo = lo, hi = pmin(lo + width - 1L, max(shownCounts)),
                 height = hits / (length(mapped) * width))
  }
  top <- max(columns[keep, ], if (!is.null(hist)) hist$height)
  # The counts are labelled at even steps (1, 2, 5 or 10 times a power of
  # ten) that leave room between the labels, unless the user names the bars.
  ownNames <- is.null(dots$names.arg)
  mids <- .callWithDefaults(graphics::barplot, list(
    height = mean[keep], names.arg = counts[keep], space = 0.2, col = "grey80",
    border = "grey40", xlab = "number of transitions", ylab = ylab, main = main,
    ylim = c(0, top * 1.05), axisnames = !ownNames), dots)
  if (ownNames && !isFALSE(dots$axisnames)) {
    shownCounts <- counts[keep]
    cexNames <- if (is.null(dots$cex.names)) graphics::par("cex.axis") else dots$cex.names[1L]
    at <- .countTicks(shownCounts, mids, cexNames, vertical = isTRUE(dots$las %in% 2:3))
    graphics::axis(1L, at = mids[match(at, shownCounts)], labels = at, lwd = 0, lwd.ticks = 1,
                   cex.axis = cexNames, las = if (is.null(dots$las)) 0 else dots$las)
  }
  if (!is.null(hist)) {
    at <- function(k) mids[match(k, counts[keep])]
    graphics::rect(at(hist$lo) - 0.5, 0, at(hist$hi) + 0.5, hist$height, border = "firebrick",
                   lwd = 1.5)
    if (!is.null(legend)) {
      barCol <- if (is.null(dots$col)) "grey80" else dots$col[1L]
      barBorder <- if (is.null(dots$border)) "grey40" else dots$border[1L]
      .drawLegend(legend, legend = c("exact, averaged over the draws",
                                     sprintf("sampler's mapped counts (%d)", length(mapped))),
                  bty = "n", fill = c(barCol, NA), border = c(barBorder, "firebrick"),
                  cex = legendCex)
    }
  }
  if (ncol(columns) > 1L) {
    colours <- grDevices::adjustcolor("steelblue", alpha.f = 0.4)
    for (j in seq_len(ncol(columns))) graphics::lines(mids, columns[keep, j], col = colours)
    if (!is.null(legend)) {
      barCol <- if (is.null(dots$col)) "grey80" else dots$col[1L]
      barBorder <- if (is.null(dots$border)) "grey40" else dots$border[1L]
      .drawLegend(legend, legend = c("mean over trees", "each tree"), bty = "n",
                  fill = c(barCol, NA), border = c(barBorder, NA), col = c(NA, colours),
                  lty = c(NA, 1), cex = legendCex)
    }
  }
  invisible(x)
}

# The counts to label on the axis of a bar plot of `counts` (consecutive
# whole numbers drawn at `mids`): multiples of a step of 1, 2 or 5 times a
# power of ten, the smallest step whose labels (at size `cex`) keep a gap of
# a label's width between them.
.countTicks <- function(counts, mids, cex, vertical = FALSE) {
  if (length(counts) < 2L) return(counts)
  perCount <- abs(diff(graphics::grconvertX(mids[1:2], "user", "inches")))
  widest <- if (vertical) graphics::strheight("0", units = "inches", cex = cex) * 1.2 else
    max(graphics::strwidth(format(range(counts)), units = "inches", cex = cex))
  steps <- as.vector(outer(c(1, 2, 5), 10^(0:12)))
  step <- steps[which(steps * perCount >= 1.6 * widest)[1L]]
  if (is.na(step)) step <- max(counts) - min(counts)
  at <- counts[counts %% step == 0]
  if (!length(at)) at <- counts[1L]
  at
}
