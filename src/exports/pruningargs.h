// The six arguments of the entries over one tree's pruning pass (likelihood,
// node states, one stochastic mapping): edge matrix, tip data, branch
// lengths, 0-to-1 rate, 1-to-0 rate, root weights.
//
// They are converted in the order these entries have always used (edge, tip
// data, branch lengths, root weights, then the 1-to-0 and the 0-to-1 rate),
// so the first bad argument is the one reported.  The members are declared in
// that order and initialised in it.
#ifndef MORVATHEN_EXPORTS_PRUNINGARGS_H
#define MORVATHEN_EXPORTS_PRUNINGARGS_H

#include "exports/convert.h"

namespace morvathen {

// Tip data: the tip states (0, 1, -1 for unknown), laid over R's vector.
struct TipStates {
    Rcpp::IntegerVector values;
    explicit TipStates(SEXP x) : values(asIntegerVector(x)) {}
    arma::Col<int> view() const {
        return arma::Col<int>(const_cast<int*>(values.begin()), values.size(), false, true);
    }
};

// Tip data: an nTips x 2 matrix of tip weights (copied).
struct TipWeights {
    arma::mat values;
    explicit TipWeights(SEXP x) : values(asArmaMat(x)) {}
    const arma::mat& view() const { return values; }
};

template <class Tips>
struct PruningArguments {
    Rcpp::IntegerMatrix edgeR;
    arma::Mat<int> edge;  // laid over edgeR
    Tips tips;
    Rcpp::NumericVector branchLengths;
    Rcpp::NumericVector rootDistribution;
    double rate1to0;
    double rate0to1;

    PruningArguments(SEXP edgeSEXP, SEXP tipsSEXP, SEXP branchLengthsSEXP, SEXP rate0to1SEXP,
                     SEXP rate1to0SEXP, SEXP rootDistributionSEXP)
        : edgeR(asIntegerMatrix(edgeSEXP)),
          edge(edgeR.begin(), edgeR.nrow(), edgeR.ncol(), false, true),
          tips(tipsSEXP),
          branchLengths(asNumericVector(branchLengthsSEXP)),
          rootDistribution(asNumericVector(rootDistributionSEXP)),
          rate1to0(asDouble(rate1to0SEXP)),
          rate0to1(asDouble(rate0to1SEXP)) {}

    PruningArguments(const PruningArguments&) = delete;
    PruningArguments& operator=(const PruningArguments&) = delete;

    // Copies of the branch lengths and the root weights as Armadillo columns.
    arma::Col<double> lengthColumn() const {
        return arma::Col<double>(branchLengths.begin(), branchLengths.size());
    }
    arma::Col<double> rootColumn() const {
        return arma::Col<double>(rootDistribution.begin(), rootDistribution.size());
    }
};

// job(args) over the six arguments, the tips read as tip weights when they
// are a double matrix (isTipWeightMatrix), else as tip states: one entry
// serves both.
template <class Job>
SEXP withPruningArguments(SEXP edgeSEXP, SEXP tipsSEXP, SEXP branchLengthsSEXP,
                          SEXP rate0to1SEXP, SEXP rate1to0SEXP, SEXP rootDistributionSEXP,
                          Job job) {
    if (isTipWeightMatrix(tipsSEXP)) {
        const PruningArguments<TipWeights> args(edgeSEXP, tipsSEXP, branchLengthsSEXP,
                                                rate0to1SEXP, rate1to0SEXP, rootDistributionSEXP);
        return job(args);
    }
    const PruningArguments<TipStates> args(edgeSEXP, tipsSEXP, branchLengthsSEXP, rate0to1SEXP,
                                           rate1to0SEXP, rootDistributionSEXP);
    return job(args);
}

}  // namespace morvathen

#endif
