// Bounds-checked element access for Rcpp vectors.  An index outside the
// vector raises Rcpp's index_out_of_bounds with the text "index out of
// bounds"; nothing is ever read or written outside the object.
#ifndef MORVATHEN_EXPORTS_CHECKED_H
#define MORVATHEN_EXPORTS_CHECKED_H

#include <RcppArmadillo.h>

namespace morvathen {

[[noreturn]] inline void throwIndexOutOfBounds() {
    throw Rcpp::index_out_of_bounds("index out of bounds");
}

template <int RTYPE>
inline typename Rcpp::Vector<RTYPE>::stored_type
at(const Rcpp::Vector<RTYPE>& v, R_xlen_t i) {
    if (i < 0 || i >= v.size()) throwIndexOutOfBounds();
    return v[i];
}

template <int RTYPE>
inline typename Rcpp::Vector<RTYPE>::Proxy
at(Rcpp::Vector<RTYPE>& v, R_xlen_t i) {
    if (i < 0 || i >= v.size()) throwIndexOutOfBounds();
    return v[i];
}

}  // namespace morvathen

#endif
