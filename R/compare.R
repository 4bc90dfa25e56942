#' Compare fitted models of a binary trait
#'
#' A table of several fits of [fitTwoState()] to the same tree and trait (for
#' example equal rates, two rates and an irreversible model): log-likelihood,
#' number of free rates, AIC, AICc, the difference in AIC to the best model,
#' Akaike weights, and the likelihood-ratio test of every model against each
#' larger model it is nested in. `anova()` on fits gives the same table.
#'
#' AICc is AIC + 2k(k + 1) / (n - k - 1) with k free rates and n tips of
#' known state. The Akaike weights are exp(-dAIC / 2), normalised over the
#' models compared.
#'
#' A model is nested in another when the other's constraints all hold in it:
#' `"ER"` and any model with fixed rates are nested in `"ARD"`; a model with
#' both rates fixed is nested in `"ER"` when the two values are equal; the
#' root treatment must be the same. For each nested model the test is against
#' the largest model in the table that contains it: twice the difference in
#' log-likelihood, referred to a chi-square distribution with the difference
#' in free rates as degrees of freedom.
#'
#' **A rate fixed at 0 lies on the boundary of the larger model.** When the
#' smaller model holds a rate at 0 (an irreversible model against `"ARD"`),
#' the value tested sits on the edge of the larger model's parameter space
#' (rates cannot be negative), and the chi-square reference is wrong: under
#' the smaller model the statistic is 0 about half of the time and follows a
#' chi-square with 1 degree of freedom otherwise (Self and Liang, 1987), so
#' the chi-square p-value is about twice too large (conservative). The table
#' gives that p-value in `p`, and for a one-rate difference with the rate at
#' 0 also the p-value of the 50:50 mixture in `pBoundary` (half of it).
#'
#' **Bayesian samples.** Given results of [sampleModelRates()] (hidden rates,
#' trait pairs, the two-state chain with `rateClasses = 1`) or of
#' [posteriorRates()] (the two-state chain), `compareModels()` compares the
#' models by their evidences (log marginal likelihoods): the table of
#' [bayesFactors()], with the log Bayes factor of each model against the best
#' and the posterior probabilities of the models when they are equally
#' probable beforehand. The evidence of [sampleModelRates()] is estimated by
#' bridge sampling from its draws (with a standard error); that of
#' [posteriorRates()] is exact (quadrature). A run of [sampleRates()] holds no
#' evidence of its model and is refused with advice; fits and samples are
#' not mixed in one table.
#'
#' @param ... Fits of [fitTwoState()], [fitHiddenRates()] or
#'   [fitTraitPair()] (named, to label the rows), or one list of fits; or
#'   results of [sampleModelRates()] and [posteriorRates()] for a comparison
#'   by Bayes factors.
#' @param object A fit (for `anova()`).
#' @return A data frame of class `"twoStateComparison"`, one row per model in
#'   the order given: `model`, `df`, `logLik`, `AIC`, `AICc`, `dAIC`,
#'   `weight`, and for nested models `vs` (the larger model), `LR` (the
#'   statistic), `LRdf`, `p` and `pBoundary`; `root`, each fit's root as its
#'   argument reads (`"equal"`, `"fitzjohn"`, `"c(0.8, 0.2)"`, ...; printed
#'   when they differ). It prints as a table. For Bayesian samples, the
#'   table of [bayesFactors()] (class `"bayesFactorTable"`).
#' @references Self, S. G. and Liang, K.-Y. (1987). Asymptotic properties of
#'   maximum likelihood estimators and likelihood ratio tests under
#'   nonstandard conditions. Journal of the American Statistical Association
#'   82, 605-610.
#' @seealso [fitTwoState()], [bayesFactors()].
#' @examples
#' tree <- exampleTrees[[1]]
#' er <- fitTwoState(tree, exampleTrait, model = "ER")
#' ard <- fitTwoState(tree, exampleTrait)
#' gainOnly <- fitTwoState(tree, exampleTrait, fixed = c(rate1to0 = 0))
#' lossOnly <- fitTwoState(tree, exampleTrait, fixed = c(rate0to1 = 0))
#' compareModels(ER = er, ARD = ard, `no losses` = gainOnly, `no gains` = lossOnly)
#' anova(er, ard)
#' # Bayesian samples, by their evidences
#' two <- sampleModelRates(tree, exampleTrait, rateClasses = 2, model = "ER",
#'                         iterations = 2000, burnIn = 500, seed = 1)
#' compareModels(`two classes` = two, `two-state` = posteriorRates(tree, exampleTrait))
#' @export
compareModels <- function(...) {
  fits <- list(...)
  if (length(fits) == 1L && is.list(fits[[1L]]) &&
      !inherits(fits[[1L]], c("twoStateFit", "twoStateFits", "markovFit", .bayesClasses))) {
    fits <- fits[[1L]]
  }
  bayes <- vapply(fits, inherits, logical(1), what = .bayesClasses)
  if (any(bayes)) return(.bayesComparison(fits, bayes))
  .comparisonTable(fits)
}

