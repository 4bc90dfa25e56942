# Exact node-state posteriors and per-branch expected changes
# (morvathen_twoStateAncestral) against independent computations.

test_that("node posteriors and log-likelihood equal brute-force enumeration", {
  cases <- list(
    list(n = 5, seed = 3, x = c(0, 1, -1, 1, 0), a = 0.8, b = 1.3, root = c(0.6, 0.4)),
    list(n = 7, seed = 11, x = c(1, 1, 0, -1, -1, 1, 0), a = 2.5, b = 0.2, root = c(2, 3)),
    list(n = 6, seed = 5, x = c(1, 1, 1, 1, 1, 1), a = 0.1, b = 4, root = c(1, 0)),
    list(n = 4, seed = 2, x = c(0, 0, 0, 1), a = 0, b = 0.7, root = c(0.5, 0.5)),
    list(n = 2, seed = 1, x = c(-1, -1), a = 0.3, b = 0.9, root = c(0.2, 0.8))
  )
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    tr <- randomPairedTree(cs$n, cs$seed)
    res <- ancestralCore(tr, cs$x, cs$a, cs$b, cs$root)
    bf <- bruteAncestral(tr, cs$x, cs$a, cs$b, cs$root)
    expect_equal(unname(res$nodeProbs), bf$nodeProbs, tolerance = 1e-13, label = paste("case", k))
    expect_equal(res$logLikelihood, bf$logLikelihood, tolerance = 1e-13)
    expect_equal(res$logLikelihood,
                 .Call("morvathen_twoStatePhyloLogLikelihood", tr$edge, as.integer(cs$x),
                       tr$lengths, cs$a, cs$b, cs$root, PACKAGE = "morvathen"),
                 tolerance = 1e-13)
    # Known tips are exactly 0 or 1.
    known <- which(cs$x >= 0)
    expect_identical(unname(res$nodeProbs[cbind(known, cs$x[known] + 1)]), rep(1, length(known)))
  }
  # The unknown tips of case 2 take their posterior, not (1, 1).
  tr <- randomPairedTree(7, 11)
  res <- ancestralCore(tr, cases[[2]]$x, 2.5, 0.2, c(2, 3))
  expect_true(all(res$nodeProbs[4:5, 2] > 0 & res$nodeProbs[4:5, 2] < 1))
  expect_equal(dimnames(res$nodeProbs)[[2]], c("prob0", "prob1"))
})

test_that("node posteriors agree with ape::ace where ape's recursion is exact", {
  # ape's ace(type = "discrete") weights the root states (1, 1) (so its
  # log-likelihood is ours with root weights (1, 1)), and its rate vector is
  # indexed by index.matrix, row = from-state.  Its default reconstruction
  # divides out the child's message as L_child %*% P instead of P %*% L_child,
  # exact only for a symmetric P: so with "ER" every node must agree, with
  # "ARD" only the root (the other nodes are checked against brute force).
  tr <- randomPairedTree(8, 21)
  x <- c(0, 1, 1, 1, 0, 1, 0, 0)
  xs <- stats::setNames(x, tr$phy$tip.label)
  for (model in c("ER", "ARD")) {
    fit <- suppressWarnings(ape::ace(xs, tr$phy, type = "discrete", model = model))
    im <- fit$index.matrix
    a <- fit$rates[im[1, 2]]
    b <- fit$rates[im[2, 1]]
    res <- ancestralCore(tr, x, a, b, c(1, 1))
    expect_equal(res$logLikelihood, fit$loglik, tolerance = 1e-8)
    internal <- res$nodeProbs[9:15, ]
    if (model == "ER") {
      expect_equal(unname(internal), unname(fit$lik.anc), tolerance = 1e-10)
    } else {
      expect_equal(unname(internal[1, ]), unname(fit$lik.anc[1, ]), tolerance = 1e-10)
      expect_equal(unname(internal), bruteAncestral(tr, x, a, b, c(1, 1))$nodeProbs[9:15, ],
                   tolerance = 1e-13)
    }
  }
})

