# Adaptive quadrature over the log rates, and what is read off its nodes.
#
# The integrand lives on phi = (log rate0to1, log rate1to0): f(phi) = the
# likelihood of the tip states times the two gamma prior densities times the
# Jacobian rate0to1 * rate1to0, one such function per tree of a sample.  It is
# smooth (analytic) in phi, so a tensor Clenshaw-Curtis rule of 9 x 9 nodes on
# every rectangle, with the embedded 5 x 5 rule for the error estimate,
# converges fast; rectangles whose estimate is too large are split in four.
# All trees share the rectangles: a rectangle is split when its error is too
# large for any tree.  Every round evaluates the nodes of all new rectangles
# on all trees in one call of the core.

# The 9-node Clenshaw-Curtis rule on [-1, 1], nodes ascending, with the
# 5-node rule on every second node, and the Lagrange basis of the 9 nodes as
# monomial coefficients (column i: the polynomial that is 1 at node i and 0
# at the others, coefficients of t^0 .. t^8).
.cc <- local({
  nodes <- -cos(pi * (0:8) / 8)
  nodes[5L] <- 0
  moments <- function(k) (1 - (-1)^(k + 1)) / (k + 1)
  weightsOf <- function(x) {
    v <- outer(x, seq_along(x) - 1, `^`)
    solve(t(v), moments(seq_along(x) - 1))
  }
  basis <- solve(outer(nodes, 0:8, `^`))
  list(nodes = nodes, weights = weightsOf(nodes), coarse = c(1L, 3L, 5L, 7L, 9L),
       coarseWeights = weightsOf(nodes[c(1L, 3L, 5L, 7L, 9L)]), basis = basis)
})

# The 9 Lagrange basis polynomials at the points s (in [-1, 1]): a
# length(s) x 9 matrix.
.ccBasisAt <- function(s) outer(s, 0:8, `^`) %*% .cc$basis

# Their integrals from -1 to s: length(s) x 9.
.ccPartialAt <- function(s) {
  k <- 0:8
  outer(s, k + 1, `^`) %*% diag(1 / (k + 1)) %*% .cc$basis -
    matrix(((-1)^(k + 1) / (k + 1)) %*% .cc$basis, length(s), 9L, byrow = TRUE)
}

# The 81 nodes of the rectangles (rows of `rects`: lo0, hi0, lo1, hi1), node
# (i, j) of rectangle r at row 81 (r - 1) + 9 (j - 1) + i.
.rectNodes <- function(rects) {
  n <- nrow(rects)
  mid0 <- (rects[, 1L] + rects[, 2L]) / 2
  mid1 <- (rects[, 3L] + rects[, 4L]) / 2
  h0 <- (rects[, 2L] - rects[, 1L]) / 2
  h1 <- (rects[, 4L] - rects[, 3L]) / 2
  x <- .cc$nodes
  i <- rep(seq_len(9L), 9L)
  j <- rep(seq_len(9L), each = 9L)
  phi0 <- rep(mid0, each = 81L) + rep(h0, each = 81L) * x[i]
  phi1 <- rep(mid1, each = 81L) + rep(h1, each = 81L) * x[j]
  # The edges exactly, so that neighbours share their edge nodes.
  phi0[rep(i == 1L, n)] <- rep(rects[, 1L], each = 9L)
  phi0[rep(i == 9L, n)] <- rep(rects[, 2L], each = 9L)
  phi1[rep(j == 1L, n)] <- rep(rects[, 3L], each = 9L)
  phi1[rep(j == 9L, n)] <- rep(rects[, 4L], each = 9L)
  cbind(phi0, phi1)
}

# Per rectangle and tree: the largest log value, and the 9- and 5-node
# estimates of the integrals of f, f * rate0to1 and f * rate1to0, all scaled
# by exp(-largest).  `logf`: 81 n x T.
.rectIntegrals <- function(rects, nodes, logf) {
  n <- nrow(rects)
  nT <- ncol(logf)
  area <- (rects[, 2L] - rects[, 1L]) * (rects[, 4L] - rects[, 3L]) / 4
  w9 <- as.vector(outer(.cc$weights, .cc$weights))
  w5 <- numeric(81L)
  coarse <- outer(.cc$coarse, (.cc$coarse - 1L) * 9L, `+`)
  w5[as.vector(coarse)] <- as.vector(outer(.cc$coarseWeights, .cc$coarseWeights))
  group <- rep(seq_len(n), each = 81L)
  logf[is.na(logf)] <- -Inf
  top <- apply(array(logf, c(81L, n, nT)), c(2L, 3L), max)
  top[!is.finite(top)] <- -Inf
  scaled <- exp(logf - top[group, , drop = FALSE])
  scaled[!is.finite(scaled)] <- 0
  e0 <- exp(nodes[, 1L])
  e1 <- exp(nodes[, 2L])
  sumBy <- function(v) {
    out <- rowsum(v, group, reorder = FALSE)
    out * area
  }
  list(top = top,
       i9 = sumBy(scaled * w9), i5 = sumBy(scaled * w5),
       m09 = sumBy(scaled * (w9 * e0)), m05 = sumBy(scaled * (w5 * e0)),
       m19 = sumBy(scaled * (w9 * e1)), m15 = sumBy(scaled * (w5 * e1)))
}

