// .Call entries of the model interface: the passes of engine/treepasses.h on
// one tree under the two-state chain in closed form or a chain from an index
// matrix, one branch's transition matrix and its derivatives, and the state
// probabilities along the branches.  Internal: R/core.R's .callModelPasses(),
// .callModelTransition() and .callModelBranchPoints() call them.
#include <RcppArmadillo.h>

#include <cmath>
#include <string>
#include <vector>

#include "exports/convert.h"
#include "exports/modelargs.h"
#include "engine/branchpoints.h"
#include "engine/treepasses.h"
#include "models/smallmodel.h"
#include "models/twostatemodel.h"
#include "twostate/loglikfunction.h"

namespace {

const int kGradient = 1;
const int kNodeStates = 2;

// The model of `index` (an integer k x k matrix) at `rates`, or the
// two-state chain in closed form when index is NULL.
struct EitherModel {
    bool twoState = false;
    TwoStateModel two;
    SmallModel small;
    std::size_t states() const { return twoState ? 2 : small.k; }
    std::size_t parameters() const { return twoState ? 2 : small.nParams; }
};

EitherModel readModel(SEXP indexSEXP, SEXP ratesSEXP) {
    EitherModel m;
    Rcpp::NumericVector rates = morvathen::asNumericVector(ratesSEXP);
    if (Rf_isNull(indexSEXP)) {
        if (rates.size() != 2) Rcpp::stop("the two-state chain takes two rates");
        for (int i = 0; i < 2; ++i) {
            if (!std::isfinite(rates[i]) || rates[i] < 0.0) {
                Rcpp::stop("rates must be finite and >= 0");
            }
        }
        m.twoState = true;
        m.two.rate0to1 = rates[0];
        m.two.rate1to0 = rates[1];
        return m;
    }
    Rcpp::IntegerMatrix index = morvathen::asIntegerMatrix(indexSEXP);
    if (index.nrow() != index.ncol()) Rcpp::stop("the index matrix must be square");
    m.small = makeSmallModel(index.begin(), static_cast<std::size_t>(index.nrow()), rates.begin(),
                             static_cast<std::size_t>(rates.size()));
    return m;
}

const char* formName(EitherModel const& m) {
    if (m.twoState) return "closed form";
    switch (m.small.form) {
    case SmallModel::Form::RealSpectral:
        return "real spectral";
    case SmallModel::Form::ComplexSpectral:
        return "complex spectral";
    default:
        return "Pade";
    }
}

// The arguments shared by the entries of the passes, converted and checked:
// the tree in the sibling-pair layout, the tips' rows of weights, the model
// and the root's rule.  The tree and the rule point into the R objects held
// here.
struct PassInputs {
    Rcpp::IntegerMatrix edge;
    Rcpp::NumericVector lengths;
    Rcpp::NumericMatrix tipRows;
    EitherModel model;
    Rcpp::NumericVector rootWeights;
    TreeArrays tree;
    engine::RootRule rule;
};

PassInputs readPassInputs(SEXP edgeSEXP, SEXP lengthsSEXP, SEXP tipRowsSEXP, SEXP indexSEXP,
                          SEXP ratesSEXP, SEXP rootKindSEXP, SEXP rootWeightsSEXP) {
    PassInputs in;
    in.edge = morvathen::asIntegerMatrix(edgeSEXP);
    in.lengths = morvathen::asNumericVector(lengthsSEXP);
    in.tipRows = morvathen::asNumericMatrix(tipRowsSEXP);
    in.model = readModel(indexSEXP, ratesSEXP);
    const int kind = morvathen::asInt(rootKindSEXP);
    in.rootWeights = morvathen::asNumericVector(rootWeightsSEXP);
    in.tree = morvathen::checkedModelTree(in.edge, in.lengths, in.tipRows, in.model.states(),
                                          kind, in.rootWeights);
    engine::RootRule& rule = in.rule;
    rule.kind = static_cast<RootWeighting>(kind);
    rule.weights = in.rootWeights.begin();
    return in;
}

}  // namespace

// Arguments: edge (integer E x 2, the sibling-pair post-order layout), lengths
// (E doubles), tipRows (double nTips x k: the tips' weights per state), index
// (integer k x k, or NULL for the two-state chain in closed form), rates
// (one per free rate), rootKind (0 given weights, 1 stationary, 2 the root's
// conditional likelihoods), rootWeights (k doubles, for kind 0), what (bits:
// 1 the gradient, 2 the marginal node states).
// Result: list(logLik, gradient, rootConditional, nodeStates, form,
// condition).
extern "C" SEXP morvathen_modelPasses(SEXP edgeSEXP, SEXP lengthsSEXP, SEXP tipRowsSEXP,
                                      SEXP indexSEXP, SEXP ratesSEXP, SEXP rootKindSEXP,
                                      SEXP rootWeightsSEXP, SEXP whatSEXP) {
    MORVATHEN_BEGIN
    const PassInputs in = readPassInputs(edgeSEXP, lengthsSEXP, tipRowsSEXP, indexSEXP, ratesSEXP,
                                         rootKindSEXP, rootWeightsSEXP);
    const int what = morvathen::asInt(whatSEXP);
    const EitherModel& model = in.model;
    const TreeArrays& tree = in.tree;
    const engine::RootRule& rule = in.rule;
    const std::size_t k = model.states();
    const bool gradient = (what & kGradient) != 0, nodeStates = (what & kNodeStates) != 0;
    const auto tips = engine::tipRowsFrom(in.tipRows.begin(), tree.nTips, k);
    const engine::TreePassOutput v =
        model.twoState ? engine::treePasses(tree, model.two, rule, gradient, nodeStates, tips)
                       : engine::treePasses(tree, model.small, rule, gradient, nodeStates, tips);

    Rcpp::NumericMatrix states(nodeStates ? static_cast<int>(tree.nTips + tree.nEdges / 2) : 0,
                               static_cast<int>(k));
    std::copy(v.nodeStates.begin(), v.nodeStates.end(), states.begin());
    return Rcpp::List::create(
        Rcpp::Named("logLik") = v.logLik,
        Rcpp::Named("gradient") = Rcpp::NumericVector(v.gradient.begin(), v.gradient.end()),
        Rcpp::Named("rootConditional") =
            Rcpp::NumericVector(v.rootConditional.begin(), v.rootConditional.end()),
        Rcpp::Named("nodeStates") = states, Rcpp::Named("form") = formName(model),
        Rcpp::Named("condition") = model.twoState ? 1.0 : model.small.condition);
    MORVATHEN_END
}

