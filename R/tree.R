# From the user's ape trees to the layout of the numerical core: an integer
# edge matrix in R's 1-based numbering (tips 1..n, root n + 1) whose rows come
# in sibling pairs, the pairs in post-order with the root's pair last; branch
# lengths in the order of those rows.

# The core's layout of one rooted binary ape tree (checked first).
#
# The layout depends on the node numbers only, not on the order in which the
# user's edge matrix lists the branches (random draws on the tree reproduce
# whatever that order): the internal nodes by height (cherries first, the root
# last), nodes of one height in pre-order with the children of a node by
# increasing number, the two rows of a node by child number.  This is ape's
# "pruningwise" order of the edge matrix sorted by parent and child, made in
# linear time by compiled code.
#
# Returns list(edge = integer matrix in the core layout, lengths = numeric,
# nTips = integer, tipLabels = tip labels in core tip order (the tree's own),
# userRow = for each core row, the row of tree$edge it came from, phy = the
# reordered tree).
.coreTree <- function(tree, arg = "tree") {
  if (.isPrepared(tree)) return(tree$sample$trees[[1L]])
  rows <- .checkedLayout(tree, 0L, arg)
  n <- length(tree$tip.label)
  phy <- tree
  attr(phy, "order") <- NULL
  phy$edge <- tree$edge[rows, , drop = FALSE]
  phy$edge.length <- tree$edge.length[rows]
  # (ape leaves a tree with one internal node as it is, without an order)
  if (tree$Nnode > 1L) attr(phy, "order") <- "pruningwise"
  # The core's edge matrix: integer, without dimnames; an ape tree's own
  # (already so) is shared with phy rather than copied.
  edge <- phy$edge
  if (!is.integer(edge)) storage.mode(edge) <- "integer"
  if (!is.null(dimnames(edge))) dimnames(edge) <- NULL
  list(edge = edge, lengths = as.numeric(phy$edge.length), nTips = as.integer(n),
       tipLabels = as.character(tree$tip.label), userRow = rows, phy = phy)
}

# .checkTree(tree, arg), then the rows of tree$edge in one of the core's
# layouts (`order` 0 that of .coreTree(), 1 that of .pairedLayout()).  The
# compiled layout checks the structure of an integer edge matrix in full (the
# node numbers, one branch above every node but the root, two below every
# internal node), so R's checks of it only run to word the error of a tree
# that fails; the errors are those of .checkTree(), in its order.
.checkedLayout <- function(tree, order, arg = "tree") {
  .checkIsPhylo(tree, arg)
  .checkTipCount(tree, arg)
  .checkTipLabels(tree, arg)
  .checkNoRootEdge(tree, arg)
  edge <- tree$edge
  nNode <- tree$Nnode
  rows <- NULL
  if (is.integer(edge) && is.numeric(nNode) && length(nNode) == 1L && !is.na(nNode) &&
      nNode >= 1 && nNode < .Machine$integer.max && nNode == round(nNode)) {
    rows <- .callTreeLayout(edge, length(tree$tip.label), as.integer(nNode), order)
  }
  if (is.null(rows)) {
    .checkNumbering(tree, arg)
    .checkRooted(tree, arg)
    .checkBinary(tree, arg)
    rows <- .layoutRows(tree, order, arg)
  }
  .checkBranchLengths(tree, arg)
  rows
}

# The rows of tree$edge (a checked tree) in one of the core's layouts:
# `order` 0 the layout of .coreTree(), 1 that of .pairedLayout().
.layoutRows <- function(tree, order, arg = "tree") {
  edge <- tree$edge
  if (!is.integer(edge)) storage.mode(edge) <- "integer"
  rows <- .callTreeLayout(edge, length(tree$tip.label), tree$Nnode, order)
  if (is.null(rows)) {
    # The checks pass every numbering but a cycle of nodes away from the root.
    .abort(.q(arg), " is not a tree: some of its nodes are not below the root (node ",
           length(tree$tip.label) + 1L, "); rebuild it with ape, e.g. ",
           "ape::read.tree(text = ape::write.tree(", arg, "))")
  }
  rows
}

# The trees of a sample as a list of phylo: a multiPhylo, a plain list of
# phylo, or one phylo (a sample of one).
.asTreeList <- function(trees, arg = "trees") {
  if (inherits(trees, "phylo")) return(list(trees))
  if (.isPrepared(trees)) return(trees$treeList)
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
# of character, nTips, nTrees, trees = the list of .coreTree() results); that
# of a prepared tree (see prepareTree()) also holds `tipIndex`, the tip index
# of each tree.
# Labels are unique within a tree and the sizes agree (checked before), so a
# tree has the labels of tree 1 when each of its labels is one of them.
.checkSameTips <- function(tipLabels, arg) {
  ref <- tipLabels[[1L]]
  for (i in seq_along(tipLabels)[-1L]) {
    labels <- tipLabels[[i]]
    if (!identical(labels, ref) && anyNA(match(labels, ref))) {
      .abort(.q(arg), " has trees with other tip labels: tree ", i, " and tree 1 differ in ",
             .listSome(setdiff(union(sort(ref), labels), intersect(sort(ref), labels))),
             "; all trees of a sample must have the same tips")
    }
  }
  invisible(NULL)
}

.coreTreeSample <- function(trees, arg = "trees") {
  if (.isPrepared(trees)) return(trees$sample)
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
  .checkSameTips(lapply(cores, `[[`, "tipLabels"), arg)
  m <- nrow(cores[[1L]]$edge)
  nTrees <- length(cores)
  edgeArray <- vapply(cores, `[[`, matrix(0L, m, 2L), "edge")
  dim(edgeArray) <- c(m, 2L, nTrees)
  branchLengthMatrix <- vapply(cores, `[[`, numeric(m), "lengths")
  dim(branchLengthMatrix) <- c(m, nTrees)
  list(edgeArray = edgeArray, edgeArrayDims = as.integer(c(m, 2L, nTrees)),
       branchLengthMatrix = branchLengthMatrix, tipLabels = lapply(cores, `[[`, "tipLabels"),
       nTips = nTips[1L], nTrees = nTrees, trees = cores)
}

# A paired post-order layout of one tree for the likelihood function, made in
# linear time by compiled code: the tree's edge rows grouped by parent, the
# parents in the order in which ape's postorder finishes them (every node
# after the nodes below it, the root last; the children of a node taken in
# the reverse of their order in the edge matrix), the two rows of a parent by
# child number.  The likelihood does not depend on which such order is used;
# the stochastic code keeps the layout of .coreTree().
#
# Returns list(edge, lengths, nTips, tipLabels, userRow).
.pairedLayout <- function(tree, arg = "tree") {
  if (.isPrepared(tree)) return(tree$paired[[1L]])
  rows <- .checkedLayout(tree, 1L, arg)
  n <- length(tree$tip.label)
  edge <- tree$edge[rows, , drop = FALSE]
  storage.mode(edge) <- "integer"
  dimnames(edge) <- NULL
  list(edge = edge, lengths = as.numeric(tree$edge.length)[rows],
       nTips = as.integer(n), tipLabels = as.character(tree$tip.label), userRow = rows)
}
