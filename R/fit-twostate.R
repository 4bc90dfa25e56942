#' Maximum-likelihood rates of a binary trait on a tree
#'
#' Fits the two-state Markov chain by maximising the log-likelihood of the tip
#' states ([twoStateLogLik()]) over the logarithms of the free rates, by
#' Newton's method in compiled code with the exact gradient and the exact
#' Hessian (one pass up the tree gives the value and both). The model
#' has two free rates (`"ARD"`, all rates different) or one rate shared by
#' both directions (`"ER"`, equal rates); `fixed` holds rates at given values,
#' such as `fixed = c(rate1to0 = 0)` for a trait that is never lost once
#' gained (irreversible).
#'
#' With `root = "stationary"` or `"fitzjohn"` the root weights follow the
#' rates: at every step of the optimisation they are the stationary
#' distribution at the current rates, or proportional to the root's
#' conditional likelihoods there.
#'
#' Standard errors come from the exact Hessian of the log-likelihood in the
#' log rates, carried to the rates by the delta method; confidence intervals
#' ([confint()], [summary()]) are Wald
#' intervals on the log scale, so they stay positive. Both are given for free
#' rates only, and not for a rate whose estimate lies on a boundary:
#' \describe{
#'   \item{at 0}{the likelihood is highest with the rate at 0 (no change in
#'     that direction is needed); the estimate is reported as 0, the other
#'     rate refitted with it held there;}
#'   \item{at the saturation bound}{the likelihood no longer changes as the
#'     rates grow: the tip states look as if drawn afresh on every branch, so
#'     the data tell the ratio of the rates but not their size. A warning says
#'     so, and the estimates are only where the search stopped.}
#' }
#' The search starts, for two free rates from equal starting rates, with the
#' one-rate search along the line of equal rates, then Newton's method on both
#' log rates (a backtracking line search, short steps where the log-likelihood
#' is not concave), until the gradient in the log rates is below 1e-9. With
#' two free rates each rate is also tried at 0 with the other refitted: the
#' likelihood can have a second, higher maximum on that boundary which the
#' search from the start does not reach (and when it has, the search is run
#' again from near it, in case a higher inner maximum lies there). That try
#' is skipped where an upper bound of the likelihood on the boundary (the
#' tips in the state that could no longer be entered need all their
#' ancestors in it) shows that it cannot be higher. A trait
#' with one state only among the tips also gets a warning.
#'
#' Given `method` or `control`, [stats::optim()] runs first from the start
#' with the exact gradient, and the compiled search goes on from its end
#' point; when the optimiser reports trouble (an iteration limit, a failed
#' line search), a second attempt is made with another method from the best
#' point found, and if that fails too, a warning gives the reason.
#'
#' @section A tree sample:
#' Given a tree sample (a `"multiPhylo"` or a list of trees with the same
#' tips), `fitTwoState()` fits the chain to every tree and returns the fits,
#' one `"twoStateFit"` per tree, as an object of class `"twoStateFits"`
#' ([twoStateFits-methods]). The trees are spread over `threads` threads (one
#' tree per thread at a time) or split in contiguous blocks over the workers
#' of `cluster`; the fits are the same, bit for bit, for every number of
#' threads and every cluster. Each tree is fitted by the same compiled
#' search as a single tree, with the same checks (rates at 0, saturation,
#' standard errors), so a tree's fit is that of `fitTwoState()` on that tree
#' alone. `method` does not apply; `control` takes only `maxit`.
#' Trees whose rates saturate or whose fit does not converge are named in one
#' warning; a tree on which the tip states are impossible whatever the rates
#' stops the call with an error naming it.
#'
#' @inheritParams twoStateLogLik
#' @param tree A rooted, strictly bifurcating tree of class `"phylo"` with
#'   branch lengths, or a sample of such trees (see A tree sample).
#' @param model `"ARD"` (the two rates free) or `"ER"` (one rate for both
#'   directions).
#' @param fixed Rates held at given values, named `rate0to1` and/or
#'   `rate1to0`, each finite and 0 or more (not both 0); e.g.
#'   `c(rate1to0 = 0)`. With `model = "ER"` a fixed rate fixes both.
#' @param start Starting rates `c(rate0to1, rate1to0)`, both positive (one
#'   number for `model = "ER"`); values of fixed rates are ignored. By default
#'   every free rate starts at the Fitch parsimony score of the tip states
#'   divided by the total branch length.
#' @param method Left out (the default), the compiled Newton search alone;
#'   given, the method of [stats::optim()] run first (`"L-BFGS-B"`,
#'   `"BFGS"` or `"Nelder-Mead"`); one tree only.
#' @param control A list of control settings passed to [stats::optim()]
#'   (given, the optimiser runs first, as for `method`):
#'   `maxit`, `reltol`, `abstol`, `factr`, `pgtol`, `trace`, `REPORT`, `lmm`,
#'   `alpha`, `beta`, `gamma` (`fnscale`, `parscale` and `ndeps` would change
#'   the problem solved and are refused); for a tree sample only `maxit`, the
#'   iteration limit of each tree's fit.
#' @return For one tree, an object of class `"twoStateFit"`, a list with
#'   \describe{
#'   \item{estimates}{the fitted rates `c(rate0to1 = , rate1to0 = )`
#'     (fixed ones included);}
#'   \item{se}{their standard errors: `NA` for a fixed rate, a rate on a
#'     boundary, or when the Hessian is not positive definite;}
#'   \item{vcov, vcovLog}{their covariance matrix, on the rate scale and of
#'     the log rates (`NA` where `se` is);}
#'   \item{status}{per rate `"free"`, `"fixed"`, `"at 0"` or `"saturated"`;}
#'   \item{model, fixed, df}{the model, the fixed rates and the number of
#'     free rates;}
#'   \item{logLik}{the maximised log-likelihood;}
#'   \item{convergence, message, counts}{0 for success, else what went
#'     wrong (after [stats::optim()]: what it reported for the attempt kept,
#'     `message` saying what went wrong in each attempt); `counts`, the
#'     log-likelihood passes spent;}
#'   \item{root, rootDistribution}{the root argument and the root
#'     distribution at the estimates;}
#'   \item{levels}{the trait values coded as state 0 and state 1;}
#'   \item{nTips, nKnown}{the number of tips and of tips with a known state;}
#'   \item{start, method, call}{the starting rates, the method (`"Newton"`
#'     for the compiled search alone) and the call.}
#'   }
#'   It has methods for [print()], [summary()], [coef()], [vcov()],
#'   [confint()], [nobs()] (the tips of known state) and [logLik()] (with the
#'   number of free rates as `df`, so [AIC()] and [BIC()] are right), and
#'   [anova()] / [compareModels()] compare several fits. For a tree sample,
#'   a `"twoStateFits"` list of such fits (each with the number or name of
#'   its tree as `tree`).
#' @seealso [compareModels()] to compare ER, ARD and irreversible fits;
#'   [sampleRates()] for the Bayesian counterpart over a tree sample.
#' @examples
#' tree <- exampleTrees[[1]]
#' fit <- fitTwoState(tree, exampleTrait)
#' fit
#' summary(fit)
#' confint(fit)
#' AIC(fit)
#' er <- fitTwoState(tree, exampleTrait, model = "ER")
#' gainOnly <- fitTwoState(tree, exampleTrait, fixed = c(rate1to0 = 0))
#' compareModels(ER = er, ARD = fit, irreversible = gainOnly)
#'
#' # One fit per tree of a sample, on two threads
#' fits <- fitTwoState(exampleTrees, exampleTrait, threads = 2)
#' summary(fits)
#' fits[[3]]
#' @export
fitTwoState <- function(tree, x, root = "equal", model = c("ARD", "ER"), fixed = NULL,
                        start = NULL, method = c("L-BFGS-B", "BFGS", "Nelder-Mead"),
                        control = list(), threads = NULL, cluster = NULL) {
  call <- match.call()
  # An optimiser chosen through `method` or `control` runs first, from the
  # start; the compiled fitter goes on from its end point.
  methodMissing <- missing(method)
  useOptim <- !methodMissing || length(control) > 0L
  if (.isTreeSample(tree)) {
    return(.fitTwoStateSample(call, tree, x, root, model, fixed, start, methodMissing,
                              control, threads, cluster))
  }
  model <- .checkChoice(model, c("ARD", "ER"), "model")
  method <- .checkChoice(method, c("L-BFGS-B", "BFGS", "Nelder-Mead"), "method")
  .checkRootForm(root)
  .checkIsPhylo(tree)
  data <- .likelihoodData(tree, x, "tree")
  rootChoice <- .rootSpec(root, levels = data$levels)
  if (data$nKnown == 0L) {
    .abort("`x` has no tip of known state (all ", data$nTips, " are NA): there is nothing ",
           "to fit the rates to")
  }
  fixed <- .checkFixed(fixed, model)
  control <- .checkControl(control)
  modelForm <- .modelSpec(model, fixed)
  code <- .rootCode(rootChoice)
  # NA: the compiled fitter starts a free rate at the Fitch parsimony score
  # over the total branch length.
  start <- .checkStart(start, modelForm, NA_real_, data$levels)
  optimResult <- NULL
  if (useOptim) {
    evaluateAt <- .logLikEvaluator(data$edgeArray, data$lengths, data$tipData, code, NULL)
    evaluate <- function(rates, gradient = FALSE) evaluateAt(rates, if (gradient) 9L else 8L)
    total <- data$totalLength[[1L]]
    scale <- if (total > 0) total else 1
    if (anyNA(start)) {
      fitch <- attr(.callLogLikFunction(data, c(1, 1), code, 16L), "parsimony")[[1L]]
      start[is.na(start)] <- max(1L, fitch) / scale
    }
    if (!is.finite(evaluate(start))) .abortImpossible()
    # Below: fewer than 1e-8 expected changes on the whole tree; above: 1e4
    # changes on an average branch, far into saturation.
    bounds <- log(c(1e-8, 1e4 * nrow(data$edgeArray)) / scale)
    settings <- utils::modifyList(list(maxit = 1000L), control)
    optimResult <- .maximise(modelForm, evaluate, modelForm$theta(start), bounds, method,
                             settings)
  }
  from <- if (is.null(optimResult)) start else modelForm$rates(optimResult$par)
  res <- .fitTreesCall(data, modelForm$base, modelForm$paramOf, code, matrix(from, 2L, 1L), 1L,
                       1000L, 1L)
  if (res$convergence[[1L]] == -1L) .abortImpossible()
  if (is.null(optimResult)) start <- res$start[1L, ]
  rates <- res$rates[1L, ]
  status <- stats::setNames(.statusNames[res$status[1L, ] + 1L], .rateNames)
  if (is.null(optimResult)) {
    result <- list(convergence = res$convergence[[1L]],
                   message = .newtonMessage(res, 1L, 1000L), reasons = character(0),
                   counts = c(`function` = res$evaluations[[1L]],
                              gradient = res$evaluations[[1L]]))
  } else {
    result <- optimResult
    result$counts <- result$counts + res$evaluations[[1L]]
  }
  tipStates <- data$tips[, 1L]
  present <- c(any(tipStates == 0L), any(tipStates == 1L))
  saturated <- any(status == "saturated")
  if (sum(present) == 1L) {
    state <- data$levels[[which(present)]]
    warning("only one state (", dQuote(state, FALSE), ") occurs among the ", data$nKnown,
            " tips of known state in `x`: the data cannot tell how often the trait changes; ",
            "the rates are at a boundary (0 or the saturation bound) and have no standard ",
            "errors", call. = FALSE)
  } else if (saturated) {
    ratio <- rates[[1L]] / sum(rates)
    warning("the rates grew to the saturation bound (rate0to1 = ",
            format(rates[[1L]], digits = 3), ", rate1to0 = ",
            format(rates[[2L]], digits = 3), "): the tip states look as if drawn ",
            "afresh on every branch, independently of the tree, so the data tell the ",
            "stationary frequency of state 1 (", format(ratio, digits = 3), ") but not how ",
            "fast the trait changes; the estimates are where the search stopped",
            call. = FALSE)
  } else if (.forgottenShare(rates, data$lengths[, 1L]) > 0.5) {
    .warnForgotten(paste0("the fitted rates (rate0to1 = ", format(rates[[1L]], digits = 3),
                          ", rate1to0 = ", format(rates[[2L]], digits = 3), ") are so high ",
                          "that"))
  }
  if (result$convergence != 0L) {
    if (is.null(optimResult)) {
      warning("the fit stopped without convergence (", result$message, "): the estimates ",
              "may not be the maximum; try other `start` values or an optimiser (`method`) ",
              "to start from", call. = FALSE)
    } else {
      warning("the optimiser stopped without convergence after two attempts (",
              paste(result$reasons, collapse = "; "), "): the estimates may not be the ",
              "maximum; try other `start` values, another `method`, or a larger ",
              "`control$maxit`", call. = FALSE)
    }
  }

  # Standard errors for the parameters whose rates are all free and off
  # every boundary, from the exact Hessian in the log rates.
  k <- modelForm$k
  hess <- matrix(res$hessian[1L, seq_len(k * k)], k, k)
  keep <- which(!is.na(diag(hess)))
  covariance <- .vcovFromHessian(hess[keep, keep, drop = FALSE], keep, modelForm, status, rates)
  vcovLog <- covariance$vcovLog
  vcov <- covariance$vcov
  se <- covariance$se
  rootDistribution <- .rootDistribution(rootChoice, rates[[1L]], rates[[2L]],
                                        conditional = res$rootLikelihood[1L, ])
  structure(list(
    estimates = stats::setNames(rates, .rateNames),
    se = se,
    vcov = vcov,
    vcovLog = vcovLog,
    status = status,
    model = model,
    fixed = fixed,
    df = modelForm$k,
    logLik = res$logLik[[1L]] + data$logScale,
    convergence = result$convergence,
    # (after trouble: what went wrong in each attempt, as the warning says)
    message = if (result$convergence != 0L && length(result$reasons)) {
      paste(result$reasons, collapse = "; ")
    } else {
      result$message
    },
    counts = result$counts,
    root = rootChoice,
    rootDistribution = rootDistribution,
    levels = data$levels,
    nTips = data$nTips,
    nKnown = as.integer(data$nKnown),
    tipKinds = data$tipKinds,
    start = stats::setNames(start, .rateNames),
    method = if (is.null(optimResult)) "Newton" else method,
    dataKey = .dataKey(data),
    call = call
  ), class = "twoStateFit")
}

