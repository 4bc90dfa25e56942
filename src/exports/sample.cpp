// .Call entries of the computations over the cells of a tree sample, on
// several threads.  The sample comes in the stacked layout (edge array,
// branch-length matrix, tip-state matrix); a cell is one tree of it (its
// 1-based index), a label naming that tree in messages, two rates and a root
// distribution (a 2 x cells matrix).  The last argument is the number of
// threads.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <R_ext/Rdynload.h>

#include "exports/convert.h"
#include "exports/modelargs.h"

#include "convolve/countsample.h"
#include "special/parallel.h"
#include "twostate/sample.h"

namespace {

// The R objects of a sample and of its cells, held (and protected) for the
// length of the call, with the core's views of them.
struct SampleArguments {
    Rcpp::IntegerVector edges;
    Rcpp::NumericVector lengths;
    Rcpp::IntegerVector tipStates;
    Rcpp::NumericVector weights;
    TreeSampleView view;
    SampleCells cells;
};

// The tips are an integer nTips x nTrees matrix of tip states or, where
// `weightsAllowed`, a numeric nTips x 2 x nTrees array of state weights
// (tips of uncertain state).
SampleArguments sampleArguments(SEXP edgeArraySEXP, SEXP branchLengthMatrixSEXP,
                                SEXP tipStateMatrixSEXP, SEXP cellTreeSEXP, SEXP cellLabelSEXP,
                                SEXP rate0to1SEXP, SEXP rate1to0SEXP, SEXP rootSEXP,
                                bool weightsAllowed = false) {
    SampleArguments a;
    a.edges = morvathen::asIntegerVector(edgeArraySEXP);
    a.lengths = morvathen::asNumericVector(branchLengthMatrixSEXP);
    Rcpp::NumericMatrix lengthMatrix = morvathen::asNumericMatrix(branchLengthMatrixSEXP);
    const arma::uword nTrees = lengthMatrix.ncol();
    const arma::uword nEdges = lengthMatrix.nrow();
    arma::uword nTips = 0;
    arma::uword tipTrees = 0;
    if (weightsAllowed && Rf_isReal(tipStateMatrixSEXP)) {
        a.weights = morvathen::asNumericVector(tipStateMatrixSEXP);
        SEXP dims = Rf_getAttrib(tipStateMatrixSEXP, R_DimSymbol);
        if (Rf_length(dims) != 3 || INTEGER(dims)[1] != 2) {
            morvathen::fail("tip weights must be an array of tips x 2 x trees");
        }
        nTips = static_cast<arma::uword>(INTEGER(dims)[0]);
        tipTrees = static_cast<arma::uword>(INTEGER(dims)[2]);
    } else {
        a.tipStates = morvathen::asIntegerVector(tipStateMatrixSEXP);
        Rcpp::IntegerMatrix tipMatrix = morvathen::asIntegerMatrix(tipStateMatrixSEXP);
        nTips = tipMatrix.nrow();
        tipTrees = tipMatrix.ncol();
    }
    if (tipTrees != nTrees || static_cast<arma::uword>(a.edges.size()) != nEdges * 2 * nTrees) {
        morvathen::fail("the edge array, the branch lengths and the tip states describe %d, %d "
                        "and %d trees of %d edges",
                        static_cast<int>(a.edges.size() / std::max<arma::uword>(1, 2 * nEdges)),
                        static_cast<int>(nTrees), static_cast<int>(tipTrees),
                        static_cast<int>(nEdges));
    }
    a.view.edges = a.edges.begin();
    a.view.lengths = a.lengths.begin();
    a.view.tipStates = a.tipStates.size() ? a.tipStates.begin() : nullptr;
    a.view.tipWeights = a.weights.size() ? a.weights.begin() : nullptr;
    a.view.nEdges = nEdges;
    a.view.nTips = nTips;
    a.view.nTrees = nTrees;

    Rcpp::IntegerVector tree = morvathen::asIntegerVector(cellTreeSEXP);
    Rcpp::IntegerVector label = morvathen::asIntegerVector(cellLabelSEXP);
    Rcpp::NumericVector rate0to1 = morvathen::asNumericVector(rate0to1SEXP);
    Rcpp::NumericVector rate1to0 = morvathen::asNumericVector(rate1to0SEXP);
    Rcpp::NumericMatrix root = morvathen::asNumericMatrix(rootSEXP);
    const R_xlen_t n = tree.size();
    if (label.size() != n || rate0to1.size() != n || rate1to0.size() != n || root.nrow() != 2 ||
        root.ncol() != n) {
        morvathen::fail("the cells' trees, labels, rates and root distributions differ in number");
    }
    for (R_xlen_t i = 0; i < n; ++i) {
        const int k = tree[i];
        if (k == morvathen::kNaInteger || k < 1 || static_cast<arma::uword>(k) > nTrees) {
            morvathen::throwIndexOutOfBounds();
        }
        a.cells.tree.push_back(static_cast<arma::uword>(k - 1));
        a.cells.label.push_back(label[i]);
        a.cells.rate0to1.push_back(rate0to1[i]);
        a.cells.rate1to0.push_back(rate1to0[i]);
        a.cells.root0.push_back(root(0, i));
        a.cells.root1.push_back(root(1, i));
    }
    return a;
}

}  // namespace

