# Models of fitTwoState() (ER, ARD, fixed rates), the likelihood function and
# its gradient, root weights of the root's conditional likelihoods, model
# comparison, and what fits say about degenerate data.

modelTree <- function() coalTree(120, 7, height = 3)
modelTrait <- function(tree = modelTree(), rates = c(0.5, 0.9), seed = 12) {
  saved <- .Random.seed_safe()
  on.exit(restoreSeed(saved))
  set.seed(seed)
  simulateTraitR(tree, rates)
}

# Central differences of f at r, relative step h.
centralGradient <- function(f, r, h = 1e-5) {
  vapply(1:2, function(i) {
    e <- replace(c(0, 0), i, h * r[i])
    (f(r + e) - f(r - e)) / (2 * h * r[i])
  }, numeric(1))
}

test_that("the function equals twoStateLogLik and its gradient central differences, for every root", {
  tree <- modelTree()
  x <- replace(modelTrait(tree), c(3, 40), NA)
  roots <- list("equal", "stationary", "fitzjohn", c(0.2, 0.8), c(1, 0))
  for (r in list(c(0.7, 1.3), c(0.05, 2), c(1.5, 0))) {
    for (root in roots) {
      f <- makeTwoStateLogLik(tree, x, root = root)
      v <- f(r, gradient = TRUE)
      info <- paste(format(root), format(r))
      expect_equal(as.numeric(v), twoStateLogLik(tree, x, r, root = root), tolerance = 1e-10,
                   info = info)
      g <- attr(v, "gradient")
      if (!is.finite(v)) {
        # A root the data contradict (all weight on state 1, which never changes).
        expect_true(all(is.nan(g)), info = info)
        next
      }
      expect_named(g, c("rate0to1", "rate1to0"))
      # A rate at 0: the one-sided difference into the rates.
      fd <- if (r[2] == 0) {
        c(centralGradient(f, r)[1], (f(r + c(0, 1e-7)) - f(r)) / 1e-7)
      } else {
        centralGradient(f, r)
      }
      expect_equal(unname(g), fd, tolerance = if (r[2] == 0) 1e-4 else 1e-6, info = info)
      expect_identical(as.numeric(f(r)), as.numeric(v))
    }
  }
})

test_that("on a 10,000-tip tree, where the table is rescaled, the gradient still matches", {
  set.seed(3)
  tree <- ape::rcoal(10000)
  x <- stats::setNames(rbinom(10000, 1, 0.3), tree$tip.label)
  for (root in c("equal", "fitzjohn", "stationary")) {
    f <- makeTwoStateLogLik(tree, x, root = root)
    r <- c(2, 3.5)
    v <- f(r, gradient = TRUE)
    expect_lt(as.numeric(v), -1000)
    expect_equal(unname(attr(v, "gradient")), centralGradient(f, r), tolerance = 1e-6,
                 info = root)
  }
})

test_that("the gradient equals the general chain's pass down, on dated trees and tip weights", {
  # The likelihood function carries the derivatives up the tree; the model
  # passes of an index matrix (P(t) from an eigendecomposition) take them from
  # outside likelihoods on a pass down.  Cases: the bony fishes in Myr at
  # rates of a few changes per 1000 Myr (z below 1/10 on nearly every branch,
  # where the series for chi is used), the same at rates where many branches
  # pass z = 1/2, a rescaled 3000-tip tree, and tip weights.
  skip_if_not_installed("phytools")
  fishTree <- get(utils::data("bonyfish.tree", package = "phytools", envir = environment()))
  fish <- get(utils::data("bonyfish.data", package = "phytools", envir = environment()))
  spawning <- stats::setNames(as.integer(fish$spawning_mode == "pair"), rownames(fish))
  big <- coalTree(3000, 4, height = 3)
  bigX <- stats::setNames(rep(0:1, 1500), big$tip.label)
  set.seed(5)
  w <- matrix(runif(240), 120, 2, dimnames = list(modelTree()$tip.label, NULL))
  cases <- list(
    list("bony fishes, slow", fishTree, spawning, c(0.002, 0.005)),
    list("bony fishes, fast", fishTree, spawning, c(0.03, 0.01)),
    list("bony fishes, one rate 0", fishTree, spawning, c(0.004, 0)),
    list("3000 tips, rescaled", big, bigX, c(2, 3.5)),
    list("tip weights", modelTree(), w, c(0.7, 1.3)))
  index <- matrix(c(0L, 2L, 1L, 0L), 2)
  for (case in cases) {
    tree <- case[[2]]
    x <- case[[3]]
    rows <- if (is.matrix(x)) x else cbind(1 - x, x)[tree$tip.label, , drop = FALSE]
    if (!is.matrix(x)) rownames(rows) <- tree$tip.label
    for (root in list("equal", "stationary", "fitzjohn", c(0.2, 0.8))) {
      info <- paste(case[[1]], format(root))
      if (identical(root, "stationary") && any(case[[4]] == 0)) next
      v <- makeTwoStateLogLik(tree, x, root = root)(case[[4]], gradient = TRUE)
      ref <- morvathen:::.modelLogLik(tree, rows, index, case[[4]], root, gradient = TRUE)
      expect_equal(as.numeric(v), as.numeric(ref), tolerance = 1e-10, info = info)
      expect_equal(unname(attr(v, "gradient")), attr(ref, "gradient"), tolerance = 1e-9,
                   info = info)
    }
  }
})