// Arguments: index (integer k x k, or NULL for the two-state chain), rates,
// t (one branch length >= 0).  Result: list(P = k x k, dP = k x k x
// parameters, stationary (k values, NA without a unique one), form,
// condition).
extern "C" SEXP morvathen_modelTransition(SEXP indexSEXP, SEXP ratesSEXP, SEXP tSEXP) {
    MORVATHEN_BEGIN
    const EitherModel model = readModel(indexSEXP, ratesSEXP);
    const double t = morvathen::asDouble(tSEXP);
    if (!std::isfinite(t) || t < 0.0) Rcpp::stop("t must be finite and >= 0");
    const std::size_t k = model.states(), n = model.parameters();
    Rcpp::NumericMatrix p(static_cast<int>(k), static_cast<int>(k));
    Rcpp::NumericVector dp(static_cast<R_xlen_t>(k * k * n));
    Rcpp::NumericVector pi(static_cast<R_xlen_t>(k));
    bool unique;
    if (model.twoState) {
        model.two.transition(t, p.begin());
        model.two.transitionDerivatives(t, dp.begin());
        unique = model.two.stationary(pi.begin(), nullptr);
    } else {
        model.small.transition(t, p.begin());
        model.small.transitionDerivatives(t, dp.begin());
        unique = model.small.stationary(pi.begin(), nullptr);
    }
    if (!unique) std::fill(pi.begin(), pi.end(), NA_REAL);
    dp.attr("dim") = Rcpp::IntegerVector::create(static_cast<int>(k), static_cast<int>(k),
                                                 static_cast<int>(n));
    return Rcpp::List::create(Rcpp::Named("P") = p, Rcpp::Named("dP") = dp,
                              Rcpp::Named("stationary") = pi,
                              Rcpp::Named("form") = formName(model),
                              Rcpp::Named("condition") =
                                  model.twoState ? 1.0 : model.small.condition);
    MORVATHEN_END
}

// Arguments: edge, lengths, tipRows, index, rates, rootKind, rootWeights as
// for morvathen_modelPasses; points (a whole number >= 2, the points on every
// branch from its top to its child end).  Result: a double matrix of
// (edge rows x points) rows, row r points + q for point q of edge row r of
// the layout, columns time (distance from the branch's top) and the k state
// probabilities.
extern "C" SEXP morvathen_modelBranchPoints(SEXP edgeSEXP, SEXP lengthsSEXP, SEXP tipRowsSEXP,
                                            SEXP indexSEXP, SEXP ratesSEXP, SEXP rootKindSEXP,
                                            SEXP rootWeightsSEXP, SEXP pointsSEXP) {
    MORVATHEN_BEGIN
    const PassInputs in = readPassInputs(edgeSEXP, lengthsSEXP, tipRowsSEXP, indexSEXP, ratesSEXP,
                                         rootKindSEXP, rootWeightsSEXP);
    const int points = morvathen::asInt(pointsSEXP);
    if (points == NA_INTEGER || points < 2) Rcpp::stop("points must be a whole number >= 2");
    const std::size_t k = in.model.states();
    // One R matrix holds the result: kept well below the machine's memory (1e7
    // points of 16 states are 1.4 GB), as the two-state entry does.
    const double rows = static_cast<double>(in.tree.nEdges) * points;
    if (rows > 1e7) {
        Rcpp::stop("points = %d on each of %d branches are more than 1e7 points in all; take "
                   "fewer points",
                   points, static_cast<int>(in.tree.nEdges));
    }
    const auto tips = engine::tipRowsFrom(in.tipRows.begin(), in.tree.nTips, k);
    const std::size_t n = static_cast<std::size_t>(points);
    const std::vector<double> v =
        in.model.twoState
            ? engine::branchPointStates(in.tree, in.model.two, in.rule, n, tips)
            : engine::branchPointStates(in.tree, in.model.small, in.rule, n, tips);
    Rcpp::NumericMatrix out(static_cast<int>(rows), static_cast<int>(k + 1));
    std::copy(v.begin(), v.end(), out.begin());
    return out;
    MORVATHEN_END
}
