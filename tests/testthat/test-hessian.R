# The exact curvature pass and the compiled fit that rests on it.

curvature <- function(tree, x, rates, root) {
  ns <- asNamespace("morvathen")
  data <- ns$.likelihoodData(tree, x, "tree")
  code <- ns$.rootCode(ns$.rootSpec(root, levels = data$levels))
  out <- .Call("morvathen_logLikHessian", data$edgeArray, data$lengths, data$tipData,
               as.numeric(rates), code$kind, as.numeric(code$weights), PACKAGE = "morvathen")
  out$logLik <- out$logLik + data$logScale
  out
}

test_that("the Hessian equals central differences of the exact gradient, for every root and tip weights", {
  skip_if_not_installed("phytools")
  env <- new.env()
  utils::data(bonyfish.tree, bonyfish.data, package = "phytools", envir = env)
  tree <- env$bonyfish.tree
  x <- stats::setNames(env$bonyfish.data$paternal_care, rownames(env$bonyfish.data))
  w <- cbind(male = as.numeric(x == "male"), none = as.numeric(x == "none"))
  rownames(w) <- names(x)
  w[1:12, ] <- cbind(seq(0.1, 0.9, length.out = 12), 1)
  set.seed(3)
  big <- ape::rcoal(3000)  # deep enough that the rows are rescaled
  bigX <- stats::setNames(sample(c("a", "b"), 3000, TRUE), big$tip.label)
  unknown <- x
  unknown[c(2, 9, 30, 31, 70)] <- NA
  cases <- list(list(tree, x, c(0.004, 0.012)), list(tree, w, c(0.002, 0.03)),
                list(big, bigX, c(3, 2)), list(tree, unknown, c(0.003, 0.02)))
  for (case in cases) for (root in list("equal", c(0.2, 0.8), "stationary", "fitzjohn")) {
    f <- makeTwoStateLogLik(case[[1]], case[[2]], root = root)
    gr <- function(r) attr(f(r, gradient = TRUE), "gradient")
    r <- case[[3]]
    eps <- 1e-6 * r
    fd <- rbind((gr(r + c(eps[1], 0)) - gr(r - c(eps[1], 0))) / (2 * eps[1]),
                (gr(r + c(0, eps[2])) - gr(r - c(0, eps[2]))) / (2 * eps[2]))
    h <- curvature(case[[1]], case[[2]], r, root)
    expect_equal(h$logLik, f(r), tolerance = 1e-12)
    expect_equal(h$gradient, unname(gr(r)), tolerance = 1e-12)
    expect_equal(h$hessian, unname(fd), tolerance = 1e-7)
    expect_identical(h$hessian[1, 2], h$hessian[2, 1])
  }
})

test_that("on a 20-tip tree with two inner maxima and a higher boundary the fit reaches the highest inner one", {
  # Newton's search from the default start stops at the lower inner maximum
  # (log-likelihood -5.826), the probe of rate0to1 at 0 is higher (-5.721),
  # and the inner maximum near it higher still (-5.707), as the optimiser
  # from the same start finds.
  set.seed(1)
  tree <- ape::rcoal(20)
  x <- ape::rTraitDisc(tree, model = matrix(c(-1, 2, 1, -2), 2), states = c("a", "b"),
                       root.value = 1)
  fit <- fitTwoState(tree, x, root = "fitzjohn")
  viaOptim <- fitTwoState(tree, x, root = "fitzjohn", method = "L-BFGS-B")
  expect_identical(unname(fit$status), c("free", "free"))
  expect_equal(fit$logLik, viaOptim$logLik, tolerance = 1e-10)
  expect_equal(coef(fit), coef(viaOptim), tolerance = 1e-6)
  expect_true(fit$logLik > twoStateLogLik(tree, x, c(1e-12, 0.4487346), root = "fitzjohn"))
  expect_identical(fit$method, "Newton")
})

test_that("no boundary with a rate at 0 is higher than a fit that leaves the rate free", {
  # Brute force: the log-likelihood with one rate at 0, maximised over the
  # other on a grid of log rates refined by optimize(), against the fit;
  # cases with the boundary far below the inner maximum, close to it and
  # above it, unknown tips, a fixed rate and every root.
  skip_if_not_installed("phytools")
  env <- new.env()
  utils::data(bonyfish.tree, bonyfish.data, package = "phytools", envir = env)
  fish <- env$bonyfish.tree
  trait <- function(name) stats::setNames(env$bonyfish.data[[name]], rownames(env$bonyfish.data))
  set.seed(1)
  tree20 <- ape::rcoal(20)
  x20 <- ape::rTraitDisc(tree20, model = matrix(c(-1, 2, 1, -2), 2), states = c("a", "b"),
                         root.value = 1)
  set.seed(4)
  tree60 <- ape::rcoal(60)
  x60 <- ape::rTraitDisc(tree60, model = matrix(c(-2, 1, 2, -1), 2), states = c("a", "b"),
                         root.value = 1)
  x60[c(3, 17, 40)] <- NA
  care <- trait("paternal_care")
  cases <- list(
    list(tree20, x20, "fitzjohn"), list(tree20, x20, "equal"), list(tree20, x20, c(0.2, 0.8)),
    list(fish, trait("spawning_mode"), "equal"), list(fish, trait("spawning_mode"), "stationary"),
    list(fish, care, "equal"), list(fish, care, "fitzjohn"), list(tree60, x60, "equal"),
    list(fish, care, "equal", c(rate1to0 = 0.003)))
  for (case in cases) {
    tree <- case[[1]]
    fit <- fitTwoState(tree, case[[2]], root = case[[3]], fixed = if (length(case) > 3) case[[4]])
    f <- makeTwoStateLogLik(tree, case[[2]], root = case[[3]])
    total <- sum(tree$edge.length)
    for (r in 1:2) {
      if (fit$status[[r]] == "fixed") next
      at0 <- function(logOther) {
        rates <- numeric(2)
        rates[3 - r] <- exp(logOther)
        max(f(rates), -1e300)  # (-Inf where the boundary is impossible)
      }
      if (fit$status[[3 - r]] == "fixed") {
        boundary <- at0(log(fit$estimates[[3 - r]]))
      } else {
        grid <- seq(log(1e-8 / total), log(1e4 * nrow(tree$edge) / total), length.out = 300)
        values <- vapply(grid, at0, numeric(1))
        i <- which.max(values)
        near <- grid[max(1, i - 1)]
        far <- grid[min(length(grid), i + 1)]
        boundary <- max(values[i], stats::optimize(at0, c(near, far), maximum = TRUE,
                                                   tol = 1e-10)$objective)
      }
      if (fit$status[[r]] == "at 0") {
        expect_equal(fit$logLik, boundary, tolerance = 1e-7)
      } else {
        expect_lte(boundary, fit$logLik + 1e-6)
      }
    }
  }
})
