// Exact posterior summaries of the two-state chain on one tree: the marginal
// probability of each state at every node, and for every branch the expected
// numbers of 0-to-1 and 1-to-0 changes and the expected time spent in each
// state, all given the tip states.  One pruning pass up the tree (the inside
// likelihoods of likelihood.h) and one pass down it (the outside likelihoods).
//
// Notation: a = 0-to-1 rate, b = 1-to-0 rate, s = a + b, z = s t for a branch
// of length t, pi0 = b / s and pi1 = a / s the stationary distribution.
//
// Endpoint-conditioned moments.  For a branch of length t, with X(0) = x at
// its top and X(t) = y at its bottom,
//   E[N_ij 1{X(t) = y} | X(0) = x] = q_ij  J(x, i, j, y),
//   E[T_i  1{X(t) = y} | X(0) = x] =       J(x, i, i, y),
//   J(x, i, j, y) = integral over u in [0, t] of P_xi(u) P_jy(t - u),
// where N_ij counts the i-to-j changes, T_i is the time in state i and q_ij
// the rate of i-to-j changes.  With P_xi(u) = pi_i + (d_xi - pi_i) e^{-su}
// (d the Kronecker delta), the integral is, with
//   phi1 = (1 - e^-z) / z, psi = 1 - phi1, chi = phi1 - e^-z,
//   omega = psi - chi = 1 - 2 phi1 + e^-z,
// written in each of the four cases as a sum of non-negative terms:
//   x = i, j = y:  J/t = pi_i pi_y psi + phi1 (1 - pi_i' pi_y') + pi_i' pi_y' e^-z
//   x = i, j != y: J/t = pi_i pi_y psi + pi_i' pi_y chi
//   x != i, j = y: J/t = pi_i pi_y psi + pi_i pi_y' chi
//   x != i, j != y: J/t = pi_i pi_y omega
// (k' = 1 - k).  psi, chi and omega vanish like z, z and z^2 at z = 0; below
// z = 1 they come from their power series, so no case loses precision to
// cancellation.  s = 0 (both rates 0) is the identity chain: no changes,
// J = t d_xi d_jy.
#ifndef MORVATHEN_TWOSTATE_ANCESTRAL_H
#define MORVATHEN_TWOSTATE_ANCESTRAL_H

#include "special/core.h"
#include "twostate/likelihood.h"

// The transition matrix of one branch and the four endpoint-joint moments,
// each indexed (x, y) = (state at the top, state at the bottom):
// moment(x, y) = E[statistic 1{X(t) = y} | X(0) = x].  Dividing by
// transProb(x, y) gives the endpoint-conditioned expectation.
struct BranchMoments {
    arma::mat::fixed<2, 2> transProb;
    arma::mat::fixed<2, 2> count0to1;
    arma::mat::fixed<2, 2> count1to0;
    arma::mat::fixed<2, 2> time0;
    arma::mat::fixed<2, 2> time1;
};

// Rates and length must be finite and non-negative (not checked here).
BranchMoments twoStateBranchMoments(double rate0to1, double rate1to0, double t);

struct AncestralStates {
    // (n + E/2) x 2, row v - 1 for node v: posterior probabilities of state 0
    // and state 1 (tips with a known state exactly 0 and 1).
    arma::mat nodeProbs;
    // E x 4, row r for edge row r: posterior expectations of count0to1,
    // count1to0, time0, time1 on that branch.
    arma::mat edgeExpectations;
    // log of sum_s rootDistribution(s) L_root(s), the weights as given.
    double logLikelihood;
};

// Checks the tree, tip states, lengths, rates and root weights and raises an
// morvathen::Error with a message naming the faulty argument; then the two
// passes.
// The edge matrix is R's 1-based one in sibling pairs in post-order (root's
// pair last), tips 1..n, root n + 1; the tips' rows (likelihood.h): from tip
// weights, tips of uncertain state get their posterior probabilities.
AncestralStates twoStateAncestral(arma::Mat<int> const& edge, TipRows const& tips,
                                  arma::Col<double> const& branchLengths, double rate0to1,
                                  double rate1to0, arma::Col<double> const& rootDistribution);

// The posterior probability of each state at `points` (>= 2) equally spaced
// positions of every branch, from its parent end (0) to its child end (its
// length t), given the tip states.  With O the outside likelihoods of the
// branch's parent times its sibling's message, U(x), and L the inside
// likelihoods of its child, the state s at distance u from the parent end has
// posterior weight
//   (sum_x U(x) P(u)(x, s)) (sum_y P(t - u)(s, y) L(y)),
// the node probabilities of the parent at u = 0 and of the child at u = t.
// Returns (E points) x 3: distance from the parent end, P(state 0), P(state
// 1); rows r points .. r points + points - 1 for edge row r.  The same checks
// as twoStateAncestral.
arma::mat twoStateBranchStateProbabilities(arma::Mat<int> const& edge, TipRows const& tips,
                                           arma::Col<double> const& branchLengths,
                                           double rate0to1, double rate1to0,
                                           arma::Col<double> const& rootDistribution,
                                           int points);

#endif
