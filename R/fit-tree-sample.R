# fitTwoState() over a tree sample: one maximum-likelihood fit per tree, the
# trees spread over threads (one tree per thread, by the compiled fitter of
# src/twostate/fittrees.cpp, the one fitter) or in contiguous blocks over the workers of a
# cluster, with the same results for every split.

# A tree sample: a "multiPhylo", or a non-empty list of "phylo".
.isTreeSample <- function(tree) {
  inherits(tree, "multiPhylo") || (.isPrepared(tree) && !tree$single) ||
    (is.list(tree) && !inherits(tree, "phylo") && length(tree) > 0L &&
       all(vapply(tree, inherits, logical(1), what = "phylo")))
}

.statusNames <- c("free", "fixed", "at 0", "saturated")

# The same over the workers of `cluster`: the trees in contiguous blocks,
# the parts bound back together in order.
.fitTrees <- function(data, base, paramOf, code, starts, maxit, threads, cluster) {
  n <- data$nTrees
  core <- data[c("edgeArray", "lengths", "tipData")]
  if (is.null(cluster) || n < 2L) {
    return(.fitTreesCall(core, base, paramOf, code, starts, seq_len(n), maxit, threads))
  }
  blocks <- Filter(length, parallel::splitIndices(n, .clusterSize(cluster)))
  jobs <- lapply(blocks, function(used) {
    list(fun = ".fitTreesCall",
         args = list(data = .dataTrees(core, used), base = base, paramOf = paramOf,
                     code = code, starts = starts[, used, drop = FALSE], labels = used,
                     maxit = maxit, threads = threads))
  })
  parts <- .clusterRun(cluster, jobs, steps = lengths(blocks))
  out <- parts[[1L]]
  for (name in names(out)) {
    pieces <- lapply(parts, `[[`, name)
    out[[name]] <- if (is.matrix(out[[name]])) do.call(rbind, pieces) else unlist(pieces)
  }
  out
}

# Which trees, for messages: "tree 3", "trees 3, 7 and 9 (3 of 100)".
.whichTrees <- function(which, n) {
  if (length(which) == 1L) return(paste("tree", which))
  shown <- if (length(which) > 6L) paste0(paste(which[1:5], collapse = ", "), ", ...") else
    paste0(paste(utils::head(which, -1L), collapse = ", "), " and ", utils::tail(which, 1L))
  sprintf("trees %s (%d of %d)", shown, length(which), n)
}

