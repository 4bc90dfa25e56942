#' Log-likelihood of a binary trait on a tree
#'
#' The log-likelihood of the observed tip states under the two-state Markov
#' chain with the given rates, computed by pruning; it stays finite on large
#' trees where the likelihood itself underflows.
#'
#' @param tree A rooted, strictly bifurcating tree of class `"phylo"` with
#'   branch lengths, or a `"multiPhylo"` sample (then one log-likelihood per
#'   tree).
#' @param x The trait: a vector named by tip label (0/1, `TRUE`/`FALSE`, a
#'   two-level factor or two distinct strings; `NA` for a tip of unknown
#'   state), or a data frame with one column and the tip labels as row names.
#'   See the package help, [morvathen-package], for which value is state 0.
#' @param rates The two rates, `c(rate0to1, rate1to0)` (taken by name when
#'   named so; a partly named vector is refused), or a fit of [fitTwoState()].
#' @param root The distribution of the root state: `"equal"` (both states
#'   with probability 1/2), `"stationary"` (the chain's stationary
#'   distribution at `rates`, `c(rate1to0, rate0to1) / (rate0to1 + rate1to0)`),
#'   or two weights `c(p0, p1)`, scaled to sum 1. Weights named by the trait's
#'   values, such as `c(pair = 0.9, group = 0.1)`, are taken by name.
#' @return The log-likelihood, a number (one per tree for a tree sample).
#' @seealso [fitTwoState()] for the maximum-likelihood rates.
#' @examples
#' tree <- ape::read.tree(text = "((a:1,b:1):0.5,(c:0.7,d:0.7):0.8);")
#' trait <- c(a = 0, b = 1, c = 1, d = 1)
#' twoStateLogLik(tree, trait, rates = c(0.4, 0.6))
#' twoStateLogLik(tree, trait, rates = c(0.4, 0.6), root = "stationary")
#' @export
twoStateLogLik <- function(tree, x, rates, root = "equal") {
  rates <- .checkRates(rates)
  .checkRootForm(root)
  if (inherits(tree, "phylo")) {
    core <- .coreTree(tree)
    trait <- .coreTrait(x, core$tipLabels)
    rootDistribution <- .rootDistribution(root, rates[[1L]], rates[[2L]], levels = trait$levels)
    return(.callLogLik(core$edge, trait$states, core$lengths, rates, rootDistribution,
                       .uncertainWeights(trait)))
  }
  sample <- .coreTreeSample(tree, "tree")
  trait <- .coreTraitSample(x, sample)
  rootDistribution <- .rootDistribution(root, rates[[1L]], rates[[2L]], levels = trait$levels)
  vapply(seq_len(sample$nTrees), function(i) {
    core <- sample$trees[[i]]
    .callLogLik(core$edge, trait$tipStateMatrix[, i], core$lengths, rates, rootDistribution,
                .uncertainWeights(trait, i))
  }, numeric(1))
}

# Fitch parsimony score of the tip states (-1: either state) on a tree in the
# core layout: a cheap guess of the number of changes.
.fitchScore <- function(edge, states, nTips) {
  sets <- integer(max(edge))
  sets[seq_len(nTips)] <- ifelse(states < 0L, 3L, bitwShiftL(1L, states))
  score <- 0L
  for (k in seq.int(1L, nrow(edge), by = 2L)) {
    a <- sets[edge[k, 2L]]
    b <- sets[edge[k + 1L, 2L]]
    common <- bitwAnd(a, b)
    if (common == 0L) {
      common <- bitwOr(a, b)
      score <- score + 1L
    }
    sets[edge[k, 1L]] <- common
  }
  score
}

