// .Call entry of the mixed sampler of the two rates (Metropolis-Hastings
// moves on the marginal likelihood, then the Gibbs step), twostate/mixed.h.
#include <algorithm>
#include <cmath>

#include "exports/convert.h"
#include "twostate/gibbs.h"
#include "twostate/mixed.h"

namespace {

SEXP allocateOrThrow(long long rows, int columns) {
    return Rcpp::unwindProtect(
        [&]() -> SEXP { return Rf_allocMatrix(REALSXP, static_cast<int>(rows), columns); });
}

// A trace larger than half the machine's memory is refused before it is
// made, as the Gibbs sampler's is.
void requireTraceFits(long long rows) {
    double bytes = 0.0;
    double memory = 0.0;
    if (traceExceedsMemory(rows, bytes, memory)) {
        morvathen::fail("the trace of %d iterations would need %.1f GB, more than half of the "
                        "%.1f GB of memory of this machine; run fewer iterations per call",
                        rows, bytes / 1e9, memory / 1e9);
    }
}

std::vector<double> copyOf(Rcpp::NumericVector const& v) {
    return std::vector<double>(v.begin(), v.end());
}

// What the chain entry adds to the former ones: the tree in the state, the
// root rule, and the exact starting log rates.
struct ChainSettings {
    bool chain = false;
    SEXP rootRule = R_NilValue;
    SEXP treeLogWeights = R_NilValue;
    SEXP startTree = R_NilValue;
};

// The run of the entries; tipWeights NULL for tip states.  With
// settings.chain, `rates` holds the starting log rates.
SEXP runMixedSampler(SEXP edgeArraySEXP, SEXP edgeArrayDimsSEXP, SEXP branchLengthMatrixSEXP,
                     SEXP rootDistributionSEXP, SEXP tipStateMatrixSEXP, SEXP tipWeightsSEXP,
                     SEXP ratesSEXP, SEXP priorSEXP, SEXP iterationCountSEXP,
                     SEXP adaptIterationsSEXP, SEXP tuningSEXP, SEXP breaks0SEXP,
                     SEXP breaks1SEXP, SEXP cellProbsSEXP, SEXP movesSEXP,
                     ChainSettings const& settings = ChainSettings()) {
    Rcpp::RNGScope rngScope;
    Rcpp::IntegerVector edgeArray = morvathen::asIntegerVector(edgeArraySEXP);
    Rcpp::IntegerVector dims = morvathen::asIntegerVector(edgeArrayDimsSEXP);
    Rcpp::NumericMatrix lengths = morvathen::asNumericMatrix(branchLengthMatrixSEXP);
    Rcpp::NumericVector root = morvathen::asNumericVector(rootDistributionSEXP);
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
    // The tips: a state matrix (tips x trees), or weights (tips x 2 x trees).
    Rcpp::IntegerMatrix tips;
    Rcpp::NumericVector weights;
    int nTips = 0;
    int nTipColumns = 0;
    if (tipWeightsSEXP == R_NilValue) {
        tips = morvathen::asIntegerMatrix(tipStateMatrixSEXP);
        nTips = tips.nrow();
        nTipColumns = tips.ncol();
    } else {
        if (TYPEOF(tipWeightsSEXP) != REALSXP) {
            morvathen::fail("the tip weights must be a double array of tips x 2 x trees");
        }
        SEXP wd = Rf_getAttrib(tipWeightsSEXP, R_DimSymbol);
        if (Rf_length(wd) != 3 || INTEGER(wd)[1] != 2) {
            morvathen::fail("the tip weights must be an array of tips x 2 x trees");
        }
        nTips = INTEGER(wd)[0];
        nTipColumns = INTEGER(wd)[2];
        weights = Rcpp::NumericVector(tipWeightsSEXP);
    }
    if (lengths.nrow() != nEdges || lengths.ncol() != nTrees || nTipColumns != nTrees) {
        morvathen::fail("branchLengthMatrix (%d x %d) and the tips (%d columns) must have "
                        "one row per edge and one column per tree (%d x %d)",
                        lengths.nrow(), lengths.ncol(), nTipColumns, nEdges, nTrees);
    }
    if (nEdges != 2 * (nTips - 1)) {
        morvathen::fail("a rooted binary tree of %d tips has %d edges, not %d", nTips,
                        2 * (nTips - 1), nEdges);
    }
    if (rates.size() != 2 || prior.size() != 4 || tuningIn.size() != 8 || useMoves.size() != 3) {
        morvathen::fail("the rates need 2 values, the prior 4, the tuning 8 and the moves 3");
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
    // With weights, the states are not read.
    if (tipWeightsSEXP == R_NilValue) {
        problem.sample.tipStates = tips.begin();
    } else {
        problem.sample.tipWeights = weights.begin();
    }
    problem.sample.nEdges = static_cast<arma::uword>(nEdges);
    problem.sample.nTrees = static_cast<arma::uword>(nTrees);
    problem.sample.nTips = static_cast<arma::uword>(nTips);
    problem.rootDistribution = arma::Col<double>(root.begin(), root.size());
    if (settings.chain) {
        problem.haveStartLogRates = true;
        problem.startLogRates[0] = rates[0];
        problem.startLogRates[1] = rates[1];
        problem.rate0to1 = std::exp(rates[0]);
        problem.rate1to0 = std::exp(rates[1]);
        const int rule = morvathen::asInt(settings.rootRule);
        if (rule != 0 && rule != 1 && rule != 2) {
            morvathen::fail("rootRule must be 0 (the given weights), 1 (stationary) or 2 (the "
                            "root's conditional likelihoods), got %d",
                            rule);
        }
        problem.rootRule = rule == 0   ? GridRoot::Fixed
                           : rule == 1 ? GridRoot::Stationary
                                       : GridRoot::Conditional;
        problem.treeInState = true;
        Rcpp::NumericVector logWeights = morvathen::asNumericVector(settings.treeLogWeights);
        problem.treeLogWeights = copyOf(logWeights);
        const int startTree = morvathen::asInt(settings.startTree);
        if (startTree == NA_INTEGER) morvathen::fail("startTree must be a whole number, not NA");
        problem.startTree = static_cast<long long>(startTree) - 1;
    } else {
        problem.rate0to1 = rates[0];
        problem.rate1to0 = rates[1];
    }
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
    tuning.rounds = tuningIn[6];
    tuning.jumpSum = tuningIn[7];
    checkMixedProblem(problem, tuning);

    requireTraceFits(iterationCount);
    Rcpp::NumericMatrix trace(allocateOrThrow(iterationCount, 9));
    std::fill(trace.begin(), trace.end(), 0.0);
    MixedMoves moves;
    MixedEnd end;
    twoStateMixedSampler(problem, tuning, trace.begin(), moves, morvathen::rInterruptPoll(), &end);

    Rcpp::NumericVector tuningOut = Rcpp::NumericVector::create(
        Rcpp::Named("walkScale") = tuning.walkScale, Rcpp::Named("l11") = tuning.shape[0],
        Rcpp::Named("l21") = tuning.shape[1], Rcpp::Named("l22") = tuning.shape[2],
        Rcpp::Named("ridgeStep") = tuning.ridgeStep, Rcpp::Named("adapted") = tuning.adapted,
        Rcpp::Named("rounds") = tuning.rounds, Rcpp::Named("jumpSum") = tuning.jumpSum);
    Rcpp::NumericMatrix moveCounts(3, 2);
    for (int k = 0; k < 3; ++k) {
        moveCounts(k, 0) = moves.proposed[k];
        moveCounts(k, 1) = moves.accepted[k];
    }
    if (!settings.chain) {
        return Rcpp::List::create(Rcpp::Named("trace") = trace,
                                  Rcpp::Named("tuning") = tuningOut,
                                  Rcpp::Named("moves") = moveCounts);
    }
    return Rcpp::List::create(
        Rcpp::Named("trace") = trace, Rcpp::Named("tuning") = tuningOut,
        Rcpp::Named("moves") = moveCounts,
        Rcpp::Named("treeMoves") = Rcpp::NumericVector::create(moves.treeProposed,
                                                               moves.treeAccepted),
        Rcpp::Named("rootMoves") = Rcpp::NumericVector::create(moves.rootProposed,
                                                               moves.rootAccepted),
        Rcpp::Named("logRates") = Rcpp::NumericVector::create(end.logRates[0], end.logRates[1]),
        Rcpp::Named("tree") = static_cast<int>(end.tree + 1));
}

}  // namespace

// Arguments: the tree sample in the stacked layout (edge array, its three
// extents, branch-length matrix), the root weights, the tip-state matrix (or,
// for uncertain tips, a double array tips x 2 x trees of tip weights: the
// pruning passes take them as the tips' rows and every mapping draws the
// tips' states from their posterior; one-hot rows and (1, 1) give the draws
// of the states); the starting rates (2), the gamma priors (shape0to1, rate0to1, shape1to0,
// rate1to0); the number of iterations and how many of the first ones tune
// the step sizes; the tuning (walk scale, the shape's l11, l21, l22, the
// ridge step, the adaptation steps taken, the rounds per iteration (0: to be
// chosen in the burn-in), the burn-in's sum of expected jumps per edge); the
// proposal's cell edges on each axis and its cell probabilities; which moves
// run (random walk, ridge, independence).  Every iteration is recorded.
// Returns list(trace = iterations x 9, tuning = the tuning after the run,
// moves = 3 x 2 matrix of proposals and acceptances after the adaptation).
extern "C" SEXP morvathen_twoStateMixedSampler(
    SEXP edgeArraySEXP, SEXP edgeArrayDimsSEXP, SEXP branchLengthMatrixSEXP,
    SEXP rootDistributionSEXP, SEXP tipsSEXP, SEXP ratesSEXP, SEXP priorSEXP,
    SEXP iterationCountSEXP, SEXP adaptIterationsSEXP, SEXP tuningSEXP, SEXP breaks0SEXP,
    SEXP breaks1SEXP, SEXP cellProbsSEXP, SEXP movesSEXP) {
    MORVATHEN_BEGIN
    const bool weighted = morvathen::isTipWeightArray(tipsSEXP);
    return runMixedSampler(edgeArraySEXP, edgeArrayDimsSEXP, branchLengthMatrixSEXP,
                           rootDistributionSEXP, weighted ? R_NilValue : tipsSEXP,
                           weighted ? tipsSEXP : R_NilValue, ratesSEXP, priorSEXP,
                           iterationCountSEXP, adaptIterationsSEXP, tuningSEXP, breaks0SEXP,
                           breaks1SEXP, cellProbsSEXP, movesSEXP);
    MORVATHEN_END
}

// The mixed kernel with the tree as part of the chain's state and root
// weights that may follow the rates (twostate/mixed.h).  Arguments: those of
// the entries above, but the tips as a state matrix (tips x trees) and tip
// weights (NULL, or tips x 2 x trees, which then replace the states), the
// starting log rates (2) in place of the rates, and after the moves: the root
// rule (0 the root weights given, 1 the stationary distribution at the
// rates, 2 the root's conditional likelihoods at the rates), the log weight
// of every tree in the target (one per tree; all 0 weights the trees by
// their evidences, minus the log evidences averages their posteriors), and
// the tree of the state at the start (1 to the number of trees, or 0: the
// first iteration's tree uniform picks it).  Returns the list of the entries
// above and treeMoves, rootMoves (proposals and acceptances after the
// adaptation), logRates and tree (the state after the last iteration).
extern "C" SEXP morvathen_twoStateMixedChain(
    SEXP edgeArraySEXP, SEXP edgeArrayDimsSEXP, SEXP branchLengthMatrixSEXP,
    SEXP rootDistributionSEXP, SEXP tipStateMatrixSEXP, SEXP tipWeightArraySEXP,
    SEXP logRatesSEXP, SEXP priorSEXP, SEXP iterationCountSEXP, SEXP adaptIterationsSEXP,
    SEXP tuningSEXP, SEXP breaks0SEXP, SEXP breaks1SEXP, SEXP cellProbsSEXP, SEXP movesSEXP,
    SEXP rootRuleSEXP, SEXP treeLogWeightsSEXP, SEXP startTreeSEXP) {
    MORVATHEN_BEGIN
    ChainSettings settings;
    settings.chain = true;
    settings.rootRule = rootRuleSEXP;
    settings.treeLogWeights = treeLogWeightsSEXP;
    settings.startTree = startTreeSEXP;
    return runMixedSampler(edgeArraySEXP, edgeArrayDimsSEXP, branchLengthMatrixSEXP,
                           rootDistributionSEXP, tipStateMatrixSEXP, tipWeightArraySEXP,
                           logRatesSEXP, priorSEXP, iterationCountSEXP, adaptIterationsSEXP,
                           tuningSEXP, breaks0SEXP, breaks1SEXP, cellProbsSEXP, movesSEXP,
                           settings);
    MORVATHEN_END
}
