// One history of the two-state chain along a branch, conditioned on the
// states at both ends, drawn by uniformization and reduced at once to its
// sufficient statistics (count0to1, count1to0, time0, time1).
//
// Uniformization: with mu = the larger of the two rates and R = I + Q / mu,
// the chain is a Poisson(mu t) number of jumps of the discrete chain R, some of
// them virtual (state kept).  Given the end states a and b, the jump count N
// has P(N = n) = Pois(n; mu t) R^n(a, b) / P(t)(a, b); given N, the jump times
// are N sorted uniforms on (0, t) and the states after each jump are drawn
// forward with weights R(x, s) R^(N - k)(s, b).
//
// Uniforms, in order: one for N; then, when N = 1 and a != b, one for the jump
// time; when N >= 2, a batch of N for the jump times followed by N single ones
// for the states after each jump.
#ifndef MORVATHEN_TWOSTATE_UNIFSAMPLE_H
#define MORVATHEN_TWOSTATE_UNIFSAMPLE_H

#include <array>
#include <vector>

#include "special/core.h"

// A 2 x 2 matrix, column-major: element (i, j) at i + 2 j.
using Mat22 = std::array<double, 4>;

// The uniformized two-state chain.
struct UniformizedChain {
    double rate0to1;
    double rate1to0;
    double mu;    // uniformization rate, max(rate0to1, rate1to0)
    Mat22 jump;   // R = I + Q / mu
};

// Storage of the branch sampler, kept by the caller and reused from branch to
// branch: the powers R^0 .. R^N and the jump times.  It only ever grows.
//
// With poissonByRecurrence, the Poisson probabilities of the jump count are
// not one dpois() call each but a recurrence from the mode m = floor(mu t):
// P(m) = dpois(m), P(n - 1) = P(n) n / (mu t) below it, P(n + 1) = P(n) (mu t)
// / (n + 1) above it; the same law up to rounding (a relative error of about
// 1e-16 per step), the same uniforms, and a jump count that differs from
// dpois()'s only where the count's uniform falls within rounding of a
// cumulative probability.  Off by default (the Gibbs sampler's draws).
struct UnifWorkspace {
    std::vector<Mat22> powers;
    std::vector<double> jumpTimes;
    bool poissonByRecurrence = false;
    std::vector<double> poissonBelowMode;  // P(0) .. P(m) of the branch
};

// The uniformized chain of two rates.  Both rates must be finite and
// non-negative and not both 0; anything else is an error naming the rates.
UniformizedChain uniformizeTwoState(double rate0to1, double rate1to0);

// Segments of constant state, appended branch after branch: the state of each
// and its length.  Consecutive segments of one branch differ in state.
struct SegmentRecord {
    std::vector<int> state;
    std::vector<double> length;
};

// Draws one branch history from state a (top) to state b (bottom) over length
// t, where p = P(t)(a, b) under the chain's rates, and adds its four
// statistics to stats[0..3] (each stats[i] += the branch's value).  Checks the
// states, t and p before the first draw; allocates nothing once the workspace
// has grown to the largest jump count seen.  Polls `interrupt` every 65536
// jumps.  With a record, the branch's segments are appended to it, the top
// end first (virtual jumps merged into the segment they fall in); the draws
// and the statistics are the same, and the lengths add up to t up to rounding.
void twoStateUnifSampleAdd(const UniformizedChain& chain, int a, int b, double t, double p,
                           UnifWorkspace& workspace, double stats[4],
                           morvathen::InterruptPoll const& interrupt = morvathen::InterruptPoll(),
                           SegmentRecord* record = nullptr);

// The same for a rate matrix Q = [[-r01, r01], [r10, -r10]], returning the
// statistics of the branch.
std::array<double, 4> twoStateUnifSample(
    arma::Mat<double> const& q, int a, int b, double t, double p,
    morvathen::InterruptPoll const& interrupt = morvathen::InterruptPoll());

#endif
