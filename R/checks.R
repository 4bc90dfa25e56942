# Argument checks shared by the exported functions.  Every check takes the
# name of the caller's argument (`arg`) and puts it in its message, so that the
# user reads which argument is wrong and how to put it right.  Checks return
# the cleaned value (or nothing) and raise errors of class
# "morvathenInputError".

.abort <- function(...) {
  msg <- paste0(...)
  cond <- structure(class = c("morvathenInputError", "error", "condition"),
                    list(message = msg, call = NULL))
  stop(cond)
}

.q <- function(arg) paste0("`", arg, "`")

# A short list of values for a message: the first few, then "...".
.listSome <- function(x, max = 5L) {
  quote <- is.character(x) || is.factor(x)
  x <- as.character(x)
  more <- length(x) > max
  x <- utils::head(x, max)
  if (quote) x <- paste0("\"", x, "\"")
  paste0(paste(x, collapse = ", "), if (more) ", ...")
}

.describeClass <- function(x) {
  paste0("<", paste(class(x), collapse = "/"), ">")
}

# ---- trees -----------------------------------------------------------------

.checkIsPhylo <- function(tree, arg = "tree") {
  if (.isPrepared(tree)) {
    # (checked when it was prepared; a prepared sample is refused as the sample)
    if (tree$single) return(invisible(tree))
    tree <- tree$trees
  }
  if (inherits(tree, "multiPhylo")) {
    .abort(.q(arg), " is a multiPhylo sample of ", length(tree), " trees but one tree is ",
           "expected here: give one of them, e.g. ", arg, "[[1]]")
  }
  if (!inherits(tree, "phylo")) {
    .abort(.q(arg), " must be a tree of class \"phylo\" (package ape), not ", .describeClass(tree),
           "; read one with ape::read.tree() or ape::read.nexus()")
  }
  edge <- tree$edge
  if (!is.matrix(edge) || ncol(edge) != 2L || !is.numeric(edge) || anyNA(edge) ||
      (!is.integer(edge) && any(edge != round(edge)))) {
    .abort(.q(arg), " has no valid edge matrix (tree$edge must be a two-column matrix of ",
           "node numbers)")
  }
  invisible(tree)
}

.checkTipCount <- function(tree, arg = "tree") {
  n <- length(tree$tip.label)
  if (n < 2L) {
    .abort(.q(arg), " has ", if (n == 1L) "a single tip" else "no tips",
           ": the model needs a tree of at least two tips")
  }
  invisible(n)
}

.checkTipLabels <- function(tree, arg = "tree") {
  labels <- tree$tip.label
  if (!is.character(labels)) {
    .abort(.q(arg), " has no character tip labels (tree$tip.label)")
  }
  if (anyNA(labels) || any(!nzchar(labels))) {
    .abort(.q(arg), " has missing or empty tip labels: give every tip a name")
  }
  dup <- unique(labels[duplicated(labels)])
  if (length(dup)) {
    .abort(.q(arg), " has duplicated tip labels (", .listSome(dup), "): the trait is matched ",
           "to the tips by label, so make them unique, e.g. with ",
           "tree$tip.label <- make.unique(tree$tip.label)")
  }
  invisible(labels)
}

# A root edge of length 0 changes nothing; a longer one would need a state
# distribution above it, which the model does not have.
.checkNoRootEdge <- function(tree, arg = "tree") {
  rootEdge <- tree$root.edge
  if (is.null(rootEdge)) return(invisible(tree))
  if (!is.numeric(rootEdge) || length(rootEdge) != 1L || is.na(rootEdge)) {
    .abort(.q(arg), " has a root edge (", arg, "$root.edge) that is not one number: remove it ",
           "with ", arg, "$root.edge <- NULL")
  }
  if (rootEdge != 0) {
    .abort(.q(arg), " has a root edge of length ", format(rootEdge, digits = 4), " (", arg,
           "$root.edge): the chain starts at the root node, so remove it with ", arg,
           "$root.edge <- NULL")
  }
  invisible(tree)
}

