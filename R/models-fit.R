#' Hidden rate classes of a binary trait, fitted by maximum likelihood
#'
#' Fits a chain on the pairs (trait value, rate class): the trait changes at
#' rates of its own within each class, and the lineage switches between
#' classes while the trait keeps its value. The class is never observed, so a
#' tip of value `"pair"` may be in any of the classes `"pair slow"`,
#' `"pair fast"` (and `"pair medium"` with three classes). The classes are
#' ordered: a lineage switches between neighbouring classes only, and after
#' the fit the classes are labelled so that the slow class has the smaller
#' total rate of change of the trait.
#'
#' The model has, per class, two rates (`"ARD"`) or one rate for both
#' directions (`"ER"`); the class switches happen at one shared rate
#' (`switching = "one"`) or each switch (class, direction, trait value) at
#' its own rate (`"free"`; with `model = "ARD"` this is the model of every
#' allowed change free). `rateClasses = 1` is the two-state chain of
#' [fitTwoState()]. `model` can also be an index matrix of the free rates as
#' phytools' `fitMk()` and corHMM take them: square, 0 or `NA` for no change,
#' 1, 2, ... for the free rates (equal numbers sharing a rate), its rows and
#' columns named by the states, each name starting with the trait value the
#' state shows (`"pair slow"`, `"pair*"` or `"pair_R2"`).
#'
#' @section The search:
#' The log-likelihood of these models has several local maxima and ridges.
#' The rates are searched on the log scale from `starts` starting points:
#' the first with every rate at the Fitch parsimony score of the trait
#' divided by the total branch length, the others at that rate times
#' `10^u`, `u` from -2 to 1 on a Halton sequence (deterministic: the same
#' starts every call, and R's random numbers untouched). With two or three
#' rate classes the starts come first from the two-state chain's fitted
#' rates split into slow and fast classes, then from the Halton points: all
#' of them are searched for 30 steps and the `starts` best ends are searched
#' to the end. A dependent model of two traits has the independent model's
#' maximum among its starts. Each search is a quasi-Newton (BFGS) search in
#' compiled code with the exact gradient, rates heading for 0 tried there at
#' once, polished by Newton steps; the starts run on `threads` threads. The
#' fit reports how many starts ended within 1e-4 of the best log-likelihood
#' (`nReached`). A rate whose estimate gives fewer than 0.01 expected changes
#' on the tree is tried at 0 with the others refitted and reported `"at 0"`
#' when the likelihood is as high there; rates that can grow tenfold without
#' changing the likelihood are `"saturated"`. Standard errors come from the
#' Hessian of the log-likelihood in the log rates (central differences of
#' the exact gradient), intervals ([confint()]) are Wald intervals on the
#' log scale.
#'
#' @param tree A rooted, strictly bifurcating tree of class `"phylo"` with
#'   branch lengths.
#' @param x The trait: a named vector or factor of two values (`NA` for an
#'   unknown tip), or tip weights as [fitTwoState()] takes them.
#' @param rateClasses The number of rate classes: 1, 2 or 3.
#' @param model `"ARD"` (two rates per class) or `"ER"` (one per class), or
#'   an index matrix (see Details).
#' @param switching `"one"` (one rate for every class switch) or `"free"`.
#' @param root `"equal"` (the default, as phytools' `fitMk()`),
#'   `"stationary"`, `"fitzjohn"`, weights over the model's states, or for
#'   one trait two weights over its values (spread evenly over the classes).
#' @param starts The number of starting points of the search.
#' @param control A list of settings of the search: `maxit`, the iteration
#'   limit of each search.
#' @param threads The number of threads the starts are spread over (`NULL`:
#'   `getOption("morvathen.threads")`, see [defaultThreads()]); the fit does
#'   not depend on it.
#' @return An object of class `c("hiddenRatesFit", "markovFit")`: a list with
#'   `estimates` (the rates, named), `se`, `vcov`, `vcovLog`, `status` (per
#'   rate `"free"`, `"at 0"` or `"saturated"`), `Q` (the rate matrix at the
#'   estimates), `index`, `states`, `logLik`, `df`, `root`,
#'   `rootDistribution`, `nStarts`, `nReached`, `startLogLik` (each start's
#'   end), `levels`, `nTips`, `nKnown` and `call`. It has [print()],
#'   [summary()], [coef()], [vcov()], [confint()], [logLik()] (so [AIC()]),
#'   [nobs()] and [anova()] methods and goes into [compareModels()].
#' @seealso [fitTraitPair()], [fitTwoState()], [compareModels()].
#' @examples
#' tree <- exampleTrees[[1]]
#' fit <- fitHiddenRates(tree, exampleTrait, starts = 4)
#' fit
#' compareModels(twoState = fitTwoState(tree, exampleTrait), hidden = fit)
#' @export
fitHiddenRates <- function(tree, x, rateClasses = 2, model = c("ARD", "ER"),
                           switching = c("one", "free"), root = "equal", starts = 10,
                           control = list(), threads = NULL) {
  call <- match.call()
  starts <- .checkCount(starts, "starts", min = 1L)
  control <- .checkFitControl(control)
  threads <- .checkThreads(threads)
  setup <- .hiddenRatesSetup(tree, x, rateClasses, model, switching, root)
  layout <- setup$layout
  trait <- setup$traits[[1L]]
  design <- setup$design
  rateClasses <- setup$rateClasses
  fit <- .fitMarkov(setup, starts, control, threads)
  fit$logLik <- fit$logLik + trait$logScale
  if (design$kind == "hidden" && design$label != "index matrix" && rateClasses > 1L) {
    fit <- .orderClasses(fit, design, rateClasses)
  }
  fit$levels <- trait$levels
  fit$nTips <- layout$nTips
  fit$nKnown <- sum(trait$states >= 0L)
  fit$rateClasses <- rateClasses
  fit$dataKey <- .traitKey(layout, trait$states)
  fit$call <- call
  fit$data <- .markovFitData(tree, setup, list(x = x))
  class(fit) <- c("hiddenRatesFit", "markovFit")
  fit
}