// The log-likelihood of every cell: a numeric vector.
extern "C" SEXP morvathen_sampleLogLikelihood(SEXP edgeArraySEXP, SEXP branchLengthMatrixSEXP,
                                              SEXP tipStateMatrixSEXP, SEXP cellTreeSEXP,
                                              SEXP cellLabelSEXP, SEXP rate0to1SEXP,
                                              SEXP rate1to0SEXP, SEXP rootSEXP, SEXP threadsSEXP) {
    MORVATHEN_BEGIN
    const SampleArguments a =
        sampleArguments(edgeArraySEXP, branchLengthMatrixSEXP, tipStateMatrixSEXP, cellTreeSEXP,
                        cellLabelSEXP, rate0to1SEXP, rate1to0SEXP, rootSEXP, true);
    const arma::vec out =
        logLikelihoodCells(a.view, a.cells, morvathen::readThreads(threadsSEXP), morvathen::rInterruptPoll());
    return Rcpp::NumericVector(out.begin(), out.end());
    MORVATHEN_END
}

// The ancestral states of every cell: a list with one element per cell, each
// as morvathen_twoStateAncestral returns it.
extern "C" SEXP morvathen_sampleAncestral(SEXP edgeArraySEXP, SEXP branchLengthMatrixSEXP,
                                          SEXP tipStateMatrixSEXP, SEXP cellTreeSEXP,
                                          SEXP cellLabelSEXP, SEXP rate0to1SEXP,
                                          SEXP rate1to0SEXP, SEXP rootSEXP, SEXP threadsSEXP) {
    MORVATHEN_BEGIN
    const SampleArguments a =
        sampleArguments(edgeArraySEXP, branchLengthMatrixSEXP, tipStateMatrixSEXP, cellTreeSEXP,
                        cellLabelSEXP, rate0to1SEXP, rate1to0SEXP, rootSEXP, true);
    const std::vector<AncestralStates> res =
        ancestralCells(a.view, a.cells, morvathen::readThreads(threadsSEXP), morvathen::rInterruptPoll());
    Rcpp::List out(res.size());
    for (std::size_t i = 0; i < res.size(); ++i) {
        Rcpp::NumericMatrix nodeProbs = Rcpp::wrap(res[i].nodeProbs);
        Rcpp::colnames(nodeProbs) = Rcpp::CharacterVector::create("prob0", "prob1");
        Rcpp::NumericMatrix edgeExpectations = Rcpp::wrap(res[i].edgeExpectations);
        Rcpp::colnames(edgeExpectations) =
            Rcpp::CharacterVector::create("count0to1", "count1to0", "time0", "time1");
        out[i] = Rcpp::List::create(Rcpp::Named("nodeProbs") = nodeProbs,
                                    Rcpp::Named("edgeExpectations") = edgeExpectations,
                                    Rcpp::Named("logLikelihood") = res[i].logLikelihood);
    }
    return out;
    MORVATHEN_END
}

// The state probabilities along the branches of every cell: a list, one
// element per cell, each as morvathen_twoStateBranchProbabilities returns it.
// Arguments after the cells: points (per branch), threads.
extern "C" SEXP morvathen_sampleBranchProbabilities(SEXP edgeArraySEXP,
                                                    SEXP branchLengthMatrixSEXP,
                                                    SEXP tipStateMatrixSEXP, SEXP cellTreeSEXP,
                                                    SEXP cellLabelSEXP, SEXP rate0to1SEXP,
                                                    SEXP rate1to0SEXP, SEXP rootSEXP,
                                                    SEXP pointsSEXP, SEXP threadsSEXP) {
    MORVATHEN_BEGIN
    const SampleArguments a =
        sampleArguments(edgeArraySEXP, branchLengthMatrixSEXP, tipStateMatrixSEXP, cellTreeSEXP,
                        cellLabelSEXP, rate0to1SEXP, rate1to0SEXP, rootSEXP, true);
    const int points = morvathen::asInt(pointsSEXP);
    const std::vector<arma::mat> res = branchProbabilityCells(
        a.view, a.cells, points, morvathen::readThreads(threadsSEXP), morvathen::rInterruptPoll());
    Rcpp::List out(res.size());
    for (std::size_t i = 0; i < res.size(); ++i) {
        Rcpp::NumericMatrix m = Rcpp::wrap(res[i]);
        Rcpp::colnames(m) = Rcpp::CharacterVector::create("time", "prob0", "prob1");
        out[i] = m;
    }
    return out;
    MORVATHEN_END
}

