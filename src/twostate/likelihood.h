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
// the probability of what was observed at the tip given each state.  Integer
// tip states give (1, 0) for 0, (0, 1) for 1 and (1, 1) for -1 (unknown);
// tip weights, an n x 2 matrix, give their rows as they are.  Weights must be
// finite, non-negative and not both 0 (checkTipWeights raises an error naming
// the first row that is not).  A known state given as weights (a one-hot
// row) gives the same table, bit for bit, as the integer state.

// A zero (n + E/2) x 2 table with the tip rows set, for E edge rows.
arma::mat tipRowsTable(arma::Col<int> const& tipStates, arma::uword nEdges);
arma::mat tipRowsTable(arma::mat const& tipWeights, arma::uword nEdges);
void checkTipWeights(arma::mat const& tipWeights);

// The tip rows of an existing table (at least n rows) set from the tip states
// or the tip weights (checked), the other rows left as they are.
void setTipRows(arma::Col<int> const& tipStates, arma::mat& table);
void setTipRows(arma::mat const& tipWeights, arma::mat& table);

// The pruning pass into a table whose tip rows are set: every internal row
// is written (the table of PartLikelihoods, bit for bit, without allocating).
void pruneInto(arma::Mat<int> const& edge, arma::Cube<double> const& transProbs,
               arma::mat& table, long& scaleExponent);

// Table of partial likelihoods, (n + E/2) x 2, row v - 1 for node v.
arma::mat PartLikelihoods(arma::Mat<int> const& edge, arma::Col<int> const& tipStates,
                          arma::Cube<double> const& transProbs);

// Same, also reporting the sum of the binary exponents applied.
arma::mat PartLikelihoods(arma::Mat<int> const& edge, arma::Col<int> const& tipStates,
                          arma::Cube<double> const& transProbs, long& scaleExponent);

// The same from tip weights.
arma::mat PartLikelihoods(arma::Mat<int> const& edge, arma::mat const& tipWeights,
                          arma::Cube<double> const& transProbs);
arma::mat PartLikelihoods(arma::Mat<int> const& edge, arma::mat const& tipWeights,
                          arma::Cube<double> const& transProbs, long& scaleExponent);

// The 2 x 2 x E cube of transition matrices of the branches.
arma::Cube<double> twoStateTransCube(arma::Col<double> const& branchLengths, arma::uword nEdges,
                                     double rate0to1, double rate1to0);

// Likelihood of the tip states (a probability, not its log).
double TwoStatePhyloLikelihood(arma::Mat<int> const& edge, arma::Col<int> const& tipStates,
                               arma::Col<double> const& branchLengths, double const& rate0to1,
                               double const& rate1to0, arma::Col<double> const& rootDistribution);

// The same with the nBranchLengths branch lengths read in place; fewer than
// one per edge row are an IndexOutOfBounds.
double TwoStatePhyloLikelihood(arma::Mat<int> const& edge, arma::Col<int> const& tipStates,
                               const double* branchLengths, std::size_t nBranchLengths,
                               double rate0to1, double rate1to0,
                               arma::Col<double> const& rootDistribution);

// Natural log of the likelihood, finite wherever the likelihood is positive,
// also when the plain likelihood underflows.
double TwoStatePhyloLogLikelihood(arma::Mat<int> const& edge, arma::Col<int> const& tipStates,
                                  arma::Col<double> const& branchLengths, double rate0to1,
                                  double rate1to0, arma::Col<double> const& rootDistribution);

// The likelihood and its log from tip weights.
double TwoStatePhyloLikelihood(arma::Mat<int> const& edge, arma::mat const& tipWeights,
                               arma::Col<double> const& branchLengths, double rate0to1,
                               double rate1to0, arma::Col<double> const& rootDistribution);
double TwoStatePhyloLogLikelihood(arma::Mat<int> const& edge, arma::mat const& tipWeights,
                                  arma::Col<double> const& branchLengths, double rate0to1,
                                  double rate1to0, arma::Col<double> const& rootDistribution);

#endif