.rateNames <- c("rate0to1", "rate1to0")

.abortImpossible <- function() {
  .abort("the tip states of `x` have probability 0 on `tree` whatever the rates (for ",
         "example tips in different states joined by zero-length branches, or a root ",
         "weight of 0 that the data contradict): the rates cannot be fitted")
}

# What the compiled fitter's convergence code of fit i means.
.newtonMessage <- function(res, i, maxit) {
  switch(as.character(res$convergence[[i]]),
    `0` = NULL,
    `1` = paste0("the iteration limit maxit = ", maxit, " was reached"),
    `52` = sprintf("no step lowered the objective; the gradient in the log rates is %s there",
                   format(res$gradientMax[[i]], digits = 3)),
    paste("code", res$convergence[[i]]))
}

# The fixed rates: NULL, or a named vector with names among the two rates.
.checkFixed <- function(fixed, model) {
  if (is.null(fixed) || (length(fixed) == 0L && is.atomic(fixed))) return(NULL)
  if (is.list(fixed) && !is.data.frame(fixed)) fixed <- unlist(fixed)
  if (!is.numeric(fixed)) {
    .abort("`fixed` must be a named number vector, e.g. c(rate1to0 = 0), not ",
           .describeClass(fixed))
  }
  nms <- names(fixed)
  if (is.null(nms) || anyNA(nms) || !all(nms %in% .rateNames)) {
    bad <- if (is.null(nms)) "no names" else paste0("the name(s) ", .listSome(setdiff(nms, .rateNames)))
    .abort("`fixed` has ", bad, ": name the rates it holds, \"rate0to1\" and/or ",
           "\"rate1to0\", e.g. fixed = c(rate1to0 = 0)")
  }
  if (anyDuplicated(nms)) .abort("`fixed` names the same rate twice")
  if (anyNA(fixed) || any(!is.finite(fixed)) || any(fixed < 0)) {
    .abort("`fixed` rates must be finite and 0 or more")
  }
  if (model == "ER") {
    if (length(fixed) == 2L && fixed[[1L]] != fixed[[2L]]) {
      .abort("`fixed` holds two different rates (", .listSome(fixed), "), which ",
             "model = \"ER\" makes equal: fix one value, or use model = \"ARD\"")
    }
    fixed <- stats::setNames(rep(fixed[[1L]], 2L), .rateNames)
  }
  fixed <- fixed[intersect(.rateNames, names(fixed))]
  if (length(fixed) == 2L && all(fixed == 0)) {
    .abort("`fixed` holds both rates at 0: the trait could never change; at least one ",
           "rate must be positive")
  }
  fixed
}

