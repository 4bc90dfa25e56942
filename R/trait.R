# From the user's trait to the core's tip states (0, 1, or -1 for an unknown
# state, in a tree's tip order), and the root distribution.

# The trait as a named atomic vector or factor: a named vector as it is; a
# one-column data frame or matrix by its row names.  (Two columns are tip
# weights, see .traitWeights().)
.traitVector <- function(x, arg = "x") {
  if (is.data.frame(x)) {
    if (ncol(x) != 1L) {
      .abort(.q(arg), " is a data frame with ", ncol(x), " columns: give the trait column ",
             "alone with the tip labels as row names, e.g. ", arg, "[\"column\"], or two ",
             "columns of weights for states 0 and 1")
    }
    if (.row_names_info(x) < 0L) {
      .abort(.q(arg), " is a data frame without row names: set them to the tip labels, ",
             "e.g. rownames(", arg, ") <- ", arg, "$species")
    }
    values <- x[[1L]]
    if (!is.atomic(values) || !is.null(dim(values))) {
      .abort(.q(arg), "'s column must hold the trait values (logical, numbers, strings or a factor)")
    }
    names(values) <- rownames(x)
    return(values)
  }
  if (is.matrix(x)) {
    if (ncol(x) != 1L) {
      .abort(.q(arg), " is a matrix with ", ncol(x), " columns: give one column with the tip ",
             "labels as row names, two columns of weights for states 0 and 1, or a named ",
             "vector")
    }
    if (is.null(rownames(x))) {
      .abort(.q(arg), " is a matrix: give one column with the tip labels as row names, ",
             "or a named vector")
    }
    return(stats::setNames(x[, 1L], rownames(x)))
  }
  if (!(is.atomic(x) || is.factor(x)) || is.null(x) || !is.null(dim(x))) {
    .abort(.q(arg), " must be a named vector (or factor) of trait values, or a data frame with ",
           "one column and the tip labels as row names, not ", .describeClass(x))
  }
  x
}

# Strings that stand for an unknown state in data files; in R that is NA.
.unknownCodes <- c("?", "-", "", "NA", "N/A")

# Stops when string or factor values use a code such as "?" for an unknown
# state, which would otherwise count as a state of its own.
.checkUnknownCodes <- function(values, arg = "x") {
  text <- as.character(values)
  found <- intersect(.unknownCodes, unique(text[!is.na(text)]))
  if (!length(found)) return(invisible())
  n <- sum(text %in% found)
  codes <- paste0("c(", paste0("\"", found, "\"", collapse = ", "), ")")
  .abort(.q(arg), " has ", .listSome(found), " for ", n, " tip", if (n > 1L) "s",
         ", which would count as a state of its own: mark a tip whose state is unknown with ",
         "NA, e.g. ", arg, "[", arg, " %in% ", codes, "] <- NA",
         if (is.factor(values)) paste0("; ", arg, " <- droplevels(", arg, ")"))
}

# How the trait's values map to the states: list(codes = integer 0/1/NA per
# element, levels = c(state0 = ..., state1 = ...)).
.traitCoding <- function(values, arg = "x") {
  fixIt <- "; the model has two states: code the trait as 0/1, TRUE/FALSE, a two-level factor or two strings"
  if (is.factor(values) || is.character(values)) .checkUnknownCodes(values, arg)
  if (is.factor(values)) {
    lev <- levels(values)
    if (length(lev) > 2L) {
      used <- lev[lev %in% as.character(values)]
      if (length(used) <= 2L) {
        .abort(.q(arg), " is a factor with ", length(lev), " levels (", .listSome(lev), ") of ",
               "which ", length(used), " occur: drop the unused ones with droplevels(", arg, ")")
      }
      .abort(.q(arg), " has ", length(used), " states (", .listSome(used), ")", fixIt)
    }
    codes <- as.integer(values) - 1L
    levels <- c(lev, NA_character_)[1:2]
  } else if (is.logical(values)) {
    codes <- as.integer(values)
    levels <- c("FALSE", "TRUE")
  } else if (is.numeric(values)) {
    bad <- unique(values[!is.na(values) & !(values %in% c(0, 1))])
    if (length(bad)) {
      .abort(.q(arg), " has values other than 0 and 1 (", .listSome(bad), ")", fixIt,
             if (any(bad < 0 | bad >= 9)) paste0("; mark a tip whose state is unknown with NA, e.g. ",
                                                arg, "[!", arg, " %in% c(0, 1)] <- NA"))
    }
    codes <- as.integer(values)
    levels <- c("0", "1")
  } else if (is.character(values)) {
    lev <- sort(unique(values[!is.na(values)]), method = "radix")
    if (length(lev) > 2L) {
      .abort(.q(arg), " has ", length(lev), " states (", .listSome(lev), ")", fixIt)
    }
    codes <- match(values, lev) - 1L
    levels <- c(lev, NA_character_, NA_character_)[1:2]
  } else {
    .abort(.q(arg), " must hold logical values, numbers 0/1, strings or a factor, not ",
           .describeClass(values))
  }
  list(codes = codes, levels = c(state0 = levels[1L], state1 = levels[2L]))
}

