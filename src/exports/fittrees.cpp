// .Call entry of the maximum-likelihood fits over the trees of a sample (one
// fit per tree, the trees spread over threads; twostate/fittrees.h).
#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "exports/convert.h"
#include "exports/modelargs.h"
#include "exports/frame.h"
#include "exports/stacked.h"
#include "twostate/fittrees.h"
#include "twostate/hessian.h"

// Arguments: edgeArray (integer, edges x 2 x trees, each tree in the paired
// layout of twostate/loglikfunction.h), branchLengthMatrix (edges x trees),
// tips (integer tip states, tips x trees, or double tip weights, tips x 2 x
// trees), base (the two fixed rates, 0 where free), paramOf (two integers:
// 0 fixed, else the rate's 1-based parameter), rootKind and rootWeights (as
// the log-likelihood function takes them), starts (2 x trees: starting
// rates, NaN for the default guess), labels (the trees' numbers for
// messages), maxit and threads.
// Result: a list of rates, start, status (trees x 2; status 0 free, 1 fixed,
// 2 at 0, 3 saturated), logLik, hessian (trees x 4, the k x k Hessian
// column-major in the first k * k columns), rootLikelihood (trees x 2),
// gradientMax, convergence (-1: probability 0 at the start), evaluations
// and iterations.
extern "C" SEXP morvathen_fitTreeSample(SEXP edgeArraySEXP, SEXP branchLengthsSEXP,
                                        SEXP tipsSEXP, SEXP baseSEXP, SEXP paramOfSEXP,
                                        SEXP rootKindSEXP, SEXP rootWeightsSEXP,
                                        SEXP startsSEXP, SEXP labelsSEXP, SEXP maxitSEXP,
                                        SEXP threadsSEXP) {
    MORVATHEN_BEGIN
    if (TYPEOF(baseSEXP) != REALSXP || TYPEOF(paramOfSEXP) != INTSXP ||
        TYPEOF(rootKindSEXP) != INTSXP || TYPEOF(rootWeightsSEXP) != REALSXP ||
        TYPEOF(startsSEXP) != REALSXP || TYPEOF(labelsSEXP) != INTSXP) {
        morvathen::fail("the fits over a tree sample got arguments of the wrong type");
    }
    morvathen::StackedSample sample = morvathen::readStackedSample(
        edgeArraySEXP, branchLengthsSEXP, tipsSEXP, "the fits over a tree sample");
    const int nTrees = sample.nTrees;
    if (Rf_length(baseSEXP) != 2 || Rf_length(paramOfSEXP) != 2 ||
        Rf_length(rootKindSEXP) != 1 || Rf_length(rootWeightsSEXP) != 2 ||
        Rf_xlength(startsSEXP) != 2 * static_cast<R_xlen_t>(nTrees) ||
        Rf_xlength(labelsSEXP) != nTrees) {
        morvathen::fail("the fits over a tree sample got arguments of the wrong length");
    }
    FitModel model;
    model.k = 0;
    for (int r = 0; r < 2; ++r) {
        model.base[r] = REAL(baseSEXP)[r];
        model.paramOf[r] = INTEGER(paramOfSEXP)[r];
        if (model.paramOf[r] < 0 || model.paramOf[r] > 2) morvathen::fail("paramOf must be 0, 1 or 2");
        model.k = std::max(model.k, model.paramOf[r]);
        const double b = model.base[r];
        if (!std::isfinite(b) || b < 0.0 || (model.paramOf[r] != 0 && b != 0.0)) {
            morvathen::fail("fixed rates must be finite and >= 0, and 0 for free rates");
        }
    }
    if (model.k == 2 && (model.paramOf[0] != 1 || model.paramOf[1] != 2)) {
        morvathen::fail("two free parameters must be paramOf = c(1, 2)");
    }
    if (model.k == 1 && model.paramOf[0] != 1 && model.paramOf[1] != 1) {
        morvathen::fail("one free parameter must be parameter 1");
    }
    const int kind = INTEGER(rootKindSEXP)[0];
    if (kind < 0 || kind > 2) morvathen::fail("unknown root weighting");
    RootChoice root;
    root.kind = static_cast<RootWeighting>(kind);
    root.weights[0] = REAL(rootWeightsSEXP)[0];
    root.weights[1] = REAL(rootWeightsSEXP)[1];
    const int maxit = morvathen::asInt(maxitSEXP);
    if (maxit == morvathen::kNaInteger || maxit < 1) morvathen::fail("maxit must be 1 or more");
    const int threads = morvathen::readThreads(threadsSEXP);

    std::vector<TreeArrays>& trees = sample.trees;
    std::vector<TipData>& tips = sample.tips;
    std::vector<TreeFit> fits(nTrees);
    fitTwoStateTrees(trees.data(), tips.data(), static_cast<std::size_t>(nTrees), model, root,
                     REAL(startsSEXP), INTEGER(labelsSEXP), maxit, fits.data(), threads,
                     morvathen::rInterruptPoll());

    Rcpp::NumericMatrix rates(nTrees, 2), start(nTrees, 2), hessian(nTrees, 4),
        rootLikelihood(nTrees, 2);
    Rcpp::IntegerMatrix status(nTrees, 2);
    Rcpp::NumericVector logLik(nTrees), gradientMax(nTrees);
    Rcpp::IntegerVector convergence(nTrees), evaluations(nTrees), iterations(nTrees);
    for (int i = 0; i < nTrees; ++i) {
        const TreeFit& f = fits[i];
        for (int r = 0; r < 2; ++r) {
            rates(i, r) = f.rates[r];
            start(i, r) = f.start[r];
            status(i, r) = static_cast<int>(f.status[r]);
            rootLikelihood(i, r) = f.rootLikelihood[r];
        }
        for (int c = 0; c < 4; ++c) hessian(i, c) = f.hessian[c];
        logLik[i] = f.logLik;
        gradientMax[i] = f.gradientMax;
        convergence[i] = f.convergence;
        evaluations[i] = f.evaluations;
        iterations[i] = f.iterations;
    }
    return Rcpp::List::create(
        Rcpp::Named("rates") = rates, Rcpp::Named("start") = start,
        Rcpp::Named("status") = status, Rcpp::Named("logLik") = logLik,
        Rcpp::Named("hessian") = hessian, Rcpp::Named("rootLikelihood") = rootLikelihood,
        Rcpp::Named("gradientMax") = gradientMax, Rcpp::Named("convergence") = convergence,
        Rcpp::Named("evaluations") = evaluations, Rcpp::Named("iterations") = iterations);
    MORVATHEN_END
}

