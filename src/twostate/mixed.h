// A sampler of the two rates that mixes where the plain data-augmentation
// Gibbs step does not: every iteration keeps the Gibbs step (a stochastic
// mapping, then both rates from their gamma full conditionals) and, before
// it, moves the rates by Metropolis-Hastings on the exact marginal likelihood
// of the tip states (the pruning pass, the mapping integrated out).
//
// The state.  phi = (log rate0to1, log rate1to0) and, on a tree sample, the
// index j of the tree in use.  With a = e^phi0, b = e^phi1, L_j(phi) the
// likelihood of the tips on tree j with the root weights w(a, b) (below),
// p the gamma priors and c_j a log weight per tree, the target is
//   pi(j, phi) ∝ e^(c_j) L_j(phi) p(e^phi) e^(phi0 + phi1)
// (the last factor the Jacobian of the log rates).  c_j = -log Z_j, Z_j the
// evidence of tree j (the integral of L_j p), makes the marginal of phi the
// average of the trees' posteriors and the marginal of j uniform; c_j = 0
// weights the trees by their evidences.  The c_j are given; the kernel never
// computes an evidence.
//
// The root weights follow the rates: fixed weights w; the stationary
// distribution w = (b, a) / (a + b); or the root's conditional likelihoods
// normalised, w_s = L_j,s / (L_j,0 + L_j,1), where L_j,s is the likelihood of
// the tips given root state s, and then L_j = sum_s L_j,s^2 / sum_s L_j,s.
// In every case L_j(phi) = sum_s w_s(phi) L_j,s(phi).
//
// One iteration:
//   1. the tree move: a tree j' drawn uniformly from the sample; if j' != j,
//      accepted with probability min(1, pi(j', phi) / pi(j, phi)) (the
//      proposal is symmetric).  Before the first iteration of a run without
//      a tree (startTree < 0), j' is taken as it is: the chain's starting
//      tree.  With `treeInState` off, j' is taken as it is in every
//      iteration (the tree drawn independently of the state, as the Gibbs
//      step draws it: see below for what that targets).
//   2. K rounds of Metropolis-Hastings moves of phi at the tree j.  A round
//      is one local move, chosen with probability 1/2 each between
//        a random walk phi + s L z (z two standard normals, L a Cholesky
//        factor of the shape of the posterior) and a move along the ridge
//        phi + d z (1, 1) that scales both rates by one factor,
//      then an independence move from a fixed density q over the log rates
//      (piecewise constant on a grid of cells, zero outside it) which, on a
//      sample with `treeInState`, proposes a tree j'' drawn uniformly with
//      it: the pair (j'', phi') from (1 / T) q(phi'), accepted with
//      pi(j'', phi') q(phi) / (pi(j, phi) q(phi')).
//   3. a mapping M drawn on tree j at the rates now held, its root state s
//      from w_s(phi) L_j,s(phi) (the Gibbs step's mapping, with its draws;
//      the Poisson probabilities of the branches' jump counts come from a
//      recurrence instead of one dpois() call each, see unifsample.h: the
//      same law, the same uniforms; a branch of more than
//      kDirectSamplerAboveJumps expected jumps is drawn change by change,
//      see directsample.h: the same law, other draws);
//   4. both rates r' drawn from their gamma full conditionals given M (the
//      Gibbs step's draws).  With root weights that follow the rates, r' is
//      accepted with probability min(1, w_s(r') / w_s(r)) (for the
//      conditional weights this takes a pruning pass at r'); on a rejection
//      the rates stay r.
//
// Why the kernel keeps pi.  Extend the state by the mapping M (root state s
// included): pi(j, phi, M) = pi(j, phi) p(M | phi, j, tips), whose marginal
// is pi(j, phi), and which is, up to a constant,
//   e^(c_j) p(r) w_s(r) p(M without s | s, r) 1[M agrees with the tips]
// with r = e^phi and p(r) the gamma priors.  The mapping of the previous
// iteration is not part of the chain's state (it is drawn afresh), so before
// step 1 the state is (j, phi), with law pi(j, phi) once the chain is
// stationary.  Step 1 is a Metropolis-Hastings move of j given phi with a
// symmetric proposal, in detailed balance with pi(j | phi).  Each move of
// step 2 satisfies detailed balance with respect to pi(j, phi): the random
// walk and the ridge move are symmetric in phi and keep j; the independence
// move draws its proposal independently of the state, so its ratio is the
// target's times q(phi) / q(phi') (the 1 / T of the tree cancels; a state
// outside q's support is never left by it, nor entered); the choice between
// the two local moves is made independently of the state, so their mixture
// keeps pi as each does.  Step 3 draws M from its exact conditional given
// (j, phi), so (j, phi, M) ~ pi(j, phi, M).  In step 4, given (j, M), the
// rates have the density proportional to g(r) w_s(r), g the product of the
// two gamma full conditionals that ignore the root term (p(r) times the
// complete-data likelihood of M are gamma kernels in each rate): r' drawn
// from g and accepted with w_s(r') / w_s(r) is an independence
// Metropolis-Hastings move for g w_s, whose ratio g(r') w_s(r') g(r) /
// (g(r) w_s(r) g(r')) is exactly that; with fixed weights the ratio is 1 and
// the move is the Gibbs draw.  So step 4 keeps pi(j, phi, M), and the
// iteration, a composition of kernels each keeping pi(j, phi, M) or its
// marginal pi(j, phi), keeps pi(j, phi).  With one tree step 1 never moves.
//
// The kernel without `treeInState` (the former one, kept for the entry that
// reproduces it) draws j independently of the state in every iteration: a
// mixture over the trees of kernels each keeping its own tree's posterior,
// which keeps their equal-weight average only when each kernel reaches its
// tree's posterior within one iteration; on trees whose posteriors differ it
// is biased.
//
// The proposal q and the Cholesky shape are fixed before the run and shared
// by all trees and chains; the two step sizes s and d are tuned, and the
// number of rounds K chosen, during the first `adaptIterations` iterations
// only (burn-in), so the recorded part of the run is a fixed,
// time-homogeneous kernel.  Moves to rates outside [e^-700, e^700] are
// rejected (the target is truncated there, where no posterior of this model
// carries mass that a double can express).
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
// Random numbers per iteration, in this order: the tree's uniform, and the
// tree move's acceptance uniform when a tree other than the current one is
// proposed; then per round: the uniform choosing the local move (only when
// both local moves are on), the random walk's two normals and its acceptance
// uniform or the ridge move's normal and uniform, the independence move's
// tree uniform (on a sample with `treeInState` only), its three uniforms
// (cell, and the point inside it) and its acceptance uniform; then the
// mapping's draws; the two gamma draws; and the root's acceptance uniform
// when the root weights follow the rates.  A move switched off draws
// nothing.  So on one tree with fixed root weights a run draws what the
// former kernel drew.
#ifndef MORVATHEN_TWOSTATE_MIXED_H
#define MORVATHEN_TWOSTATE_MIXED_H

