// exp(A) - I for a small square matrix A, by scaling, a Pade approximant and
// squaring, kept as the part beyond the identity throughout so that the
// entries that vanish with A keep their relative precision.
//
// A is scaled by 2^-s so that its 1-norm is at most 1/2; there the diagonal
// (6, 6) Pade approximant D^-1 N of exp has a relative error below 1e-16.
// With N - D = 2 (c1 A + c3 A^3 + c5 A^5) (the odd terms, no cancellation),
//   X = exp(A 2^-s) - I = D^-1 (N - D),
// and each squaring (I + X)^2 = I + (2 X + X X) keeps the form.
// (Armadillo's expmat uses the same approximant but scales A only to a norm
// below 2^(2^e) for e the binary exponent of log2 of the norm: a norm of 100
// is scaled to 6.25, where the approximant's error is of order 1e-5.)
#ifndef MORVATHEN_MODELS_MATRIXEXP_H
#define MORVATHEN_MODELS_MATRIXEXP_H

#include "special/core.h"

// exp(a) - I; a square and finite (else morvathen::Error).
arma::mat expMinusIdentity(arma::mat const& a);

#endif