.fitTwoStateSample <- function(call, tree, x, root, model, fixed, start, methodMissing,
                               control, threads, cluster) {
  model <- .checkChoice(model, c("ARD", "ER"), "model")
  if (!methodMissing) {
    .abort("`method` chooses the optimiser of a fit to one tree; the trees of a sample ",
           "are fitted one by one by Newton's method in compiled code: leave `method` out")
  }
  .checkRootForm(root)
  cluster <- .checkCluster(cluster)
  threads <- .checkThreads(threads, cluster)
  data <- .likelihoodData(tree, x, "tree")
  rootChoice <- .rootSpec(root, levels = data$levels)
  if (all(data$nKnown == 0L)) {
    .abort("`x` has no tip of known state (all ", data$nTips, " are NA): there is nothing ",
           "to fit the rates to")
  }
  fixed <- .checkFixed(fixed, model)
  if (!is.list(control)) .abort("`control` must be a list of settings, e.g. list(maxit = 500)")
  other <- setdiff(names(control), "maxit")
  if (length(control) && (is.null(names(control)) || length(other))) {
    .abort("`control` of the fits to a tree sample takes only `maxit` (the iteration limit ",
           "of each tree's fit), not ", if (length(other)) .listSome(other) else "unnamed settings")
  }
  maxit <- if (is.null(control$maxit)) 1000L else
    .checkNumber(control$maxit, "control$maxit", lower = 1)
  if (maxit != round(maxit)) .abort("`control$maxit` must be a whole number, 1 or more")
  modelForm <- .modelSpec(model, fixed)
  code <- .rootCode(rootChoice)
  # NA: the free rate starts at each tree's own guess.
  startRates <- .checkStart(start, modelForm, NA_real_, data$levels)
  n <- data$nTrees
  starts <- matrix(as.numeric(startRates), 2L, n)
  res <- .fitTrees(data, modelForm$base, modelForm$paramOf, code, starts,
                   as.integer(min(maxit, .Machine$integer.max)), threads, cluster)

  impossible <- which(res$convergence == -1L)
  if (length(impossible)) {
    .abort("the tip states of `x` have probability 0 on tree ", impossible[1L], " of `tree` ",
           "whatever the rates (for example tips in different states joined by zero-length ",
           "branches, or a root weight of 0 that the data contradict): the rates cannot be ",
           "fitted", if (length(impossible) > 1L)
             paste0(" (", .whichTrees(impossible, n), " are such)"))
  }
  k <- modelForm$k
  treeNames <- names(.plainTree(tree))
  fits <- lapply(seq_len(n), function(i) {
    rates <- res$rates[i, ]
    status <- stats::setNames(.statusNames[res$status[i, ] + 1L], .rateNames)
    hess <- matrix(res$hessian[i, seq_len(k * k)], k, k)
    keep <- which(!is.na(diag(hess)))
    covariance <- .vcovFromHessian(hess[keep, keep, drop = FALSE], keep, modelForm, status,
                                   rates)
    convergence <- res$convergence[[i]]
    message <- .newtonMessage(res, i, maxit)
    structure(list(
      estimates = stats::setNames(rates, .rateNames),
      se = covariance$se,
      vcov = covariance$vcov,
      vcovLog = covariance$vcovLog,
      status = status,
      model = model,
      fixed = fixed,
      df = k,
      logLik = res$logLik[[i]] + data$logScale,
      convergence = convergence,
      message = message,
      counts = c(`function` = res$evaluations[[i]], gradient = res$evaluations[[i]]),
      root = rootChoice,
      rootDistribution = .rootDistribution(rootChoice, rates[[1L]], rates[[2L]],
                                           conditional = res$rootLikelihood[i, ]),
      levels = data$levels,
      nTips = data$nTips,
      nKnown = as.integer(data$nKnown[[i]]),
      tipKinds = data$tipKinds,
      start = stats::setNames(res$start[i, ], .rateNames),
      method = "Newton",
      dataKey = .dataKey(data, i),
      tree = if (is.null(treeNames) || !nzchar(treeNames[[i]])) i else treeNames[[i]],
      call = call
    ), class = "twoStateFit")
  })

  onlyState <- unique(data$tips[data$tips[, 1L] >= 0L, 1L])
  if (length(onlyState) == 1L) {
    state <- data$levels[[onlyState + 1L]]
    warning("only one state (", dQuote(state, FALSE), ") occurs among the ", data$nKnown[[1L]],
            " tips of known state in `x`: the data cannot tell how often the trait changes; ",
            "the rates of every tree are at a boundary (0 or the saturation bound) and have ",
            "no standard errors", call. = FALSE)
  } else {
    saturated <- which(apply(res$status == 3L, 1L, any))
    if (length(saturated)) {
      warning("the rates grew to the saturation bound on ", .whichTrees(saturated, n),
              ": there the tip states look as if drawn afresh on every branch, so the data ",
              "tell the stationary frequency of state 1 but not how fast the trait changes; ",
              "those estimates are where the search stopped", call. = FALSE)
    }
    forgotten <- which(vapply(seq_len(n), function(i) {
      !(i %in% saturated) && .forgottenShare(res$rates[i, ], data$lengths[, i]) > 0.5
    }, logical(1)))
    if (length(forgotten)) {
      .warnForgotten(paste("on", .whichTrees(forgotten, n), "the fitted rates are so high that"))
    }
  }
  failed <- which(res$convergence != 0L)
  if (length(failed)) {
    warning("the fit did not converge on ", .whichTrees(failed, n), " (",
            fits[[failed[1L]]]$message, if (length(failed) > 1L) " on the first", "): ",
            "those estimates may not be the maximum; try other `start` values or a larger ",
            "`control$maxit`", call. = FALSE)
  }
  names(fits) <- treeNames
  structure(fits, class = "twoStateFits", call = call, threads = threads)
}

