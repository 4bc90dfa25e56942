// .Call entry of the exact ancestral-state and expected-change summaries.
#include "exports/pruningargs.h"
#include "twostate/ancestral.h"

namespace {

template <class Tips>
SEXP ancestralResult(const morvathen::PruningArguments<Tips>& args) {
    const AncestralStates res =
        twoStateAncestral(args.edge, args.tips.view(), args.lengthColumn(), args.rate0to1,
                          args.rate1to0, args.rootColumn());
    Rcpp::NumericMatrix nodeProbs = Rcpp::wrap(res.nodeProbs);
    Rcpp::colnames(nodeProbs) = Rcpp::CharacterVector::create("prob0", "prob1");
    Rcpp::NumericMatrix edgeExpectations = Rcpp::wrap(res.edgeExpectations);
    Rcpp::colnames(edgeExpectations) =
        Rcpp::CharacterVector::create("count0to1", "count1to0", "time0", "time1");
    return Rcpp::List::create(Rcpp::Named("nodeProbs") = nodeProbs,
                              Rcpp::Named("edgeExpectations") = edgeExpectations,
                              Rcpp::Named("logLikelihood") = res.logLikelihood);
}

}  // namespace

// Arguments as for morvathen_twoStatePhyloLikelihood: edge matrix (R's
// 1-based numbering, sibling pairs in post-order), tip states (0, 1, -1) or,
// for uncertain tips, an nTips x 2 double matrix of tip weights (see
// morvathen_twoStatePhyloLogLikelihood; the tip rows of nodeProbs are then
// the tips' posterior probabilities), branch lengths (one per edge row),
// 0-to-1 rate, 1-to-0 rate, root weights.  Result: list(nodeProbs = (n +
// E/2) x 2 matrix with columns prob0, prob1, edgeExpectations = E x 4 matrix
// with columns count0to1, count1to0, time0, time1, logLikelihood).
extern "C" SEXP morvathen_twoStateAncestral(SEXP edgeSEXP, SEXP tipsSEXP,
                                            SEXP branchLengthsSEXP, SEXP rate0to1SEXP,
                                            SEXP rate1to0SEXP, SEXP rootDistributionSEXP) {
    MORVATHEN_BEGIN
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    rcpp_result_gen = morvathen::withPruningArguments(
        edgeSEXP, tipsSEXP, branchLengthsSEXP, rate0to1SEXP, rate1to0SEXP, rootDistributionSEXP,
        [](auto const& args) { return ancestralResult(args); });
    return rcpp_result_gen;
    MORVATHEN_END
}

// The posterior state probabilities at `points` equally spaced positions of
// every branch: (edges points) x 3, columns time (from the parent end),
// prob0, prob1; the rows of edge row r together, from the parent end.  For
// uncertain tips the tip states may be a double matrix of tip weights (tips x
// 2, see morvathen_twoStatePhyloLogLikelihood).
extern "C" SEXP morvathen_twoStateBranchProbabilities(SEXP edgeSEXP, SEXP tipStatesSEXP,
                                                      SEXP branchLengthsSEXP,
                                                      SEXP rate0to1SEXP, SEXP rate1to0SEXP,
                                                      SEXP rootDistributionSEXP,
                                                      SEXP pointsSEXP) {
    MORVATHEN_BEGIN
    Rcpp::RObject rcpp_result_gen;
    Rcpp::IntegerMatrix edgeR = morvathen::asIntegerMatrix(edgeSEXP);
    const arma::Mat<int> edge(edgeR.begin(), edgeR.nrow(), edgeR.ncol(), false, true);
    // Uncertain tips: a double matrix of tip weights (tips x 2) in place of
    // the tip states.
    const bool weighted = morvathen::isTipWeightMatrix(tipStatesSEXP);
    Rcpp::IntegerVector tipStates;
    arma::mat tipWeights;
    if (weighted) {
        tipWeights = morvathen::asArmaMat(tipStatesSEXP);
    } else {
        tipStates = morvathen::asIntegerVector(tipStatesSEXP);
    }
    Rcpp::NumericVector branchLengthsR = morvathen::asNumericVector(branchLengthsSEXP);
    const arma::Col<double> branchLengths(branchLengthsR.begin(), branchLengthsR.size());
    const double rate0to1 = morvathen::asDouble(rate0to1SEXP);
    const double rate1to0 = morvathen::asDouble(rate1to0SEXP);
    Rcpp::NumericVector rootDistributionR = morvathen::asNumericVector(rootDistributionSEXP);
    const arma::Col<double> rootDistribution(rootDistributionR.begin(), rootDistributionR.size());
    const int points = morvathen::asInt(pointsSEXP);
    const arma::Col<int> states(tipStates.begin(), tipStates.size(), false, true);
    Rcpp::NumericMatrix out = Rcpp::wrap(twoStateBranchStateProbabilities(
        edge, weighted ? TipRows(tipWeights) : TipRows(states), branchLengths, rate0to1, rate1to0,
        rootDistribution, points));
    Rcpp::colnames(out) = Rcpp::CharacterVector::create("time", "prob0", "prob1");
    rcpp_result_gen = out;
    return rcpp_result_gen;
    MORVATHEN_END
}
