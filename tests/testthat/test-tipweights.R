# Uncertain tips: the trait as a two-column matrix of tip weights.

# Five tips; every tip but b uncertain, d's weights not summing to 1, e unknown.
twTree <- ape::read.tree(text = "((a:0.4,b:0.9):0.3,((c:0.2,d:0.5):0.6,e:1.1):0.25);")
twWeights <- rbind(a = c(0.3, 0.7), b = c(0, 1), c = c(0.8, 0.2), d = c(2, 0.5), e = c(1, 1))
twRates <- c(0.7, 1.3)

# Every assignment of states to the five tips with the product of its weights.
twAssignments <- function(weights = twWeights) {
  states <- as.matrix(expand.grid(rep(list(0:1), nrow(weights))))
  dimnames(states) <- list(NULL, rownames(weights))
  w <- apply(states, 1L, function(s) prod(weights[cbind(seq_along(s), s + 1L)]))
  list(states = states, weight = w)
}

test_that("a one-hot weight matrix gives exactly what the trait vector gives", {
  tree <- exampleTrees[[1]]
  x <- exampleTrait
  x[c(3, 17)] <- NA
  w <- cbind(`0` = as.numeric(x %in% 0), `1` = as.numeric(x %in% 1))
  rownames(w) <- names(x)
  w[is.na(x), ] <- 1
  frame <- as.data.frame(w[rev(seq_len(nrow(w))), ])
  rates <- c(0.45, 0.8)
  same <- function(f) {
    for (given in list(w, frame)) expect_identical(f(given), f(x))
  }
  same(function(v) twoStateLogLik(tree, v, rates, root = "stationary"))
  same(function(v) twoStateLogLik(exampleTrees[1:3], v, rates))
  same(function(v) coef(fitTwoState(tree, v)))
  same(function(v) ancestralStates(tree, v, rates)[c("nodes", "branches", "logLik", "levels")])
  same(function(v) {
    set.seed(7)
    simulateMappings(tree, v, rates, nsim = 5, progress = FALSE)
  })
  same(function(v) {
    set.seed(8)
    simulateMappings(exampleTrees[1:3], v, rates, nsim = 3, progress = FALSE, histories = TRUE)
  })
  same(function(v) unclass(branchStateProbabilities(tree, v, rates, points = 3)))
  same(function(v) sampleRates(exampleTrees[1:2], v, iterations = 30, burnIn = 0, thin = 1,
                               seed = 4, progress = FALSE)$chains)
  for (mode in c("posterior", "prior", "joint")) {
    same(function(v) countTransitions(tree, v, rates, mode = mode, maxCount = 30)$logProbability)
  }
  # The entries themselves: a one-hot row gives the integer state's draws.
  core <- morvathen:::.coreTree(tree)
  trait <- morvathen:::.coreTrait(x, core$tipLabels)
  set.seed(3)
  a <- morvathen:::.callMapping(core$edge, trait$states, core$lengths, rates, c(0.5, 0.5))
  set.seed(3)
  b <- morvathen:::.callMapping(core$edge, trait$states, core$lengths, rates, c(0.5, 0.5),
                                trait$weights)
  expect_identical(a, b)
})