#' Fits of the two-state chain to the trees of a sample
#'
#' [fitTwoState()] given a tree sample (a `"multiPhylo"` or a list of trees)
#' fits the chain to every tree and returns the fits as an object of class
#' `"twoStateFits"`: a list of `"twoStateFit"` objects, one per tree (in the
#' order of the sample, named as the trees are), with the methods below. Each
#' element is a complete fit: `fits[[i]]` prints, summarises and compares
#' like a fit to that tree alone, and can be given as `rates` to the
#' functions that take a fit.
#'
#' `summary()` describes the rates across the trees (mean, standard
#' deviation, quantiles) and says how many trees have a rate at 0 or at the
#' saturation bound, or did not converge. `coef()` gives the rates as a matrix
#' (one row per tree); `logLik()` the maximised log-likelihoods (a `"logLik"`
#' vector, one per tree, so that [AIC()] gives one value per tree);
#' `as.data.frame()` one row per tree with the rates, their standard errors,
#' their status, the log-likelihood and the convergence code. `plot()` draws
#' the fitted rates tree by tree on a log axis (`type = "trees"`) or against
#' each other on log axes (`type = "scatter"`); rates at 0, which a log axis
#' cannot show, are drawn as triangles on its lower edge.
#'
#' @param x,object A result of [fitTwoState()] on a tree sample.
#' @param probs The quantiles of `summary()`.
#' @param digits Significant digits shown.
#' @param type `"trees"` or `"scatter"` (see above).
#' @param col Colours of rate0to1 and rate1to0 (`type = "trees"`) or of the
#'   points (`type = "scatter"`).
#' @param legend Where to put the legend (a keyword of [graphics::legend()]
#'   or `c(x, y)`); `NULL` or `FALSE` for none.
#' @param main A title.
#' @param i Which fits to keep.
#' @param row.names,optional Not used (see [as.data.frame()]).
#' @param ... Further graphics arguments for `plot()`, which take precedence
#'   over the method's choices; not used by the other methods.
#' @return `summary()`: an object of class `"summary.twoStateFits"`, a list
#'   with `rates` (a table with one row per rate and the log-likelihood, and
#'   columns mean, sd and the quantiles), `status` (per rate the number of
#'   trees where it is free, fixed, at 0 or saturated), `notConverged` (the
#'   trees whose fit did not converge), and the model, root and tips.
#'   `coef()`: a matrix with columns `rate0to1` and `rate1to0`. `plot()`: `x`,
#'   invisibly.
#' @seealso [fitTwoState()], [sampleRates()] for the posterior of the rates
#'   over a tree sample.
#' @examples
#' fits <- fitTwoState(exampleTrees[1:10], exampleTrait, threads = 2)
#' fits
#' summary(fits)
#' head(coef(fits))
#' fits[[1]]
#' plot(fits)
#' plot(fits, type = "scatter")
#' head(as.data.frame(fits))
#' @name twoStateFits-methods
NULL

.fitsAttr <- function(x, which) attr(x, which, exact = TRUE)

#' @rdname twoStateFits-methods
#' @export
`[.twoStateFits` <- function(x, i) {
  out <- unclass(x)[i]
  structure(out, class = "twoStateFits", call = .fitsAttr(x, "call"),
            threads = .fitsAttr(x, "threads"))
}

