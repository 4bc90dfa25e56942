// .Call entry of the count distribution on chosen branches, with maxCount
// chosen from the tail target when none is given.
#include <cmath>
#include <string>
#include <vector>

#include "exports/convert.h"
#include "exports/modelargs.h"

#include "convolve/counttree.h"
#include "convolve/phytree.h"

namespace {

// The progress hook of R's thread: calls the R function with the fraction
// done.
void reportToR(void* context, double fraction) {
    Rcpp::Function report(static_cast<SEXP>(context));
    report(fraction);
}

counts::CountMode countMode(const std::string& mode) {
    if (mode == "prior") return counts::CountMode::Prior;
    if (mode == "posterior") return counts::CountMode::Posterior;
    if (mode == "joint") return counts::CountMode::Joint;
    morvathen::fail("mode must be \"prior\", \"posterior\" or \"joint\", not \"%s\"", mode);
}

}  // namespace

// morvathen_countDistribution(edge, branchLengths, tips, rate0to1, rate1to0,
// rootProb0, mode, countZeroToOne, counted, maxCount, chooseOnly, tailTarget,
// progress):
//   edge       integer matrix, R's 1-based numbering, sibling pairs in
//              post-order with the root's pair last;
//   tips       integer tip states (0, 1, -1 unknown), or a numeric tips x 2
//              matrix of state weights;
//   mode       "prior", "posterior" or "joint";
//   counted    NULL (every branch) or one logical per edge row;
//   maxCount   the largest count, or NA to choose it so that the probability
//              of larger counts is below tailTarget;
//   chooseOnly TRUE: only choose maxCount (no probabilities);
//   progress   NULL or an R function called with the fraction of work done.
// Result: list(logProb, maxCount, logNormaliser, mean, variance, chosen).
namespace {

SEXP countDistributionCall(SEXP edgeSEXP, SEXP branchLengthsSEXP, SEXP tipsSEXP,
                           SEXP rate0to1SEXP, SEXP rate1to0SEXP, SEXP rootProb0SEXP,
                           SEXP modeSEXP, SEXP countZeroToOneSEXP, SEXP countedSEXP,
                           SEXP maxCountSEXP, SEXP chooseOnlySEXP, SEXP tailTargetSEXP,
                           SEXP progressSEXP, int threads) {
    arma::Col<double> branchLengths = morvathen::asArmaCol(branchLengthsSEXP);
    const arma::Mat<int> edges = morvathen::asArmaIntMat(edgeSEXP);
    const bool weighted = Rf_isReal(tipsSEXP) && Rf_isMatrix(tipsSEXP);
    arma::Mat<double> weights;
    arma::Col<int> states;
    if (weighted) {
        weights = morvathen::asArmaMat(tipsSEXP);
        states.set_size(weights.n_rows);
        states.fill(-1);
    } else {
        states = morvathen::asArmaIntCol(tipsSEXP);
    }
    counts::CountRequest request;
    request.rate0to1 = morvathen::asDouble(rate0to1SEXP);
    request.rate1to0 = morvathen::asDouble(rate1to0SEXP);
    request.rootProb0 = morvathen::asDouble(rootProb0SEXP);
    request.mode = countMode(morvathen::asString(modeSEXP));
    request.countZeroToOne = morvathen::asInt(countZeroToOneSEXP) != 0;
    if (!Rf_isNull(countedSEXP)) {
        const Rcpp::IntegerVector counted = morvathen::asIntegerVector(countedSEXP);
        request.counted.resize(static_cast<std::size_t>(counted.size()));
        for (R_xlen_t i = 0; i < counted.size(); ++i) {
            if (counted[i] == NA_INTEGER) morvathen::fail("the counted flags must not be NA");
            request.counted[static_cast<std::size_t>(i)] = counted[i] != 0;
        }
    }
    const int maxCount = morvathen::asInt(maxCountSEXP);
    request.maxCount = maxCount == NA_INTEGER ? -1 : (maxCount < 0 ? -2 : maxCount);
    request.chooseOnly = morvathen::asInt(chooseOnlySEXP) != 0;
    request.tailTarget = morvathen::asDouble(tailTargetSEXP);
    const PhyTree tree = makePhyTree(std::move(branchLengths), std::move(states), edges);
    if (!weighted) {
        weights.set_size(tree.tipStates.n_elem, 2);
        for (arma::uword i = 0; i < tree.tipStates.n_elem; ++i) {
            const int s = tree.tipStates[i];
            if (request.mode != counts::CountMode::Prior && s != 0 && s != 1 && s != -1) {
                if (s == NA_INTEGER) {
                    morvathen::fail("tip state %d is NA; use -1 for an unknown state",
                                    static_cast<long long>(i) + 1);
                }
                morvathen::fail("tip state %d is %d; tip states must be 0, 1 or -1 (unknown)",
                                static_cast<long long>(i) + 1, s);
            }
            counts::tipStateWeights(request.mode == counts::CountMode::Prior ? 0 : s,
                                    request.mode == counts::CountMode::Prior, weights.at(i, 0),
                                    weights.at(i, 1));
        }
    }
    counts::ProgressHook progress;
    if (!Rf_isNull(progressSEXP)) {
        if (!Rf_isFunction(progressSEXP)) morvathen::fail("progress must be NULL or a function");
        progress = counts::ProgressHook(&reportToR, static_cast<void*>(progressSEXP));
    }
    const counts::CountDistribution result =
        counts::countDistribution(tree, weights, request, morvathen::rInterruptPoll(), progress,
                                  threads);
    const double nan = std::nan("");
    return Rcpp::List::create(
        Rcpp::Named("logProb") = Rcpp::NumericVector(result.logProb.begin(), result.logProb.end()),
        Rcpp::Named("maxCount") = static_cast<int>(result.maxCount),
        Rcpp::Named("logNormaliser") = result.logNormaliser,
        Rcpp::Named("mean") = result.chosen ? result.mean : nan,
        Rcpp::Named("variance") = result.chosen ? result.variance : nan,
        Rcpp::Named("chosen") = result.chosen,
        Rcpp::Named("theta") = result.chosen ? result.theta : nan);
}

}  // namespace