test_that("every entry taking tip states gives their one-hot rows' result bit for bit, at every root", {
  x <- exampleTrait
  x[c(2, 9)] <- NA
  sample <- morvathen:::.coreTreeSample(exampleTrees[1:2])
  states <- morvathen:::.coreTraitSample(x, sample)$tipStateMatrix
  # (1, 0), (0, 1) and (1, 1) for 0, 1 and unknown
  rows <- array(c(rbind(as.numeric(states != 1L)), rbind(as.numeric(states != 0L))),
                c(nrow(states), ncol(states), 2L))
  rows <- aperm(rows, c(1L, 3L, 2L))
  edge <- sample$edgeArray[, , 1L]
  len <- sample$branchLengthMatrix[, 1L]
  a <- 0.45
  b <- 0.8
  roots <- list(c(0.5, 0.5), c(b, a) / (a + b), c(0.2, 0.8))
  entry <- function(name, ...) .Call(name, ..., PACKAGE = "morvathen")
  pairs <- list(
    logLik = function(t, r) entry("morvathen_twoStatePhyloLogLikelihood", edge, t, len, a, b, r),
    ancestral = function(t, r) entry("morvathen_twoStateAncestral", edge, t, len, a, b, r),
    branches = function(t, r) {
      entry("morvathen_twoStateBranchProbabilities", edge, t, len, a, b, r, 3L)
    },
    mapping = function(t, r) {
      set.seed(5)
      entry(if (is.matrix(t)) "morvathen_twoStateSufficientStatisticsWeighted" else
              "morvathen_twoStateSufficientStatistics", edge, t, len, a, b, r)
    })
  for (job in names(pairs)) for (r in roots) {
    expect_identical(pairs[[job]](rows[, , 1L], r), pairs[[job]](states[, 1L], r), info = job)
  }
  # The stacked entries, every root rule of the grid.
  for (rule in 0:2) {
    grid <- function(t) {
      entry("morvathen_twoStateLogLikGrid", sample$edgeArray, sample$edgeArrayDims,
            sample$branchLengthMatrix, t, c(0.3, 0.45, 2), c(0.8, 0.1, 1), c(0.2, 0.8), rule, 2L)
    }
    expect_identical(grid(rows), grid(states), info = paste("grid rule", rule))
  }
  gibbs <- function(name, t) {
    set.seed(6)
    entry(name, sample$edgeArray, sample$edgeArrayDims, sample$branchLengthMatrix, c(0.3, 0.7),
          t, a, b, 1, 1, 1, 1, 60L, 10L, 2L)
  }
  expect_identical(gibbs("morvathen_twoStatePhyloGibbsSamplerWeighted", rows),
                   gibbs("morvathen_twoStatePhyloGibbsSampler", states))
})

test_that("uncertain tips: likelihood, node states and counts equal the weighted sum over tip states", {
  all <- twAssignments()
  lik <- vapply(seq_along(all$weight), function(k) {
    exp(twoStateLogLik(twTree, all$states[k, ], twRates))
  }, numeric(1))
  total <- sum(all$weight * lik)
  expect_equal(twoStateLogLik(twTree, twWeights, twRates), log(total), tolerance = 1e-13)

  # Node probabilities and branch expectations: posterior averages.
  anc <- ancestralStates(twTree, twWeights, twRates)
  post <- all$weight * lik / total
  nodes <- 0
  branches <- 0
  for (k in seq_along(post)) {
    a <- ancestralStates(twTree, all$states[k, ], twRates)
    nodes <- nodes + post[k] * as.matrix(a$nodes[, c("prob0", "prob1")])
    branches <- branches + post[k] * as.matrix(a$branches[, c("count0to1", "count1to0", "time0", "time1")])
  }
  expect_equal(as.matrix(anc$nodes[, c("prob0", "prob1")]), nodes, tolerance = 1e-12)
  expect_equal(as.matrix(anc$branches[, 5:8]), branches, tolerance = 1e-12)
  expect_equal(anc$logLik, log(total), tolerance = 1e-13)
  points <- 0
  for (k in seq_along(post)) {
    bp <- branchStateProbabilities(twTree, all$states[k, ], twRates, points = 4)
    points <- points + post[k] * as.matrix(bp[, c("prob0", "prob1")])
  }
  bp <- branchStateProbabilities(twTree, twWeights, twRates, points = 4)
  expect_equal(as.matrix(bp[, c("prob0", "prob1")]), points, tolerance = 1e-12)

  # Counts: "joint" is the weighted sum of the joint distributions, "posterior"
  # that over the likelihood of the weights, "prior" does not see the tips.
  for (type in c("0to1", "1to0")) {
    joint <- 0
    for (k in seq_along(all$weight)) {
      joint <- joint + all$weight[k] *
        countTransitions(twTree, all$states[k, ], twRates, type = type, mode = "joint",
                         maxCount = 12)$probability
    }
    got <- countTransitions(twTree, twWeights, twRates, type = type, mode = "joint", maxCount = 12)
    expect_equal(got$probability, joint, tolerance = 1e-12)
    got <- countTransitions(twTree, twWeights, twRates, type = type, maxCount = 12)
    expect_equal(got$probability, joint / total, tolerance = 1e-12)
    expect_identical(
      countTransitions(twTree, twWeights, twRates, type = type, mode = "prior", maxCount = 12)$probability,
      countTransitions(twTree, NULL, twRates, type = type, mode = "prior", maxCount = 12)$probability)
  }
})