test_that("a tree sample gives one value and one gradient row per tree", {
  trees <- c(modelTree(), coalTree(120, 8, height = 3), coalTree(120, 9, height = 1))
  x <- modelTrait()
  f <- makeTwoStateLogLik(trees, x, root = "fitzjohn")
  v <- f(c(0.5, 0.7), gradient = TRUE)
  expect_equal(as.numeric(v), vapply(seq_along(trees), function(i) {
    twoStateLogLik(trees[[i]], x, c(0.5, 0.7), root = "fitzjohn")
  }, numeric(1)), tolerance = 1e-10)
  expect_identical(dim(attr(v, "gradient")), c(3L, 2L))
  g1 <- makeTwoStateLogLik(trees[[2]], x, root = "fitzjohn")(c(0.5, 0.7), gradient = TRUE)
  expect_equal(attr(v, "gradient")[2, ], attr(g1, "gradient"), tolerance = 1e-12)
  expect_output(print(f), "each of 3 trees")
  # The rates are checked as everywhere.
  expect_error(f(c(-1, 1)), "`rates` must be 0 or more", class = "morvathenInputError")
  expect_equal(f(c(rate1to0 = 0.7, rate0to1 = 0.5)), f(c(0.5, 0.7)))
})

test_that("root = \"fitzjohn\" weighs the root by its conditional likelihoods, as the peers do", {
  tree <- modelTree()
  x <- modelTrait(tree)
  r <- c(0.6, 1.1)
  # Independent: the conditional likelihoods from root weights (1, 0) and (0, 1).
  l <- exp(c(twoStateLogLik(tree, x, r, root = c(1, 0)), twoStateLogLik(tree, x, r, root = c(0, 1))))
  expect_equal(twoStateLogLik(tree, x, r, root = "fitzjohn"), log(sum(l^2) / sum(l)),
               tolerance = 1e-12)
  skip_if_not_installed("phytools")
  Q <- matrix(c(-r[1], r[2], r[1], -r[2]), 2, dimnames = list(c("0", "1"), c("0", "1")))
  ref <- phytools::fitMk(tree, x, fixedQ = Q, pi = "fitzjohn")
  expect_equal(twoStateLogLik(tree, x, r, root = "fitzjohn"), as.numeric(ref$logLik),
               tolerance = 1e-8)
  skip_if_not_installed("diversitree")
  lik <- diversitree::make.mk2(tree, x)
  expect_equal(twoStateLogLik(tree, x, r, root = "fitzjohn"), lik(r), tolerance = 1e-8)
  fit <- fitTwoState(tree, x, root = "fitzjohn")
  ml <- diversitree::find.mle(lik, c(1, 1))
  expect_equal(fit$logLik, ml$lnLik, tolerance = 1e-6)
  expect_equal(unname(coef(fit)), unname(ml$par), tolerance = 1e-3)
})

