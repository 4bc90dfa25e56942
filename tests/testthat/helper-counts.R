# An independent reference for the distribution of the number of transitions
# of one kind on a tree: the two-state chain augmented with a counter of that
# kind (counts 0..K, mass that would go beyond K dropped), solved on every
# branch by its forward equations (matrix exponential), and combined at the
# nodes by convolving the children's count distributions.
#
# `tree` a phylo, `x` the tip states named by label (0, 1, NA), `rates`
# c(rate0to1, rate1to0), `root` c(p0, p1).  Returns probabilities of counts
# 0..K ("prior", "posterior" or "joint").
countDistributionR <- function(tree, x, rates, K, type = "0to1", mode = "posterior",
                               root = c(0.5, 0.5)) {
  a <- rates[1]
  b <- rates[2]
  size <- 2L * (K + 1L)
  idx <- function(s, k) s * (K + 1L) + k + 1L  # state s in 0/1, count k in 0..K
  G <- matrix(0, size, size)
  for (k in 0:K) {
    G[idx(0, k), idx(0, k)] <- -a
    G[idx(1, k), idx(1, k)] <- -b
    up <- if (type == "0to1") 1L else 0L
    down <- if (type == "1to0") 1L else 0L
    if (k + up <= K) G[idx(0, k), idx(1, k + up)] <- a
    if (k + down <= K) G[idx(1, k), idx(0, k + down)] <- b
  }
  n <- length(tree$tip.label)
  tree <- ape::reorder.phylo(tree, "postorder")
  states <- unname(x[tree$tip.label])
  if (mode == "prior") states[] <- NA
  L <- vector("list", n + tree$Nnode)  # each a 2 x (K + 1) matrix
  for (i in seq_len(n)) {
    m <- matrix(0, 2, K + 1L)
    if (is.na(states[i])) m[, 1] <- 1 else m[states[i] + 1L, 1] <- 1
    L[[i]] <- m
  }
  convolveRows <- function(p, q) {
    out <- matrix(0, 2, K + 1L)
    for (k in 0:K) for (j in 0:k) out[, k + 1L] <- out[, k + 1L] + p[, j + 1L] * q[, k - j + 1L]
    out
  }
  along <- function(child, t) {
    P <- expm::expm(G * t)
    out <- matrix(0, 2, K + 1L)
    for (s in 0:1) for (k in 0:K) {
      total <- 0
      for (s2 in 0:1) for (j in 0:k) total <- total + P[idx(s, 0), idx(s2, j)] * child[s2 + 1L, k - j + 1L]
      out[s + 1L, k + 1L] <- total
    }
    out
  }
  for (node in unique(tree$edge[, 1])) {
    rows <- which(tree$edge[, 1] == node)
    parts <- lapply(rows, function(r) along(L[[tree$edge[r, 2]]], tree$edge.length[r]))
    L[[node]] <- Reduce(convolveRows, parts)
  }
  joint <- colSums(root * L[[n + 1L]])
  if (mode == "posterior") {
    like <- exp(twoStateLogLik(tree, x, rates, root = root))
    joint <- joint / like
  }
  joint
}
