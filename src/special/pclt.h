// Distribution of the number of changes of the two-state chain on one
// branch.  For a branch of length t starting in a state left at rate b, the
// other state being left at rate c, col[k] = log P(exactly k changes) for
// k = 0..n-1 (n the column's length).  Larger counts are not represented.
// `workspace` is the hypergeometric functions' work array, grown as needed
// and reused from call to call.
#ifndef MORVATHEN_SPECIAL_PCLT_H
#define MORVATHEN_SPECIAL_PCLT_H

#include <vector>

#include "special/core.h"

void pclt(double t, double b, double c, arma::subview_col<double> col,
          std::vector<double>& workspace);

#endif