#' Two binary traits evolving together, fitted by maximum likelihood
#'
#' Fits a chain on the four pairs of values of two binary traits, one trait
#' changing at a time (simultaneous changes have rate 0, as in Pagel's
#' model). `"independent"`: each trait changes at its own two rates whatever
#' the other's value (4 rates); `"dependent"`: every change at its own rate
#' (8 rates); `"x depends on y"`: the rates of `x` depend on the value of
#' `y` (6 rates), and `"y depends on x"` the other way round. The states are
#' named `"x value|y value"`, e.g. `"pair|male"`. `model` can also be an
#' index matrix of the free rates (see [fitHiddenRates()]), its states
#' named `"x|y"` or unnamed in the order 0|0, 0|1, 1|0, 1|1.
#'
#' The search, the flags of rates at 0 and the standard errors are those of
#' [fitHiddenRates()]. [testTraitPair()] fits the independent and the
#' dependent model and tests one against the other.
#'
#' @inheritParams fitHiddenRates
#' @param x,y The two traits, each a named vector or factor of two values
#'   (`NA` for an unknown tip).
#' @param model One of `"independent"`, `"dependent"`, `"x depends on y"`,
#'   `"y depends on x"`, or an index matrix.
#' @param nested A fit of a model nested in this one on the same data (for
#'   example the independent model's when fitting the dependent one): its
#'   rates take the place of the last start, so that the fit is at least as
#'   high as the nested one's. [testTraitPair()] gives it; without it, a
#'   dependent model's fit finds the independent model's maximum first.
#' @return An object of class `c("traitPairFit", "markovFit")`, as in
#'   [fitHiddenRates()], with `levels` a list of the two traits' values.
#' @seealso [testTraitPair()], [compareModels()].
#' @examples
#' tree <- exampleTrees[[1]]
#' y <- exampleTrait
#' y[] <- sample(exampleTrait)
#' fitTraitPair(tree, exampleTrait, y, model = "independent", starts = 3)
#' @export
fitTraitPair <- function(tree, x, y, model = c("independent", "dependent", "x depends on y",
                                               "y depends on x"),
                         root = "equal", starts = 10, control = list(), threads = NULL,
                         nested = NULL) {
  call <- match.call()
  starts <- .checkCount(starts, "starts", min = 1L)
  control <- .checkFitControl(control)
  threads <- .checkThreads(threads)
  setup <- .traitPairSetup(tree, x, y, model, root)
  layout <- setup$layout
  tx <- setup$traits[[1L]]
  ty <- setup$traits[[2L]]
  if (is.null(nested) && is.character(model) && model != "independent" && starts > 1L) {
    # The independent model's maximum is a start from which the larger
    # model's fit is at least as high.
    small <- .traitPairSetup(tree, x, y, "independent", root)
    nested <- .fitMarkov(small, min(starts, 3L), control, threads)
  }
  fit <- .fitMarkov(setup, starts, control, threads, .nestedStart(nested, setup$design))
  fit$logLik <- fit$logLik + tx$logScale + ty$logScale
  fit$levels <- list(x = tx$levels, y = ty$levels)
  fit$nTips <- layout$nTips
  fit$nKnown <- sum(tx$states >= 0L & ty$states >= 0L)
  fit$dataKey <- .traitKey(layout, paste(tx$states, ty$states))
  fit$call <- call
  fit$data <- .markovFitData(tree, setup, list(x = x, y = y))
  class(fit) <- c("traitPairFit", "markovFit")
  fit
}

#' Does one binary trait evolve depending on another?
#'
#' Fits the independent and the dependent model of [fitTraitPair()] and
#' tests the independent one against the dependent one by the likelihood
#' ratio: twice the difference in log-likelihood, referred to a chi-square
#' distribution with 4 degrees of freedom (Pagel, 1994). With `model =
#' "x depends on y"` or `"y depends on x"` the larger model is that one
#' (2 degrees of freedom).
#'
#' @inheritParams fitTraitPair
#' @param model The larger model: `"dependent"`, `"x depends on y"` or
#'   `"y depends on x"`.
#' @param ... Passed to [fitTraitPair()] (`root`, `starts`, `control`,
#'   `threads`).
#' @return An object of class `"traitPairTest"`: a list with the two fits
#'   (`independent`, `dependent`), `LR`, `df` and `p`, printed as the test.
#' @references Pagel, M. (1994). Detecting correlated evolution on
#'   phylogenies: a general method for the comparative analysis of discrete
#'   characters. Proceedings of the Royal Society B 255, 37-45.
#' @examples
#' tree <- exampleTrees[[1]]
#' y <- exampleTrait
#' y[] <- rev(exampleTrait)
#' testTraitPair(tree, exampleTrait, y, starts = 3)
#' @export
testTraitPair <- function(tree, x, y, model = c("dependent", "x depends on y", "y depends on x"),
                          ...) {
  model <- .checkChoice(model, c("dependent", "x depends on y", "y depends on x"), "model")
  call <- match.call()
  small <- fitTraitPair(tree, x, y, model = "independent", ...)
  big <- fitTraitPair(tree, x, y, model = model, nested = small, ...)
  lr <- max(0, 2 * (big$logLik - small$logLik))
  df <- big$df - small$df
  structure(list(independent = small, dependent = big, LR = lr, df = df,
                 p = stats::pchisq(lr, df, lower.tail = FALSE), model = model, call = call),
            class = "traitPairTest")
}

