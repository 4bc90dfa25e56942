// A sampler of the two rates that mixes where the plain data-augmentation
// Gibbs step does not: every iteration keeps the Gibbs step (a stochastic
// mapping, then both rates from their gamma full conditionals) and, before
// it, moves the rates by Metropolis-Hastings on the exact marginal likelihood
// of the tip states (the pruning pass, the mapping integrated out).
//
// One iteration, with phi = (log rate0to1, log rate1to0):
//   1. a tree j is drawn uniformly from the sample (one uniform, as in the
//      Gibbs step);
//   2. K rounds of Metropolis-Hastings moves of phi, each targeting
//      pi_j(phi) = L_j(e^phi) p(e^phi) e^(phi0 + phi1), the posterior of the
//      log rates given tree j and the tip states (L_j the likelihood of the
//      tips on tree j, p the gamma priors, the last factor the Jacobian).
//      A round is one local move, chosen with probability 1/2 each between
//        a random walk phi + s L z (z two standard normals, L a Cholesky
//        factor of the shape of the posterior) and a move along the ridge
//        phi + d z (1, 1) that scales both rates by one factor,
//      then an independence move from a fixed density q over the log rates
//      (piecewise constant on a grid of cells, zero outside it);
//   3. a mapping M drawn on tree j at the rates now held (the Gibbs step's
//      mapping, with its draws; the Poisson probabilities of the branches'
//      jump counts come from a recurrence instead of one dpois() call each,
//      see unifsample.h: the same law, the same uniforms; a branch of more
//      than kDirectSamplerAboveJumps expected jumps is drawn change by
//      change, see directsample.h: the same law, other draws);
//   4. both rates drawn from their gamma full conditionals given M (the
//      Gibbs step's draws).
// Why the composition keeps the Gibbs step's target: given the tree j, the
// joint law the Gibbs step leaves invariant is pi_j(phi, M) = pi_j(phi)
// p(M | phi, j, tips).  The mapping of the previous iteration is not part of
// the chain's state (it is drawn afresh), so before step 2 the state is phi
// alone, with marginal pi_j(phi).  Each move of step 2 satisfies detailed
// balance with respect to pi_j(phi) (symmetric proposals for the first two;
// for the third the ratio q(phi) / q(phi'), and a state outside q's support
// is never left by it, nor entered); the random choice between the first two
// is made independently of the state, so their mixture keeps pi_j as each
// does; so phi keeps the law pi_j.  Step 3 draws M from its exact
// conditional given (phi, j): (phi, M) ~ pi_j(phi, M).  Step 4 is a Gibbs
// update of phi given M, which preserves that joint law.  So every
// iteration, given its tree, is a composition of kernels each leaving pi_j
// invariant, exactly as the Gibbs step alone is; the tree is chosen as the
// Gibbs step chooses it, independently of the state.  With one tree the
// chain's stationary law is the posterior; with several it is the stationary
// law of a mixture over trees of kernels that each keep their tree's
// posterior, as for the Gibbs sampler, which becomes the equal-weight average
// of the trees' posteriors as the per-tree kernel approaches independent
// draws (the independence move brings it close).  The proposal q and the
// Cholesky shape are fixed before the run and shared by all trees and
// chains; the two step sizes s and d are tuned, and the number of rounds K
// chosen, during the first `adaptIterations` iterations only (burn-in), so
// the recorded part of the run is a fixed, time-homogeneous kernel.  Moves
// to rates outside [e^-700, e^700] are rejected (the target is truncated
// there, where no posterior of this model carries mass that a double can
// express).
//
// The number of rounds.  A round costs two pruning passes; a mapping costs
// about as much as mixedMapPerEdge passes' worth per edge plus
// mixedMapPerJump per jump of the uniformized chain, whose expected number
// on tree j is max(rate0to1, rate1to0) times the tree's total length.  Where
// the mapping is expensive (many changes, rates far out on the ridge) extra
// rounds cost little and bring phi close to an independent draw before each
// mapping.  K = mixedRounds(J) with J the mean expected jumps per edge at
// the mappings of the burn-in (at the current rates of the first iteration
// when there is none); during the burn-in, K follows the mean so far.  K is
// then kept (in the tuning) for the rest of the run; a K given in the tuning
// is used from the start.  J depends on the draws only, never on timings, so
// a seed gives the same run on every machine.
//
// Random numbers per iteration, in this order: the tree's uniform; then per
// round: the uniform choosing the local move (only when both local moves are
// on), the random walk's two normals and its acceptance uniform or the ridge
// move's normal and uniform, the independence move's three uniforms (cell,
// and the point inside it) and its acceptance uniform; then the mapping's
// draws; the two gamma draws.  A move switched off draws nothing.
#ifndef MORVATHEN_TWOSTATE_MIXED_H
#define MORVATHEN_TWOSTATE_MIXED_H

