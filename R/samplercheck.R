# The exact check of a run of sampleRates(): its draws against the posterior
# that posteriorRates() computes by quadrature on the same trees, prior, root
# and tree weighting.
#
# What is compared, for each rate: the mean, and the 2.5%, 50% and 97.5%
# quantiles.  A mean is off when it differs from the exact mean by more than
# `z` Monte Carlo standard errors, sd / sqrt(ESS), with the exact posterior
# standard deviation and the run's effective sample size of that rate (coda,
# summed over the chains).  A quantile q of the draws is off when the exact
# probability below it, F(q), is outside alpha +- z sqrt(alpha (1 - alpha) /
# ESS): the binomial spread of the fraction of ESS independent draws below
# the true quantile.  A tail quantile is compared only when ESS alpha >= 5,
# where that normal approximation holds.  The quadrature's own error widens
# both (its estimated relative error, relative to the mean, and at least
# 1e-3 for a probability).  With the Bonferroni bound over the m comparisons, z is the
# normal quantile of 1 - 1e-3 / (2 m), at least 4: a run whose draws follow
# the posterior raises a false alarm about once in a thousand runs, given
# the effective sizes.  Below an effective size of 50 (of either rate) the
# effective size itself is too uncertain for such limits, and the check is
# not made (the run's diagnostics warn of so short a run anyway).
#
# When it is done: the check costs a grid of quadrature nodes on every tree
# (a pruning pass per node and tree, and about as much again in the
# quadrature's own bookkeeping per node on a tree of 100 tips), while the run
# costs its iterations: per
# iteration a mapping of about kMixedMapPerEdge passes per edge and
# kMixedMapPerJump passes per expected uniformization jump (max(rate) x the
# tree's length), plus two passes per round of moves of the mixed kernel (the
# cost model by which the mixed kernel chooses its rounds).  Both are counts,
# not timings, so whether a run is checked depends on its settings and draws
# only.  By default (check = NA) the check is done when its estimate is at
# most a tenth of the run's.  A run of the mixed kernel on a tree sample with
# equal tree weights has integrated the same posterior already, for the
# trees' evidences (.treeEvidenceQuadrature()): its check reads the
# posterior from that quadrature and costs the comparison only.  A run of the Gibbs step alone (method =
# "gibbs") is also checked whenever the grid is small in itself (below
# .exactCheckFloor, a fraction of a second): its chains can stay in one
# mode of the posterior for a whole run while their effective sizes look
# fine, and short runs on small trees, where that is cheap to catch, are
# where it is seen.

.exactCheckNodes <- 8000       # the nodes of a typical grid at the check's tolerance
.exactCheckTolerance <- 1e-2   # the quadrature's relative error aimed at
.exactCheckFloor <- 1e7        # grid cost worth it for the Gibbs step alone
.gridNodeOverhead <- 100       # the quadrature's bookkeeping per node, in edge passes
.exactCheckShare <- 0.1        # otherwise at most this share of the run
.mapPerEdge <- 5               # as kMixedMapPerEdge in the mixed kernel
.mapPerJump <- 13.5            # as kMixedMapPerJump
.exactCheckMinEss <- 50L       # fewer effective draws give no reliable standard errors

.checkExactCheck <- function(check) {
  if (is.logical(check) && length(check) == 1L) return(check)
  .abort("`check` must be NA (compare the draws with the exact posterior when that is cheap, ",
         "the default), TRUE (always) or FALSE (never), not ", .describeClass(check))
}

# The estimated costs of the grid and of the run, in pruning passes times
# edges.
.exactCheckCost <- function(result, sample) {
  nEdges <- sample$edgeArrayDims[1L]
  totals <- colSums(sample$branchLengthMatrix)
  perChain <- vapply(seq_along(result$chains), function(k) {
    trace <- result$chains[[k]]
    jumps <- mean(pmax(trace$rate0to1, trace$rate1to0) * totals[trace$tree])
    if (!is.finite(jumps)) jumps <- 0
    rounds <- 0
    if (identical(result$method, "mixed")) {
      tuning <- result$tuning[[k]]
      rounds <- if (length(tuning) >= 7L) tuning[[7L]] else 1
    }
    result$iterations * (nEdges * (.mapPerEdge + 2 * rounds) + .mapPerJump * jumps)
  }, numeric(1))
  c(grid = .exactCheckNodes * sample$nTrees * (nEdges + .gridNodeOverhead), run = sum(perChain))
}

# The root of posteriorRates() that matches the run's: the rule when the
# sampler's root weights follow the rates, otherwise the fixed weights it
# used.
.exactCheckRoot <- function(result) {
  if (isTRUE(result$rootFollowsRates)) return(result$root)
  if (is.character(result$root) && result$root %in% c("equal", "fitzjohn")) return(result$root)
  result$rootDistribution
}

