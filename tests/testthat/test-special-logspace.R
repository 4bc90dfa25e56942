add <- function(a, b) logspaceC(a, b, "add")
sub <- function(a, b) logspaceC(a, b, "subtract")

test_that("logspaceAdd: the table of special values", {
  cases <- list(
    list(-Inf, -Inf, -Inf), list(1.5, -Inf, 1.5), list(-Inf, -2.25, -2.25),
    list(0, 0, log(2)), list(-1000, 0, 0), list(700, 710, 710 + log1p(exp(-10))),
    list(Inf, 1, Inf), list(1, Inf, Inf), list(Inf, Inf, Inf), list(Inf, -Inf, Inf),
    list(-Inf, Inf, Inf),
    list(NaN, 1, NaN), list(1, NaN, NaN), list(NaN, -Inf, NaN), list(-Inf, NaN, NaN),
    list(NaN, Inf, NaN)
  )
  a <- vapply(cases, `[[`, 0, 1); b <- vapply(cases, `[[`, 0, 2); want <- vapply(cases, `[[`, 0, 3)
  got <- add(a, b)
  for (j in seq_along(cases)) {
    expect_identical(got[j], want[j], label = sprintf("logspaceAdd(%g, %g)", a[j], b[j]))
  }
})

test_that("logspaceAdd is exact in the order of its arguments and accurate", {
  skip_if_not_installed("Rmpfr")
  set.seed(11)
  a <- c(rnorm(200, sd = 50), -Inf, 3, -Inf); b <- c(a[1:100] + rnorm(100, sd = 1e-3), rnorm(100, sd = 50), 3, -Inf, -Inf)
  expect_identical(add(a, b), add(b, a))
  fin <- is.finite(a) & is.finite(b)
  ref <- Rmpfr::asNumeric(log(exp(Rmpfr::mpfr(a[fin], 120)) + exp(Rmpfr::mpfr(b[fin], 120))))
  expect_lt(max(abs(add(a, b)[fin] - ref) / pmax(1, abs(ref))), 4e-16)
})

test_that("logspaceSubtract: values, NaN and the error for b >= a", {
  expect_identical(sub(c(2.5, -3, 0), c(-Inf, -Inf, -Inf)), c(2.5, -3, 0))
  expect_equal(sub(log(3), log(1)), log(2), tolerance = 1e-15)
  expect_identical(sub(c(NaN, 1, NaN), c(1, NaN, -Inf)), c(NaN, NaN, NaN))
  for (ab in list(c(1, 1), c(1, 2), c(-Inf, -Inf), c(Inf, Inf))) {
    expect_error(sub(ab[1], ab[2]), "Must have b < a for logspace subtraction.", fixed = TRUE,
                 class = "std::invalid_argument")
  }
})

test_that("logspaceSubtract keeps its digits when b is close to a", {
  skip_if_not_installed("Rmpfr")
  a <- c(0, 5, -40, 300, 2)
  d <- c(-1e-12, -1e-8, -1e-3, -0.5, -0.7, -0.69, -3, -40)
  aa <- rep(a, each = length(d)); bb <- aa + rep(d, length(a))
  am <- Rmpfr::mpfr(aa, 150); bm <- Rmpfr::mpfr(bb, 150)
  ref <- Rmpfr::asNumeric(log(exp(am) - exp(bm)))
  # b is formed in double from a + d, so the reference takes b as rounded.
  expect_lt(max(abs(sub(aa, bb) - ref) / pmax(1, abs(ref))), 1e-15)
})

test_that("the subtraction error reaches R through pclt_test", {
  # At |c - b| t = 1e15 the two terms of log 1F1(1; 3; x) round to one value.
  err <- expect_error(pcltC(c(1, 1e15, 0.5), numeric(3)),
                      "Must have b < a for logspace subtraction.", fixed = TRUE)
  expect_s3_class(err, "std::invalid_argument")
  expect_s3_class(err, "C++Error")
  # The same rates the other way round take the additive family: no error.
  expect_true(all(!is.nan(pcltC(c(1, 0.5, 1e15), numeric(3)))))
})

test_that("logspace_test rejects mismatched arguments", {
  expect_error(logspaceC(1:2, 1, "add"), "logspace_test: a and b must have the same length")
  expect_error(logspaceC(1, 1, "mul"), "logspace_test: op must be")
  expect_error(logspaceC(1, 1, c("add", "add")), "expecting a single value")
  expect_error(logspaceC("a", 1, "add"), "not compatible with REALSXP")
})