#include <cstddef>
#include <vector>

#include "special/core.h"
#include "twostate/sample.h"

// The independence proposal: cells [breaks0[a], breaks0[a+1]) x
// [breaks1[b], breaks1[b+1]) of the log rates, cell (a, b) with probability
// cellProbs[a + (n0 - 1) b], uniform inside.
struct MixedProposal {
    std::vector<double> breaks0;
    std::vector<double> breaks1;
    std::vector<double> cellProbs;
};

// The step sizes and the count of adaptation steps taken (carried from one
// call to the next of a chain run in chunks).
struct MixedTuning {
    double walkScale = 1.0;        // s
    double shape[3] = {1, 0, 1};   // L = [[l11, 0], [l21, l22]]
    double ridgeStep = 1.0;        // d
    double adapted = 0.0;
    double rounds = 0.0;           // K once fixed; 0 until then
    double jumpSum = 0.0;          // the sum of J over the burn-in's mappings
};

// The cost model of the rounds (see above): per edge, a mapping costs about
// mixedMapPerEdge pruning passes' worth, and mixedMapPerJump per jump; the
// rounds take about kRoundShare of the mapping's cost, 1 to kMaxRounds.
constexpr double kMixedMapPerEdge = 5.0;
constexpr double kMixedMapPerJump = 13.5;
constexpr double kMixedRoundShare = 0.5;
constexpr double kMixedMaxRounds = 20.0;

// K for J expected jumps per edge: floor(share (perEdge + perJump J) / 2)
// within [1, kMixedMaxRounds].
double mixedRounds(double jumpsPerEdge);

// Proposals and acceptances of the random walk, ridge and independence moves.
struct MixedMoves {
    double proposed[3] = {0, 0, 0};
    double accepted[3] = {0, 0, 0};
};

// With sample.tipWeights set, the tips' weights replace their states (the
// pruning pass and the mapping take the weights as the tips' rows).
struct MixedProblem {
    TreeSampleView sample;
    arma::Col<double> rootDistribution;
    double rate0to1 = 1.0;
    double rate1to0 = 1.0;
    double prior[4] = {1, 1, 1, 1};  // shape0to1, rate0to1, shape1to0, rate1to0
    int iterationCount = 0;
    int adaptIterations = 0;         // the first ones tune s and d
    bool useMove[3] = {true, true, true};
    MixedProposal proposal;
};

// Checks what the run reads (the sample, the proposal, the tuning, the
// settings) before any draw.
void checkMixedProblem(MixedProblem const& problem, MixedTuning const& tuning);

// The run: every iteration recorded in the iterationCount x 9 column-major
// trace (the Gibbs sampler's columns: iteration from 0, tree from 1, the
// complete-data log posterior, the two new rates, the mapping's four
// statistics).  Updates `tuning` during the adaptation; counts the moves of
// the iterations after it in `moves`.  Draws R's random numbers: runs on R's
// thread.  Polls `interrupt` every 256 iterations, or sooner after much work.
void twoStateMixedSampler(MixedProblem const& problem, MixedTuning& tuning, double* trace,
                          MixedMoves& moves, morvathen::InterruptPoll const& interrupt);

#endif
