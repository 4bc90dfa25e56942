// The tree record of the transition-count convolution.
//
// One rooted binary tree, held with 0-based node indices: tips 0..nTips-1
// (tip i carries tipStates[i]: 0, 1, or -1 for unknown), the root nTips, the
// further internal nodes after it; node count nTips + nEdges / 2.  Row i of
// `edges` is (parent, child) of the branch whose length is branchLengths[i].
// The rows come in sibling pairs, the pairs in post-order with the root's pair
// last.  The record checks none of this; the convolution reads every field
// through bounds-checked access, so a record that breaks the layout fails
// with the matrix library's bounds error instead of reading outside it.
#ifndef MORVATHEN_CONVOLVE_PHYTREE_H
#define MORVATHEN_CONVOLVE_PHYTREE_H

#include "special/core.h"

struct PhyTree {
    arma::Col<double> branchLengths;
    arma::Col<int> tipStates;
    arma::Mat<int> edges;
    int nEdges;  // element count of branchLengths
    int nTips;   // element count of tipStates
};

// The record for an edge matrix in R's 1-based numbering: every element of
// `edges` lowered by 1 (R's integer NA is kept as it is, so that it stays an
// invalid index and nothing overflows).
PhyTree makePhyTree(arma::Col<double> branchLengths, arma::Col<int> tipStates,
                    arma::Mat<int> const& oneBasedEdges);

// A copy of the record's edges in R's 1-based numbering, for code that
// expects it (the pruning likelihood).
arma::Mat<int> oneBasedEdges(PhyTree const& tree);

// nTips + nEdges / 2, without overflow.
arma::uword phyTreeNodeCount(PhyTree const& tree);

#endif
