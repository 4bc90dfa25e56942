// Pruning likelihood of the tip states of one rooted binary tree under the
// two-state chain.
//
// Tree conventions (R's 1-based numbering): tips 1..n carry the tip states,
// the root is n + 1, internal nodes are n + 1 .. n + E/2.  The E edge rows come
// in sibling pairs (rows 2k, 2k + 1, 0-based) in post-order, the root's pair
// last; the parent of a pair is read from its first row.
//
// Partial likelihoods are probabilities.  So that large trees do not underflow,
// a row (or a child's contribution to it) whose largest entry falls below
// 2^-256 is multiplied by a power of two that brings that entry into [0.5, 1);
// the multiplications are exact, so where nothing falls below the threshold the
// table is bit for bit the plain one, and elsewhere every ratio within a row,
// and so every sampling weight derived from it, is unchanged.  The sum of the
// applied binary exponents is reported through `scaleExponent`: the root row
// holds the plain root row times 2^scaleExponent.
#ifndef MORVATHEN_TWOSTATE_LIKELIHOOD_H
#define MORVATHEN_TWOSTATE_LIKELIHOOD_H

#include <cstddef>

#include "special/core.h"

// Tips.  A tip's row of the table is its weight of state 0 and of state 1:
// the probability of what was observed at the tip given each state.  Every
// pass reads the tips as these rows, through a TipRows record, made from
// either of the two forms the entries take:
// - integer tip states, which stand for the rows (1, 0) for 0, (0, 1) for 1
//   and (1, 1) for -1 (unknown); a state other than these (NA included)
//   fails the table's bounds check when the rows are set;
// - tip weights, an n x 2 matrix whose rows are used as they are.  Weights
//   must be finite, non-negative and not both 0 (checkTipWeights raises an
//   error naming the first row that is not), checked when the rows are set.
// A known state given as weights (a one-hot row) gives the same table, bit
// for bit, as the integer state, so every job is written once, over TipRows.
// Each check is made where the rows are first set, so a job reports a bad
// tip after the arguments it checks before its pruning pass.
//
// A TipRows reads the states or weights in place: the memory it was made
// from must outlive it (a call's argument, a view of R's vector, a slice of
// a stacked sample).  Both forms convert implicitly.
class TipRows {
  public:
    TipRows(arma::Col<int> const& tipStates)  // NOLINT: implicit by design
        : states_(tipStates.memptr()), nTips_(tipStates.n_elem) {}
    TipRows(arma::mat const& tipWeights)  // NOLINT: implicit by design
        : weights_(tipWeights.memptr()), nTips_(tipWeights.n_rows), nColumns_(tipWeights.n_cols) {}

    arma::uword count() const { return nTips_; }
    // The integer states, or NULL for tip weights.
    const int* states() const { return states_; }
    // The weights' own check (none for states, checked as their rows are set).
    void check() const;
    // The tip rows of `table` (at least count() rows) set, the other rows
    // left as they are.
    void setRows(arma::mat& table) const;
    // A zero (n + E/2) x 2 table with the tip rows set, for E edge rows.
    arma::mat table(arma::uword nEdges) const;

  private:
    arma::mat weightView() const;
    const int* states_ = nullptr;
    const double* weights_ = nullptr;
    arma::uword nTips_ = 0;
    arma::uword nColumns_ = 2;
};

void checkTipWeights(arma::mat const& tipWeights);

// The pruning pass into a table whose tip rows are set: every internal row
// is written (the table of PartLikelihoods, bit for bit, without allocating).
void pruneInto(arma::Mat<int> const& edge, arma::Cube<double> const& transProbs,
               arma::mat& table, long& scaleExponent);

// Table of partial likelihoods, (n + E/2) x 2, row v - 1 for node v.
arma::mat PartLikelihoods(arma::Mat<int> const& edge, TipRows const& tips,
                          arma::Cube<double> const& transProbs);

// Same, also reporting the sum of the binary exponents applied.
arma::mat PartLikelihoods(arma::Mat<int> const& edge, TipRows const& tips,
                          arma::Cube<double> const& transProbs, long& scaleExponent);

// The 2 x 2 x E cube of transition matrices of the branches.
arma::Cube<double> twoStateTransCube(arma::Col<double> const& branchLengths, arma::uword nEdges,
                                     double rate0to1, double rate1to0);

// Likelihood of the tips (a probability, not its log).
double TwoStatePhyloLikelihood(arma::Mat<int> const& edge, TipRows const& tips,
                               arma::Col<double> const& branchLengths, double rate0to1,
                               double rate1to0, arma::Col<double> const& rootDistribution);

// The same with the nBranchLengths branch lengths read in place; fewer than
// one per edge row are an IndexOutOfBounds.
double TwoStatePhyloLikelihood(arma::Mat<int> const& edge, TipRows const& tips,
                               const double* branchLengths, std::size_t nBranchLengths,
                               double rate0to1, double rate1to0,
                               arma::Col<double> const& rootDistribution);

// Natural log of the likelihood, finite wherever the likelihood is positive,
// also when the plain likelihood underflows.
double TwoStatePhyloLogLikelihood(arma::Mat<int> const& edge, TipRows const& tips,
                                  arma::Col<double> const& branchLengths, double rate0to1,
                                  double rate1to0, arma::Col<double> const& rootDistribution);

// The same log-likelihood with each branch's matrix from the chain prepared
// once (twoStateTransition(): one exponential, no division per branch), as
// the likelihood function forms it; within a few ulps per matrix entry of the
// above.  The log-likelihoods twoStateLogLik() reports take this form; the
// entries whose draws or values are replayed keep the one above.
double twoStateChainLogLikelihood(arma::Mat<int> const& edge, TipRows const& tips,
                                  arma::Col<double> const& branchLengths, double rate0to1,
                                  double rate1to0, arma::Col<double> const& rootDistribution);

#endif
