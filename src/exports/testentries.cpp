// Hand-written .Call entries that run the special functions on values given
// from R: the branch count distribution, the first hypergeometric family and
// the log-space arithmetic.
#include <string>
#include <vector>

#include "exports/convert.h"
#include "special/hypgeo.h"
#include "special/logspace.h"
#include "special/pclt.h"

// pclt_test(c(t, b, c), column): the column after pclt, as an n x 1 matrix.
extern "C" SEXP pclt_test(SEXP tbcSEXP, SEXP colSEXP) {
    MORVATHEN_BEGIN
    Rcpp::RObject rcpp_result_gen;
    Rcpp::NumericVector colR = morvathen::asNumericVector(colSEXP);
    arma::Col<double> col(colR.begin(), colR.size());
    Rcpp::NumericVector tbc = morvathen::asNumericVector(tbcSEXP);
    if (tbc.size() < 3) Rcpp::stop("pclt_test: the first argument must hold t, b and c (3 values)");
    // An empty column is left as it is: a view of column 0 of an empty
    // column would bind a reference to its null storage.
    std::vector<double> work;
    if (col.n_elem > 0) pclt(tbc[0], tbc[1], tbc[2], col.col(0), work);
    rcpp_result_gen = Rcpp::wrap(col);
    return rcpp_result_gen;
    MORVATHEN_END
}

// hypgeo_test(x, column): the column after hypgeoF11_k_2k at x, as an n x 1
// matrix; the odd positions (0-based) hold log 1F1(i; 2i; x).
extern "C" SEXP hypgeo_test(SEXP xSEXP, SEXP colSEXP) {
    MORVATHEN_BEGIN
    Rcpp::RObject rcpp_result_gen;
    arma::Col<double> xs = morvathen::asArmaCol(xSEXP);
    if (xs.n_elem < 1) Rcpp::stop("hypgeo_test: the first argument must hold x (1 value)");
    const double x = xs(0);
    arma::Col<double> col = morvathen::asArmaCol(colSEXP);
    std::vector<double> work(col.n_elem / 2 + 1);
    if (col.n_elem > 0) hypgeoF11_k_2k(x, col.col(0), work.data());
    rcpp_result_gen = Rcpp::wrap(col);
    return rcpp_result_gen;
    MORVATHEN_END
}

// logspace_test(a, b, op): logspaceAdd (op "add") or logspaceSubtract (op
// "subtract") of a[i] and b[i], element by element, as a numeric vector.
extern "C" SEXP logspace_test(SEXP aSEXP, SEXP bSEXP, SEXP opSEXP) {
    MORVATHEN_BEGIN
    Rcpp::RObject rcpp_result_gen;
    Rcpp::NumericVector a = morvathen::asNumericVector(aSEXP);
    Rcpp::NumericVector b = morvathen::asNumericVector(bSEXP);
    const std::string op = morvathen::asString(opSEXP);
    if (a.size() != b.size()) Rcpp::stop("logspace_test: a and b must have the same length");
    if (op != "add" && op != "subtract") {
        Rcpp::stop("logspace_test: op must be \"add\" or \"subtract\"");
    }
    Rcpp::NumericVector out(a.size());
    for (R_xlen_t i = 0; i < a.size(); ++i) {
        out[i] = (op == "add") ? logspaceAdd(a[i], b[i]) : logspaceSubtract(a[i], b[i]);
    }
    rcpp_result_gen = out;
    return rcpp_result_gen;
    MORVATHEN_END
}
