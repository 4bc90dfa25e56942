// Kummer's 1F1 for the parameter families (i, 2i), (i+1, 2i+1) and (i, 2i+1).
//
// The first family comes from modified Bessel functions of half-integer
// order,
//
//   1F1(i; 2i; x) = Gamma(i + 1/2) e^(x/2) (x/4)^(1/2 - i) I_(i-1/2)(x/2),
//
// the other two from it by the contiguous relations
//
//   1F1(i+1; 2i+1; x) = 1F1(i; 2i; x) + x/(4i+2) 1F1(i+1; 2i+2; x),
//   1F1(i;   2i+1; x) = 1F1(i; 2i; x) - x/(4i+2) 1F1(i+1; 2i+2; x),
//
// all in log scale.
#include "special/hypgeo.h"

#include <cmath>

#include "special/logspace.h"
#include "special/rmath.h"

namespace {

// Scaled Bessel values below this are taken from the expansion: near the
// underflow threshold R's routine returns values with only a few correct
// digits (and warns that precision was lost), while the expansion is
// accurate to about 1e-14 at every order where values this small occur.
constexpr double kSmallestTrustedBessel = 1e-290;

// The most orders asked of R's Bessel routine in one call.
constexpr arma::uword kMaxRoutineOrders = arma::uword(1) << 30;

// From this order on, Stirling's series for log Gamma(nu + 1) below is exact
// to rounding.
constexpr double kStirlingMinOrder = 15.0;

// Debye's uniform expansion of I_nu(nu z) for large order,
//
//   I_nu(nu z) ~ e^(nu eta) / sqrt(2 pi nu f) * sum_k u_k(p) / nu^k,
//
// f = sqrt(1 + z^2), p = 1/f, eta = f + log(z / (1 + f)), with the
// polynomials u1 .. u6.  The first neglected term is below 0.07/nu^7, and
// far smaller where the expansion is used: at small z, where p is near 1 and
// the sum is Stirling's series of 1/Gamma, and at very large nu z, where p is
// near 0.
struct DebyeTerms {
    double z;
    double fm1;     // f - 1, without cancellation at small z
    double logF;    // log f
    double logSum;  // log of the sum over k
};

DebyeTerms debyeTerms(double nu, double h) {
    const double z = h / nu;
    const double f = std::sqrt(1.0 + z * z);
    const double p = 1.0 / f;
    double pw[19];
    pw[0] = 1.0;
    for (int k = 1; k <= 18; ++k) pw[k] = pw[k - 1] * p;
    const double u1 = (3.0 * pw[1] - 5.0 * pw[3]) / 24.0;
    const double u2 = (81.0 * pw[2] - 462.0 * pw[4] + 385.0 * pw[6]) / 1152.0;
    const double u3 =
        (30375.0 * pw[3] - 369603.0 * pw[5] + 765765.0 * pw[7] - 425425.0 * pw[9]) / 414720.0;
    const double u4 = (4465125.0 * pw[4] - 94121676.0 * pw[6] + 349922430.0 * pw[8] -
                       446185740.0 * pw[10] + 185910725.0 * pw[12]) /
                      39813120.0;
    const double u5 = (1519035525.0 * pw[5] - 49286948607.0 * pw[7] + 284499769554.0 * pw[9] -
                       614135872350.0 * pw[11] + 566098157625.0 * pw[13] -
                       188699385875.0 * pw[15]) /
                      6688604160.0;
    const double u6 = (2757049477875.0 * pw[6] - 127577298354750.0 * pw[8] +
                       1050760774457901.0 * pw[10] - 3369032068261860.0 * pw[12] +
                       5104696716244125.0 * pw[14] - 3685299006138750.0 * pw[16] +
                       1023694168371875.0 * pw[18]) /
                      4815794995200.0;
    const double r = 1.0 / nu;
    const double s = r * (u1 + r * (u2 + r * (u3 + r * (u4 + r * (u5 + r * u6)))));
    return DebyeTerms{z, z * z / (1.0 + f), 0.5 * std::log1p(z * z), std::log1p(s)};
}

// log(e^(-h) I_nu(h)), h = nu z.  With f - z = 1/(f + z), the exponent
// nu eta - h is nu log(z/(1+f)) + nu/(f+z), free of the cancellation of nu f
// against h at large z; there log(z/(1+f)) is taken as -log1p of a small
// quantity.
double logScaledBesselDebye(double nu, double h) {
    const DebyeTerms d = debyeTerms(nu, h);
    const double f = 1.0 + d.fm1;
    const double fz = f + d.z;
    const double logRatio =
        (d.z <= 1.0) ? std::log(d.z / (1.0 + f)) : -std::log1p((1.0 + 1.0 / fz) / d.z);
    return -0.5 * (std::log(2.0 * M_PI * nu) + d.logF) + nu * logRatio + nu / fz + d.logSum;
}

// log Gamma(nu + 1) - (nu log nu - nu + log(2 pi nu) / 2), nu >= 15.
double stirlingCorrection(double nu) {
    const double r = 1.0 / nu;
    const double r2 = r * r;
    return r * (1.0 / 12 - r2 * (1.0 / 360 - r2 * (1.0 / 1260 - r2 * (1.0 / 1680 - r2 / 1188))));
}

// log 1F1(nu + 1/2; 2 nu + 1; 2h) from the expansion of I_nu(h), nu >= 15.
// Put into the Bessel identity, the terms nu log(h/2), nu log nu, nu and
// log Gamma(nu + 1), each thousands of times larger than the result at high
// orders, cancel analytically; what remains is small at small h:
//
//   stirling(nu) - nu log((1 + f)/2) + nu (f - 1) - log(f)/2 + log(sum) + h.
double logF11Debye(double nu, double h) {
    const DebyeTerms d = debyeTerms(nu, h);
    return stirlingCorrection(nu) - nu * std::log1p(0.5 * d.fm1) + nu * d.fm1 - 0.5 * d.logF +
           d.logSum + h;
}

// The contiguous relations on log-values.  In them the second term relative
// to the first is a ratio of Bessel values,
//
//   x/(4i+2) 1F1(i+1; 2i+2; x) / 1F1(i; 2i; x) = I_(i+1/2)(x/2) / I_(i-1/2)(x/2),
//
// so its log is work[i] - work[i-1]: a difference of scaled values of the
// size of log x, not of two log 1F1 values of the size of x.  This matters
// for the third family, whose two terms nearly cancel at large x (their
// ratio is 1 - 2i/x + ...).  op is logspaceAdd or logspaceSubtract.
template <double (*op)(double, double)>
void contiguousFamily(double x, arma::subview_col<double>& col, const double* work) {
    const arma::uword n = col.n_elem;
    if (n <= 1 || x <= 0) return;
    for (arma::uword i = 1; 2 * i <= n - 1; ++i) {
        col(2 * i) = col(2 * i - 1) + op(0.0, work[i] - work[i - 1]);
    }
}

}  // namespace

