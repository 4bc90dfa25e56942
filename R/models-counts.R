#' Exact distribution of the number of changes under a hidden-rate or trait-pair fit
#'
#' The probability of each number 0, 1, ..., `maxCount` of changes of a
#' chosen kind, summed over the tree (or over chosen branches), under the
#' chain of a fit of [fitHiddenRates()] or [fitTraitPair()] at its
#' estimates: before seeing the tip states (`mode = "prior"`), given them
#' (`"posterior"`), or jointly with them (`"joint"`). For example the gains
#' of trait `y` while trait `x` is in its second state, or every observed
#' 0-to-1 change of a trait with hidden rate classes whatever the class.
#'
#' @section The kinds of changes:
#' `type` names the counted changes, as one or more of:
#' - for a hidden-rate fit, `"0to1"` or `"1to0"`: every change of the
#'   observed trait from its first value to its second (or back), in any
#'   rate class; `"switch"`: every change of the rate class;
#' - for a trait-pair fit, `"x 0to1"`, `"x 1to0"`, `"y 0to1"` or `"y 1to0"`:
#'   every change of that trait whatever the other's value, or, with
#'   `" when y = v"` (or `" when x = v"`) added, only the changes while the
#'   other trait has the value `v` (its value as given, or 0 / 1 for its
#'   first / second value), e.g. `"y 0to1 when x = 1"`;
#' - a rate of the fit by its name (`names(coef(fit))`): the changes at
#'   that rate;
#' - a change between two of the model's states as `"from->to"`, e.g.
#'   `"0|0->0|1"` or `"1 slow->0 slow"`;
#' - a two-column matrix of state names (from, to), one change per row, or a
#'   k x k logical matrix marking the counted changes (rows: from).
#' Several names count the union of their changes.
#'
#' @section Method:
#' With the counted changes' rates `D` taken out of the rate matrix `Q`, the
#' matrices `exp((Q - D + zD) t)` are the generating functions in `z` of the
#' count on a branch together with its end state. Pruning with them, in
#' complex arithmetic, at the `N + 1` roots of unity `z = exp(2 pi i m / (N +
#' 1))` gives the generating function of the count on the tree jointly with
#' the tip states at those points, and its inverse discrete Fourier
#' transform the probabilities of the counts 0..N, exact but for rounding
#' (absolute errors about 1e-15 of the likelihood of the tip states). `N` is
#' chosen so that the probability of larger counts, which would fold back
#' onto the smaller ones, is below 1e-12: from Chernoff bounds `P(count > N)
#' <= G(r) / r^(N + 1)` with the generating function `G` evaluated by the
#' same pruning at a few real r above 1. A `maxCount` below that `N` only cuts
#' the result; print() and [summary()] report the mass beyond it.
#'
#' The root distribution is the fit's (`fit$rootDistribution`): with
#' `root = "fitzjohn"` the weights of the root's conditional likelihoods of
#' the fitted data, also in the prior mode.
#'
#' @param tree A fit of [fitHiddenRates()] or [fitTraitPair()].
#' @param type The changes counted: see "The kinds of changes".
#' @param trees The tree the fit was made on (a `"phylo"`).
#' @param x,y The trait (and the second trait of a pair) as given to the fit.
#' @param mode `"posterior"`, `"prior"` or `"joint"`, as in
#'   [countTransitions()].
#' @param maxCount The largest count reported; by default as far as the
#'   probability of larger counts is below 1e-12.
#' @param branches,clade The branches whose changes are counted, as in
#'   [countTransitions()] (default every branch).
#' @param ... Not used.
#' @return A data frame of class `c("markovCounts", "twoStateCounts")` with
#'   columns `count`, `probability` and `logProbability`, printed, summarised
#'   and plotted as the counts of [countTransitions()].
#' @seealso [countTransitions()] for the two-state chain.
#' @examples
#' tree <- exampleTrees[[1]]
#' fit <- fitHiddenRates(tree, exampleTrait, starts = 2)
#' gains <- countTransitions(fit, "0to1", trees = tree, x = exampleTrait)
#' summary(gains)
#' y <- exampleTrait
#' y[] <- rev(exampleTrait)
#' pair <- fitTraitPair(tree, exampleTrait, y, model = "dependent", starts = 2)
#' summary(countTransitions(pair, "y 0to1 when x = 1", trees = tree, x = exampleTrait, y = y))
#' @export
countTransitions.markovFit <- function(tree, type, trees = NULL, x = NULL, y = NULL,
                                       mode = c("posterior", "prior", "joint"),
                                       maxCount = NULL, branches = NULL, clade = NULL, ...) {
  .checkNoDots(...)
  fit <- tree
  mode <- .checkChoice(mode, c("posterior", "prior", "joint"), "mode")
  if (!is.null(maxCount)) maxCount <- .checkCount(maxCount, "maxCount", min = 0L)
  if (missing(type)) {
    .abort("`type` is missing: name the changes to count, e.g. ",
           if (inherits(fit, "traitPairFit")) "\"y 0to1 when x = 1\"" else "\"0to1\"")
  }
  pair <- inherits(fit, "traitPairFit")
  if (is.null(trees) || !inherits(trees, "phylo")) {
    .abort("`trees` must be the tree the fit was made on (a \"phylo\"): the fit does not ",
           "hold it")
  }
  if (is.null(x) || (pair && is.null(y))) {
    .abort(if (pair) "`x` and `y` must be the two traits" else "`x` must be the trait",
           " the fit was made on: the fit does not hold ", if (pair) "them" else "it")
  }
  index <- fit$index
  dimnames(index) <- list(fit$states, fit$states)
  setup <- if (pair) {
    .traitPairSetup(trees, x, y, index, "equal")
  } else {
    .hiddenRatesSetup(trees, x, model = index, root = "equal")
  }
  layout <- setup$layout
  key <- if (pair) {
    paste(setup$traits[[1L]]$states, setup$traits[[2L]]$states)
  } else {
    setup$traits[[1L]]$states
  }
  if (!is.null(fit$dataKey) && !identical(.traitKey(layout, key), fit$dataKey)) {
    .abort("`trees` and the trait", if (pair) "s", " are not the data of this fit: give the ",
           "tree and the data the fit was made on")
  }
  marks <- .markedChanges(type, fit, setup$design)
  Q <- fit$Q
  D <- Q * marks$cells
  if (!any(D > 0)) {
    .abort("the fit gives the changes of `type` (", marks$label, ") rate 0: there is nothing ",
           "to count")
  }
  counted <- .countedPairedFlags(trees, layout, branches, clade)
  tipRows <- if (mode == "prior") setup$tipRows * 0 + 1 else setup$tipRows
  res <- .modelCountDistribution(layout$edge, layout$lengths, unname(tipRows), Q, D,
                                 counted$flags, as.numeric(fit$rootDistribution), maxCount)
  probs <- res$probability
  logScale <- sum(vapply(setup$traits, function(t) if (is.null(t$logScale)) 0 else t$logScale,
                         numeric(1)))
  logProbs <- log(probs)
  tail <- max(0, 1 - sum(probs))
  if (mode == "joint") logProbs <- logProbs + res$logLik + logScale
  .warnTail(tail, length(probs) - 1L)
  kind <- if (pair) "fitTraitPair" else "fitHiddenRates"
  rootText <- if (is.numeric(fit$root)) "given weights" else {
    switch(fit$root, equal = "equal weights", stationary = "stationary distribution",
           fitzjohn = "weights of the root's conditional likelihoods")
  }
  out <- data.frame(count = seq_along(probs) - 1L, probability = exp(logProbs),
                    logProbability = logProbs)
  structure(out, class = c("markovCounts", "twoStateCounts", "data.frame"),
            type = marks$label, mode = mode, rates = fit$estimates, root = fit$root,
            rootDistribution = fit$rootDistribution, maxCount = length(probs) - 1L,
            tailMass = tail, levels = fit$levels, nTrees = 1L, averaged = FALSE,
            branchesCounted = counted$text, label = marks$label, counted = marks$cells,
            settingsText = sprintf("Rates: the estimates of the %s fit (%s)   Root: %s",
                                   kind, fit$model, rootText))
}