.checkTraitNames <- function(values, arg = "x") {
  nms <- names(values)
  if (is.null(nms)) {
    .abort(.q(arg), " has no names: the trait is matched to the tips by label, so name every ",
           "value by its tip, e.g. names(", arg, ") <- species")
  }
  if (anyNA(nms) || any(!nzchar(nms))) {
    .abort(.q(arg), " has missing or empty names: name every value by its tip label")
  }
  if (anyDuplicated(nms)) {
    dup <- unique(nms[duplicated(nms)])
    .abort(.q(arg), " has several values for the same tips (", .listSome(dup), "): give one ",
           "value per tip")
  }
  nms
}

# Ways in which names often differ from the tips they mean, with the fix.
.nameFixes <- list(
  list(f = function(s) gsub(" ", "_", s, fixed = TRUE),
       what = "spaces where the tip labels have underscores",
       fix = function(arg) paste0("names(", arg, ") <- gsub(\" \", \"_\", names(", arg, "))")),
  list(f = function(s) gsub("_", " ", s, fixed = TRUE),
       what = "underscores where the tip labels have spaces",
       fix = function(arg) paste0("names(", arg, ") <- gsub(\"_\", \" \", names(", arg, "))")),
  list(f = function(s) trimws(s),
       what = "spaces around them",
       fix = function(arg) paste0("names(", arg, ") <- trimws(names(", arg, "))"))
)

# A hint for names that miss tips: which rewriting of the names would match
# more tips, or NULL.
.nameHint <- function(nms, tipLabels, arg) {
  now <- sum(nms %in% tipLabels)
  gain <- vapply(.nameFixes, function(fx) sum(fx$f(nms) %in% tipLabels) - now, numeric(1))
  if (max(gain) <= 0) {
    caseGain <- sum(tolower(nms) %in% tolower(tipLabels)) - now
    if (caseGain <= 0) return(NULL)
    return(paste0("; ", caseGain, " of the names of ", .q(arg), " differ from tip labels only ",
                  "in upper and lower case: spell them as the tree does"))
  }
  best <- .nameFixes[[which.max(gain)]]
  paste0("; the names of ", .q(arg), " have ", best$what, " (", max(gain), " would match): ",
         best$fix(arg))
}

# Matches coded values (named) to one tree's tip labels.
.matchTips <- function(codes, nms, tipLabels, arg = "x", treeName = "the tree",
                       unknown = "give NA for a tip whose state is unknown", index = NULL) {
  # As many names (unique) as tips, every tip among them: one name per tip and
  # nothing to refuse, the match is all there is to make.
  at <- if (!is.null(index)) {
    index$match(nms)
  } else if (length(nms) == length(tipLabels)) {
    at <- match(tipLabels, nms)
    if (!anyNA(at)) at
  }
  if (!is.null(at)) return(.statesAt(codes, at))
  missingTips <- setdiff(tipLabels, nms)
  if (length(missingTips)) {
    hint <- .nameHint(nms, tipLabels, arg)
    if (!any(nms %in% tipLabels)) {
      .abort("none of the ", length(nms), " names of ", .q(arg), " is a tip label of ",
             treeName, " (names: ", .listSome(nms, 3L), "; tip labels: ",
             .listSome(tipLabels, 3L), "): the trait is matched to the tips by label",
             if (is.null(hint)) paste0(", so name the values of ", .q(arg), " by the tips") else hint)
    }
    .abort(.q(arg), " has no value for ", length(missingTips), " tip",
           if (length(missingTips) > 1L) "s", " of ", treeName, " (", .listSome(missingTips),
           ")", if (is.null(hint)) paste0(": ", unknown) else hint)
  }
  extra <- setdiff(nms, tipLabels)
  if (length(extra)) {
    .abort(.q(arg), " has values for ", length(extra), " name", if (length(extra) > 1L) "s",
           " that ", if (length(extra) > 1L) "are not tips" else "is not a tip", " of ",
           treeName, " (", .listSome(extra), "): drop them, e.g. ", arg, "[names(", arg,
           ") %in% tree$tip.label]")
  }
  .statesAt(codes, match(tipLabels, nms))
}

