# Node states and mappings of hidden-rate and trait-pair fits, against brute
# force over every node's state with the matrix exponential, and against
# the exact expected counts (the derivative of the likelihood in a counter).

expmRef <- morvathen:::.expmPade

# A fit (the data and model) on `tree`, with its rates replaced afterwards.
markovFitOf <- function(kind, tree, x, y, model, root, ...) {
  suppressWarnings(if (kind == "hidden") {
    fitHiddenRates(tree, x, model = model, root = root, starts = 1, ...)
  } else {
    fitTraitPair(tree, x, y, model = model, root = root, starts = 1)
  })
}

# Every node's state (tips too) enumerated: the joint weight of each
# configuration; `rootWeights` a function of the root's conditional
# likelihoods.
bruteJoint <- function(tree, tipRows, Q, rootWeights) {
  k <- nrow(Q)
  n <- length(tree$tip.label)
  nodes <- n + tree$Nnode
  conf <- as.matrix(expand.grid(rep(list(seq_len(k)), nodes)))
  below <- rep(1, nrow(conf))
  for (e in seq_len(nrow(tree$edge))) {
    P <- expmRef(Q * tree$edge.length[e])
    below <- below * P[cbind(conf[, tree$edge[e, 1L]], conf[, tree$edge[e, 2L]])]
  }
  for (i in seq_len(n)) below <- below * tipRows[tree$tip.label[i], conf[, i]]
  top <- vapply(seq_len(k), function(s) sum(below[conf[, n + 1L] == s]), numeric(1))
  w <- rootWeights(top)
  list(conf = conf, joint = below * w[conf[, n + 1L]], top = top)
}

stationaryRef <- function(Q) {
  A <- t(Q)
  A[nrow(A), ] <- 1
  solve(A, c(numeric(nrow(A) - 1L), 1))
}

test_that("node states of hidden-rate and pair fits equal brute-force enumeration", {
  set.seed(31)
  tree <- ape::rtree(4)
  x <- setNames(c("a", "b", NA, "b"), tree$tip.label)
  y <- setNames(c("u", "u", "v", "v"), tree$tip.label)
  cases <- list(
    list(kind = "hidden", model = "ARD", root = "equal", args = list(rateClasses = 2)),
    list(kind = "hidden", model = "ER", root = "stationary",
         args = list(rateClasses = 3, switching = "free")),
    list(kind = "pair", model = "dependent", root = "fitzjohn", args = list()),
    list(kind = "pair", model = "x depends on y", root = c(0.1, 0.2, 0.3, 0.4), args = list()))
  for (cs in cases) {
    fit <- do.call(markovFitOf, c(list(cs$kind, tree, x, y, cs$model, cs$root), cs$args))
    rates <- stats::runif(length(coef(fit)), 0.2, 2)
    anc <- ancestralStates(fit, rates = rates)
    Q <- morvathen:::.qFromIndex(fit$index, rates)
    weights <- switch(if (is.numeric(cs$root)) "given" else cs$root,
                      equal = function(top) rep(1 / nrow(Q), nrow(Q)),
                      stationary = function(top) stationaryRef(Q),
                      fitzjohn = function(top) top / sum(top),
                      given = function(top) cs$root / sum(cs$root))
    b <- bruteJoint(tree, fit$data$tipRows, Q, weights)
    marg <- t(vapply(seq_len(ncol(b$conf)), function(v) {
      vapply(seq_len(nrow(Q)), function(s) sum(b$joint[b$conf[, v] == s]), numeric(1))
    }, numeric(nrow(Q)))) / sum(b$joint)
    label <- paste(cs$kind, cs$model, cs$root[1])
    expect_equal(unname(anc$probabilities), marg, tolerance = 1e-10, label = label)
    expect_equal(anc$logLik, log(sum(b$joint)), tolerance = 1e-10, label = label)
    expect_identical(colnames(anc$probabilities), fit$states)
    # the observed traits' and the classes' probabilities are sums over states
    shows <- fit$data$shows
    for (t in seq_len(ncol(shows))) {
      expect_equal(unname(anc$trait[[t]]), cbind(rowSums(marg[, shows[, t] == 0L]),
                                                 rowSums(marg[, shows[, t] == 1L])),
                   tolerance = 1e-10, label = label)
    }
    if (cs$kind == "hidden") {
      nc <- cs$args$rateClasses
      expect_equal(unname(anc$classes),
                   sapply(seq_len(nc), function(c) rowSums(marg[, 2 * c - 1:0])),
                   tolerance = 1e-10, label = label)
    }
  }
  # the fit's own rates by default
  expect_equal(ancestralStates(fit)$probabilities,
               ancestralStates(fit, rates = coef(fit))$probabilities)
})