test_that("endpoint-conditioned expectations match numerical integration in every regime", {
  # Two tips below a root fixed in state xs: each branch's posterior is then
  # exactly E[. | X(0) = xs, X(t) = tip state].  z = (a + b) t spans the
  # series (z < 1), the boundary and the closed forms, with one rate 0.
  tr2 <- function(t) list(edge = matrix(c(3L, 3L, 1L, 2L), 2), lengths = c(t, t / 3), nTips = 2L)
  regimes <- rbind(c(0.7, 1.1, 1e-9), c(0.7, 1.1, 0.2), c(0.4, 0.6, 0.999), c(0.4, 0.6, 1.001),
                   c(2, 0.5, 3), c(0.3, 3, 20), c(0, 1.5, 0.8), c(1.5, 0, 0.8))
  stats <- c("count0to1", "count1to0", "time0", "time1")
  for (g in seq_len(nrow(regimes))) {
    a <- regimes[g, 1]; b <- regimes[g, 2]; t <- regimes[g, 3]
    tr <- tr2(t)
    for (xs in 0:1) for (y1 in 0:1) for (y2 in 0:1) {
      root <- if (xs == 0) c(1, 0) else c(0, 1)
      p <- transProbR(a, b, t)[xs + 1, y1 + 1] * transProbR(a, b, t / 3)[xs + 1, y2 + 1]
      if (p == 0) {
        expect_error(ancestralCore(tr, c(y1, y2), a, b, root), "impossible")
        next
      }
      res <- ancestralCore(tr, c(y1, y2), a, b, root)$edgeExpectations
      ref <- rbind(sapply(stats, function(k) endpointExpectation(a, b, t, xs, y1, k)),
                   sapply(stats, function(k) endpointExpectation(a, b, t / 3, xs, y2, k)))
      expect_equal(unname(res), unname(ref), tolerance = 1e-9,
                   label = sprintf("a=%g b=%g t=%g x=%d y=(%d,%d)", a, b, t, xs, y1, y2))
      expect_equal(res[, "time0"] + res[, "time1"], c(t, t / 3), tolerance = 1e-14)
    }
  }
})

test_that("per-branch expectations equal the brute-force joint times integrated expectations", {
  cases <- list(
    list(n = 6, seed = 7, x = c(0, 1, -1, 1, 0, 1), a = 0.8, b = 1.3, root = c(0.6, 0.4)),
    list(n = 5, seed = 9, x = c(1, 0, 0, -1, 1), a = 3, b = 0, root = c(1, 0)),
    list(n = 5, seed = 4, x = c(1, 1, 0, 1, 0), a = 0.5, b = 0.5, root = c(1, 1), zero = c(2, 5))
  )
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    tr <- randomPairedTree(cs$n, cs$seed)
    if (!is.null(cs$zero)) tr$lengths[cs$zero] <- 0
    res <- ancestralCore(tr, cs$x, cs$a, cs$b, cs$root)$edgeExpectations
    expect_equal(unname(res), unname(bruteEdgeExpectations(tr, cs$x, cs$a, cs$b, cs$root)),
                 tolerance = 1e-9, label = paste("case", k))
    expect_equal(unname(rowSums(res[, 3:4])), tr$lengths, tolerance = 1e-14)
    if (!is.null(cs$zero)) {
      expect_identical(unname(res[cs$zero, ]), matrix(0, length(cs$zero), 4))
    }
  }
})

test_that("sums over branches equal generating-function means of the whole tree", {
  # Small and large (rescaled) trees; the references never condition a branch
  # on its end states (helper-ancestral.R).
  skip_if_not_installed("expm")
  M <- rbind(c(-0.9, 1.3), c(0.4, -1.7)) * 2.3
  expect_equal(expm2(M), expm::expm(M), tolerance = 1e-13)
  for (cs in list(list(n = 9, seed = 13, a = 0.8, b = 1.3, root = c(0.6, 0.4)),
                  list(n = 1500, seed = 17, a = 1.7, b = 2.2, root = c(0.3, 0.7)))) {
    tr <- randomPairedTree(cs$n, cs$seed)
    set.seed(cs$seed)
    x <- sample(c(0L, 1L, -1L), cs$n, replace = TRUE, prob = c(0.45, 0.45, 0.1))
    res <- ancestralCore(tr, x, cs$a, cs$b, cs$root)
    gf <- generatingFunctionMeans(tr, x, cs$a, cs$b, cs$root)
    expect_equal(colSums(res$edgeExpectations), gf, tolerance = 1e-8)
    if (cs$n > 1000) expect_lt(res$logLikelihood, -256 * log(2))  # the rescaled regime
  }
})