#' Maximum-likelihood rates of a binary trait on a tree
#'
#' Fits the 0-to-1 and the 1-to-0 rate of the two-state Markov chain by
#' maximising the log-likelihood of the tip states ([twoStateLogLik()]) with
#' [stats::optim()] over the logarithms of the rates. Standard errors come from
#' the numerical Hessian of the log-likelihood in the log rates, carried back
#' to the rates by the delta method.
#'
#' With `root = "stationary"` the root distribution follows the rates: at
#' every step of the optimisation it is the stationary distribution of the
#' chain at the current rates.
#'
#' @inheritParams twoStateLogLik
#' @param tree A rooted, strictly bifurcating tree of class `"phylo"` with
#'   branch lengths.
#' @param start Starting rates `c(rate0to1, rate1to0)`, both positive; by
#'   default both equal the Fitch parsimony score of the tip states divided by
#'   the total branch length.
#' @param method The method of [stats::optim()], `"BFGS"` or `"Nelder-Mead"`.
#' @param control A list of control settings passed to [stats::optim()].
#' @return An object of class `"twoStateFit"`, a list with
#'   \describe{
#'   \item{estimates}{the fitted rates `c(rate0to1 = , rate1to0 = )`;}
#'   \item{se}{their standard errors (`NA` when the Hessian is not positive
#'     definite, typically with a rate at its boundary 0);}
#'   \item{vcov}{their covariance matrix;}
#'   \item{logLik}{the maximised log-likelihood;}
#'   \item{convergence, message, counts}{what [stats::optim()] reported
#'     (0 is success);}
#'   \item{root, rootDistribution}{the root argument and the root
#'     distribution at the estimates;}
#'   \item{levels}{the trait values coded as state 0 and state 1;}
#'   \item{nTips, start, method, call}{the number of tips, the starting rates,
#'     the method and the call.}
#'   }
#'   It has methods for [print()], [summary()], [coef()], [vcov()] and
#'   [logLik()] (so [AIC()] and [BIC()] work).
#' @seealso [sampleRates()] for the Bayesian counterpart over a tree sample.
#' @examples
#' fit <- fitTwoState(exampleTrees[[1]], exampleTrait)
#' fit
#' summary(fit)
#' coef(fit)
#' AIC(fit)
#' @export
fitTwoState <- function(tree, x, root = "equal", start = NULL,
                        method = c("BFGS", "Nelder-Mead"), control = list()) {
  call <- match.call()
  method <- match.arg(method)
  .checkRootForm(root)
  core <- .coreTree(tree)
  trait <- .coreTrait(x, core$tipLabels)
  rootChoice <- .rootSpec(root, levels = trait$levels)
  if (is.null(start)) {
    total <- sum(core$lengths)
    guess <- if (total > 0) max(1L, .fitchScore(core$edge, trait$states, core$nTips)) / total else 1
    start <- c(guess, guess)
  }
  start <- .checkRates(start, "start", positive = TRUE)
  if (!is.list(control)) .abort("`control` must be a list of optim() settings")

  weights <- .uncertainWeights(trait)
  logLikAt <- function(rates) {
    .callLogLik(core$edge, trait$states, core$lengths, rates,
                .rootDistribution(rootChoice, rates[[1L]], rates[[2L]]), weights)
  }
  first <- logLikAt(start)
  if (!is.finite(first)) {
    .abort("the tip states of `x` have probability 0 on `tree` whatever the rates (for ",
           "example tips in different states joined by zero-length branches, or a root ",
           "weight of 0 that the data contradict): the rates cannot be fitted")
  }
  # Beyond the range of doubles the chain is degenerate; keep the search inside.
  negLogLik <- function(theta) {
    theta <- pmin(pmax(theta, -700), 700)
    value <- -logLikAt(exp(theta))
    if (is.finite(value)) value else 1e300
  }
  settings <- utils::modifyList(list(maxit = 1000L, reltol = 1e-12), control)
  opt <- stats::optim(log(start), negLogLik, method = method, control = settings)
  # A second pass from the optimum settles searches that stopped early.
  if (method == "Nelder-Mead" || opt$convergence != 0L) {
    again <- stats::optim(opt$par, negLogLik, method = "BFGS", control = settings)
    if (again$value <= opt$value) opt <- again
  }
  estimates <- stats::setNames(exp(opt$par), c("rate0to1", "rate1to0"))
  hessianLog <- stats::optimHess(opt$par, negLogLik)
  vcovLog <- .invertPositive(hessianLog)
  jacobian <- diag(estimates, 2L)
  vcov <- jacobian %*% vcovLog %*% jacobian
  dimnames(vcov) <- dimnames(vcovLog) <- list(names(estimates), names(estimates))
  structure(list(
    estimates = estimates,
    se = stats::setNames(sqrt(diag(vcov)), names(estimates)),
    vcov = vcov,
    vcovLog = vcovLog,
    logLik = -opt$value,
    convergence = opt$convergence,
    message = opt$message,
    counts = opt$counts,
    root = rootChoice,
    rootDistribution = .rootDistribution(rootChoice, estimates[[1L]], estimates[[2L]]),
    levels = trait$levels,
    nTips = core$nTips,
    start = start,
    method = method,
    call = call
  ), class = "twoStateFit")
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

#' @rdname twoStateFit-methods
#' @export
coef.twoStateFit <- function(object, ...) object$estimates

#' @rdname twoStateFit-methods
#' @export
vcov.twoStateFit <- function(object, ...) object$vcov

#' @rdname twoStateFit-methods
#' @export
logLik.twoStateFit <- function(object, ...) {
  structure(object$logLik, df = 2L, nobs = object$nTips, class = "logLik")
}

#' @rdname twoStateFit-methods
#' @export
print.twoStateFit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Two-state chain fitted by maximum likelihood\n")
  cat("Trait:", .describeLevels(x$levels), "\n")
  cat("Tips:", x$nTips, "   Root:", .describeRoot(x$root, x$rootDistribution), "\n\n")
  tab <- rbind(estimate = x$estimates, `std. error` = x$se)
  print(tab, digits = digits)
  cat("\nlog-likelihood:", format(x$logLik, digits = digits + 3L),
      "   AIC:", format(stats::AIC(x), digits = digits + 3L), "\n")
  if (x$convergence != 0L) {
    cat("optim did not report convergence (code ", x$convergence, "): ",
        if (is.null(x$message)) "" else x$message, "\n", sep = "")
  }
  if (anyNA(x$se)) {
    cat("Standard errors are not available: the log-likelihood is flat in some direction",
        "at the estimate (a rate near 0?).\n")
  }
  invisible(x)
}

