// .Call entries of the stochastic mapping and of the branch sampler beneath it.
#include "exports/pruningargs.h"
#include "twostate/mapping.h"
#include "twostate/unifsample.h"

namespace {

template <class Tips>
SEXP oneMapping(const morvathen::PruningArguments<Tips>& args) {
    const std::array<double, 4> stats = twoStateSufficientStatistics(
        args.edge, args.tips.view(), args.branchLengths.begin(),
        static_cast<std::size_t>(args.branchLengths.size()), args.rate0to1, args.rate1to0,
        args.rootColumn(), morvathen::rInterruptPoll());
    Rcpp::NumericVector out(4);
    for (int k = 0; k < 4; ++k) out[k] = stats[k];
    return out;
}

}  // namespace

// One stochastic mapping: (count0to1, count1to0, time0, time1).
extern "C" SEXP morvathen_twoStateSufficientStatistics(SEXP edgeSEXP, SEXP tipStatesSEXP,
                                                       SEXP branchLengthsSEXP,
                                                       SEXP rate0to1SEXP, SEXP rate1to0SEXP,
                                                       SEXP rootDistributionSEXP) {
    MORVATHEN_BEGIN
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    const morvathen::PruningArguments<morvathen::TipStates> args(
        edgeSEXP, tipStatesSEXP, branchLengthsSEXP, rate0to1SEXP, rate1to0SEXP,
        rootDistributionSEXP);
    rcpp_result_gen = oneMapping(args);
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
    const morvathen::PruningArguments<morvathen::TipWeights> args(
        edgeSEXP, tipWeightsSEXP, branchLengthsSEXP, rate0to1SEXP, rate1to0SEXP,
        rootDistributionSEXP);
    rcpp_result_gen = oneMapping(args);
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
