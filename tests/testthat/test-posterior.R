# posteriorRates(): the quadrature against a brute-force sum and 1-D
# integration, tree samples, the figures of a real dated tree, the methods and
# the rejections.

smallCase <- function() {
  tree <- ape::read.tree(text = "((a:0.4,b:0.9):0.7,((c:0.3,d:0.3):0.5,(e:1.1,f:0.2):0.6):0.3);")
  x <- c(a = 0, b = 1, c = 1, d = 1, e = 0, f = 1)
  # The same trait with two uncertain tips, as tip weights.
  w <- cbind(x == 0, x == 1) * 1
  rownames(w) <- names(x)
  w[c("b", "e"), ] <- rbind(c(0.3, 0.9), c(0.6, 0.2))
  list(tree = tree, x = x, w = w)
}

gridLayoutOf <- function(tree, x, root = "equal") {
  sample <- morvathen:::.coreTreeSample(tree)
  trait <- morvathen:::.coreTraitSample(x, sample)
  morvathen:::.gridLayout(sample, trait, morvathen:::.rootSpec(root))
}

test_that("the grid entry gives the log-likelihood of every pair on every tree", {
  f <- smallCase()
  trees <- c(f$tree, coalTree(6, 3, height = 2))
  trees[[2]]$tip.label <- letters[1:6]
  a <- c(0.3, 1.2, 0, 4, -1, NaN)
  b <- c(0.7, 0.2, 0.5, 4, 1, 1)
  for (x in list(f$x, f$w)) for (root in list("equal", "stationary", "fitzjohn", c(0.2, 0.8))) {
    got <- morvathen:::.callLogLikGrid(gridLayoutOf(trees, x, root), a, b)
    expect_identical(dim(got), c(6L, 2L))
    for (j in 1:2) for (p in 1:4) {
      expect_equal(got[p, j], twoStateLogLik(trees[[j]], x, c(a[p], b[p]), root = root),
                   tolerance = 1e-12)
    }
    expect_true(all(is.nan(got[5:6, ])))
  }
  # Tip weights that are states give the states' values.
  states <- cbind(f$x == 0, f$x == 1) * 1
  rownames(states) <- names(f$x)
  expect_identical(morvathen:::.callLogLikGrid(gridLayoutOf(trees, states, "fitzjohn"), a, b),
                   morvathen:::.callLogLikGrid(gridLayoutOf(trees, f$x, "fitzjohn"), a, b))
  # Both rates 0 are not a chain.
  for (root in list("stationary", "equal")) {
    expect_true(is.nan(morvathen:::.callLogLikGrid(gridLayoutOf(f$tree, f$x, root), 0, 0)))
  }
})

test_that("evidence, means and quantiles agree with a brute-force sum and 1-D integrals", {
  f <- smallCase()
  prior <- c(2, 3, 1.5, 1)
  logPrior <- function(a, b) dgamma(a, 2, 3, log = TRUE) + dgamma(b, 1.5, 1, log = TRUE)
  cases <- list(list(x = f$x, root = "equal"), list(x = f$x, root = "stationary"),
                list(x = f$x, root = c(0.2, 0.8)), list(x = f$x, root = "fitzjohn"),
                list(x = f$w, root = "equal"), list(x = f$w, root = "fitzjohn"))
  for (case in cases) {
    root <- case$root
    f$x <- case$x
    post <- posteriorRates(f$tree, f$x, prior = prior, root = root)
    expect_true(post$converged)
    expect_equal(sum(post$grid$weight), 1, tolerance = 1e-12)
    # The evidence as a midpoint sum on a fine grid of log rates.
    h <- 0.025
    phi <- seq(log(1e-7) + h / 2, log(80), by = h)
    pts <- expand.grid(a = phi, b = phi)
    ll <- morvathen:::.callLogLikGrid(gridLayoutOf(f$tree, f$x, root), exp(pts$a), exp(pts$b))
    logTerms <- ll + logPrior(exp(pts$a), exp(pts$b)) + pts$a + pts$b
    top <- max(logTerms)
    expect_equal(post$logEvidence, top + log(sum(exp(logTerms - top)) * h^2), tolerance = 1e-5)
    # The marginal of each rate by nested integrate() in the rates themselves
    # (the likelihood from the grid entry, checked above).
    lay <- gridLayoutOf(f$tree, f$x, root)
    marginal <- function(k) {
      Vectorize(function(r) {
        inner <- function(s) {
          a <- if (k == 1) rep(r, length(s)) else s
          b <- if (k == 1) s else rep(r, length(s))
          exp(as.vector(morvathen:::.callLogLikGrid(lay, a, b)) + logPrior(a, b) - top)
        }
        integrate(inner, 0, Inf, rel.tol = 1e-9)$value
      })
    }
    s <- summary(post, probs = c(0.1, 0.5))$statistics
    for (k in 1:2) {
      m <- marginal(k)
      z <- integrate(m, 0, Inf, rel.tol = 1e-8)$value
      expect_equal(post$logEvidence, top + log(z), tolerance = 1e-6)
      mean <- integrate(function(r) r * m(r), 0, Inf, rel.tol = 1e-8)$value / z
      expect_equal(s$mean[k], mean, tolerance = 1e-5)
      expect_equal(sum(post$grid$weight * post$grid[[k]]), mean, tolerance = 1e-5)
      for (p in c(0.1, 0.5)) {
        below <- integrate(m, 0, s[k, paste0(100 * p, "%")], rel.tol = 1e-9)$value / z
        expect_equal(below, p, tolerance = 1e-5)
      }
    }
  }
})

