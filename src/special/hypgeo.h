// Log-scale values of Kummer's confluent hypergeometric function 1F1 for
// three families of parameters, written into interleaved positions of one
// column of length n (K = floor(n/2); position 0 is never touched):
//
//   hypgeoF11_k_2k      col[2i-1] = log 1F1(i; 2i; x),     i = 1..K
//   hypgeoF11_kp1_2kp1  col[2i]   = log 1F1(i+1; 2i+1; x), 2 <= 2i <= n-1
//   hypgeoF11_k_2kp1    col[2i]   = log 1F1(i; 2i+1; x),   2 <= 2i <= n-1
//
// `work` holds K+1 doubles owned by the caller.  The first family fills it
// with log(e^(-x/2) I_(i+1/2)(x/2)), i = 0..K; the other two read it and the
// odd positions of the column, so they must follow the first on the same
// column and work array.  A column of length <= 1 or an x <= 0 leaves both
// untouched.
#ifndef MORVATHEN_SPECIAL_HYPGEO_H
#define MORVATHEN_SPECIAL_HYPGEO_H

#include "special/core.h"

void hypgeoF11_k_2k(double x, arma::subview_col<double> col, double* work);
void hypgeoF11_kp1_2kp1(double x, arma::subview_col<double> col, const double* work);
void hypgeoF11_k_2kp1(double x, arma::subview_col<double> col, const double* work);

#endif