# The results of Bayesian samplers compareModels() takes, and the one it
# refuses with advice.
.bayesClasses <- c("markovBayes", "posteriorRates", "twoStateGibbs")

# Bayesian results compared by their evidences: the table of bayesFactors(),
# the rows labelled as compareModels() labels fits.
.bayesComparison <- function(runs, bayes) {
  if (!all(bayes)) {
    .abort("compareModels() compares maximum-likelihood fits (by AIC and likelihood-ratio ",
           "tests) or Bayesian samples (by their evidences and Bayes factors), not both in one ",
           "table: give the fits and the samples in two calls")
  }
  gibbs <- vapply(runs, inherits, logical(1), what = "twoStateGibbs")
  if (any(gibbs)) {
    i <- which(gibbs)[1L]
    name <- .labelsOf(runs)[i]
    .abort("a result of sampleRates() (", if (nzchar(name)) .q(name) else paste("result", i),
           ") carries no evidence of its model: give posteriorRates() of the same tree, trait, ",
           "prior and root instead, whose evidence is exact, or sampleModelRates() with ",
           "rateClasses = 1")
  }
  labels <- .labelsOf(runs)
  auto <- vapply(runs, function(r) if (inherits(r, "posteriorRates")) "two-state" else r$model,
                 character(1))
  labels[!nzchar(labels)] <- auto[!nzchar(labels)]
  bayesFactors(stats::setNames(runs, .numberRepeated(labels)))
}

.labelsOf <- function(x) if (is.null(names(x))) rep("", length(x)) else names(x)

# A label given to several models numbers each of them: "ARD #1", "ARD #2".
.numberRepeated <- function(labels) {
  repeated <- labels %in% labels[duplicated(labels)]
  labels[repeated] <- paste0(labels[repeated], " #",
                             stats::ave(seq_along(labels), labels, FUN = seq_along)[repeated])
  make.unique(labels, sep = " #")
}

#' @rdname compareModels
#' @export
anova.twoStateFit <- function(object, ...) {
  more <- list(...)
  fits <- c(list(object), more)
  if (!is.null(names(more))) names(fits) <- c("", names(more))
  .comparisonTable(fits)
}