test_that("counts on the whole tree have the means of the convolved count distribution", {
  requireEntry("treeConvolve")
  tr <- randomPairedTree(12, 23)
  x <- c(0L, 1L, 1L, -1L, 0L, 1L, 0L, 0L, 1L, 1L, -1L, 0L)
  a <- 0.9; b <- 1.4; root0 <- 0.35
  res <- ancestralCore(tr, x, a, b, c(root0, 1 - root0))
  for (zeroToOne in c(TRUE, FALSE)) {
    logp <- .Call("treeConvolve", tr$edge, tr$lengths, x, a, b, 80L, root0, "posterior",
                  as.integer(zeroToOne), PACKAGE = "morvathen")
    expect_equal(sum(exp(logp)), 1, tolerance = 1e-10)
    expect_equal(sum((0:80) * exp(logp[, 1])),
                 sum(res$edgeExpectations[, if (zeroToOne) 1 else 2]), tolerance = 1e-8)
  }
})

test_that("zero rates and zero-length branches are exact", {
  tr <- randomPairedTree(6, 31)
  # Both rates 0: no change anywhere; every node in the tips' common state.
  res <- ancestralCore(tr, rep(1L, 6), 0, 0, c(0.5, 0.5))
  expect_identical(unname(res$nodeProbs[, 2]), rep(1, 11))
  expect_identical(unname(res$edgeExpectations[, 1:3]), matrix(0, 10, 3))
  expect_identical(unname(res$edgeExpectations[, 4]), tr$lengths)
  expect_equal(res$logLikelihood, log(0.5))
  expect_error(ancestralCore(tr, c(1L, 1L, 0L, 1L, 1L, 1L), 0, 0, c(0.5, 0.5)), "impossible")
  # All branches of length 0: every node has the tips' state.
  z <- tr; z$lengths[] <- 0
  res <- ancestralCore(z, rep(0L, 6), 1, 2, c(0.4, 0.6))
  expect_identical(unname(res$nodeProbs[, 1]), rep(1, 11))
  expect_identical(unname(res$edgeExpectations), matrix(0, 10, 4))
  expect_error(ancestralCore(z, c(0L, 0L, 0L, 1L, 0L, 0L), 1, 2, c(0.4, 0.6)),
               "impossible .* \\(likelihood 0\\)")
})

test_that("10,000 tips give finite, consistent results", {
  tr <- randomPairedTree(10000, 41)
  set.seed(41)
  x <- sample(c(0L, 1L, -1L), 10000, replace = TRUE, prob = c(0.5, 0.4, 0.1))
  a <- 1.2; b <- 0.9; root <- c(0.5, 0.5)
  res <- ancestralCore(tr, x, a, b, root)
  expect_true(is.finite(res$logLikelihood))
  expect_true(all(is.finite(res$nodeProbs)) && all(is.finite(res$edgeExpectations)))
  expect_equal(unname(rowSums(res$nodeProbs)), rep(1, 19999), tolerance = 1e-14)
  expect_true(all(res$edgeExpectations >= 0))
  expect_equal(unname(rowSums(res$edgeExpectations[, 3:4])), tr$lengths, tolerance = 1e-12)
  # Deep and shallow nodes against pruning with the node clamped to state 1.
  P <- function(t) transProbR(a, b, t)
  for (v in c(10001L, tr$edge[1, 1], tr$edge[9997, 1], which(x == -1)[1])) {
    ref <- exp(pruneLogR(tr, x, root, P, clamp = c(v, 1)) - res$logLikelihood)
    expect_equal(unname(res$nodeProbs[v, 2]), ref, tolerance = 1e-10, label = paste("node", v))
  }
})