void hypgeoF11_k_2k(double x, arma::subview_col<double> col, double* work) {
    const arma::uword n = col.n_elem;
    if (n <= 1 || x <= 0) return;
    const arma::uword K = n / 2;
    const double L = std::log(0.25 * x);
    const double h = 0.5 * x;

    // work[i] = log(e^(-h) I_(i+1/2)(h)), i = 0..K.  The scaled values fall
    // as the order rises, so the orders too small for R's routine form a
    // block at the top: those come from the expansion (which also turns a
    // NaN h into NaN entries), and the routine is asked only for the orders
    // below, all in one call (exponent flag 2 gives the scaled values).
    const double logSmallest = std::log(kSmallestTrustedBessel);
    arma::uword nRoutine = K + 1;
    while (nRoutine > 0) {
        const double v = logScaledBesselDebye(nRoutine - 0.5, h);
        if (v >= logSmallest) break;
        work[nRoutine - 1] = v;
        --nRoutine;
    }
    // The routine counts its orders in an int; orders beyond that count
    // (columns of billions of entries) come from the expansion as well.
    if (nRoutine > kMaxRoutineOrders) {
        for (arma::uword j = kMaxRoutineOrders; j < nRoutine; ++j) {
            work[j] = logScaledBesselDebye(j + 0.5, h);
        }
        nRoutine = kMaxRoutineOrders;
    }
    if (nRoutine > 0) {
        // The routine leaves the array alone for arguments it rejects.
        for (arma::uword j = 0; j < nRoutine; ++j) work[j] = 0.0;
        morvathen::rmath::besselIEx(h, nRoutine - 0.5, 2.0, work);
        // Beyond its range (h above 1e5) the routine returns zeros.
        for (arma::uword j = 0; j < nRoutine; ++j) {
            work[j] = (std::isfinite(work[j]) && work[j] >= kSmallestTrustedBessel)
                          ? std::log(work[j])
                          : logScaledBesselDebye(j + 0.5, h);
        }
    }

    // The Bessel identity, with x rather than x/2 added to undo the scaling
    // of the work values.  The log-gamma values are taken one by one: a
    // recursion from the top order would carry its rounding errors, of the
    // size of the largest value, down to every order.  The top block from
    // the expansion goes through the cancellation-free form instead.
    for (arma::uword i = 1; i <= K; ++i) {
        const double nu = i - 0.5;
        col(2 * i - 1) = (i - 1 >= nRoutine && nu >= kStirlingMinOrder)
                             ? logF11Debye(nu, h)
                             : work[i - 1] + morvathen::rmath::lgammafn(i + 0.5) +
                                   (0.5 - static_cast<double>(i)) * L + x;
    }
}

void hypgeoF11_kp1_2kp1(double x, arma::subview_col<double> col, const double* work) {
    contiguousFamily<logspaceAdd>(x, col, work);
}

void hypgeoF11_k_2kp1(double x, arma::subview_col<double> col, const double* work) {
    contiguousFamily<logspaceSubtract>(x, col, work);
}