test_that("the uncertain-tip likelihood and fit equal phytools' fitMk on the same matrix", {
  skip_if_not_installed("phytools")
  env <- new.env()
  utils::data(bonyfish.tree, bonyfish.data, package = "phytools", envir = env)
  tree <- env$bonyfish.tree
  x <- stats::setNames(env$bonyfish.data$paternal_care, rownames(env$bonyfish.data))
  lev <- sort(unique(as.character(x)))
  w <- cbind(as.numeric(x == lev[1]), as.numeric(x == lev[2]))
  dimnames(w) <- list(names(x), lev)
  set.seed(11)
  soft <- sample(nrow(w), 10)
  w[soft, 1] <- round(runif(10), 2)
  w[soft, 2] <- 1 - w[soft, 1]
  w[soft[1:3], ] <- w[soft[1:3], ] * 3  # weights need not sum to 1
  rates <- c(0.0011, 0.0047)
  q <- matrix(c(-rates[1], rates[2], rates[1], -rates[2]), 2, dimnames = list(lev, lev))
  f <- makeTwoStateLogLik(tree, w)
  for (root in list("equal", c(0.2, 0.8), "fitzjohn")) {
    pi <- if (is.character(root)) root else stats::setNames(root, lev)
    peer <- phytools::fitMk(tree, w, fixedQ = q, pi = pi)
    ours <- twoStateLogLik(tree, w, rates, root = root)
    expect_equal(ours, as.numeric(peer$logLik), tolerance = 1e-8 / abs(peer$logLik))
    expect_equal(makeTwoStateLogLik(tree, w, root = root)(rates), ours, tolerance = 1e-13)
  }
  fit <- fitTwoState(tree, w)
  peer <- phytools::fitMk(tree, w, model = "ARD")
  expect_equal(fit$logLik, as.numeric(logLik(peer)), tolerance = 1e-5 / abs(fit$logLik))
  expect_equal(fit$logLik, twoStateLogLik(tree, w, coef(fit)))
  expect_identical(fit$levels, c(state0 = lev[1], state1 = lev[2]))
})

test_that("a mapping draws every tip's state from its posterior (pure-R replay)", {
  core <- morvathen:::.coreTree(twTree)
  weights <- morvathen:::.coreTrait(twWeights, core$tipLabels)$weights
  pi <- c(0.35, 0.65)
  for (seed in 1:3) {
    set.seed(seed)
    got <- morvathen:::.callMapping(core$edge, NULL, core$lengths, twRates, pi, weights)
    set.seed(seed)
    want <- replayMapping(core$edge, weights, core$lengths, twRates[1], twRates[2], pi)
    expect_identical(got, want)
  }
  # The sampler's mappings too, over a sample of two trees.
  other <- ape::read.tree(text = "((e:1.1,(d:0.5,c:0.2):0.6):0.25,(b:0.9,a:0.4):0.3);")
  sample <- morvathen:::.coreTreeSample(c(twTree, other))
  trait <- morvathen:::.coreTraitSample(twWeights, sample)
  data <- morvathen:::.gibbsData(sample, trait, pi, c(2, 1, 1, 2))
  set.seed(6)
  got <- morvathen:::.callGibbs(data, twRates, 12L, 2L, 3L)
  set.seed(6)
  want <- replayGibbs(data, twRates[1], twRates[2], c(2, 1, 1, 2), 12L, 2L, 3L)
  expect_identical(got, want)
  # The batched mappings of the R function draw the same.
  set.seed(9)
  maps <- simulateMappings(twTree, twWeights, twRates, nsim = 3, root = pi, progress = FALSE)
  set.seed(9)
  want <- t(replicate(3, replayMapping(core$edge, weights, core$lengths, twRates[1],
                                       twRates[2], pi)))
  expect_identical(unname(as.matrix(maps)), want)
  # Their means are the exact expectations.
  set.seed(5)
  maps <- simulateMappings(twTree, twWeights, twRates, nsim = 4000, root = pi, progress = FALSE)
  exact <- ancestralStates(twTree, twWeights, twRates, root = pi)$totals
  se <- apply(maps, 2L, stats::sd) / sqrt(nrow(maps))
  expect_true(all(abs(colMeans(maps) - exact) < 4 * se))
})