# The rates as a function of the free parameters theta (log rates):
# rates = base + map %*% exp(theta), map a 2 x k matrix of 0 and 1.
.modelSpec <- function(model, fixed) {
  isFixed <- .rateNames %in% names(fixed)
  base <- stats::setNames(numeric(2), .rateNames)
  base[names(fixed)] <- fixed
  if (model == "ER" && !any(isFixed)) {
    map <- matrix(1, 2L, 1L)
    paramOf <- c(1L, 1L)
  } else {
    free <- which(!isFixed)
    map <- matrix(0, 2L, length(free))
    map[cbind(free, seq_along(free))] <- 1
    paramOf <- replace(integer(2), free, seq_along(free))
  }
  first <- match(seq_len(ncol(map)), paramOf)
  list(model = model, k = ncol(map), map = map, base = base, isFree = !isFixed,
       paramOf = paramOf,
       rates = function(theta) {
         if (!length(theta)) return(as.numeric(base))
         as.numeric(base + map %*% exp(theta))
       },
       theta = function(rates) log(as.numeric(rates)[first]))
}

# Starting log rates for the free parameters.
.checkStart <- function(start, modelForm, guess, levels = NULL) {
  if (modelForm$k == 0L) return(modelForm$rates(numeric(0)))
  if (is.null(start)) return(as.numeric(replace(modelForm$base, modelForm$isFree, guess)))
  if (is.numeric(start) && length(start) == 1L && modelForm$k == 1L) {
    if (is.na(start) || !is.finite(start) || start <= 0) {
      .abort("`start` must be a finite number greater than 0")
    }
    return(as.numeric(replace(modelForm$base, modelForm$isFree, start)))
  }
  start <- .checkRates(start, "start", positive = TRUE, levels = levels)
  if (modelForm$model == "ER" && modelForm$k == 1L) {
    return(as.numeric(replace(modelForm$base, modelForm$isFree, mean(start))))
  }
  as.numeric(replace(modelForm$base, modelForm$isFree, start[modelForm$isFree]))
}

