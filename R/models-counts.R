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
#' @param trees By default the tree the fit was made on; or that tree given
#'   (a `"phylo"`), or a sample of
#'   trees of the same tips (a `"multiPhylo"`): on each tree the distribution
#'   at the fit's rates, with the root weights of the fit's root treatment at
#'   those rates on that tree, and by default their mean (see `average`).
#' @param x,y The trait (and the second trait of a pair) as given to the fit;
#'   by default those the fit was made on.
#' @param mode `"posterior"`, `"prior"` or `"joint"`, as in
#'   [countTransitions()].
#' @param maxCount The largest count reported; by default as far as the
#'   probability of larger counts is below 1e-12.
#' @param branches,clade The branches whose changes are counted, as in
#'   [countTransitions()] (default every branch).
#' @param average With a sample of trees: `TRUE` (the default) for the mean
#'   of the trees' distributions, each tree with equal weight; `FALSE` for one
#'   distribution per tree (a column `tree`).
#' @param ... Not used.
#' @return A data frame of class `c("markovCounts", "twoStateCounts")` with
#'   columns `count`, `probability` and `logProbability` (and `tree` for one
#'   distribution per tree), printed, summarised and plotted as the counts
#'   of [countTransitions()].
#' @seealso [countTransitions()] for the two-state chain.
#' @examples
#' tree <- exampleTrees[[1]]
#' fit <- fitHiddenRates(tree, exampleTrait, starts = 2)
#' gains <- countTransitions(fit, "0to1")  # on the fit's own tree and trait
#' summary(gains)
#' y <- exampleTrait
#' y[] <- rev(exampleTrait)
#' pair <- fitTraitPair(tree, exampleTrait, y, model = "dependent", starts = 2)
#' summary(countTransitions(pair, "y 0to1 when x = 1", trees = tree, x = exampleTrait, y = y))
#' # averaged over a sample of trees
#' summary(countTransitions(fit, "0to1", trees = exampleTrees[1:3], x = exampleTrait))
#' @export
countTransitions.markovFit <- function(tree, type, trees = NULL, x = NULL, y = NULL,
                                       mode = c("posterior", "prior", "joint"),
                                       maxCount = NULL, branches = NULL, clade = NULL,
                                       average = TRUE, ...) {
  .checkNoDots(...)
  fit <- tree
  mode <- .checkChoice(mode, c("posterior", "prior", "joint"), "mode")
  if (!is.null(maxCount)) maxCount <- .checkCount(maxCount, "maxCount", min = 0L)
  average <- .checkFlag(average, "average")
  pair <- inherits(fit, "traitPairFit")
  if (missing(type)) .abortMissingType(pair)
  # The fit's own tree and traits unless others are given.
  own <- fit$data
  if (is.null(trees) && !is.null(own$tree)) trees <- own$tree
  if (is.null(x) && is.null(y) && !is.null(own$traits)) {
    x <- own$traits$x
    y <- own$traits$y
  }
  if (is.null(trees) || !inherits(trees, c("phylo", "multiPhylo"))) {
    .abort("`trees` must be the tree the fit was made on (a \"phylo\"), or a sample of ",
           "trees of the same tips (a \"multiPhylo\"): the fit does not hold its tree")
  }
  if (inherits(trees, "multiPhylo") && !length(trees)) {
    .abort("`trees` is an empty \"multiPhylo\": give at least one tree")
  }
  .checkCountTraits(pair, x, y, "the fit was made on")
  multi <- inherits(trees, "multiPhylo")
  if (multi && length(trees) > 1L && !is.null(branches)) {
    .abort("`branches` names rows of one tree's edge matrix, but `trees` is a sample of ",
           length(trees), " trees: give `clade` (tip labels) instead, which is found on every ",
           "tree")
  }
  treeList <- if (multi) unclass(trees) else list(trees)
  chain <- .markovCountChain(fit$index, fit$states, pair, x, y, treeList[[1L]])
  marks <- .markedChanges(type, fit, chain$design)
  rates <- as.numeric(fit$estimates)
  Q <- fit$Q
  if (!any(Q * marks$cells > 0)) {
    .abort("the fit gives the changes of `type` (", marks$label, ") rate 0: there is nothing ",
           "to count")
  }
  # On the fit's own tree the fit's root weights; on other trees those of the
  # root rule there (with "fitzjohn", of that tree's root).
  one <- function(tr, j, check) {
    .markovTreeCounts(tr, x, y, pair, chain$index, rates, fit$root, marks$cells, branches,
                      clade, mode, maxCount,
                      rootWeights = if (!multi) as.numeric(fit$rootDistribution),
                      dataKey = if (check) fit$dataKey, tree = trees, treeNumber = j)
  }
  parts <- lapply(seq_along(treeList), function(j) one(treeList[[j]], j, !multi))
  kind <- if (pair) "fitTraitPair" else "fitHiddenRates"
  rootText <- if (is.numeric(fit$root)) "given weights" else {
    switch(fit$root, equal = "equal weights", stationary = "stationary distribution",
           fitzjohn = "weights of the root's conditional likelihoods")
  }
  .markovCountsResult(parts, mode, average, marks,
                      list(rates = fit$estimates, root = fit$root,
                           rootDistribution = if (multi && identical(fit$root, "fitzjohn")) NULL
                                              else fit$rootDistribution,
                           levels = fit$levels,
                           settingsText = sprintf("Rates: the estimates of the %s fit (%s)   Root: %s",
                                                  kind, fit$model, rootText)))
}

