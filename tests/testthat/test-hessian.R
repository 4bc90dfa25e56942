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
  cases <- list(list(tree, x, c(0.004, 0.012)), list(tree, w, c(0.002, 0.03)),
                list(big, bigX, c(3, 2)))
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