# The codes at the positions `at` (NA where a tip has no value), NA as -1.
.statesAt <- function(codes, at) {
  states <- codes[at]
  states[is.na(states)] <- -1L
  as.integer(states)
}

# .traitCoding(values, arg), by the quicker route of .fastTraitCoding() for
# strings and factors where it takes them.
.quickTraitCoding <- function(values, arg = "x") {
  coding <- if (is.factor(values) || is.character(values)) .fastTraitCoding(values)
  if (is.null(coding)) coding <- .traitCoding(values, arg)
  coding
}

# ---- uncertain tips: a weight per state ------------------------------------

# TRUE when `x` is a trait given as weights: a matrix or data frame of two
# columns (state 0, state 1), one row per tip.
.isTipWeights <- function(x) {
  (is.matrix(x) || is.data.frame(x)) && length(dim(x)) == 2L && ncol(x) == 2L
}

# The weights of a two-column `x`, checked: list(weights = numeric matrix with
# the tip labels as row names, levels = c(state0 = , state1 = )).  The column
# names, when given, name the states; the first column is always state 0.
.traitWeights <- function(x, arg = "x") {
  what <- if (is.data.frame(x)) "data frame" else "matrix"
  hint <- paste0(": a two-column ", arg, " holds, for every tip, the weights (or ",
                 "probabilities) of state 0 and of state 1")
  if (is.data.frame(x)) {
    numericColumn <- vapply(x, function(v) {
      (is.numeric(v) || is.logical(v)) && is.null(dim(v))
    }, logical(1))
    if (!all(numericColumn)) {
      .abort(.q(arg), " is a data frame with 2 columns that are not both numbers", hint,
             "; for a trait column give it alone with the tip labels as row names, e.g. ",
             arg, "[\"column\"]")
    }
    labels <- if (.row_names_info(x) < 0L) NULL else rownames(x)
    weights <- matrix(as.numeric(unlist(x, use.names = FALSE)), nrow(x), 2L)
  } else {
    if (!(is.numeric(x) || is.logical(x))) {
      .abort(.q(arg), " is a matrix of ", .describeClass(x[0L]), " with 2 columns", hint,
             ", so it must hold numbers")
    }
    labels <- rownames(x)
    weights <- matrix(as.numeric(x), nrow(x), 2L)
  }
  if (is.null(labels)) {
    .abort(.q(arg), " is a ", what, " of tip weights without row names: set them to the ",
           "tip labels, e.g. rownames(", arg, ") <- tree$tip.label")
  }
  .checkTraitNames(stats::setNames(seq_along(labels), labels), arg)
  rownames(weights) <- labels
  bad <- function(rows) .listSome(labels[rows])
  if (anyNA(weights)) {
    rows <- which(rowSums(is.na(weights)) > 0L)
    .abort(.q(arg), " has missing (NA) weights for ", length(rows), " tip",
           if (length(rows) > 1L) "s", " (", bad(rows), "): give the row c(1, 1) for a tip ",
           "whose state is unknown")
  }
  if (any(!is.finite(weights))) {
    rows <- which(rowSums(!is.finite(weights)) > 0L)
    .abort(.q(arg), " has infinite weights for the tips ", bad(rows), ": weights must be ",
           "finite numbers, 0 or more")
  }
  if (any(weights < 0)) {
    rows <- which(rowSums(weights < 0) > 0L)
    .abort(.q(arg), " has negative weights for ", length(rows), " tip",
           if (length(rows) > 1L) "s", " (", bad(rows), "): weights and probabilities ",
           "must be 0 or more")
  }
  zero <- which(weights[, 1L] + weights[, 2L] <= 0)
  if (length(zero)) {
    .abort(.q(arg), " has rows summing to 0 for ", length(zero), " tip",
           if (length(zero) > 1L) "s", " (", bad(zero), "): such a tip could be in ",
           "neither state; give c(1, 1) for a tip whose state is unknown")
  }
  lev <- colnames(x)
  if (is.null(lev) || anyNA(lev) || !all(nzchar(lev))) {
    lev <- c("0", "1")
  } else {
    lev <- as.character(lev)
    if (lev[1L] == lev[2L]) {
      .abort(.q(arg), " has two columns of the same name (\"", lev[1L], "\"): name them ",
             "by the states, state 0 first")
    }
    reversed <- list(c("1", "0"), c("TRUE", "FALSE"))
    if (any(vapply(reversed, identical, logical(1), lev))) {
      .abort(.q(arg), "'s columns are named \"", lev[1L], "\", \"", lev[2L], "\", but the ",
             "first column holds the weights of state 0: swap them, e.g. ", arg,
             "[, c(\"", lev[2L], "\", \"", lev[1L], "\")]")
    }
  }
  colnames(weights) <- NULL
  # A row times a positive constant gives the same posterior, and a
  # likelihood times that constant.  Rows whose larger weight is above 1 are
  # scaled down to 1 (a row of weights 2 on 1500 tips would overflow the
  # pruning's products, which are only rescaled against underflow), and the
  # log of their scales is kept: the log-likelihoods reported are of the
  # weights as given.  So are rows whose larger weight is below 1e-100 (one
  # product with a transition probability would underflow).  Rows of
  # probabilities are used as they are.
  top <- pmax(weights[, 1L], weights[, 2L])
  over <- top > 1 | (top > 0 & top < 1e-100)
  logScale <- 0
  if (any(over)) {
    weights[over, ] <- weights[over, , drop = FALSE] / top[over]
    logScale <- sum(log(top[over]))
  }
  list(weights = weights, levels = c(state0 = lev[1L], state1 = lev[2L]), logScale = logScale)
}