# Node numbering as ape builds trees: tips 1..n, internal nodes n+1..n+Nnode,
# every node but the root the child of exactly one branch, root n + 1.
.checkNumbering <- function(tree, arg = "tree") {
  n <- length(tree$tip.label)
  edge <- tree$edge
  nNode <- tree$Nnode
  total <- n + if (is.numeric(nNode) && length(nNode) == 1L && !is.na(nNode)) nNode else 0L
  fix <- paste0("; rebuild it with ape, e.g. ape::read.tree(text = ape::write.tree(", arg, "))")
  if (any(edge < 1L) || any(edge > total)) {
    .abort(.q(arg), " has node numbers outside 1..", total, " (tips 1..", n, ", then ",
           "tree$Nnode internal nodes)", fix)
  }
  childCount <- tabulate(edge[, 2L], total)
  if (any(childCount > 1L) || any(childCount[seq_len(n)] != 1L) ||
      any(edge[, 1L] <= n)) {
    .abort(.q(arg), " is not a tree: every tip and node must hang from exactly one branch, ",
           "and tips (1..", n, ") have no descendants", fix)
  }
  roots <- which(childCount == 0L)
  if (length(roots) != 1L || roots != n + 1L) {
    .abort(.q(arg), " is not numbered as ape numbers trees (root ", n + 1L, " after the ", n,
           " tips)", fix)
  }
  invisible(tree)
}

.checkRooted <- function(tree, arg = "tree") {
  n <- length(tree$tip.label)
  rootChildren <- sum(tree$edge[, 1L] == n + 1L)
  if (rootChildren > 2L) {
    .abort(.q(arg), " is unrooted (its basal node has ", rootChildren, " branches): root it ",
           "first, e.g. with ape::root(", arg, ", outgroup = ..., resolve.root = TRUE)")
  }
  invisible(tree)
}

.checkBinary <- function(tree, arg = "tree") {
  n <- length(tree$tip.label)
  total <- n + tree$Nnode
  kids <- tabulate(tree$edge[, 1L], total)[seq.int(n + 1L, length.out = tree$Nnode)]
  if (any(kids > 2L)) {
    .abort(.q(arg), " has polytomies (", sum(kids > 2L), " node", if (sum(kids > 2L) > 1L) "s",
           " with more than two branches): the model needs a strictly bifurcating tree; ",
           "resolve them with ape::multi2di(", arg, ")")
  }
  if (any(kids < 2L)) {
    .abort(.q(arg), " has nodes with a single descendant: remove them with ",
           "ape::collapse.singles(", arg, ")")
  }
  invisible(tree)
}

.checkBranchLengths <- function(tree, arg = "tree") {
  len <- tree$edge.length
  if (is.null(len)) {
    .abort(.q(arg), " has no branch lengths (", arg, "$edge.length): the model needs them; ",
           "give a tree with branch lengths, e.g. a dated tree")
  }
  if (!is.numeric(len)) {
    what <- if (is.factor(len)) "a factor" else paste("of type", typeof(len))
    conversion <- if (is.factor(len)) "as.numeric(as.character(" else "as.numeric("
    .abort(.q(arg), " has branch lengths (", arg, "$edge.length) that are ", what,
           ", not numbers: convert them, e.g. ", arg, "$edge.length <- ", conversion, arg,
           "$edge.length)", if (is.factor(len)) ")")
  }
  if (length(len) != nrow(tree$edge)) {
    .abort(.q(arg), " has ", length(len), " branch lengths for ", nrow(tree$edge),
           " branches: ", arg, "$edge.length needs one number per row of ", arg, "$edge")
  }
  if (anyNA(len)) {
    .abort(.q(arg), " has missing (NA) branch lengths on ", sum(is.na(len)), " branch",
           if (sum(is.na(len)) > 1L) "es", ": every branch needs a length")
  }
  if (any(!is.finite(len))) {
    .abort(.q(arg), " has infinite branch lengths: every branch length must be finite")
  }
  if (any(len < 0)) {
    .abort(.q(arg), " has negative branch lengths on ", sum(len < 0), " branch",
           if (sum(len < 0) > 1L) "es", ": branch lengths must be 0 or more ",
           "(zero-length branches are allowed)")
  }
  invisible(len)
}