#' Count distributions under a hidden-rate or trait-pair model, over its posterior
#'
#' The exact distribution of the number of changes of a chosen kind, given
#' the tip data, averaged over the posterior draws of the rates of
#' [sampleModelRates()]: the mean of the exact conditional distributions of
#' [countTransitions()] (see [countTransitions.markovFit()]) at the recorded
#' draws, each at the draw's rates and with the root weights of the
#' sampler's root treatment at those rates. Column `se` holds the Monte
#' Carlo standard error of each probability, from batch means of the draws in
#' their order (`floor(sqrt(n))` batches per chain of `n` draws), as for
#' [countTransitions.twoStateGibbs()].
#'
#' @param tree A result of [sampleModelRates()] (class `"markovBayes"`).
#' @param type The changes counted, as in [countTransitions.markovFit()].
#' @param trees,x,y The tree and the trait (and the second trait) given to
#'   [sampleModelRates()]: the result does not hold them.
#' @param draws `NULL` (every recorded draw of every chain), a single number
#'   `k` (`k` draws evenly spaced through the draws of all chains), or the
#'   row numbers of the draws in the chains' traces bound one after the
#'   other.
#' @param maxCount,branches,clade As in [countTransitions.markovFit()]; by
#'   default each draw's distribution reaches as far as its probability of
#'   larger counts is below 1e-12.
#' @param threads The number of threads the draws are spread over (default
#'   `getOption("morvathen.threads")`, see [defaultThreads()]); the result
#'   does not depend on it, bit for bit.
#' @param ... Not used.
#' @return A `"markovCounts"` data frame (see [countTransitions.markovFit()])
#'   with columns `count`, `probability`, `logProbability` and `se`, mode
#'   `"posterior"`.
#' @seealso [sampleModelRates()], [countTransitions.markovFit()].
#' @examples
#' tree <- exampleTrees[[1]]
#' post <- sampleModelRates(tree, exampleTrait, rateClasses = 1, iterations = 1500,
#'                          burnIn = 500, thin = 10, chains = 1, seed = 1,
#'                          evidence = FALSE)
#' gains <- countTransitions(post, "0to1", trees = tree, x = exampleTrait, draws = 50)
#' summary(gains)
#' @export
countTransitions.markovBayes <- function(tree, type, trees = NULL, x = NULL, y = NULL,
                                         draws = NULL, maxCount = NULL, branches = NULL,
                                         clade = NULL, threads = NULL, ...) {
  .checkNoDots(...)
  post <- tree
  if (!is.null(maxCount)) maxCount <- .checkCount(maxCount, "maxCount", min = 0L)
  threads <- .checkThreads(threads)
  pair <- identical(post$kind, "pair")
  if (missing(type)) .abortMissingType(pair)
  if (is.null(trees) || !inherits(trees, "phylo")) {
    .abort("`trees` must be the tree given to sampleModelRates() (a \"phylo\"): the result ",
           "does not hold it")
  }
  .checkCountTraits(pair, x, y, "given to sampleModelRates()")
  all <- do.call(rbind, lapply(seq_along(post$chains), function(k) {
    if (nrow(post$chains[[k]])) cbind(chain = k, post$chains[[k]]) else NULL
  }))
  if (is.null(all) || !nrow(all)) {
    .abort("`tree` (a sampleModelRates() result) holds no recorded draws")
  }
  rows <- .checkDraws(draws, nrow(all))
  pick <- all[rows, , drop = FALSE]
  chain <- .markovCountChain(post$index, post$states, pair, x, y, trees)
  like <- list(states = post$states, index = post$index,
               estimates = stats::setNames(rep(1, length(post$paramNames)), post$paramNames),
               levels = post$levels)
  marks <- .markedChanges(type, like, chain$design)
  rateTable <- as.matrix(pick[, post$paramNames, drop = FALSE])
  # The tree, the tip rows and the counted branches are the same at every draw.
  setup <- .markovCountSetup(trees, x, y, pair, chain$index)
  counted <- .countedPairedFlags(trees, setup$layout, branches, clade)
  parts <- .markovDrawCounts(trees, x, y, pair, chain$index, rateTable, post$root, marks$cells,
                             maxCount, post$dataKey, setup, counted, threads)
  rootText <- if (is.numeric(post$root)) "given weights" else {
    switch(post$root, equal = "equal weights", stationary = "stationary distribution",
           fitzjohn = "weights of the root's conditional likelihoods")
  }
  out <- .markovCountsResult(parts, "posterior", TRUE, marks,
                             list(rates = NULL, root = post$root, rootDistribution = NULL,
                                  levels = post$levels,
                                  settingsText = sprintf(
                                    "Rates: integrated over %d posterior draw%s of sampleModelRates() (%s)   Root: %s",
                                    nrow(pick), if (nrow(pick) > 1L) "s" else "", post$model,
                                    rootText)))
  p <- .paddedColumns(lapply(parts, `[[`, "probability"))
  out$se <- .batchMeansSE(p, pick$chain)[seq_len(nrow(out))]
  attr(out, "integrated") <- sprintf("integrated over %d posterior draw%s of sampleModelRates()",
                                     nrow(pick), if (nrow(pick) > 1L) "s" else "")
  attr(out, "nTrees") <- 1L
  attr(out, "averaged") <- FALSE
  out
}

