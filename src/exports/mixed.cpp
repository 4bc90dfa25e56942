// .Call entry of the mixed sampler of the two rates (Metropolis-Hastings
// moves on the marginal likelihood, then the Gibbs step), twostate/mixed.h.
#include <algorithm>
#include <cmath>

#include "exports/convert.h"
#include "twostate/mixed.h"

namespace {

SEXP allocateOrThrow(long long rows, int columns) {
    return Rcpp::unwindProtect(
        [&]() -> SEXP { return Rf_allocMatrix(REALSXP, static_cast<int>(rows), columns); });
}

std::vector<double> copyOf(Rcpp::NumericVector const& v) {
    return std::vector<double>(v.begin(), v.end());
}

}  // namespace

// Arguments: the tree sample in the stacked layout (edge array, its three
// extents, branch-length matrix), the root weights, the tip-state matrix; the
// starting rates (2), the gamma priors (shape0to1, rate0to1, shape1to0,
// rate1to0); the number of iterations and how many of the first ones tune
// the step sizes; the tuning (walk scale, the shape's l11, l21, l22, the
// ridge step, the adaptation steps taken); the proposal's cell edges on each
// axis and its cell probabilities; which moves run (random walk, ridge,
// independence).  Every iteration is recorded.  Returns list(trace =
// iterations x 9, tuning = the tuning after the run, moves = 3 x 2 matrix of
// proposals and acceptances after the adaptation).
extern "C" SEXP morvathen_twoStateMixedSampler(
    SEXP edgeArraySEXP, SEXP edgeArrayDimsSEXP, SEXP branchLengthMatrixSEXP,
    SEXP rootDistributionSEXP, SEXP tipStateMatrixSEXP, SEXP ratesSEXP, SEXP priorSEXP,
    SEXP iterationCountSEXP, SEXP adaptIterationsSEXP, SEXP tuningSEXP, SEXP breaks0SEXP,
    SEXP breaks1SEXP, SEXP cellProbsSEXP, SEXP movesSEXP) {
    MORVATHEN_BEGIN
    Rcpp::RNGScope rngScope;
    Rcpp::IntegerVector edgeArray = morvathen::asIntegerVector(edgeArraySEXP);
    Rcpp::IntegerVector dims = morvathen::asIntegerVector(edgeArrayDimsSEXP);
    Rcpp::NumericMatrix lengths = morvathen::asNumericMatrix(branchLengthMatrixSEXP);
    Rcpp::NumericVector root = morvathen::asNumericVector(rootDistributionSEXP);
    Rcpp::IntegerMatrix tips = morvathen::asIntegerMatrix(tipStateMatrixSEXP);
    Rcpp::NumericVector rates = morvathen::asNumericVector(ratesSEXP);
    Rcpp::NumericVector prior = morvathen::asNumericVector(priorSEXP);
    const int iterationCount = morvathen::asInt(iterationCountSEXP);
    const int adaptIterations = morvathen::asInt(adaptIterationsSEXP);
    Rcpp::NumericVector tuningIn = morvathen::asNumericVector(tuningSEXP);
    Rcpp::NumericVector breaks0 = morvathen::asNumericVector(breaks0SEXP);
    Rcpp::NumericVector breaks1 = morvathen::asNumericVector(breaks1SEXP);
    Rcpp::NumericVector cellProbs = morvathen::asNumericVector(cellProbsSEXP);
    Rcpp::IntegerVector useMoves = morvathen::asIntegerVector(movesSEXP);

    if (dims.size() != 3 || dims[1] != 2 || dims[0] == NA_INTEGER || dims[2] == NA_INTEGER ||
        dims[0] < 0 || dims[2] < 0) {
        morvathen::fail("edgeArrayDims must be (edges per tree, 2, number of trees)");
    }
    const int nEdges = dims[0];
    const int nTrees = dims[2];
    if (static_cast<double>(nEdges) * 2.0 * nTrees != static_cast<double>(edgeArray.size())) {
        morvathen::fail("edgeArrayDims (%d, 2, %d) do not match the %d values of edgeArray",
                        nEdges, nTrees, static_cast<long long>(edgeArray.size()));
    }
    if (lengths.nrow() != nEdges || lengths.ncol() != nTrees || tips.ncol() != nTrees) {
        morvathen::fail("branchLengthMatrix (%d x %d) and tipStateMatrix (%d columns) must have "
                        "one row per edge and one column per tree (%d x %d)",
                        lengths.nrow(), lengths.ncol(), tips.ncol(), nEdges, nTrees);
    }
    if (nEdges != 2 * (tips.nrow() - 1)) {
        morvathen::fail("a rooted binary tree of %d tips has %d edges, not %d", tips.nrow(),
                        2 * (tips.nrow() - 1), nEdges);
    }
    if (rates.size() != 2 || prior.size() != 4 || tuningIn.size() != 6 || useMoves.size() != 3) {
        morvathen::fail("the rates need 2 values, the prior 4, the tuning 6 and the moves 3");
    }
    if (iterationCount == NA_INTEGER || adaptIterations == NA_INTEGER) {
        morvathen::fail("iterationCount and adaptIterations must be whole numbers, not NA");
    }
    for (int k = 0; k < 3; ++k) {
        if (useMoves[k] == NA_INTEGER) morvathen::fail("the moves must be TRUE or FALSE");
    }

    MixedProblem problem;
    problem.sample.edges = edgeArray.begin();
    problem.sample.lengths = lengths.begin();
    problem.sample.tipStates = tips.begin();
    problem.sample.nEdges = static_cast<arma::uword>(nEdges);
    problem.sample.nTrees = static_cast<arma::uword>(nTrees);
    problem.sample.nTips = static_cast<arma::uword>(tips.nrow());
    problem.rootDistribution = arma::Col<double>(root.begin(), root.size());
    problem.rate0to1 = rates[0];
    problem.rate1to0 = rates[1];
    for (int k = 0; k < 4; ++k) problem.prior[k] = prior[k];
    problem.iterationCount = iterationCount;
    problem.adaptIterations = adaptIterations;
    for (int k = 0; k < 3; ++k) problem.useMove[k] = useMoves[k] != 0;
    problem.proposal.breaks0 = copyOf(breaks0);
    problem.proposal.breaks1 = copyOf(breaks1);
    problem.proposal.cellProbs = copyOf(cellProbs);
    for (R_xlen_t i = 0; i < lengths.size(); ++i) {
        if (!std::isfinite(lengths[i]) || lengths[i] < 0.0) {
            morvathen::fail("branch lengths must be finite and non-negative; found %g", lengths[i]);
        }
    }
    MixedTuning tuning;
    tuning.walkScale = tuningIn[0];
    tuning.shape[0] = tuningIn[1];
    tuning.shape[1] = tuningIn[2];
    tuning.shape[2] = tuningIn[3];
    tuning.ridgeStep = tuningIn[4];
    tuning.adapted = tuningIn[5];
    checkMixedProblem(problem, tuning);

    Rcpp::NumericMatrix trace(allocateOrThrow(iterationCount, 9));
    std::fill(trace.begin(), trace.end(), 0.0);
    MixedMoves moves;
    twoStateMixedSampler(problem, tuning, trace.begin(), moves, morvathen::rInterruptPoll());

    Rcpp::NumericVector tuningOut = Rcpp::NumericVector::create(
        tuning.walkScale, tuning.shape[0], tuning.shape[1], tuning.shape[2], tuning.ridgeStep,
        tuning.adapted);
    Rcpp::NumericMatrix moveCounts(3, 2);
    for (int k = 0; k < 3; ++k) {
        moveCounts(k, 0) = moves.proposed[k];
        moveCounts(k, 1) = moves.accepted[k];
    }
    return Rcpp::List::create(Rcpp::Named("trace") = trace, Rcpp::Named("tuning") = tuningOut,
                              Rcpp::Named("moves") = moveCounts);
    MORVATHEN_END
}
