// .Call entry of the log-likelihood at many pairs of rates on a tree sample.
#include "exports/convert.h"
#include "twostate/likelihood.h"
#include "twostate/ratesgrid.h"

namespace {

// The entry; tipWeightsSEXP NULL for tip states, else tipStateMatrixSEXP NULL.
SEXP runLogLikGrid(SEXP edgeArraySEXP, SEXP edgeArrayDimsSEXP, SEXP branchLengthMatrixSEXP,
                   SEXP tipStateMatrixSEXP, SEXP tipWeightsSEXP, SEXP rate0to1SEXP,
                   SEXP rate1to0SEXP, SEXP rootWeightsSEXP, SEXP rootRuleSEXP,
                   SEXP threadsSEXP) {
    Rcpp::IntegerVector edgeArray = morvathen::asIntegerVector(edgeArraySEXP);
    Rcpp::IntegerVector dims = morvathen::asIntegerVector(edgeArrayDimsSEXP);
    Rcpp::NumericMatrix lengths = morvathen::asNumericMatrix(branchLengthMatrixSEXP);
    // The tips: a state matrix (tips x trees), or weights (tips x 2 x trees).
    Rcpp::IntegerMatrix tips;
    Rcpp::NumericVector weights;
    if (tipWeightsSEXP == R_NilValue) {
        tips = morvathen::asIntegerMatrix(tipStateMatrixSEXP);
    } else {
        if (TYPEOF(tipWeightsSEXP) != REALSXP) {
            morvathen::fail("the tip weights must be a double array of tips x 2 x trees");
        }
        SEXP wd = Rf_getAttrib(tipWeightsSEXP, R_DimSymbol);
        if (Rf_length(wd) != 3 || INTEGER(wd)[1] != 2) {
            morvathen::fail("the tip weights must be an array of tips x 2 x trees");
        }
        weights = Rcpp::NumericVector(tipWeightsSEXP);
        // The states are not read; a matrix of the weights' extents keeps the layout.
        tips = Rcpp::IntegerMatrix(INTEGER(wd)[0], INTEGER(wd)[2]);
        std::fill(tips.begin(), tips.end(), -1);
    }
    Rcpp::NumericVector rate0to1 = morvathen::asNumericVector(rate0to1SEXP);
    Rcpp::NumericVector rate1to0 = morvathen::asNumericVector(rate1to0SEXP);
    Rcpp::NumericVector rootWeights = morvathen::asNumericVector(rootWeightsSEXP);
    const int rootRule = morvathen::asInt(rootRuleSEXP);
    const int threads = morvathen::asInt(threadsSEXP);

    if (dims.size() != 3 || dims[1] != 2 || dims[0] < 0 || dims[2] < 0 ||
        dims[0] == NA_INTEGER || dims[2] == NA_INTEGER) {
        morvathen::fail("edgeArrayDims must be (edges per tree, 2, number of trees)");
    }
    const int nEdges = dims[0];
    const int nTrees = dims[2];
    if (static_cast<double>(nEdges) * 2.0 * nTrees != static_cast<double>(edgeArray.size())) {
        morvathen::fail("edgeArrayDims (%d, 2, %d) do not match the %d values of edgeArray", nEdges,
                   nTrees, static_cast<long long>(edgeArray.size()));
    }
    if (lengths.nrow() != nEdges || lengths.ncol() != nTrees) {
        morvathen::fail("branchLengthMatrix must have one row per edge and one column per tree "
                   "(%d x %d), not %d x %d",
                   nEdges, nTrees, lengths.nrow(), lengths.ncol());
    }
    if (tips.ncol() != nTrees) {
        morvathen::fail("tipStateMatrix must have one column per tree (%d), not %d", nTrees,
                   tips.ncol());
    }
    if (nEdges != 2 * (tips.nrow() - 1)) {
        morvathen::fail("a rooted binary tree of %d tips has %d edges, not %d", tips.nrow(),
                   2 * (tips.nrow() - 1), nEdges);
    }
    for (R_xlen_t i = 0; i < lengths.size(); ++i) {
        const double t = lengths[i];
        if (!std::isfinite(t) || t < 0.0) {
            morvathen::fail("branch lengths must be finite and non-negative; found %g", t);
        }
    }
    if (rate0to1.size() != rate1to0.size()) {
        morvathen::fail("rate0to1 and rate1to0 must have the same length, not %d and %d",
                   static_cast<long long>(rate0to1.size()),
                   static_cast<long long>(rate1to0.size()));
    }
    if (rootWeights.size() != 2) morvathen::fail("the root weights must be two numbers");
    if (rootRule != 0 && rootRule != 1 && rootRule != 2) {
        morvathen::fail("the root rule must be 0 (given weights), 1 (stationary) or 2 (the "
                        "root's conditional likelihoods), not %d",
                        rootRule);
    }

    if (threads == NA_INTEGER || threads < 1) morvathen::fail("threads must be 1 or more");
    TreeSampleView sample;
    sample.edges = edgeArray.begin();
    sample.lengths = lengths.begin();
    sample.tipStates = tips.begin();
    if (tipWeightsSEXP != R_NilValue) sample.tipWeights = weights.begin();
    sample.nEdges = static_cast<arma::uword>(nEdges);
    sample.nTrees = static_cast<arma::uword>(nTrees);
    sample.nTips = static_cast<arma::uword>(tips.nrow());
    checkSampleNodes(sample);
    if (sample.tipWeights) {
        for (arma::uword j = 0; j < sample.nTrees; ++j) sampleTips(sample, j).check();
    }

    const std::size_t nPairs = static_cast<std::size_t>(rate0to1.size());
    Rcpp::NumericMatrix out(static_cast<int>(nPairs), nTrees);
    const double rootWeightsArray[2] = {rootWeights[0], rootWeights[1]};
    twoStateLogLikGrid(sample, rate0to1.begin(), rate1to0.begin(), nPairs,
                       rootRule == 2   ? GridRoot::Conditional
                       : rootRule == 1 ? GridRoot::Stationary
                                       : GridRoot::Fixed,
                       rootWeightsArray, threads, out.begin(), morvathen::rInterruptPoll());
    return out;
}

}  // namespace

// Arguments: the tree sample in the stacked layout (edge array, its three
// extents, branch-length matrix, tip-state matrix or, for uncertain tips, a
// double array tips x 2 x trees of tip weights), the two rates of every pair
// (numeric vectors of one length), the root weights (numeric of 2) and the
// root rule (0: the weights, 1: the stationary distribution at each pair, 2:
// weights proportional to the root's conditional likelihoods at each pair)
// and the number of threads.  Returns the pairs x trees matrix of
// log-likelihoods.
extern "C" SEXP morvathen_twoStateLogLikGrid(SEXP edgeArraySEXP, SEXP edgeArrayDimsSEXP,
                                             SEXP branchLengthMatrixSEXP, SEXP tipsSEXP,
                                             SEXP rate0to1SEXP, SEXP rate1to0SEXP,
                                             SEXP rootWeightsSEXP, SEXP rootRuleSEXP,
                                             SEXP threadsSEXP) {
    MORVATHEN_BEGIN
    const bool weighted = morvathen::isTipWeightArray(tipsSEXP);
    return runLogLikGrid(edgeArraySEXP, edgeArrayDimsSEXP, branchLengthMatrixSEXP,
                         weighted ? R_NilValue : tipsSEXP, weighted ? tipsSEXP : R_NilValue,
                         rate0to1SEXP, rate1to0SEXP, rootWeightsSEXP, rootRuleSEXP, threadsSEXP);
    MORVATHEN_END
}
