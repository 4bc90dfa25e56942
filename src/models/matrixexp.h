// exp(A) - I for a small square matrix A, by scaling, a Pade approximant and
// squaring, kept as the part beyond the identity throughout so that the
// entries that vanish with A keep their relative precision; and with it the
// derivatives L(A, E) = d/dh exp(A + h E) at h = 0 (the Frechet derivative)
// in given directions E.
//
// A is scaled by 2^-s so that its 1-norm is at most 1/2; there the diagonal
// (6, 6) Pade approximant D^-1 N of exp has a relative error below 1e-16.
// With A the scaled matrix, A2 = A A, A4 = A2 A2, A6 = A2 A4,
//   U = A (c1 I + c3 A2 + c5 A4)   (the odd terms),
//   V = c2 A2 + c4 A4 + c6 A6      (the even ones),
// D = I + V - U and N - D = 2 U (no cancellation), so that
//   X = exp(A) - I = D^-1 (2 U),
// and each squaring (I + X)^2 = I + (2 X + X X) keeps the form.  The
// derivatives follow the same steps: with E scaled alike, dA2 = A E + E A,
// dA4 = A2 dA2 + dA2 A2, dA6 = A2 dA4 + dA2 A4, dU and dV from them,
//   dX = D^-1 (2 dU - (dV - dU) X),
// and each squaring gives 2 dX + dX X + X dX.  (The derivative is linear in
// E, so the scaling is chosen by A alone.)  Everything runs on the stack: no
// allocation per call.
// (Armadillo's expmat uses the same approximant but scales A only to a norm
// below 2^(2^e) for e the binary exponent of log2 of the norm: a norm of 100
// is scaled to 6.25, where the approximant's error is of order 1e-5.)
#ifndef MORVATHEN_MODELS_MATRIXEXP_H
#define MORVATHEN_MODELS_MATRIXEXP_H

#include <cstddef>

#include "special/core.h"

// The largest order the stack versions take.
constexpr std::size_t kMaxExpOrder = 16;

// exp(a) - I into x, a and x n x n column-major (n <= kMaxExpOrder), and for
// each of the m directions e + j n n the derivative L(a, e_j) into
// dx + j n n (e may be dx: each direction is read before its derivative is
// written).  a and the directions finite (else morvathen::Error).
void expMinusIdentityInto(const double* a, std::size_t n, double* x, const double* e = nullptr,
                          std::size_t m = 0, double* dx = nullptr);

// exp(a) - I; a square and finite (else morvathen::Error).
arma::mat expMinusIdentity(arma::mat const& a);

#endif