test_that("ER and irreversible fits equal phytools::fitMk", {
  skip_if_not_installed("phytools")
  tree <- modelTree()
  x <- modelTrait(tree)
  er <- fitTwoState(tree, x, model = "ER")
  ref <- phytools::fitMk(tree, x, model = "ER")
  expect_equal(er$logLik, as.numeric(ref$logLik), tolerance = 1e-5)
  expect_equal(unname(coef(er)), rep(ref$rates, 2), tolerance = 1e-3)
  expect_identical(er$df, 1L)
  # Only 0 -> 1 allowed: the model matrix with one rate.
  gain <- fitTwoState(tree, x, fixed = c(rate1to0 = 0))
  refGain <- phytools::fitMk(tree, x, model = matrix(c(0, 0, 1, 0), 2,
                                                    dimnames = list(c("0", "1"), c("0", "1"))))
  expect_equal(gain$logLik, as.numeric(refGain$logLik), tolerance = 1e-5)
  expect_equal(coef(gain)[["rate0to1"]], refGain$rates, tolerance = 1e-3)
  expect_identical(coef(gain)[["rate1to0"]], 0)
  expect_identical(unname(gain$status), c("free", "fixed"))
  expect_true(is.na(gain$se[["rate1to0"]]) && is.finite(gain$se[["rate0to1"]]))
  expect_equal(gain$logLik, twoStateLogLik(tree, x, gain), tolerance = 1e-12)
  # A rate held at a positive value.
  held <- fitTwoState(tree, x, fixed = c(rate0to1 = 0.4))
  expect_identical(coef(held)[["rate0to1"]], 0.4)
  grid <- vapply(coef(held)[["rate1to0"]] * c(0.98, 1.02), function(b) {
    twoStateLogLik(tree, x, c(0.4, b))
  }, numeric(1))
  expect_true(all(grid < held$logLik))
})

test_that("model and fixed rates are checked with messages naming the argument", {
  tree <- smallTree()
  x <- smallTrait()
  cases <- list(
    model = list(expr = quote(fitTwoState(tree, x, model = "SYM")),
                 message = "`model` must be one of \"ARD\", \"ER\", not \"SYM\""),
    fixedNames = list(expr = quote(fitTwoState(tree, x, fixed = c(q10 = 0))),
                      message = "`fixed` has the name\\(s\\) \"q10\": name the rates it holds"),
    fixedUnnamed = list(expr = quote(fitTwoState(tree, x, fixed = 0)),
                        message = "`fixed` has no names"),
    fixedNegative = list(expr = quote(fitTwoState(tree, x, fixed = c(rate0to1 = -1))),
                         message = "`fixed` rates must be finite and 0 or more"),
    fixedInfinite = list(expr = quote(fitTwoState(tree, x, fixed = c(rate0to1 = Inf))),
                         message = "`fixed` rates must be finite and 0 or more"),
    bothZero = list(expr = quote(fitTwoState(tree, x, fixed = c(rate0to1 = 0, rate1to0 = 0))),
                    message = "`fixed` holds both rates at 0"),
    erZero = list(expr = quote(fitTwoState(tree, x, model = "ER", fixed = c(rate1to0 = 0))),
                  message = "`fixed` holds both rates at 0"),
    erContradiction = list(expr = quote(fitTwoState(tree, x, model = "ER",
                                                    fixed = c(rate0to1 = 1, rate1to0 = 2))),
                           message = "`fixed` holds two different rates .* model = \"ER\" makes equal"),
    method = list(expr = quote(fitTwoState(tree, x, method = "CG")),
                  message = "`method` must be one of"),
    allUnknown = list(expr = quote(fitTwoState(tree, replace(x, TRUE, NA))),
                      message = "`x` has no tip of known state \\(all 7 are NA\\)"),
    samplerRoot = list(expr = quote(sampleRates(tree, x, root = "fitzjohn", method = "gibbs")),
                       message = "`root` = \"fitzjohn\" needs the default method = \"mixed\""),
    mappingsRoot = list(expr = quote(simulateMappings(c(tree, tree), x, c(1, 1), root = "fitz")),
                        message = "\"fitzjohn\" gives every tree of a sample root weights")
  )
  expectInputErrors(cases)
  # Both rates fixed: nothing to fit, the likelihood there.
  both <- fitTwoState(tree, x, fixed = c(rate0to1 = 0.5, rate1to0 = 1))
  expect_identical(both$df, 0L)
  expect_equal(both$logLik, twoStateLogLik(tree, x, c(0.5, 1)))
})