.abortMissingType <- function(pair) {
  .abort("`type` is missing: name the changes to count, e.g. ",
         if (pair) "\"y 0to1 when x = 1\"" else "\"0to1\"")
}

.checkCountTraits <- function(pair, x, y, given) {
  if (is.null(x) || (pair && is.null(y))) {
    .abort(if (pair) "`x` and `y` must be the two traits" else "`x` must be the trait",
           " ", given, ": the result does not hold ", if (pair) "them" else "it")
  }
}

# The index matrix with the model's state names, and the model's design
# (what each state shows of the traits) from the set-up on one tree.
.markovCountChain <- function(index, states, pair, x, y, tr) {
  index <- unclass(index)
  dimnames(index) <- list(states, states)
  setup <- .markovCountSetup(tr, x, y, pair, index)
  list(index = index, design = setup$design)
}

.markovCountSetup <- function(tr, x, y, pair, index) {
  if (pair) .traitPairSetup(tr, x, y, index, "equal") else
    .hiddenRatesSetup(tr, x, model = index, root = "equal")
}

# The tree and traits of a count set-up are those the fit was made on (when
# the fit's data key is given).
.checkCountData <- function(setup, pair, dataKey) {
  if (is.null(dataKey)) return(invisible())
  key <- if (pair) {
    paste(setup$traits[[1L]]$states, setup$traits[[2L]]$states)
  } else {
    setup$traits[[1L]]$states
  }
  if (!identical(.traitKey(setup$layout, key), dataKey)) {
    .abort("`trees` and the trait", if (pair) "s", " are not the data of this fit: give the ",
           "tree and the data the fit was made on")
  }
}

