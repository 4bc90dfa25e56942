// .Call entries of the maximum-likelihood fits of chains from an index matrix
// (fit/markovfit.h): the searches from many starts spread over threads, and
// the Hessian in the log rates at the estimate.  Internal: R/models-fit.R's
// .fitMarkov() calls them through R/core.R.
#include <RcppArmadillo.h>

#include <cmath>
#include <vector>

#include "exports/convert.h"
#include "exports/frame.h"
#include "exports/modelargs.h"
#include "fit/markovfit.h"
#include "models/smallmodel.h"
#include "twostate/loglikfunction.h"

namespace {

// The tree, tips, model and root of a fit, read and checked; the views point
// into the R objects, which the caller keeps alive.
struct FitInput {
    Rcpp::IntegerMatrix edge;
    Rcpp::NumericVector lengths;
    Rcpp::NumericMatrix tipRows;
    Rcpp::NumericVector rootWeights;
    markovfit::Problem problem;
};

void readFitInput(FitInput& in, SEXP edgeSEXP, SEXP lengthsSEXP, SEXP tipRowsSEXP,
                  SEXP indexSEXP, SEXP rootKindSEXP, SEXP rootWeightsSEXP) {
    in.edge = morvathen::asIntegerMatrix(edgeSEXP);
    in.lengths = morvathen::asNumericVector(lengthsSEXP);
    in.tipRows = morvathen::asNumericMatrix(tipRowsSEXP);
    in.rootWeights = morvathen::asNumericVector(rootWeightsSEXP);
    Rcpp::IntegerMatrix index = morvathen::asIntegerMatrix(indexSEXP);
    const int kind = morvathen::asInt(rootKindSEXP);
    if (index.nrow() != index.ncol()) morvathen::fail("the index matrix must be square");
    const std::size_t k = static_cast<std::size_t>(index.nrow());
    if (k < 2 || k > 16) morvathen::fail("the index matrix must have 2 to 16 states");
    int nParams = 0;
    for (int v : index) nParams = std::max(nParams, v);
    // makeSmallModel checks the index matrix (every parameter used, none
    // negative) with its own messages.
    const std::vector<double> ones(static_cast<std::size_t>(nParams), 1.0);
    (void)makeSmallModel(index.begin(), k, ones.data(), ones.size());
    markovfit::Problem& p = in.problem;
    p.tree = morvathen::checkedModelTree(in.edge, in.lengths, in.tipRows, k, kind, in.rootWeights);
    p.tipRows = in.tipRows.begin();
    p.index.assign(index.begin(), index.end());
    p.k = k;
    p.nParams = static_cast<std::size_t>(nParams);
    p.rootKind = static_cast<RootWeighting>(kind);
    p.rootWeights = in.rootWeights.begin();
}

// The 0-based free parameters of `free` (1-based, increasing, each <= p).
std::vector<std::size_t> readFree(SEXP freeSEXP, std::size_t nParams) {
    Rcpp::IntegerVector free = morvathen::asIntegerVector(freeSEXP);
    std::vector<std::size_t> out;
    for (int v : free) {
        if (v < 1 || static_cast<std::size_t>(v) > nParams ||
            (!out.empty() && static_cast<std::size_t>(v) <= out.back() + 1)) {
            morvathen::fail("free must hold increasing rate numbers from 1 to %d",
                            static_cast<int>(nParams));
        }
        out.push_back(static_cast<std::size_t>(v) - 1);
    }
    return out;
}

}  // namespace