test_that("a fit brings its root to the functions that take it as rates", {
  tree <- modelTree()
  x <- replace(modelTrait(tree), 5, NA)
  y <- stats::setNames(factor(ifelse(x == 1, "pair", "group"), levels = c("group", "pair")), names(x))
  roots <- list("equal", "stationary", "fitzjohn", c(0.1, 0.9), c(pair = 0.9, group = 0.1))
  for (root in roots) {
    fit <- fitTwoState(tree, y, root = root)
    info <- format(root)
    expect_equal(twoStateLogLik(tree, y, fit), as.numeric(logLik(fit)), tolerance = 1e-10,
                 info = info)
    anc <- ancestralStates(tree, y, fit)
    expect_equal(anc$logLik, fit$logLik, tolerance = 1e-10, info = info)
    expect_equal(anc$rootDistribution, fit$rootDistribution, info = info)
    counts <- countTransitions(tree, y, fit, maxCount = 30)
    expect_equal(attr(counts, "rootDistribution"), fit$rootDistribution, info = info)
    maps <- simulateMappings(tree, y, fit, nsim = 2)
    expect_equal(attr(maps, "rootDistribution"), fit$rootDistribution, info = info)
  }
  # A root given explicitly wins.
  expect_equal(twoStateLogLik(tree, y, fit, root = "equal"),
               twoStateLogLik(tree, y, coef(fit), root = "equal"))
})

test_that("logLik, AIC, BIC and nobs count the free rates and the tips of known state", {
  tree <- modelTree()
  x <- replace(modelTrait(tree), 1:7, NA)
  fits <- list(ARD = fitTwoState(tree, x), ER = fitTwoState(tree, x, model = "ER"),
               gain = fitTwoState(tree, x, fixed = c(rate1to0 = 0)))
  for (name in names(fits)) {
    fit <- fits[[name]]
    k <- c(ARD = 2, ER = 1, gain = 1)[[name]]
    expect_identical(nobs(fit), 113L)
    expect_identical(attr(logLik(fit), "nobs"), 113L)
    expect_identical(attr(logLik(fit), "df"), as.integer(k))
    expect_equal(AIC(fit), -2 * fit$logLik + 2 * k)
    expect_equal(BIC(fit), -2 * fit$logLik + k * log(113))
  }
  expect_output(print(fits$ARD), "Tips: 120 \\(113 known, 7 unknown\\)")
})

test_that("compareModels and anova tabulate the criteria and test nested models", {
  tree <- modelTree()
  x <- modelTrait(tree)
  er <- fitTwoState(tree, x, model = "ER")
  ard <- fitTwoState(tree, x)
  gain <- fitTwoState(tree, x, fixed = c(rate1to0 = 0))
  tab <- compareModels(ER = er, ARD = ard, irreversible = gain)
  expect_s3_class(tab, "twoStateComparison")
  ll <- c(er$logLik, ard$logLik, gain$logLik)
  k <- c(1, 2, 1)
  n <- 120
  aic <- -2 * ll + 2 * k
  expect_equal(tab$AIC, aic)
  expect_equal(tab$AICc, aic + 2 * k * (k + 1) / (n - k - 1))
  expect_equal(tab$weight, exp(-(aic - min(aic)) / 2) / sum(exp(-(aic - min(aic)) / 2)))
  expect_identical(tab$vs, c("ARD", NA, "ARD"))
  expect_equal(tab$LR[c(1, 3)], 2 * (ard$logLik - ll[c(1, 3)]))
  expect_equal(tab$p[1], stats::pchisq(2 * (ard$logLik - er$logLik), 1, lower.tail = FALSE))
  # The irreversible model holds a rate at 0, on the boundary of ARD.
  expect_true(is.na(tab$pBoundary[1]))
  expect_equal(tab$pBoundary[3], tab$p[3] / 2)
  expect_output(print(tab), "pBoundary: a rate fixed at 0 lies on the boundary")
  two <- anova(er, ARD = ard)
  expect_identical(two$model, c("ER", "ARD"))
  columns <- c("df", "logLik", "AIC", "AICc", "LR", "p")
  expect_equal(as.data.frame(two)[, columns], as.data.frame(tab)[1:2, columns],
               ignore_attr = TRUE)
  expect_error(compareModels(er, fitTwoState(tree, replace(x, 1, 1 - x[[1]]))),
               "the fits are not of the same data", class = "morvathenInputError")
  # ER is not nested in an irreversible model, nor the other way round.
  expect_true(all(is.na(compareModels(er, gain)$vs)))
  # Nor are fits under other roots; the table says which root each has.
  expect_false(any(grepl("root", capture.output(print(tab)))))
  fj <- fitTwoState(tree, x, root = "fitzjohn")
  mixed <- compareModels(ER = er, fitzjohn = fj)
  expect_true(all(is.na(mixed$vs)))
  expect_identical(mixed$root, c("equal", "fitzjohn"))
  expect_identical(compareModels(fitTwoState(tree, x, root = c(0.8, 0.2)))$root, "c(0.8, 0.2)")
  expect_output(print(mixed), "The root treatments differ: only fits with the same root are tested")
})

