// Working tables of one computation of the distribution of the number of
// transitions of one kind (0 to 1 when countZeroToOne, else 1 to 0) summed
// over the branches of a tree, and the post-order convolution that fills them.
//
// With N = maxCount and the node count of the tree as columns:
//   transdist0, transdist1  (N + 1) x nodes.  Entry (k, v): node v in state
//       0 (resp. 1), the probability of the tip data below v together with
//       exactly k counted transitions on the branches below v, divided by the
//       rescale factors of the internal nodes of v's subtree.
//   qProbs0, qProbs1  (2N + 4) x nodes.  Entry (T, e) for a branch e: the
//       probability of exactly T transitions of both kinds along branch e,
//       starting in state 0 (resp. 1).  Columns from nEdges on stay 0.
//   logRescaleValue  the log of the product of the rescale factors applied.
//
// On a branch from state s to state c, m counted transitions go with
// T = 2m + sigma (s - c) transitions in all, sigma = +1 when 0-to-1 changes
// are counted and -1 otherwise.
#ifndef MORVATHEN_CONVOLVE_CONVOLVER_H
#define MORVATHEN_CONVOLVE_CONVOLVER_H

#include <string>

#include "convolve/phytree.h"
#include "special/core.h"

class PhyConvolver {
public:
    // Zero tables for the tree.  A maxCount below 0 (R's integer NA
    // included), or one whose tables the matrix library cannot index or the
    // machine cannot hold, is an error raised before any table is made.
    // Long loops call `interrupt` every so often.
    PhyConvolver(PhyTree const& tree, int maxCount, bool countZeroToOne,
                 morvathen::InterruptPoll interrupt = morvathen::InterruptPoll());

    int maxCount;
    bool countZeroToOne;
    arma::Mat<double> transdist0;
    arma::Mat<double> transdist1;
    arma::Mat<double> qProbs0;
    arma::Mat<double> qProbs1;
    double logRescaleValue;

    // Tip columns: with mode "prior" both states at every tip; with any
    // other mode the tree's tip weights when it has them, else the observed
    // tip states (-1 allowing both).
    void initializeTransdist(PhyTree const& tree, std::string const& mode);

    // Branch tables from the per-branch count distributions; a branch as long
    // as the one before it takes a copy of its columns.
    void fillQProbs(PhyTree const& tree, double const& rate0to1, double const& rate1to0);

    // Entry (n, parent) of the state-s node table before rescaling, for the
    // pair of branches eL, eR below the parent.
    double convolveBelowNode(int const& eL, int const& eR, int const& n, int const& s,
                             PhyTree const& tree) const;

    // Fills and rescales the columns of the parent of rows e and e + 1.
    void fillNodeProbs(int const& e, PhyTree const& tree);

    // Divides both columns of node v by their largest entry, when positive,
    // and adds its log to logRescaleValue.
    void updateRescaleValue(int const& v);

private:
    // Side sum S_s(e, j): the probability of the data below the child u of
    // branch e and exactly j counted transitions on e and below u, given state
    // s at the top of e.  Checked access throughout.
    double sideSum(int e, arma::uword u, int s, int j) const;

    // The side sums of the pair (eL, eR) for both states and j = 0..N,
    // computed once per pair in the same order of operations as sideSum.
    // Columns: (eL, s = 0), (eL, s = 1), (eR, s = 0), (eR, s = 1).
    void fillSideSums(int eL, int eR, arma::uword uL, arma::uword uR);

    arma::Mat<double> sideSums;  // (N + 1) x 4, allocated once
    int sideSumsLeft;            // the pair the side sums belong to, or -1
    int sideSumsRight;
    morvathen::InterruptPoll interrupt;
};

#endif
