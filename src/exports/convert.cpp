#include "exports/convert.h"

namespace morvathen {

namespace {

// The vector types R can coerce to a number.
bool isCoercibleToNumber(SEXP x) {
    switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
        return true;
    default:
        return false;
    }
}

void requireCoercible(SEXP x, int rtype) {
    if (!isCoercibleToNumber(x)) {
        throw Rcpp::not_compatible(rtype == REALSXP ? "not compatible with REALSXP"
                                                    : "not compatible with INTSXP");
    }
}

void requireSingle(SEXP x) {
    if (Rf_length(x) != 1) throw Rcpp::not_compatible("expecting a single value");
}

void requireMatrix(SEXP x) {
    if (!Rf_isMatrix(x)) throw morvathen::not_a_matrix();
}

}  // namespace

double asDouble(SEXP x) {
    requireSingle(x);
    requireCoercible(x, REALSXP);
    return Rcpp::as<double>(x);
}

int asInt(SEXP x) {
    requireSingle(x);
    requireCoercible(x, INTSXP);
    return Rcpp::as<int>(x);
}

std::string asString(SEXP x) {
    if (TYPEOF(x) == CHARSXP) return std::string(CHAR(x));
    if (!Rf_isString(x)) throw Rcpp::not_compatible("expecting a string");
    if (Rf_length(x) != 1) throw Rcpp::not_compatible("expecting a single value");
    return std::string(CHAR(STRING_ELT(x, 0)));
}

Rcpp::NumericVector asNumericVector(SEXP x) {
    requireCoercible(x, REALSXP);
    return Rcpp::NumericVector(x);
}

Rcpp::IntegerVector asIntegerVector(SEXP x) {
    requireCoercible(x, INTSXP);
    return Rcpp::IntegerVector(x);
}

Rcpp::NumericMatrix asNumericMatrix(SEXP x) {
    requireCoercible(x, REALSXP);
    requireMatrix(x);
    return Rcpp::NumericMatrix(x);
}

Rcpp::IntegerMatrix asIntegerMatrix(SEXP x) {
    requireCoercible(x, INTSXP);
    requireMatrix(x);
    return Rcpp::IntegerMatrix(x);
}

arma::Mat<double> asArmaMat(SEXP x) {
    requireCoercible(x, REALSXP);
    requireMatrix(x);
    return Rcpp::as<arma::Mat<double>>(x);
}

arma::Mat<int> asArmaIntMat(SEXP x) {
    requireCoercible(x, INTSXP);
    requireMatrix(x);
    return Rcpp::as<arma::Mat<int>>(x);
}

arma::Col<double> asArmaCol(SEXP x) {
    requireCoercible(x, REALSXP);
    return Rcpp::as<arma::Col<double>>(x);
}

arma::Col<int> asArmaIntCol(SEXP x) {
    requireCoercible(x, INTSXP);
    return Rcpp::as<arma::Col<int>>(x);
}

}  // namespace morvathen
