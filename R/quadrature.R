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

# The log of a gamma(shape, rate) density of log(rate) at phi.
.logPriorAxis <- function(phi, shape, rate) {
  shape * log(rate) - lgamma(shape) + shape * phi - rate * exp(phi)
}

# The log of the gamma(shape, rate) mass between exp(lo) and exp(hi), from
# whichever tail keeps the difference accurate (both ends near 1 for a shape
# near 0, both near 0 far in the upper tail).
.logGammaMass <- function(lo, hi, shape, rate) {
  lowerLo <- stats::pgamma(exp(lo), shape, rate, log.p = TRUE)
  lowerHi <- stats::pgamma(exp(hi), shape, rate, log.p = TRUE)
  upperLo <- stats::pgamma(exp(lo), shape, rate, lower.tail = FALSE, log.p = TRUE)
  upperHi <- stats::pgamma(exp(hi), shape, rate, lower.tail = FALSE, log.p = TRUE)
  fromLower <- lowerHi + log1p(-exp(pmin(lowerLo - lowerHi, 0)))
  fromUpper <- upperLo + log1p(-exp(pmin(upperHi - upperLo, 0)))
  ifelse(lowerHi < log(0.5), fromLower, fromUpper)
}

# log(sum(exp(v) * w)) over the rows of each column, -Inf for a column of
# -Inf.
.logSumCols <- function(v, w) {
  top <- apply(v, 2L, max)
  top[!is.finite(top)] <- 0
  log(colSums(exp(sweep(v, 2L, top)) * w)) + top
}

