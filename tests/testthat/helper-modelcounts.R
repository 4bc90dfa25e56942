# Independent reference for count distributions under a chain of k states:
# the chain augmented with a counter of the marked changes, states (count
# 0..K, state), solved on every branch by the matrix exponential of its
# k (K + 1) x k (K + 1) generator, the counts of sibling subtrees convolved at
# the nodes.  A marked change out of count K leaves the truncated chain, so
# the probabilities of the counts 0..K are exact.  Returns the joint
# probabilities of the counts 0..K and the tip rows.
augmentedCounts <- function(tree, tipRows, Q, marked, rootWeights, K, counted = NULL) {
  k <- nrow(Q)
  D <- Q * marked
  A <- matrix(0, k * (K + 1), k * (K + 1))
  for (cc in 0:K) {
    i <- cc * k + 1:k
    A[i, i] <- Q - D
    if (cc < K) A[i, i + k] <- D
  }
  lambda <- max(-diag(A))
  shifted <- A + lambda * diag(nrow(A))
  n <- length(tree$tip.label)
  below <- vector("list", n + tree$Nnode)
  for (t in seq_len(n)) below[[t]] <- cbind(tipRows[t, ], matrix(0, k, K))
  for (e in ape::postorder(tree)) {
    len <- tree$edge.length[e]
    P <- exp(-lambda * len) * expm::expm(shifted * len, method = "Higham08")
    blocks <- lapply(0:K, function(c) P[1:k, c * k + 1:k, drop = FALSE])
    if (!is.null(counted) && !counted[e]) {
      blocks <- c(list(expm::expm(Q * len)), rep(list(matrix(0, k, k)), K))
    }
    child <- below[[tree$edge[e, 2L]]]
    up <- matrix(0, k, K + 1)
    for (cc in 0:K) for (j in 0:cc) up[, cc + 1] <- up[, cc + 1] + blocks[[j + 1]] %*% child[, cc - j + 1]
    p <- tree$edge[e, 1L]
    if (is.null(below[[p]])) {
      below[[p]] <- up
    } else {
      both <- matrix(0, k, K + 1)
      for (cc in 0:K) for (j in 0:cc) both[, cc + 1] <- both[, cc + 1] + below[[p]][, j + 1] * up[, cc - j + 1]
      below[[p]] <- both
    }
  }
  drop(rootWeights %*% below[[n + 1L]])
}

# Tip rows over a model's states from the trait values, read off the state
# names ("value class" or "x|y"); NA allows every value.
tipRowsByName <- function(states, traits, pair) {
  shown <- if (pair) do.call(rbind, strsplit(states, "|", fixed = TRUE)) else
    matrix(sub(" .*", "", states), ncol = 1L)
  rows <- matrix(1, length(traits[[1L]]), length(states))
  for (t in seq_along(traits)) {
    v <- as.character(traits[[t]])
    rows <- rows * outer(v, shown[, t], function(a, b) is.na(a) | a == b)
  }
  rows
}
