# From the user's ape trees to the layout of the numerical core: an integer
# edge matrix in R's 1-based numbering (tips 1..n, root n + 1) whose rows come
# in sibling pairs, the pairs in post-order with the root's pair last; branch
# lengths in the order of those rows.

# TRUE when the rows of `edge` come in sibling pairs, every pair after the
# pairs of the nodes below it, the root's (n + 1) pair last.
.isPairedPostorder <- function(edge, nTips) {
  m <- nrow(edge)
  if (m < 2L || m %% 2L) return(FALSE)
  done <- logical(max(edge, nTips + 1L))
  done[seq_len(nTips)] <- TRUE
  for (k in seq.int(1L, m, by = 2L)) {
    if (edge[k, 1L] != edge[k + 1L, 1L]) return(FALSE)
    if (!all(done[edge[k:(k + 1L), 2L]]) || done[edge[k, 1L]]) return(FALSE)
    done[edge[k, 1L]] <- TRUE
  }
  edge[m, 1L] == nTips + 1L
}

# The core's layout of one rooted binary ape tree (checked first).
#
# The rows are first sorted by (parent, child) and then put in ape's
# "pruningwise" order, so the layout depends on the node numbers only, not on
# the order in which the user's edge matrix lists the branches: random draws on
# the tree reproduce whatever that order.
#
# Returns list(edge = integer matrix in the core layout, lengths = numeric,
# nTips = integer, tipLabels = tip labels in core tip order (the tree's own),
# userRow = for each core row, the row of tree$edge it came from, phy = the
# reordered tree).
.coreTree <- function(tree, arg = "tree") {
  .checkTree(tree, arg)
  n <- length(tree$tip.label)
  phy <- tree
  attr(phy, "order") <- NULL
  sorted <- order(phy$edge[, 1L], phy$edge[, 2L])
  phy$edge <- phy$edge[sorted, , drop = FALSE]
  phy$edge.length <- phy$edge.length[sorted]
  phy <- ape::reorder.phylo(phy, "pruningwise")
  edge <- phy$edge
  storage.mode(edge) <- "integer"
  dimnames(edge) <- NULL
  if (!.isPairedPostorder(edge, n)) {
    stop("internal error: the reordered edge matrix of ", .q(arg),
         " is not in sibling pairs in post-order", call. = FALSE)
  }
  # Each child hangs from exactly one branch, so the child names the row.
  userRow <- match(edge[, 2L], tree$edge[, 2L])
  list(edge = edge, lengths = as.numeric(phy$edge.length), nTips = as.integer(n),
       tipLabels = as.character(tree$tip.label), userRow = userRow, phy = phy)
}

# The trees of a sample as a list of phylo: a multiPhylo, a plain list of
# phylo, or one phylo (a sample of one).
.asTreeList <- function(trees, arg = "trees") {
  if (inherits(trees, "phylo")) return(list(trees))
  if (inherits(trees, "multiPhylo")) {
    # `[[` restores tip labels that a multiPhylo keeps once for all trees.
    return(lapply(seq_along(trees), function(i) trees[[i]]))
  }
  if (is.list(trees) && length(trees) &&
      all(vapply(trees, inherits, logical(1), what = "phylo"))) {
    return(unname(trees))
  }
  .abort(.q(arg), " must be a tree (\"phylo\") or a sample of trees (\"multiPhylo\", or a ",
         "list of \"phylo\"), not ", .describeClass(trees))
}

# The stacked layout of a tree sample: every tree in the core layout, the
# edge matrices as one integer array of edges x 2 x trees, its extents, and the
# branch lengths as an edges x trees matrix.  All trees must carry the same
# tip labels (each in its own tip order; `tipLabels` holds them per tree).
#
# Returns list(edgeArray, edgeArrayDims, branchLengthMatrix, tipLabels = list
# of character, nTips, nTrees, trees = the list of .coreTree() results).
.coreTreeSample <- function(trees, arg = "trees") {
  treeList <- .asTreeList(trees, arg)
  if (!length(treeList)) .abort(.q(arg), " holds no trees")
  single <- inherits(trees, "phylo")
  cores <- lapply(seq_along(treeList), function(i) {
    .coreTree(treeList[[i]], if (single) arg else paste0(arg, "[[", i, "]]"))
  })
  nTips <- vapply(cores, `[[`, integer(1), "nTips")
  if (any(nTips != nTips[1L])) {
    bad <- which(nTips != nTips[1L])[1L]
    .abort(.q(arg), " mixes trees of different sizes (", nTips[1L], " tips in tree 1, ",
           nTips[bad], " in tree ", bad, "): all trees of a sample must have the same tips")
  }
  ref <- sort(cores[[1L]]$tipLabels)
  for (i in seq_along(cores)[-1L]) {
    if (!identical(sort(cores[[i]]$tipLabels), ref)) {
      .abort(.q(arg), " has trees with other tip labels: tree ", i, " and tree 1 differ in ",
             .listSome(setdiff(union(ref, cores[[i]]$tipLabels),
                               intersect(ref, cores[[i]]$tipLabels))),
             "; all trees of a sample must have the same tips")
    }
  }
  m <- nrow(cores[[1L]]$edge)
  nTrees <- length(cores)
  edgeArray <- array(unlist(lapply(cores, `[[`, "edge"), use.names = FALSE), c(m, 2L, nTrees))
  storage.mode(edgeArray) <- "integer"
  branchLengthMatrix <- matrix(unlist(lapply(cores, `[[`, "lengths"), use.names = FALSE),
                               m, nTrees)
  list(edgeArray = edgeArray, edgeArrayDims = as.integer(c(m, 2L, nTrees)),
       branchLengthMatrix = branchLengthMatrix, tipLabels = lapply(cores, `[[`, "tipLabels"),
       nTips = nTips[1L], nTrees = nTrees, trees = cores)
}

# A paired post-order layout of one tree for the likelihood function, made in
# linear time: the tree's edge rows grouped by parent, the parents in the
# order in which ape's postorder finishes them (every node after the nodes
# below it, the root last), the two rows of a parent by child number.  The
# likelihood does not depend on which such order is used; the stochastic
# code keeps the layout of .coreTree().
#
# Returns list(edge, lengths, nTips, tipLabels, userRow).
.pairedLayout <- function(tree, arg = "tree") {
  .checkTree(tree, arg)
  n <- length(tree$tip.label)
  edge <- tree$edge
  storage.mode(edge) <- "integer"
  dimnames(edge) <- NULL
  plain <- tree
  attr(plain, "order") <- NULL
  post <- ape::reorder.phylo(plain, "postorder", index.only = TRUE)
  finished <- integer(n + tree$Nnode)
  finished[edge[post, 1L]] <- seq_along(post)
  rows <- order(finished[edge[, 1L]], edge[, 2L])
  list(edge = edge[rows, , drop = FALSE], lengths = as.numeric(tree$edge.length)[rows],
       nTips = as.integer(n), tipLabels = as.character(tree$tip.label), userRow = rows)
}
