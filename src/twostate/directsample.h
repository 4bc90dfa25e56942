// One history of the two-state chain along a branch, conditioned on the
// states at both ends, drawn change by change: the cost is the number of real
// changes on the branch, whatever the rates times the length.
//
// With rates q0 = rate0to1, q1 = rate1to0, lambda = q0 + q1 and the
// stationary law pi = (q1, q0) / lambda, the transition probabilities are
// P_kj(s) = pi_j + (delta_kj - pi_j) e^(-lambda s).  In state i with a length
// tau left to run and the end state j, write k = 1 - i.
//
// i == j: no change on the rest of the branch has probability
//   e^(-q_i tau) / P_ii(tau) = lambda e^(-q_i tau) / (q_k + q_i e^(-lambda tau));
// otherwise the first change leaves a length s = tau - u behind it, with
// density proportional to q_i e^(-q_i u) P_ki(s), that is to
//   h(s) = e^(q_i s) (1 - e^(-lambda s))  on (0, tau).
// It is drawn by rejection under the envelope e^(q_i s) min(1, lambda s),
// made of a piece e^(q_i c) lambda s on (0, c), c = min(tau, 1 / lambda)
// (drawn as c sqrt(U)), and a piece e^(q_i s) on (c, tau) (a truncated
// exponential): the acceptance (1 - e^(-x)) / min(1, x) at x = lambda s is at
// least 1 - 1/e, times e^(q_i (s - c)) >= e^(-q_i / lambda) >= 1/e on the
// first piece, so every proposal is accepted with probability above 0.23.
//
// i != j (so j == k): there is a change; its time u has density
//   q_i e^(-q_i u) P_kk(tau - u) = q_i pi_k e^(-q_i u) + q_i pi_i e^(-lambda tau) e^(q_k u),
// a mixture of two truncated exponentials with masses (over P_ik(tau))
//   W1 = 1 - e^(-q_i tau)  and  W2 = e^(-q_i tau) (1 - e^(-q_k tau)),
// W1 + W2 = 1 - e^(-lambda tau): u from the first, or tau - u from the
// second, each by inversion (log1p / expm1, exact for small and large
// exponents alike).
//
// Each step is O(1) and ends the branch or makes one change; the state then
// alternates between the two cases.  A rate of 0 is handled by the same
// formulas (a state that cannot be left is kept to the end; W2 = 0 when the
// end state cannot be left), and tau = 0 ends the branch.
//
// Uniforms, in order, per step: with i == j, one for the decision to stop,
// then per proposal of the change three (the piece, the point, the
// acceptance); with i != j, two (the component, the point).
#ifndef MORVATHEN_TWOSTATE_DIRECTSAMPLE_H
#define MORVATHEN_TWOSTATE_DIRECTSAMPLE_H

#include "special/core.h"
#include "twostate/unifsample.h"

// The expected number of changes on a branch of length t in the stationary
// chain, 2 q0 q1 / (q0 + q1) t, plus one: the scale of the sampler's work on
// the branch whatever its end states (they add at most a change or two).
double twoStateExpectedChanges(double rate0to1, double rate1to0, double t);

// The most expected changes (twoStateExpectedChanges) a branch may have:
// about a minute of draws on one branch, beyond anything a run can repeat;
// rates and lengths beyond it are refused before the first draw.
constexpr double kMaxExpectedChanges = 1e9;

// Draws one branch history from state a (top) to state b (bottom) over length
// t under the rates (both finite and non-negative, not both 0), where p =
// P(t)(a, b) > 0 (checked, not otherwise used: the step probabilities come
// from the closed forms above), and adds its four statistics to stats[0..3].
// With a record, the branch's segments are appended to it, the top end
// first.  Checks everything before the first draw; allocates nothing but the
// record's growth.  Refuses a branch of more than kMaxExpectedChanges
// expected changes.  Polls `interrupt` every 65536 changes.
void twoStateDirectSampleAdd(double rate0to1, double rate1to0, int a, int b, double t, double p,
                             double stats[4],
                             morvathen::InterruptPoll const& interrupt = morvathen::InterruptPoll(),
                             SegmentRecord* record = nullptr);

#endif
