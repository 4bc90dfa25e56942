test_that("pclt agrees with the forward equations and the closed form in high precision", {
  skip_if_not_installed("Rmpfr")
  skip_if_not_installed("expm")
  # t, b (rate of leaving the starting state), c (the other), column length,
  # and whether the whole column is checked in high precision (the matrix
  # exponential checks only the counts near the most likely ones).
  cases <- rbind(
    c(1e-6, 0.01, 3, 60, 1), c(1e-6, 3, 0.01, 61, 0),
    c(1e-3, 0.7, 2.1, 61, 0), c(1e-3, 40, 0.5, 60, 1),
    c(0.1, 0.5, 40, 61, 1), c(0.1, 2.1, 0.7, 20, 0),
    c(1, 0.7, 2.1, 60, 0), c(1, 2.1, 0.7, 61, 1), c(1, 0.01, 3, 61, 0), c(1, 1, 1.001, 61, 1),
    c(5, 0.5, 40, 61, 0), c(5, 40, 0.5, 60, 0),
    c(20, 0.02, 1, 61, 1), c(50, 1, 0.02, 60, 0), c(50, 40, 0.5, 61, 1), c(50, 0.5, 40, 60, 1)
  )
  for (j in seq_len(nrow(cases))) {
    tt <- cases[j, 1]; b <- cases[j, 2]; c <- cases[j, 3]; n <- cases[j, 4]
    lab <- sprintf("t = %g, b = %g, c = %g, n = %d", tt, b, c, n)
    got <- pcltC(c(tt, b, c), numeric(n))
    expect_identical(dim(got), c(as.integer(n), 1L), label = lab)
    got <- got[, 1]
    pe <- pcltRefExpm(tt, b, c, n)
    near <- pe > 1e-6 * max(pe)
    expect_lt(max(abs(got[near] - log(pe[near]))), 1e-10, label = lab)
    if (cases[j, 5] == 1) {
      ref <- pcltRefMpfr(tt, b, c, n)
      above <- ref > log(1e-300)
      expect_lt(max(abs(got - ref)[above]), 1e-10, label = lab)
      # Below 1e-300 the logs still agree relatively.
      expect_lt(max(c(0, abs(got - ref)[!above] / abs(ref[!above]))), 1e-12, label = lab)
    }
  }
})

test_that("pclt: the table of edge cases", {
  skip_if_not_installed("expm")
  lp <- function(tbc, n) pcltC(tbc, numeric(n))[, 1]
  # Equal rates: the Poisson distribution of mean b t.
  expect_equal(lp(c(1.7, 0.9, 0.9), 12), dpois(0:11, 1.7 * 0.9, log = TRUE), tolerance = 1e-14)
  expect_identical(lp(c(1.7, 0, 0), 4), c(0, -Inf, -Inf, -Inf))
  # b = 0 < c: the chain never leaves the starting state.
  expect_identical(lp(c(2, 0, 1.5), 6), c(0, rep(-Inf, 5)))
  # c = 0 < b: at most one change, with probability 1 - e^(-b t).
  for (bt in list(c(2, 0.3), c(1e-9, 1), c(40, 2))) {
    got <- lp(c(bt[1], bt[2], 0), 5)
    expect_equal(got[1:2], c(-bt[1] * bt[2], log(-expm1(-bt[1] * bt[2]))), tolerance = 1e-14)
    expect_identical(got[3:5], rep(-Inf, 3))
    expect_equal(exp(got), pcltRefExpm(bt[1], bt[2], 0, 5), tolerance = 1e-12)
  }
  # n = 1: only the count 0; n = 0: an empty 0 x 1 matrix.
  expect_identical(pcltC(c(1.3, 0.7, 2.1), 99), matrix(-1.3 * 0.7, 1, 1))
  expect_identical(pcltC(c(1.3, 0.7, 2.1), numeric(0)), matrix(numeric(0), 0, 1))
  expect_identical(pcltC(c(1.3, 0.7, 0.7), numeric(0)), matrix(numeric(0), 0, 1))
  # Zero branch length with unequal rates and finite contents: no change.
  expect_identical(pcltC(c(0, 0.7, 2.1), c(3, -1, 4, 1, 5))[, 1], c(0, rep(-Inf, 4)))
  # NaN in, NaN out (never the Bessel routine's untouched work array).
  expect_true(all(is.nan(lp(c(NaN, 0.7, 2.1), 9))))
  expect_true(all(is.nan(lp(c(1, NaN, 2.1), 9))))
})

test_that("pclt: the starting state matters, the column's contents do not", {
  skip_if_not_installed("expm")
  a <- pcltC(c(1.3, 0.7, 2.1), numeric(7))
  b <- pcltC(c(1.3, 2.1, 0.7), numeric(7))
  expect_false(isTRUE(all.equal(a, b)))
  expect_equal(exp(a[, 1]), pcltRefExpm(1.3, 0.7, 2.1, 7), tolerance = 1e-13)
  expect_equal(exp(b[, 1]), pcltRefExpm(1.3, 2.1, 0.7, 7), tolerance = 1e-13)
  set.seed(5)
  expect_identical(pcltC(c(1.3, 0.7, 2.1), rnorm(7)), a)
  expect_identical(pcltC(c(1.3, 2.1, 0.7, 99), rnorm(7)), b)
  # Odd and even lengths agree where they overlap, the top count included.
  expect_equal(pcltC(c(1.3, 2.1, 0.7), numeric(8))[1:7, ], b[, 1], tolerance = 1e-14)
})

test_that("pclt: large columns and arguments stay finite", {
  skip_if_not_installed("Rmpfr")
  # n = 200 at x = |c - b| t = 0.01, where R's Bessel routine underflows from
  # order 75 on: every entry from both sides of the switch.
  for (bc in list(c(1, 1.01), c(1.01, 1))) {
    got <- pcltC(c(1, bc), numeric(200))[, 1]
    expect_true(all(is.finite(got)))
    ref <- pcltRefMpfr(1, bc[1], bc[2], 200)
    expect_lt(max(abs(got - ref) / pmax(1, abs(ref))), 1e-12)
  }
  # x = 1e6.  The closed form adds log 1F1 (about x) to -t max(b, c), so the
  # logs are as precise as the rounding of numbers of the size of x allows.
  for (bc in list(c(0.5, 1e6 + 0.5), c(1e6 + 0.5, 0.5))) {
    got <- pcltC(c(1, bc), numeric(21))[, 1]
    expect_true(all(is.finite(got)))
    ref <- pcltRefMpfr(1, bc[1], bc[2], 21)
    expect_lt(max(abs(got - ref)), 1e-9)
  }
})

test_that("pclt_test: argument errors reach R", {
  msg <- "pclt_test: the first argument must hold t, b and c (3 values)"
  expect_error(pcltC(c(1, 2), numeric(3)), msg, fixed = TRUE)
  expect_error(pcltC(numeric(0), numeric(3)), msg, fixed = TRUE)
  expect_error(pcltC("a", numeric(3)), "not compatible with REALSXP")
  expect_error(pcltC(c(1, 2, 3), list(1, 2)), "not compatible with REALSXP")
})
