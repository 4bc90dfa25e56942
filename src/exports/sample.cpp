// .Call entries of the computations over the cells of a tree sample, on
// several threads.  The sample comes in the stacked layout (edge array,
// branch-length matrix, tip-state matrix); a cell is one tree of it (its
// 1-based index), a label naming that tree in messages, two rates and a root
// distribution (a 2 x cells matrix).  The last argument is the number of
// threads.
#include "convolve/countsample.h"
#include "exports/convert.h"
#include "special/parallel.h"
#include "twostate/sample.h"

namespace {

// The R objects of a sample and of its cells, held (and protected) for the
// length of the call, with the core's views of them.
struct SampleArguments {
    Rcpp::IntegerVector edges;
    Rcpp::NumericVector lengths;
    Rcpp::IntegerVector tipStates;
    TreeSampleView view;
    SampleCells cells;
};

SampleArguments sampleArguments(SEXP edgeArraySEXP, SEXP branchLengthMatrixSEXP,
                                SEXP tipStateMatrixSEXP, SEXP cellTreeSEXP, SEXP cellLabelSEXP,
                                SEXP rate0to1SEXP, SEXP rate1to0SEXP, SEXP rootSEXP) {
    SampleArguments a;
    a.edges = morvathen::asIntegerVector(edgeArraySEXP);
    a.lengths = morvathen::asNumericVector(branchLengthMatrixSEXP);
    a.tipStates = morvathen::asIntegerVector(tipStateMatrixSEXP);
    Rcpp::IntegerMatrix lengthDims = morvathen::asIntegerMatrix(tipStateMatrixSEXP);
    Rcpp::NumericMatrix lengthMatrix = morvathen::asNumericMatrix(branchLengthMatrixSEXP);
    const arma::uword nTrees = lengthMatrix.ncol();
    const arma::uword nEdges = lengthMatrix.nrow();
    const arma::uword nTips = lengthDims.nrow();
    if (static_cast<arma::uword>(lengthDims.ncol()) != nTrees ||
        static_cast<arma::uword>(a.edges.size()) != nEdges * 2 * nTrees) {
        morvathen::fail("the edge array, the branch lengths and the tip states describe %d, %d "
                        "and %d trees of %d edges",
                        static_cast<int>(a.edges.size() / std::max<arma::uword>(1, 2 * nEdges)),
                        static_cast<int>(nTrees), static_cast<int>(lengthDims.ncol()),
                        static_cast<int>(nEdges));
    }
    a.view.edges = a.edges.begin();
    a.view.lengths = a.lengths.begin();
    a.view.tipStates = a.tipStates.begin();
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

int threadCount(SEXP threadsSEXP) {
    const int threads = morvathen::asInt(threadsSEXP);
    if (threads == morvathen::kNaInteger || threads < 1) {
        morvathen::fail("threads = %d; it must be 1 or more", threads);
    }
    return threads;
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
                        cellLabelSEXP, rate0to1SEXP, rate1to0SEXP, rootSEXP);
    const arma::vec out =
        logLikelihoodCells(a.view, a.cells, threadCount(threadsSEXP), morvathen::rInterruptPoll());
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
                        cellLabelSEXP, rate0to1SEXP, rate1to0SEXP, rootSEXP);
    const std::vector<AncestralStates> res =
        ancestralCells(a.view, a.cells, threadCount(threadsSEXP), morvathen::rInterruptPoll());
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

// The log probabilities of the transition counts of every cell: a
// (maxCount + 1) x cells matrix, column i as treeConvolve gives it for cell i
// (its root probability of state 0 is the first row of the root matrix).
extern "C" SEXP morvathen_sampleCounts(SEXP edgeArraySEXP, SEXP branchLengthMatrixSEXP,
                                       SEXP tipStateMatrixSEXP, SEXP cellTreeSEXP,
                                       SEXP cellLabelSEXP, SEXP rate0to1SEXP, SEXP rate1to0SEXP,
                                       SEXP rootSEXP, SEXP maxCountSEXP, SEXP modeSEXP,
                                       SEXP countZeroToOneSEXP, SEXP threadsSEXP) {
    MORVATHEN_BEGIN
    const SampleArguments a =
        sampleArguments(edgeArraySEXP, branchLengthMatrixSEXP, tipStateMatrixSEXP, cellTreeSEXP,
                        cellLabelSEXP, rate0to1SEXP, rate1to0SEXP, rootSEXP);
    const int maxCount = morvathen::asInt(maxCountSEXP);
    const std::string mode = morvathen::asString(modeSEXP);
    const bool countZeroToOne = morvathen::asInt(countZeroToOneSEXP) != 0;
    const arma::mat out = countCells(a.view, a.cells, maxCount, mode, countZeroToOne,
                                     threadCount(threadsSEXP), morvathen::rInterruptPoll());
    return Rcpp::wrap(out);
    MORVATHEN_END
}

// The number of threads the machine runs at once (0 when unknown).
extern "C" SEXP morvathen_hardwareThreads() {
    MORVATHEN_BEGIN
    return Rcpp::wrap(static_cast<int>(morvathen::hardwareThreads()));
    MORVATHEN_END
}