test_that("under a vague prior the strips of rates near 0 are integrated, as in the prior's own scale", {
  # The reference integrates the likelihood over the prior's probabilities
  # (u = G(rate) on each axis, nested integrate()), so that rates below the
  # smallest double are rate 0 and nothing lies outside; the likelihood by a
  # pure-R pruning pass with the exponential of the 2 x 2 generator.
  f <- smallCase()
  pw <- ape::reorder.phylo(f$tree, "postorder")
  likR <- function(a, b, root) {
    n <- ape::Ntip(pw)
    L <- vector("list", n + pw$Nnode)
    for (i in 1:n) L[[i]] <- cbind(rep(f$x[[pw$tip.label[i]]] == 0, length(a)),
                                   rep(f$x[[pw$tip.label[i]]] == 1, length(a)))
    s <- a + b
    for (k in seq(1, nrow(pw$edge), by = 2)) {
      out <- 1
      for (e in k:(k + 1)) {
        d <- exp(-s * pw$edge.length[e])
        p01 <- ifelse(s > 0, a * (1 - d) / s, 0)
        p10 <- ifelse(s > 0, b * (1 - d) / s, 0)
        ch <- L[[pw$edge[e, 2]]]
        out <- out * cbind((1 - p01) * ch[, 1] + p01 * ch[, 2], p10 * ch[, 1] + (1 - p10) * ch[, 2])
      }
      L[[pw$edge[k, 1]]] <- out
    }
    r <- L[[n + 1]]
    w0 <- switch(root, equal = 0.5, fitzjohn = ifelse(rowSums(r) > 0, r[, 1] / rowSums(r), 0.5), stationary = ifelse(s > 0, b / s, 0.5))
    w0 * r[, 1] + (1 - w0) * r[, 2]
  }
  prior <- c(0.001, 0.001, 0.05, 0.2)
  for (root in c("equal", "fitzjohn")) {
    inner <- function(u, g = function(a) 1) vapply(u, function(uu) {
      a <- qgamma(uu, prior[1], prior[2])
      g(a) * integrate(function(v) likR(rep(a, length(v)), qgamma(v, prior[3], prior[4]), root),
                       0, 1, rel.tol = 1e-8)$value
    }, 0)
    cut <- pgamma(1e-300, prior[1], prior[2])
    strip <- integrate(inner, 0, cut, rel.tol = 1e-7)$value
    z <- strip + integrate(inner, cut, 1, rel.tol = 1e-7)$value
    post <- posteriorRates(f$tree, f$x, prior = prior, root = root)
    expect_true(post$converged)
    expect_true(strip / z > 0.4)
    expect_equal(post$logEvidence, log(z), tolerance = 1e-6)
    s <- summary(post, above = c(1e-300, 0.5))$statistics
    expect_equal(1 - s[1, "P(> 1e-300)"], strip / z, tolerance = 1e-5)
    if (root == "equal") {
      mean0 <- integrate(function(u) inner(u, identity), cut, 1, rel.tol = 1e-7)$value / z
      expect_equal(s$mean[1], mean0, tolerance = 1e-5)
      expect_equal(sum(post$grid$weight * post$grid$rate0to1), mean0, tolerance = 1e-5)
    }
    # The 2.5% quantile lies in the strip below the floor (the prior's
    # quantile there), and it prints as such.
    expect_lt(s[1, "2.5%"], 1e-300)
    expect_output(print(post), "< 1e-300")
    expect_gte(post$massOutside, 0)
    expect_lte(post$massOutside, 1e-8)
  }
})