# The weight rows of one tree's tips, in the order `tipLabels`: an
# nTips x 2 matrix without dimnames.
.matchTipWeights <- function(weights, tipLabels, arg = "x", treeName = "the tree") {
  row <- .matchTips(seq_len(nrow(weights)), rownames(weights), tipLabels, arg, treeName,
                    unknown = "give the row c(1, 1) for a tip whose state is unknown")
  out <- weights[row, , drop = FALSE]
  dimnames(out) <- NULL
  out
}

# The tip states that a weight matrix settles: 0 or 1 where only one weight
# is positive, else -1 (both possible).
.weightStates <- function(weights) {
  states <- rep(-1L, nrow(weights))
  states[weights[, 1L] > 0 & weights[, 2L] == 0] <- 0L
  states[weights[, 1L] == 0 & weights[, 2L] > 0] <- 1L
  states
}

# The weights of integer tip states: (1, 0), (0, 1), and (1, 1) for -1.
.stateWeights <- function(states) {
  cbind(as.numeric(states != 1L), as.numeric(states != 0L))
}

# ---- the trait in the core's coding ------------------------------------------

# The trait in the core's coding for the tips `tipLabels` (a tree's own tip
# order): list(states = integer 0/1/-1, levels = c(state0 = ..., state1 = ...),
# weights = numeric nTips x 2 (the tip rows of the partial likelihoods:
# (1, 0), (0, 1), (1, 1) for a trait given by its values, the given weights
# for a two-column x), uncertain = TRUE when x gave weights).  Functions call
# the integer entries of the core with `states` unless `uncertain`, and the
# weight entries with `weights` otherwise.
#
# `index`, the tip index of a prepared tree (see .tipIndex()), matches names
# it has met before, or that match the tips one to one, without the R-level
# checks and match, and gives the trait of values it has met before as it
# made it then.
.coreTrait <- function(x, tipLabels, arg = "x", index = NULL) {
  if (.isTipWeights(x)) {
    given <- .traitWeights(x, arg)
    weights <- .matchTipWeights(given$weights, tipLabels, arg)
    return(list(states = .weightStates(weights), levels = given$levels, weights = weights,
                uncertain = TRUE, logScale = given$logScale))
  }
  values <- .traitVector(x, arg)
  if (!is.null(index)) {
    kept <- index$recall(values, "tree")
    if (!is.null(kept)) return(kept)
  }
  # Names one to one with the tips need no other check (see .tipIndex()).
  at <- if (!is.null(index)) {
    index$lookup(names(values))
  } else if (is.character(names(values))) {
    .callMatchLabels(tipLabels, names(values), FALSE)
  }
  nms <- if (is.null(at)) .checkTraitNames(values, arg) else names(values)
  coding <- .quickTraitCoding(values, arg)
  states <- if (is.null(at)) {
    .matchTips(coding$codes, nms, tipLabels, arg, index = index)
  } else {
    .statesAt(coding$codes, at)
  }
  out <- list(states = states, levels = coding$levels, weights = .stateWeights(states),
              uncertain = FALSE, logScale = 0)
  if (!is.null(index)) index$remember(values, "tree", out) else out
}