#' @rdname twoStateFits-methods
#' @export
coef.twoStateFits <- function(object, ...) {
  out <- matrix(vapply(unclass(object), function(f) f$estimates, numeric(2)), ncol = 2L,
                byrow = TRUE, dimnames = list(names(object), .rateNames))
  out
}

#' @rdname twoStateFits-methods
#' @export
logLik.twoStateFits <- function(object, ...) {
  fits <- unclass(object)
  ll <- vapply(fits, function(f) f$logLik, numeric(1))
  structure(unname(ll), df = if (length(fits)) .df(fits[[1L]]) else 0L,
            nobs = if (length(fits)) .nKnown(fits[[1L]]) else 0L, class = "logLik")
}

.fitsStatus <- function(fits) {
  matrix(vapply(fits, function(f) f$status, character(2)), ncol = 2L, byrow = TRUE,
         dimnames = list(NULL, .rateNames))
}

#' @rdname twoStateFits-methods
#' @export
as.data.frame.twoStateFits <- function(x, row.names = NULL, optional = FALSE, ...) {
  fits <- unclass(x)
  rates <- coef.twoStateFits(x)
  se <- matrix(vapply(fits, function(f) f$se, numeric(2)), ncol = 2L, byrow = TRUE)
  status <- .fitsStatus(fits)
  treeOf <- lapply(fits, function(f) if (is.null(f$tree)) NA else f$tree)
  tree <- if (all(vapply(treeOf, is.numeric, logical(1)))) as.integer(unlist(treeOf)) else
    as.character(unlist(treeOf))
  data.frame(tree = tree, rate0to1 = rates[, 1L], rate1to0 = rates[, 2L],
             se0to1 = se[, 1L], se1to0 = se[, 2L],
             status0to1 = status[, 1L], status1to0 = status[, 2L],
             logLik = vapply(fits, function(f) f$logLik, numeric(1)),
             convergence = vapply(fits, function(f) as.integer(f$convergence), integer(1)),
             row.names = NULL, stringsAsFactors = FALSE)
}

#' @rdname twoStateFits-methods
#' @export
summary.twoStateFits <- function(object, probs = c(0.025, 0.5, 0.975), ...) {
  fits <- unclass(object)
  if (!length(fits)) .abort("`object` holds no fits")
  probs <- .checkProbs(probs)
  values <- cbind(coef.twoStateFits(object),
                  logLik = vapply(fits, function(f) f$logLik, numeric(1)))
  rows <- lapply(seq_len(ncol(values)), function(j) {
    v <- values[, j]
    c(mean = mean(v), sd = if (length(v) > 1L) stats::sd(v) else NA_real_,
      stats::quantile(v, probs, names = FALSE))
  })
  rates <- do.call(rbind, rows)
  dimnames(rates) <- list(colnames(values),
                          c("mean", "sd", .quantileNames(probs)))
  status <- .fitsStatus(fits)
  counts <- vapply(.rateNames, function(r) {
    vapply(.statusNames, function(s) sum(status[, r] == s), integer(1))
  }, integer(4))
  first <- fits[[1L]]
  converged <- vapply(fits, function(f) f$convergence == 0L, logical(1))
  structure(list(rates = rates, status = counts, notConverged = which(!converged),
                 nTrees = length(fits), model = .modelLabel(first), df = .df(first),
                 levels = first$levels, tips = .tipsLine(first),
                 root = .describeRoot(first$root), call = .fitsAttr(object, "call")),
            class = "summary.twoStateFits")
}

.checkProbs <- function(probs) {
  if (!is.numeric(probs) || !length(probs) || anyNA(probs) || any(probs < 0 | probs > 1)) {
    .abort("`probs` must be probabilities between 0 and 1, e.g. c(0.025, 0.5, 0.975)")
  }
  as.numeric(probs)
}