# optim() over theta with the exact gradient; a second attempt with another
# method from the best point when the first reports trouble.  Returns
# list(par, value (the negative log-likelihood), convergence, message,
# counts, reasons).
.maximise <- function(modelForm, evaluate, thetaStart, bounds, method, settings) {
  k <- modelForm$k
  if (k == 0L) {
    return(list(par = numeric(0), value = -evaluate(modelForm$base), convergence = 0L,
                message = NULL, counts = c(`function` = 1L, gradient = 0L), reasons = character(0)))
  }
  theta0 <- pmin(pmax(thetaStart, bounds[1L]), bounds[2L])
  cache <- new.env(parent = emptyenv())
  at <- function(theta) {
    if (!identical(theta, cache$theta)) {
      # (pmin and pmax only for a point outside: they cost more than the test)
      inside <- if (isTRUE(all(theta >= bounds[1L] & theta <= bounds[2L]))) theta else
        pmin(pmax(theta, bounds[1L]), bounds[2L])
      v <- evaluate(modelForm$rates(inside), TRUE)
      g <- as.numeric(crossprod(modelForm$map, attr(v, "gradient"))) * exp(inside)
      g[theta != inside] <- 0
      cache$theta <- theta
      cache$value <- if (is.finite(v)) -as.numeric(v) else 1e300
      cache$gradient <- if (is.finite(v) && all(is.finite(g))) -g else numeric(k)
    }
    cache
  }
  fn <- function(theta) at(theta)$value
  gr <- function(theta) at(theta)$gradient
  # L-BFGS-B runs without box constraints (the objective holds the search
  # inside the bounds): with them its first step would be the whole gradient
  # in the log rates, far out into rates where the likelihood underflows.
  run <- function(how, from) {
    opt <- tryCatch(optimise(how, from), error = function(e) {
      .abort("the optimiser (optim(), method \"", how, "\") failed from the rates ",
             paste(format(exp(from), digits = 4), collapse = " and "), ": try other `start` ",
             "values, another `method`, or other `control` settings")
    })
    opt$how <- how
    opt
  }
  optimise <- function(how, from) {
    if (how == "L-BFGS-B") {
      stats::optim(from, fn, gr, method = "L-BFGS-B",
                   control = utils::modifyList(list(factr = 1e5, pgtol = 0), settings))
    } else if (how == "Nelder-Mead" && k == 1L) {
      stats::optim(from, fn, method = "Brent", lower = bounds[1L], upper = bounds[2L],
                   control = settings[setdiff(names(settings), c("maxit", "reltol"))])
    } else {
      stats::optim(from, fn, if (how == "BFGS") gr, method = how,
                   control = utils::modifyList(list(reltol = 1e-12), settings))
    }
  }
  # A search that reports success with a gradient far from 0 inside the
  # bounds stopped early: that is trouble too.
  steep <- function(opt) {
    inside <- opt$par > bounds[1L] & opt$par < bounds[2L]
    g <- gr(opt$par)
    any(inside & abs(g) > 1e-2)
  }
  flag <- function(opt) {
    if (opt$convergence == 0L && steep(opt)) {
      opt$convergence <- 11L
      opt$message <- sprintf("the gradient in the log rates is %s there",
                             format(max(abs(gr(opt$par))), digits = 3))
    }
    opt
  }
  best <- flag(run(method, theta0))
  reasons <- character(0)
  if (best$convergence != 0L) {
    reasons <- .optimReason(best, settings)
    other <- if (method == "L-BFGS-B") "BFGS" else "L-BFGS-B"
    again <- flag(run(other, best$par))
    if (again$convergence == 0L || again$value < best$value) {
      if (again$convergence != 0L) reasons <- c(reasons, .optimReason(again, settings))
      if (again$value <= best$value + 1e-8 || again$convergence == 0L) best <- again
    } else {
      reasons <- c(reasons, .optimReason(again, settings))
    }
  }
  if (method == "Nelder-Mead" && best$convergence == 0L && k > 1L) {
    # Nelder-Mead stops loosely; polish with the gradient.
    polish <- run("BFGS", best$par)
    if (polish$value <= best$value) best <- polish
  }
  list(par = pmin(pmax(best$par, bounds[1L]), bounds[2L]), value = best$value,
       convergence = as.integer(best$convergence), message = best$message,
       counts = best$counts, reasons = reasons)
}