test_that("degenerate data are reported with warnings saying what the data cannot tell", {
  tree <- coalTree(200, 3, height = 2)
  set.seed(5)
  noise <- stats::setNames(rbinom(200, 1, 0.4), tree$tip.label)
  expect_warning(fit <- fitTwoState(tree, noise),
                 "rates grew to the saturation bound .* data tell the stationary frequency of state 1")
  expect_identical(unname(fit$status), c("saturated", "saturated"))
  expect_true(all(is.na(fit$se)) && all(is.na(confint(fit))))
  expect_output(print(fit), "at the saturation bound: the data cannot tell how fast")
  # Counting at such rates says why, not that an unset argument is too large.
  err <- tryCatch(countTransitions(tree, noise, fit), error = function(e) e)
  expect_s3_class(err, "morvathenInputError")
  expect_match(conditionMessage(err), "at the saturation bound, where the data cannot tell")
  expect_false(grepl("`maxCount` is too large", conditionMessage(err)))

  # Tips that agree only across the eight short cherries (length 0.01) of a
  # tree whose other branches have length 1: the fit stops short of the
  # bound, where only the cherries keep a trace of their start state.
  units <- c(sprintf("(c%da:0.01,c%db:0.01)", 1:8, 1:8), sprintf("t%d", 1:24))
  while (length(units) > 1L) {
    k <- seq(1L, length(units) - 1L, by = 2L)
    units <- c(sprintf("(%s:1,%s:1)", units[k], units[k + 1L]),
               if (length(units) %% 2L) units[length(units)])
  }
  cherries <- ape::read.tree(text = paste0(units, ";"))
  fast <- stats::setNames(integer(40), cherries$tip.label)
  fast[paste0("c", 1:8, "a")] <- c(1, 1, 0, 1, 0, 0, 0, 1)
  fast[paste0("c", 1:8, "b")] <- c(1, 1, 0, 1, 0, 0, 1, 0)
  fast[paste0("t", 1:24)] <- rep(c(0, 1, 1, 0, 1, 0), 4)
  expect_warning(fastFit <- fitTwoState(cherries, fast),
                 "fitted rates \\(rate0to1 = 17.3, rate1to0 = 17.3\\) are so high that the states at the two ends of most branches are independent")
  expect_identical(unname(fastFit$status), c("free", "free"))
  expect_gt(mean(exp(-sum(coef(fastFit)) * cherries$edge.length) < 1e-4), 0.5)
  expect_warning(fitTwoState(c(cherries, cherries), fast),
                 "on trees 1 and 2 \\(2 of 2\\) the fitted rates are so high")

  one <- stats::setNames(rep("winged", 20), coalTree(20, 1)$tip.label)
  expect_warning(fitOne <- fitTwoState(coalTree(20, 1), one),
                 "only one state \\(\"winged\"\\) occurs among the 20 tips of known state")
  expect_true(all(is.na(fitOne$se)))
  expect_identical(coef(fitOne)[["rate0to1"]], 0)
  expect_identical(unname(fitOne$status), c("at 0", "saturated"))
})

test_that("optimiser trouble gives a warning with the reason after a second attempt", {
  tree <- modelTree()
  x <- modelTrait(tree)
  expect_warning(fit <- fitTwoState(tree, x, start = c(50, 0.01), control = list(maxit = 1)),
                 "stopped without convergence after two attempts \\(L-BFGS-B, the iteration limit maxit = 1 was reached.*BFGS")
  expect_false(fit$convergence == 0L)
  expect_output(print(fit), "did not converge \\(code [0-9]+\\): L-BFGS-B, the iteration limit maxit = 1 was reached")
  # With room to work the second method recovers from a poor first one.
  good <- fitTwoState(tree, x)
  expect_equal(fitTwoState(tree, x, method = "Nelder-Mead")$logLik, good$logLik, tolerance = 1e-8)
  expect_equal(fitTwoState(tree, x, method = "BFGS")$logLik, good$logLik, tolerance = 1e-8)
})

