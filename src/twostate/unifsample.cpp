#include "twostate/unifsample.h"

#include <algorithm>
#include <cmath>

#include "special/rmath.h"
#include "twostate/chain.h"

namespace {

inline double el(const Mat22& m, int i, int j) { return m[i + 2 * j]; }

// c = a b, each entry a(i, 0) b(0, j) + a(i, 1) b(1, j) (the product of the
// matrix library for 2 x 2 operands).
inline Mat22 times(const Mat22& a, const Mat22& b) {
    Mat22 c;
    for (int j = 0; j < 2; ++j) {
        const double x0 = el(b, 0, j);
        const double x1 = el(b, 1, j);
        c[0 + 2 * j] = el(a, 0, 0) * x0 + el(a, 0, 1) * x1;
        c[1 + 2 * j] = el(a, 1, 0) * x0 + el(a, 1, 1) * x1;
    }
    return c;
}

const Mat22 kIdentity = {1.0, 0.0, 0.0, 1.0};

inline void addSegment(SegmentRecord& record, int state, double length) {
    record.state.push_back(state);
    record.length.push_back(length);
}

// The largest expected number of jumps on one branch.  The sampler keeps a
// power of R and a jump time per jump and draws two uniforms per jump, so a
// branch whose mu t is far beyond this would take minutes and gigabytes
// before failing for lack of memory; it is refused at once instead.
const double kMaxExpectedJumps = 1e6;

}  // namespace

UniformizedChain uniformizeTwoState(double rate0to1, double rate1to0) {
    if (!std::isfinite(rate0to1) || !std::isfinite(rate1to0) || !(rate0to1 >= 0.0) ||
        !(rate1to0 >= 0.0)) {
        morvathen::fail("the rates must be finite and non-negative: 0-to-1 rate %g, 1-to-0 rate %g",
                   rate0to1, rate1to0);
    }
    UniformizedChain chain;
    chain.rate0to1 = rate0to1;
    chain.rate1to0 = rate1to0;
    // mu = -min(Q(0, 0), Q(1, 1)).
    const double q00 = -rate0to1;
    const double q11 = -rate1to0;
    chain.mu = -(q11 < q00 ? q11 : q00);
    if (!(chain.mu > 0.0)) {
        morvathen::fail("the uniformization rate (the larger of the 0-to-1 rate %g and the 1-to-0 "
                   "rate %g) is %g; it must be positive, so the two rates must not both be 0",
                   rate0to1, rate1to0, chain.mu);
    }
    // R = I + Q / mu, element by element.
    chain.jump[0] = 1.0 + q00 / chain.mu;
    chain.jump[1] = 0.0 + rate1to0 / chain.mu;
    chain.jump[2] = 0.0 + rate0to1 / chain.mu;
    chain.jump[3] = 1.0 + q11 / chain.mu;
    return chain;
}