namespace {

counts::CountMode countMode(const std::string& mode) {
    if (mode == "prior") return counts::CountMode::Prior;
    if (mode == "posterior") return counts::CountMode::Posterior;
    if (mode == "joint") return counts::CountMode::Joint;
    morvathen::fail("mode must be \"prior\", \"posterior\" or \"joint\", not \"%s\"", mode);
}

// The progress function of R's thread, called with the fraction of the cells
// done.
struct CellProgress {
    SEXP function;
    std::size_t total;
};

// The shared part of a count request over cells: mode, kind and the counted
// flags (NULL, or a list with one element per tree: NULL or one logical per
// edge row).
CountCellsRequest countCellsRequest(SEXP modeSEXP, SEXP countZeroToOneSEXP, SEXP countedSEXP,
                                    arma::uword nTrees) {
    CountCellsRequest request;
    request.shared.mode = countMode(morvathen::asString(modeSEXP));
    request.shared.countZeroToOne = morvathen::asInt(countZeroToOneSEXP) != 0;
    if (!Rf_isNull(countedSEXP)) {
        if (TYPEOF(countedSEXP) != VECSXP ||
            static_cast<arma::uword>(Rf_xlength(countedSEXP)) != nTrees) {
            morvathen::fail("counted must be NULL or a list with one element per tree");
        }
        request.counted.resize(nTrees);
        for (arma::uword k = 0; k < nTrees; ++k) {
            SEXP flags = VECTOR_ELT(countedSEXP, static_cast<R_xlen_t>(k));
            if (Rf_isNull(flags)) continue;
            const Rcpp::IntegerVector counted = morvathen::asIntegerVector(flags);
            std::vector<char>& out = request.counted[k];
            out.resize(static_cast<std::size_t>(counted.size()));
            for (R_xlen_t i = 0; i < counted.size(); ++i) {
                if (counted[i] == NA_INTEGER) morvathen::fail("the counted flags must not be NA");
                out[static_cast<std::size_t>(i)] = counted[i] != 0;
            }
        }
    }
    return request;
}

}  // namespace

// The count distribution of every cell, each as morvathen_countDistribution
// gives it for that cell's tree, rates and root probability of state 0 (the
// first row of the root matrix): a list, one element per cell.  Arguments
// after the cells: mode, countZeroToOne, counted (NULL, or a list with one
// element per tree: NULL or one logical per edge row), maxCount (NA: chosen
// per cell), chooseOnly, tailTarget, threads, progress (NULL or an R function
// called with the fraction of the cells done).  The tips may be a numeric
// tips x 2 x trees array of state weights.
extern "C" SEXP morvathen_sampleCountDistribution(
    SEXP edgeArraySEXP, SEXP branchLengthMatrixSEXP, SEXP tipStateMatrixSEXP, SEXP cellTreeSEXP,
    SEXP cellLabelSEXP, SEXP rate0to1SEXP, SEXP rate1to0SEXP, SEXP rootSEXP, SEXP modeSEXP,
    SEXP countZeroToOneSEXP, SEXP countedSEXP, SEXP maxCountSEXP, SEXP chooseOnlySEXP,
    SEXP tailTargetSEXP, SEXP threadsSEXP, SEXP progressSEXP) {
    MORVATHEN_BEGIN
    const SampleArguments a =
        sampleArguments(edgeArraySEXP, branchLengthMatrixSEXP, tipStateMatrixSEXP, cellTreeSEXP,
                        cellLabelSEXP, rate0to1SEXP, rate1to0SEXP, rootSEXP, true);
    CountCellsRequest request =
        countCellsRequest(modeSEXP, countZeroToOneSEXP, countedSEXP, a.view.nTrees);
    const int maxCount = morvathen::asInt(maxCountSEXP);
    request.shared.maxCount = maxCount == NA_INTEGER ? -1 : (maxCount < 0 ? -2 : maxCount);
    request.shared.chooseOnly = morvathen::asInt(chooseOnlySEXP) != 0;
    request.shared.tailTarget = morvathen::asDouble(tailTargetSEXP);
    const int threads = morvathen::readThreads(threadsSEXP);
    std::function<void(std::size_t)> onDone;
    CellProgress progress{progressSEXP, a.cells.size()};
    if (!Rf_isNull(progressSEXP)) {
        if (!Rf_isFunction(progressSEXP)) morvathen::fail("progress must be NULL or a function");
        onDone = [&progress](std::size_t done) {
            Rcpp::Function report(progress.function);
            report(static_cast<double>(done) / static_cast<double>(progress.total));
        };
    }
    SampleTipWeights tipWeights;
    if (a.weights.size()) tipWeights.weights = a.weights.begin();
    const std::vector<counts::CountDistribution> res = countCells(
        a.view, tipWeights, a.cells, request, threads, morvathen::rInterruptPoll(), onDone);
    const double nan = std::nan("");
    Rcpp::List out(res.size());
    for (std::size_t i = 0; i < res.size(); ++i) {
        const counts::CountDistribution& r = res[i];
        out[i] = Rcpp::List::create(
            Rcpp::Named("logProb") = Rcpp::NumericVector(r.logProb.begin(), r.logProb.end()),
            Rcpp::Named("maxCount") = static_cast<int>(r.maxCount),
            Rcpp::Named("logNormaliser") = r.logNormaliser,
            Rcpp::Named("mean") = r.chosen ? r.mean : nan,
            Rcpp::Named("variance") = r.chosen ? r.variance : nan,
            Rcpp::Named("chosen") = r.chosen,
        Rcpp::Named("theta") = r.chosen ? r.theta : nan);
    }
    return out;
    MORVATHEN_END
}