# The counted flags of the branches in the paired layout's row order (NULL:
# every branch), and the text print gives them.
.countedPairedFlags <- function(tree, layout, branches, clade) {
  if (is.null(branches) && is.null(clade)) return(list(flags = NULL, text = NULL))
  sample <- .coreTreeSample(tree, "trees")
  chosen <- .countedBranches(tree, sample, branches, clade)
  byUserRow <- logical(nrow(tree$edge))
  byUserRow[sample$trees[[1L]]$userRow] <- chosen$flags[[1L]]
  list(flags = byUserRow[layout$userRow], text = chosen$text)
}

# The k x k logical matrix of the changes that `type` names for the model of
# `fit` (`design`, with its `shows`), and a label for printing.
.markedChanges <- function(type, fit, design) {
  states <- fit$states
  k <- length(states)
  allowed <- unclass(fit$index) > 0L
  help <- if (design$kind == "pair") {
    "\"x 0to1\", \"y 1to0 when x = 1\""
  } else {
    "\"0to1\", \"1to0\", \"switch\""
  }
  bad <- function(what) {
    .abort("`type` ", what, ": give ", help, ", a rate's name (", .listSome(names(fit$estimates), 4L),
           "), changes between states as \"from->to\" (states ", .listSome(states, 8L), "), a ",
           "two-column matrix of states (from, to) or a ", k, " x ", k, " logical matrix")
  }
  if (is.logical(type) && is.matrix(type)) {
    if (!all(dim(type) == k) || anyNA(type)) bad(sprintf("as a logical matrix must be %d x %d, without NA", k, k))
    cells <- unname(type)
    diag(cells) <- FALSE
    if (any(cells & !allowed)) bad("marks changes the model does not allow")
    if (!any(cells)) bad("marks no change")
    fromTo <- which(cells, arr.ind = TRUE)
    return(list(cells = cells, label = paste0(states[fromTo[, 1L]], "->", states[fromTo[, 2L]],
                                             collapse = ", ")))
  }
  if (is.character(type) && is.matrix(type)) {
    if (ncol(type) != 2L) bad("as a character matrix must have two columns, from and to")
    type <- paste0(type[, 1L], "->", type[, 2L])
  }
  if (!is.character(type) || !length(type) || anyNA(type)) bad("must name the changes to count")
  cells <- matrix(FALSE, k, k)
  labels <- character(length(type))
  shows <- design$shows
  for (i in seq_along(type)) {
    one <- .markedOne(type[i], fit, design, states, allowed, shows)
    if (is.null(one)) bad(paste0("\"", type[i], "\" is not a change of this model"))
    cells <- cells | one$cells
    labels[i] <- one$label
  }
  list(cells = cells, label = paste(labels, collapse = ", "))
}

