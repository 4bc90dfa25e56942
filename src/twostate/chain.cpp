/*
 * Builds the 2 x 2 rate and transition matrices, turns a uniform supplied by the caller into an
 * index, and scores the two rates against four summary statistics. The functions keep no state and
 * draw no random numbers themselves, so equal arguments give equal results. Rates and weights are
 * used as passed, without range checks.
 */
#include "twostate/chain.h"

#include <cmath>
#include <limits>

#include "special/rmath.h"


arma::mat twoStateRateMatrix(double rate0to1, double rate1to0) {
    arma::mat q(2, 2);
    q(0, 0) = -rate0to1;
    q(0, 1) = rate0to1;
    q(1, 0) = rate1to0;
    q(1, 1) = -rate1to0;
    return q;
}

arma::mat twoStateTransProb(double rate0to1, double rate1to0, double t) {
    arma::mat p(2, 2);
    // Armadillo stores matrices column by column, which matches the order P00, P10, P01, P11
    // written there.
    twoStateTransProbInto(rate0to1, rate1to0, t, p.memptr());
    return p;
}

// With weights 1, 1, 2 and u = 0.5 the total is 4; c runs 0.25, 0.5, 1, and as 0.5 does not exceed
// u, the result is 2.
int sampleOnce(const double* w, std::size_t n, double u) {
    if (n == 0) return 0;
    // Two interleaved running sums, as the matrix library accumulates.
    double even = 0.0;
    double odd = 0.0;
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) {
        even += w[i];
        odd += w[i + 1];
    }
    if (i < n) even += w[i];
    const double total = even + odd;
    double c = 0.0 + w[0] / total;
    std::size_t j = 0;
    // Written as a negation so that a NaN sum, as from all-zero weights, runs on to return n.
    while (!(c > u)) {
        ++j;
        if (j == n) return static_cast<int>(n);
        c = c + w[j] / total;
    }
    return static_cast<int>(j);
}

int sampleOnce(arma::Col<double> w, double u) { return sampleOnce(w.memptr(), w.n_elem, u); }

int sampleOnce2(double w0, double w1, double u) {
    const double total = w0 + w1;
    double c = 0.0 + w0 / total;
    if (c > u) return 0;
    c = c + w1 / total;
    if (c > u) return 1;
    return 2;
}

namespace {

// x log y, with 0 log 0 = 0: no changes of a kind at rate 0.
inline double xLogY(double x, double y) { return (x == 0.0 && y == 0.0) ? 0.0 : x * std::log(y); }

}  // namespace

double twoStateCompleteDataLogPosterior(const double* x, std::size_t n, double rate0to1,
                                        double rate1to0, double priorShape0to1,
                                        double priorRate0to1, double priorShape1to0,
                                        double priorRate1to0) {
    const double a = rate0to1;
    const double b = rate1to0;
    const double n01 = morvathen::at(x, n, 0);
    const double n10 = morvathen::at(x, n, 1);
    // Changes of a kind whose rate is 0 have probability 0, whatever the
    // prior density at 0 (which is infinite for a shape below 1).
    if ((a == 0.0 && n01 > 0.0) || (b == 0.0 && n10 > 0.0)) {
        return -std::numeric_limits<double>::infinity();
    }
    double l = xLogY(n01, a) + xLogY(n10, b);
    l = l - morvathen::at(x, n, 2) * a;
    l = l - morvathen::at(x, n, 3) * b;
    // dgamma takes a scale, hence the reciprocal of the prior rate; the final 1 asks for the log
    // density.
    l = l + morvathen::rmath::dgamma(a, priorShape0to1, 1.0 / priorRate0to1, 1);
    return morvathen::rmath::dgamma(b, priorShape1to0, 1.0 / priorRate1to0, 1) + l;
}
