#include "convolve/averagetrees.h"

#include <limits>

#include "convolve/convolvetree.h"
#include "convolve/phytree.h"

namespace {

// The three extents of the edge array, checked against its length, so that
// the view laid over it never claims more elements than it holds.
struct Extents {
    arma::uword edges, columns, trees;
};

Extents checkedExtents(const arma::Col<int>& edgeArray, const arma::Col<int>& edgeArrayDims) {
    if (edgeArrayDims.n_elem != 3) {
        morvathen::fail("edgeArrayDims must hold three values (edges, 2, trees)");
    }
    for (arma::uword i = 0; i < 3; ++i) {
        // NA is INT_MIN, so it is caught as a negative value.
        if (edgeArrayDims[i] < 0) morvathen::fail("edgeArrayDims must hold values of 0 or more");
    }
    // Each extent is below 2^31, so the product of two fits in 64 bits; the
    // third factor is compared by division.
    const unsigned long long edges = static_cast<unsigned long long>(edgeArrayDims[0]);
    const unsigned long long columns = static_cast<unsigned long long>(edgeArrayDims[1]);
    const unsigned long long trees = static_cast<unsigned long long>(edgeArrayDims[2]);
    const unsigned long long perTree = edges * columns;
    const unsigned long long have = static_cast<unsigned long long>(edgeArray.n_elem);
    if (perTree > 0 && trees > have / perTree) {
        morvathen::fail("edgeArray holds fewer values than the product of edgeArrayDims");
    }
    // The view counts its elements in the matrix library's index type, which
    // may be 32 bits wide.
    const unsigned long long largest = std::numeric_limits<arma::uword>::max();
    if (perTree > largest || (perTree > 0 && trees > largest / perTree)) {
        morvathen::fail("edgeArray has more elements than a matrix view can index");
    }
    return Extents{static_cast<arma::uword>(edges), static_cast<arma::uword>(columns),
                   static_cast<arma::uword>(trees)};
}

}  // namespace

arma::Mat<double> AverageTreesConvolve(arma::Col<int> const& edgeArray,
                                       arma::Col<int> const& edgeArrayDims,
                                       arma::Mat<double> branchLengthMatrix,
                                       arma::Mat<int> tipStateMatrix, double rate0to1,
                                       double rate1to0, int maxCount, double rootProb0,
                                       std::string mode, int countZeroToOne,
                                       morvathen::InterruptPoll const& interrupt) {
    const Extents x = checkedExtents(edgeArray, edgeArrayDims);
    // A view of the vector's storage: no copy, and never written.
    const arma::Cube<int> edgeCube(const_cast<int*>(edgeArray.memptr()), x.edges, x.columns,
                                   x.trees, false, true);

    morvathen::checkCol(tipStateMatrix, 0);
    arma::Col<int> tipStates = tipStateMatrix.col(0);
    morvathen::checkCol(branchLengthMatrix, 0);
    arma::Col<double> branchLengths = branchLengthMatrix.col(0);
    PhyTree tree;
    {
        morvathen::checkSlice(edgeCube, 0);
        const arma::Mat<int> edges = edgeCube.slice(0);
        tree = makePhyTree(std::move(branchLengths), std::move(tipStates), edges);
    }
    return convolveTree(tree, maxCount, rate0to1, rate1to0, rootProb0, mode,
                        countZeroToOne != 0, interrupt);
}