# Splits rectangles in four.
.splitRects <- function(rects) {
  mid0 <- (rects[, 1L] + rects[, 2L]) / 2
  mid1 <- (rects[, 3L] + rects[, 4L]) / 2
  rbind(cbind(rects[, 1L], mid0, rects[, 3L], mid1), cbind(mid0, rects[, 2L], rects[, 3L], mid1),
        cbind(rects[, 1L], mid0, mid1, rects[, 4L]), cbind(mid0, rects[, 2L], mid1, rects[, 4L]),
        deparse.level = 0)
}

# Adaptive quadrature of exp(logf) over the box (lo0, hi0, lo1, hi1) in
# phi, with initial cuts `cuts0`, `cuts1` (inside the box) on each axis.
# `logf(phi)` takes an m x 2 matrix and returns the m x T matrix of log
# integrands.  Refines until the estimated error of every integral (f, and f
# times each rate), relative to its total and summed over the rectangles, is
# below `tolerance` for every tree, or `maxEvaluations` nodes were used.
#
# Returns list(rects, nodes (81 per rectangle), logf, logZ (per tree),
# error, evaluations, converged).
.adaptiveQuadrature <- function(logf, box, cuts0, cuts1, tolerance, maxEvaluations) {
  edges0 <- sort(unique(c(box[1L], cuts0[cuts0 > box[1L] & cuts0 < box[2L]], box[2L])))
  edges1 <- sort(unique(c(box[3L], cuts1[cuts1 > box[3L] & cuts1 < box[4L]], box[4L])))
  g <- expand.grid(i = seq_len(length(edges0) - 1L), j = seq_len(length(edges1) - 1L))
  rects <- cbind(edges0[g$i], edges0[g$i + 1L], edges1[g$j], edges1[g$j + 1L])
  dimnames(rects) <- NULL
  nodes <- .rectNodes(rects)
  values <- logf(nodes)
  parts <- .rectIntegrals(rects, nodes, values)
  evaluations <- nrow(nodes)
  converged <- FALSE
  repeat {
    # Totals per tree on a common scale.
    ref <- apply(parts$top, 2L, max)
    if (any(!is.finite(ref))) {
      .abort("the tip states of `x` have probability 0 at every rate tried: the posterior ",
             "cannot be integrated")
    }
    scale <- exp(sweep(parts$top, 2L, ref))
    scale[!is.finite(scale)] <- 0
    relErr <- function(a, b) {
      diff <- abs(a - b) * scale
      total <- colSums(a * scale)
      sweep(diff, 2L, pmax(total, .Machine$double.xmin), "/")
    }
    err <- pmax(relErr(parts$i9, parts$i5), relErr(parts$m09, parts$m05),
                relErr(parts$m19, parts$m15))
    err <- apply(err, 1L, max)
    totalErr <- sum(err)
    if (totalErr < tolerance) {
      converged <- TRUE
      break
    }
    if (evaluations >= maxEvaluations) break
    order <- order(err, decreasing = TRUE)
    chosen <- order[cumsum(err[order]) - err[order] < (totalErr - tolerance / 2) / 2 |
                      err[order] > 0.1 * err[order[1L]]]
    chosen <- chosen[seq_len(min(length(chosen),
                                 max(1L, (maxEvaluations - evaluations) %/% 324L)))]
    children <- .splitRects(rects[chosen, , drop = FALSE])
    childNodes <- .rectNodes(children)
    childValues <- logf(childNodes)
    childParts <- .rectIntegrals(children, childNodes, childValues)
    evaluations <- evaluations + nrow(childNodes)
    keepRows <- setdiff(seq_len(nrow(rects)), chosen)
    keepNodes <- as.vector(outer(seq_len(81L), (keepRows - 1L) * 81L, `+`))
    rects <- rbind(rects[keepRows, , drop = FALSE], children)
    nodes <- rbind(nodes[keepNodes, , drop = FALSE], childNodes)
    values <- rbind(values[keepNodes, , drop = FALSE], childValues)
    parts <- Map(function(a, b) rbind(a[keepRows, , drop = FALSE], b), parts, childParts)
  }
  ref <- apply(parts$top, 2L, max)
  logZ <- ref + log(colSums(parts$i9 * exp(sweep(parts$top, 2L, ref))))
  list(rects = rects, nodes = nodes, logf = values, logZ = logZ, error = totalErr,
       evaluations = evaluations, converged = converged)
}

