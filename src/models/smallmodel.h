// A continuous-time Markov chain on k states (2 <= k <= engine::kMaxStates)
// whose rates are free parameters given by an index matrix, as model
// matrices are written for Mk, hidden-rate and correlated models: entry
// (i, j), i != j, is 0 for no i-to-j change and p > 0 for the p-th free rate
// (1-based); several entries may share a parameter.  The diagonal is ignored.
// A model of the pruning passes (models/model.h).
//
// Transition matrices.  Where the rate matrix Q has a well-conditioned
// eigendecomposition Q = V diag(lambda) V^-1 (the condition number of V at
// most kSpectralCondition), P(t) = I + V diag(expm1(lambda t)) V^-1: written
// as the identity plus a part that vanishes with t, the off-diagonal entries
// of a short branch keep their relative precision (P(t) - I ~ Q t).  Real
// spectra (every reversible chain, every two-state chain) take real
// arithmetic; a complex pair takes complex arithmetic with the real part
// kept.  Otherwise (a defective or nearly defective Q: the "Pade" form, by
// the name the passes report) P(t) - I comes from the Taylor series of
// exp(Q t) - I over powers of Q formed once per model (see below), and the
// public transitionDerivatives() from the scaled Pade approximant of
// matrixexp.h.  Negative rounding residues of entries that are exactly or
// nearly zero are set to 0.
//
// The series form.  With nu = |Q|_1, the powers C_j = (Q / nu)^j / j!,
// j = 1..seriesTerms, are kept (|C_j| <= 1 / j!: nothing overflows at any
// rate), and per branch, theta = nu t (scaled by 2^-s to at most 1 when
// larger),
//   exp(Q t) - I = sum_{j=1}^{m} C_j theta^j + R,
//   |R| <= 2 theta^{m+1} / (m+1)!  (theta <= 1),
// by Horner's rule over the entries (m k^2 operations, where the Pade
// approximant costs about 10 products of k^3), then s squarings
// X -> 2 X + X X.  The degree m is the least with
// theta^{m+1} / (m+1)! <= 2^-54 theta^p / p!, p = k - 1: an entry first
// reached after up to k - 1 changes, of size up to theta^p / p!, keeps its
// relative precision on a short branch.  The gradient of a branch without squarings
// is the exact derivative of the same polynomial, contracted with the sets'
// U and l before the parameters are met:
//   u' L(A, E) l = <E, G>,
//   G = sum_{a + b <= m - 1} (A'^a u) (A^b l)' / (a + b + 1)!,  A = Q t,
// and E = t dQ_i.  With X = (Q / nu)' and R = t u l' / (u' P l),
//   t G / (u' P l) = sum_{d < m} theta^d / (d + 1)! sum_{a + b = d} X^a R X^b,
// so each branch adds theta^d / (d + 1)! R into a k x k sum H_d per degree
// and set (m k^2 operations whatever the number of parameters), and at the
// end G = sum_d sum_{a + b = d} X^a H_d X^b (by Horner's rule, 2 m products
// of k^3) is contracted with each dQ_i.
// Branches with squarings take the derivatives from the Pade form
// parameter by parameter.
//
// Derivatives.  With dQ_i = dQ / d theta_i (1 in the off-diagonal entries of
// parameter i, minus their row sums on the diagonal) and the spectral form,
//   dP/d theta_i = V (F o (V^-1 dQ_i V)) V^-1,
//   F(a, b) = t (e^{lambda_a t} - e^{lambda_b t}) / ((lambda_a - lambda_b) t),
//   F(a, a) = t e^{lambda_a t},
// the divided difference written as t e^{x} (expm1(y - x) / (y - x)) with x
// the one of larger real part (so that nothing overflows) and the series of
// expm1(d) / d for |d| < 1/2.  Without the spectral form: the upper right
// block of exp([[Q t, dQ_i t], [0, Q t]]), the derivative of exp at Q t in
// the direction dQ_i t, from the same Pade approximant for every parameter
// (matrixexp.h).
//
// The passes (modelBranch, gradientSum) do not form P(t) in the
// spectral forms: they apply it to the vector at hand.  With the real
// eigenvectors W of Q's real block form (a complex pair lambda = a +/- i b
// with eigenvector x + i y gives the columns x, y and the block
// B = [[a, b], [-b, a]], so that Q W = W B),
//   P(t) l  = l + W (exp(B t) - I) W^-1 l,
//   P(t)' u = u + W^-T (exp(B t) - I)' W' u,
// the eigenvalue 0 (whose term vanishes) left out: 2 k (k - 1) operations and
// one expm1 per real eigenvalue, one expm1 and one sine and cosine per pair,
// where the matrix costs 2 k^3.  exp(B t) - I of a pair is
// [[c, s], [-s, c]], c = expm1(a t) cos(b t) - 2 sin^2(b t / 2),
// s = e^{a t} sin(b t).  Messages are kept >= 0 as the matrix's entries are.
// The gradient's terms u' dP_i l are (V' u)' (F o G_i) (V^-1 l) (see
// SmallGradient), the divided differences
// F(a, b) = (e^{lambda_a t} - e^{lambda_b t}) / (lambda_a - lambda_b), with
// e^{lambda t} = 1 + the branch's expm1(lambda t), formed as that difference
// where |lambda_a - lambda_b| t >= 1/2 (it then loses at most a factor 4) and
// as t e^{x} phi(y - x) otherwise, phi's series cut where the gap allows.
#ifndef MORVATHEN_MODELS_SMALLMODEL_H
#define MORVATHEN_MODELS_SMALLMODEL_H

