// .Call entry of the complete-data log posterior of the two rates.
#include "exports/convert.h"
#include "twostate/chain.h"

// Converts the seven R arguments to C++ values, hands the numbers of `x` to the core as a pointer
// and a length, and returns the wrapped result.
extern "C" SEXP morvathen_twoStateCompleteDataLogPosterior(
    SEXP xSEXP, SEXP rate0to1SEXP, SEXP rate1to0SEXP, SEXP priorShape0to1SEXP,
    SEXP priorRate0to1SEXP, SEXP priorShape1to0SEXP, SEXP priorRate1to0SEXP) {
    MORVATHEN_BEGIN
    Rcpp::RObject rcpp_result_gen;
    // Declared after the result holder, so destroyed before it: the result is still protected
    // while R's generator state is written back, which can allocate.
    Rcpp::RNGScope rcpp_rngScope_gen;
    const double priorRate1to0 = morvathen::asDouble(priorRate1to0SEXP);
    const double priorShape1to0 = morvathen::asDouble(priorShape1to0SEXP);
    const double priorRate0to1 = morvathen::asDouble(priorRate0to1SEXP);
    const double priorShape0to1 = morvathen::asDouble(priorShape0to1SEXP);
    const double rate1to0 = morvathen::asDouble(rate1to0SEXP);
    const double rate0to1 = morvathen::asDouble(rate0to1SEXP);
    Rcpp::NumericVector x = morvathen::asNumericVector(xSEXP);
    // `x` owns or protects the storage behind the pointer, so it must outlive this call.
    rcpp_result_gen = Rcpp::wrap(twoStateCompleteDataLogPosterior(
        x.begin(), static_cast<std::size_t>(x.size()), rate0to1, rate1to0, priorShape0to1, priorRate0to1, priorShape1to0, priorRate1to0));
    return rcpp_result_gen;
    MORVATHEN_END
}