# The count distribution on one tree under the chain of `index` at `rates`:
# list(probability (counts 0..N), logLik (of the tip data, as given),
# text (the branches counted)).  The root weights are given, or those of
# `rootChoice` at these rates on this tree.
.markovTreeCounts <- function(tr, x, y, pair, index, rates, rootChoice, marked, branches, clade,
                              mode, maxCount, rootWeights = NULL, dataKey = NULL, tree = tr,
                              treeNumber = 1L, setup = NULL, counted = NULL) {
  if (is.null(setup)) setup <- .markovCountSetup(tr, x, y, pair, index)
  layout <- setup$layout
  .checkCountData(setup, pair, dataKey)
  if (is.null(counted)) counted <- .countedPairedFlags(tree, layout, branches, clade, treeNumber)
  tipRows <- unname(setup$tipRows)
  storage.mode(tipRows) <- "double"
  if (is.null(rootWeights)) {
    # Only the root's conditional likelihoods ("fitzjohn") need a pass.
    top <- if (identical(rootChoice, "fitzjohn")) {
      attr(.modelLogLik(tr, tipRows, index, rates, root = "fitzjohn"), "rootConditional")
    }
    rootWeights <- .modelRootWeights(rootChoice, .qFromIndex(index, rates), top)
  }
  rows <- if (mode == "prior") tipRows * 0 + 1 else tipRows
  res <- .modelCountDistribution(layout$edge, layout$lengths, rows, index, rates, marked,
                                 counted$flags, as.numeric(rootWeights), maxCount)
  logScale <- sum(vapply(setup$traits, function(t) if (is.null(t$logScale)) 0 else t$logScale,
                         numeric(1)))
  list(probability = res$probability, logLik = res$logLik + logScale, text = counted$text)
}

# The count distributions of one tree at every row of `rateTable` (draws x
# rates), as .markovTreeCounts() gives them one at a time: a list of
# list(probability, logLik, text), one per draw, the generating functions of
# all draws computed in two compiled calls spread over `threads`.
.markovDrawCounts <- function(tr, x, y, pair, index, rateTable, rootChoice, marked, maxCount,
                              dataKey, setup, counted, threads) {
  layout <- setup$layout
  .checkCountData(setup, pair, dataKey)
  tipRows <- unname(setup$tipRows)
  storage.mode(tipRows) <- "double"
  rateTable <- unname(rateTable)
  storage.mode(rateTable) <- "double"
  weightTable <- vapply(seq_len(nrow(rateTable)), function(i) {
    rates <- as.numeric(rateTable[i, ])
    top <- if (identical(rootChoice, "fitzjohn")) {
      attr(.modelLogLik(tr, tipRows, index, rates, root = "fitzjohn"), "rootConditional")
    }
    as.numeric(.modelRootWeights(rootChoice, .qFromIndex(index, rates), top))
  }, numeric(nrow(index)))
  if (!is.matrix(weightTable)) weightTable <- matrix(weightTable, nrow = nrow(index))
  res <- .modelCountDistributionDraws(layout$edge, layout$lengths, tipRows, index, rateTable,
                                      marked, counted$flags, weightTable, maxCount, threads)
  logScale <- sum(vapply(setup$traits, function(t) if (is.null(t$logScale)) 0 else t$logScale,
                         numeric(1)))
  lapply(res, function(r) {
    list(probability = r$probability, logLik = r$logLik + logScale, text = counted$text)
  })
}