.markedOne <- function(text, fit, design, states, allowed, shows) {
  k <- length(states)
  cellsWhere <- function(f) {
    m <- outer(seq_len(k), seq_len(k), Vectorize(f)) & allowed
    diag(m) <- FALSE
    m
  }
  levelNames <- function(lev) ifelse(is.na(lev), c("0", "1"), lev)
  direction <- function(word, lev) {
    base <- if (word == "0to1") "0-to-1" else "1-to-0"
    lev <- levelNames(lev)
    from <- if (word == "0to1") 1L else 2L
    if (identical(unname(lev), c("0", "1"))) base else sprintf("%s (%s to %s)", base, lev[from], lev[3L - from])
  }
  # a rate's name
  if (text %in% names(fit$estimates)) {
    a <- match(text, names(fit$estimates))
    return(list(cells = unclass(fit$index) == a, label = text))
  }
  # one change between two states
  if (grepl("->", text, fixed = TRUE)) {
    ends <- strsplit(text, "->", fixed = TRUE)[[1L]]
    if (length(ends) == 2L && all(ends %in% states)) {
      from <- match(ends[1L], states)
      to <- match(ends[2L], states)
      if (!allowed[from, to]) return(NULL)
      cells <- matrix(FALSE, k, k)
      cells[from, to] <- TRUE
      return(list(cells = cells, label = text))
    }
    return(NULL)
  }
  if (design$kind != "pair") {
    if (text %in% c("0to1", "1to0")) {
      a <- if (text == "0to1") 0L else 1L
      cells <- cellsWhere(function(i, j) shows[i, 1L] == a && shows[j, 1L] == 1L - a)
      return(list(cells = cells, label = direction(text, fit$levels)))
    }
    if (text == "switch") {
      cells <- cellsWhere(function(i, j) shows[i, 1L] == shows[j, 1L] && i != j)
      return(list(cells = cells, label = "class-switch"))
    }
    return(NULL)
  }
  m <- regmatches(text, regexec("^([xy]) (0to1|1to0)(?:(?: when | ?\\| ?)([xy]) ?= ?(.+))?$",
                                text, perl = TRUE))[[1L]]
  if (!length(m)) return(NULL)
  t <- if (m[2L] == "x") 1L else 2L
  other <- 3L - t
  a <- if (m[3L] == "0to1") 0L else 1L
  condition <- NA_integer_
  label <- paste(m[2L], direction(m[3L], fit$levels[[t]]))
  if (nzchar(m[4L])) {
    if (m[4L] == m[2L]) return(NULL)
    lev <- levelNames(fit$levels[[other]])
    condition <- match(m[5L], lev) - 1L
    if (is.na(condition)) condition <- match(m[5L], c("0", "1")) - 1L
    if (is.na(condition)) return(NULL)
    label <- sprintf("%s while %s = %s", label, m[4L], lev[condition + 1L])
  }
  cells <- cellsWhere(function(i, j) {
    shows[i, t] == a && shows[j, t] == 1L - a && shows[i, other] == shows[j, other] &&
      (is.na(condition) || shows[i, other] == condition)
  })
  list(cells = cells, label = label)
}