test_that("weights are matched by tip label, in every tree of a sample", {
  # The same tree written in another tip order: other tip numbers.
  other <- ape::read.tree(text = "((e:1.1,(d:0.5,c:0.2):0.6):0.25,(b:0.9,a:0.4):0.3);")
  shuffled <- twWeights[c(4, 1, 5, 3, 2), ]
  one <- twoStateLogLik(twTree, twWeights, twRates)
  expect_equal(twoStateLogLik(c(twTree, other), shuffled, twRates), c(one, one),
               tolerance = 1e-14)
  counts <- countTransitions(c(twTree, other), shuffled, twRates, maxCount = 10)
  expect_equal(counts$probability[counts$tree == 2], counts$probability[counts$tree == 1],
               tolerance = 1e-12)
  both <- ancestralStates(c(twTree, other), shuffled, twRates)
  expect_equal(both[[2]]$totals, both[[1]]$totals, tolerance = 1e-12)
  # Column names name the states.
  named <- twWeights
  colnames(named) <- c("absent", "present")
  expect_identical(ancestralStates(twTree, named, twRates)$levels,
                   c(state0 = "absent", state1 = "present"))
})

test_that("bad weight matrices are refused with a message naming `x`", {
  w <- twWeights
  noNames <- unname(w)
  cases <- list(
    negative = list(expr = quote(twoStateLogLik(twTree, replace(w, 2, -0.1), twRates)),
                    message = "`x` has negative weights for 1 tip \\(\"b\"\\)"),
    zeroRow = list(expr = quote(ancestralStates(twTree, {v <- w; v[c("c", "e"), ] <- 0; v}, twRates)),
                   message = "`x` has rows summing to 0 for 2 tips \\(\"c\", \"e\"\\).*c\\(1, 1\\)"),
    missing = list(expr = quote(simulateMappings(twTree, replace(w, 3, NA), twRates)),
                   message = "`x` has missing \\(NA\\) weights for 1 tip \\(\"c\"\\): give the row c\\(1, 1\\)"),
    infinite = list(expr = quote(fitTwoState(twTree, replace(w, 1, Inf))),
                    message = "`x` has infinite weights for the tips \"a\""),
    threeColumns = list(expr = quote(twoStateLogLik(twTree, cbind(w, 1), twRates)),
                        message = "`x` is a matrix with 3 columns: give one column .*, two columns of weights"),
    noRowNames = list(expr = quote(twoStateLogLik(twTree, noNames, twRates)),
                      message = "`x` is a matrix of tip weights without row names: set them to the tip labels"),
    missingTip = list(expr = quote(countTransitions(twTree, w[-2, ], twRates)),
                      message = "`x` has no value for 1 tip of the tree \\(\"b\"\\): give the row c\\(1, 1\\)"),
    extraTip = list(expr = quote(twoStateLogLik(twTree, rbind(w, z = c(1, 0)), twRates)),
                    message = "`x` has values for 1 name that is not a tip of the tree \\(\"z\"\\)"),
    duplicated = list(expr = quote(twoStateLogLik(twTree, rbind(w, a = c(1, 0)), twRates)),
                      message = "`x` has several values for the same tips \\(\"a\"\\)"),
    sampleTip = list(expr = quote(twoStateLogLik(c(twTree, twTree), w[-5, ], twRates)),
                     message = "`x` has no value for 1 tip of tree 1 \\(\"e\"\\)"),
    text = list(expr = quote(twoStateLogLik(twTree, matrix(as.character(w), 5, dimnames = dimnames(w)), twRates)),
                message = "`x` is a matrix of <character> with 2 columns: a two-column x holds"),
    frameText = list(expr = quote(twoStateLogLik(twTree, data.frame(species = rownames(w), v = 1, row.names = rownames(w)), twRates)),
                     message = "`x` is a data frame with 2 columns that are not both numbers.*x\\[\"column\"\\]"),
    reversed = list(expr = quote(twoStateLogLik(twTree, {v <- w; colnames(v) <- c("1", "0"); v}, twRates)),
                    message = "`x`'s columns are named \"1\", \"0\", but the first column holds the weights of state 0"),
    sameNames = list(expr = quote(twoStateLogLik(twTree, {v <- w; colnames(v) <- c("p", "p"); v}, twRates)),
                     message = "`x` has two columns of the same name")
  )
  expectInputErrors(cases)
})

