// .Call entries of the pruning likelihood and its logarithm.
#include "exports/convert.h"
#include "twostate/likelihood.h"

extern "C" SEXP morvathen_twoStatePhyloLikelihood(SEXP edgeSEXP, SEXP tipStatesSEXP,
                                                  SEXP branchLengthsSEXP, SEXP rate0to1SEXP,
                                                  SEXP rate1to0SEXP, SEXP rootDistributionSEXP) {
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
    rcpp_result_gen = Rcpp::wrap(TwoStatePhyloLikelihood(
        edge, tips, branchLengths.begin(), static_cast<std::size_t>(branchLengths.size()),
        rate0to1, rate1to0, pi));
    return rcpp_result_gen;
    MORVATHEN_END
}

// The log-likelihood, from the rescaled partial likelihoods: finite on trees
// where the likelihood itself underflows.  Same arguments as above.
extern "C" SEXP morvathen_twoStatePhyloLogLikelihood(SEXP edgeSEXP, SEXP tipStatesSEXP,
                                                     SEXP branchLengthsSEXP, SEXP rate0to1SEXP,
                                                     SEXP rate1to0SEXP,
                                                     SEXP rootDistributionSEXP) {
    MORVATHEN_BEGIN
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::IntegerMatrix edgeR = morvathen::asIntegerMatrix(edgeSEXP);
    arma::Mat<int> edge(edgeR.begin(), edgeR.nrow(), edgeR.ncol(), false, true);
    Rcpp::IntegerVector tipStates = morvathen::asIntegerVector(tipStatesSEXP);
    Rcpp::NumericVector branchLengthsR = morvathen::asNumericVector(branchLengthsSEXP);
    Rcpp::NumericVector rootDistributionR = morvathen::asNumericVector(rootDistributionSEXP);
    const double rate1to0 = morvathen::asDouble(rate1to0SEXP);
    const double rate0to1 = morvathen::asDouble(rate0to1SEXP);
    if (branchLengthsR.size() < static_cast<R_xlen_t>(edge.n_rows)) {
        morvathen::throwIndexOutOfBounds();
    }
    const arma::Col<double> branchLengths(branchLengthsR.begin(), branchLengthsR.size());
    const arma::Col<double> rootDistribution(rootDistributionR.begin(), rootDistributionR.size());
    const arma::Col<int> tips(tipStates.begin(), tipStates.size(), false, true);
    rcpp_result_gen = Rcpp::wrap(TwoStatePhyloLogLikelihood(
        edge, tips, branchLengths, rate0to1, rate1to0, rootDistribution));
    return rcpp_result_gen;
    MORVATHEN_END
}

// The log-likelihood of uncertain tips: the tip states replaced by an
// nTips x 2 matrix of tip weights (the probability of what was observed at
// each tip given state 0 and given state 1; (1, 0), (0, 1) and (1, 1) are a
// known 0, a known 1 and an unknown state).  Other arguments as above.
extern "C" SEXP morvathen_twoStateLogLikelihoodWeighted(SEXP edgeSEXP, SEXP tipWeightsSEXP,
                                                        SEXP branchLengthsSEXP,
                                                        SEXP rate0to1SEXP, SEXP rate1to0SEXP,
                                                        SEXP rootDistributionSEXP) {
    MORVATHEN_BEGIN
    Rcpp::RObject rcpp_result_gen;
    Rcpp::IntegerMatrix edgeR = morvathen::asIntegerMatrix(edgeSEXP);
    arma::Mat<int> edge(edgeR.begin(), edgeR.nrow(), edgeR.ncol(), false, true);
    const arma::mat tipWeights = morvathen::asArmaMat(tipWeightsSEXP);
    Rcpp::NumericVector branchLengthsR = morvathen::asNumericVector(branchLengthsSEXP);
    Rcpp::NumericVector rootDistributionR = morvathen::asNumericVector(rootDistributionSEXP);
    const double rate1to0 = morvathen::asDouble(rate1to0SEXP);
    const double rate0to1 = morvathen::asDouble(rate0to1SEXP);
    if (branchLengthsR.size() < static_cast<R_xlen_t>(edge.n_rows)) {
        morvathen::throwIndexOutOfBounds();
    }
    const arma::Col<double> branchLengths(branchLengthsR.begin(), branchLengthsR.size());
    const arma::Col<double> rootDistribution(rootDistributionR.begin(), rootDistributionR.size());
    rcpp_result_gen = Rcpp::wrap(TwoStatePhyloLogLikelihood(
        edge, tipWeights, branchLengths, rate0to1, rate1to0, rootDistribution));
    return rcpp_result_gen;
    MORVATHEN_END
}