#' @rdname testTraitPair
#' @param digits Significant digits.
#' @export
print.traitPairTest <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- .checkDigits(digits)
  cat("Correlated evolution of two binary traits: likelihood-ratio test\n")
  cat("x:", .describeLevels(x$independent$levels$x), "\n")
  cat("y:", .describeLevels(x$independent$levels$y), "\n\n")
  tab <- data.frame(model = c("independent", x$model), df = c(x$independent$df, x$dependent$df),
                    logLik = formatC(c(x$independent$logLik, x$dependent$logLik), format = "f",
                                     digits = 3),
                    AIC = formatC(c(stats::AIC(x$independent), stats::AIC(x$dependent)),
                                  format = "f", digits = 2),
                    starts = sprintf("%d of %d", c(x$independent$nReached, x$dependent$nReached),
                                     c(x$independent$nStarts, x$dependent$nStarts)),
                    stringsAsFactors = FALSE)
  names(tab)[5] <- "starts at best"
  print(tab, row.names = FALSE, right = TRUE)
  cat(sprintf("\nLR = %s, df = %d, p = %s\n", formatC(x$LR, format = "f", digits = 3), x$df,
              format.pval(x$p, digits = digits)))
  invisible(x)
}

# The rates of a nested fit as rates of `design`: each rate of the larger
# model takes the nested fit's rate of the same change (the first cell of
# its index); NULL when there is none or the states differ.
.nestedStart <- function(nested, design) {
  if (is.null(nested)) return(NULL)
  if (!is.list(nested) || !is.matrix(nested$Q) ||
      !identical(unname(nested$states), unname(design$states))) {
    .abort("`nested` must be a fit of fitTraitPair() on the same traits (states ",
           paste(design$states, collapse = ", "), ")")
  }
  Q <- nested$Q
  vapply(seq_len(design$p), function(a) {
    cell <- which(design$index == a, arr.ind = TRUE)[1L, ]
    Q[cell[1L], cell[2L]]
  }, numeric(1))
}

# The checked data and model of a hidden-rate fit: list(layout, traits (as
# .coreTrait() gives them), design, rootChoice, tipRows, evaluate (the
# log-likelihood as a function of the rates, without the tip weights' scale),
# rateClasses).
.hiddenRatesSetup <- function(tree, x, rateClasses = 2, model = "ARD", switching = "one",
                              root = "equal") {
  .checkIsPhylo(tree)
  rateClasses <- .checkCount(rateClasses, "rateClasses", min = 1L)
  if (rateClasses > 3L) .abort("`rateClasses` must be 1, 2 or 3")
  switching <- .checkChoice(switching, c("one", "free"), "switching")
  layout <- .pairedLayout(tree, "tree")
  trait <- .coreTrait(x, layout$tipLabels, "x")
  if (is.matrix(model) || is.data.frame(model)) {
    design <- .indexModel(model, "model", "hidden", .readHiddenStates(trait$levels, "model"), NULL)
  } else {
    model <- .checkChoice(model, c("ARD", "ER"), "model")
    design <- .hiddenRatesModel(trait$levels, rateClasses, model, switching)
  }
  .markovSetup(layout, list(trait), design, .modelRootSpec(root, design, trait$levels),
               rateClasses)
}

# The same for a pair of traits.
.traitPairSetup <- function(tree, x, y, model = "independent", root = "equal") {
  .checkIsPhylo(tree)
  layout <- .pairedLayout(tree, "tree")
  tx <- .coreTrait(x, layout$tipLabels, "x")
  ty <- .coreTrait(y, layout$tipLabels, "y")
  lx <- ifelse(is.na(tx$levels), c("0", "1"), tx$levels)
  ly <- ifelse(is.na(ty$levels), c("0", "1"), ty$levels)
  if (is.matrix(model) || is.data.frame(model)) {
    design <- .indexModel(model, "model", "pair", .readPairStates(lx, ly, "model"),
                        paste0(lx[c(1, 1, 2, 2)], "|", ly[c(1, 2, 1, 2)]))
  } else {
    model <- .checkChoice(model, .pairModels, "model")
    design <- .traitPairModel(tx$levels, ty$levels, model)
  }
  .markovSetup(layout, list(tx, ty), design, .modelRootSpec(root, design), NA_integer_)
}