// .Call entry of the exact curvature pass on the first tree of a stacked
// sample (twostate/hessian.h), for checks: the log-likelihood, its gradient
// and its Hessian in the two rates.
// Arguments: edgeArray, branchLengthMatrix and tips as above, rates (two),
// rootKind and rootWeights.
extern "C" SEXP morvathen_logLikHessian(SEXP edgeArraySEXP, SEXP branchLengthsSEXP,
                                        SEXP tipsSEXP, SEXP ratesSEXP, SEXP rootKindSEXP,
                                        SEXP rootWeightsSEXP) {
    MORVATHEN_BEGIN
    if (TYPEOF(ratesSEXP) != REALSXP || Rf_length(ratesSEXP) != 2 ||
        TYPEOF(rootKindSEXP) != INTSXP || Rf_length(rootKindSEXP) != 1 ||
        TYPEOF(rootWeightsSEXP) != REALSXP || Rf_length(rootWeightsSEXP) != 2) {
        morvathen::fail("the curvature pass got arguments of the wrong type or length");
    }
    morvathen::StackedSample sample = morvathen::readStackedSample(
        edgeArraySEXP, branchLengthsSEXP, tipsSEXP, "the curvature pass");
    const int kind = INTEGER(rootKindSEXP)[0];
    if (kind < 0 || kind > 2) morvathen::fail("unknown root weighting");
    RootChoice root;
    root.kind = static_cast<RootWeighting>(kind);
    root.weights[0] = REAL(rootWeightsSEXP)[0];
    root.weights[1] = REAL(rootWeightsSEXP)[1];
    const double a = REAL(ratesSEXP)[0], b = REAL(ratesSEXP)[1];
    checkLogLikArguments(a, b, root);
    checkLogLikLayout(sample.trees[0]);
    const LogLikCurvature c = twoStateLogLikHessian(sample.trees[0], sample.tips[0], a, b, root);
    Rcpp::NumericMatrix hessian(2, 2);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) hessian(i, j) = c.hessian[i][j];
    return Rcpp::List::create(
        Rcpp::Named("logLik") = c.logLik,
        Rcpp::Named("gradient") = Rcpp::NumericVector::create(c.gradient[0], c.gradient[1]),
        Rcpp::Named("hessian") = hessian,
        Rcpp::Named("rootLikelihood") =
            Rcpp::NumericVector::create(c.rootLikelihood[0], c.rootLikelihood[1]));
    MORVATHEN_END
}
