#include "twostate/directsample.h"

#include <cmath>

#include "twostate/chain.h"

namespace {

// (1 - e^(-q x)) / q, and x at q = 0: the mass of e^(-q s) on (0, x).
inline double truncatedExpMass(double q, double x) {
    return q > 0.0 ? -std::expm1(-q * x) / q : x;
}

// A point of (0, x) with density proportional to e^(-q s), by inversion of
// the uniform v; uniform on (0, x) at q = 0.
inline double truncatedExpDraw(double q, double x, double v) {
    if (!(q > 0.0)) return v * x;
    const double s = -std::log1p(v * std::expm1(-q * x)) / q;
    return s < 0.0 ? 0.0 : (s > x ? x : s);
}

// (1 - e^(-x)) / x, 1 at x = 0.
inline double oneMinusExpOver(double x) { return x > 0.0 ? -std::expm1(-x) / x : 1.0; }

inline void addSegment(SegmentRecord* record, int state, double length) {
    if (!record) return;
    record->state.push_back(state);
    record->length.push_back(length);
}

}  // namespace

double twoStateExpectedChanges(double rate0to1, double rate1to0, double t) {
    const double lambda = rate0to1 + rate1to0;
    if (!(lambda > 0.0)) return 1.0;
    // 2 q0 q1 / lambda <= 2 min(q0, q1): no overflow for finite rates.
    const double lo = rate0to1 < rate1to0 ? rate0to1 : rate1to0;
    const double hi = rate0to1 < rate1to0 ? rate1to0 : rate0to1;
    return 2.0 * lo * (hi / lambda) * t + 1.0;
}

void twoStateDirectSampleAdd(double rate0to1, double rate1to0, int a, int b, double t, double p,
                             double stats[4], morvathen::InterruptPoll const& interrupt,
                             SegmentRecord* record) {
    if ((a != 0 && a != 1) || (b != 0 && b != 1)) {
        morvathen::fail("the states at the ends of a branch must be 0 or 1: %d at the top, %d at "
                        "the bottom",
                        a, b);
    }
    if (!std::isfinite(t) || !(t >= 0.0)) {
        morvathen::fail("the branch length must be finite and non-negative: got %g", t);
    }
    if (!std::isfinite(rate0to1) || !std::isfinite(rate1to0) || !(rate0to1 >= 0.0) ||
        !(rate1to0 >= 0.0) || !(rate0to1 + rate1to0 > 0.0)) {
        morvathen::fail("the rates must be finite and non-negative, and not both 0: 0-to-1 rate "
                        "%g, 1-to-0 rate %g",
                        rate0to1, rate1to0);
    }
    const double rate[2] = {rate0to1, rate1to0};
    const double lambda = rate0to1 + rate1to0;
    if (!std::isfinite(lambda)) {
        morvathen::fail("the sum of the 0-to-1 rate %g and the 1-to-0 rate %g is not finite",
                        rate0to1, rate1to0);
    }
    const double expected = twoStateExpectedChanges(rate0to1, rate1to0, t);
    if (!(expected <= kMaxExpectedChanges)) {
        morvathen::fail("the expected number of changes on a branch of length %g under the 0-to-1 "
                        "rate %g and the 1-to-0 rate %g is %g, more than %g: the rates or the "
                        "branch lengths are too large for a history of every change",
                        t, rate0to1, rate1to0, expected, kMaxExpectedChanges);
    }
    // A change out of a state that cannot be left, or a length of 0 between
    // different states, is impossible whatever p says.
    const bool impossible = a != b && (!(rate[a] > 0.0) || !(t > 0.0));
    if (!std::isfinite(p) || !(p > 0.0) || impossible) {
        morvathen::fail("state %d cannot be reached from state %d over a branch of length %g under "
                        "the 0-to-1 rate %g and the 1-to-0 rate %g: the endpoint probability is "
                        "%g, it must be finite and positive",
                        b, a, t, rate0to1, rate1to0, impossible ? 0.0 : p);
    }

    int state = a;
    double tau = t;  // length left below the last change
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    long long changes = 0;
    for (;;) {
        const int other = 1 - state;
        const double qi = rate[state];
        const double qk = rate[other];
        double u;  // the length to the next change
        if (state == b) {
            // A state that cannot be left, or cannot be come back to, is kept
            // to the end.
            if (!(qi > 0.0) || !(qk > 0.0) || !(tau > 0.0)) break;
            // log of lambda e^(-qi tau) / (qk + qi e^(-lambda tau)).
            const double logDenominator =
                std::log(qk) + std::log1p(qi / qk * std::exp(-lambda * tau));
            const double logStay = std::log(lambda) - qi * tau - logDenominator;
            if (std::log(drawUniform()) < logStay) break;
            // The length below the change, s, by rejection (see the header):
            // masses of the two pieces of the envelope, both over e^(qi tau).
            const double c = tau < 1.0 / lambda ? tau : 1.0 / lambda;
            const double d = tau - c;
            const double massNear = 0.5 * lambda * c * c * std::exp(-qi * d);
            const double massFar = d > 0.0 ? truncatedExpMass(qi, d) : 0.0;
            const double massAll = massNear + massFar;
            double below;
            for (;;) {
                const double vPiece = drawUniform();
                const double vPoint = drawUniform();
                const double vAccept = drawUniform();
                double accept;
                if (vPiece * massAll < massNear) {
                    below = c * std::sqrt(vPoint);
                    accept = oneMinusExpOver(lambda * below) * std::exp(-qi * (c - below));
                } else {
                    below = tau - truncatedExpDraw(qi, d, vPoint);
                    accept = -std::expm1(-lambda * below);
                }
                if (vAccept < accept) break;
            }
            u = tau - below;
        } else {
            // W1 = 1 - e^(-qi tau), W2 = e^(-qi tau) (1 - e^(-qk tau)).
            const double w1 = -std::expm1(-qi * tau);
            const double w2 = std::exp(-qi * tau) * -std::expm1(-qk * tau);
            const double vComponent = drawUniform();
            const double vPoint = drawUniform();
            if (vComponent * (w1 + w2) < w1) {
                u = truncatedExpDraw(qi, tau, vPoint);
            } else {
                u = tau - truncatedExpDraw(qk, tau, vPoint);
            }
        }
        if (u < 0.0) u = 0.0;
        if (u > tau) u = tau;
        s[state] += 1.0;
        s[2 + state] += u;
        addSegment(record, state, u);
        tau -= u;
        state = other;
        if ((++changes & 0xFFFF) == 0) interrupt();
    }
    s[2 + state] += tau;
    addSegment(record, state, tau);
    for (int i = 0; i < 4; ++i) stats[i] = stats[i] + s[i];
}