test_that("bad trees, states, lengths, rates and root weights are R errors", {
  tr <- threeTipTree()
  ok <- list(edge = tr$edge, x = c(0L, 1L, 1L), t = tr$lengths, a = 0.5, b = 0.5, root = c(1, 1))
  call <- function(...) {
    args <- utils::modifyList(ok, list(...))
    .Call("morvathen_twoStateAncestral", args$edge, args$x, args$t, args$a, args$b, args$root,
          PACKAGE = "morvathen")
  }
  bad <- function(rows) { e <- tr$edge; e[rows[, 1:2, drop = FALSE]] <- rows[, 3]; e }
  cases <- list(
    list(list(edge = tr$edge[, 1, drop = FALSE]), "two columns"),
    list(list(edge = tr$edge[1:3, ]), "even number of rows"),
    list(list(x = c(0L, 1L)), "has 4 rows, but a rooted binary tree with 2 tips"),
    list(list(x = 1L, edge = matrix(integer(0), 0, 2), t = numeric(0)), "at least two tips"),
    list(list(edge = bad(cbind(1, 2, 6L))), "edge\\[1, 2\\] = 6 is not a node number"),
    list(list(edge = bad(cbind(3, 2, 0L))), "edge\\[3, 2\\] = 0 is not a node number"),
    list(list(edge = bad(cbind(2, 1, NA))), "edge\\[2, 1\\] is NA"),
    list(list(edge = bad(cbind(2, 1, 4L))), "rows 1 and 2 must share a parent"),
    list(list(edge = bad(cbind(c(1, 2), 1, 3L))), "parent 3, a tip"),
    list(list(edge = tr$edge[c(3, 4, 1, 2), ]), "not in post-order"),
    list(list(edge = bad(cbind(2, 2, 1L))), "node 1 is the child of more than one"),
    list(list(edge = bad(cbind(3, 2, 4L))), "root \\(node 4\\) as a child"),
    list(list(edge = bad(cbind(c(3, 4), 1, 5L))), "more than one pair"),
    list(list(x = c(0L, 2L, 1L)), "tipStates\\[2\\] = 2"),
    list(list(x = c(0L, NA, 1L)), "tipStates\\[2\\] is NA"),
    list(list(t = tr$lengths[1:3]), "branchLengths has 3 elements"),
    list(list(t = c(0.3, -1, 0.5, 0.9)), "branchLengths\\[2\\] = -1"),
    list(list(t = c(0.3, NaN, 0.5, 0.9)), "branchLengths\\[2\\] = nan"),
    list(list(a = -0.1), "rate0to1 = -0.1"),
    list(list(b = Inf), "rate1to0 = inf"),
    list(list(root = c(1, 1, 1)), "two weights"),
    list(list(root = c(-1, 2)), "rootDistribution\\[1\\] = -1"),
    list(list(root = c(0, 0)), "no positive weight"),
    list(list(x = c(0L, 1L, 1L), root = c(1, 0), a = 0), "impossible"),
    list(list(a = c(1, 2)), "expecting a single value"),
    list(list(edge = as.vector(tr$edge)), "not a matrix")
  )
  for (cs in cases) expect_error(do.call(call, cs[[1]]), cs[[2]], ignore.case = TRUE)
  expect_no_error(call())
})

# ---- the R interface: ancestralStates() and its methods ---------------------

ancestralFixture <- function() {
  set.seed(51)
  tree <- ape::rtree(9, br = stats::rexp)  # cladewise rows, not the core's order
  tree$node.label <- paste0("n", 1:8)
  x <- factor(c("absent", "present", "present", "absent", NA, "present", "absent", "absent",
                "present"), levels = c("absent", "present"))
  names(x) <- tree$tip.label
  list(tree = tree, x = x[sample(9)], states = c(0L, 1L, 1L, 0L, -1L, 1L, 0L, 0L, 1L))
}

test_that("ancestralStates gives the exact results by node and in the user's edge order", {
  fx <- ancestralFixture()
  rates <- c(rate1to0 = 0.7, rate0to1 = 1.1)  # taken by name
  anc <- ancestralStates(fx$tree, fx$x, rates, root = c(0.3, 0.7))
  expect_s3_class(anc, "ancestralStates")
  expect_identical(anc$levels, c(state0 = "absent", state1 = "present"))
  expect_identical(anc$nodes$label, c(fx$tree$tip.label, fx$tree$node.label))
  expect_identical(names(anc$branches), c("edge", "parent", "child", "length", "count0to1",
                                          "count1to0", "time0", "time1"))
  expect_identical(as.matrix(anc$branches[, c("parent", "child")]),
                   `dimnames<-`(fx$tree$edge, list(NULL, c("parent", "child"))))
  expect_identical(anc$branches$length, fx$tree$edge.length)

  tr <- pairedTree(fx$tree)
  core <- ancestralCore(tr, fx$states, 1.1, 0.7, c(0.3, 0.7))
  expect_equal(as.matrix(anc$nodes[, c("prob0", "prob1")]), core$nodeProbs,
               ignore_attr = TRUE, tolerance = 1e-15)
  byChild <- core$edgeExpectations[match(fx$tree$edge[, 2], tr$edge[, 2]), ]
  expect_equal(as.matrix(anc$branches[, 5:8]), byChild, ignore_attr = TRUE, tolerance = 1e-15)
  expect_equal(anc$logLik, twoStateLogLik(fx$tree, fx$x, rates, root = c(0.3, 0.7)))
  # The sums over branches are the posterior means of the whole-tree totals.
  skip_if_not_installed("expm")
  expect_equal(anc$totals, generatingFunctionMeans(tr, fx$states, 1.1, 0.7, c(0.3, 0.7)),
               tolerance = 1e-8)
})