# All the checks on one tree, in the order in which their messages make sense
# (.checkedLayout() makes the same checks and the core's layout at once).
.checkTree <- function(tree, arg = "tree") {
  .checkIsPhylo(tree, arg)
  .checkTipCount(tree, arg)
  .checkTipLabels(tree, arg)
  .checkNoRootEdge(tree, arg)
  .checkNumbering(tree, arg)
  .checkRooted(tree, arg)
  .checkBinary(tree, arg)
  .checkBranchLengths(tree, arg)
  invisible(tree)
}

# ---- numbers ---------------------------------------------------------------

# One finite number, at least `lower` (strictly above it when `strict`).
.checkNumber <- function(x, arg, lower = -Inf, strict = FALSE) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !is.finite(x)) {
    .abort(.q(arg), " must be a single finite number")
  }
  if (strict && x <= lower) .abort(.q(arg), " must be greater than ", lower)
  if (!strict && x < lower) .abort(.q(arg), " must be ", lower, " or more")
  as.numeric(x)
}

# A whole number of at least `min`, returned as an integer.
.checkCount <- function(x, arg, min = 0L) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !is.finite(x) || x != round(x)) {
    .abort(.q(arg), " must be a single whole number")
  }
  if (x < min) .abort(.q(arg), " must be ", min, " or more")
  if (x > .Machine$integer.max) .abort(.q(arg), " is too large (at most ", .Machine$integer.max, ")")
  as.integer(x)
}

# One of `choices` (partial matching allowed; the whole vector, a function's
# default, means its first), or an error naming `arg`.  With `several`, one
# or more of them.
.checkChoice <- function(value, choices, arg, several = FALSE) {
  if (identical(value, choices)) return(if (several) choices else choices[[1L]])
  expected <- paste0(if (several) "one or more of " else "one of ",
                     paste0("\"", choices, "\"", collapse = ", "))
  if (!is.character(value) || !length(value) || anyNA(value) ||
      (!several && length(value) != 1L)) {
    .abort(.q(arg), " must be ", expected,
           if (!is.character(value)) paste0(", not ", .describeClass(value)))
  }
  hit <- pmatch(value, choices, duplicates.ok = TRUE)
  if (anyNA(hit)) {
    .abort(.q(arg), " must be ", expected, ", not ", .listSome(value[is.na(hit)]))
  }
  choices[hit]
}

# Significant digits of printed numbers: a whole number from 1 to 22, as
# format() takes them.
.checkDigits <- function(digits, arg = "digits") {
  if (!is.numeric(digits) || length(digits) != 1L || is.na(digits) || digits != round(digits) ||
      digits < 1 || digits > 22) {
    .abort(.q(arg), " must be a whole number of significant digits from 1 to 22")
  }
  as.integer(digits)
}

.checkFlag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) .abort(.q(arg), " must be TRUE or FALSE")
  x
}

# A vector of known length taken by name when its names are `nms` (each
# once), by position when it is unnamed or its names are all others (e.g. the
# columns of a grid); partly named, or naming some of `nms` only, is refused.
.byName <- function(x, nms, arg, what = paste0("c(", paste(nms, collapse = ", "), ")")) {
  given <- names(x)
  if (is.null(given)) return(x)
  if (anyNA(given) || any(!nzchar(given))) {
    .abort(.q(arg), " is partly named (", .listSome(ifelse(is.na(given), "", given)),
           "): name every value, ", what, ", or none (unname(", arg, ") takes them by position)")
  }
  if (setequal(given, nms) && !anyDuplicated(given)) return(x[nms])
  if (any(given %in% nms)) {
    .abort(.q(arg), " has names (", .listSome(given), ") of which only some are ",
           .listSome(nms), ": name the values ", what, ", or drop the names with unname(",
           arg, ") to take them by position")
  }
  x
}