# The trait matched to every tree of a sample (the result of .coreTreeSample):
# list(tipStateMatrix = integer tips x trees, levels, tipWeightArray = numeric
# tips x 2 x trees (each tree in its own tip order), uncertain), as in
# .coreTrait().  `logScale` (in both): the log of the factor by which the
# likelihood of the weights as given exceeds that of the weights handed to
# the core (see .traitWeights()), 0 for a trait of values.
.coreTraitSample <- function(x, sample, arg = "x") {
  treeName <- function(i) if (sample$nTrees > 1L) paste("tree", i) else "the tree"
  n <- sample$nTips
  if (.isTipWeights(x)) {
    given <- .traitWeights(x, arg)
    weights <- lapply(seq_len(sample$nTrees), function(i) {
      .matchTipWeights(given$weights, sample$tipLabels[[i]], arg, treeName(i))
    })
    states <- vapply(weights, .weightStates, integer(n))
    return(list(tipStateMatrix = matrix(states, n, sample$nTrees), levels = given$levels,
                tipWeightArray = array(unlist(weights, use.names = FALSE),
                                       c(n, 2L, sample$nTrees)),
                uncertain = TRUE, logScale = given$logScale))
  }
  values <- .traitVector(x, arg)
  # A prepared sample has a tip index per tree (see .tipIndex()).
  index <- sample$tipIndex
  if (!is.null(index)) {
    kept <- index[[1L]]$recall(values, "sample")
    if (!is.null(kept)) return(kept)
  }
  known <- if (!is.null(index)) index[[1L]]$lookup(names(values))
  nms <- if (is.null(known)) .checkTraitNames(values, arg) else names(values)
  coding <- .quickTraitCoding(values, arg)
  states <- vapply(seq_len(sample$nTrees), function(i) {
    at <- if (!is.null(index)) index[[i]]$lookup(nms)
    if (!is.null(at)) return(.statesAt(coding$codes, at))
    .matchTips(coding$codes, nms, sample$tipLabels[[i]], arg, treeName(i), index = index[[i]])
  }, integer(n))
  states <- matrix(states, n, sample$nTrees)
  # .stateWeights() of every tree: slices tips x 2
  weights <- array(0, c(n, 2L, sample$nTrees))
  weights[, 1L, ] <- as.numeric(states != 1L)
  weights[, 2L, ] <- as.numeric(states != 0L)
  out <- list(tipStateMatrix = states, levels = coding$levels, tipWeightArray = weights,
              uncertain = FALSE, logScale = 0)
  if (!is.null(index)) index[[1L]]$remember(values, "sample", out) else out
}

# The weights of tree i of a sample, an nTips x 2 matrix.
.treeWeights <- function(trait, i) {
  matrix(trait$tipWeightArray[, , i], ncol = 2L)
}

# The weights to hand to the core for tree i of a sample: NULL (the integer
# entries) unless the trait was given as weights.
.uncertainWeights <- function(trait, i = NULL) {
  if (!isTRUE(trait$uncertain)) return(NULL)
  if (is.null(i)) trait$weights else .treeWeights(trait, i)
}

# One tree's data for the node-state passes: the laid-out tree, the trait,
# the checked root and its weights at `rates`, with impossible tip data
# refused.  `tips` is what the entries take: the states, or the weights of
# uncertain tips.
.onePassData <- function(tree, x, rates, root) {
  core <- .coreTree(tree)
  trait <- .coreTrait(x, core$tipLabels, index = core$tipIndex)
  rootChoice <- .rootSpec(root, levels = trait$levels)
  weights <- .uncertainWeights(trait)
  rootDistribution <- .rootDistributionOn(rootChoice, rates, core$edge, trait$states,
                                          core$lengths, weights)
  .checkPossible(list(edge = core$edge, states = trait$states, lengths = core$lengths,
                      rates = rates, rootDistribution = rootDistribution, weights = weights))
  list(core = core, trait = trait, rootChoice = rootChoice, weights = weights,
       rootDistribution = rootDistribution,
       tips = if (is.null(weights)) trait$states else weights)
}

