# Tree fixtures in the core's layout: edge rows in sibling pairs, pairs in
# post-order with the root's pair last, tips 1..n, root n + 1.

# The core's layout of an ape tree (rooted, binary).
pairedTree <- function(phy) {
  phy <- ape::reorder.phylo(phy, "pruningwise")
  edge <- phy$edge
  storage.mode(edge) <- "integer"
  list(edge = edge, lengths = as.numeric(phy$edge.length), nTips = length(phy$tip.label),
       phy = phy)
}

# A random binary tree of n tips with exponential branch lengths.
randomPairedTree <- function(n, seed = 1) {
  withr_seed <- .Random.seed_safe()
  on.exit(restoreSeed(withr_seed))
  set.seed(seed)
  phy <- ape::rtree(n, br = stats::rexp)
  pairedTree(phy)
}

# Literal trees with closed-form expectations.
twoTipTree <- function(t1 = 0.4, t2 = 0.7) {
  list(edge = matrix(c(3L, 3L, 1L, 2L), 2), lengths = c(t1, t2), nTips = 2L)
}
threeTipTree <- function(lengths = c(0.3, 0.3, 0.5, 0.9)) {
  list(edge = matrix(c(5L, 5L, 4L, 4L, 1L, 2L, 5L, 3L), 4), lengths = lengths, nTips = 3L)
}

.Random.seed_safe <- function() {
  if (exists(".Random.seed", envir = globalenv())) get(".Random.seed", envir = globalenv()) else NULL
}
restoreSeed <- function(seed) {
  if (is.null(seed)) {
    if (exists(".Random.seed", envir = globalenv())) rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", seed, envir = globalenv())
  }
}

# Checks the pairing and post-order that the core relies on.
isPairedPostorder <- function(edge, nTips) {
  m <- nrow(edge)
  if (m %% 2) return(FALSE)
  done <- logical(max(edge))
  done[seq_len(nTips)] <- TRUE
  for (k in seq(1, m, by = 2)) {
    if (edge[k, 1] != edge[k + 1, 1]) return(FALSE)
    if (!all(done[edge[k:(k + 1), 2]])) return(FALSE)
    done[edge[k, 1]] <- TRUE
  }
  edge[m, 1] == nTips + 1
}
