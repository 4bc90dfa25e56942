// .Call entries of the pruning likelihood and its logarithm.
#include "exports/pruningargs.h"
#include "twostate/likelihood.h"

extern "C" SEXP morvathen_twoStatePhyloLikelihood(SEXP edgeSEXP, SEXP tipStatesSEXP,
                                                  SEXP branchLengthsSEXP, SEXP rate0to1SEXP,
                                                  SEXP rate1to0SEXP, SEXP rootDistributionSEXP) {
    MORVATHEN_BEGIN
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    const morvathen::PruningArguments<morvathen::TipStates> args(
        edgeSEXP, tipStatesSEXP, branchLengthsSEXP, rate0to1SEXP, rate1to0SEXP,
        rootDistributionSEXP);
    rcpp_result_gen = Rcpp::wrap(TwoStatePhyloLikelihood(
        args.edge, args.tips.view(), args.branchLengths.begin(),
        static_cast<std::size_t>(args.branchLengths.size()), args.rate0to1, args.rate1to0,
        args.rootColumn()));
    return rcpp_result_gen;
    MORVATHEN_END
}

namespace {

// The log-likelihood from the rescaled table, for tip states or tip weights.
template <class Tips>
SEXP logLikelihood(const morvathen::PruningArguments<Tips>& args) {
    if (args.branchLengths.size() < static_cast<R_xlen_t>(args.edge.n_rows)) {
        morvathen::throwIndexOutOfBounds();
    }
    return Rcpp::wrap(TwoStatePhyloLogLikelihood(args.edge, args.tips.view(),
                                                 args.lengthColumn(), args.rate0to1,
                                                 args.rate1to0, args.rootColumn()));
}

}  // namespace

// The log-likelihood, from the rescaled partial likelihoods: finite on trees
// where the likelihood itself underflows.  Same arguments as above, but the
// tip states may be, for uncertain tips, an nTips x 2 double matrix of tip
// weights (the probability of what was observed at each tip given state 0
// and given state 1; (1, 0), (0, 1) and (1, 1) are a known 0, a known 1 and
// an unknown state, and give the states' result bit for bit).
extern "C" SEXP morvathen_twoStatePhyloLogLikelihood(SEXP edgeSEXP, SEXP tipsSEXP,
                                                     SEXP branchLengthsSEXP, SEXP rate0to1SEXP,
                                                     SEXP rate1to0SEXP,
                                                     SEXP rootDistributionSEXP) {
    MORVATHEN_BEGIN
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    rcpp_result_gen = morvathen::withPruningArguments(
        edgeSEXP, tipsSEXP, branchLengthsSEXP, rate0to1SEXP, rate1to0SEXP, rootDistributionSEXP,
        [](auto const& args) { return logLikelihood(args); });
    return rcpp_result_gen;
    MORVATHEN_END
}
