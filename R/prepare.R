#' A tree checked and laid out once
#'
#' Checks a tree or a tree sample and lays it out for the compiled code once,
#' and returns an object that every function of the package takes in place of
#' the tree. Calls on it skip those steps: on large trees, and in loops over
#' many calls on the same tree, that is most of the cost of a call such as
#' [twoStateLogLik()]. Results are the same as on the tree itself.
#'
#' The object also remembers the last trait it was given, coded and matched
#' to its tips: further calls with the same trait (or one of the same names)
#' do not code or match it again. What it remembers is only ever used for a
#' trait identical to the one it was made from, so results do not depend on
#' it.
#'
#' @param tree A rooted, strictly bifurcating tree of class `"phylo"` with
#'   branch lengths, or a tree sample (`"multiPhylo"`, or a list of `"phylo"`)
#'   whose trees have the same tips.
#' @return An object of class `"morvathenTree"`, with the components
#'   \describe{
#'   \item{tree}{for one tree, the tree as given (the `"phylo"`), else `NULL`;}
#'   \item{trees}{for a sample, the sample as given, else `NULL`;}
#'   \item{nTrees, nTips, tipLabels}{the number of trees and of tips, and the
#'     tip labels of the first tree;}
#'   }
#'   and the layouts the functions use. It has a [print()] method.
#' @seealso [twoStateLogLik()], which on a prepared tree of a million tips
#'   costs little more than its pruning pass.
#' @examples
#' tree <- prepareTree(exampleTrees[[1]])
#' tree
#' twoStateLogLik(tree, exampleTrait, rates = c(0.4, 0.6))
#' # the same as on the tree itself
#' twoStateLogLik(exampleTrees[[1]], exampleTrait, rates = c(0.4, 0.6))
#' # the phylo back
#' ape::Ntip(tree$tree)
#' # a sample
#' trees <- prepareTree(exampleTrees)
#' summary(twoStateLogLik(trees, exampleTrait, rates = c(0.4, 0.6)))
#' @export
prepareTree <- function(tree) {
  if (inherits(tree, "morvathenTree")) return(tree)
  single <- inherits(tree, "phylo")
  sample <- .coreTreeSample(tree, "tree")
  treeList <- .asTreeList(tree, "tree")
  # The layouts of the likelihood function (the trees were checked above).
  paired <- lapply(treeList, .pairedLayout)
  # A tip index per tree; the trees whose labels come in the order of tree 1's
  # (all trees of a multiPhylo that keeps its labels once) share tree 1's.
  first <- .tipIndex(sample$tipLabels[[1L]])
  index <- lapply(sample$tipLabels, function(labels) {
    if (identical(labels, sample$tipLabels[[1L]])) first else .tipIndex(labels)
  })
  for (i in seq_len(sample$nTrees)) sample$trees[[i]]$tipIndex <- index[[i]]
  sample$tipIndex <- index
  structure(list(tree = if (single) tree, trees = if (!single) tree, single = single,
                 nTrees = sample$nTrees, nTips = sample$nTips,
                 tipLabels = sample$tipLabels[[1L]], sample = sample, paired = paired,
                 treeList = treeList),
            class = "morvathenTree")
}

#' @rdname prepareTree
#' @param x A prepared tree.
#' @param ... Not used.
#' @export
print.morvathenTree <- function(x, ...) {
  if (x$single) {
    cat("Prepared tree of", x$nTips, "tips\n")
  } else {
    cat("Prepared sample of", x$nTrees, "trees of", x$nTips, "tips each\n")
  }
  total <- vapply(x$sample$trees, function(core) sum(core$lengths), numeric(1))
  cat("Total branch length:", if (x$single) format(total, digits = 5) else
        paste(format(range(total), digits = 5), collapse = " to "), "\n")
  cat(if (x$single) "The tree is in $tree" else "The sample is in $trees",
      "; give this object in its place to any function of the package.\n", sep = "")
  invisible(x)
}

# ---- what the job functions ask of a tree argument --------------------------

.isPrepared <- function(tree) inherits(tree, "morvathenTree")

# TRUE for one tree: a phylo, or a prepared phylo.
.isOneTree <- function(tree) {
  inherits(tree, "phylo") || (.isPrepared(tree) && isTRUE(tree$single))
}

# The tree argument as the user gave it before preparing it: results keep the
# user's tree, whatever form the call took it in.
.plainTree <- function(tree) {
  if (!.isPrepared(tree)) return(tree)
  if (tree$single) tree$tree else tree$trees
}

# ---- matching a trait's names to the tips -----------------------------------

# The index of one order of tip labels, two functions of the names of a
# trait.  `lookup(nms)` gives, for each tip, the position of its name among
# `nms` when the names are those matched last (the same vector, or an equal
# one), or else when compiled code finds them one to one with the labels (as
# many names as tips, none missing, empty or repeated, every tip among them;
# plain ASCII labels): then the names need no other check.  Otherwise NULL,
# and the caller checks the names and calls `match(nms)`, which matches them
# by R's match() (NULL when some tip has no name or some name is no tip: then
# the caller's full matching words the error).  Both keep what they matched.
# `recall(values, kind)` and `remember(values, kind, result)` keep the last
# trait made of a vector of values (`kind` "tree" for .coreTrait(),
# "sample" for .coreTraitSample()): a call with identical values (names
# included) takes it as it is.
.tipIndex <- function(labels) {
  cache <- new.env(parent = emptyenv())
  cache$names <- NULL
  cache$at <- NULL
  ascii <- .callAllAscii(labels)
  keep <- function(nms, at) {
    cache$names <- nms
    cache$at <- at
    at
  }
  traits <- new.env(parent = emptyenv())
  list(recall = function(values, kind) {
    kept <- traits[[kind]]
    if (!is.null(kept) && identical(values, kept$values)) kept$result
  }, remember = function(values, kind, result) {
    traits[[kind]] <- list(values = values, result = result)
    result
  }, lookup = function(nms) {
    if (!is.null(cache$names) && identical(nms, cache$names)) return(cache$at)
    at <- .callMatchLabels(labels, nms, ascii)
    if (!is.null(at)) keep(nms, at)
  }, match = function(nms) {
    if (length(nms) != length(labels)) return(NULL)
    at <- match(labels, nms)
    if (!anyNA(at)) keep(nms, at)
  })
}