# Per rectangle: the 9 x 9 node values of a density f (81 per rectangle, in
# the order of .rectNodes), to the node masses, the marginal densities along
# each axis at the rectangle's 9 nodes of that axis, and the masses.
.rectMarginals <- function(rects, density) {
  n <- nrow(rects)
  h0 <- (rects[, 2L] - rects[, 1L]) / 2
  h1 <- (rects[, 4L] - rects[, 3L]) / 2
  w <- .cc$weights
  f <- array(density, c(9L, 9L, n))
  g0 <- t(apply(f, 3L, function(m) m %*% w)) * h1   # along axis 0: n x 9
  g1 <- t(apply(f, 3L, function(m) crossprod(m, w))) * h0
  mass <- as.vector(outer(w, w)) * rep(h0 * h1, each = 81L) * density
  list(g0 = matrix(g0, n, 9L), g1 = matrix(g1, n, 9L), mass = mass)
}

# The marginal cdf along one axis at x: rectangles below x count whole, the
# one(s) holding x by the integral of their interpolated marginal.
.marginalCdf <- function(x, lo, hi, g) {
  vapply(x, function(at) {
    below <- hi <= at
    inside <- lo < at & hi > at
    whole <- sum((g[below, , drop = FALSE] %*% .cc$weights) * (hi[below] - lo[below]) / 2)
    if (!any(inside)) return(whole)
    h <- (hi[inside] - lo[inside]) / 2
    s <- (at - (lo[inside] + hi[inside]) / 2) / h
    part <- rowSums(.ccPartialAt(s) * g[inside, , drop = FALSE]) * h
    whole + sum(part)
  }, numeric(1))
}

# The marginal density along one axis at x (per unit of phi).
.marginalDensity <- function(x, lo, hi, g) {
  vapply(x, function(at) {
    inside <- which(lo <= at & hi >= at)
    if (!length(inside)) return(0)
    # On a shared edge take one rectangle per strip of the other axis: the
    # marginal there is a sum over strips, which the rectangles of one edge
    # side cover once.
    inside <- inside[lo[inside] < at | at == min(lo)]
    if (!length(inside)) inside <- which(lo <= at & hi >= at)
    h <- (hi[inside] - lo[inside]) / 2
    s <- (at - (lo[inside] + hi[inside]) / 2) / h
    sum(rowSums(.ccBasisAt(s) * g[inside, , drop = FALSE]))
  }, numeric(1))
}

# Quantiles of the marginal along one axis (phi scale).
.marginalQuantile <- function(p, lo, hi, g) {
  total <- .marginalCdf(max(hi), lo, hi, g)
  vapply(p, function(q) {
    target <- q * total
    f <- function(x) .marginalCdf(x, lo, hi, g) - target
    stats::uniroot(f, c(min(lo), max(hi)), tol = 1e-10)$root
  }, numeric(1))
}

# The joint density at the points (x0, x1) by interpolation on the
# rectangle holding each point.
.jointDensity <- function(x0, x1, rects, density) {
  out <- numeric(length(x0))
  f <- array(density, c(9L, 9L, nrow(rects)))
  todo <- rep(TRUE, length(x0))
  for (r in seq_len(nrow(rects))) {
    inside <- which(todo & x0 >= rects[r, 1L] & x0 <= rects[r, 2L] & x1 >= rects[r, 3L] &
                      x1 <= rects[r, 4L])
    if (!length(inside)) next
    s <- (x0[inside] - (rects[r, 1L] + rects[r, 2L]) / 2) / ((rects[r, 2L] - rects[r, 1L]) / 2)
    t <- (x1[inside] - (rects[r, 3L] + rects[r, 4L]) / 2) / ((rects[r, 4L] - rects[r, 3L]) / 2)
    out[inside] <- rowSums((.ccBasisAt(s) %*% f[, , r]) * .ccBasisAt(t))
    todo[inside] <- FALSE
  }
  pmax(out, 0)
}
