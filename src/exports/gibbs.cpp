// .Call entry of the Gibbs sampler of the two rates over a tree sample.
#include "exports/convert.h"
#include "twostate/gibbs.h"

extern "C" SEXP morvathen_twoStatePhyloGibbsSampler(
    SEXP edgeArraySEXP, SEXP edgeArrayDimsSEXP, SEXP branchLengthMatrixSEXP,
    SEXP rootDistributionSEXP, SEXP tipStateMatrixSEXP, SEXP initialRate0to1SEXP,
    SEXP initialRate1to0SEXP, SEXP priorShape0to1SEXP, SEXP priorRate0to1SEXP,
    SEXP priorShape1to0SEXP, SEXP priorRate1to0SEXP, SEXP iterationCountSEXP, SEXP burnInSEXP,
    SEXP thinningSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    const int thinning = morvathen::asInt(thinningSEXP);
    const int burnIn = morvathen::asInt(burnInSEXP);
    const int iterationCount = morvathen::asInt(iterationCountSEXP);
    const double priorRate1to0 = morvathen::asDouble(priorRate1to0SEXP);
    const double priorShape1to0 = morvathen::asDouble(priorShape1to0SEXP);
    const double priorRate0to1 = morvathen::asDouble(priorRate0to1SEXP);
    const double priorShape0to1 = morvathen::asDouble(priorShape0to1SEXP);
    const double initialRate1to0 = morvathen::asDouble(initialRate1to0SEXP);
    const double initialRate0to1 = morvathen::asDouble(initialRate0to1SEXP);
    Rcpp::IntegerMatrix tipStateMatrix = morvathen::asIntegerMatrix(tipStateMatrixSEXP);
    Rcpp::NumericVector rootDistribution = morvathen::asNumericVector(rootDistributionSEXP);
    Rcpp::NumericMatrix branchLengthMatrix = morvathen::asNumericMatrix(branchLengthMatrixSEXP);
    Rcpp::IntegerVector edgeArrayDims = morvathen::asIntegerVector(edgeArrayDimsSEXP);
    Rcpp::IntegerVector edgeArray = morvathen::asIntegerVector(edgeArraySEXP);
    rcpp_result_gen = Rcpp::wrap(twoStatePhyloGibbsSampler(
        edgeArray, edgeArrayDims, branchLengthMatrix, rootDistribution, tipStateMatrix,
        initialRate0to1, initialRate1to0, priorShape0to1, priorRate0to1, priorShape1to0,
        priorRate1to0, iterationCount, burnIn, thinning));
    return rcpp_result_gen;
    END_RCPP
}
