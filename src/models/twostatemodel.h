// The two-state chain as a model of the pruning passes (models/model.h):
// parameters (rate0to1, rate1to0), P(t) in closed form from twostate/chain.h,
// and its derivatives in the two rates in closed form.
//
// With a = rate0to1, b = rate1to0, s = a + b, pi = (b, a) / s, z = s t,
// e = exp(-z), phi1 = (1 - e) / z and chi = phi1 - e (both >= 0; chi from its
// series below z = 1/10, so nothing cancels):
//   dP/da = t [[-(pi0 phi1 + pi1 e), pi0 phi1 + pi1 e], [-pi0 chi, pi0 chi]]
//   dP/db = t [[pi1 chi, -pi1 chi], [pi1 phi1 + pi0 e, -(pi1 phi1 + pi0 e)]],
// and d pi / da = (-pi0, pi0) / s, d pi / db = (pi1, -pi1) / s.  Both rates 0
// is the identity chain: pi = (1/2, 1/2) stands in for its stationary
// distribution and dP/da = t [[-1, 1], [0, 0]], dP/db = t [[0, 0], [1, -1]].
#ifndef MORVATHEN_MODELS_TWOSTATEMODEL_H
#define MORVATHEN_MODELS_TWOSTATEMODEL_H

#include <cmath>
#include <cstddef>

#include "twostate/chain.h"

// twoStateChi(): twostate/chain.h.
struct TwoStateModel {
    static constexpr std::size_t kStates = 2;
    double rate0to1 = 0.0;
    double rate1to0 = 0.0;

    std::size_t states() const { return 2; }
    std::size_t parameters() const { return 2; }

    void transition(double t, double* p) const { twoStateTransProbInto(rate0to1, rate1to0, t, p); }

    void transitionDerivatives(double t, double* dp) const {
        const double a = rate0to1, b = rate1to0, s = a + b;
        const double pi0 = s > 0.0 ? b / s : 0.5, pi1 = s > 0.0 ? a / s : 0.5;
        const double z = s * t;
        const double e = std::exp(-z);
        const double em = -std::expm1(-z);
        const double phi1 = z > 0.0 ? em / z : 1.0;
        const double chi = twoStateChi(z, e, em);
        const double fa = pi0 * phi1 + pi1 * e;
        const double fb = pi1 * phi1 + pi0 * e;
        // Column-major blocks: (P00, P10, P01, P11).
        dp[0] = -t * fa;
        dp[1] = -t * pi0 * chi;
        dp[2] = t * fa;
        dp[3] = t * pi0 * chi;
        dp[4] = t * pi1 * chi;
        dp[5] = t * fb;
        dp[6] = -t * pi1 * chi;
        dp[7] = -t * fb;
    }

    bool stationary(double* pi, double* dpi) const {
        const double s = rate0to1 + rate1to0;
        if (!(s > 0.0)) return false;
        pi[0] = rate1to0 / s;
        pi[1] = rate0to1 / s;
        if (dpi != nullptr) {
            dpi[0] = -pi[0] / s;
            dpi[1] = pi[0] / s;
            dpi[2] = pi[1] / s;
            dpi[3] = -pi[1] / s;
        }
        return true;
    }
};

#endif