# The node weights of the rectangles (81 per rectangle, in the order of
# .rectNodes), for the 9- and the 5-node rule, such that sum(f * weight) is
# the integral of the integrand f over the rectangle and, for rectangles on
# the box's lower edges, over the strip of smaller rates beside them.
#
# Two things enter besides the Clenshaw-Curtis weights.  First, the prior is
# integrated exactly: the prior is a product of one gamma per axis, so the
# rule's estimate of each axis's prior mass on the rectangle is known, and
# the weights are scaled by exact mass / estimate on each axis.  The rule
# then integrates the likelihood against the prior, exact wherever the
# likelihood is constant, whatever the prior's shape.  Second, the strips:
# below the box's lower bound c0 = exp(lo0) of rate0to1 the likelihood is
# that at c0 (at the floor of -700 it is the likelihood at rate 0 to
# double precision), so the strip beside a rectangle on that edge holds
# G0(c0) / p0(lo0) times the 1-D integral of f along the edge, with G0 the
# prior's cdf and p0 its density in log rate; likewise below lo1, and the
# corner below both holds G0(c0) G1(c1) L(c0, c1), times `corner` where the
# likelihood in the corner is not that at (c0, c1) (a root distribution that
# follows the ratio of the rates, see .cornerScale()).
#
# Returns list(w9 (node weights of the 9 x 9 rule), w59, w95 (of the rules
# with the 5 nodes on axis 0, on axis 1: the error estimates along each
# axis), u0, u1 (9 x n: the 9-node weights of each axis, scaled), ratio0, ratio1 (the 9-node scalings
# per rectangle and axis), strip0, strip1 (per rectangle: the factor of the
# strip below lo0 along a rectangle on that edge, 0 elsewhere; likewise
# below lo1), corner (the corner's factor, nonzero on the corner rectangle
# only)).
.rectWeights <- function(rects, box, prior, corner = 1) {
  n <- nrow(rects)
  h0 <- (rects[, 2L] - rects[, 1L]) / 2
  h1 <- (rects[, 4L] - rects[, 3L]) / 2
  x <- .cc$nodes
  node0 <- outer(x, h0) + rep((rects[, 1L] + rects[, 2L]) / 2, each = 9L)
  node1 <- outer(x, h1) + rep((rects[, 3L] + rects[, 4L]) / 2, each = 9L)
  node0[1L, ] <- rects[, 1L]
  node0[9L, ] <- rects[, 2L]
  node1[1L, ] <- rects[, 3L]
  node1[9L, ] <- rects[, 4L]
  coarse <- .cc$coarse
  w5full <- numeric(9L)
  w5full[coarse] <- .cc$coarseWeights
  ratios <- function(nodes, h, lo, hi, shape, rate) {
    lp <- .logPriorAxis(nodes, shape, rate)
    exact <- .logGammaMass(lo, hi, shape, rate)
    r9 <- exp(exact - .logSumCols(lp, .cc$weights) - log(h))
    r5 <- exp(exact - .logSumCols(lp[coarse, , drop = FALSE], .cc$coarseWeights) - log(h))
    # A rule that sees no prior mass at all (underflow) keeps its weights.
    r9[!is.finite(r9) | r9 <= 0] <- 1
    r5[!is.finite(r5) | r5 <= 0] <- 1
    list(r9 = r9, r5 = r5)
  }
  a0 <- ratios(node0, h0, rects[, 1L], rects[, 2L], prior[[1L]], prior[[2L]])
  a1 <- ratios(node1, h1, rects[, 3L], rects[, 4L], prior[[3L]], prior[[4L]])
  # The 1-D weights of each axis per rectangle (9 x n), for both rules.
  u0 <- outer(.cc$weights, h0 * a0$r9)
  u1 <- outer(.cc$weights, h1 * a1$r9)
  v0 <- outer(w5full, h0 * a0$r5)
  v1 <- outer(w5full, h1 * a1$r5)
  stripFactor <- function(lo, shape, rate) {
    exp(stats::pgamma(exp(lo), shape, rate, log.p = TRUE) - .logPriorAxis(lo, shape, rate))
  }
  f0 <- stripFactor(box[1L], prior[[1L]], prior[[2L]])
  f1 <- stripFactor(box[3L], prior[[3L]], prior[[4L]])
  strip0 <- ifelse(rects[, 1L] == box[1L], f0, 0)
  strip1 <- ifelse(rects[, 3L] == box[3L], f1, 0)
  corner <- ifelse(rects[, 1L] == box[1L] & rects[, 3L] == box[3L], f0 * f1 * corner, 0)
  base <- 81L * (seq_len(n) - 1L)
  i <- rep(seq_len(9L), 9L)
  j <- rep(seq_len(9L), each = 9L)
  edge0 <- as.vector(outer(9L * (0:8) + 1L, base, `+`))
  edge1 <- as.vector(outer(1:9, base, `+`))
  # The weights of the product of the rules a0 (axis 0) and a1 (axis 1),
  # each 9 x n: the strip below lo0 on the nodes (1, j) of the rectangles on
  # that edge, integrated along axis 1 by a1; the strip below lo1 on the
  # nodes (i, 1); the corner on node (1, 1).
  combine <- function(a0, a1) {
    w <- as.vector(a0[i, , drop = FALSE] * a1[j, , drop = FALSE])
    w[edge0] <- w[edge0] + as.vector(sweep(a1, 2L, strip0, `*`))
    w[edge1] <- w[edge1] + as.vector(sweep(a0, 2L, strip1, `*`))
    w[base + 1L] <- w[base + 1L] + corner
    w
  }
  list(w9 = combine(u0, u1), w59 = combine(v0, u1), w95 = combine(u0, v1), u0 = u0, u1 = u1,
       ratio0 = a0$r9, ratio1 = a1$r9, strip0 = strip0, strip1 = strip1, corner = corner)
}

# Per rectangle and tree: the largest log value, and the estimates of the
# integrals of f, f * rate0to1 and f * rate1to0 (with the strips beside the
# rectangle, see .rectWeights()) by the 9 x 9 rule and by the rules with 5
# nodes on one axis, all scaled by exp(-largest).  `logf`: 81 n x T.
.rectIntegrals <- function(rects, nodes, logf, box, prior, corner = 1) {
  n <- nrow(rects)
  nT <- ncol(logf)
  weights <- .rectWeights(rects, box, prior, corner)
  group <- rep(seq_len(n), each = 81L)
  logf[is.na(logf)] <- -Inf
  top <- apply(array(logf, c(81L, n, nT)), c(2L, 3L), max)
  top[!is.finite(top)] <- -Inf
  scaled <- exp(logf - top[group, , drop = FALSE])
  scaled[!is.finite(scaled)] <- 0
  e0 <- exp(nodes[, 1L])
  e1 <- exp(nodes[, 2L])
  sumBy <- function(w) rowsum(scaled * w, group, reorder = FALSE)
  out <- list(top = top)
  for (rule in c("9", "59", "95")) {
    w <- weights[[paste0("w", rule)]]
    out[[paste0("i", rule)]] <- sumBy(w)
    out[[paste0("m0", rule)]] <- sumBy(w * e0)
    out[[paste0("m1", rule)]] <- sumBy(w * e1)
  }
  out
}