.statusLines <- function(counts, nTrees) {
  lines <- character(0)
  for (s in c("at 0", "saturated")) {
    for (r in .rateNames) {
      m <- counts[s, r]
      if (m > 0L) {
        lines <- c(lines, sprintf("%s %s on %d of %d trees", r,
                                  if (s == "at 0") "at the boundary 0" else
                                    "at the saturation bound", m, nTrees))
      }
    }
  }
  lines
}

#' @rdname twoStateFits-methods
#' @export
print.summary.twoStateFits <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- .checkDigits(digits)
  if (!is.null(x$call)) {
    cat("Call:\n")
    print(x$call)
    cat("\n")
  }
  cat("Two-state chain fitted by maximum likelihood to each of", x$nTrees,
      if (x$nTrees == 1L) "tree" else "trees", "\n")
  cat("Model:", x$model, sprintf("(%d free rate%s)", x$df, if (x$df == 1L) "" else "s"), "\n")
  cat("Trait:", .describeLevels(x$levels), "\n")
  cat(x$tips, "   Root:", x$root, "\n\n")
  cat("Across the trees:\n")
  out <- t(apply(x$rates, 1L, .formatRow, digits = digits))
  dimnames(out) <- dimnames(x$rates)
  print(out, quote = FALSE, right = TRUE)
  notes <- .statusLines(x$status, x$nTrees)
  if (length(x$notConverged)) {
    notes <- c(notes, paste("the fit did not converge on", .whichTrees(x$notConverged, x$nTrees)))
  }
  if (length(notes)) cat("\n")
  for (note in notes) cat("Note:", note, "\n")
  invisible(x)
}

#' @rdname twoStateFits-methods
#' @export
print.twoStateFits <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- .checkDigits(digits)
  fits <- unclass(x)
  if (!length(fits)) {
    cat("Two-state chain fitted to 0 trees\n")
    return(invisible(x))
  }
  s <- summary.twoStateFits(x)
  s$call <- NULL
  print.summary.twoStateFits(s, digits = digits)
  cat("\nOne fit per tree: fits[[i]] is the fit to tree i; coef(), logLik(), as.data.frame()",
      "give them all\n")
  invisible(x)
}

