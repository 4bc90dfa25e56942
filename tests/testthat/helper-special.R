# References for the special functions: the entries, 1F1 in high precision
# (power series, or for large x the finite two-term form), and the
# count distribution of the two-state chain from its forward equations and
# from the closed form evaluated in high precision.

pcltC <- function(tbc, col) .Call("pclt_test", tbc, col, PACKAGE = "morvathen")
hypgeoC <- function(x, col) .Call("hypgeo_test", x, col, PACKAGE = "morvathen")
logspaceC <- function(a, b, op) .Call("logspace_test", a, b, op, PACKAGE = "morvathen")

# log 1F1(a; b; x), a, b vectors of the same length of positive integers with
# b > a, x > 0 a number.  Power series (all terms positive) while x is
# moderate; beyond, the finite form that the two terms of the asymptotic
# expansion take for such a and b,
#   Gamma(b)/Gamma(b-a) (-x)^-a sum_{k < b-a} (a)_k (a-b+1)_k / k! (-x)^-k
#   + Gamma(b)/Gamma(a) e^x x^(a-b) sum_{k < a} (b-a)_k (1-a)_k / k! x^-k,
# whose terms grow to about e^(a^2/x) before they cancel, hence the
# precision that grows with a^2/x (the series is taken where that is large).
logF11Ref <- function(a, b, x, prec = 160) {
  if (x <= 50 || (x <= 500 && max(a)^2 > 100 * x)) {
    am <- Rmpfr::mpfr(a, prec); bm <- Rmpfr::mpfr(b, prec); xm <- Rmpfr::mpfr(x, prec)
    term <- Rmpfr::mpfr(rep(1, length(a)), prec); s <- term
    # The terms fall for good once k > x; stop when they no longer count.
    for (k in 0:(ceiling(x + 12 * sqrt(x) + 60) - 1)) {
      term <- term * (am + k) / (bm + k) * xm / (k + 1)
      s <- s + term
      if (k > x && k %% 8 == 0 && all(term < s * 2^-(prec + 8))) break
    }
    return(Rmpfr::asNumeric(log(s)))
  }
  prec <- prec + ceiling(4 * max(a)^2 / x / log(2))
  xm <- Rmpfr::mpfr(x, prec)
  if (max(a) <= 60) {
    # All orders at once, over k: the factors (1-a+k) and (a-b+1+k) reach 0
    # where a sum ends, and every later term stays 0.
    am <- Rmpfr::mpfr(a, prec); bm <- Rmpfr::mpfr(b, prec)
    t1 <- Rmpfr::mpfr(rep(1, length(a)), prec); s1 <- t1; t2 <- t1; s2 <- t1
    for (k in 0:(max(a, b - a) - 1)) {
      t1 <- t1 * (am + k) * (am - bm + 1 + k) / (-(k + 1) * xm); s1 <- s1 + t1
      t2 <- t2 * (bm - am + k) * (1 - am + k) / ((k + 1) * xm); s2 <- s2 + t2
    }
    m <- gamma(bm) / gamma(bm - am) * (-xm)^(-am) * s1 +
      gamma(bm) / gamma(am) * exp(xm) * xm^(am - bm) * s2
    return(Rmpfr::asNumeric(log(m)))
  }
  # Order by order, each sum as a cumulative product over k.
  vapply(seq_along(a), function(j) {
    am <- Rmpfr::mpfr(a[j], prec); bm <- Rmpfr::mpfr(b[j], prec)
    s1 <- s2 <- 1
    if (b[j] - a[j] > 1) {
      k <- Rmpfr::mpfr(0:(b[j] - a[j] - 2), prec)
      s1 <- 1 + sum(cumprod((am + k) * (am - bm + 1 + k) / (-(k + 1) * xm)))
    }
    if (a[j] > 1) {
      k <- Rmpfr::mpfr(0:(a[j] - 2), prec)
      s2 <- 1 + sum(cumprod((bm - am + k) * (1 - am + k) / ((k + 1) * xm)))
    }
    m <- gamma(bm) / gamma(bm - am) * (-xm)^(-am) * s1 +
      gamma(bm) / gamma(am) * exp(xm) * xm^(am - bm) * s2
    Rmpfr::asNumeric(log(m))
  }, numeric(1))
}

# log P(k changes), k = 0..n-1, from the closed form in high precision:
# P(0) = e^-bt, P(2i-1) = b^i c^(i-1) t^(2i-1)/(2i-1)! e^-mt 1F1(i; 2i; x),
# P(2i) = (bc)^i t^(2i)/(2i)! e^-mt 1F1(i + [c > b]; 2i+1; x), x = |c-b| t.
pcltRefMpfr <- function(t, b, c, n, prec = 160) {
  out <- numeric(n); out[1] <- -b * t
  if (n == 1) return(out)
  k <- 1:(n - 1); i <- ceiling(k / 2); odd <- k %% 2 == 1
  a <- ifelse(odd, i, i + (c > b)); bb <- ifelse(odd, 2 * i, 2 * i + 1)
  x <- abs(c - b) * t
  lf <- logF11Ref(a, bb, x, prec)
  tm <- Rmpfr::mpfr(t, prec)
  lp <- i * log(Rmpfr::mpfr(b, prec)) + (k - i) * log(Rmpfr::mpfr(c, prec)) + k * log(tm) -
    lgamma(Rmpfr::mpfr(k + 1, prec)) - max(b, c) * tm + lf
  out[-1] <- Rmpfr::asNumeric(lp)
  out
}

# P(k changes), k = 0..n-1, from the forward equations of the chain with a
# change counter: states (count, current state) for counts 0..n-1 and one
# absorbing state for counts >= n, so the probabilities of counts below n are
# exact.  Start in the state left at rate b.
pcltRefExpm <- function(t, b, c, n) {
  m <- 2 * n + 1
  Q <- matrix(0, m, m)
  idx <- function(k, s) 2 * k + s + 1
  for (k in 0:(n - 1)) for (s in 0:1) {
    r <- if (s == 0) b else c
    to <- if (k + 1 <= n - 1) idx(k + 1, 1 - s) else m
    Q[idx(k, s), to] <- r
    Q[idx(k, s), idx(k, s)] <- -r
  }
  P <- expm::expm(Q * t)
  sapply(0:(n - 1), function(k) P[1, idx(k, 0)] + P[1, idx(k, 1)])
}