.markovSetup <- function(layout, traits, design, rootChoice, rateClasses) {
  tipRows <- .modelTipRows(design, lapply(traits, `[[`, "weights"))
  list(layout = layout, traits = traits, design = design, rootChoice = rootChoice,
       tipRows = tipRows, rateClasses = rateClasses,
       evaluate = .modelEvaluator(layout, tipRows, design, rootChoice))
}

# The search settings: only the iteration limit of each search.
.checkFitControl <- function(control) {
  if (!is.list(control) || is.data.frame(control)) {
    .abort("`control` must be a list, e.g. list(maxit = 500), not ", .describeClass(control))
  }
  if (length(control) && (is.null(names(control)) || !all(names(control) %in% "maxit"))) {
    .abort("`control` takes only `maxit`, the iteration limit of each search, e.g. ",
           "list(maxit = 500)")
  }
  list(maxit = if (is.null(control$maxit)) 1000L else .checkCount(control$maxit, "control$maxit", 1L))
}

# What identifies the data of a fit, for comparisons: the tip labels and
# states in label order, as .dataKey() gives them for a two-state fit.
.traitKey <- function(layout, states) {
  o <- order(layout$tipLabels, method = "radix")
  list(labels = layout$tipLabels[o], states = states[o],
       length = signif(sum(layout$lengths), 12))
}

# Points of a Halton sequence in (0, 1)^d, rows 1..n.
.halton <- function(n, d) {
  primes <- c(2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71, 73,
              79, 83, 89, 97, 101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151, 157)
  out <- matrix(0, n, d)
  for (j in seq_len(d)) {
    b <- primes[(j - 1L) %% length(primes) + 1L]
    for (i in seq_len(n)) {
      f <- 1
      r <- 0
      m <- i
      while (m > 0) {
        f <- f / b
        r <- r + f * (m %% b)
        m <- m %/% b
      }
      out[i, j] <- r
    }
  }
  out
}

# The parameters as a function of the free log rates: a model form as
# .maximise() and .polish() take it, with the rates of `zero` held at 0.
.markovForm <- function(p, zero = integer(0)) {
  free <- setdiff(seq_len(p), zero)
  map <- matrix(0, p, length(free))
  map[cbind(free, seq_along(free))] <- 1
  list(k = length(free), map = map, base = numeric(p), free = free,
       rates = function(theta) {
         out <- numeric(p)
         out[free] <- exp(theta)
         out
       },
       theta = function(rates) log(as.numeric(rates)[free]))
}

# The rates of `design` grouped by the trait whose value their changes
# alter (for hidden rates the switches between classes alter none, and are
# a group of their own).
.rateGroups <- function(design) {
  shows <- design$shows
  index <- design$index
  changed <- integer(design$p)
  for (cell in which(index > 0L)) {
    a <- (cell - 1L) %% nrow(index) + 1L
    b <- (cell - 1L) %/% nrow(index) + 1L
    d <- which(shows[a, ] != shows[b, ])
    changed[index[cell]] <- if (length(d) == 1L) d else 0L
  }
  unname(split(seq_len(design$p), changed))
}