.comparisonTable <- function(fits) {
  if (any(vapply(fits, inherits, logical(1), what = "twoStateFits"))) {
    .abort("compareModels() compares fits to one tree; fits to a tree sample (\"twoStateFits\") ",
           "are compared tree by tree, e.g. compareModels(ER = er[[1]], ARD = ard[[1]]), or ",
           "by AIC(er) and AIC(ard), one value per tree")
  }
  known <- vapply(fits, function(f) inherits(f, c("twoStateFit", "markovFit")), logical(1))
  if (!length(fits) || !all(known)) {
    .abort("give fits of fitTwoState(), fitHiddenRates() or fitTraitPair() to compare, e.g. ",
           "compareModels(ER = fit1, ARD = fit2), or results of sampleModelRates() or ",
           "posteriorRates()")
  }
  labels <- .labelsOf(fits)
  auto <- vapply(fits, .modelLabel, character(1))
  labels[!nzchar(labels)] <- auto[!nzchar(labels)]
  labels <- .numberRepeated(labels)
  keys <- lapply(fits, `[[`, "dataKey")
  for (i in seq_along(fits)[-1L]) {
    if (!identical(keys[[i]], keys[[1L]])) {
      .abort("the fits are not of the same data: ", labels[[i]], " and ", labels[[1L]],
             " differ in the tree or the trait; compare fits of one tree and trait only")
    }
  }
  ll <- vapply(fits, function(f) f$logLik, numeric(1))
  k <- vapply(fits, .df, integer(1))
  n <- .nKnown(fits[[1L]])
  aic <- -2 * ll + 2 * k
  aicc <- ifelse(n - k - 1 > 0, aic + 2 * k * (k + 1) / (n - k - 1), NA_real_)
  dAIC <- aic - min(aic)
  w <- exp(-dAIC / 2)
  out <- data.frame(model = labels, df = k, logLik = ll, AIC = aic, AICc = aicc, dAIC = dAIC,
                    weight = w / sum(w), vs = NA_character_, LR = NA_real_, LRdf = NA_integer_,
                    p = NA_real_, pBoundary = NA_real_,
                    root = vapply(fits, function(f) .rootArgument(f$root), character(1)),
                    stringsAsFactors = FALSE)
  for (i in seq_along(fits)) {
    bigger <- which(vapply(seq_along(fits), function(j) {
      j != i && k[[j]] > k[[i]] && .nestedIn(fits[[i]], fits[[j]])
    }, logical(1)))
    if (!length(bigger)) next
    j <- bigger[which.max(k[bigger])]
    lr <- max(0, 2 * (ll[[j]] - ll[[i]]))
    out$vs[i] <- labels[[j]]
    out$LR[i] <- lr
    out$LRdf[i] <- k[[j]] - k[[i]]
    out$p[i] <- stats::pchisq(lr, k[[j]] - k[[i]], lower.tail = FALSE)
    if (k[[j]] - k[[i]] == 1L && .zeroOnBoundary(fits[[i]], fits[[j]])) {
      out$pBoundary[i] <- out$p[i] / 2
    }
  }
  structure(out, class = c("twoStateComparison", "data.frame"), nobs = n)
}

# What each rate is in a fit: a number when fixed, else the label of the
# parameter behind it ("a", "b"; "r" for both under ER).
.rateRoles <- function(fit) {
  model <- if (is.null(fit$model)) "ARD" else fit$model
  roles <- if (model == "ER") c("r", "r") else c("a", "b")
  roles <- as.list(roles)
  for (nm in names(fit$fixed)) roles[[match(nm, .rateNames)]] <- fit$fixed[[nm]]
  roles
}

# A fit's root as its argument reads, for the table: "equal", "fitzjohn",
# "c(0.8, 0.2)".
.rootArgument <- function(root) {
  if (is.numeric(root)) {
    return(paste0("c(", paste(format(as.numeric(root), digits = 4), collapse = ", "), ")"))
  }
  as.character(root)
}

# TRUE when every constraint of `big` holds in `small`, the roots being the same.
.nestedIn <- function(small, big) {
  if (!identical(small$root, big$root)) return(FALSE)
  if (inherits(small, "markovFit") || inherits(big, "markovFit")) {
    return(inherits(small, "markovFit") && inherits(big, "markovFit") &&
             .nestedIndex(small, big))
  }
  rs <- .rateRoles(small)
  rb <- .rateRoles(big)
  for (i in 1:2) {
    if (is.numeric(rb[[i]]) && !(is.numeric(rs[[i]]) && rs[[i]] == rb[[i]])) return(FALSE)
  }
  if (is.character(rb[[1L]]) && identical(rb[[1L]], rb[[2L]])) {
    # Equal rates in the big model: equal in the small one too.
    if (!identical(rs[[1L]], rs[[2L]])) return(FALSE)
  }
  TRUE
}