// The Chernoff bound on the count of every cell at one theta > 0 (a numeric
// vector): the real N with P(count >= N) <= tailTarget by the bound at that
// theta (convolve/counttree.h, countTailBound).  Arguments after the cells:
// mode, countZeroToOne, counted (as for morvathen_sampleCountDistribution),
// theta, tailTarget, threads.
extern "C" SEXP morvathen_sampleCountBound(SEXP edgeArraySEXP, SEXP branchLengthMatrixSEXP,
                                           SEXP tipStateMatrixSEXP, SEXP cellTreeSEXP,
                                           SEXP cellLabelSEXP, SEXP rate0to1SEXP,
                                           SEXP rate1to0SEXP, SEXP rootSEXP, SEXP modeSEXP,
                                           SEXP countZeroToOneSEXP, SEXP countedSEXP,
                                           SEXP thetaSEXP, SEXP tailTargetSEXP,
                                           SEXP threadsSEXP) {
    MORVATHEN_BEGIN
    const SampleArguments a =
        sampleArguments(edgeArraySEXP, branchLengthMatrixSEXP, tipStateMatrixSEXP, cellTreeSEXP,
                        cellLabelSEXP, rate0to1SEXP, rate1to0SEXP, rootSEXP, true);
    CountCellsRequest request =
        countCellsRequest(modeSEXP, countZeroToOneSEXP, countedSEXP, a.view.nTrees);
    request.shared.tailTarget = morvathen::asDouble(tailTargetSEXP);
    const double theta = morvathen::asDouble(thetaSEXP);
    SampleTipWeights tipWeights;
    if (a.weights.size()) tipWeights.weights = a.weights.begin();
    const std::vector<double> res =
        countBoundCells(a.view, tipWeights, a.cells, request, theta, morvathen::readThreads(threadsSEXP),
                        morvathen::rInterruptPoll());
    return Rcpp::NumericVector(res.begin(), res.end());
    MORVATHEN_END
}

// The number of threads the machine runs at once (0 when unknown).
extern "C" SEXP morvathen_hardwareThreads() {
    MORVATHEN_BEGIN
    return Rcpp::wrap(static_cast<int>(morvathen::hardwareThreads()));
    MORVATHEN_END
}

// Turns the short spin of idle threads on or off (TRUE / FALSE); returns the
// setting now in force.
extern "C" SEXP morvathen_setThreadSpin(SEXP onSEXP) {
    MORVATHEN_BEGIN
    const int on = morvathen::asInt(onSEXP);
    if (on == morvathen::kNaInteger) morvathen::fail("the spin setting must be TRUE or FALSE");
    morvathen::setSpinning(on != 0);
    return Rcpp::wrap(morvathen::spinning());
    MORVATHEN_END
}

// Called by R when it unloads the library: the pool's workers are ended and
// joined while their code is still mapped.
extern "C" void R_unload_morvathen(DllInfo*) { morvathen::stopWorkers(); }