void twoStateUnifSampleAdd(const UniformizedChain& chain, int a, int b, double t, double p,
                           UnifWorkspace& workspace, double stats[4],
                           morvathen::InterruptPoll const& interrupt, SegmentRecord* record) {
    if ((a != 0 && a != 1) || (b != 0 && b != 1)) {
        morvathen::fail("the states at the ends of a branch must be 0 or 1: %d at the top, %d at "
                   "the bottom",
                   a, b);
    }
    if (!std::isfinite(t) || !(t >= 0.0)) {
        morvathen::fail("the branch length must be finite and non-negative: got %g", t);
    }
    if (!std::isfinite(p) || !(p > 0.0)) {
        morvathen::fail("state %d cannot be reached from state %d over a branch of length %g under "
                   "the 0-to-1 rate %g and the 1-to-0 rate %g: the endpoint probability is %g, "
                   "it must be finite and positive",
                   b, a, t, chain.rate0to1, chain.rate1to0, p);
    }
    const double mu = chain.mu;
    const Mat22& jump = chain.jump;
    const double lambda = mu * t;
    if (!std::isfinite(lambda)) {
        morvathen::fail("the expected number of jumps (the uniformization rate %g times the branch "
                   "length %g) is not finite",
                   mu, t);
    }
    if (lambda > kMaxExpectedJumps) {
        morvathen::fail("the expected number of jumps on a branch (the uniformization rate %g times "
                   "the branch length %g) is %g, more than %g: the rates or the branch lengths "
                   "are too large for a stochastic mapping",
                   mu, t, lambda, kMaxExpectedJumps);
    }

    std::vector<Mat22>& powers = workspace.powers;
    powers.clear();
    powers.push_back(kIdentity);

    // The Poisson probabilities by recurrence from the mode (see the header):
    // those up to the mode at once, those above it as the inversion reaches them.
    const bool recur = workspace.poissonByRecurrence;
    const double mode = std::floor(lambda);
    const std::size_t modeIndex = static_cast<std::size_t>(mode);
    double above = 0.0;
    if (recur) {
        std::vector<double>& below = workspace.poissonBelowMode;
        below.resize(modeIndex + 1);
        below[modeIndex] = morvathen::rmath::dpois(mode, lambda, 0);
        for (std::size_t k = modeIndex; k >= 1; --k) {
            below[k - 1] = below[k] * static_cast<double>(k) / lambda;
        }
        above = below[modeIndex];
    }
    auto poissonAt = [&](std::size_t n) {
        if (!recur) return morvathen::rmath::dpois(static_cast<double>(n), lambda, 0);
        if (n <= modeIndex) return workspace.poissonBelowMode[n];
        // Called for n = modeIndex + 1, modeIndex + 2, ... in turn.
        above = above * lambda / static_cast<double>(n);
        return above;
    };

    // The jump count, by inversion of its distribution given the end states.
    const double u0 = drawUniform();
    double c = (a == b) ? poissonAt(0) / p : 0.0;
    std::size_t nJumps = 0;
    if (!(c > u0)) {
        for (std::size_t n = 1;; ++n) {
            // Branches with many jumps take long: they can be interrupted.
            if ((n & 0xFFFF) == 0) interrupt();
            powers.push_back(times(powers[n - 1], jump));
            const double pois = poissonAt(n);
            c = c + pois * el(powers[n], a, b) / p;
            if (c > u0) {
                nJumps = n;
                break;
            }
            // Beyond the mean the Poisson terms only fall, and the entries of
            // R^n are at most 1: once twice the current Poisson term no
            // longer changes c, no later term can, and c never exceeds u0.
            if (static_cast<double>(n) >= lambda && !(c + 2.0 * pois / p > c)) {
                morvathen::fail("the number of jumps on a branch of length %g from state %d to state "
                           "%d could not be drawn: the endpoint probability %g does not match "
                           "the 0-to-1 rate %g and the 1-to-0 rate %g (the probabilities of the "
                           "jump counts add up to %g only, after %d terms)",
                           t, a, b, p, chain.rate0to1, chain.rate1to0, c, n);
            }
        }
    }

    double s[4] = {0.0, 0.0, 0.0, 0.0};
    if (nJumps == 0 || (nJumps == 1 && a == b)) {
        s[2 + a] = t;
        if (record) addSegment(*record, a, t);
    } else if (nJumps == 1) {
        s[a] = 1.0;
        const double v = drawUniform();
        s[2 + a] = v * t;
        s[2 + b] = t - s[2 + a];
        if (record) {
            addSegment(*record, a, s[2 + a]);
            addSegment(*record, b, s[2 + b]);
        }
    } else {
        std::vector<double>& tau = workspace.jumpTimes;
        tau.resize(nJumps);
        for (std::size_t k = 0; k < nJumps; ++k) tau[k] = drawUniform();
        for (std::size_t k = 0; k < nJumps; ++k) tau[k] = tau[k] * t;
        std::sort(tau.begin(), tau.end());
        int previous = a;
        double segmentStart = 0.0;  // time of the last change (recorded histories)
        for (std::size_t k = 1; k <= nJumps; ++k) {
            if ((k & 0xFFFF) == 0) interrupt();
            const double u = drawUniform();
            const Mat22& rest = powers[nJumps - k];
            const double w0 = el(jump, previous, 0) * el(rest, 0, b);
            const double w1 = el(jump, previous, 1) * el(rest, 1, b);
            const int next = sampleOnce2(w0, w1, u);
            if (next != 0 && next != 1) {
                morvathen::fail("no state after jump %d of %d on a branch of length %g from state %d "
                           "to state %d has positive probability under the 0-to-1 rate %g and "
                           "the 1-to-0 rate %g",
                           k, nJumps, t, a, b,
                           chain.rate0to1, chain.rate1to0);
            }
            if (k == 1) {
                s[2 + previous] = tau[0];
            } else {
                s[2 + previous] += tau[k - 1] - tau[k - 2];
            }
            if (next != previous) {
                s[previous] += 1.0;
                if (record) {
                    addSegment(*record, previous, tau[k - 1] - segmentStart);
                    segmentStart = tau[k - 1];
                }
            }
            previous = next;
        }
        s[2 + previous] += t - tau[nJumps - 1];
        if (record) addSegment(*record, previous, t - segmentStart);
    }
    for (int i = 0; i < 4; ++i) stats[i] = stats[i] + s[i];
}

std::array<double, 4> twoStateUnifSample(arma::Mat<double> const& q, int a, int b, double t,
                                         double p, morvathen::InterruptPoll const& interrupt) {
    if (q.n_rows != 2 || q.n_cols != 2) {
        // An empty or non-square matrix is reported as the matrix library
        // reports its minimum and its sum with the identity.
        if (q.n_rows == 0 || q.n_cols == 0) throw std::logic_error("min(): object has no elements");
        if (q.n_rows != q.n_cols) {
            throw std::logic_error(morvathen::format(
                "addition: incompatible matrix dimensions: %dx%d and %dx%d", q.n_rows, q.n_rows,
                q.n_rows, q.n_cols));
        }
        morvathen::fail("the rate matrix must be 2 x 2, got %d x %d", static_cast<int>(q.n_rows),
                   static_cast<int>(q.n_cols));
    }
    if (!(q(0, 0) == -q(0, 1)) || !(q(1, 1) == -q(1, 0))) {
        morvathen::fail("not a two-state rate matrix: expected [[-a, a], [b, -b]], got [[%g, %g], "
                   "[%g, %g]]",
                   q(0, 0), q(0, 1), q(1, 0), q(1, 1));
    }
    const UniformizedChain chain = uniformizeTwoState(q(0, 1), q(1, 0));
    UnifWorkspace workspace;
    std::array<double, 4> stats = {0.0, 0.0, 0.0, 0.0};
    twoStateUnifSampleAdd(chain, a, b, t, p, workspace, stats.data(), interrupt);
    return stats;
}
