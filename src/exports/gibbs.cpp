// .Call entry of the Gibbs sampler of the two rates over a tree sample.
#include <algorithm>
#include <vector>

#include "exports/convert.h"
#include "twostate/gibbs.h"

namespace {

// A new R matrix, with R's allocation error turned into a C++ exception
// instead of a jump past the destructors.
SEXP allocateOrThrow(long long rows, int columns) {
    return Rcpp::unwindProtect(
        [&]() -> SEXP { return Rf_allocMatrix(REALSXP, static_cast<int>(rows), columns); });
}

// The chain's scalar arguments, converted in the entries' order: thinning,
// burn-in and iteration count first, then the priors and the initial rates,
// each 1-to-0 before its 0-to-1 counterpart.
struct ChainScalars {
    int thinning, burnIn, iterationCount;
    double priorRate1to0, priorShape1to0, priorRate0to1, priorShape0to1;
    double initialRate1to0, initialRate0to1;
    ChainScalars(SEXP initialRate0to1SEXP, SEXP initialRate1to0SEXP, SEXP priorShape0to1SEXP,
                 SEXP priorRate0to1SEXP, SEXP priorShape1to0SEXP, SEXP priorRate1to0SEXP,
                 SEXP iterationCountSEXP, SEXP burnInSEXP, SEXP thinningSEXP)
        : thinning(morvathen::asInt(thinningSEXP)),
          burnIn(morvathen::asInt(burnInSEXP)),
          iterationCount(morvathen::asInt(iterationCountSEXP)),
          priorRate1to0(morvathen::asDouble(priorRate1to0SEXP)),
          priorShape1to0(morvathen::asDouble(priorShape1to0SEXP)),
          priorRate0to1(morvathen::asDouble(priorRate0to1SEXP)),
          priorShape0to1(morvathen::asDouble(priorShape0to1SEXP)),
          initialRate1to0(morvathen::asDouble(initialRate1to0SEXP)),
          initialRate0to1(morvathen::asDouble(initialRate0to1SEXP)) {}
};

// The problem of a run over the converted arguments; `tipWeights` NULL for
// tip states.
GibbsProblem chainProblem(const Rcpp::IntegerVector& edgeArray,
                          const Rcpp::IntegerVector& edgeArrayDims,
                          const Rcpp::NumericMatrix& branchLengthMatrix, const int* tipStates,
                          int nTips, int nTipColumns, const Rcpp::NumericVector& rootDistribution,
                          const ChainScalars& c, const double* tipWeights = nullptr) {
    return GibbsProblem{edgeArray.begin(),
                        static_cast<std::size_t>(edgeArray.size()),
                        edgeArrayDims.begin(),
                        static_cast<std::size_t>(edgeArrayDims.size()),
                        branchLengthMatrix.begin(),
                        branchLengthMatrix.nrow(),
                        branchLengthMatrix.ncol(),
                        tipStates,
                        nTips,
                        nTipColumns,
                        arma::Col<double>(rootDistribution.begin(), rootDistribution.size()),
                        c.initialRate0to1,
                        c.initialRate1to0,
                        c.priorShape0to1,
                        c.priorRate0to1,
                        c.priorShape1to0,
                        c.priorRate1to0,
                        c.iterationCount,
                        c.burnIn,
                        c.thinning,
                        tipWeights};
}

// Runs the chain into a new trace.  The trace is allocated first, the largest
// object; an allocation failure in R becomes an exception, so that every
// scope is closed on the way out.
SEXP runChain(const GibbsProblem& problem) {
    const long long rowCount = twoStateGibbsTraceRows(problem);
    Rcpp::NumericMatrix trace(allocateOrThrow(rowCount, 9));
    std::fill(trace.begin(), trace.end(), 0.0);
    twoStatePhyloGibbsSampler(problem, rowCount, trace.begin(), morvathen::rInterruptPoll());
    return trace;
}

// The rest of both entries once the tips are converted: the root weights,
// the branch lengths, the extents and the edge array, in the entries' order,
// then the run.  `tipWeights` NULL for tip states.
SEXP runWithTips(SEXP edgeArraySEXP, SEXP edgeArrayDimsSEXP, SEXP branchLengthMatrixSEXP,
                 SEXP rootDistributionSEXP, const ChainScalars& c, const int* tipStates,
                 int nTips, int nTipColumns, const double* tipWeights) {
    Rcpp::NumericVector rootDistribution = morvathen::asNumericVector(rootDistributionSEXP);
    Rcpp::NumericMatrix branchLengthMatrix = morvathen::asNumericMatrix(branchLengthMatrixSEXP);
    Rcpp::IntegerVector edgeArrayDims = morvathen::asIntegerVector(edgeArrayDimsSEXP);
    Rcpp::IntegerVector edgeArray = morvathen::asIntegerVector(edgeArraySEXP);
    const GibbsProblem problem =
        chainProblem(edgeArray, edgeArrayDims, branchLengthMatrix, tipStates, nTips, nTipColumns,
                     rootDistribution, c, tipWeights);
    return runChain(problem);
}

}  // namespace

