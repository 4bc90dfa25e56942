// .Call entry of the transition-count distribution for a tree sample.
#include "exports/convert.h"

#include "convolve/averagetrees.h"

// Turns the R arguments into C++ values, passes them to AverageTreesConvolve and wraps its result
// for R. The edge array and its dims go in as views over R vectors, while the two matrices go in
// as copies given up to the call.
extern "C" SEXP morvathen_AverageTreesConvolve(SEXP edgeArraySEXP, SEXP edgeArrayDimsSEXP,
                                               SEXP branchLengthMatrixSEXP,
                                               SEXP tipStateMatrixSEXP, SEXP rate0to1SEXP,
                                               SEXP rate1to0SEXP, SEXP maxCountSEXP,
                                               SEXP rootProb0SEXP, SEXP modeSEXP,
                                               SEXP countZeroToOneSEXP) {
    MORVATHEN_BEGIN
    Rcpp::RObject rcpp_result_gen;
    // Declared after rcpp_result_gen, so it is destroyed first: R's random state is written back
    // while the result is still protected from garbage collection.
    Rcpp::RNGScope rcpp_rngScope_gen;
    // All arguments are taken by value: converted from the last to the first.
    const int countZeroToOne = morvathen::asInt(countZeroToOneSEXP);
    // This order decides which error the caller sees: with both mode and rate0to1 malformed, the
    // one for mode is raised.
    std::string mode = morvathen::asString(modeSEXP);
    const double rootProb0 = morvathen::asDouble(rootProb0SEXP);
    const int maxCount = morvathen::asInt(maxCountSEXP);
    const double rate1to0 = morvathen::asDouble(rate1to0SEXP);
    const double rate0to1 = morvathen::asDouble(rate0to1SEXP);
    arma::Mat<int> tipStateMatrix = morvathen::asArmaIntMat(tipStateMatrixSEXP);
    arma::Mat<double> branchLengthMatrix = morvathen::asArmaMat(branchLengthMatrixSEXP);
    Rcpp::IntegerVector edgeArrayDims = morvathen::asIntegerVector(edgeArrayDimsSEXP);
    Rcpp::IntegerVector edgeArray = morvathen::asIntegerVector(edgeArraySEXP);
    // Borrows edgeArray's memory at a fixed size, so edgeArray must outlive the call; integer
    // input is the caller's own R object, hence const.
    const arma::Col<int> edgeArrayView(edgeArray.begin(), edgeArray.size(), false, true);
    const arma::Col<int> edgeArrayDimsView(edgeArrayDims.begin(), edgeArrayDims.size(), false,
                                           true);
    // The matrices and mode are moved from here and must not be read afterwards.
    rcpp_result_gen = Rcpp::wrap(AverageTreesConvolve(
        edgeArrayView, edgeArrayDimsView, std::move(branchLengthMatrix), std::move(tipStateMatrix),
        rate0to1, rate1to0, maxCount, rootProb0, std::move(mode), countZeroToOne,
        morvathen::rInterruptPoll()));
    return rcpp_result_gen;
    MORVATHEN_END
}