# ---- root distribution -----------------------------------------------------

# The root weights of every tree of a sample at `rates` (a list, one per
# tree): they differ from tree to tree with "fitzjohn".
.rootDistributionsOfSample <- function(rootChoice, rates, sample, trait) {
  lapply(seq_len(sample$nTrees), function(i) {
    core <- sample$trees[[i]]
    .rootDistributionOn(rootChoice, rates, core$edge, trait$tipStateMatrix[, i], core$lengths,
                        .uncertainWeights(trait, i))
  })
}


# The root argument in a checked form: "equal", "stationary", "fitzjohn", or
# two weights normalised to sum 1, in the order of the states.  Weights named by the
# trait's values (`levels`, c(state0 = , state1 = )) are taken by name.
.rootSpec <- function(root, arg = "root", levels = NULL) {
  root <- .checkRootForm(root, arg)
  if (is.character(root)) return(root)
  if (!is.null(names(root))) root <- .rootByName(root, levels, arg)
  as.numeric(root) / sum(root)
}

# The checks of .rootSpec() that need no trait: the choice spelled out in
# full, or the weights as given (names kept).
.rootChoices <- c("equal", "stationary", "fitzjohn")
.checkRootForm <- function(root, arg = "root") {
  expected <- "\"equal\", \"stationary\", \"fitzjohn\" or two weights c(p0, p1)"
  if (is.character(root)) {
    if (length(root) != 1L || is.na(root)) {
      .abort(.q(arg), " must be ", expected)
    }
    choice <- pmatch(root, .rootChoices)
    if (is.na(choice)) {
      .abort(.q(arg), " must be ", expected, ", not \"", root, "\"")
    }
    return(.rootChoices[choice])
  }
  if (!is.numeric(root) || length(root) != 2L) {
    .abort(.q(arg), " must be ", expected, " for root states 0 and 1")
  }
  if (anyNA(root) || any(!is.finite(root)) || any(root < 0) || sum(root) <= 0) {
    .abort(.q(arg), " must be two finite weights, 0 or more and not both 0")
  }
  root
}

# Root weights named by trait values, put in the order of the states.  With
# one state unobserved, the name that is not the observed value stands for
# the other state.
.rootByName <- function(root, levels, arg = "root") {
  given <- names(root)
  if (anyNA(given) || any(!nzchar(given))) {
    .abort(.q(arg), " is partly named: name both weights by the trait's values, or none ",
           "(unname(", arg, ") takes them by position, c(p0, p1))")
  }
  if (anyDuplicated(given)) .abort(.q(arg), " names the same state twice (", .listSome(given), ")")
  if (is.null(levels) || all(is.na(levels))) {
    .abort(.q(arg), " is named (", .listSome(given), ") but there are no trait values to match ",
           "the names with: give the weights unnamed, c(p0, p1)")
  }
  lev <- unname(levels)
  if (anyNA(lev)) {
    seen <- which(!is.na(lev))
    if (lev[seen] %in% given) lev[-seen] <- setdiff(given, lev[seen])
  }
  if (!setequal(given, lev)) {
    .abort(.q(arg), " has names (", .listSome(given), ") that are not the values of the trait ",
           "(", .listSome(lev[!is.na(lev)]), "): name the weights by the trait's values, ",
           "e.g. c(", paste0("`", lev[!is.na(lev)], "` = 0.5", collapse = ", "), "), or ",
           "drop the names to take them by position, c(p0, p1)")
  }
  root[lev]
}