# Splits rectangles in two along axis 0 (`along` 1), along axis 1 (2), or in
# four (3).
.splitRects <- function(rects, along) {
  mid0 <- (rects[, 1L] + rects[, 2L]) / 2
  mid1 <- (rects[, 3L] + rects[, 4L]) / 2
  a <- along == 1L
  b <- along == 2L
  c4 <- along == 3L
  rbind(cbind(rects[a, 1L], mid0[a], rects[a, 3L], rects[a, 4L]),
        cbind(mid0[a], rects[a, 2L], rects[a, 3L], rects[a, 4L]),
        cbind(rects[b, 1L], rects[b, 2L], rects[b, 3L], mid1[b]),
        cbind(rects[b, 1L], rects[b, 2L], mid1[b], rects[b, 4L]),
        cbind(rects[c4, 1L], mid0[c4], rects[c4, 3L], mid1[c4]),
        cbind(mid0[c4], rects[c4, 2L], rects[c4, 3L], mid1[c4]),
        cbind(rects[c4, 1L], mid0[c4], mid1[c4], rects[c4, 4L]),
        cbind(mid0[c4], rects[c4, 2L], mid1[c4], rects[c4, 4L]),
        deparse.level = 0)
}

# Adaptive quadrature of exp(logf) over the box (lo0, hi0, lo1, hi1) in
# phi, from the rectangles `rects` (rows lo0, hi0, lo1, hi1) that tile it.
# `logf(phi)` takes an m x 2 matrix and returns the m x T matrix of log
# integrands; `corner` as in .rectWeights().  Refines until the estimated
# error of every integral (f, and with `moments` f times each rate),
# relative to its total and summed over the rectangles, is below `tolerance`
# for every tree, or `maxEvaluations` nodes were used.
#
# Returns list(rects, nodes (81 per rectangle), logf, logZ (per tree),
# error, evaluations, converged).
.adaptiveQuadrature <- function(logf, box, prior, rects, tolerance, maxEvaluations,
                                corner = 1, moments = TRUE) {
  dimnames(rects) <- NULL
  nodes <- .rectNodes(rects)
  values <- logf(nodes)
  parts <- .rectIntegrals(rects, nodes, values, box, prior, corner)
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
    # The error along each axis: the 9 x 9 rule against the one with 5
    # nodes on that axis.
    along <- function(rule) {
      e <- relErr(parts$i9, parts[[paste0("i", rule)]])
      if (moments) {
        e <- pmax(e, relErr(parts$m09, parts[[paste0("m0", rule)]]),
                  relErr(parts$m19, parts[[paste0("m1", rule)]]))
      }
      apply(e, 1L, max)
    }
    err0 <- along("59")
    err1 <- along("95")
    err <- err0 + err1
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
    # Split across the axis that carries the error, or both when neither
    # dominates: a ridge along one axis is not cut along its length.
    direction <- ifelse(err0[chosen] > 8 * err1[chosen], 1L,
                        ifelse(err1[chosen] > 8 * err0[chosen], 2L, 3L))
    children <- .splitRects(rects[chosen, , drop = FALSE], direction)
    childNodes <- .rectNodes(children)
    childValues <- logf(childNodes)
    childParts <- .rectIntegrals(children, childNodes, childValues, box, prior, corner)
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
       evaluations = evaluations, converged = converged, corner = corner)
}