# Pruning with the generating-function matrices exp((Q - D + zD) t) on the
# counted branches (exp(Q t) on the others) at every z: list(value (complex,
# one per z) and logScale, the generating function at z being value *
# exp(logScale)), and the root's conditional likelihoods at the first z.
.countGeneratingPrune <- function(edge, lengths, tipRows, Q, D, counted, weights, z) {
  k <- nrow(Q)
  M <- length(z)
  nTips <- nrow(tipRows)
  m <- nrow(edge)
  if (is.null(counted)) counted <- rep(TRUE, m)
  Q0 <- Q - D
  # Eigendecomposition of Q0 + zD at every z; where its eigenvectors are ill
  # conditioned, the scaled Pade exponential branch by branch.
  V <- Vinv <- array(0i, c(k, k, M))
  lambda <- matrix(0i, k, M)
  direct <- logical(M)
  for (j in seq_len(M)) {
    A <- Q0 + z[j] * D
    e <- eigen(A)
    ok <- all(is.finite(e$vectors)) && rcond(e$vectors) > 1e-6
    if (ok) {
      V[, , j] <- e$vectors
      Vinv[, , j] <- solve(e$vectors)
      lambda[, j] <- e$values
    } else {
      direct[j] <- TRUE
    }
  }
  spread <- function(row) rep(row, each = k)
  propagate <- function(x, t) {
    w <- matrix(0i, k, M)
    for (j in seq_len(k)) w <- w + Vinv[, j, ] * spread(x[j, ])
    w <- w * exp(lambda * t)
    y <- matrix(0i, k, M)
    for (j in seq_len(k)) y <- y + V[, j, ] * spread(w[j, ])
    for (j in which(direct)) y[, j] <- .expmPade((Q0 + z[j] * D) * t) %*% x[, j]
    y
  }
  partial <- vector("list", max(edge))
  for (i in seq_len(nTips)) partial[[i]] <- matrix(as.complex(tipRows[i, ]), k, M)
  logScale <- numeric(M)
  Pplain <- .branchTransitions(Q, lengths)
  for (r in seq.int(1L, m, by = 2L)) {
    v <- matrix(1 + 0i, k, M)
    for (b in c(r, r + 1L)) {
      child <- edge[b, 2L]
      x <- partial[[child]]
      partial[child] <- list(NULL)
      v <- v * if (counted[b]) propagate(x, lengths[b]) else Pplain[, , b] %*% x
    }
    s <- apply(Mod(v), 2L, max)
    s[!(s > 0) | !is.finite(s)] <- 1
    partial[[edge[r, 1L]]] <- sweep(v, 2L, s, "/")
    logScale <- logScale + log(s)
  }
  top <- partial[[edge[m, 1L]]]
  list(value = colSums(weights * top), logScale = logScale, top = top[, 1L])
}

# The distribution of the count of the changes of D on the tree jointly with
# the tip rows, divided by their likelihood: list(probability (counts
# 0..maxCount), logLik (of the tip rows), N (the DFT's length less 1)).
.modelCountDistribution <- function(edge, lengths, tipRows, Q, D, counted, weights, maxCount,
                                    epsilon = 1e-12, limit = 2e5) {
  # Chernoff bounds at real r > 1 give N with P(count > N) below epsilon.
  r <- c(1, 1.05, 1.1, 1.25, 1.5, 2, 3, 5, 10, 30, 100, 1e3)
  g <- .countGeneratingPrune(edge, lengths, tipRows, Q, D, counted, weights, r)
  logL <- log(Re(g$value)) + g$logScale
  if (!is.finite(logL[1L])) {
    .abort("the tip states have probability 0 under this fit's chain on `trees`: there is ",
           "no distribution of the count given them")
  }
  logG <- logL[-1L] - logL[1L]
  bound <- (logG - log(epsilon)) / log(r[-1L])
  bound <- bound[is.finite(bound)]
  N <- if (length(bound)) max(0, ceiling(min(bound)) - 1) else Inf
  if (!is.null(maxCount)) N <- max(N, maxCount)
  if (!is.finite(N) || N > limit) {
    .abort("the count may reach beyond ", format(limit, big.mark = ",", scientific = FALSE),
           " changes under these rates: too many to compute here")
  }
  M <- N + 1
  z <- exp(2i * pi * (seq_len(M) - 1) / M)
  # z = 1 first; the values relative to the likelihood there.
  h <- .countGeneratingPrune(edge, lengths, tipRows, Q, D, counted, weights, z)
  relative <- h$value / h$value[1L] * exp(h$logScale - h$logScale[1L])
  p <- Re(stats::fft(relative)) / M
  p[p < 0] <- 0
  if (!is.null(maxCount)) p <- p[seq_len(maxCount + 1L)]
  list(probability = p, logLik = log(Re(h$value[1L])) + h$logScale[1L], N = N)
}