test_that("with no data the posterior is the prior, whatever the prior", {
  f <- smallCase()
  none <- setNames(rep(NA, 6), names(f$x))
  priors <- list(c(1e-10, 1e-10), c(1e3, 1), c(1, 1e-8), c(1, 1e8), c(1e-3, 1e3, 2, 1e-8))
  for (prior in priors) for (root in c("equal", "stationary", "fitzjohn")) {
    post <- suppressMessages(posteriorRates(f$tree, none, prior = prior, root = root))
    p4 <- rep_len(prior, 4)
    expect_lt(abs(post$logEvidence), 1e-8)
    expect_equal(summary(post)$statistics$mean, p4[c(1, 3)] / p4[c(2, 4)], tolerance = 1e-5)
    expect_true(post$massOutside >= 0 && post$massOutside <= 1e-7)
  }
})

test_that("both modes of a ladder with an alternating trait are found", {
  # Two symmetric modes (one rate near 0.15 and the other near 0, or the
  # reverse), each a narrow ridge along the other rate; the reference is a
  # midpoint sum on a tensor mesh fine near the modes, with the strips below
  # the floor at rate 0.
  n <- 40
  tree <- ape::stree(n, "left")
  tree$edge.length <- rep(0.01, nrow(tree$edge))
  x <- setNames(rep(0:1, length.out = n), tree$tip.label)
  prior <- c(0.001, 1000)
  post <- posteriorRates(tree, x, prior = prior, root = "fitzjohn")
  expect_true(post$converged)
  expect_equal(with(post$grid, sum(weight[rate0to1 > rate1to0])), 0.5, tolerance = 1e-4)
  edges <- c(seq(-700, -20, by = 4), seq(-18, -5, by = 0.2),
             seq(-5, post$quadrature$box[2], length.out = 120))
  mid <- (edges[-1] + edges[-length(edges)]) / 2
  w <- diff(edges)
  lp <- dgamma(exp(mid), 0.001, 1000, log = TRUE) + mid + log(w)
  lay <- gridLayoutOf(tree, x, "fitzjohn")
  g <- expand.grid(i = seq_along(mid), j = seq_along(mid))
  box <- morvathen:::.callLogLikGrid(lay, exp(mid[g$i]), exp(mid[g$j])) + lp[g$i] + lp[g$j]
  logG <- pgamma(exp(-700), 0.001, 1000, log.p = TRUE)
  strip <- morvathen:::.callLogLikGrid(lay, c(rep(0, length(mid)), exp(mid)),
                                       c(exp(mid), rep(0, length(mid)))) + rep(lp, 2) + logG
  terms <- c(box, strip)
  top <- max(terms)
  expect_lt(abs(post$logEvidence - top - log(sum(exp(terms - top)))), 1e-4)
})

test_that("a tree sample mixes the trees' posteriors with equal or evidence weights", {
  f <- smallCase()
  trees <- c(f$tree, coalTree(6, 3, height = 2), coalTree(6, 4, height = 1))
  for (k in 2:3) trees[[k]]$tip.label <- letters[1:6]
  one <- lapply(trees, function(tr) posteriorRates(tr, f$x, prior = c(1, 1)))
  single <- vapply(one, function(p) summary(p)$statistics$mean, numeric(2))
  logZ <- vapply(one, `[[`, 0, "logEvidence")
  for (w in c("equal", "evidence")) {
    post <- posteriorRates(trees, f$x, prior = c(1, 1), treeWeights = w)
    expect_equal(post$treeLogEvidence, logZ, tolerance = 1e-6)
    mix <- if (w == "equal") rep(1 / 3, 3) else exp(logZ) / sum(exp(logZ))
    expect_equal(post$treeWeights, mix, tolerance = 1e-6)
    expect_equal(summary(post)$statistics$mean, as.vector(single %*% mix), tolerance = 1e-5)
    expect_equal(colSums(post$gridByTree), rep(1, 3))
    expect_equal(as.vector(post$gridByTree %*% post$treeWeights), post$grid$weight)
    expect_equal(post$logEvidence, log(mean(exp(logZ))), tolerance = 1e-6)
  }
})