extern "C" SEXP morvathen_twoStatePhyloGibbsSampler(
    SEXP edgeArraySEXP, SEXP edgeArrayDimsSEXP, SEXP branchLengthMatrixSEXP,
    SEXP rootDistributionSEXP, SEXP tipStateMatrixSEXP, SEXP initialRate0to1SEXP,
    SEXP initialRate1to0SEXP, SEXP priorShape0to1SEXP, SEXP priorRate0to1SEXP,
    SEXP priorShape1to0SEXP, SEXP priorRate1to0SEXP, SEXP iterationCountSEXP, SEXP burnInSEXP,
    SEXP thinningSEXP) {
    MORVATHEN_BEGIN
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    const ChainScalars c(initialRate0to1SEXP, initialRate1to0SEXP, priorShape0to1SEXP,
                         priorRate0to1SEXP, priorShape1to0SEXP, priorRate1to0SEXP,
                         iterationCountSEXP, burnInSEXP, thinningSEXP);
    Rcpp::IntegerMatrix tipStateMatrix = morvathen::asIntegerMatrix(tipStateMatrixSEXP);
    rcpp_result_gen = runWithTips(edgeArraySEXP, edgeArrayDimsSEXP, branchLengthMatrixSEXP,
                                  rootDistributionSEXP, c, tipStateMatrix.begin(),
                                  tipStateMatrix.nrow(), tipStateMatrix.ncol(), nullptr);
    return rcpp_result_gen;
    MORVATHEN_END
}

// The same with the tip states replaced by tip weights, a double array
// nTips x 2 x nTrees (see morvathen_twoStatePhyloLogLikelihood): every
// iteration's mapping draws the tips' states from their posterior.  The
// draws of the entry above when every row is (1, 0), (0, 1) or (1, 1).
extern "C" SEXP morvathen_twoStatePhyloGibbsSamplerWeighted(
    SEXP edgeArraySEXP, SEXP edgeArrayDimsSEXP, SEXP branchLengthMatrixSEXP,
    SEXP rootDistributionSEXP, SEXP tipWeightArraySEXP, SEXP initialRate0to1SEXP,
    SEXP initialRate1to0SEXP, SEXP priorShape0to1SEXP, SEXP priorRate0to1SEXP,
    SEXP priorShape1to0SEXP, SEXP priorRate1to0SEXP, SEXP iterationCountSEXP, SEXP burnInSEXP,
    SEXP thinningSEXP) {
    MORVATHEN_BEGIN
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    const ChainScalars c(initialRate0to1SEXP, initialRate1to0SEXP, priorShape0to1SEXP,
                         priorRate0to1SEXP, priorShape1to0SEXP, priorRate1to0SEXP,
                         iterationCountSEXP, burnInSEXP, thinningSEXP);
    if (TYPEOF(tipWeightArraySEXP) != REALSXP) {
        morvathen::fail("the tip weights must be a double array of tips x 2 x trees");
    }
    SEXP dims = Rf_getAttrib(tipWeightArraySEXP, R_DimSymbol);
    if (Rf_length(dims) != 3 || INTEGER(dims)[1] != 2) {
        morvathen::fail("the tip weights must be an array of tips x 2 x trees");
    }
    const int nTips = INTEGER(dims)[0];
    const int nTipColumns = INTEGER(dims)[2];
    Rcpp::NumericVector tipWeights(tipWeightArraySEXP);
    // The states are not read when weights are given.
    rcpp_result_gen = runWithTips(edgeArraySEXP, edgeArrayDimsSEXP, branchLengthMatrixSEXP,
                                  rootDistributionSEXP, c, nullptr, nTips, nTipColumns,
                                  tipWeights.begin());
    return rcpp_result_gen;
    MORVATHEN_END
}