test_that("a row of weights times a positive constant gives the same posterior and a log-likelihood shifted by its log", {
  w <- twWeights
  base <- list(ll = twoStateLogLik(twTree, w, twRates),
               f = makeTwoStateLogLik(twTree, w, root = "fitzjohn")(twRates, gradient = TRUE),
               nodes = ancestralStates(twTree, w, twRates)$nodes,
               counts = countTransitions(twTree, w, twRates, maxCount = 30L)$probability)
  # Each case: the scale of every row.  Weights of 1e300 once overflowed
  # the pruning's products, and weights of 1e-300 the count tables' (a NaN
  # mean); tiny ones are rescaled by the pruning already.
  scales <- list(huge = rep(1e300, 5), mixed = c(1e300, 1, 1e-300, 7, 1e200),
                 tiny = rep(1e-300, 5))
  for (name in names(scales)) {
    s <- scales[[name]]
    shift <- sum(log(s))
    expect_equal(twoStateLogLik(twTree, w * s, twRates), base$ll + shift, tolerance = 1e-12,
                 label = name)
    f <- makeTwoStateLogLik(twTree, w * s, root = "fitzjohn")(twRates, gradient = TRUE)
    expect_equal(as.numeric(f), as.numeric(base$f) + shift, tolerance = 1e-12, label = name)
    expect_equal(attr(f, "gradient"), attr(base$f, "gradient"), tolerance = 1e-10, label = name)
    expect_equal(ancestralStates(twTree, w * s, twRates)$nodes, base$nodes, tolerance = 1e-12,
                 label = name)
    expect_equal(countTransitions(twTree, w * s, twRates, maxCount = 30L)$probability,
                 base$counts, tolerance = 1e-12, label = name)
  }
  # Many tips of unknown state given as c(2, 2): the likelihood of the data
  # as given is 2^n times that of NA tips.
  big <- ape::rcoal(1500)
  big$edge.length <- big$edge.length / 10
  y <- stats::setNames(rep(NA, 1500), big$tip.label)
  y[1:2] <- c(0, 1)
  twos <- matrix(2, 1500, 2, dimnames = list(big$tip.label, NULL))
  twos[1:2, ] <- rbind(c(2, 0), c(0, 2))
  expect_equal(twoStateLogLik(big, twos, twRates), twoStateLogLik(big, y, twRates) + 1500 * log(2),
               tolerance = 1e-12)
  expect_equal(suppressWarnings(coef(fitTwoState(twTree, w * 1e300))),
               suppressWarnings(coef(fitTwoState(twTree, w))), tolerance = 1e-6)
})
