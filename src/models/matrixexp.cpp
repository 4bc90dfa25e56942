#include "models/matrixexp.h"

#include <cmath>

arma::mat expMinusIdentity(arma::mat const& a) {
    if (a.n_rows != a.n_cols) morvathen::fail("the matrix exponential needs a square matrix");
    if (!a.is_finite()) morvathen::fail("the matrix exponential needs finite entries");
    const arma::uword n = a.n_rows;
    const double norm = arma::norm(a, 1);
    // The smallest s >= 0 with norm 2^-s <= 1/2.
    int s = 0;
    if (norm > 0.5) {
        int e = 0;
        std::frexp(norm, &e);  // norm < 2^e
        s = e + 1;
    }
    const arma::mat x1 = std::ldexp(1.0, -s) * a;
    const arma::mat x2 = x1 * x1;
    const arma::mat x3 = x2 * x1;
    const arma::mat x4 = x2 * x2;
    const arma::mat x5 = x4 * x1;
    const arma::mat x6 = x3 * x3;
    // The (6, 6) Pade coefficients (6! (12 - j)!) / (12! j! (6 - j)!).
    const double c1 = 1.0 / 2.0, c2 = 5.0 / 44.0, c3 = 1.0 / 66.0, c4 = 1.0 / 792.0,
                 c5 = 1.0 / 15840.0, c6 = 1.0 / 665280.0;
    const arma::mat odd = c1 * x1 + c3 * x3 + c5 * x5;
    const arma::mat even = c2 * x2 + c4 * x4 + c6 * x6;
    const arma::mat d = arma::eye(n, n) + even - odd;
    arma::mat x;
    if (!arma::solve(x, d, 2.0 * odd, arma::solve_opts::no_approx)) {
        morvathen::fail("the matrix exponential failed (a singular Pade denominator)");
    }
    for (int i = 0; i < s; ++i) x = 2.0 * x + x * x;
    return x;
}