# The settings of optim() that a fit takes, each checked: the iteration
# limit, tolerances, tracing, and the sizes of the Nelder-Mead and L-BFGS-B
# steps.  (fnscale, parscale and ndeps would change the problem that the
# fit solves; they are refused with the others.)
.controlCounts <- c(maxit = 0, trace = 0, REPORT = 1, lmm = 1)
.controlNumbers <- c("reltol", "abstol", "factr", "pgtol", "alpha", "beta", "gamma")
.checkControl <- function(control) {
  if (!is.list(control) || is.data.frame(control)) {
    .abort("`control` must be a list of optim() settings, e.g. list(maxit = 500), not ",
           .describeClass(control))
  }
  if (!length(control)) return(list())
  nms <- names(control)
  taken <- c(names(.controlCounts), .controlNumbers)
  if (is.null(nms) || anyNA(nms) || any(!nzchar(nms))) {
    .abort("`control` has unnamed settings: name each, e.g. list(maxit = 500); the settings ",
           "taken are ", .listSome(taken, 20L))
  }
  if (anyDuplicated(nms)) .abort("`control` sets ", .listSome(nms[duplicated(nms)]), " twice")
  other <- setdiff(nms, taken)
  if (length(other)) {
    .abort("`control` has settings that a fit does not take (", .listSome(other), "): the ",
           "settings taken are ", .listSome(taken, 20L))
  }
  for (n in nms) {
    arg <- paste0("control$", n)
    control[[n]] <- if (n %in% names(.controlCounts)) {
      .checkCount(control[[n]], arg, min = .controlCounts[[n]])
    } else {
      .checkNumber(control[[n]], arg, lower = 0)
    }
  }
  control
}

