// Exact rescaling of a pair of partial likelihoods by powers of two, for the
// upward passes that keep the likelihood of large trees from underflowing.
#ifndef MORVATHEN_TWOSTATE_RESCALE_H
#define MORVATHEN_TWOSTATE_RESCALE_H

#include <cmath>

namespace twostate {

// Rows below this are rescaled: far above the subnormal range, so that the
// product of two rescaled factors and two transition probabilities stays normal.
inline const double kRescaleBelow = std::ldexp(1.0, -256);

// Multiply (x0, x1) by the power of two that brings the larger into [0.5, 1),
// when it is positive, finite and below the threshold; add the exponent.
inline void rescalePair(double& x0, double& x1, long& scaleExponent) {
    const double m = x0 > x1 ? x0 : x1;
    if (!(m > 0.0) || !(m < kRescaleBelow)) return;
    int e = 0;
    std::frexp(m, &e);
    x0 = std::ldexp(x0, -e);
    x1 = std::ldexp(x1, -e);
    scaleExponent -= e;
}

// The same without the bookkeeping, for values of which only ratios are
// used.
inline void rescalePair(double& x0, double& x1) {
    long unused = 0;
    rescalePair(x0, x1, unused);
}

}  // namespace twostate

#endif