# The root distribution c(p0, p1) at the given rates: equal weights, the
# chain's stationary distribution (rate1to0, rate0to1) / (rate0to1 + rate1to0),
# the given weights normalised to sum 1, or ("fitzjohn") the root's
# conditional likelihoods of the tip states normalised to sum 1, which the
# caller passes as `conditional` (see .conditionalRoot()).
.rootDistribution <- function(root, rate0to1, rate1to0, arg = "root", levels = NULL,
                              conditional = NULL) {
  rootChoice <- .rootSpec(root, arg, levels)
  if (is.numeric(rootChoice)) return(rootChoice)
  if (rootChoice == "equal") return(c(0.5, 0.5))
  if (rootChoice == "fitzjohn") {
    if (is.null(conditional)) {
      stop("internal error: the root's conditional likelihoods are needed for ",
           "root = \"fitzjohn\"", call. = FALSE)
    }
    conditional <- as.numeric(conditional)
    # Tip states of probability 0 leave nothing to normalise; the caller's
    # check of the likelihood reports them.
    if (!all(is.finite(conditional))) return(c(0.5, 0.5))
    return(conditional)
  }
  total <- rate0to1 + rate1to0
  if (!is.finite(total) || total <= 0) {
    .abort("the stationary root distribution (", .q(arg), " = \"stationary\") needs rates ",
           "that are not both 0")
  }
  c(rate1to0, rate0to1) / total
}

# How a root argument reads in printed results.
.describeRoot <- function(rootChoice, distribution = NULL) {
  if (is.numeric(rootChoice)) {
    return(sprintf("weights p0 = %s, p1 = %s", format(rootChoice[1L], digits = 4),
                   format(rootChoice[2L], digits = 4)))
  }
  out <- switch(rootChoice, equal = "equal weights", stationary = "stationary distribution",
                fitzjohn = "weights of the root's conditional likelihoods")
  if (!is.null(distribution) && rootChoice != "equal") {
    out <- sprintf("%s (p0 = %s)", out, format(distribution[1L], digits = 4))
  }
  out
}

# How many tips a result rests on, for printed results: "90" (or "90
# tips" with `noun`) when every state is known, else "90 (85 known, 5
# unknown)"; `unknown` is the number of tips of unknown state, or the states
# in the core's coding (-1 for unknown).
.describeTips <- function(nTips, unknown = 0L, noun = NULL) {
  uncertain <- 0L
  if (!is.null(names(unknown)) && "uncertain" %in% names(unknown)) {
    uncertain <- unknown[["uncertain"]]
    unknown <- unknown[["unknown"]]
  } else if (length(unknown) > 1L || any(unknown < 0)) {
    unknown <- sum(unknown < 0)
  }
  out <- paste(c(format(nTips), noun), collapse = " ")
  if (!length(unknown) || is.na(unknown)) return(out)
  if (unknown == 0 && uncertain == 0) return(out)
  parts <- c(sprintf("%d known", as.integer(nTips - unknown - uncertain)),
             if (uncertain > 0) sprintf("%d uncertain", as.integer(uncertain)),
             if (unknown > 0) sprintf("%d unknown", as.integer(unknown)))
  sprintf("%s (%s)", out, paste(parts, collapse = ", "))
}

# How many tips carry no information on their state (equal weights, as NA)
# and how many an uncertain one (both states possible, unequal weights), from
# the tips' weights (a tips x 2 matrix): c(unknown = , uncertain = ).
.tipKinds <- function(weights) {
  both <- weights[, 1L] > 0 & weights[, 2L] > 0
  equal <- both & weights[, 1L] == weights[, 2L]
  c(unknown = sum(equal), uncertain = sum(both & !equal))
}

# "state 0 = "a", state 1 = "b"" for printed results.
.describeLevels <- function(levels) {
  sprintf("state 0 = %s, state 1 = %s",
          if (is.na(levels[[1L]])) "(none observed)" else dQuote(levels[[1L]], FALSE),
          if (is.na(levels[[2L]])) "(none observed)" else dQuote(levels[[2L]], FALSE))
}

# Prints numbers each to `digits` significant digits (a named vector, a
# matrix or a data frame of numbers whose rows are different quantities), so
# that no value shows more digits because another one in its row or column is
# smaller; NA stays NA.
.printSignif <- function(x, digits) {
  one <- function(v) if (is.na(v)) "NA" else format(v, digits = digits)
  if (is.data.frame(x)) x <- as.matrix(x)
  if (is.matrix(x)) {
    out <- matrix(vapply(c(x), one, ""), nrow(x), ncol(x), dimnames = dimnames(x))
  } else {
    out <- stats::setNames(vapply(as.numeric(x), one, ""), names(x))
  }
  print(out, quote = FALSE, right = TRUE)
  invisible(x)
}