# ML over the rates of `design` from several starts; the result without the
# data's description (the callers add it).  `extraStarts`: rows of rates
# that take the place of the last generic starts (e.g. a nested model's
# estimates).
.fitMarkov <- function(setup, nStarts, settings, threads = 1L, extraStarts = NULL) {
  layout <- setup$layout
  design <- setup$design
  rootChoice <- setup$rootChoice
  evaluate <- setup$evaluate
  p <- design$p
  total <- sum(layout$lengths)
  scale <- if (total > 0) total else 1
  traitStates <- lapply(setup$traits, `[[`, "states")
  fitch <- mean(vapply(traitStates, function(s) .fitchScore(layout$edge, s, layout$nTips),
                       numeric(1)))
  guess <- max(1, fitch) / scale
  if (!is.finite(evaluate(rep(guess, p)))) {
    .abort("the tip states have probability 0 on `tree` under this model whatever the rates ",
           "(for example tips in different states joined by zero-length branches, or root ",
           "weights of 0 that the data contradict): the rates cannot be fitted")
  }
  bounds <- log(c(1e-8, 1e4 * nrow(layout$edge)) / scale)
  searcher <- .markovSearcher(setup, bounds, settings, threads)
  startRates <- .markovStarts(setup, nStarts, guess, searcher)
  if (!is.null(extraStarts)) {
    extraStarts <- matrix(extraStarts, ncol = p)
    n <- min(nrow(extraStarts), nStarts - 1L)
    if (n > 0L) startRates[nStarts - seq_len(n) + 1L, ] <- extraStarts[seq_len(n), ]
  }
  startRates <- pmin(pmax(startRates, exp(bounds[1L])), exp(bounds[2L]))
  ends <- searcher$search(log(startRates), seq_len(p))
  values <- vapply(ends, `[[`, numeric(1), "value")
  bestAt <- which.min(values)
  best <- ends[[bestAt]]
  rates <- .markovForm(p)$rates(best$par)
  status <- stats::setNames(rep("free", p), design$paramNames)

  # Rates with fewer than 0.01 expected changes on the tree: as high a
  # likelihood with them at 0?
  small <- which(rates * scale < 1e-2)
  if (length(small)) {
    zeroForm <- .markovForm(p, small)
    ok <- zeroForm$k > 0L && is.finite(evaluate(zeroForm$rates(zeroForm$theta(rates))))
    if (ok) {
      refit <- searcher$search(matrix(zeroForm$theta(rates), 1L), zeroForm$free)[[1L]]
      if (refit$value <= best$value + 1e-6) {
        rates <- zeroForm$rates(refit$par)
        best$value <- min(best$value, refit$value)
        status[small] <- "at 0"
      }
    }
  }
  free <- which(status == "free")
  if (length(free)) {
    # The free rates all together, then those of the changes of each trait
    # (of a pair, one trait's rates can saturate while the other's are
    # measured): a group is saturated when ten times its rates leave the
    # likelihood as it is.
    groups <- c(list(free), lapply(.rateGroups(design), intersect, free))
    groups <- unique(groups[lengths(groups) > 0L])
    saturated <- integer(0)
    for (g in groups) {
      if (all(g %in% saturated)) next
      bigger <- rates
      bigger[g] <- bigger[g] * 10
      if (abs(evaluate(bigger) + best$value) <= 1e-3) saturated <- union(saturated, g)
    }
    if (length(saturated)) {
      status[saturated] <- "saturated"
      warning("the rates grew to where the likelihood no longer changes with their size: ",
              "the tip states look as if drawn afresh on every branch, so the data cannot ",
              "tell how fast the traits change; the estimates are where the search stopped",
              call. = FALSE)
    }
  }
  reached <- sum(values <= best$value + 1e-4)
  if (any(ends[[bestAt]]$convergence != 0L)) {
    warning("the best search stopped without convergence (",
            paste(ends[[bestAt]]$reasons, collapse = "; "), "): try more `starts` or a ",
            "larger `control$maxit`", call. = FALSE)
  }

  # Standard errors of the free rates off every boundary, from the Hessian of
  # the log-likelihood in their logs (central second differences).
  keep <- which(status == "free")
  vcovLog <- matrix(NA_real_, p, p, dimnames = list(design$paramNames, design$paramNames))
  if (length(keep)) {
    hess <- searcher$hessian(rates, keep)
    inverse <- .invertPositive(-hess)
    vcovLog[keep, keep] <- inverse
  }
  vcov <- vcovLog * outer(rates, rates)
  Q <- .qFromIndex(design$index, rates)
  top <- as.numeric(attr(evaluate(rates), "rootConditional"))
  list(estimates = stats::setNames(rates, design$paramNames),
       se = stats::setNames(sqrt(diag(vcov)), design$paramNames),
       vcov = vcov, vcovLog = vcovLog, status = status, Q = Q, index = design$index,
       states = design$states, model = design$label, kind = design$kind, df = p,
       logLik = -best$value, root = rootChoice,
       rootDistribution = stats::setNames(.modelRootWeights(rootChoice, Q, top), design$states),
       nStarts = nStarts, nReached = reached, startLogLik = -values,
       convergence = ends[[bestAt]]$convergence)
}

# The searches of a fit: search(thetaStarts, free) runs one search per row
# of thetaStarts (log rates of the rates numbered `free`, the others held at
# 0) and gives list(par, value (-log L; 1e300 where impossible),
# convergence, reasons) per start; hessian(rates, keep) the Hessian of log L
# in the log rates of `keep`.  Compiled (the starts spread over `threads`)
# when the model's passes are; else R's optimiser over the evaluator.
.markovSearcher <- function(setup, bounds, settings, threads = 1L) {
  evaluate <- setup$evaluate
  p <- setup$design$p
  if (isTRUE(attr(evaluate, "exactGradient"))) {
    layout <- setup$layout
    design <- setup$design
    rootChoice <- setup$rootChoice
    kind <- if (is.numeric(rootChoice)) 0L else match(rootChoice, .rootChoices) - 1L
    weights <- if (is.numeric(rootChoice)) as.numeric(rootChoice) else rep(1 / design$k, design$k)
    rows <- unname(setup$tipRows)
    storage.mode(rows) <- "double"
    index <- unname(unclass(design$index))
    storage.mode(index) <- "integer"
    search <- function(thetaStarts, free, maxit = settings$maxit) {
      thetaStarts <- matrix(as.numeric(thetaStarts), ncol = length(free))
      v <- .callModelFit(layout$edge, layout$lengths, rows, index, kind, weights, free,
                         thetaStarts, bounds, maxit, threads)
      lapply(seq_len(nrow(thetaStarts)), function(i) {
        list(par = v$theta[i, ], value = if (is.finite(v$value[i])) v$value[i] else 1e300,
             convergence = v$convergence[i], evaluations = v$evaluations[i],
             reasons = if (v$convergence[i] != 0L) {
               sprintf("the iteration limit (control$maxit = %d) was reached", maxit)
             } else character(0))
      })
    }
    hessian <- function(rates, keep) {
      .callModelLogRateHessian(layout$edge, layout$lengths, rows, index, kind, weights, rates,
                               keep, 1e-5, threads)
    }
  } else {
    search <- function(thetaStarts, free, maxit = settings$maxit) {
      thetaStarts <- matrix(as.numeric(thetaStarts), ncol = length(free))
      form <- .markovForm(p, setdiff(seq_len(p), free))
      lapply(seq_len(nrow(thetaStarts)), function(i) {
        r <- .maximise(form, evaluate, thetaStarts[i, ], bounds, "L-BFGS-B",
                       utils::modifyList(settings, list(maxit = maxit)))
        .polish(form, evaluate, r, bounds)
      })
    }
    hessian <- function(rates, keep) {
      .hessianOf(function(th) evaluate(replace(rates, keep, exp(th))), log(rates[keep]))
    }
  }
  list(search = search, hessian = hessian, bounds = bounds, settings = settings,
       threads = threads)
}