# What optim's convergence code means, for a warning.
.optimReason <- function(opt, settings) {
  why <- switch(as.character(opt$convergence),
                `1` = paste0("the iteration limit maxit = ", settings$maxit, " was reached"),
                `10` = "the simplex degenerated",
                `11` = "it stopped short of the maximum",
                `51` = "a warning of the line search",
                `52` = "the line search failed",
                paste("code", opt$convergence))
  msg <- if (!is.null(opt$message) && nzchar(opt$message)) paste0(": ", opt$message) else ""
  paste0(opt$how, ", ", why, msg)
}

# What identifies the data of a fit (to tree i of `data`), for comparisons.
.dataKey <- function(data, i = 1L) {
  labels <- data$layouts[[i]]$tipLabels
  o <- order(labels, method = "radix")
  list(labels = labels[o], states = data$tips[o, i], length = signif(data$totalLength[[i]], 12))
}

# The covariance matrices of the rates from the Hessian `hess` of the
# log-likelihood in the parameters `keep` (the log rates whose rates are all
# free), by the delta method; NA for every other rate.
.vcovFromHessian <- function(hess, keep, modelForm, status, rates) {
  vcovLog <- matrix(NA_real_, 2L, 2L, dimnames = list(.rateNames, .rateNames))
  if (length(keep)) {
    inverse <- .invertPositiveSmall(-hess)
    # Parameters without a covariance (a rate at 0) are 0 in the products,
    # not NA, so that they leave the rates of the other parameters alone
    # (0 * NA is NA); rates that rest on them are NA below.
    known <- logical(modelForm$k)
    known[keep] <- !is.na(diag(inverse))
    paramVcov <- matrix(0, modelForm$k, modelForm$k)
    paramVcov[keep, keep][!is.na(inverse)] <- inverse[!is.na(inverse)]
    rateVcov <- modelForm$map %*% paramVcov %*% t(modelForm$map)
    # (a rate rests on known parameters when it uses none that is unknown)
    restsOnKnown <- as.vector((modelForm$map != 0) %*% !known) == 0
    usefulRate <- modelForm$isFree & status == "free" & restsOnKnown
    vcovLog[usefulRate, usefulRate] <- rateVcov[usefulRate, usefulRate]
  }
  vcov <- vcovLog * (rates %o% rates)
  list(vcovLog = vcovLog, vcov = vcov, se = stats::setNames(sqrt(diag(vcov)), .rateNames))
}

# The inverse of a symmetric matrix that should be positive definite; NA
# entries where it is not (a flat or saddle direction of the likelihood).  A
# curvature below 1e-6 in the log rates (a standard error above 1000 on the
# log scale) counts as flat: on data that drive a rate to 0 the optimum lies
# on a plateau whose second derivatives are rounding noise.
.invertPositive <- function(h) {
  h <- (h + t(h)) / 2
  ok <- all(is.finite(h)) && all(eigen(h, symmetric = TRUE, only.values = TRUE)$values > 1e-6)
  if (!ok) return(matrix(NA_real_, nrow(h), ncol(h)))
  solve(h)
}