#' @rdname twoStateFits-methods
#' @export
plot.twoStateFits <- function(x, type = c("trees", "scatter"), col = NULL, legend = "top",
                              main = NULL, ...) {
  type <- .checkChoice(type, c("trees", "scatter"), "type")
  dots <- .plotDots(..., method = "plot() of fits over a tree sample")
  position <- .legendPosition(legend)
  rates <- coef.twoStateFits(x)
  n <- nrow(rates)
  if (!n) .abort("`x` holds no fits to plot")
  positive <- rates[rates > 0 & is.finite(rates)]
  if (!length(positive)) .abort("every fitted rate is 0: there is nothing to draw on a log axis")
  range <- range(positive)
  if (range[1L] == range[2L]) range <- range * c(0.5, 2)
  # Rates at 0 sit on the lower edge, a little below the smallest positive rate.
  floor <- range[1L] / (range[2L] / range[1L])^0.04
  shown <- ifelse(rates > 0, rates, floor)
  atZero <- rates <= 0
  lim <- c(floor, range[2L])
  # Room above the points for the legend.
  top <- c(floor, range[2L] * (range[2L] / floor)^0.18)
  if (type == "trees") {
    if (is.null(col)) col <- c("#1B7837", "#762A83")
    col <- rep_len(col, 2L)
    defaults <- list(x = NA, xlim = c(1, max(2, n)), ylim = if (is.null(position)) lim else top,
                     log = "y", xlab = "tree", xaxt = "n", yaxt = "n",
                     ylab = "fitted rate (log scale)",
                     main = if (is.null(main)) "Fitted rates over the trees" else main)
    frame <- dots[setdiff(names(dots), .lineArgs)]
    .callWithDefaults(graphics::plot.default, defaults, frame)
    if (is.null(dots$xaxt)) {
      # Trees are counted: whole numbers on the axis.
      ticks <- pretty(c(1, max(2, n)))
      graphics::axis(1L, at = unique(c(1, ticks[ticks >= 1 & ticks == round(ticks)])))
    }
    for (j in 1:2) {
      pointDots <- dots[intersect(names(dots), c("cex", "lwd"))]
      .callWithDefaults(graphics::points,
                        list(x = seq_len(n), y = shown[, j], col = col[j],
                             pch = ifelse(atZero[, j], 6L, c(16L, 17L)[j])),
                        pointDots)
      if (n > 1L) graphics::lines(seq_len(n), shown[, j], col = grDevices::adjustcolor(col[j], 0.4))
    }
    if (!identical(dots$yaxt, "n")) {
      if (any(atZero)) .logAxisWithZero(2L, floor) else .logAxisWithZero(2L, NULL)
    }
    if (!is.null(position)) {
      labels <- .rateNames
      if (any(atZero)) labels <- c(labels, "at 0 (lower edge)")
      .drawLegend(position, legend = labels, col = c(col, "grey40")[seq_along(labels)],
                  pch = c(16L, 17L, 6L)[seq_along(labels)], horiz = TRUE,
                  bg = grDevices::adjustcolor("white", alpha.f = 0.8), box.col = NA)
      .redrawFrame(frame)
    }
  } else {
    if (is.null(col)) col <- "#2166AC"
    defaults <- list(x = shown[, 1L], y = shown[, 2L], log = "xy", xlim = lim, ylim = lim,
                     xlab = "rate0to1 (log scale)", ylab = "rate1to0 (log scale)",
                     xaxt = if (any(atZero[, 1L])) "n" else "s",
                     yaxt = if (any(atZero[, 2L])) "n" else "s",
                     pch = ifelse(atZero[, 1L] | atZero[, 2L], 6L, 16L),
                     col = grDevices::adjustcolor(col, 0.7),
                     main = if (is.null(main)) "Fitted rates, one point per tree" else main)
    .callWithDefaults(graphics::plot.default, defaults, dots)
    graphics::abline(0, 1, lty = 3, col = "grey50")
    if (any(atZero[, 1L])) .logAxisWithZero(1L, floor)
    if (any(atZero[, 2L])) .logAxisWithZero(2L, floor)
    if (!is.null(position) && any(atZero)) {
      .drawLegend(position, legend = c("both rates positive", "a rate at 0 (on the edge)"),
                  col = col, pch = c(if (is.null(dots$pch)) 16L else dots$pch[[1L]], 6L),
                  bg = grDevices::adjustcolor("white", alpha.f = 0.8), box.col = NA)
      .redrawFrame(dots)
    }
  }
  invisible(x)
}

# The plot's frame drawn again (a legend's background covers it where they
# meet), as the user's graphics arguments asked for it.
.redrawFrame <- function(dots) {
  if (isFALSE(dots$frame.plot) || identical(dots$bty, "n") || identical(dots$axes, FALSE)) return()
  graphics::box(bty = if (is.null(dots$bty)) "o" else dots$bty)
}

# A log axis whose lower edge stands for 0: R's ticks inside the plot region,
# less those too close to the edge to be read apart from its "0" (no "0"
# when `floor` is NULL).
.logAxisWithZero <- function(side, floor) {
  usr <- graphics::par("usr")[if (side %in% c(1L, 3L)) 1:2 else 3:4]
  ticks <- graphics::axTicks(side)
  keep <- log10(ticks) >= usr[1L] & log10(ticks) <= usr[2L]
  if (!is.null(floor)) keep <- keep & log10(ticks) - log10(floor) > 0.06 * diff(usr)
  graphics::axis(side, at = ticks[keep])
  if (!is.null(floor)) {
    graphics::axis(side, at = floor, labels = "0", las = if (side %in% c(2L, 4L)) 1L else 0L)
  }
}