# Vectors of different lengths as the columns of one matrix, padded with 0.
.paddedColumns <- function(vs) {
  n <- max(lengths(vs))
  vapply(vs, function(v) c(v, numeric(n - length(v))), numeric(n))
}

# The result of countTransitions() from the distributions of one or more
# trees (or draws): one distribution, their mean (`average`), or one per tree
# with a column `tree`.
.markovCountsResult <- function(parts, mode, average, marks, about) {
  logP <- lapply(parts, function(p) {
    lp <- log(p$probability)
    if (mode == "joint") lp + p$logLik else lp
  })
  n <- max(lengths(logP))
  logP <- vapply(logP, function(v) c(v, rep(-Inf, n - length(v))), numeric(n))
  if (!is.matrix(logP)) logP <- matrix(logP, nrow = n)
  several <- length(parts) > 1L
  if (several && average) logP <- matrix(apply(logP, 1L, .logMeanExp), ncol = 1L)
  logTotal <- if (mode == "joint") {
    ll <- vapply(parts, `[[`, numeric(1), "logLik")
    if (several && average) .logMeanExp(ll) else ll
  } else {
    numeric(ncol(logP))
  }
  tail <- pmax(0, 1 - colSums(exp(sweep(logP, 2L, logTotal, "-"))))
  .warnTail(tail, n - 1L)
  out <- data.frame(count = rep(seq_len(n) - 1L, ncol(logP)), probability = exp(c(logP)),
                    logProbability = c(logP))
  if (ncol(logP) > 1L) out <- cbind(tree = rep(seq_len(ncol(logP)), each = n), out)
  structure(out, class = c("markovCounts", "twoStateCounts", "data.frame"),
            type = marks$label, mode = mode, rates = about$rates, root = about$root,
            rootDistribution = about$rootDistribution, maxCount = n - 1L,
            tailMass = tail, levels = about$levels,
            nTrees = length(parts), averaged = several && average,
            branchesCounted = parts[[1L]]$text, label = marks$label, counted = marks$cells,
            settingsText = about$settingsText)
}

