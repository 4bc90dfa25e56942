// .Call entry of the log-likelihood function: the value (and, when asked, the
// gradient in the two rates and the root's conditional likelihoods) on every
// tree of a sample laid out once.  No random numbers are drawn, so no RNG
// scope is opened; the per-call cost is the conversion of seven arguments.
#include <RcppArmadillo.h>

#include <vector>

#include "exports/frame.h"
#include "exports/stacked.h"
#include "twostate/loglikfunction.h"

namespace {

// Bits of the `what` argument.
const int kGradient = 1;
const int kRootLikelihood = 2;
const int kValidate = 4;
const int kOneTree = 8;
const int kParsimony = 16;

SEXP namedPairMatrix(const std::vector<LogLikValue>& values, bool gradient, bool oneTree) {
    const R_xlen_t n = static_cast<R_xlen_t>(values.size());
    SEXP out = PROTECT(oneTree ? Rf_allocVector(REALSXP, 2) : Rf_allocMatrix(REALSXP, n, 2));
    double* v = REAL(out);
    for (R_xlen_t i = 0; i < n; ++i) {
        const double* pair = gradient ? values[i].gradient : values[i].rootLikelihood;
        v[i] = pair[0];
        v[i + n] = pair[1];
    }
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar(gradient ? "rate0to1" : "prob0"));
    SET_STRING_ELT(names, 1, Rf_mkChar(gradient ? "rate1to0" : "prob1"));
    if (oneTree) {
        Rf_setAttrib(out, R_NamesSymbol, names);
    } else {
        SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
        SET_VECTOR_ELT(dimnames, 1, names);
        Rf_setAttrib(out, R_DimNamesSymbol, dimnames);
        UNPROTECT(1);
    }
    UNPROTECT(2);
    return out;
}

}  // namespace

// Arguments: edgeArray (integer, edges x 2 x trees, each tree in the layout
// of twostate/loglikfunction.h), branchLengthMatrix (double, edges x trees),
// tips (integer tip states, tips x trees; or double tip weights, tips x 2 x
// trees), rates c(rate0to1, rate1to0), rootKind (0 given weights,
// 1 stationary, 2 proportional to the root's conditional likelihoods),
// rootWeights (two numbers, used for kind 0), what (bits: 1 gradient, 2 root
// likelihoods, 4 check the layout first, 8 a single tree: the gradient as a
// named vector rather than a trees x 2 matrix, 16 the Fitch parsimony score
// of each tree as the attribute "parsimony"), and optionally the number of
// threads over which the trees are spread (default 1).
// Result: the log-likelihoods, one per tree, with attributes "gradient" and
// "rootLikelihood" when asked.
extern "C" SEXP morvathen_twoStateLogLikFunction(SEXP edgeArraySEXP, SEXP branchLengthsSEXP,
                                                 SEXP tipsSEXP, SEXP ratesSEXP,
                                                 SEXP rootKindSEXP, SEXP rootWeightsSEXP,
                                                 SEXP whatSEXP, SEXP threadsSEXP) {
    MORVATHEN_BEGIN
    if (TYPEOF(ratesSEXP) != REALSXP || TYPEOF(rootWeightsSEXP) != REALSXP ||
        TYPEOF(rootKindSEXP) != INTSXP || TYPEOF(whatSEXP) != INTSXP) {
        Rcpp::stop("the log-likelihood function got arguments of the wrong type");
    }
    if (Rf_length(ratesSEXP) != 2 || Rf_length(rootWeightsSEXP) != 2 ||
        Rf_length(rootKindSEXP) != 1 || Rf_length(whatSEXP) != 1) {
        Rcpp::stop("the log-likelihood function got arguments of the wrong length");
    }
    morvathen::StackedSample sample =
        morvathen::readStackedSample(edgeArraySEXP, branchLengthsSEXP, tipsSEXP,
                                     "the log-likelihood function");
    const int nTrees = sample.nTrees;
    const int kind = INTEGER(rootKindSEXP)[0];
    if (kind < 0 || kind > 2) Rcpp::stop("unknown root weighting");
    const int what = INTEGER(whatSEXP)[0];
    int threads = 1;
    if (!Rf_isNull(threadsSEXP)) {
        if (TYPEOF(threadsSEXP) != INTSXP || Rf_length(threadsSEXP) != 1 ||
            INTEGER(threadsSEXP)[0] == NA_INTEGER || INTEGER(threadsSEXP)[0] < 1) {
            Rcpp::stop("threads must be one whole number, 1 or more");
        }
        threads = INTEGER(threadsSEXP)[0];
    }

    RootChoice root;
    root.kind = static_cast<RootWeighting>(kind);
    root.weights[0] = REAL(rootWeightsSEXP)[0];
    root.weights[1] = REAL(rootWeightsSEXP)[1];
    const double* rates = REAL(ratesSEXP);

    std::vector<TreeArrays>& trees = sample.trees;
    std::vector<TipData>& tips = sample.tips;
    if (what & kValidate) {
        for (int i = 0; i < nTrees; ++i) checkLogLikLayout(trees[i]);
    }
    std::vector<LogLikValue> values(nTrees);
    twoStateLogLikSample(trees.data(), tips.data(), static_cast<std::size_t>(nTrees), rates[0],
                         rates[1], root, (what & kGradient) != 0, values.data(), threads,
                         nTrees > 1 && threads > 1 ? morvathen::rInterruptPoll()
                                                   : morvathen::InterruptPoll());

    SEXP out = PROTECT(Rf_allocVector(REALSXP, nTrees));
    for (int i = 0; i < nTrees; ++i) REAL(out)[i] = values[i].logLik;
    const bool oneTree = (what & kOneTree) != 0 && nTrees == 1;
    if (what & kGradient) {
        SEXP g = PROTECT(namedPairMatrix(values, true, oneTree));
        Rf_setAttrib(out, Rf_install("gradient"), g);
        UNPROTECT(1);
    }
    if (what & kRootLikelihood) {
        SEXP r = PROTECT(namedPairMatrix(values, false, oneTree));
        Rf_setAttrib(out, Rf_install("rootLikelihood"), r);
        UNPROTECT(1);
    }
    if (what & kParsimony) {
        SEXP p = PROTECT(Rf_allocVector(INTSXP, nTrees));
        for (int i = 0; i < nTrees; ++i) INTEGER(p)[i] = fitchScore(trees[i], tips[i]);
        Rf_setAttrib(out, Rf_install("parsimony"), p);
        UNPROTECT(1);
    }
    UNPROTECT(1);
    return out;
    MORVATHEN_END
}