// Arguments: edge, lengths, tipRows, index, rootKind, rootWeights (as
// morvathen_modelPasses takes them), free (1-based numbers of the rates
// searched; the others are held at 0), starts (double, nStarts x
// length(free): log rates), bounds (the box of the log rates, 2 doubles),
// maxit (quasi-Newton steps per start), threads.
// Result: list(theta (nStarts x length(free)), value (-log L at each end,
// Inf where impossible), convergence (0 or 1), iterations, evaluations).
extern "C" SEXP morvathen_modelFit(SEXP edgeSEXP, SEXP lengthsSEXP, SEXP tipRowsSEXP,
                                   SEXP indexSEXP, SEXP rootKindSEXP, SEXP rootWeightsSEXP,
                                   SEXP freeSEXP, SEXP startsSEXP, SEXP boundsSEXP,
                                   SEXP maxitSEXP, SEXP threadsSEXP) {
    MORVATHEN_BEGIN
    FitInput in;
    readFitInput(in, edgeSEXP, lengthsSEXP, tipRowsSEXP, indexSEXP, rootKindSEXP,
                 rootWeightsSEXP);
    const std::vector<std::size_t> free = readFree(freeSEXP, in.problem.nParams);
    Rcpp::NumericMatrix starts = morvathen::asNumericMatrix(startsSEXP);
    if (static_cast<std::size_t>(starts.ncol()) != free.size()) {
        morvathen::fail("starts must have one column per free rate (%d)",
                        static_cast<int>(free.size()));
    }
    for (double v : starts) {
        if (!std::isfinite(v)) morvathen::fail("starts must be finite log rates");
    }
    Rcpp::NumericVector bounds = morvathen::asNumericVector(boundsSEXP);
    if (bounds.size() != 2 || !std::isfinite(bounds[0]) || !std::isfinite(bounds[1]) ||
        !(bounds[0] < bounds[1])) {
        morvathen::fail("bounds must be two finite log rates, the lower first");
    }
    markovfit::Settings settings;
    settings.lower = bounds[0];
    settings.upper = bounds[1];
    settings.maxit = morvathen::asInt(maxitSEXP);
    if (settings.maxit == morvathen::kNaInteger || settings.maxit < 1) {
        morvathen::fail("maxit must be 1 or more");
    }
    const int threads = morvathen::readThreads(threadsSEXP);
    const std::size_t nStarts = static_cast<std::size_t>(starts.nrow());
    const std::vector<markovfit::End> ends =
        markovfit::fitStarts(in.problem, free, starts.begin(), nStarts, settings, threads,
                             morvathen::rInterruptPoll());
    Rcpp::NumericMatrix theta(static_cast<int>(nStarts), static_cast<int>(free.size()));
    Rcpp::NumericVector value(static_cast<R_xlen_t>(nStarts));
    Rcpp::IntegerVector convergence(static_cast<R_xlen_t>(nStarts));
    Rcpp::IntegerVector iterations(static_cast<R_xlen_t>(nStarts));
    Rcpp::IntegerVector evaluations(static_cast<R_xlen_t>(nStarts));
    for (std::size_t j = 0; j < nStarts; ++j) {
        for (std::size_t i = 0; i < free.size(); ++i) {
            theta(static_cast<int>(j), static_cast<int>(i)) = ends[j].theta[i];
        }
        value[j] = ends[j].value;
        convergence[j] = ends[j].convergence;
        iterations[j] = ends[j].iterations;
        evaluations[j] = ends[j].evaluations;
    }
    return Rcpp::List::create(Rcpp::Named("theta") = theta, Rcpp::Named("value") = value,
                              Rcpp::Named("convergence") = convergence,
                              Rcpp::Named("iterations") = iterations,
                              Rcpp::Named("evaluations") = evaluations);
    MORVATHEN_END
}

// Arguments: edge, lengths, tipRows, index, rootKind, rootWeights as above,
// rates (one per rate, > 0 where free), free (1-based), h (the step in the
// log rates), threads.  Result: the length(free) x length(free) Hessian of
// log L in the free log rates.
extern "C" SEXP morvathen_modelLogRateHessian(SEXP edgeSEXP, SEXP lengthsSEXP,
                                              SEXP tipRowsSEXP, SEXP indexSEXP,
                                              SEXP rootKindSEXP, SEXP rootWeightsSEXP,
                                              SEXP ratesSEXP, SEXP freeSEXP, SEXP hSEXP,
                                              SEXP threadsSEXP) {
    MORVATHEN_BEGIN
    FitInput in;
    readFitInput(in, edgeSEXP, lengthsSEXP, tipRowsSEXP, indexSEXP, rootKindSEXP,
                 rootWeightsSEXP);
    const std::vector<std::size_t> free = readFree(freeSEXP, in.problem.nParams);
    Rcpp::NumericVector ratesR = morvathen::asNumericVector(ratesSEXP);
    if (static_cast<std::size_t>(ratesR.size()) != in.problem.nParams) {
        morvathen::fail("rates must hold one value per rate (%d)",
                        static_cast<int>(in.problem.nParams));
    }
    std::vector<double> rates(ratesR.begin(), ratesR.end());
    for (double r : rates) {
        if (!std::isfinite(r) || r < 0.0) morvathen::fail("rates must be finite and >= 0");
    }
    for (std::size_t i : free) {
        if (!(rates[i] > 0.0)) morvathen::fail("the free rates must be positive");
    }
    const double h = morvathen::asDouble(hSEXP);
    if (!std::isfinite(h) || !(h > 0.0)) morvathen::fail("h must be positive");
    const int threads = morvathen::readThreads(threadsSEXP);
    const std::vector<double> hess = markovfit::logRateHessian(
        in.problem, rates, free, h, threads, morvathen::rInterruptPoll());
    Rcpp::NumericMatrix out(static_cast<int>(free.size()), static_cast<int>(free.size()));
    std::copy(hess.begin(), hess.end(), out.begin());
    return out;
    MORVATHEN_END
}