test_that("intervals are on the log scale, the same in summary() and confint()", {
  tree <- modelTree()
  x <- modelTrait(tree)
  fit <- fitTwoState(tree, x)
  ci <- confint(fit)
  s <- summary(fit)
  expect_equal(unname(as.matrix(s$coefficients[, 3:4])), unname(ci))
  expect_true(all(ci > 0))
  # Against the curvature of the log-likelihood in the log rates from values only.
  f <- function(theta) twoStateLogLik(tree, x, exp(theta))
  th <- log(coef(fit))
  h <- 1e-3
  H <- matrix(0, 2, 2)
  for (i in 1:2) for (j in 1:2) {
    ei <- replace(c(0, 0), i, h)
    ej <- replace(c(0, 0), j, h)
    H[i, j] <- (f(th + ei + ej) - f(th + ei - ej) - f(th - ei + ej) + f(th - ei - ej)) / (4 * h^2)
  }
  seLog <- sqrt(diag(solve(-H)))
  expect_equal(unname(ci[, 1]), unname(coef(fit) * exp(-stats::qnorm(0.975) * seLog)),
               tolerance = 1e-3)
  expect_equal(unname(fit$se), unname(coef(fit) * seLog), tolerance = 1e-3)
  expect_identical(rownames(confint(fit, "rate1to0", level = 0.9)), "rate1to0")
  expect_error(confint(fit, "q01"), "`parm` must name rates of the fit")
  # Fixed rates have neither.
  gain <- fitTwoState(tree, x, fixed = c(rate1to0 = 0))
  expect_true(all(is.na(confint(gain)["rate1to0", ])))
  expect_output(print(summary(gain)), "\\(fixed\\)")
})

test_that("a fit prints each row at one precision", { muffled({
  tree <- modelTree()
  x <- modelTrait(tree, rates = c(0.05, 0.9))
  fit <- fitTwoState(tree, x)
  out <- capture.output(print(fit, digits = 3))
  for (row in c("estimate", "std. error")) {
    values <- strsplit(trimws(sub(row, "", grep(paste0("^", row), out, value = TRUE), fixed = TRUE)), " +")[[1]]
    # (the numbers only, not a label such as "(at 0)")
    values <- values[!is.na(suppressWarnings(as.numeric(values)))]
    decimals <- nchar(sub("^[^.]*\\.?", "", values))
    expect_lte(length(unique(decimals)), 1L)
  }
}, pattern = "only one state") })

test_that("on dated data the irreversible fit reaches fitMk's maximum (the first step stays near)", {
  skip_if_not_installed("phytools")
  env <- new.env()
  utils::data("bonyfish.tree", "bonyfish.data", package = "phytools", envir = env)
  x <- stats::setNames(env$bonyfish.data$spawning_mode, rownames(env$bonyfish.data))
  gain <- fitTwoState(env$bonyfish.tree, x, fixed = c(rate1to0 = 0))
  ref <- phytools::fitMk(env$bonyfish.tree, x,
                         model = matrix(c(0, 0, 1, 0), 2, dimnames = list(levels(x), levels(x))))
  expect_equal(gain$logLik, as.numeric(ref$logLik), tolerance = 1e-5)
  expect_equal(coef(gain)[["rate0to1"]], ref$rates, tolerance = 1e-3)
  expect_identical(gain$convergence, 0L)
})

test_that("a rate at 0 leaves the other its standard error, that of the model holding it at 0", {
  skip_if_not_installed("phytools")
  env <- new.env()
  utils::data("bonyfish.tree", "bonyfish.data", package = "phytools", envir = env)
  x <- stats::setNames(env$bonyfish.data$spawning_mode, rownames(env$bonyfish.data))
  x[1:5] <- NA
  tree <- env$bonyfish.tree
  ard <- fitTwoState(tree, x)
  expect_identical(unname(ard$status), c("free", "at 0"))
  gain <- fitTwoState(tree, x, fixed = c(rate1to0 = 0))
  expect_equal(ard$se, gain$se, tolerance = 1e-4)
  expect_equal(confint(ard), confint(gain), tolerance = 1e-4)
  # Against the curvature of the log-likelihood in the log rate, values only.
  f <- function(t) twoStateLogLik(tree, x, c(exp(t), 0))
  t0 <- log(coef(ard)[["rate0to1"]])
  h <- 1e-3
  seLog <- 1 / sqrt(-(f(t0 + h) - 2 * f(t0) + f(t0 - h)) / h^2)
  expect_equal(ard$se[["rate0to1"]], coef(ard)[["rate0to1"]] * seLog, tolerance = 1e-4)
  expect_true(is.na(ard$se[["rate1to0"]]))
  expect_output(print(ard), "std\\. error +0\\.002539 +\\(at 0\\)")
  expect_false(any(grepl("not available", capture.output(print(ard)))))
  # The fit of each tree of a sample too.
  fits <- fitTwoState(c(tree, tree), x)
  expect_equal(fits[[2]]$se, gain$se, tolerance = 1e-4)
})