test_that("branch sums equal the means of countTransitions' distributions", {
  requireEntry("treeConvolve")
  fx <- ancestralFixture()
  anc <- ancestralStates(fx$tree, fx$x, c(1.1, 0.7), root = "stationary")
  for (type in c("0to1", "1to0")) {
    counts <- countTransitions(fx$tree, fx$x, c(1.1, 0.7), type = type, root = "stationary",
                               maxCount = 80)
    expect_equal(sum(counts$count * counts$probability),
                 anc$totals[[paste0("count", type)]], tolerance = 1e-8)
  }
})

test_that("print, summary and plot show the results", {
  fx <- ancestralFixture()
  anc <- ancestralStates(fx$tree, fx$x, c(1.1, 0.7))
  expect_output(print(anc), "state 0 = \"absent\", state 1 = \"present\"")
  expect_output(print(anc), sprintf("0-to-1 %s", format(anc$totals[["count0to1"]], digits = 4)))
  s <- summary(anc, top = 3, threshold = 0.9)
  expect_identical(sum(s$nodes), 8L)
  expect_identical(s$nodes[["state1"]], sum(anc$nodes$prob1[10:17] >= 0.9))
  total <- anc$branches$count0to1 + anc$branches$count1to0
  expect_identical(s$topBranches$edge, order(-total)[1:3])
  expect_equal(s$treeLength, sum(s$totals[c("time0", "time1")]))
  expect_output(print(s), "Branches with the most expected changes")
  expect_error(summary(anc, threshold = 0.3), "`threshold` must be greater than 0.5")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (changes in c("total", "0to1", "1to0")) {
    expect_invisible(plot(anc, changes = changes))
  }
  expect_invisible(plot(anc, legend = FALSE, tipPieSize = 0, type = "fan"))
  expect_error(plot(anc, stateColors = "red"), "two colours")
})

test_that("ancestralStates rejects bad input with messages naming the argument", {
  fx <- ancestralFixture()
  expect_error(ancestralStates(ape::unroot(fx$tree), fx$x, c(1, 1)), "`tree` is unrooted")
  expect_error(ancestralStates(fx$tree, fx$x, c(1, -1)), "`rates` must be 0 or more")
  expect_error(ancestralStates(fx$tree, fx$x[-1], c(1, 1)), "`x` has no value for 1 tip")
  expect_error(ancestralStates(fx$tree, fx$x, c(1, 1), root = "flat"), "`root` must be")
  z <- fx$tree
  z$edge.length[] <- 0
  expect_error(ancestralStates(z, fx$x, c(1, 1)), "probability 0",
               class = "morvathenInputError")
})

test_that("with the fitzjohn root, node states are marginals of one joint distribution", {
  fx <- ancestralFixture()
  tr <- pairedTree(fx$tree)
  a <- 1.1
  b <- 0.7
  P <- function(t) transProbR(a, b, t)
  rootLik <- function(clamp = NULL) {
    exp(c(pruneLogR(tr, fx$states, c(1, 0), P, clamp), pruneLogR(tr, fx$states, c(0, 1), P, clamp)))
  }
  weights <- rootLik() / sum(rootLik())
  anc <- ancestralStates(fx$tree, fx$x, c(a, b), root = "fitzjohn")
  bf <- bruteAncestral(tr, fx$states, a, b, weights)
  expect_equal(as.matrix(anc$nodes[, c("prob0", "prob1")]), bf$nodeProbs, ignore_attr = TRUE,
               tolerance = 1e-13)
  # Root weights taken anew for every node clamped in a state (the other
  # convention) give other numbers.
  internal <- 10:17
  reweighted <- vapply(internal, function(v) {
    lik <- vapply(0:1, function(k) {
      l <- rootLik(c(v, k))
      sum(l^2) / sum(l)
    }, 0)
    lik[2L] / sum(lik)
  }, 0)
  expect_gt(max(abs(reweighted - bf$nodeProbs[internal, 2L])), 1e-3)
})