# The starting rates of a fit (nStarts x p).  Generic starts: the first with
# every rate at `guess` (the parsimony score over the tree length), the
# others at guess times 10^u, u from -2 to 1 on a Halton sequence.  Hidden
# rate classes (the named models of 2 or 3 classes): the first starts split
# the two-state chain's fitted rates into slow and fast classes (the slow
# class's rates a fraction of them, the fast one's a multiple, the switches
# at a fraction of their mean; a medium class at the two-state rates), six
# such splits and 8 nStarts generic points, each searched for 30 steps, the
# nStarts best ends taken as the starts.
.markovStarts <- function(setup, nStarts, guess, searcher) {
  design <- setup$design
  p <- design$p
  spread <- if (nStarts > 1L) 3 * .halton(nStarts - 1L, p) - 2 else matrix(0, 0L, p)
  generic <- rbind(rep(guess, p), guess * 10^spread)
  if (design$kind != "hidden" || design$label == "index matrix" || is.na(setup$rateClasses) ||
      setup$rateClasses < 2L) {
    return(generic)
  }
  two <- .twoStateStartRates(setup, guess, searcher$bounds, searcher$settings, searcher$threads)
  if (is.null(two)) return(generic)
  splits <- rbind(c(0.2, 5, 0.1), c(0.02, 3, 0.3), c(0.5, 2, 0.03), c(1e-3, 10, 1),
                  c(0.1, 20, 0.01), c(0.05, 1.5, 3))
  nSplit <- min(nrow(splits), nStarts)
  classes <- setup$rateClasses
  cells <- lapply(seq_len(p), function(a) which(design$index == a, arr.ind = TRUE)[1L, ])
  rows <- t(vapply(seq_len(nSplit), function(j) {
    factor <- c(splits[j, 1L], if (classes == 3L) 1, splits[j, 2L])
    vapply(cells, function(cell) {
      from <- cell[1L] - 1L
      to <- cell[2L] - 1L
      classFrom <- from %/% 2L + 1L
      if (classFrom == to %/% 2L + 1L) two[from %% 2L + 1L] * factor[classFrom]
      else mean(two) * splits[j, 3L]
    }, numeric(1))
  }, numeric(p)))
  # A short coarse search from the splits and 8 nStarts generic points (30
  # quasi-Newton steps each); the nStarts best ends are the starts.
  spread <- 3 * .halton(8L * nStarts, p) - 2
  candidates <- pmin(pmax(rbind(matrix(rows, ncol = p), guess * 10^spread),
                          exp(searcher$bounds[1L])), exp(searcher$bounds[2L]))
  coarse <- searcher$search(log(candidates), seq_len(p), maxit = 30L)
  values <- vapply(coarse, `[[`, numeric(1), "value")
  keep <- order(values, seq_along(values))[seq_len(nStarts)]
  exp(do.call(rbind, lapply(coarse[keep], `[[`, "par")))
}

# The two-state chain's rates c(0 to 1, 1 to 0) fitted to the trait of a
# hidden-rate setup (equal root weights, three starts), for starts; NULL
# when the fit fails.
.twoStateStartRates <- function(setup, guess, bounds, settings, threads) {
  trait <- setup$traits[[1L]]
  design <- .hiddenRatesModel(trait$levels, 1L, "ARD", "one")
  one <- .markovSetup(setup$layout, setup$traits, design, "equal", 1L)
  if (!is.finite(one$evaluate(c(guess, guess)))) return(NULL)
  search <- .markovSearcher(one, bounds, settings, threads)$search
  ends <- search(log(guess) + rbind(c(0, 0), c(-1, -1), c(1, 1)) * log(10), 1:2)
  values <- vapply(ends, `[[`, numeric(1), "value")
  exp(ends[[which.min(values)]]$par)
}

# The Hessian of f at theta by central differences of its values.
.hessianOf <- function(f, theta, h = 1e-4) {
  d <- length(theta)
  f0 <- f(theta)
  H <- matrix(0, d, d)
  e <- function(i) replace(numeric(d), i, h)
  for (i in seq_len(d)) {
    H[i, i] <- (f(theta + e(i)) - 2 * f0 + f(theta - e(i))) / h^2
    for (j in seq_len(i - 1L)) {
      H[i, j] <- H[j, i] <- (f(theta + e(i) + e(j)) - f(theta + e(i) - e(j)) -
                               f(theta - e(i) + e(j)) + f(theta - e(i) - e(j))) / (4 * h^2)
    }
  }
  H
}