# The same for the one or two parameters of a two-state fit, in closed form:
# the eigenvalues of [[p, q], [q, s]] are (p + s) / 2 -/+ sqrt(((p - s) / 2)^2
# + q^2), its inverse [[s, -q], [-q, p]] / (p s - q^2).
.invertPositiveSmall <- function(h) {
  n <- nrow(h)
  none <- matrix(NA_real_, n, n)
  if (!all(is.finite(h))) return(none)
  if (n == 1L) return(if (h[1L] > 1e-6) 1 / h else none)
  p <- h[1L]
  s <- h[4L]
  q <- (h[2L] + h[3L]) / 2
  smallest <- (p + s) / 2 - sqrt(((p - s) / 2)^2 + q^2)
  if (!(smallest > 1e-6)) return(none)
  matrix(c(s, -q, -q, p), 2L, 2L) / (p * s - q * q)
}

#' @rdname twoStateFit-methods
#' @export
coef.twoStateFit <- function(object, ...) object$estimates

#' @rdname twoStateFit-methods
#' @export
vcov.twoStateFit <- function(object, ...) object$vcov

.df <- function(object) if (is.null(object$df)) 2L else as.integer(object$df)
.nKnown <- function(object) if (is.null(object$nKnown)) object$nTips else object$nKnown

#' @rdname twoStateFit-methods
#' @export
logLik.twoStateFit <- function(object, ...) {
  structure(object$logLik, df = .df(object), nobs = .nKnown(object), class = "logLik")
}

#' @rdname twoStateFit-methods
#' @importFrom stats nobs
#' @export
nobs.twoStateFit <- function(object, ...) .nKnown(object)

#' Confidence intervals of fitted rates
#'
#' Wald intervals on the log scale, `exp(log(estimate) -/+ z se(log rate))`:
#' positive, and the same as those of [summary()]. Fixed rates and rates on a
#' boundary get `NA`.
#'
#' @param object A fit of [fitTwoState()].
#' @param parm The rates, by name or position (default both).
#' @param level The confidence level.
#' @param ... Not used.
#' @return A matrix with one row per rate and the lower and upper limits as
#'   columns.
#' @examples
#' fit <- fitTwoState(exampleTrees[[1]], exampleTrait)
#' confint(fit)
#' confint(fit, "rate0to1", level = 0.9)
#' @export
confint.twoStateFit <- function(object, parm, level = 0.95, ...) {
  level <- .checkNumber(level, "level", lower = 0, strict = TRUE)
  if (level >= 1) .abort("`level` must be below 1")
  est <- object$estimates
  if (missing(parm)) parm <- names(est)
  if (is.numeric(parm)) parm <- names(est)[parm]
  if (!is.character(parm) || anyNA(parm) || !all(parm %in% names(est))) {
    .abort("`parm` must name rates of the fit: \"rate0to1\" and/or \"rate1to0\"")
  }
  z <- stats::qnorm(1 - (1 - level) / 2)
  seLog <- sqrt(diag(object$vcovLog))[parm]
  probs <- c((1 - level) / 2, 1 - (1 - level) / 2)
  out <- cbind(est[parm] * exp(-z * seLog), est[parm] * exp(z * seLog))
  dimnames(out) <- list(parm, paste(format(100 * probs, trim = TRUE, digits = 3), "%"))
  out
}

# "ARD", "ER", "ARD, rate1to0 = 0" ...
.modelLabel <- function(fit) {
  if (inherits(fit, "markovFit")) return(fit$model)
  model <- if (is.null(fit$model)) "ARD" else fit$model
  if (!length(fit$fixed)) return(model)
  if (model == "ER") return(paste0("ER, both = ", format(fit$fixed[[1L]], digits = 4)))
  paste0(model, ", ", paste(names(fit$fixed), "=", format(fit$fixed, digits = 4), collapse = ", "))
}

.statusNote <- function(x) {
  status <- x$status
  if (is.null(status)) return(character(0))
  notes <- character(0)
  if (any(status == "at 0")) {
    notes <- c(notes, paste0(paste(names(status)[status == "at 0"], collapse = " and "),
                             " at the boundary 0: the likelihood is highest with no change ",
                             "in that direction"))
  }
  if (any(status == "saturated")) {
    notes <- c(notes, paste0(paste(names(status)[status == "saturated"], collapse = " and "),
                             " at the saturation bound: the data cannot tell how fast the ",
                             "trait changes"))
  }
  notes
}

# One row of numbers formatted alike (the same significant digits).
.formatRow <- function(v, digits) {
  out <- rep("NA", length(v))
  ok <- is.finite(v)
  if (any(ok)) out[ok] <- format(v[ok], digits = digits)
  out
}

.rateTable <- function(x, digits) {
  status <- if (is.null(x$status)) stats::setNames(rep("free", 2L), .rateNames) else x$status
  est <- .formatRow(x$estimates, digits)
  se <- .formatRow(x$se, digits)
  se[status == "fixed"] <- "(fixed)"
  se[status == "at 0"] <- "(at 0)"
  se[status == "saturated"] <- "(saturated)"
  tab <- rbind(estimate = est, `std. error` = se)
  colnames(tab) <- names(x$estimates)
  tab
}