# The two rates c(rate0to1, rate1to0): finite, non-negative, not both 0
# (the chain must be able to move); with `positive`, each above 0.  Taken in
# the forms users hold them in:
# * two numbers, unnamed (rate0to1 first), named rate0to1 and rate1to0, or
#   named by the trait's values as "from->to", e.g. c(`group->pair` = ,
#   `pair->group` = ); any other names are refused, since a vector read by
#   position would silently swap rates named in another convention;
# * a list of two such numbers;
# * a 2 x 2 rate matrix Q (rows: from, columns: to; the diagonal is not
#   read), its rows and columns named by the trait's values or unnamed (then
#   in the order of the states);
# * a fit of fitTwoState() (its estimates) or phytools' fitMk() (its Q).
# Names by the trait's values need its coding: `levels` (c(state0 = ,
# state1 = )) when the caller has it, else read from the trait `x` when the
# names ask for it.
.checkRates <- function(rates, arg = "rates", positive = FALSE, levels = NULL, x = NULL) {
  if (inherits(rates, "twoStateFit")) rates <- stats::coef(rates)
  if (inherits(rates, "twoStateFits")) {
    .abort(.q(arg), " holds one fit per tree (fitTwoState() on a tree sample): give one ",
           "tree's fit, e.g. ", arg, "[[1]], or two rates such as colMeans(coef(", arg, "))")
  }
  levelsOf <- function() if (!is.null(levels)) levels else .traitLevels(x)
  if (inherits(rates, "fitMk")) rates <- .fitMkQ(rates, arg)
  if (is.list(rates) && !is.data.frame(rates) && length(rates) == 2L &&
      all(vapply(rates, function(r) is.numeric(r) && length(r) == 1L, logical(1)))) {
    rates <- unlist(rates)
  }
  if (is.matrix(rates) && is.numeric(rates)) {
    rates <- .ratesFromQ(rates, arg, levelsOf)
  } else {
    if (!is.numeric(rates) || length(rates) != 2L || !is.null(dim(rates))) {
      .abort(.q(arg), " must be two numbers, c(rate0to1, rate1to0)",
             if (is.numeric(rates) && is.null(dim(rates))) paste0(", not ", length(rates)),
             ", a 2 x 2 rate matrix, or a fit of fitTwoState() or phytools' fitMk()")
    }
    rates <- .ratesByName(rates, arg, levelsOf)
  }
  if (anyNA(rates) || any(!is.finite(rates))) .abort(.q(arg), " must be finite numbers")
  if (any(rates < 0)) .abort(.q(arg), " must be 0 or more")
  if (positive && any(rates <= 0)) {
    .abort(.q(arg), " must be two rates greater than 0, not ",
           paste(vapply(as.numeric(rates), format, "", digits = 4), collapse = " and "))
  }
  if (all(rates == 0)) .abort(.q(arg), " are both 0: at least one rate must be positive")
  stats::setNames(as.numeric(rates), c("rate0to1", "rate1to0"))
}

# The coding of a trait, c(state0 = , state1 = ), as .coreTrait() reads it
# (NA for a state no tip shows); NULL for no trait.
.traitLevels <- function(x, arg = "x") {
  if (is.null(x)) return(NULL)
  if (.isTipWeights(x)) return(.traitWeights(x, arg)$levels)
  .traitCoding(.traitVector(x, arg), arg)$levels
}

# The trait's values in the order of the states, for names that refer to
# them: `given` are the names used, so that with one state unobserved the
# other given name stands for it.  NULL when nothing can be matched.
.levelsFor <- function(levels, given) {
  if (is.null(levels) || all(is.na(levels))) return(NULL)
  lev <- unname(as.character(levels))
  if (anyNA(lev)) {
    seen <- which(!is.na(lev))
    other <- setdiff(given, lev[seen])
    if (length(other) == 1L) lev[-seen] <- other else return(NULL)
  }
  lev
}

