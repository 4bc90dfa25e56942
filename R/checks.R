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
# (the chain must be able to move); with `positive`, each above 0.  A fit of
# fitTwoState() gives its estimates.
.checkRates <- function(rates, arg = "rates", positive = FALSE) {
  if (inherits(rates, "twoStateFit")) rates <- stats::coef(rates)
  if (inherits(rates, "twoStateFits")) {
    .abort(.q(arg), " holds one fit per tree (fitTwoState() on a tree sample): give one ",
           "tree's fit, e.g. ", arg, "[[1]], or two rates such as colMeans(coef(", arg, "))")
  }
  nms <- c("rate0to1", "rate1to0")
  if (!is.numeric(rates) || length(rates) != 2L) {
    .abort(.q(arg), " must be two numbers, c(rate0to1, rate1to0)",
           if (is.numeric(rates)) paste0(", not ", length(rates)))
  }
  rates <- .byName(rates, nms, arg)
  if (anyNA(rates) || any(!is.finite(rates))) .abort(.q(arg), " must be finite numbers")
  if (any(rates < 0)) .abort(.q(arg), " must be 0 or more")
  if (positive && any(rates <= 0)) {
    .abort(.q(arg), " must be two rates greater than 0, not ",
           paste(vapply(as.numeric(rates), format, "", digits = 4), collapse = " and "))
  }
  if (all(rates == 0)) .abort(.q(arg), " are both 0: at least one rate must be positive")
  stats::setNames(as.numeric(rates), nms)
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