# Adds `exactCheck` to a sampleRates() result, and warns when the draws
# disagree with the exact posterior.
#
# `exact`, when not NULL, returns the exact posterior of the run's target
# from a quadrature the run has made already (the trees' evidences): the
# check then costs the comparison only.
.attachExactCheck <- function(result, check, trees, x, sample, exact = NULL) {
  cost <- .exactCheckCost(result, sample)
  if (!is.null(exact)) cost[["grid"]] <- 0
  share <- cost[["grid"]] / max(cost[["run"]], 1)
  cheap <- share <= .exactCheckShare ||
    (identical(result$method, "gibbs") && cost[["grid"]] <= .exactCheckFloor)
  out <- list(status = "off", cost = cost)
  if (isFALSE(check)) {
    out$reason <- "check = FALSE"
  } else if (is.na(check) && !cheap) {
    out$status <- "skipped"
    out$reason <- sprintf(paste0("the exact posterior would cost about %s%% of the run; ",
                                 "check = TRUE computes it"),
                          format(signif(100 * share, 2)))
  } else {
    # The run's draws are kept whatever happens in the check, an interrupt
    # from the console included.
    made <- tryCatch(.exactCheck(result, trees, x, exact),
                     error = function(e) list(status = "failed", reason = conditionMessage(e)),
                     interrupt = function(e) list(status = "failed", reason = "interrupted"))
    out <- c(made, list(cost = cost))
  }
  result$exactCheck <- structure(out, class = "twoStateExactCheck")
  if (identical(out$status, "disagree")) warning(.exactCheckWarning(out, result), call. = FALSE)
  result
}