# "a->b" names read with or without spaces around the arrow.
.arrowName <- function(s) gsub("[[:space:]]*->[[:space:]]*", "->", s)

# Two numbers by their names (see .checkRates()).
.ratesByName <- function(rates, arg, levelsOf) {
  given <- names(rates)
  if (is.null(given)) return(rates)
  nms <- c("rate0to1", "rate1to0")
  if (anyNA(given) || any(!nzchar(given))) {
    .abort(.q(arg), " is partly named (", .listSome(ifelse(is.na(given), "", given)),
           "): name every value, c(rate0to1, rate1to0), or none (unname(", arg,
           ") takes them by position)")
  }
  if (anyDuplicated(given)) {
    .abort(.q(arg), " names the same rate twice (", .listSome(given), ")")
  }
  if (setequal(given, nms)) return(rates[nms])
  if (any(given %in% nms)) {
    .abort(.q(arg), " has names (", .listSome(given), ") of which only some are ",
           .listSome(nms), ": name the values c(rate0to1 = , rate1to0 = ), or drop the ",
           "names with unname(", arg, ") to take them by position")
  }
  arrows <- .arrowName(given)
  ends <- unique(unlist(strsplit(arrows[grepl("->", arrows, fixed = TRUE)], "->", fixed = TRUE)))
  lev <- .levelsFor(if (any(grepl("->", arrows, fixed = TRUE))) levelsOf() else NULL, ends)
  if (!is.null(lev)) {
    byLevel <- c(paste0(lev[1L], "->", lev[2L]), paste0(lev[2L], "->", lev[1L]))
    if (setequal(arrows, byLevel)) return(rates[match(byLevel, arrows)])
  }
  .abort(.q(arg), " has names (", .listSome(given), ") that do not say which rate is which",
         .singleLevelHint(given, levelsOf), ": the names taken are ", .takenRateNames(levelsOf),
         "; or drop the names with unname(", arg, ") to take the values by position, ",
         "rate0to1 (state 0 to state 1) first")
}

# How rates can be named, for messages: the two fixed names, and the trait's
# values as "from->to" when there is a trait whose coding is known.
.takenRateNames <- function(levelsOf) {
  lev <- tryCatch(levelsOf(), error = function(e) NULL)
  out <- "c(rate0to1 = , rate1to0 = )"
  if (!is.null(lev) && !anyNA(lev)) {
    out <- paste0(out, " or, by the trait's values, c(`", lev[[1L]], "->", lev[[2L]],
                  "` = , `", lev[[2L]], "->", lev[[1L]], "` = )")
  }
  out
}

# When the names are the trait's values one by one: a rate goes from one
# state to the other, so one value does not say which.
.singleLevelHint <- function(given, levelsOf) {
  lev <- tryCatch(levelsOf(), error = function(e) NULL)
  if (is.null(lev) || !all(given %in% lev)) return("")
  " (a rate leads from one state to the other, so the name of one state does not say which)"
}