#include <cstddef>
#include <vector>

#include "special/core.h"
#include "twostate/ratesgrid.h"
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

// Proposals and acceptances of the random walk, ridge and independence moves,
// of the tree move (step 1; only proposals of another tree count) and of the
// root's correction of the gamma draws (step 4), after the adaptation.
struct MixedMoves {
    double proposed[3] = {0, 0, 0};
    double accepted[3] = {0, 0, 0};
    double treeProposed = 0;
    double treeAccepted = 0;
    double rootProposed = 0;
    double rootAccepted = 0;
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
    // Fixed: rootDistribution; Stationary and Conditional: weights that
    // follow the rates (see above).
    GridRoot rootRule = GridRoot::Fixed;
    // The tree is part of the state (step 1 and the independence move's tree);
    // otherwise drawn independently in every iteration.
    bool treeInState = false;
    // c_j, one per tree, when treeInState (empty: all 0).
    std::vector<double> treeLogWeights;
    // The tree of the state before the first iteration (0-based); -1: the
    // first iteration's tree uniform chooses it.
    long long startTree = -1;
    // The log rates to start from, exactly (a chain run in chunks carries
    // them over); otherwise the logs of rate0to1 and rate1to0.
    bool haveStartLogRates = false;
    double startLogRates[2] = {0, 0};
};

// The state after the last iteration: the log rates held and the tree
// (0-based; -1 after no iteration of a run without a start tree).
struct MixedEnd {
    double logRates[2] = {0, 0};
    long long tree = -1;
};

// Checks what the run reads (the sample, the proposal, the tuning, the
// settings) before any draw.
void checkMixedProblem(MixedProblem const& problem, MixedTuning const& tuning);

// The run: every iteration recorded in the iterationCount x 9 column-major
// trace (the Gibbs sampler's columns: iteration from 0, tree from 1, the
// complete-data log posterior, the two new rates, the mapping's four
// statistics; the log posterior with the root term log w_s(r) when the root
// weights follow the rates).  Updates `tuning` during the adaptation; counts
// the moves of the iterations after it in `moves`.  Draws R's random
// numbers: runs on R's thread.  Polls `interrupt` every 256 iterations, or
// sooner after much work.
void twoStateMixedSampler(MixedProblem const& problem, MixedTuning& tuning, double* trace,
                          MixedMoves& moves, morvathen::InterruptPoll const& interrupt,
                          MixedEnd* end = nullptr);

#endif
