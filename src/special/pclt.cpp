// Distribution of the number of changes of the two-state chain on a branch.
//
// Starting in a state left at rate b, the other state left at rate c, over a
// branch of length t (m = max(b, c)):
//
//   P(0)      = e^(-b t),
//   P(2i - 1) = b^i c^(i-1) t^(2i-1) / (2i-1)! e^(-m t) 1F1(i; 2i; |c-b| t),
//   P(2i)     = (b c)^i t^(2i) / (2i)! e^(-m t) 1F1(a_i; 2i+1; |c-b| t),
//
// with a_i = i + 1 when c > b and a_i = i when c < b.  Equal rates make the
// changes a Poisson process.
#include "special/pclt.h"

#include <cmath>

#include "special/hypgeo.h"
#include "special/rmath.h"

void pclt(double t, double b, double c, arma::subview_col<double> col,
          std::vector<double>& workspace) {
    const arma::uword n = col.n_elem;
    if (b == c) {
        for (arma::uword k = 0; k < n; ++k) {
            col(k) = morvathen::rmath::dpois(static_cast<double>(k), b * t, 1);
        }
        return;
    }
    if (n == 0) return;

    const arma::uword K = n / 2;
    if (workspace.size() < K + 1) workspace.resize(K + 1);
    double* work = workspace.data();
    const double d = (c - b) * t;
    const double x = std::fabs(d);
    const double lb = std::log(b);
    const double lc = std::log(c);
    const double lt = std::log(t);
    const double m = std::fmax(b, c);

    hypgeoF11_k_2k(x, col, work);
    if (d > 0) {
        hypgeoF11_kp1_2kp1(x, col, work);
    } else {
        hypgeoF11_k_2kp1(x, col, work);
    }

    col(0) = -b * t;
    // s = log k! when count k is formed.
    double s = 0.0;
    for (arma::uword i = 1; i <= K; ++i) {
        const arma::uword k = 2 * i - 1;
        // c^(i-1) with i = 1 is 1, also for c = 0.
        const double cTerm = (i == 1) ? 0.0 : (i - 1) * lc;
        col(k) = i * lb + cTerm - s - t * m + k * lt + col(k);
        s += std::log(2.0 * i);
        if (k + 1 <= n - 1) {
            col(k + 1) = i * (lb + lc) - s - t * m + (k + 1) * lt + col(k + 1);
            s += std::log(2.0 * i + 1.0);
        }
    }
    // With c = 0 the chain stops after one change: P(1) = 1 - e^(-b t),
    // formed here without the cancellation of the general expression.
    if (c == 0 && b > 0 && n >= 2) col(1) = std::log(-std::expm1(-b * t));
}