test_that("on the bony fishes the masses and means are those of a fine grid", {
  skip_if_not_installed("phytools")
  data("bonyfish.tree", "bonyfish.data", package = "phytools", envir = environment())
  trait <- function(col) setNames(bonyfish.data[[col]], rownames(bonyfish.data))
  expect_message(spawning <- posteriorRates(bonyfish.tree, trait("spawning_mode"), prior = c(1, 1)),
                 "prior = c\\(shape = 1, rate = ")
  above <- summary(spawning, above = 0.1)$statistics[["P(> 0.1)"]]
  expect_equal(above, c(0.344, 0.295), tolerance = 0.005 / 0.3)
  care <- suppressMessages(posteriorRates(bonyfish.tree, trait("paternal_care"), prior = c(1, 1)))
  expect_equal(summary(care)$statistics$mean, c(0.00201, 0.00257), tolerance = 0.01)
  # A vague prior: half the posterior lies where one rate is below 1e-300.
  vague <- posteriorRates(bonyfish.tree, trait("spawning_mode"), prior = c(0.001, 0.001))
  expect_lt(abs(vague$logEvidence + 36.796), 0.01)
  # P(rate0to1 < exp(-700)) is the strip's mass; up to 1e-300 the plateau of
  # the prior adds a little.
  expect_lt(abs(vague$massBelow[[1]] - 0.367), 0.002)
  tab <- summary(vague, above = c(unname(vague$floor[1]), 1e-300))$statistics
  expect_equal(1 - tab[1, 6], vague$massBelow[[1]], tolerance = 1e-6)
  expect_true(1 - tab[1, 7] > vague$massBelow[[1]] && 1 - tab[1, 7] < vague$massBelow[[1]] + 0.005)
  expect_true(vague$massOutside >= 0 && vague$massOutside < 1e-8)
})

test_that("print, summary and plot show the posterior", {
  post <- posteriorRates(exampleTrees[[1]], exampleTrait)
  expect_output(print(post), "Posterior of the two rates by numerical integration over 1 tree of 100 tips")
  expect_output(print(post), "log evidence")
  s <- summary(post, probs = c(0.05, 0.95), above = c(0.5, 1))
  expect_identical(rownames(s$statistics), c("rate0to1", "rate1to0"))
  expect_identical(names(s$statistics), c("mean", "sd", "5%", "95%", "P(> 0.5)", "P(> 1)"))
  expect_true(all(s$statistics[["5%"]] < s$statistics$mean &
                    s$statistics$mean < s$statistics[["95%"]]))
  expect_output(print(s), "rate1to0")
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(post))
  expect_silent(plot(post, legend = NULL, col = "red", main = "mine", levels = 0.8))
})

test_that("bad input is rejected before anything is computed", {
  f <- smallCase()
  zeroCherry <- ape::read.tree(text = "((a:0,b:0):1,c:1);")
  cases <- list(
    list(quote(posteriorRates(f$tree, f$x, prior = c(1, 0))), "positive gamma shapes and rates"),
    list(quote(posteriorRates(f$tree, f$x, prior = c(-1, 1, 1, 1))), "positive gamma"),
    list(quote(posteriorRates(f$tree, f$x, treeWeights = "posterior")),
         "`treeWeights` must be one of \"equal\", \"evidence\", not \"posterior\""),
    list(quote(posteriorRates(f$tree, f$x, tolerance = 0)), "`tolerance` must be greater than 0"),
    list(quote(posteriorRates(zeroCherry, c(a = 0, b = 1, c = 1))),
         "probability 0 on `trees` whatever the rates"),
    list(quote(posteriorRates(f$tree, f$x[-1])), "has no value for 1 tip"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  # A dated tree with gamma(1, 1): a message names a prior on its time scale.
  dated <- exampleTrees[[1]]
  dated$edge.length <- dated$edge.length * 100
  expect_message(posteriorRates(dated, exampleTrait, prior = c(1, 1), tolerance = 1e-3),
                 "far more than 100 tips can show.*rate = 1000")
  expect_silent(posteriorRates(exampleTrees[[1]], exampleTrait, tolerance = 1e-3))
})
