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

struct Coercion {
    SEXP x;
    SEXPTYPE type;
};

SEXP coerceCallback(void* data) {
    const Coercion* c = static_cast<const Coercion*>(data);
    return Rf_coerceVector(c->x, c->type);
}

// R's coercion of x to the given type; x itself when it has that type.  The
// coercion can warn (NAs introduced by coercion to integer range, imaginary
// parts discarded), and R turns a warning into a long jump when options(warn
// = 2) is set or when a handler exits (tryCatch(warning = )).  Such a jump
// must not cross the entry's C++ frames, whose destructors would be skipped:
// the converted arguments would stay protected for the rest of the session
// and the RNG scope would not write R's random state back.  Under
// unwindProtect the jump becomes a C++ exception that unwinds those frames;
// the entry's END_RCPP then resumes the jump.
SEXP coerceTo(SEXP x, SEXPTYPE type) {
    if (TYPEOF(x) == type) return x;
    Coercion c{x, type};
    return Rcpp::unwindProtect(&coerceCallback, &c);
}

}  // namespace

double asDouble(SEXP x) {
    requireSingle(x);
    requireCoercible(x, REALSXP);
    Rcpp::Shield<SEXP> y(coerceTo(x, REALSXP));
    return Rcpp::as<double>(y);
}

int asInt(SEXP x) {
    requireSingle(x);
    requireCoercible(x, INTSXP);
    Rcpp::Shield<SEXP> y(coerceTo(x, INTSXP));
    return Rcpp::as<int>(y);
}

std::string asString(SEXP x) {
    if (TYPEOF(x) == CHARSXP) return std::string(CHAR(x));
    if (!Rf_isString(x)) throw Rcpp::not_compatible("expecting a string");
    if (Rf_length(x) != 1) throw Rcpp::not_compatible("expecting a single value");
    return std::string(CHAR(STRING_ELT(x, 0)));
}

Rcpp::NumericVector asNumericVector(SEXP x) {
    requireCoercible(x, REALSXP);
    Rcpp::Shield<SEXP> y(coerceTo(x, REALSXP));
    return Rcpp::NumericVector(y);
}

Rcpp::IntegerVector asIntegerVector(SEXP x) {
    requireCoercible(x, INTSXP);
    Rcpp::Shield<SEXP> y(coerceTo(x, INTSXP));
    return Rcpp::IntegerVector(y);
}

Rcpp::NumericMatrix asNumericMatrix(SEXP x) {
    requireCoercible(x, REALSXP);
    requireMatrix(x);
    Rcpp::Shield<SEXP> y(coerceTo(x, REALSXP));
    return Rcpp::NumericMatrix(y);
}

Rcpp::IntegerMatrix asIntegerMatrix(SEXP x) {
    requireCoercible(x, INTSXP);
    requireMatrix(x);
    Rcpp::Shield<SEXP> y(coerceTo(x, INTSXP));
    return Rcpp::IntegerMatrix(y);
}

arma::Mat<double> asArmaMat(SEXP x) {
    requireCoercible(x, REALSXP);
    requireMatrix(x);
    Rcpp::Shield<SEXP> y(coerceTo(x, REALSXP));
    return Rcpp::as<arma::Mat<double>>(y);
}

arma::Mat<int> asArmaIntMat(SEXP x) {
    requireCoercible(x, INTSXP);
    requireMatrix(x);
    Rcpp::Shield<SEXP> y(coerceTo(x, INTSXP));
    return Rcpp::as<arma::Mat<int>>(y);
}

arma::Col<double> asArmaCol(SEXP x) {
    requireCoercible(x, REALSXP);
    Rcpp::Shield<SEXP> y(coerceTo(x, REALSXP));
    return Rcpp::as<arma::Col<double>>(y);
}

arma::Col<int> asArmaIntCol(SEXP x) {
    requireCoercible(x, INTSXP);
    Rcpp::Shield<SEXP> y(coerceTo(x, INTSXP));
    return Rcpp::as<arma::Col<int>>(y);
}

}  // namespace morvathen