# The exact posterior mean number of changes from state i to j on the tree:
# d/dz log L at z = 1, the rate of i -> j multiplied by z in the off-diagonal
# part only (a counter on those changes), the root weights held.
exactCount <- function(tree, tipRows, Q, w, i, j) {
  logL <- function(z) {
    G <- Q
    G[i, j] <- Q[i, j] * z
    po <- ape::reorder.phylo(tree, "postorder")
    L <- matrix(1, length(tree$tip.label) + tree$Nnode, nrow(Q))
    L[seq_along(tree$tip.label), ] <- tipRows[tree$tip.label, ]
    for (e in seq_len(nrow(po$edge))) {
      L[po$edge[e, 1L], ] <- L[po$edge[e, 1L], ] *
        drop(expmRef(G * po$edge.length[e]) %*% L[po$edge[e, 2L], ])
    }
    log(sum(w * L[length(tree$tip.label) + 1L, ]))
  }
  h <- 1e-5
  (logL(1 + h) - logL(1 - h)) / (2 * h)
}

test_that("mappings match the exact node states and expected changes, as phytools reads them", {
  set.seed(7)
  tree <- ape::rtree(6)
  x <- setNames(c("a", "a", "b", "b", "a", "b"), tree$tip.label)
  y <- setNames(c("u", "v", "v", "u", "u", "v"), tree$tip.label)
  cases <- list(list(kind = "pair", model = "dependent", root = "equal", args = list()),
                list(kind = "hidden", model = "ARD", root = "stationary",
                     args = list(rateClasses = 2)))
  nsim <- 800
  for (cs in cases) {
    fit <- do.call(markovFitOf, c(list(cs$kind, tree, x, y, cs$model, cs$root), cs$args))
    rates <- stats::runif(length(coef(fit)), 0.3, 1.5)
    set.seed(11)
    maps <- simulateMappings(fit, nsim = nsim, rates = rates)
    stats <- attr(maps, "statistics")
    label <- paste(cs$kind, cs$model)
    Q <- morvathen:::.qFromIndex(fit$index, rates)
    w <- attr(maps, "rootDistribution")
    cells <- which(fit$index > 0, arr.ind = TRUE)
    z <- apply(cells, 1L, function(cell) {
      col <- stats[[paste0(fit$states[cell[1L]], "->", fit$states[cell[2L]])]]
      exact <- exactCount(tree, fit$data$tipRows, Q, w, cell[1L], cell[2L])
      (mean(col) - exact) / (stats::sd(col) / sqrt(nsim) + 1e-12)
    })
    expect_lt(max(abs(z)), 4, label = label)
    # node states against the exact marginals, node by node (chi-square)
    anc <- ancestralStates(fit, rates = rates)
    n <- length(tree$tip.label)
    p <- vapply((n + 1L):(n + tree$Nnode), function(v) {
      drawn <- vapply(maps, function(m) {
        e <- match(v, m$edge[, 1L])
        names(m$maps[[e]])[1L]
      }, "")
      prob <- anc$probabilities[v, ]
      keep <- prob > 1e-12
      obs <- table(factor(drawn, levels = fit$states))[keep]
      if (sum(keep) < 2L) return(1)
      suppressWarnings(stats::chisq.test(obs, p = prob[keep] / sum(prob[keep]))$p.value)
    }, numeric(1))
    expect_gt(min(p), 1e-3 / length(p), label = label)
    # every history covers its branch; the times add up to the tree length
    m1 <- maps[[1L]]
    expect_s3_class(maps, "multiSimmap")
    expect_equal(vapply(m1$maps, sum, 0), tree$edge.length, tolerance = 1e-12)
    expect_equal(unname(rowSums(m1$mapped.edge)), tree$edge.length, tolerance = 1e-12)
    expect_true(all(unlist(lapply(m1$maps, names)) %in% fit$states))
    times <- as.matrix(stats[, startsWith(names(stats), "time ")])
    expect_equal(unname(rowSums(times)), rep(sum(tree$edge.length), nsim), tolerance = 1e-9)
    # the tips end in a state their data allow
    tipEnd <- vapply(seq_len(n), function(i) {
      mp <- m1$maps[[match(i, m1$edge[, 2L])]]
      names(mp)[length(mp)]
    }, "")
    expect_true(all(fit$data$tipRows[cbind(tree$tip.label, tipEnd)] > 0), label = label)
    if (requireNamespace("phytools", quietly = TRUE)) {
      counted <- phytools::countSimmap(maps)$Tr
      expect_equal(unname(counted[, "N"]), unname(rowSums(stats[, !startsWith(names(stats),
                                                                              "time ")])))
      expect_no_error(utils::capture.output(phytools::describe.simmap(maps)))
    }
  }
  # the same seed, the same mappings; histories = FALSE gives their statistics
  set.seed(3)
  a <- simulateMappings(fit, nsim = 3)
  set.seed(3)
  b <- simulateMappings(fit, nsim = 3, histories = FALSE)
  expect_identical(attr(a, "statistics"), b)
})