# Two chains on the same states: `small` is nested in `big` when every change
# impossible in `big` is impossible in `small` and the changes sharing a rate
# in `big` share one in `small`.  (A two-state fit is not tested against a
# hidden-rate one: with the classes' rates equal the switching rate is not
# identified, and the chi-square reference does not hold.)
.nestedIndex <- function(small, big) {
  if (!identical(small$states, big$states) || !identical(small$kind, big$kind)) return(FALSE)
  a <- small$index
  b <- big$index
  if (any(a[b == 0L] != 0L)) return(FALSE)
  for (r in unique(b[b > 0L])) {
    if (length(unique(a[b == r])) > 1L) return(FALSE)
  }
  TRUE
}

# TRUE when `small` holds at 0 a rate that is free in `big`.
.zeroOnBoundary <- function(small, big) {
  if (inherits(small, "markovFit") || inherits(big, "markovFit")) return(FALSE)
  rs <- .rateRoles(small)
  rb <- .rateRoles(big)
  any(vapply(1:2, function(i) is.numeric(rs[[i]]) && rs[[i]] == 0 && is.character(rb[[i]]),
             logical(1)))
}

#' @rdname compareModels
#' @param x A comparison (for `print()`).
#' @param digits The number of significant digits of the p-values.
#' @export
print.twoStateComparison <- function(x, digits = max(3L, getOption("digits") - 4L), ...) {
  digits <- .checkDigits(digits)
  cat("Models of the binary trait compared on", attr(x, "nobs"), "tips of known state\n\n")
  tab <- data.frame(model = x$model, df = x$df,
                    logLik = formatC(x$logLik, format = "f", digits = 3),
                    AIC = formatC(x$AIC, format = "f", digits = 2),
                    AICc = ifelse(is.na(x$AICc), "NA", formatC(x$AICc, format = "f", digits = 2)),
                    dAIC = formatC(x$dAIC, format = "f", digits = 2),
                    weight = formatC(x$weight, format = "f", digits = 3),
                    check.names = FALSE, stringsAsFactors = FALSE)
  # Fits under other root treatments are not nested in one another: say so.
  rootsDiffer <- !is.null(x$root) && length(unique(x$root)) > 1L
  if (rootsDiffer) tab$root <- x$root
  print(tab, row.names = FALSE, right = TRUE)
  if (rootsDiffer) {
    cat("The root treatments differ: only fits with the same root are tested against each",
        "other.\n")
  }
  tested <- !is.na(x$vs)
  if (any(tested)) {
    cat("\nLikelihood-ratio tests against the larger model each one is nested in:\n")
    lrt <- data.frame(model = x$model[tested], vs = x$vs[tested],
                      LR = formatC(x$LR[tested], format = "f", digits = 3),
                      df = x$LRdf[tested], p = format.pval(x$p[tested], digits = digits),
                      check.names = FALSE, stringsAsFactors = FALSE)
    if (any(!is.na(x$pBoundary))) {
      b <- x$pBoundary[tested]
      lrt$pBoundary <- ifelse(is.na(b), "", format.pval(b, digits = digits))
    }
    print(lrt, row.names = FALSE, right = TRUE)
  }
  if (any(!is.na(x$pBoundary))) {
    cat("pBoundary: a rate fixed at 0 lies on the boundary of the larger model, where the",
        "chi-square p\nis conservative; the 50:50 mixture of 0 and chi-square(1) gives half",
        "of it.\n")
  }
  invisible(x)
}