.tipsLine <- function(x) {
  kinds <- if (is.null(x$tipKinds)) x$nTips - .nKnown(x) else x$tipKinds
  paste("Tips:", .describeTips(x$nTips, kinds))
}

#' @rdname twoStateFit-methods
#' @export
print.twoStateFit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- .checkDigits(digits)
  cat("Two-state chain fitted by maximum likelihood; model:", .modelLabel(x),
      sprintf("(%d free rate%s)", .df(x), if (.df(x) == 1L) "" else "s"), "\n")
  cat("Trait:", .describeLevels(x$levels), "\n")
  cat(.tipsLine(x), "   Root:", .describeRoot(x$root, x$rootDistribution), "\n\n")
  print(.rateTable(x, digits), quote = FALSE, right = TRUE)
  cat("\nlog-likelihood:", format(x$logLik, digits = digits + 3L),
      "   AIC:", format(stats::AIC(x), digits = digits + 3L), "\n")
  for (note in .statusNote(x)) cat("Note:", note, "\n")
  if (x$convergence != 0L) {
    cat("The optimiser did not converge (code ", x$convergence, ")",
        if (!is.null(x$message) && nzchar(x$message)) paste0(": ", x$message), "\n", sep = "")
  }
  if (any(is.na(x$se) & x$status == "free")) {
    cat("Standard errors are not available: the log-likelihood is flat or not concave",
        "at the estimate.\n")
  }
  invisible(x)
}

#' @rdname twoStateFit-methods
#' @export
summary.twoStateFit <- function(object, level = 0.95, ...) {
  ci <- stats::confint(object, level = level)
  table <- data.frame(estimate = object$estimates, se = object$se,
                      lower = ci[, 1L], upper = ci[, 2L],
                      row.names = names(object$estimates))
  names(table)[3:4] <- sprintf("%s%%", format(100 * c((1 - level) / 2, 1 - (1 - level) / 2),
                                              trim = TRUE))
  structure(list(coefficients = table, logLik = object$logLik, aic = stats::AIC(object),
                 df = .df(object), model = .modelLabel(object), status = object$status,
                 nTips = object$nTips, nKnown = .nKnown(object), levels = object$levels,
                 root = .describeRoot(object$root, object$rootDistribution),
                 notes = .statusNote(object),
                 convergence = object$convergence, level = level, call = object$call),
            class = "summary.twoStateFit")
}

#' @rdname twoStateFit-methods
#' @export
print.summary.twoStateFit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- .checkDigits(digits)
  cat("Call:\n")
  print(x$call)
  cat("\nModel:", x$model, sprintf("(%d free rate%s)", x$df, if (x$df == 1L) "" else "s"), "\n")
  cat("Trait:", .describeLevels(x$levels), "\n")
  cat(.tipsLine(x), "   Root:", x$root, "\n\n")
  cat(sprintf("Rates with %s%% confidence intervals (Wald, on the log scale):\n",
              format(100 * x$level)))
  tab <- x$coefficients
  shown <- as.data.frame(lapply(tab, function(v) v), row.names = rownames(tab),
                         check.names = FALSE)
  out <- t(apply(as.matrix(shown), 1L, .formatRow, digits = digits))
  dimnames(out) <- dimnames(as.matrix(shown))
  if (!is.null(x$status)) out[x$status != "free", "se"] <- paste0("(", x$status[x$status != "free"], ")")
  print(out, quote = FALSE, right = TRUE)
  cat("\nlog-likelihood:", format(x$logLik, digits = digits + 3L),
      "   AIC:", format(x$aic, digits = digits + 3L),
      "   convergence:", if (x$convergence == 0L) "yes" else paste("no, code", x$convergence),
      "\n")
  for (note in x$notes) cat("Note:", note, "\n")
  invisible(x)
}

# The share of the branches along which the chain at these rates forgets its
# state: the two ends' states are all but independent (their correlation,
# exp(-(rate0to1 + rate1to0) t), below 1e-4).
.forgottenShare <- function(rates, lengths) {
  # (exp(-s t) < 1e-4 where s t > log(1e4): a comparison, not an exp per branch)
  mean((rates[[1L]] + rates[[2L]]) * lengths > log(1e4))
}

# A warning that the rates are so high that the chain forgets its state on
# most branches (`where`: which fit, in words): short of the saturation
# bound, the rates then rest on the few shortest branches.
.warnForgotten <- function(where) {
  warning(where, " the states at the two ends of most branches are independent (their ",
          "correlation is below 1e-4): the tip states show almost no trace of the tree, so ",
          "the data tell the stationary frequency of state 1 but hardly how fast the trait ",
          "changes; the rates rest on the few shortest branches", call. = FALSE)
}