test_that("node states and mappings of fits refuse bad arguments", {
  set.seed(31)
  tree <- ape::rtree(5)
  x <- setNames(c("a", "b", "a", "b", "b"), tree$tip.label)
  y <- setNames(c("u", "u", "v", "v", "u"), tree$tip.label)
  pair <- markovFitOf("pair", tree, x, y, "independent", "equal")
  hidden <- markovFitOf("hidden", tree, x, y, "ARD", "equal")
  expect_error(ancestralStates(pair, rates = 1:3), "`rates` must be NULL .* 4 finite")
  expect_error(ancestralStates(pair, rates = c(foo = 1, bar = 1, baz = 1, qux = 1)),
               "not the fit's rates")
  expect_error(simulateMappings(hidden, nsim = 0), "`nsim`")
  expect_error(simulateMappings(hidden, nsim = 1, rates = coef(hidden) * 1e9),
               "same time units")
  expect_error(plot(ancestralStates(pair), what = "classes"), "no hidden|none")
  expect_error(plot(ancestralStates(hidden), what = "y"), "second trait")
  expect_error(ancestralStates(pair, foo = 1), "foo")
  expect_output(print(ancestralStates(hidden)), "classes: slow")
})

test_that("the mapped counts of a kind of change follow its exact distribution (chi-square)", {
  set.seed(12)
  tree <- ape::rcoal(10)
  x <- setNames(rep(c("a", "b"), 5), tree$tip.label)
  y <- setNames(c("u", "v", "v", "u", "u", "v", "u", "u", "v", "v"), tree$tip.label)
  cases <- list(list(kind = "hidden", model = "ARD", root = "equal", type = "0to1",
                     rates = c(0.6, 1.1, 2.5, 3, 0.8)),
                list(kind = "pair", model = "dependent", root = c(1, 2, 3, 4),
                     type = "y 0to1 when x = b", rates = c(0.4, 1.3, 0.9, 1.2, 2, 0.5, 1.1, 0.7)))
  nsim <- 4000
  for (cs in cases) {
    fit <- markovFitOf(cs$kind, tree, x, y, cs$model, cs$root)
    fit$estimates[] <- cs$rates
    fit$Q <- morvathen:::.qFromIndex(fit$index, cs$rates)
    exact <- countTransitions(fit, cs$type, trees = tree, x = x, y = if (cs$kind == "pair") y)
    stats <- simulateMappings(fit, nsim = nsim, histories = FALSE)
    cells <- which(attr(exact, "counted"), arr.ind = TRUE)
    mapped <- rowSums(vapply(seq_len(nrow(cells)), function(i) {
      stats[[paste0(fit$states[cells[i, 1L]], "->", fit$states[cells[i, 2L]])]]
    }, numeric(nsim)))
    # bins of the counts lo..hi, the tails below and above pooled into the ends
    p <- exact$probability
    lo <- min(which(p * nsim >= 5)) - 1L
    hi <- max(which(p * nsim >= 5)) - 1L
    expected <- c(sum(p[seq_len(lo + 1L)]), p[(lo + 2L):(hi + 1L)])
    expected <- c(expected, max(0, 1 - sum(expected)))
    observed <- tabulate(pmin(pmax(mapped, lo), hi + 1L) - lo + 1L, hi - lo + 2L)
    test <- suppressWarnings(stats::chisq.test(observed, p = expected / sum(expected)))
    expect_gt(test$p.value, 1e-3, label = paste(cs$kind, cs$type))
    expect_gt(hi - lo, 2L)
  }
})

test_that("the mapping entry refuses branches of millions of expected jumps before drawing", {
  tr <- ape::rtree(3)
  l <- morvathen:::.pairedLayout(tr)
  expect_error(.Call("morvathen_modelMappings", l$edge, rep(1e308, 4), matrix(1, 3, 2),
                     matrix(c(0L, 2L, 1L, 0L), 2), c(1, 1), c(0.5, 0.5), 2L, NULL, c("a", "b"),
                     PACKAGE = "morvathen"),
               "too many to map")
})

test_that("an unknown argument to a fit's mappings is refused in simulateMappings()' name", {
  fit <- suppressWarnings(fitHiddenRates(exampleTrees[[1]], exampleTrait, starts = 1))
  expect_error(simulateMappings(fit, nsim = 1, nsims = 2),
               "simulateMappings() has no argument \"nsims\"", fixed = TRUE)
})
