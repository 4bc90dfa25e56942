#include "convolve/averagetrees.h"

#include "convolve/convolvetree.h"
#include "convolve/phytree.h"

namespace {

// The three extents of the edge array, checked against its length, so that
// the view laid over it never claims more elements than it holds.
struct Extents {
    arma::uword edges, columns, trees;
};

Extents checkedExtents(const Rcpp::IntegerVector& edgeArray,
                       const Rcpp::IntegerVector& edgeArrayDims) {
    if (edgeArrayDims.size() != 3) {
        Rcpp::stop("edgeArrayDims must hold three values (edges, 2, trees)");
    }
    for (R_xlen_t i = 0; i < 3; ++i) {
        // NA is INT_MIN, so it is caught as a negative value.
        if (edgeArrayDims[i] < 0) Rcpp::stop("edgeArrayDims must hold values of 0 or more");
    }
    const Extents x{static_cast<arma::uword>(edgeArrayDims[0]),
                    static_cast<arma::uword>(edgeArrayDims[1]),
                    static_cast<arma::uword>(edgeArrayDims[2])};
    // Each extent is below 2^31, so the product of two fits; the third
    // factor is compared by division.
    const arma::uword perTree = x.edges * x.columns;
    const arma::uword have = static_cast<arma::uword>(edgeArray.size());
    if (perTree > 0 && x.trees > have / perTree) {
        Rcpp::stop("edgeArray holds fewer values than the product of edgeArrayDims");
    }
    return x;
}

}  // namespace

arma::Mat<double> AverageTreesConvolve(Rcpp::IntegerVector edgeArray,
                                       Rcpp::IntegerVector edgeArrayDims,
                                       arma::Mat<double> branchLengthMatrix,
                                       arma::Mat<int> tipStateMatrix, double rate0to1,
                                       double rate1to0, int maxCount, double rootProb0,
                                       std::string mode, int countZeroToOne) {
    const Extents x = checkedExtents(edgeArray, edgeArrayDims);
    // A view of the vector's storage: no copy, and never written.
    const arma::Cube<int> edgeCube(edgeArray.begin(), x.edges, x.columns, x.trees, false, true);

    arma::Col<int> tipStates = tipStateMatrix.col(0);
    arma::Col<double> branchLengths = branchLengthMatrix.col(0);
    PhyTree tree;
    {
        const arma::Mat<int> edges = edgeCube.slice(0);
        tree = makePhyTree(std::move(branchLengths), std::move(tipStates), edges);
    }
    return convolveTree(tree, maxCount, rate0to1, rate1to0, rootProb0, mode,
                        countZeroToOne != 0);
}