# Hidden classes labelled by speed: when the first class changes the trait
# faster than the last, the classes are put in the reverse order (the model
# is the same; the likelihood too).
.orderClasses <- function(fit, design, rateClasses) {
  k <- design$k
  within <- vapply(seq_len(rateClasses), function(c) {
    i <- 2L * (c - 1L) + 1:2
    fit$Q[i[1L], i[2L]] + fit$Q[i[2L], i[1L]]
  }, numeric(1))
  if (within[1L] <= within[rateClasses]) return(fit)
  perm <- as.vector(rbind(2L * (rateClasses:1 - 1L) + 1L, 2L * (rateClasses:1 - 1L) + 2L))
  idx <- design$index
  newOf <- integer(design$p)
  for (a in seq_len(design$p)) {
    cell <- which(idx == a, arr.ind = TRUE)[1L, ]
    newOf[a] <- idx[perm[cell[1L]], perm[cell[2L]]]
  }
  nms <- names(fit$estimates)
  fit$estimates <- stats::setNames(fit$estimates[newOf], nms)
  fit$se <- stats::setNames(fit$se[newOf], nms)
  fit$status <- stats::setNames(fit$status[newOf], nms)
  fit$vcov <- fit$vcov[newOf, newOf, drop = FALSE]
  fit$vcovLog <- fit$vcovLog[newOf, newOf, drop = FALSE]
  dimnames(fit$vcov) <- dimnames(fit$vcovLog) <- list(nms, nms)
  fit$Q <- .qFromIndex(design$index, as.numeric(fit$estimates))
  fit$rootDistribution <- stats::setNames(fit$rootDistribution[perm], design$states)
  fit
}

#' Methods for fits of hidden rates and trait pairs
#'
#' @param object,x A fit of [fitHiddenRates()] or [fitTraitPair()].
#' @param digits Significant digits.
#' @param level The confidence level.
#' @param parm The rates, by name or position (default all).
#' @param ... Other fits (for `anova()`), else not used.
#' @return `coef()` the rates, `vcov()` their covariance, `confint()` a
#'   matrix of limits, `logLik()` a `"logLik"` object, `summary()` an object
#'   printing the rates with intervals.
#' @examples
#' tree <- exampleTrees[[1]]
#' one <- fitHiddenRates(tree, exampleTrait, rateClasses = 1)
#' two <- fitHiddenRates(tree, exampleTrait, rateClasses = 2)
#' two
#' summary(two)
#' coef(two)
#' confint(two)
#' c(logLik = logLik(two), AIC = AIC(two), n = nobs(two))
#' anova(one, two)
#' @name markovFit-methods
NULL

#' @rdname markovFit-methods
#' @export
coef.markovFit <- function(object, ...) object$estimates

#' @rdname markovFit-methods
#' @export
vcov.markovFit <- function(object, ...) object$vcov

#' @rdname markovFit-methods
#' @export
logLik.markovFit <- function(object, ...) {
  structure(object$logLik, df = object$df, nobs = object$nKnown, class = "logLik")
}

#' @rdname markovFit-methods
#' @export
nobs.markovFit <- function(object, ...) object$nKnown

#' @rdname markovFit-methods
#' @export
confint.markovFit <- function(object, parm, level = 0.95, ...) {
  level <- .checkNumber(level, "level", lower = 0, strict = TRUE)
  if (level >= 1) .abort("`level` must be below 1")
  est <- object$estimates
  if (missing(parm)) parm <- names(est)
  if (is.numeric(parm)) parm <- names(est)[parm]
  if (!is.character(parm) || anyNA(parm) || !all(parm %in% names(est))) {
    .abort("`parm` must name rates of the fit: ", .listSome(names(est), 8L))
  }
  z <- stats::qnorm(1 - (1 - level) / 2)
  seLog <- sqrt(diag(object$vcovLog))[parm]
  probs <- c((1 - level) / 2, 1 - (1 - level) / 2)
  out <- cbind(est[parm] * exp(-z * seLog), est[parm] * exp(z * seLog))
  dimnames(out) <- list(parm, paste(format(100 * probs, trim = TRUE, digits = 3), "%"))
  out
}

#' @rdname markovFit-methods
#' @export
anova.markovFit <- function(object, ...) {
  more <- list(...)
  fits <- c(list(object), more)
  if (!is.null(names(more))) names(fits) <- c("", names(more))
  .comparisonTable(fits)
}

.markovHeader <- function(x) {
  if (inherits(x, "traitPairFit")) {
    cat("Two binary traits fitted by maximum likelihood; model:", x$model,
        sprintf("(%d free rate%s)", x$df, if (x$df == 1L) "" else "s"), "\n")
    cat("x:", .describeLevels(x$levels$x), "\n")
    cat("y:", .describeLevels(x$levels$y), "\n")
  } else {
    cat("Hidden rate classes of a binary trait fitted by maximum likelihood\n")
    cat("Model:", x$model, sprintf("(%d free rate%s)", x$df, if (x$df == 1L) "" else "s"), "\n")
    cat("Trait:", .describeLevels(x$levels), "\n")
  }
  cat("States:", paste(x$states, collapse = ", "), "\n")
  rootText <- if (is.numeric(x$root)) "given weights" else {
    switch(x$root, equal = "equal weights", stationary = "stationary distribution",
           fitzjohn = "weights of the root's conditional likelihoods")
  }
  cat("Tips:", .describeTips(x$nTips, x$nTips - x$nKnown), "   Root:", rootText, "\n")
}