# Per rectangle: from the 9 x 9 node values of a density f (81 per
# rectangle, in the order of .rectNodes), the node masses (strips included),
# the marginal densities along each axis at the rectangle's 9 nodes of that
# axis (per unit of log rate; a rectangle on the lower edge of the other axis
# carries the strip below it too), and the masses of the strips below each
# axis's lower bound: `below` = c(mass with rate0to1 below the box, mass with
# rate1to0 below it), the corner counted in both.
.rectMarginals <- function(rects, density, box, prior, corner = 1) {
  n <- nrow(rects)
  wt <- .rectWeights(rects, box, prior, corner)
  f <- array(density, c(9L, 9L, n))
  g0 <- t(vapply(seq_len(n), function(r) {
    as.vector(f[, , r] %*% wt$u1[, r] + wt$strip1[r] * f[, 1L, r]) * wt$ratio0[r]
  }, numeric(9L)))
  g1 <- t(vapply(seq_len(n), function(r) {
    as.vector(crossprod(f[, , r], wt$u0[, r]) + wt$strip0[r] * f[1L, , r]) * wt$ratio1[r]
  }, numeric(9L)))
  edge0 <- vapply(seq_len(n), function(r) sum(f[1L, , r] * wt$u1[, r]), 0)
  edge1 <- vapply(seq_len(n), function(r) sum(f[, 1L, r] * wt$u0[, r]), 0)
  corner <- sum(wt$corner * f[1L, 1L, ])
  below <- c(sum(wt$strip0 * edge0) + corner, sum(wt$strip1 * edge1) + corner)
  list(g0 = matrix(g0, n, 9L), g1 = matrix(g1, n, 9L), mass = wt$w9 * density, below = below)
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

# One axis of a result's quadrature (k = 1 for rate0to1, 2 for rate1to0):
# the rectangles' extents along it, their marginal densities, the mass of the
# strip below the box, the box's lower bound and the axis's prior.
.axisOf <- function(q, k) {
  list(lo = q$rects[, 2L * k - 1L], hi = q$rects[, 2L * k], g = if (k == 1L) q$g0 else q$g1,
       below = if (is.null(q$below)) 0 else q$below[k], floor = q$box[2L * k - 1L],
       shape = q$prior[[2L * k - 1L]], rate = q$prior[[2L * k]])
}

# The marginal cdf of the log rate along an axis (.axisOf()) at x: below the
# box's lower bound the strip's mass spread as the prior is there (the
# likelihood does not change inside the strip), then the rectangles.
.axisCdf <- function(x, axis) {
  inBox <- .marginalCdf(pmax(x, axis$floor), axis$lo, axis$hi, axis$g)
  total <- axis$below + .marginalCdf(max(axis$hi), axis$lo, axis$hi, axis$g)
  logFloor <- stats::pgamma(exp(axis$floor), axis$shape, axis$rate, log.p = TRUE)
  share <- exp(pmin(stats::pgamma(exp(pmin(x, axis$floor)), axis$shape, axis$rate,
                                  log.p = TRUE) - logFloor, 0))
  (axis$below * ifelse(x >= axis$floor, 1, share) + inBox) / total
}

# Quantiles of the log rate along an axis.  A quantile inside the strip
# below the box is that of the prior restricted to the strip (on the log
# scale, since it may lie far below the smallest double).
.axisQuantile <- function(p, axis) {
  boxTotal <- .marginalCdf(max(axis$hi), axis$lo, axis$hi, axis$g)
  total <- axis$below + boxTotal
  atom <- axis$below / total
  logFloor <- stats::pgamma(exp(axis$floor), axis$shape, axis$rate, log.p = TRUE)
  vapply(p, function(q) {
    if (q < atom) {
      u <- log(q / atom) + logFloor
      at <- stats::qgamma(u, axis$shape, axis$rate, log.p = TRUE)
      # Far below the doubles: the leading term of the gamma cdf near 0.
      return(if (at > 0) log(at) else (u + lgamma(axis$shape + 1)) / axis$shape - log(axis$rate))
    }
    target <- (q - atom) * total
    f <- function(x) .marginalCdf(x, axis$lo, axis$hi, axis$g) - target
    stats::uniroot(f, c(min(axis$lo), max(axis$hi)), tol = 1e-10)$root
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
