/*
 * Converts between R's 1-based edge matrices and the 0-based tree record, and derives the node
 * count from the record's two counts; the edge matrix's shape and node numbers are not validated
 * here.
 */
#include "convolve/phytree.h"

#include <climits>

namespace {

int elementCount(arma::uword n, const char* what) {
    // Compared before the cast, because an int could no longer show that the count was too large.
    if (n > static_cast<arma::uword>(INT_MAX)) {
        morvathen::fail(std::string(what) + " has too many elements");
    }
    return static_cast<int>(n);
}

// x - 1 and x + 1 for node numbers; NA (INT_MIN) stays NA.  A record built
// by makePhyTree holds values in [INT_MIN, INT_MAX - 1], so the shift back up
// cannot overflow either.
inline int lowered(int x) { return x == morvathen::kNaInteger ? x : x - 1; }
inline int raised(int x) { return (x == morvathen::kNaInteger || x == INT_MAX) ? x : x + 1; }

}  // namespace

PhyTree makePhyTree(arma::Col<double> branchLengths, arma::Col<int> tipStates,
                    arma::Mat<int> const& oneBasedEdges) {
    PhyTree tree;
    tree.branchLengths = std::move(branchLengths);
    tree.tipStates = std::move(tipStates);
    tree.edges.set_size(oneBasedEdges.n_rows, oneBasedEdges.n_cols);
    for (arma::uword i = 0; i < oneBasedEdges.n_elem; ++i) {
        tree.edges[i] = lowered(oneBasedEdges[i]);
    }
    // Both counts are read from the record's own vectors, since the parameters were moved from
    // above.
    tree.nEdges = elementCount(tree.branchLengths.n_elem, "branchLengths");
    tree.nTips = elementCount(tree.tipStates.n_elem, "tipStates");
    return tree;
}

arma::Mat<int> oneBasedEdges(PhyTree const& tree) {
    arma::Mat<int> edges(tree.edges.n_rows, tree.edges.n_cols);
    for (arma::uword i = 0; i < tree.edges.n_elem; ++i) edges[i] = raised(tree.edges[i]);
    return edges;
}

arma::uword phyTreeNodeCount(PhyTree const& tree) {
    // A negative count becomes 0, as converting it to unsigned would wrap to a huge value.
    const arma::uword tips = tree.nTips > 0 ? static_cast<arma::uword>(tree.nTips) : 0;
    const arma::uword edges = tree.nEdges > 0 ? static_cast<arma::uword>(tree.nEdges) : 0;
    // With 3 tips and 4 edges this gives 3 + 2 = 5; an odd edge count rounds down.
    return tips + edges / 2;
}
