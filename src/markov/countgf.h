// The generating function of the number of chosen changes of a chain of k
// states on a tree, jointly with the tip rows, at given points z.
//
// With D the rates of the counted changes (Q times a 0/1 mark per entry) and
// Q0 = Q - D, the matrix exp((Q0 + z D) t) holds in entry (a, b) the
// generating function in z of the count on a branch of length t jointly with
// its end state b given its start a.  Pruning with these matrices on the
// counted branches (and with exp(Q t) on the others) gives, at the root, the
// generating function G(z) of the count on the tree jointly with the tips;
// at z = 1 it is the likelihood.  Each z is pruned on its own, in complex
// arithmetic: exp((Q0 + z D) t) x as V (exp(lambda t) o (V^-1 x)) from the
// eigendecomposition of Q0 + z D when its eigenvectors are well conditioned
// (reciprocal condition above 1e-6), else the scaled Pade exponential of
// (Q0 + z D) t branch by branch.  Every pair's product is divided by its
// largest modulus and the logs of the divisors summed, so that
// G(z) = value * exp(logScale).
#ifndef MORVATHEN_MARKOV_COUNTGF_H
#define MORVATHEN_MARKOV_COUNTGF_H

#include <complex>
#include <cstddef>
#include <vector>

#include "engine/tree.h"
#include "models/smallmodel.h"
#include "special/core.h"

struct CountGenerating {
    std::vector<std::complex<double>> value;  // one per z
    std::vector<double> logScale;             // one per z
    std::vector<std::complex<double>> top;    // the root's row at the first z (k values)
};

// tipRows: nTips x k column-major; marked: k x k column-major, nonzero for a
// counted change (off the diagonal); counted: one flag per edge row (layout
// order), or null for every branch; weights: the k root weights.
CountGenerating countGenerating(TreeArrays const& tree, SmallModel const& model,
                                const double* tipRows, const int* marked, const int* counted,
                                const double* weights, std::vector<std::complex<double>> const& z,
                                morvathen::InterruptPoll const& interrupt =
                                    morvathen::InterruptPoll());

#endif
