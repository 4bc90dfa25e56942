// .Call entries of the stochastic mapping and of the branch sampler beneath it.
#include "exports/convert.h"
#include "twostate/mapping.h"
#include "twostate/unifsample.h"

// One stochastic mapping: (count0to1, count1to0, time0, time1).
extern "C" SEXP morvathen_twoStateSufficientStatistics(SEXP edgeSEXP, SEXP tipStatesSEXP,
                                                       SEXP branchLengthsSEXP,
                                                       SEXP rate0to1SEXP, SEXP rate1to0SEXP,
                                                       SEXP rootDistributionSEXP) {
    MORVATHEN_BEGIN
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::IntegerMatrix edgeR = morvathen::asIntegerMatrix(edgeSEXP);
    arma::Mat<int> edge(edgeR.begin(), edgeR.nrow(), edgeR.ncol(), false, true);
    Rcpp::IntegerVector tipStates = morvathen::asIntegerVector(tipStatesSEXP);
    Rcpp::NumericVector branchLengths = morvathen::asNumericVector(branchLengthsSEXP);
    Rcpp::NumericVector rootDistribution = morvathen::asNumericVector(rootDistributionSEXP);
    const double rate1to0 = morvathen::asDouble(rate1to0SEXP);
    const double rate0to1 = morvathen::asDouble(rate0to1SEXP);
    const arma::Col<int> tips(tipStates.begin(), tipStates.size(), false, true);
    const arma::Col<double> pi(rootDistribution.begin(), rootDistribution.size());
    const std::array<double, 4> stats = twoStateSufficientStatistics(
        edge, tips, branchLengths.begin(), static_cast<std::size_t>(branchLengths.size()),
        rate0to1, rate1to0, pi, morvathen::rInterruptPoll());
    Rcpp::NumericVector out(4);
    for (int k = 0; k < 4; ++k) out[k] = stats[k];
    rcpp_result_gen = out;
    return rcpp_result_gen;
    MORVATHEN_END
}

// One stochastic mapping with the tip states replaced by an nTips x 2 matrix
// of tip weights (see morvathen_twoStateLogLikelihoodWeighted): every tip's
// state is drawn from its posterior.  The same draws as the entry above when
// every row is (1, 0), (0, 1) or (1, 1).
extern "C" SEXP morvathen_twoStateSufficientStatisticsWeighted(SEXP edgeSEXP,
                                                               SEXP tipWeightsSEXP,
                                                               SEXP branchLengthsSEXP,
                                                               SEXP rate0to1SEXP,
                                                               SEXP rate1to0SEXP,
                                                               SEXP rootDistributionSEXP) {
    MORVATHEN_BEGIN
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::IntegerMatrix edgeR = morvathen::asIntegerMatrix(edgeSEXP);
    arma::Mat<int> edge(edgeR.begin(), edgeR.nrow(), edgeR.ncol(), false, true);
    const arma::mat tipWeights = morvathen::asArmaMat(tipWeightsSEXP);
    Rcpp::NumericVector branchLengths = morvathen::asNumericVector(branchLengthsSEXP);
    Rcpp::NumericVector rootDistribution = morvathen::asNumericVector(rootDistributionSEXP);
    const double rate1to0 = morvathen::asDouble(rate1to0SEXP);
    const double rate0to1 = morvathen::asDouble(rate0to1SEXP);
    const arma::Col<double> pi(rootDistribution.begin(), rootDistribution.size());
    const std::array<double, 4> stats = twoStateSufficientStatistics(
        edge, tipWeights, branchLengths.begin(), static_cast<std::size_t>(branchLengths.size()),
        rate0to1, rate1to0, pi, morvathen::rInterruptPoll());
    Rcpp::NumericVector out(4);
    for (int k = 0; k < 4; ++k) out[k] = stats[k];
    rcpp_result_gen = out;
    return rcpp_result_gen;
    MORVATHEN_END
}

// One branch history from state a to state b over length t, given the rate
// matrix q and the endpoint probability p: the branch's four statistics.
extern "C" SEXP morvathen_twoStateUnifSample(SEXP qSEXP, SEXP aSEXP, SEXP bSEXP, SEXP tSEXP,
                                             SEXP pSEXP) {
    MORVATHEN_BEGIN
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    const double p = morvathen::asDouble(pSEXP);
    const double t = morvathen::asDouble(tSEXP);
    const int b = morvathen::asInt(bSEXP);
    const int a = morvathen::asInt(aSEXP);
    const arma::Mat<double> q = morvathen::asArmaMat(qSEXP);
    const std::array<double, 4> stats = twoStateUnifSample(q, a, b, t, p, morvathen::rInterruptPoll());
    Rcpp::NumericVector out(4);
    for (int k = 0; k < 4; ++k) out[k] = stats[k];
    rcpp_result_gen = out;
    return rcpp_result_gen;
    MORVATHEN_END
}
