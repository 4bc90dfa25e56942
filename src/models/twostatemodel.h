// The two-state chain as a model of the pruning passes (models/model.h):
// parameters (rate0to1, rate1to0), P(t) in closed form from twostate/chain.h,
// and its derivatives in the two rates in closed form (twoStateBranch() of
// twostate/chain.h, which the likelihood function's forward pass uses too).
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

struct TwoStateModel {
    static constexpr std::size_t kStates = 2;
    double rate0to1 = 0.0;
    double rate1to0 = 0.0;

    std::size_t states() const { return 2; }
    std::size_t parameters() const { return 2; }

    void transition(double t, double* p) const { twoStateTransProbInto(rate0to1, rate1to0, t, p); }

    // From twoStateBranch() (twostate/chain.h): dP/da = [[-fa, fa], [-ga, ga]],
    // dP/db = [[gb, -gb], [fb, -fb]], column-major blocks (P00, P10, P01, P11).
    void transitionDerivatives(double t, double* dp) const {
        TwoStateBranch branch;
        twoStateBranch(twoStateRates(rate0to1, rate1to0), t, branch);
        dp[0] = -branch.fa;
        dp[1] = -branch.ga;
        dp[2] = branch.fa;
        dp[3] = branch.ga;
        dp[4] = branch.gb;
        dp[5] = branch.fb;
        dp[6] = -branch.gb;
        dp[7] = -branch.fb;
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
