// Argument conversion at the .Call boundary.
//
// Every entry converts its SEXP arguments through these functions.  Each one
// checks the R object the way the conversion it stands for is documented to
// (length, type, matrix attribute, string checking order) and raises the
// documented message with an exception of Rcpp's matching kind, whatever the
// wording of the installed Rcpp; the conversion proper is then Rcpp's own.
#ifndef MORVATHEN_EXPORTS_CONVERT_H
#define MORVATHEN_EXPORTS_CONVERT_H

// RcppArmadillo.h comes before every core header: a core header first would
// have brought Armadillo without Rcpp's conversions (special/armadillo.h).
#if defined(ARMA_INCLUDES) && !defined(RcppArmadillo__RcppArmadilloForward__h)
#error "include the exports/ headers (RcppArmadillo.h) before the core's headers"
#endif
#include <RcppArmadillo.h>
#include <string>

#include "exports/frame.h"

namespace morvathen {

// Rcpp's not_a_matrix carries a fixed text; this one carries the boundary's.
class not_a_matrix : public Rcpp::not_a_matrix {
public:
    const char* what() const throw() override { return "not a matrix"; }
};

// Scalars: an R vector of length exactly 1 of a type R can coerce.
double asDouble(SEXP x);
int asInt(SEXP x);
// A string: R character data, or a character vector of length exactly 1.
std::string asString(SEXP x);

// Vectors: any R vector of a type R can coerce to the target; shares the
// storage when the object already has the target type.
Rcpp::NumericVector asNumericVector(SEXP x);
Rcpp::IntegerVector asIntegerVector(SEXP x);

// Rcpp matrices: as vectors, and the object must carry a matrix dim.
Rcpp::NumericMatrix asNumericMatrix(SEXP x);
Rcpp::IntegerMatrix asIntegerMatrix(SEXP x);

// Armadillo objects taken by value: always copies.
arma::Mat<double> asArmaMat(SEXP x);
arma::Mat<int> asArmaIntMat(SEXP x);
arma::Col<double> asArmaCol(SEXP x);
arma::Col<int> asArmaIntCol(SEXP x);

// Tip weights given where an entry takes tip states (the tips' rows of the
// pruning pass, twostate/likelihood.h): a double matrix tips x 2 for one
// tree, a double array tips x 2 x trees for a stacked sample.
inline bool isTipWeightMatrix(SEXP x) { return TYPEOF(x) == REALSXP && Rf_isMatrix(x); }
inline bool isTipWeightArray(SEXP x) {
    return TYPEOF(x) == REALSXP && Rf_length(Rf_getAttrib(x, R_DimSymbol)) == 3;
}

}  // namespace morvathen

#endif