#' @rdname markovFit-methods
#' @export
print.markovFit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- .checkDigits(digits)
  .markovHeader(x)
  cat("\n")
  se <- .formatRow(x$se, digits)
  se[x$status != "free"] <- paste0("(", x$status[x$status != "free"], ")")
  tab <- cbind(estimate = .formatRow(x$estimates, digits), `std. error` = se)
  rownames(tab) <- names(x$estimates)
  print(tab, quote = FALSE, right = TRUE)
  cat("\nlog-likelihood:", format(x$logLik, digits = digits + 3L),
      "   AIC:", format(stats::AIC(x), digits = digits + 3L), "\n")
  cat(sprintf("Search: %d of %d starts reached the best log-likelihood (within 1e-4)\n",
              x$nReached, x$nStarts))
  if (any(x$status == "at 0")) {
    cat("Note:", paste(names(x$status)[x$status == "at 0"], collapse = ", "),
        "at the boundary 0: the likelihood is highest with no such change\n")
  }
  if (any(is.na(x$se) & x$status == "free")) {
    cat("Standard errors are not available: the log-likelihood is flat or not concave",
        "at the estimate.\n")
  }
  invisible(x)
}

#' @rdname markovFit-methods
#' @export
summary.markovFit <- function(object, level = 0.95, ...) {
  ci <- stats::confint(object, level = level)
  table <- data.frame(estimate = object$estimates, se = object$se, lower = ci[, 1L],
                      upper = ci[, 2L], status = object$status,
                      row.names = names(object$estimates), stringsAsFactors = FALSE)
  names(table)[3:4] <- colnames(ci)
  structure(list(fit = object, coefficients = table, level = level), class = "summary.markovFit")
}

#' @rdname markovFit-methods
#' @export
print.summary.markovFit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- .checkDigits(digits)
  fit <- x$fit
  cat("Call:\n")
  print(fit$call)
  cat("\n")
  .markovHeader(fit)
  cat(sprintf("\nRates with %s%% confidence intervals (Wald, on the log scale):\n",
              format(100 * x$level)))
  tab <- x$coefficients
  out <- t(apply(as.matrix(tab[, 1:4]), 1L, .formatRow, digits = digits))
  dimnames(out) <- list(rownames(tab), names(tab)[1:4])
  out[tab$status != "free", "se"] <- paste0("(", tab$status[tab$status != "free"], ")")
  print(out, quote = FALSE, right = TRUE)
  cat("\nRate matrix Q at the estimates (rows: from, columns: to):\n")
  .printSignif(fit$Q, digits)
  cat("\nlog-likelihood:", format(fit$logLik, digits = digits + 3L),
      "   AIC:", format(stats::AIC(fit), digits = digits + 3L), "\n")
  cat(sprintf("Search: %d of %d starts reached the best log-likelihood (within 1e-4)\n",
              fit$nReached, fit$nStarts))
  invisible(x)
}

# Newton steps from the optimiser's end point, with the exact gradient and a
# Hessian from its central differences, while the objective is convex there
# and the gradient in the log rates is above 1e-9 (relative): optim() stops
# on the change of the objective, which leaves a rate of a flat direction
# about 1e-5 (relative) from the maximum.  The result is kept only where the
# objective is not higher.
.polish <- function(modelForm, evaluate, result, bounds, maxit = 20L) {
  k <- modelForm$k
  if (k == 0L || !is.finite(result$value) || result$value >= 1e300) return(result)
  at <- function(theta) {
    v <- evaluate(modelForm$rates(theta), TRUE)
    g <- -as.numeric(crossprod(modelForm$map, attr(v, "gradient"))) * exp(theta)
    list(value = -as.numeric(v), gradient = g,
         ok = is.finite(v) && all(is.finite(g)))
  }
  theta <- result$par
  current <- at(theta)
  if (!current$ok) return(result)
  h <- 1e-5
  for (iter in seq_len(maxit)) {
    free <- which(theta > bounds[1L] & theta < bounds[2L])
    if (!length(free) ||
        max(abs(current$gradient[free])) <= 1e-9 * max(1, abs(current$value))) break
    hess <- matrix(0, length(free), length(free))
    for (a in seq_along(free)) {
      up <- theta
      down <- theta
      up[free[a]] <- up[free[a]] + h
      down[free[a]] <- down[free[a]] - h
      hess[a, ] <- (at(up)$gradient[free] - at(down)$gradient[free]) / (2 * h)
    }
    hess <- (hess + t(hess)) / 2
    if (!all(is.finite(hess))) break
    e <- eigen(hess, symmetric = TRUE)
    if (any(e$values <= 1e-6)) break
    step <- -drop(e$vectors %*% (crossprod(e$vectors, current$gradient[free]) / e$values))
    step <- step * min(1, 2 / max(abs(step)))
    moved <- FALSE
    size <- 1
    for (halving in 1:30) {
      trial <- theta
      trial[free] <- pmin(pmax(theta[free] + size * step, bounds[1L]), bounds[2L])
      nextPoint <- at(trial)
      if (nextPoint$ok && nextPoint$value <= current$value) {
        moved <- TRUE
        break
      }
      size <- size / 2
    }
    if (!moved) break
    theta <- trial
    current <- nextPoint
  }
  if (current$value <= result$value) {
    result$par <- theta
    result$value <- current$value
  }
  result
}