extern "C" SEXP morvathen_countDistribution(SEXP edgeSEXP, SEXP branchLengthsSEXP, SEXP tipsSEXP,
                                            SEXP rate0to1SEXP, SEXP rate1to0SEXP,
                                            SEXP rootProb0SEXP, SEXP modeSEXP,
                                            SEXP countZeroToOneSEXP, SEXP countedSEXP,
                                            SEXP maxCountSEXP, SEXP chooseOnlySEXP,
                                            SEXP tailTargetSEXP, SEXP progressSEXP) {
    MORVATHEN_BEGIN
    return countDistributionCall(edgeSEXP, branchLengthsSEXP, tipsSEXP, rate0to1SEXP,
                                 rate1to0SEXP, rootProb0SEXP, modeSEXP, countZeroToOneSEXP,
                                 countedSEXP, maxCountSEXP, chooseOnlySEXP, tailTargetSEXP,
                                 progressSEXP, 1);
    MORVATHEN_END
}

// The same with a last argument `threads` (a whole number, 1 or more): the
// pairs of a large tree are spread over that many threads by independent
// subtrees (convolve/counttree.h), with the same result bit for bit.
extern "C" SEXP morvathen_countDistributionThreads(
    SEXP edgeSEXP, SEXP branchLengthsSEXP, SEXP tipsSEXP, SEXP rate0to1SEXP, SEXP rate1to0SEXP,
    SEXP rootProb0SEXP, SEXP modeSEXP, SEXP countZeroToOneSEXP, SEXP countedSEXP,
    SEXP maxCountSEXP, SEXP chooseOnlySEXP, SEXP tailTargetSEXP, SEXP progressSEXP,
    SEXP threadsSEXP) {
    MORVATHEN_BEGIN
    const int threads = morvathen::readThreads(threadsSEXP);
    return countDistributionCall(edgeSEXP, branchLengthsSEXP, tipsSEXP, rate0to1SEXP,
                                 rate1to0SEXP, rootProb0SEXP, modeSEXP, countZeroToOneSEXP,
                                 countedSEXP, maxCountSEXP, chooseOnlySEXP, tailTargetSEXP,
                                 progressSEXP, threads);
    MORVATHEN_END
}
