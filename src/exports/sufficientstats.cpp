// .Call entries of the stochastic mapping and of the branch sampler beneath it.
#include "exports/convert.h"
#include "twostate/mapping.h"
#include "twostate/unifsample.h"

// One stochastic mapping: (count0to1, count1to0, time0, time1).
extern "C" SEXP morvathen_twoStateSufficientStatistics(SEXP edgeSEXP, SEXP tipStatesSEXP,
                                                       SEXP branchLengthsSEXP,
                                                       SEXP rate0to1SEXP, SEXP rate1to0SEXP,
                                                       SEXP rootDistributionSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::IntegerMatrix edgeR = morvathen::asIntegerMatrix(edgeSEXP);
    arma::Mat<int> edge(edgeR.begin(), edgeR.nrow(), edgeR.ncol(), false, true);
    Rcpp::IntegerVector tipStates = morvathen::asIntegerVector(tipStatesSEXP);
    Rcpp::NumericVector branchLengths = morvathen::asNumericVector(branchLengthsSEXP);
    Rcpp::NumericVector rootDistribution = morvathen::asNumericVector(rootDistributionSEXP);
    const double rate1to0 = morvathen::asDouble(rate1to0SEXP);
    const double rate0to1 = morvathen::asDouble(rate0to1SEXP);
    rcpp_result_gen = Rcpp::wrap(twoStateSufficientStatistics(edge, tipStates, branchLengths,
                                                              rate0to1, rate1to0,
                                                              rootDistribution));
    return rcpp_result_gen;
    END_RCPP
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
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::IntegerMatrix edgeR = morvathen::asIntegerMatrix(edgeSEXP);
    arma::Mat<int> edge(edgeR.begin(), edgeR.nrow(), edgeR.ncol(), false, true);
    const arma::mat tipWeights = morvathen::asArmaMat(tipWeightsSEXP);
    Rcpp::NumericVector branchLengths = morvathen::asNumericVector(branchLengthsSEXP);
    Rcpp::NumericVector rootDistribution = morvathen::asNumericVector(rootDistributionSEXP);
    const double rate1to0 = morvathen::asDouble(rate1to0SEXP);
    const double rate0to1 = morvathen::asDouble(rate0to1SEXP);
    rcpp_result_gen = Rcpp::wrap(twoStateSufficientStatistics(edge, tipWeights, branchLengths,
                                                              rate0to1, rate1to0,
                                                              rootDistribution));
    return rcpp_result_gen;
    END_RCPP
}

// One branch history from state a to state b over length t, given the rate
// matrix q and the endpoint probability p: the branch's four statistics.
extern "C" SEXP morvathen_twoStateUnifSample(SEXP qSEXP, SEXP aSEXP, SEXP bSEXP, SEXP tSEXP,
                                             SEXP pSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    const double p = morvathen::asDouble(pSEXP);
    const double t = morvathen::asDouble(tSEXP);
    const int b = morvathen::asInt(bSEXP);
    const int a = morvathen::asInt(aSEXP);
    const arma::Mat<double> q = morvathen::asArmaMat(qSEXP);
    rcpp_result_gen = Rcpp::wrap(twoStateUnifSample(q, a, b, t, p));
    return rcpp_result_gen;
    END_RCPP
}
