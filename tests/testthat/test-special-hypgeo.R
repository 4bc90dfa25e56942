odd <- function(col) col[seq(2, length(col), by = 2)]

test_that("hypgeo_test: small columns, shapes and untouched positions", {
  expect_equal(hypgeoC(2, numeric(3)), matrix(c(0, log((exp(2) - 1) / 2), 0), 3, 1),
               tolerance = 1e-15)
  # Length 2: 1F1(1; 2; x) = (e^x - 1)/x.
  for (x in c(1e-3, 0.5, 7, 300)) {
    ref <- log(expm1(x) / x)
    expect_lt(abs(hypgeoC(x, c(5, 0))[2, 1] - ref), 1e-14 * max(1, ref))
  }
  # Position 0 and the even positions keep what was passed; an integer column
  # is taken as numeric.
  col <- hypgeoC(1.5, c(-3, 0, 7, 0, 9, 0, 11))
  expect_identical(dim(col), c(7L, 1L))
  expect_identical(col[c(1, 3, 5, 7), 1], c(-3, 7, 9, 11))
  expect_identical(hypgeoC(1.5, 1:6)[c(1, 3, 5), 1], c(1, 3, 5))
  # Empty and length-1 columns, and x <= 0: the column comes back as passed.
  expect_identical(hypgeoC(2, numeric(0)), matrix(numeric(0), 0, 1))
  expect_identical(hypgeoC(2, 4.5), matrix(4.5, 1, 1))
  for (x in c(0, -1, -Inf)) expect_identical(hypgeoC(x, c(1, 2, 3, 4)), matrix(c(1, 2, 3, 4), 4, 1))
  # A NaN x gives NaN entries, whatever the Bessel routine does with it.
  expect_true(all(is.nan(odd(hypgeoC(NaN, numeric(9))[, 1]))))
  # Only the first element of x counts.
  expect_identical(hypgeoC(c(2, 99), numeric(5)), hypgeoC(2, numeric(5)))
})

test_that("hypgeo_test: argument errors reach R", {
  expect_error(hypgeoC(numeric(0), numeric(3)),
               "hypgeo_test: the first argument must hold x (1 value)", fixed = TRUE)
  expect_error(hypgeoC("a", numeric(3)), "not compatible with REALSXP")
  expect_error(hypgeoC(1, "a"), "not compatible with REALSXP")
})

test_that("log 1F1(i; 2i; x) agrees with its power series, orders 1 to 500", {
  skip_if_not_installed("Rmpfr")
  # At the small x, R's Bessel routine underflows from an order near 60 to
  # 130 on, and every order from there to 500 comes from the expansion; the
  # sample spans the switch.
  orders <- sort(unique(c(1:12, seq(20, 200, by = 7), seq(210, 500, by = 29), 500)))
  for (x in c(1e-3, 0.01, 0.3, 2, 25, 70)) {
    got <- odd(hypgeoC(x, numeric(1001))[, 1])[orders]
    ref <- logF11Ref(orders, 2 * orders, x)
    expect_lt(max(abs(got - ref) / pmax(1, abs(ref))), 1e-12, label = sprintf("x = %g", x))
  }
  # Large x, against the terminating asymptotic sum.
  orders <- c(1:4, 17, 60, 150, 333, 500)
  for (x in c(1e3, 1e4, 3e5)) {
    got <- odd(hypgeoC(x, numeric(1001))[, 1])[orders]
    ref <- logF11Ref(orders, 2 * orders, x)
    expect_lt(max(abs(got - ref) / pmax(1, abs(ref))), 1e-12, label = sprintf("x = %g", x))
  }
})

test_that("large orders and large x stay finite and accurate", {
  skip_if_not_installed("Rmpfr")
  # n = 200 at x = 0.01: the routine's values stop near order 75; all 100
  # entries, both sides of the switch, against the series (about x/2).
  got <- odd(hypgeoC(0.01, numeric(200))[, 1])
  expect_true(all(is.finite(got)))
  expect_lt(max(abs(got - logF11Ref(1:100, 2 * (1:100), 0.01))), 1e-12)
  expect_true(all(abs(got - 0.005) < 5e-6))
  # x = 1e6, past the routine's range: every order from the expansion.
  got <- odd(hypgeoC(1e6, numeric(200))[, 1])
  expect_true(all(is.finite(got)))
  expect_equal(got[1], 1e6 - log(1e6), tolerance = 1e-15)
  i <- c(2, 10, 100)
  expect_equal(got[i], logF11Ref(i, 2 * i, 1e6), tolerance = 1e-14)
})

test_that("no warning from the Bessel routine where it underflows", {
  for (x in c(1e-6, 0.01, 1, 50)) expect_silent(hypgeoC(x, numeric(1001)))
})