# The comparison itself.  Returns list(status ("agree", "disagree" or
# "failed"), reason, table, z, ess).
.exactCheck <- function(result, trees, x, exact = NULL) {
  draws <- .allDraws(result)
  ess <- .rateEss(result)
  if (nrow(draws) < .exactCheckMinEss || any(ess < .exactCheckMinEss)) {
    return(list(status = "failed", ess = ess, reason = sprintf(
      "effective sample sizes %s, below %d: too few draws to compare",
      paste0(names(ess), " = ", format(floor(ess)), collapse = ", "), .exactCheckMinEss)))
  }
  notes <- character(0)
  post <- if (!is.null(exact)) {
    tryCatch({
      made <- exact()
      notes <- attr(made, "notes")
      made
    }, error = function(e) e)
  } else tryCatch(withCallingHandlers(
    suppressMessages(posteriorRates(trees, x, prior = result$prior,
                                    root = .exactCheckRoot(result),
                                    treeWeights = result$treeWeights %||% "equal",
                                    tolerance = .exactCheckTolerance)),
    warning = function(w) {
      notes <<- c(notes, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), error = function(e) e)
  if (inherits(post, "error")) {
    return(list(status = "failed", reason = paste("posteriorRates() failed:",
                                                  conditionMessage(post))))
  }
  if (length(notes)) {
    return(list(status = "failed", reason = paste("posteriorRates() warned:", notes[1L])))
  }
  if (!is.finite(post$massOutside) || post$massOutside > 1e-3) {
    return(list(status = "failed", reason = paste0(
      "the quadrature bounds the posterior mass it leaves out only by ",
      format(signif(post$massOutside, 2)))))
  }
  .compareWithExact(draws, ess, post)
}

# Effective sample sizes of the two rates, summed over the chains; a chain
# whose rate never moves counts as one draw.  The rates are divided by their
# largest draw first (the effective size does not depend on the scale, and
# coda's spectral estimate fails on squares beyond the largest double, as
# on rates near 1e200).
.rateEss <- function(result) {
  rates <- c("rate0to1", "rate1to0")
  top <- vapply(rates, function(r) max(abs(.allDraws(result)[[r]])), 0)
  top[!is.finite(top) | top <= 0] <- 1
  chains <- coda::mcmc.list(lapply(result$chains, function(trace) {
    coda::mcmc(sweep(as.matrix(trace[, rates, drop = FALSE]), 2L, top, "/"))
  }))
  ess <- tryCatch(suppressWarnings(coda::effectiveSize(chains)),
                  error = function(e) stats::setNames(c(0, 0), rates))
  ess[!is.finite(ess)] <- 0
  pmax(ess, length(result$chains))
}

# Draws (a data frame with rate0to1 and rate1to0) against a posteriorRates()
# result, with the effective sizes `ess` of the two rates.
.compareWithExact <- function(draws, ess, post) {
  probs <- c(0.025, 0.5, 0.975)
  rates <- c("rate0to1", "rate1to0")
  sampleQ <- vapply(rates, function(r) stats::quantile(draws[[r]], probs, names = FALSE,
                                                        type = 7L), numeric(3))
  # P(rate > q) at the draws' own quantiles (the smallest rate the grid
  # resolves stands for any rate below it).
  above <- pmax(as.vector(sampleQ), 1e-300)
  exact <- summary(post, probs = probs, above = above)$statistics
  gridError <- max(post$error, 1e-4)
  # The exact standard deviations from the grid, on a scale where the
  # squares stay finite.
  scale <- pmax(abs(exact$mean), .Machine$double.xmin)
  exactSd <- vapply(1:2, function(k) {
    v <- post$grid[[rates[k]]] / scale[k]
    mv <- sum(post$grid$weight * v)
    sqrt(max(0, sum(post$grid$weight * (v - mv)^2))) * scale[k]
  }, 0)
  rows <- list()
  for (k in 1:2) {
    r <- rates[k]
    m <- mean(draws[[r]])
    sdMc <- scale[k] * sqrt((exactSd[k] / scale[k])^2 / ess[[k]] +
                              (gridError * exact$mean[k] / scale[k])^2)
    rows[[length(rows) + 1L]] <- data.frame(
      rate = r, quantity = "mean", draws = m, exact = exact$mean[k],
      probability = NA_real_, z = (m - exact$mean[k]) / sdMc, stringsAsFactors = FALSE)
    for (i in seq_along(probs)) {
      a <- probs[i]
      below <- 1 - exact[[3L + length(probs) + 3L * (k - 1L) + i - 1L]][k]
      usable <- ess[[k]] * min(a, 1 - a) >= 5
      spread <- sqrt(a * (1 - a) / ess[[k]] + max(gridError, 1e-3)^2)
      rows[[length(rows) + 1L]] <- data.frame(
        rate = r, quantity = paste0(format(100 * a), "%"), draws = sampleQ[i, k],
        exact = exact[[2L + i]][k], probability = below,
        z = if (usable) (below - a) / spread else NA_real_, stringsAsFactors = FALSE)
    }
  }
  table <- do.call(rbind, rows)
  rownames(table) <- NULL
  compared <- sum(is.finite(table$z))
  z <- max(4, stats::qnorm(1 - 1e-3 / (2 * max(compared, 1))))
  table$off <- is.finite(table$z) & abs(table$z) > z
  list(status = if (any(table$off)) "disagree" else "agree",
       reason = NULL, table = table, z = z, ess = ess, massBelow = post$massBelow)
}

# The words for one compared quantity that is off.
.describeOff <- function(row, digits = 3L) {
  f <- function(v) format(signif(v, digits))
  if (row$quantity == "mean") {
    return(sprintf("the mean of %s is %s in the draws against %s exactly (%s Monte Carlo standard errors)",
                   row$rate, f(row$draws), f(row$exact), format(round(abs(row$z), 1))))
  }
  sprintf(paste0("the %s quantile of %s is %s in the draws against %s exactly (the exact ",
                 "posterior puts %s below the draws' quantile, not %s)"),
          row$quantity, row$rate, f(row$draws), f(row$exact), f(row$probability),
          format(as.numeric(sub("%", "", row$quantity)) / 100))
}

.exactCheckWarning <- function(check, result) {
  # In the table's order: each rate's mean first, then its quantiles.
  off <- check$table[check$table$off, , drop = FALSE]
  what <- vapply(seq_len(min(2L, nrow(off))), function(i) .describeOff(off[i, ]), "")
  more <- nrow(off) - length(what)
  advice <- if (identical(result$method, "gibbs")) {
    "The Gibbs step alone has not explored the posterior: use the default method = \"mixed\""
  } else {
    paste0("The chain has not explored the posterior: run more iterations (e.g. iterations = ",
           format(10 * result$iterations, scientific = FALSE), ") or several chains (chains = 4)")
  }
  paste0("the draws disagree with the exact posterior (posteriorRates() on the same trees, ",
         "prior and root): ", paste(what, collapse = "; "),
         if (more > 0L) sprintf("; and %d more (see summary())", more), ". ", advice,
         ", or take the exact posterior from posteriorRates()")
}

# The check's lines in print() (one line) and summary() (with its table).
.printExactCheck <- function(check, digits = 3L, detail = FALSE) {
  if (is.null(check)) return(invisible())
  if (detail) cat("\n")
  cat("Exact check: ")
  if (check$status %in% c("off", "skipped", "failed")) {
    cat(switch(check$status, off = "not done", skipped = "not done", failed = "could not be done"),
        " (", check$reason, ")\n", sep = "")
    return(invisible())
  }
  tab <- check$table
  if (check$status == "agree") {
    cat(sprintf(paste0("the draws agree with posteriorRates() within Monte Carlo error (%d ",
                       "comparisons, the largest %s standard errors, a limit of %s)\n"),
                sum(is.finite(tab$z)), format(round(max(abs(tab$z), na.rm = TRUE), 1)),
                format(round(check$z, 1))))
  } else {
    cat("the draws DISAGREE with posteriorRates():\n")
    for (i in which(tab$off)) cat("  ", .describeOff(tab[i, ], digits), "\n", sep = "")
  }
  if (detail) {
    shown <- data.frame(rate = tab$rate, quantity = tab$quantity,
                        draws = signif(tab$draws, digits), exact = signif(tab$exact, digits),
                        z = round(tab$z, 1), off = ifelse(tab$off, "*", ""))
    print(shown, row.names = FALSE, right = TRUE)
    cat("(z: the difference in Monte Carlo standard errors, for a quantile of the draws from the",
        "exact\n probability below it; NA: a tail quantile that the effective size cannot",
        "resolve)\n")
  }
  invisible()
}