#' @rdname twoStateFit-methods
#' @export
summary.twoStateFit <- function(object, level = 0.95, ...) {
  z <- stats::qnorm(1 - (1 - level) / 2)
  seLog <- sqrt(diag(object$vcovLog))
  table <- data.frame(estimate = object$estimates, se = object$se,
                      lower = object$estimates * exp(-z * seLog),
                      upper = object$estimates * exp(z * seLog),
                      row.names = names(object$estimates))
  names(table)[3:4] <- sprintf("%s%%", format(100 * c((1 - level) / 2, 1 - (1 - level) / 2), trim = TRUE))
  structure(list(coefficients = table, logLik = object$logLik, aic = stats::AIC(object),
                 nTips = object$nTips, levels = object$levels,
                 root = .describeRoot(object$root, object$rootDistribution),
                 convergence = object$convergence, level = level, call = object$call),
            class = "summary.twoStateFit")
}

#' @rdname twoStateFit-methods
#' @export
print.summary.twoStateFit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat("\nTrait:", .describeLevels(x$levels), "\n")
  cat("Tips:", x$nTips, "   Root:", x$root, "\n\n")
  cat(sprintf("Rates with %s%% confidence intervals (Wald, on the log scale):\n",
              format(100 * x$level)))
  print(x$coefficients, digits = digits)
  cat("\nlog-likelihood:", format(x$logLik, digits = digits + 3L),
      "   AIC:", format(x$aic, digits = digits + 3L),
      "   convergence:", if (x$convergence == 0L) "yes" else paste("no, code", x$convergence),
      "\n")
  invisible(x)
}