# The two rates of a 2 x 2 rate matrix: Q[state0, state1] and Q[state1,
# state0], its rows and columns matched to the trait's values by name.
.ratesFromQ <- function(Q, arg, levelsOf) {
  if (!identical(dim(Q), c(2L, 2L))) {
    .abort(.q(arg), " is a ", nrow(Q), " x ", ncol(Q), " matrix: a rate matrix of the two ",
           "states is 2 x 2 (rows: from, columns: to)")
  }
  rn <- rownames(Q)
  cn <- colnames(Q)
  if (is.null(rn)) rn <- cn
  if (is.null(cn)) cn <- rn
  if (is.null(rn)) return(c(Q[1L, 2L], Q[2L, 1L]))
  dimnames(Q) <- list(rn, cn)
  if (anyNA(rn) || anyNA(cn) || any(!nzchar(c(rn, cn))) || anyDuplicated(rn) ||
      anyDuplicated(cn) || !setequal(rn, cn)) {
    .abort(.q(arg), " is a rate matrix whose row names (", .listSome(rn), ") and column ",
           "names (", .listSome(cn), ") are not the same two states: name both by the ",
           "trait's values, or drop the names with unname(", arg, ") to take rows and ",
           "columns in the order of the states")
  }
  lev <- .levelsFor(levelsOf(), rn)
  if (is.null(lev) || !setequal(rn, lev)) {
    known <- tryCatch(levelsOf(), error = function(e) NULL)
    known <- known[!is.na(known)]
    .abort(.q(arg), " is a rate matrix of the states ", .listSome(rn), ", which are not ",
           if (length(known)) paste0("the trait's values (", .listSome(known), ")") else
             "values of the trait", ": name its rows and columns by the values of the trait ",
           "(e.g. dimnames(", arg, ") <- list(c(", .listSome(known), "), c(",
           .listSome(known), "))), or drop the names with unname(", arg, ") to take them in ",
           "the order of the states")
  }
  c(Q[lev[1L], lev[2L]], Q[lev[2L], lev[1L]])
}

# phytools' fitMk() fit of two states as its rate matrix, named by its
# states (its `rates` placed by its `index.matrix`).
.fitMkQ <- function(fit, arg) {
  states <- fit$states
  index <- fit$index.matrix
  if (!is.numeric(fit$rates) || !is.matrix(index) || !identical(dim(index), c(2L, 2L)) ||
      length(states) != 2L) {
    .abort(.q(arg), " is a fitMk() fit of ", if (length(states)) length(states) else "other than",
           " two states: give a fit of a binary trait, or its two rates c(rate0to1, rate1to0)")
  }
  Q <- matrix(0, 2L, 2L, dimnames = list(as.character(states), as.character(states)))
  at <- !is.na(index) & index > 0
  Q[at] <- fit$rates[index[at]]
  Q
}

# Gamma priors of the two rates, c(shape0to1, rate0to1, shape1to0, rate1to0).
# Given as c(shape, rate) for both rates, as four numbers in that order, or
# named (shape0to1, rate0to1, shape1to0, rate1to0); shapes and rates positive.
.checkPrior <- function(prior, arg = "prior") {
  nms <- c("shape0to1", "rate0to1", "shape1to0", "rate1to0")
  if (is.list(prior) && !is.data.frame(prior)) prior <- unlist(prior)
  if (!is.numeric(prior) || !(length(prior) %in% c(2L, 4L))) {
    .abort(.q(arg), " must be c(shape, rate) of a gamma prior for both rates, or four ",
           "numbers c(shape0to1, rate0to1, shape1to0, rate1to0)")
  }
  if (length(prior) == 2L) {
    prior <- .byName(prior, c("shape", "rate"), arg)
    prior <- prior[c(1L, 2L, 1L, 2L)]
  } else {
    prior <- .byName(prior, nms, arg)
  }
  if (anyNA(prior) || any(!is.finite(prior)) || any(prior <= 0)) {
    .abort(.q(arg), " must hold finite positive gamma shapes and rates")
  }
  stats::setNames(as.numeric(prior), nms)
}

# ---- memory ------------------------------------------------------------------

# The memory one call may fill with its results, in bytes: 2 GB unless
# options(morvathen.memoryBudget = ) says otherwise.  Calls are sized from
# measured bytes per unit of their result (a point of a branch, a history of
# a branch) before they start, so that a call that the machine could not
# hold stops with a message instead of ending the R session.
.memoryBudget <- function() {
  b <- getOption("morvathen.memoryBudget")
  if (is.numeric(b) && length(b) == 1L && !is.na(b) && b > 0) b else 2e9
}

