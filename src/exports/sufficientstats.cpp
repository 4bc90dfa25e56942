// .Call entries of the stochastic mapping and of the branch sampler beneath it.
#include <cmath>

#include "exports/pruningargs.h"
#include "twostate/chain.h"
#include "twostate/directsample.h"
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
// of tip weights (see morvathen_twoStatePhyloLogLikelihood): every tip's
// state is drawn from its posterior.  The same path and so the same draws as
// the entry above when every row is (1, 0), (0, 1) or (1, 1); that entry
// keeps its arguments as they have always been.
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

// nsim branch histories from state a to state b over length t at the two
// rates, one after the other, by the direct sampler (directAboveJumps = -1:
// every branch; a larger value: by the direct sampler when the uniformized
// chain expects more jumps than it, by uniformization otherwise, as a run of
// mappings chooses).  Returns list(stats = nsim x 4, state, length = with
// `record`, the segments of all draws in turn, count = the number of
// segments of each draw).
extern "C" SEXP morvathen_twoStateBranchHistories(SEXP ratesSEXP, SEXP aSEXP, SEXP bSEXP,
                                                  SEXP tSEXP, SEXP nsimSEXP,
                                                  SEXP directAboveJumpsSEXP, SEXP recordSEXP) {
    MORVATHEN_BEGIN
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::NumericVector rates = morvathen::asNumericVector(ratesSEXP);
    if (rates.size() != 2) Rcpp::stop("rates must be two numbers");
    const int a = morvathen::asInt(aSEXP);
    const int b = morvathen::asInt(bSEXP);
    const double t = morvathen::asDouble(tSEXP);
    const int nsim = morvathen::asInt(nsimSEXP);
    if (nsim == NA_INTEGER || nsim < 0) Rcpp::stop("nsim must be a whole number >= 0");
    const double threshold = morvathen::asDouble(directAboveJumpsSEXP);
    if (std::isnan(threshold)) Rcpp::stop("directAboveJumps must be a number");
    const int recordFlag = morvathen::asInt(recordSEXP);
    if (recordFlag == NA_INTEGER) Rcpp::stop("record must be TRUE or FALSE");
    const UniformizedChain chain = uniformizeTwoState(rates[0], rates[1]);
    const double changes = twoStateExpectedChanges(rates[0], rates[1], t) * nsim;
    if (!(changes <= 1e8) || !(chain.mu * t <= 1e8)) {
        Rcpp::stop("%d histories of a branch of length %g at these rates are too many changes "
                   "for this entry; draw fewer",
                   nsim, t);
    }
    double p4[4];
    twoStateTransProbInto(rates[0], rates[1], t, p4);
    const double p = (a == 0 || a == 1) && (b == 0 || b == 1) ? p4[a + 2 * b] : 1.0;
    UnifWorkspace workspace;
    workspace.poissonByRecurrence = true;
    SegmentRecord record;
    SegmentRecord* recording = recordFlag ? &record : nullptr;
    Rcpp::NumericMatrix stats(nsim, 4);
    Rcpp::IntegerVector count(nsim);
    const morvathen::InterruptPoll interrupt = morvathen::rInterruptPoll();
    for (int i = 0; i < nsim; ++i) {
        double s[4] = {0.0, 0.0, 0.0, 0.0};
        const std::size_t before = record.state.size();
        if (chain.mu * t > threshold) {
            twoStateDirectSampleAdd(rates[0], rates[1], a, b, t, p, s, interrupt, recording);
        } else {
            twoStateUnifSampleAdd(chain, a, b, t, p, workspace, s, interrupt, recording);
        }
        for (int k = 0; k < 4; ++k) stats(i, k) = s[k];
        count[i] = static_cast<int>(record.state.size() - before);
    }
    return Rcpp::List::create(Rcpp::Named("stats") = stats,
                              Rcpp::Named("state") = Rcpp::wrap(record.state),
                              Rcpp::Named("length") = Rcpp::wrap(record.length),
                              Rcpp::Named("count") = count);
    MORVATHEN_END
}
