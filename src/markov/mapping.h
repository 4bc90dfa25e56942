// Stochastic mappings of a chain of k states (models/smallmodel.h) on one
// rooted binary tree, conditioned on the tips' rows of weights over the
// states.
//
// The conditional likelihoods of every node come from the engine's pass up
// (engine/passes.h) with the model's transition matrices.  The root's state
// is drawn in proportion to the given root weights times its row, every other
// node's from the top down in proportion to P(parent state, y) times the
// node's row.  A branch's history between its end states a and b is drawn by
// uniformization: with mu the largest rate of leaving a state and
// R = I + Q / mu, the number n of jumps of the uniformized chain (real or
// virtual) on a branch of length t has probabilities
//   dpois(n, mu t) R^n(a, b) / P(a, b; t),
// the jump times are the order statistics of n uniforms on the branch, and
// the j-th jump goes from the current state c to s with probability
// R(c, s) R^(n - j)(s, b) / R^(n - j + 1)(c, b).  The powers of R are made as
// the draws first need them.
//
// Uniforms, in order: one for the root; for the pairs of edge rows from the
// last to the first, one for each row's child (the earlier row first); then
// for every edge row in layout order, one for the number of jumps (none on a
// branch of length 0 or with mu = 0), the jump times and one per jump for its
// state.
#ifndef MORVATHEN_MARKOV_MAPPING_H
#define MORVATHEN_MARKOV_MAPPING_H

#include <cstddef>
#include <vector>

#include "engine/tree.h"
#include "models/smallmodel.h"
#include "special/core.h"

// What every mapping of one tree at fixed rates shares: the transition
// matrices of the edge rows, the rows of the pass up, the root's posterior
// and the uniformized chain.
struct MarkovMappingTree {
    TreeArrays tree;
    std::size_t k = 0;
    std::size_t nNodes = 0;
    std::vector<double> transitions;  // k x k per edge row, column-major
    std::vector<double> rows;         // k per node (0-based node), interleaved
    std::vector<double> rootPosterior;
    std::size_t root = 0;             // 0-based node
    double mu = 0.0;                  // the uniformization rate
    arma::mat uniformized;            // R = I + Q / mu (I when mu = 0)
    std::vector<arma::mat> powers;    // R^0, R^1, ... as far as needed
};

// The segments of the mapped histories: for mapping i and edge row r, the
// segments first[i E + r] .. first[i E + r] + count[i E + r] - 1, the top end
// of the branch first.
struct MarkovHistories {
    std::vector<long long> first;
    std::vector<int> count;
    std::vector<int> state;      // 0-based
    std::vector<double> length;
};

// The most expected jumps of the uniformized chain on one branch that a
// mapping takes (the rate of uniformization times the longest branch).
constexpr double kMostMappedJumps = 1e6;

// The checks (layout, tip rows finite and >= 0 with a positive weight each,
// root weights likewise, at most kMostMappedJumps expected jumps on a
// branch), the transition matrices and the pass up.  Throws
// morvathen::Error when the tip rows have probability 0 under the root
// weights.  tipRows: nTips x k, column-major.
MarkovMappingTree prepareMarkovMapping(TreeArrays const& tree, SmallModel const& model,
                                       const double* tipRows, const double* rootWeights);

// nsim mappings: jumps (nsim x k^2, column-major; column from + k to holds
// the changes from `from` to `to`), times (nsim x k: the time in each state),
// and, when histories is given, every branch's segments.  `interrupt` is
// polled between mappings.
void markovMappingRun(MarkovMappingTree& prepared, long long nsim, int* jumps, double* times,
                      MarkovHistories* histories,
                      morvathen::InterruptPoll const& interrupt = morvathen::InterruptPoll());

#endif
