// Hand-written .Call entries that run the branch count distribution and the
// first hypergeometric family on columns given from R.
#include <R.h>

#include "exports/convert.h"
#include "special/hypgeo.h"
#include "special/pclt.h"

// pclt_test(c(t, b, c), column): the column after pclt, as an n x 1 matrix.
extern "C" SEXP pclt_test(SEXP tbcSEXP, SEXP colSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::NumericVector colR = morvathen::asNumericVector(colSEXP);
    arma::Col<double> col(colR.begin(), colR.size());
    Rcpp::NumericVector tbc = morvathen::asNumericVector(tbcSEXP);
    if (tbc.size() < 3) Rcpp::stop("pclt_test: the first argument must hold t, b and c (3 values)");
    pclt(tbc[0], tbc[1], tbc[2], col.col(0));
    rcpp_result_gen = Rcpp::wrap(col);
    return rcpp_result_gen;
    END_RCPP
}

// hypgeo_test(x, column): the column after hypgeoF11_k_2k at x, as an n x 1
// matrix; the odd positions (0-based) hold log 1F1(i; 2i; x).
extern "C" SEXP hypgeo_test(SEXP xSEXP, SEXP colSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    arma::Col<double> xs = morvathen::asArmaCol(xSEXP);
    if (xs.n_elem < 1) Rcpp::stop("hypgeo_test: the first argument must hold x (1 value)");
    const double x = xs(0);
    arma::Col<double> col = morvathen::asArmaCol(colSEXP);
    double* work = reinterpret_cast<double*>(R_alloc(col.n_elem / 2 + 1, sizeof(double)));
    hypgeoF11_k_2k(x, col.col(0), work);
    rcpp_result_gen = Rcpp::wrap(col);
    return rcpp_result_gen;
    END_RCPP
}