# The counted flags of the branches in the paired layout's row order (NULL:
# every branch), and the text print gives them.
.countedPairedFlags <- function(tree, layout, branches, clade, treeNumber = 1L) {
  if (is.null(branches) && is.null(clade)) return(list(flags = NULL, text = NULL))
  sample <- .coreTreeSample(tree, "trees")
  chosen <- .countedBranches(tree, sample, branches, clade)
  byUserRow <- logical(length(chosen$flags[[treeNumber]]))
  byUserRow[sample$trees[[treeNumber]]$userRow] <- chosen$flags[[treeNumber]]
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
# counted branches (exp(Q t) on the others) at every z, compiled: list(value
# (complex, one per z) and logScale, the generating function at z being value
# * exp(logScale), and top (the root's conditional likelihoods at the first
# z)).  Q is the chain of `index` at `rates`, D its entries marked in
# `marked`.
.countGeneratingPrune <- function(edge, lengths, tipRows, index, rates, marked, counted,
                                  weights, z) {
  index <- unclass(index)
  storage.mode(index) <- "integer"
  dimnames(index) <- NULL
  storage.mode(tipRows) <- "double"
  .callModelCountGenerating(edge, as.numeric(lengths), tipRows, index, rates,
                            matrix(as.integer(marked), nrow(index)),
                            if (is.null(counted)) NULL else as.integer(counted), weights, z)
}

# .modelCountDistribution() at every row of rateTable (draws x rates), the
# root weights of draw i in column i of weightTable: one list(probability,
# logLik, N) per draw, the same numbers as one draw at a time, the draws of
# each of the two generating-function calls spread over `threads`.
.modelCountDistributionDraws <- function(edge, lengths, tipRows, index, rateTable, marked,
                                         counted, weightTable, maxCount, threads,
                                         epsilon = 1e-12, limit = 2e5) {
  index <- unclass(index)
  storage.mode(index) <- "integer"
  dimnames(index) <- NULL
  storage.mode(tipRows) <- "double"
  marked <- matrix(as.integer(marked), nrow(index))
  counted <- if (is.null(counted)) NULL else as.integer(counted)
  rateColumns <- t(rateTable)
  storage.mode(weightTable) <- "double"
  nDraws <- ncol(rateColumns)
  r <- c(1, 1.05, 1.1, 1.25, 1.5, 2, 3, 5, 10, 30, 100, 1e3)
  g <- .callModelCountGeneratingDraws(edge, as.numeric(lengths), tipRows, index, rateColumns,
                                      marked, counted, weightTable,
                                      rep(list(as.complex(r)), nDraws), threads)
  Ns <- vapply(seq_len(nDraws), function(i) {
    .chernoffCount(log(Re(g$value[[i]])) + g$logScale[[i]], r, epsilon, maxCount, limit)
  }, numeric(1))
  zs <- lapply(Ns, function(N) {
    M <- N + 1
    exp(2i * pi * (seq_len(M) - 1) / M)
  })
  h <- .callModelCountGeneratingDraws(edge, as.numeric(lengths), tipRows, index, rateColumns,
                                      marked, counted, weightTable, zs, threads)
  lapply(seq_len(nDraws), function(i) {
    value <- h$value[[i]]
    logScale <- h$logScale[[i]]
    M <- Ns[[i]] + 1
    relative <- value / value[1L] * exp(logScale - logScale[1L])
    p <- Re(stats::fft(relative)) / M
    p[p < 0] <- 0
    if (!is.null(maxCount)) p <- p[seq_len(maxCount + 1L)]
    list(probability = p, logLik = log(Re(value[1L])) + logScale[1L], N = Ns[[i]])
  })
}

# The largest count N worth computing: from log G(r) (r[1] = 1, the
# likelihood) at real r > 1, the Chernoff bound P(count > N) <= G(r) / r^(N+1)
# puts the tail below epsilon; at least maxCount when given.
.chernoffCount <- function(logL, r, epsilon, maxCount, limit) {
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
  N
}

# The distribution of the count of the marked changes on the tree jointly with
# the tip rows, divided by their likelihood: list(probability (counts
# 0..maxCount), logLik (of the tip rows), N (the DFT's length less 1)).
.modelCountDistribution <- function(edge, lengths, tipRows, index, rates, marked, counted,
                                    weights, maxCount,
                                    epsilon = 1e-12, limit = 2e5) {
  # Chernoff bounds at real r > 1 give N with P(count > N) below epsilon.
  r <- c(1, 1.05, 1.1, 1.25, 1.5, 2, 3, 5, 10, 30, 100, 1e3)
  g <- .countGeneratingPrune(edge, lengths, tipRows, index, rates, marked, counted, weights, r)
  N <- .chernoffCount(log(Re(g$value)) + g$logScale, r, epsilon, maxCount, limit)
  M <- N + 1
  z <- exp(2i * pi * (seq_len(M) - 1) / M)
  # z = 1 first; the values relative to the likelihood there.
  h <- .countGeneratingPrune(edge, lengths, tipRows, index, rates, marked, counted, weights, z)
  relative <- h$value / h$value[1L] * exp(h$logScale - h$logScale[1L])
  p <- Re(stats::fft(relative)) / M
  p[p < 0] <- 0
  if (!is.null(maxCount)) p <- p[seq_len(maxCount + 1L)]
  list(probability = p, logLik = log(Re(h$value[1L])) + h$logScale[1L], N = N)
}