.formatBytes <- function(b) {
  if (b >= 1e9) paste(format(b / 1e9, digits = 3), "GB") else paste(format(b / 1e6, digits = 3), "MB")
}

# Stops when `units` units of `bytesPerUnit` bytes would exceed the budget;
# `what` says what the call would make, `fix(most)` how to make less, given
# the largest number of units that fits.
.checkMemory <- function(units, bytesPerUnit, what, fix) {
  budget <- .memoryBudget()
  bytes <- units * bytesPerUnit
  if (is.finite(bytes) && bytes <= budget) return(invisible(bytes))
  .abort(what, " would need about ", .formatBytes(bytes), " of memory, more than the ",
         .formatBytes(budget), " one call may take (options(morvathen.memoryBudget = ) in ",
         "bytes): ", fix(floor(budget / bytesPerUnit)))
}

# The Gibbs sampler's mappings draw by uniformization about (larger rate) x
# (branch length) jumps on a branch and refuse more than a million (or an
# infinite number); the same limit here, before any draw, words it in terms of
# the user's arguments.  `lengths`: the branch lengths of each tree (a list);
# `rateArg`, `treeArg`: the arguments named in the message.
.maxMappingJumps <- 1e6
.checkMappable <- function(rates, lengths, rateArg = "rates", treeArg = "tree") {
  mu <- max(rates[[1L]], rates[[2L]])
  longest <- vapply(lengths, function(l) if (length(l)) max(l) else 0, numeric(1))
  i <- which.max(longest)
  jumps <- mu * longest[[i]]
  if (is.finite(jumps) && jumps <= .maxMappingJumps) return(invisible(NULL))
  .abort(.q(rateArg), " (rate0to1 = ", format(rates[[1L]], digits = 4), ", rate1to0 = ",
         format(rates[[2L]], digits = 4), ") and the longest branch of ",
         if (length(lengths) > 1L) paste0("tree ", i, " of ") else "", .q(treeArg),
         " (length ", format(longest[[i]], digits = 4), ") give ",
         formatC(jumps, digits = 3, format = "g"), " expected jumps on that branch (the larger ",
         "rate times its length), more than the million a stochastic mapping can draw on one ",
         "branch. Check that ", .q(rateArg), " is in the ",
         "time unit of the branch lengths (rates fitted to this tree with fitTwoState() ",
         "are), or rescale the branch lengths, e.g. tree$edge.length <- tree$edge.length / 1000")
}

# The mappings of simulateMappings() draw the long branches change by change,
# and refuse a branch of more than a thousand million expected changes
# (2 rate0to1 rate1to0 / (rate0to1 + rate1to0) times its length, plus one):
# the same limit here, before any draw, with the likely cause.
.maxMappingChanges <- 1e9
.checkMappableChanges <- function(rates, lengths, rateArg = "rates", treeArg = "tree") {
  a <- rates[[1L]]
  b <- rates[[2L]]
  perLength <- if (a + b > 0) 2 * min(a, b) * (max(a, b) / (a + b)) else 0
  longest <- vapply(lengths, function(l) if (length(l)) max(l) else 0, numeric(1))
  i <- which.max(longest)
  changes <- perLength * longest[[i]] + 1
  if (is.finite(changes) && changes <= .maxMappingChanges) return(invisible(NULL))
  .abort(.q(rateArg), " (rate0to1 = ", format(a, digits = 4), ", rate1to0 = ",
         format(b, digits = 4), ") and the longest branch of ",
         if (length(lengths) > 1L) paste0("tree ", i, " of ") else "", .q(treeArg),
         " (length ", format(longest[[i]], digits = 4), ") give ",
         formatC(changes, digits = 3, format = "g"), " expected changes on that branch, more ",
         "than the thousand million a stochastic mapping draws on one branch. Check that ",
         .q(rateArg), " is in the time unit of the branch lengths (rates fitted to this tree ",
         "with fitTwoState() are), or rescale the branch lengths, e.g. tree$edge.length <- ",
         "tree$edge.length / 1000")
}