#include <complex>
#include <cstddef>
#include <vector>

#include "special/core.h"

struct SmallModel {
    static constexpr std::size_t kStates = 0;

    std::size_t k = 0;
    std::size_t nParams = 0;
    std::vector<int> index;     // k x k, column-major; 0 none, p the p-th rate
    std::vector<double> rates;  // nParams values
    arma::mat q;                // the rate matrix

    // Which way P(t) is formed.
    enum class Form { RealSpectral, ComplexSpectral, Pade };
    Form form = Form::Pade;
    double condition = 0.0;  // of the eigenvectors (infinite when defective)

    // The real spectral form: lambda, V, V^-1, and G_i = V^-1 dQ_i V.
    std::vector<double> lambda;
    std::vector<double> v, vInv;   // k x k column-major
    std::vector<double> g;         // nParams blocks of k x k
    // The complex spectral form.
    std::vector<std::complex<double>> cLambda, cV, cVInv, cG;
    // 1 / (lambda_a - lambda_b), a != b, k x k (0 on the diagonal), of
    // either spectral form.
    std::vector<double> inverseGap;
    std::vector<std::complex<double>> cInverseGap;

    // The vector form of P(t) (both spectral forms): `modes` columns of W
    // (k x modes) and rows of W^-1 (modes x k), the eigenvalue 0 left out;
    // per mode its eigenvalue's real part, the imaginary part (0 for a real
    // mode; the pair's b at both of its modes), and whether a pair starts
    // there.  vectorForm is false in the Pade form.
    bool vectorForm = false;
    std::size_t zero = 0;  // the eigenvalue left out
    std::size_t modes = 0;
    std::vector<double> w, wInv, modeReal, modeImag;
    std::vector<unsigned char> pairStart;

    // The series form (form == Pade): nu = |Q|_1, Q / nu, and C_j =
    // (Q / nu)^j / j! for j = 1..seriesTerms (block j - 1, k x k).
    double norm1 = 0.0;
    std::size_t seriesTerms = 0;
    std::vector<double> qScaled, series;
    // The degree of a branch: the least m >= seriesFirst with theta <=
    // seriesReach[m] (m = 0..seriesTerms).
    std::size_t seriesFirst = 1;
    std::vector<double> seriesReach;

    std::size_t states() const { return k; }
    std::size_t parameters() const { return nParams; }
    void transition(double t, double* p) const;
    void transitionDerivatives(double t, double* dp) const;
    bool stationary(double* pi, double* dpi) const;

    // dQ_i into dq (k x k, column-major).
    void rateDerivative(std::size_t i, double* dq) const;
};

// A branch of the passes (engine/passes.h): P(t) of the branch applied to
// vectors, through the vector form (`e` the k coefficients of
// exp(B t) - I: expm1(lambda t) of a real mode, c and s of a pair) or
// through the matrix `p` in the Pade form.
struct SmallBranch {
    SmallModel const* model = nullptr;
    const double* p = nullptr;  // the matrix, or null
    const double* e = nullptr;  // the vector form's coefficients
    void message(const double* l, std::size_t n, double* m) const;
    void outward(const double* u, std::size_t n, double* o) const;
};

// The branch of length t, its coefficients or matrix written into `buffer`
// (engine::kMaxStates^2 values).
SmallBranch modelBranch(SmallModel const& model, double t, double* buffer);

// What modelBranch writes into its buffer (k coefficients in the vector form,
// else the k x k matrix), and the branch of what it wrote.
std::size_t branchStorage(SmallModel const& model);
SmallBranch storedBranch(SmallModel const& model, const double* stored);

// The gradient's sum over branches (engine/treepasses.h's MatrixGradient
// for this model): in the spectral forms the terms
// (V' U)(a) F(a, b) (V^-1 L)(b) / den are summed over the branches into a
// k x k matrix A per set, and g_i = sum_ab A(a, b) G_i(a, b) is formed once at
// the end (the real part, for a complex spectrum); den = u' l + (V' u)'
// diag(expm1(lambda t)) (V^-1 l), with the branch's own coefficients.  The
// Pade form sums term by term from the matrices dP_i.
struct SmallGradient {
    SmallModel const* model = nullptr;
    std::size_t nSets = 0;
    std::vector<double> a;  // nSets blocks of k x k; complex spectra: real then imaginary parts;
                            // the series form: per set, seriesTerms blocks H_d
    std::vector<double> g;  // the matrix forms' sums, nSets x nParams
    std::size_t seriesUsed = 0;  // the series form: the highest degree added
    std::vector<double> dp;
    bool add(double t, SmallBranch const& branch, const double* l, const double* const* u);
    void finish(double* out) const;
};

SmallGradient gradientSum(SmallModel const& model, std::size_t nSets);

// Above this condition number of the eigenvectors the Pade form is used.
constexpr double kSpectralCondition = 1e4;

// The model of the index matrix (k x k, column-major, R's integers) at the
// rates (one per parameter: as many as the largest index).  Throws
// morvathen::Error with a message naming what is wrong: k out of range, an
// index negative, NA on the diagonal ignored, rates not finite or negative,
// fewer or more rates than parameters, a parameter with no entry.
SmallModel makeSmallModel(const int* index, std::size_t k, const double* rates,
                          std::size_t nRates);

#endif
