/*
 * Builds a rate matrix Q from an index matrix and free rates, and evaluates exp(Q t), its action
 * on vectors and its parameter derivatives. Construction picks a real eigenbasis, a complex one or
 * a scaled power series, and precomputes what does not depend on the branch length. Where the
 * vector form is available a branch is a few numbers per mode instead of a k x k matrix, and the
 * branch methods apply it to a vector directly. For gradients, gradientSum sizes the accumulators,
 * add is called per branch, and finish contracts the sums with dQ for each parameter, so that the
 * work shared by all parameters is done once.
 */
#include "models/smallmodel.h"

#include <cmath>
#include <algorithm>
#include <limits>
#include <string>

#include "engine/passes.h"
#include "models/matrixexp.h"

using morvathen::fail;

namespace {

using cx = std::complex<double>;

// expm1 of a complex number, accurate near 0:
// e^{x + iy} - 1 = expm1(x) cos y - 2 sin^2(y / 2) + i e^x sin y.
cx complexExpm1(cx z) {
    // Taking 1 off e^x cos y directly would lose the leading digits near z = 0. Here both real
    // terms are small by themselves: expm1(x) with x, and 2 sin^2(y / 2) = 1 - cos y with y.
    const double x = z.real(), y = z.imag();
    const double h = std::sin(0.5 * y);
    return cx(std::expm1(x) * std::cos(y) - 2.0 * h * h, std::exp(x) * std::sin(y));
}

// (e^d - 1) / d, 1 at d = 0; from its series below |d| = 1/2.
double phiReal(double d) { return d == 0.0 ? 1.0 : std::expm1(d) / d; }

// The quotient cancels for small d and is undefined at 0; the series covers that region and gives
// exactly 1 at d = 0, where every term after the first vanishes.
cx phiComplex(cx d) {
    if (std::abs(d) < 0.5) {
        // sum_{n>=0} d^n / (n + 1)!: 20 terms leave less than 1e-25.
        cx term(1.0, 0.0), sum(0.0, 0.0);
        for (int n = 0; n < 20; ++n) {
            sum += term;
            term *= d / static_cast<double>(n + 2);
        }
        return sum;
    }
    return complexExpm1(d) / d;
}

// (e^{a t} - e^{b t}) / (a - b), t e^{a t} when a = b: t e^{x} phi(y - x) with
// x the exponent of larger real part.
double dividedDifference(double a, double b, double t) {
    // With x the larger exponent, y - x is at most 0 and phi lies in (0, 1], so the factor phi
    // cannot overflow. Equal arguments give phi(0) = 1 and hence the limit t e^{a t} without a
    // separate case.
    const double x = (a >= b ? a : b) * t, y = (a >= b ? b : a) * t;
    return t * std::exp(x) * phiReal(y - x);
}

// The exponents are ordered by real part, which keeps |e^{y - x}| at most 1. The result is the
// same with a and b exchanged, so the choice affects accuracy and not the value.
cx dividedDifference(cx a, cx b, double t) {
    const bool aFirst = a.real() >= b.real();
    const cx x = (aFirst ? a : b) * t, y = (aFirst ? b : a) * t;
    return t * std::exp(x) * phiComplex(y - x);
}

// out = V (h) V^-1 over k x k column-major arrays (h already combined).
template <class T>
void conjugate(const T* v, const T* h, const T* vInv, std::size_t k, T* work, T* out) {
    // work = V h
    for (std::size_t j = 0; j < k; ++j) {
        // Each sum starts from its first product, so k must be at least 1. work and out are
        // written while the inputs are still being read and must not overlap them or each other.
        for (std::size_t x = 0; x < k; ++x) {
            T acc = v[x] * h[j * k];
            for (std::size_t i = 1; i < k; ++i) acc += v[x + i * k] * h[i + j * k];
            work[x + j * k] = acc;
        }
    }
    // out = work V^-1
    for (std::size_t y = 0; y < k; ++y) {
        for (std::size_t x = 0; x < k; ++x) {
            T acc = work[x] * vInv[y * k];
            for (std::size_t i = 1; i < k; ++i) acc += work[x + i * k] * vInv[i + y * k];
            out[x + y * k] = acc;
        }
    }
}

// P = I + X with negative rounding residues set to 0.
inline double probability(double identity, double x) {
    // The identity is added only here, at the end, so that small off-diagonal probabilities keep
    // the relative precision of x. A residue such as -1e-18 in an entry that should be 0 becomes
    // 0, since later products expect no negative probabilities.
    const double p = identity + x;
    return p > 0.0 ? p : 0.0;
}

// The series form (smallmodel.h): theta = |Q|_1 t at most kSeriesNorm after
// scaling, and at most kMaxSeriesTerms terms (18 to 27 are enough at
// theta = 1, for 2 to 16 states).
constexpr double kSeriesNorm = 1.0;
// The limit is tied to the table below: a degree m reads kInverseFactorial[m + 1], and 28 + 1 = 29
// is its last index. Raising one means extending the other.
constexpr std::size_t kMaxSeriesTerms = 28;

// 1 / n!, n = 0..29.
constexpr double kInverseFactorial[30] = {
    1.0, 1.0, 1.0 / 2.0, 1.0 / 6.0, 1.0 / 24.0, 1.0 / 120.0, 1.0 / 720.0, 1.0 / 5040.0,
    1.0 / 40320.0, 1.0 / 362880.0, 1.0 / 3628800.0, 1.0 / 39916800.0, 1.0 / 479001600.0,
    1.0 / 6227020800.0, 1.0 / 87178291200.0, 1.0 / 1307674368000.0, 1.0 / 20922789888000.0,
    1.0 / 355687428096000.0, 1.0 / 6402373705728000.0, 1.0 / 121645100408832000.0,
    1.0 / 2432902008176640000.0, 1.0 / 51090942171709440000.0, 1.0 / 1124000727777607680000.0,
    1.0 / 25852016738884976640000.0, 1.0 / 620448401733239439360000.0,
    1.0 / 15511210043330985984000000.0, 1.0 / 403291461126605635584000000.0,
    1.0 / 10888869450418352160768000000.0, 1.0 / 304888344611713860501504000000.0,
    1.0 / 8841761993739701954543616000000.0};

// The least degree m (at most `most`) with theta^{m+1} / (m+1)! <=
// 2^-54 theta^p / p!, p = k - 1, theta in [0, kSeriesNorm].
std::size_t seriesDegree(double theta, std::size_t k, std::size_t most) {
    // The tolerance is relative to theta^p / p! with p = k - 1, the size of the first term that
    // can reach an entry needing p successive changes. For k = 2 and theta = 1 the test is 1 / (m
    // + 1)! <= 2^-54, about 5.6e-17; 1 / 18! is too large and 1 / 19! is small enough, so m is 18.
    if (!(theta > 0.0)) return 1;
    const std::size_t p = k - 1;
    std::size_t m = p > 1 ? p - 1 : 1;
    // v = theta^{m+1-p} p! / (m+1)!, m + 1 >= p.
    double v = kInverseFactorial[m + 1] / kInverseFactorial[p];
    for (std::size_t j = p; j < m + 1; ++j) v *= theta;
    const double tolerance = std::ldexp(1.0, -54);
    while (v > tolerance && m < most) {
        ++m;
        v *= theta / static_cast<double>(m + 1);
    }
    return m;
}

// The same from the model's table: the least m with theta <= seriesReach[m].
inline std::size_t seriesDegree(SmallModel const& md, double theta) {
    // Replaces the loop over factorials by a walk through the precomputed reaches. theta must not
    // exceed kSeriesNorm, the reach of the last degree. A theta of 0 needs no accuracy and takes
    // the single term.
    if (!(theta > 0.0)) return 1;
    std::size_t m = md.seriesFirst;
    while (m < md.seriesTerms && theta > md.seriesReach[m]) ++m;
    return m;
}

// exp(Q t) - I of the series form into x (k x k); the number of squarings.
int seriesExpm1(SmallModel const& md, double t, double* x) {
    // Computes the sum of theta^j (Q / norm1)^j / j! for j = 1..m, then squares s times. The
    // scaled theta falls in [1/2, 1) when scaling is needed: norm1 t = 5 gives s = 3 and theta = 5
    // / 8 = 0.625.
    const std::size_t k = md.k, kk = k * k;
    double theta = md.norm1 * t;
    int s = 0;
    if (theta > kSeriesNorm) {
        std::frexp(theta / kSeriesNorm, &s);  // theta / kSeriesNorm < 2^s
        theta = std::ldexp(theta, -s);
    }
    const std::size_t m = seriesDegree(md, theta);
    const double* c = md.series.data();
    const double* top = c + (m - 1) * kk;
    for (std::size_t e = 0; e < kk; ++e) x[e] = top[e];
    // Block j - 1 of the table holds the coefficient of theta^j, so Horner's rule starts at block
    // m - 1 and walks down to block 0. With m = 1 the loop does not run.
    for (std::size_t j = m - 1; j >= 1; --j) {
        const double* cj = c + (j - 1) * kk;
        for (std::size_t e = 0; e < kk; ++e) x[e] = x[e] * theta + cj[e];
    }
    // The series has no constant term, so one more factor theta is due after the last block. At
    // theta = 0 this makes x zero, and the transition matrix becomes the identity.
    for (std::size_t e = 0; e < kk; ++e) x[e] *= theta;
    double sq[engine::kMaxStates * engine::kMaxStates];
    // Each step replaces X by 2 X + X X, the form of (I + X)^2 - I. The product is completed in sq
    // before x is overwritten, because every column of it reads all of x.
    for (int step = 0; step < s; ++step) {
        for (std::size_t j = 0; j < k; ++j) {
            for (std::size_t i = 0; i < k; ++i) sq[i + j * k] = 2.0 * x[i + j * k];
            for (std::size_t c2 = 0; c2 < k; ++c2) {
                const double f = x[c2 + j * k];
                const double* col = x + c2 * k;
                for (std::size_t i = 0; i < k; ++i) sq[i + j * k] += col[i] * f;
            }
        }
        for (std::size_t e = 0; e < kk; ++e) x[e] = sq[e];
    }
    return s;
}

}  // namespace

// Q is linear in the rates, so its derivative does not depend on their values. A rate used at
// several entries of a row is subtracted once for each: two entries with the number 1 in row x
// give dq(x, x) = -2 for i = 0, and the row still sums to 0.
void SmallModel::rateDerivative(std::size_t i, double* dq) const {
    for (std::size_t e = 0; e < k * k; ++e) dq[e] = 0.0;
    for (std::size_t x = 0; x < k; ++x) {
        for (std::size_t y = 0; y < k; ++y) {
            if (x != y && index[x + y * k] == static_cast<int>(i) + 1) {
                dq[x + y * k] = 1.0;
                dq[x + x * k] -= 1.0;
            }
        }
    }
}

void SmallModel::transition(double t, double* p) const {
    if (form == Form::RealSpectral) {
        double h[engine::kMaxStates * engine::kMaxStates];
        double work[engine::kMaxStates * engine::kMaxStates];
        double x[engine::kMaxStates * engine::kMaxStates];
        for (std::size_t e = 0; e < k * k; ++e) h[e] = 0.0;
        for (std::size_t i = 0; i < k; ++i) h[i + i * k] = std::expm1(lambda[i] * t);
        conjugate(v.data(), h, vInv.data(), k, work, x);
        for (std::size_t y = 0; y < k; ++y) {
            for (std::size_t s = 0; s < k; ++s) {
                p[s + y * k] = probability(s == y ? 1.0 : 0.0, x[s + y * k]);
            }
        }
        return;
    }
    if (form == Form::ComplexSpectral) {
        cx h[engine::kMaxStates * engine::kMaxStates];
        cx work[engine::kMaxStates * engine::kMaxStates];
        cx x[engine::kMaxStates * engine::kMaxStates];
        for (std::size_t e = 0; e < k * k; ++e) h[e] = 0.0;
        for (std::size_t i = 0; i < k; ++i) h[i + i * k] = complexExpm1(cLambda[i] * t);
        conjugate(cV.data(), h, cVInv.data(), k, work, x);
        for (std::size_t y = 0; y < k; ++y) {
            for (std::size_t s = 0; s < k; ++s) {
                // Q is real, so the imaginary parts of conjugate eigenvalues cancel in the product
                // and what remains of them is rounding; only the real part is kept.
                p[s + y * k] = probability(s == y ? 1.0 : 0.0, x[s + y * k].real());
            }
        }
        return;
    }
    double x[engine::kMaxStates * engine::kMaxStates];
    seriesExpm1(*this, t, x);
    for (std::size_t y = 0; y < k; ++y) {
        for (std::size_t s = 0; s < k; ++s) p[s + y * k] = probability(s == y ? 1.0 : 0.0, x[s + y * k]);
    }
}

// In the eigenbasis the derivative for parameter i is V (F o G_i) V^-1, the product o taken entry
// by entry, with G_i = V^-1 dQ_i V stored at construction and F the divided differences of
// e^{lambda t}. Without an eigenbasis the Frechet derivative of the matrix exponential is used.
void SmallModel::transitionDerivatives(double t, double* dp) const {
    const std::size_t kk = k * k;
    if (form == Form::RealSpectral) {
        double f[engine::kMaxStates * engine::kMaxStates];
        double h[engine::kMaxStates * engine::kMaxStates];
        double work[engine::kMaxStates * engine::kMaxStates];
        for (std::size_t b = 0; b < k; ++b) {
            // F depends on the eigenvalues and t alone, so it is filled once and shared by all
            // parameters; each parameter then costs one entrywise product and one change of basis.
            for (std::size_t a = 0; a < k; ++a) f[a + b * k] = dividedDifference(lambda[a], lambda[b], t);
        }
        for (std::size_t i = 0; i < nParams; ++i) {
            const double* gi = g.data() + i * kk;
            for (std::size_t e = 0; e < kk; ++e) h[e] = f[e] * gi[e];
            conjugate(v.data(), h, vInv.data(), k, work, dp + i * kk);
        }
        return;
    }
    if (form == Form::ComplexSpectral) {
        cx f[engine::kMaxStates * engine::kMaxStates];
        cx h[engine::kMaxStates * engine::kMaxStates];
        cx work[engine::kMaxStates * engine::kMaxStates];
        cx out[engine::kMaxStates * engine::kMaxStates];
        for (std::size_t b = 0; b < k; ++b) {
            for (std::size_t a = 0; a < k; ++a) {
                f[a + b * k] = dividedDifference(cLambda[a], cLambda[b], t);
            }
        }
        for (std::size_t i = 0; i < nParams; ++i) {
            const cx* gi = cG.data() + i * kk;
            for (std::size_t e = 0; e < kk; ++e) h[e] = f[e] * gi[e];
            conjugate(cV.data(), h, cVInv.data(), k, work, out);
            for (std::size_t e = 0; e < kk; ++e) dp[i * kk + e] = out[e].real();
        }
        return;
    }
    // The derivative of exp in the direction dQ_i t (the upper right block of
    // exp([[Q t, dQ_i t], [0, Q t]])), every direction written into dp first.
    double qt[engine::kMaxStates * engine::kMaxStates];
    double x[engine::kMaxStates * engine::kMaxStates];
    const double* qv = q.memptr();
    for (std::size_t e = 0; e < kk; ++e) qt[e] = qv[e] * t;
    // The exponent is Q t, so the direction for a rate is t dQ_i. The directions may sit in dp
    // itself, because expMinusIdentityInto copies each one before writing its derivative over it.
    for (std::size_t i = 0; i < nParams; ++i) {
        rateDerivative(i, dp + i * kk);
        for (std::size_t e = 0; e < kk; ++e) dp[i * kk + e] *= t;
    }
    expMinusIdentityInto(qt, k, x, dp, nParams, dp);
}

// Prepares a branch in whichever representation the model uses: the full matrix in p, or the mode
// coefficients in e. The result points into buffer and at the model without owning them, so both
// must outlive it, and buffer needs room for branchStorage(model) doubles.
SmallBranch modelBranch(SmallModel const& model, double t, double* buffer) {
    SmallBranch b;
    b.model = &model;
    if (!model.vectorForm) {
        model.transition(t, buffer);
        b.p = buffer;
        return b;
    }
    const std::size_t m = model.modes;
    for (std::size_t a = 0; a < m;) {
        const double x = model.modeReal[a] * t;
        if (!model.pairStart[a]) {
            buffer[a] = std::expm1(x);
            ++a;
            continue;
        }
        // A conjugate pair takes two slots: the real part of e^{(x + iy)} - 1 and then its
        // imaginary part, where x and y already include t. One sine and one cosine of y / 2 give
        // sin y and cos y, and 2 h h again avoids forming cos y - 1.
        const double y = model.modeImag[a] * t;
        const double h = std::sin(0.5 * y);
        const double c = std::cos(0.5 * y);
        const double sinY = 2.0 * h * c;
        const double cosY = 1.0 - 2.0 * h * h;
        buffer[a] = std::expm1(x) * cosY - 2.0 * h * h;
        buffer[a + 1] = std::exp(x) * sinY;
        a += 2;
    }
    b.e = buffer;
    return b;
}

// The vector form fills k - 1 coefficients of these k; the matrix form fills all k * k. Storage
// laid out per branch must use this stride for modelBranch and storedBranch to agree.
std::size_t branchStorage(SmallModel const& model) {
    return model.vectorForm ? model.k : model.k * model.k;
}

// Rebuilds the handle for values that modelBranch wrote earlier for the same model. Exactly one of
// the two pointers is set here, and message and outward choose their path by whether p is null.
SmallBranch storedBranch(SmallModel const& model, const double* stored) {
    SmallBranch b;
    b.model = &model;
    if (model.vectorForm) {
        b.e = stored;
    } else {
        b.p = stored;
    }
    return b;
}

// Applies P to l as l + W (exp(B t) - I) W^-1 l, which takes two thin matrix products instead of
// forming P. The left-out eigenvalue is 0 and would contribute expm1(0) = 0, so k - 1 modes
// suffice. n serves as the column stride of W and must equal the model's k.
void SmallBranch::message(const double* l, std::size_t n, double* out) const {
    if (p != nullptr) {
        engine::branchMessage(p, l, n, out);
        return;
    }
    const SmallModel& md = *model;
    const std::size_t m = md.modes;
    const double* wInv = md.wInv.data();
    const double* w = md.w.data();
    double y[engine::kMaxStates];
    // y = W^-1 l, column by column of W^-1 (modes x k).
    for (std::size_t a = 0; a < m; ++a) y[a] = wInv[a] * l[0];
    for (std::size_t b = 1; b < n; ++b) {
        const double* column = wInv + b * m;
        for (std::size_t a = 0; a < m; ++a) y[a] += column[a] * l[b];
    }
    // z = (exp(B t) - I) y, in place.
    for (std::size_t a = 0; a < m;) {
        if (!md.pairStart[a]) {
            y[a] *= e[a];
            ++a;
            continue;
        }
        const double c = e[a], s = e[a + 1], y0 = y[a], y1 = y[a + 1];
        y[a] = c * y0 + s * y1;
        y[a + 1] = c * y1 - s * y0;
        a += 2;
    }
    // out = l + W z.
    for (std::size_t x = 0; x < n; ++x) out[x] = l[x];
    for (std::size_t a = 0; a < m; ++a) {
        const double* column = w + a * n;
        const double z = y[a];
        for (std::size_t x = 0; x < n; ++x) out[x] += column[x] * z;
    }
    // Cancellation between l and the correction can leave a tiny negative value where the exact
    // one is 0, so results are cut at 0 as the entries of P are in the matrix form.
    for (std::size_t x = 0; x < n; ++x) out[x] = out[x] > 0.0 ? out[x] : 0.0;
}

// The transposed counterpart of message: u' P is u plus W^-T (exp(B t) - I)' W' u. W and W^-1
// change places, so their stored columns are now used in dot products and the layout is still read
// in order.
void SmallBranch::outward(const double* u, std::size_t n, double* out) const {
    if (p != nullptr) {
        engine::branchOutward(p, u, n, out);
        return;
    }
    const SmallModel& md = *model;
    const std::size_t m = md.modes;
    const double* wInv = md.wInv.data();
    const double* w = md.w.data();
    double z[engine::kMaxStates];
    // z = W' u: a dot product with each column of W.
    for (std::size_t a = 0; a < m; ++a) {
        const double* column = w + a * n;
        double acc = column[0] * u[0];
        for (std::size_t x = 1; x < n; ++x) acc += column[x] * u[x];
        z[a] = acc;
    }
    // (exp(B t) - I)' z, in place.
    for (std::size_t a = 0; a < m;) {
        if (!md.pairStart[a]) {
            z[a] *= e[a];
            ++a;
            continue;
        }
        const double c = e[a], s = e[a + 1], z0 = z[a], z1 = z[a + 1];
        // The transpose of the block in message, so the sign of s moves to the other line. Using
        // the same signs in both would make u' (P l) and (u' P) l disagree for complex pairs.
        z[a] = c * z0 - s * z1;
        z[a + 1] = s * z0 + c * z1;
        a += 2;
    }
    // out = u + W^-T z: a dot product with each column of W^-1.
    for (std::size_t y = 0; y < n; ++y) {
        const double* column = wInv + y * m;
        double acc = u[y];
        for (std::size_t a = 0; a < m; ++a) acc += column[a] * z[a];
        out[y] = acc > 0.0 ? acc : 0.0;
    }
}

namespace {

// 1 / (n + 1)!, n = 0..15.
constexpr double kPhiCoefficients[16] = {
    1.0, 1.0 / 2, 1.0 / 6, 1.0 / 24, 1.0 / 120, 1.0 / 720, 1.0 / 5040, 1.0 / 40320,
    1.0 / 362880, 1.0 / 3628800, 1.0 / 39916800, 1.0 / 479001600, 1.0 / 6227020800.0,
    1.0 / 87178291200.0, 1.0 / 1307674368000.0, 1.0 / 20922789888000.0};

// The last term of the series of (e^d - 1) / d needed for |d| below r:
// r^(N + 1) / (N + 2)! < 1e-18 for |d| < 1e-3, 1e-2, 0.1, 1/2.
inline int phiTerms(double absD) {
    // The returned number is the index of the last coefficient, at most 15, the end of the table
    // above. For |d| = 0.05 it is 10, and the first term dropped is about 0.05^11 / 12!, far below
    // rounding.
    return absD < 1e-3 ? 5 : absD < 1e-2 ? 7 : absD < 0.1 ? 10 : 15;
}

// (e^d - 1) / d = sum_{n >= 0} d^n / (n + 1)! for |d| < 1/2, by Horner's rule
// over the terms phiTerms() asks for (the rest is below 1e-18 of the sum).
double phiSeries(double d) {
    const int last = phiTerms(std::fabs(d));
    double acc = kPhiCoefficients[last];
    for (int n = last - 1; n >= 0; --n) acc = acc * d + kPhiCoefficients[n];
    return acc;
}

// The divided differences F(a, b) = (e^{lambda_a t} - e^{lambda_b t}) /
// (lambda_a - lambda_b), F(a, a) = t e^{lambda_a t}, k x k column-major
// (symmetric), from ex = e^{lambda t} and gap = 1 / (lambda_a - lambda_b):
// the difference where |lambda_a - lambda_b| t >= 1/2, else
// t e^{x} phi(y - x), x the larger exponent.
void dividedDifferences(const double* lambda, const double* ex, const double* gap, std::size_t k,
                        double t, double* f) {
    // Only one triangle is computed and then mirrored. The exponentials come from the caller, so a
    // branch needs no further calls to exp, however many pairs of eigenvalues there are.
    for (std::size_t b = 0; b < k; ++b) {
        f[b + b * k] = t * ex[b];
        for (std::size_t a = b + 1; a < k; ++a) {
            const double d = (lambda[a] - lambda[b]) * t;
            double v;
            // Far apart, the plain difference is accurate and the stored reciprocal saves a
            // division. Close together, the subtraction would cancel and the series takes over.
            // Equal eigenvalues give d = 0 and go to the series, so the 0 stored as their gap is
            // not used.
            if (std::fabs(d) >= 0.5) {
                v = (ex[a] - ex[b]) * gap[a + b * k];
            } else {
                // phi gets a negative or zero argument in both cases: d < 0 means that lambda_b is
                // the larger, so its exponential is factored out and phi takes d, otherwise ex[a]
                // is factored out and phi takes -d.
                v = d < 0.0 ? t * ex[b] * phiSeries(d) : t * ex[a] * phiSeries(-d);
            }
            f[a + b * k] = v;
            f[b + a * k] = v;
        }
    }
}

// The same for complex eigenvalues (re, im parts apart), F not symmetric in
// general but F(a, b) = F(b, a) all the same.
void dividedDifferences(const cx* lambda, const double* exRe, const double* exIm, const cx* gap,
                        std::size_t k, double t, double* fRe, double* fIm) {
    for (std::size_t b = 0; b < k; ++b) {
        fRe[b + b * k] = t * exRe[b];
        fIm[b + b * k] = t * exIm[b];
        for (std::size_t a = b + 1; a < k; ++a) {
            const double dr = (lambda[a].real() - lambda[b].real()) * t;
            const double di = (lambda[a].imag() - lambda[b].imag()) * t;
            double vr, vi;
            // Compares squared moduli, 0.25 being (1/2)^2, so a square root is needed only on the
            // series path, where it selects the number of terms.
            if (dr * dr + di * di >= 0.25) {
                const double nr = exRe[a] - exRe[b], ni = exIm[a] - exIm[b];
                const cx g = gap[a + b * k];
                vr = nr * g.real() - ni * g.imag();
                vi = nr * g.imag() + ni * g.real();
            } else {
                // t e^{x} phi(y - x), x the exponent of larger real part.
                const bool aFirst = dr >= 0.0;
                const std::size_t x = aFirst ? a : b;
                const double yr = aFirst ? -dr : dr, yi = aFirst ? -di : di;
                const int last = phiTerms(std::sqrt(dr * dr + di * di));
                double pr = kPhiCoefficients[last], pi = 0.0;
                for (int n = last - 1; n >= 0; --n) {
                    // Horner's rule in real arithmetic: the coefficients are real and enter the
                    // real part alone. qr holds the new real part back until the imaginary part
                    // has been formed from the old one.
                    const double qr = pr * yr - pi * yi + kPhiCoefficients[n];
                    pi = pr * yi + pi * yr;
                    pr = qr;
                }
                vr = t * (exRe[x] * pr - exIm[x] * pi);
                vi = t * (exRe[x] * pi + exIm[x] * pr);
            }
            fRe[a + b * k] = fRe[b + a * k] = vr;
            fIm[a + b * k] = fIm[b + a * k] = vi;
        }
    }
}

}  // namespace

// Sizes the accumulators for the way add will work. The vector form keeps one k x k matrix per
// set, or a real and an imaginary one; otherwise g holds finished sums per parameter and dp is
// scratch for one branch's derivatives. The series form needs g for long branches and one matrix
// per degree for short ones. add has room for at most two sets.
SmallGradient gradientSum(SmallModel const& model, std::size_t nSets) {
    SmallGradient sum;
    sum.model = &model;
    sum.nSets = nSets;
    const std::size_t k = model.k, kk = k * k;
    if (model.vectorForm) {
        const bool complex = model.form == SmallModel::Form::ComplexSpectral;
        sum.a.assign(nSets * kk * (complex ? 2 : 1), 0.0);
    } else {
        sum.g.assign(nSets * model.nParams, 0.0);
        sum.dp.resize(model.nParams * kk);
        if (model.form == SmallModel::Form::Pade) sum.a.assign(nSets * model.seriesTerms * kk, 0.0);
    }
    return sum;
}

namespace {

// expm1(lambda_a t) of eigenvalue a (its real and imaginary parts) from a
// branch's coefficients of the vector form: 0 for the eigenvalue left out,
// the coefficient of a real mode, c + i s for the first of a pair and its
// conjugate for the second.
void eigenExpm1(SmallModel const& m, const double* e, std::size_t a, double& re, double& im) {
    // Undoes the compaction made in setVectorForm: eigenvalues after the left-out one sit one slot
    // lower. With m.zero = 1, eigenvalue 3 is mode 2. For the second member of a pair, mode - 1
    // and mode hold the shared c and s.
    if (a == m.zero) {
        re = im = 0.0;
        return;
    }
    const std::size_t mode = a < m.zero ? a : a - 1;
    if (m.modeImag[mode] == 0.0) {
        re = e[mode];
        im = 0.0;
    } else if (m.pairStart[mode]) {
        re = e[mode];
        im = e[mode + 1];
    } else {
        re = e[mode - 1];
        im = -e[mode];
    }
}

}  // namespace

// Adds one branch's share of the gradient of log(u' P l) for each set of outward rows u, that is
// u' dP_i l / (u' P l). A denominator that is not positive, NaN included, makes it return false.
// The branch must have been made from the same model with the same t, since its coefficients are
// combined with factors computed from t here.
bool SmallGradient::add(double t, SmallBranch const& branch, const double* l, const double* const* u) {
    const SmallModel& md = *model;
    const std::size_t k = md.k, kk = k * k, nParams = md.nParams;
    // Branches short enough to need no squaring share the same powers of Q / norm1, so those can
    // be factored out of the sum over branches. Each branch then adds only multiples of u l', and
    // the matrix products are left to finish. Longer series branches go through the per-parameter
    // path below.
    if (md.form == SmallModel::Form::Pade && !(md.norm1 * t > kSeriesNorm)) {
        // G = sum_{a + b <= m - 1} (A'^a u) (A^b l)' / (a + b + 1)!, A = Q t,
        // added as t G / (u' P l) (see smallmodel.h).
        const double theta = md.norm1 * t;
        const std::size_t m = seriesDegree(md, theta);
        double pl[engine::kMaxStates];
        branch.message(l, k, pl);
        double inv[2];
        for (std::size_t j = 0; j < nSets; ++j) {
            double den = u[j][0] * pl[0];
            for (std::size_t s = 1; s < k; ++s) den += u[j][s] * pl[s];
            if (!(den > 0.0)) return false;
            // The factor t comes from the direction t dQ_i. The denominators of all sets are
            // checked in this loop, before the accumulators are touched.
            inv[j] = t / den;
        }
        // H_j += theta^j / (j + 1)! (t / den) u l', j = 0..m-1.
        for (std::size_t j = 0; j < nSets; ++j) {
            double r[engine::kMaxStates * engine::kMaxStates];
            for (std::size_t c = 0; c < k; ++c) {
                const double f = inv[j] * l[c];
                for (std::size_t s = 0; s < k; ++s) r[s + c * k] = u[j][s] * f;
            }
            double* h = a.data() + j * md.seriesTerms * kk;
            double power = 1.0;
            // Degree d collects the products with a + b = d, all of which carry theta^d / (d +
            // 1)!. For theta = 0.5 the first weights are 1, 0.25 and 0.25 / 6.
            for (std::size_t d = 0; d < m; ++d) {
                const double f = power * kInverseFactorial[d + 1];
                double* hd = h + d * kk;
                for (std::size_t e = 0; e < kk; ++e) hd[e] += r[e] * f;
                power *= theta;
            }
        }
        // finish starts its recursion at the highest degree that received anything, so the largest
        // m over all branches has to be remembered.
        if (m > seriesUsed) seriesUsed = m;
        return true;
    }
    // Without the vector form the derivative matrices are formed for this branch and applied to l
    // one parameter at a time. num has room for two sets of k * k parameters, which is enough
    // because each parameter owns at least one off-diagonal entry.
    if (!md.vectorForm) {
        double pl[engine::kMaxStates], dl[engine::kMaxStates];
        double num[2 * engine::kMaxStates * engine::kMaxStates];
        branch.message(l, k, pl);
        md.transitionDerivatives(t, dp.data());
        for (std::size_t i = 0; i < nParams; ++i) {
            engine::branchMessage(dp.data() + i * kk, l, k, dl);
            for (std::size_t j = 0; j < nSets; ++j) {
                double acc = u[j][0] * dl[0];
                for (std::size_t s = 1; s < k; ++s) acc += u[j][s] * dl[s];
                num[j * nParams + i] = acc;
            }
        }
        for (std::size_t j = 0; j < nSets; ++j) {
            double den = u[j][0] * pl[0];
            for (std::size_t s = 1; s < k; ++s) den += u[j][s] * pl[s];
            if (!(den > 0.0)) return false;
            for (std::size_t i = 0; i < nParams; ++i) g[j * nParams + i] += num[j * nParams + i] / den;
        }
        return true;
    }
    const double* e = branch.e;
    // In the eigenbasis u' dP_i l is the sum over (a, b) of (V' u)_a F(a, b) G_i(a, b) (V^-1 l)_b.
    // Everything except G_i is summed over branches in one k x k matrix, so the cost per branch
    // does not grow with the number of parameters.
    if (md.form == SmallModel::Form::RealSpectral) {
        const double* v = md.v.data();
        const double* vInv = md.vInv.data();
        double lt[engine::kMaxStates], em[engine::kMaxStates], ex[engine::kMaxStates];
        double h[engine::kMaxStates * engine::kMaxStates];
        for (std::size_t a = 0; a < k; ++a) {
            double acc = vInv[a] * l[0];
            for (std::size_t b = 1; b < k; ++b) acc += vInv[a + b * k] * l[b];
            lt[a] = acc;
            double im;
            eigenExpm1(md, e, a, em[a], im);
            // Recovers e^{lambda t} from the coefficient the branch already holds, which spares a
            // second exponential. The left-out eigenvalue has coefficient 0 and gets exactly 1.
            ex[a] = 1.0 + em[a];
        }
        // h(a, b) = F(a, b) (V^-1 l)(b).
        dividedDifferences(md.lambda.data(), ex, md.inverseGap.data(), k, t, h);
        for (std::size_t b = 0; b < k; ++b) {
            for (std::size_t a = 0; a < k; ++a) h[a + b * k] *= lt[b];
        }
        double ul[2];
        double ut[2][engine::kMaxStates];
        for (std::size_t j = 0; j < nSets; ++j) {
            // Builds u' P l as u' l plus the sum over modes of (V' u)_a expm1(lambda_a t) (V^-1
            // l)_a, so P itself is never needed and the identity part stays separate.
            double dot = u[j][0] * l[0];
            for (std::size_t s = 1; s < k; ++s) dot += u[j][s] * l[s];
            for (std::size_t a = 0; a < k; ++a) {
                const double* column = v + a * k;
                double acc = column[0] * u[j][0];
                for (std::size_t x = 1; x < k; ++x) acc += column[x] * u[j][x];
                ut[j][a] = acc;
                dot += acc * em[a] * lt[a];
            }
            if (!(dot > 0.0)) return false;
            ul[j] = 1.0 / dot;
        }
        // A separate loop, entered only after every set has a positive denominator, so a false
        // return above leaves the sums as they were.
        for (std::size_t j = 0; j < nSets; ++j) {
            double* aj = a.data() + j * kk;
            for (std::size_t b = 0; b < k; ++b) {
                for (std::size_t x = 0; x < k; ++x) aj[x + b * k] += ut[j][x] * ul[j] * h[x + b * k];
            }
        }
        return true;
    }
    // A complex spectrum: the same in complex arithmetic.
    const cx* v = md.cV.data();
    const cx* vInv = md.cVInv.data();
    double ltr[engine::kMaxStates], lti[engine::kMaxStates];
    double emr[engine::kMaxStates], emi[engine::kMaxStates];
    double exRe[engine::kMaxStates], exIm[engine::kMaxStates];
    double hr[engine::kMaxStates * engine::kMaxStates], hi[engine::kMaxStates * engine::kMaxStates];
    for (std::size_t a = 0; a < k; ++a) {
        // l and u are real, so real and imaginary parts are accumulated side by side in plain
        // doubles, without complex multiplications in the inner loops.
        double re = vInv[a].real() * l[0], im = vInv[a].imag() * l[0];
        for (std::size_t b = 1; b < k; ++b) {
            re += vInv[a + b * k].real() * l[b];
            im += vInv[a + b * k].imag() * l[b];
        }
        ltr[a] = re;
        lti[a] = im;
        eigenExpm1(md, e, a, emr[a], emi[a]);
        exRe[a] = 1.0 + emr[a];
        exIm[a] = emi[a];
    }
    dividedDifferences(md.cLambda.data(), exRe, exIm, md.cInverseGap.data(), k, t, hr, hi);
    for (std::size_t b = 0; b < k; ++b) {
        for (std::size_t a = 0; a < k; ++a) {
            const double fr = hr[a + b * k], fi = hi[a + b * k];
            hr[a + b * k] = fr * ltr[b] - fi * lti[b];
            hi[a + b * k] = fr * lti[b] + fi * ltr[b];
        }
    }
    double utr[2][engine::kMaxStates], uti[2][engine::kMaxStates], inv[2];
    for (std::size_t j = 0; j < nSets; ++j) {
        double dot = u[j][0] * l[0];
        for (std::size_t s = 1; s < k; ++s) dot += u[j][s] * l[s];
        for (std::size_t a = 0; a < k; ++a) {
            const cx* column = v + a * k;
            double re = column[0].real() * u[j][0], im = column[0].imag() * u[j][0];
            for (std::size_t x = 1; x < k; ++x) {
                re += column[x].real() * u[j][x];
                im += column[x].imag() * u[j][x];
            }
            utr[j][a] = re;
            uti[j][a] = im;
            // Re(ut em lt)
            const double pr = emr[a] * ltr[a] - emi[a] * lti[a];
            const double pi = emr[a] * lti[a] + emi[a] * ltr[a];
            dot += re * pr - im * pi;
        }
        if (!(dot > 0.0)) return false;
        inv[j] = 1.0 / dot;
    }
    for (std::size_t j = 0; j < nSets; ++j) {
        // Each set owns two consecutive k x k blocks, the real one first, hence the offset 2 j kk.
        // finish reads them with the same layout.
        double* ar = a.data() + 2 * j * kk;
        double* ai = ar + kk;
        for (std::size_t b = 0; b < k; ++b) {
            for (std::size_t x = 0; x < k; ++x) {
                const double wr = utr[j][x] * inv[j], wi = uti[j][x] * inv[j];
                ar[x + b * k] += wr * hr[x + b * k] - wi * hi[x + b * k];
                ai[x + b * k] += wr * hi[x + b * k] + wi * hr[x + b * k];
            }
        }
    }
    return true;
}

// Turns the accumulated sums into the gradient, writing set j's nParams values at out + j *
// nParams and overwriting what was there. The accumulators are only read.
void SmallGradient::finish(double* out) const {
    const SmallModel& md = *model;
    const std::size_t kk = md.k * md.k, nParams = md.nParams;
    if (!md.vectorForm) {
        for (std::size_t e = 0; e < g.size(); ++e) out[e] = g[e];
        // In a spectral form without the vector form every branch went into g, so the copy above
        // is the whole result. In the series form g holds the longer branches, and the shorter
        // ones are added below.
        if (md.form != SmallModel::Form::Pade) return;
        // <dQ_i, A_j>: dQ_i is 1 at the entries (x, y) of parameter i and
        // minus their count on the diagonal.
        // G = sum_d sum_{a + b = d} X^a H_d X^b, X = (Q / nu)', by Horner's
        // rule twice from the top: W_a = H_a + W_{a+1} X, V_a = W_a + X V_{a+1},
        // G = V_0.
        const std::size_t k = md.k;
        const double* qs = md.qScaled.data();
        std::vector<double> total(nSets * kk, 0.0);
        // The test on seriesUsed keeps seriesUsed - 1 from wrapping around when no short branch
        // was added; total then stays 0 and adds nothing.
        for (std::size_t j = 0; j < nSets && seriesUsed > 0; ++j) {
            const double* h = a.data() + j * md.seriesTerms * kk;
            double w[engine::kMaxStates * engine::kMaxStates], v[engine::kMaxStates * engine::kMaxStates];
            double t2[engine::kMaxStates * engine::kMaxStates];
            const double* top = h + (seriesUsed - 1) * kk;
            for (std::size_t e = 0; e < kk; ++e) w[e] = v[e] = top[e];
            // Runs from degree seriesUsed - 2 down to 0. With seriesUsed = 2 there is a single
            // pass, giving w = H_0 + H_1 X and v = H_0 + H_1 X + X H_1. w has to be updated first,
            // since the step for v uses the new w.
            for (std::size_t d = seriesUsed - 1; d-- > 0;) {
                const double* hd = h + d * kk;
                // w <- H_d + w X: (w X)(r, c) = sum_s w(r, s) Q(c, s) / nu.
                for (std::size_t c = 0; c < k; ++c) {
                    for (std::size_t r = 0; r < k; ++r) t2[r + c * k] = hd[r + c * k];
                    for (std::size_t s2 = 0; s2 < k; ++s2) {
                        const double f = qs[c + s2 * k];
                        for (std::size_t r = 0; r < k; ++r) t2[r + c * k] += w[r + s2 * k] * f;
                    }
                }
                for (std::size_t e = 0; e < kk; ++e) w[e] = t2[e];
                // v <- w + X v: (X v)(r, c) = sum_s Q(s, r) / nu v(s, c).
                for (std::size_t c = 0; c < k; ++c) {
                    for (std::size_t r = 0; r < k; ++r) {
                        const double* column = qs + r * k;
                        double acc = w[r + c * k];
                        for (std::size_t s2 = 0; s2 < k; ++s2) acc += column[s2] * v[s2 + c * k];
                        t2[r + c * k] = acc;
                    }
                }
                for (std::size_t e = 0; e < kk; ++e) v[e] = t2[e];
            }
            std::copy(v, v + kk, total.begin() + j * kk);
        }
        for (std::size_t j = 0; j < nSets; ++j) {
            const double* aj = total.data() + j * kk;
            for (std::size_t y = 0; y < k; ++y) {
                for (std::size_t x = 0; x < k; ++x) {
                    const int v = md.index[x + y * k];
                    if (x == y || v <= 0) continue;
                    // Raising rate v raises Q(x, y) and lowers Q(x, x) by the same amount, so
                    // every entry with that number adds the difference of the two sums. Entries on
                    // the diagonal or numbered 0 belong to no rate.
                    out[j * nParams + static_cast<std::size_t>(v) - 1] += aj[x + y * k] - aj[x + x * k];
                }
            }
        }
        return;
    }
    const bool complex = md.form == SmallModel::Form::ComplexSpectral;
    for (std::size_t j = 0; j < nSets; ++j) {
        for (std::size_t i = 0; i < nParams; ++i) {
            double acc = 0.0;
            if (complex) {
                const double* ar = a.data() + 2 * j * kk;
                const double* ai = ar + kk;
                const cx* gi = md.cG.data() + i * kk;
                // The real part of the entrywise complex product, summed. a and G_i must be in the
                // same eigenbasis, with the same order and scaling of the eigenvectors, as they
                // are when both come from the model's cV and cVInv.
                for (std::size_t e = 0; e < kk; ++e) acc += ar[e] * gi[e].real() - ai[e] * gi[e].imag();
            } else {
                const double* aj = a.data() + j * kk;
                const double* gi = md.g.data() + i * kk;
                for (std::size_t e = 0; e < kk; ++e) acc += aj[e] * gi[e];
            }
            out[j * nParams + i] = acc;
        }
    }
}

// The equations pi Q = 0 are linearly dependent because the rows of Q sum to 0, so one can give
// way to sum pi = 1. With Q = [-1, 1; 3, -3] the system reads -p0 + 3 p1 = 0 and p0 + p1 = 1,
// giving (0.75, 0.25).
bool SmallModel::stationary(double* pi, double* dpi) const {
    // pi Q = 0 with sum pi = 1: Q' with its last row replaced by ones.
    arma::mat a = q.t();
    a.row(k - 1).ones();
    // A chain with several closed groups of states has many stationary distributions and a
    // singular matrix here. The negated comparison also sends a NaN to false.
    if (!(arma::rcond(a) > 1e-13)) return false;
    arma::vec rhs(k, arma::fill::zeros);
    rhs(k - 1) = 1.0;
    arma::vec x;
    if (!arma::solve(x, a, rhs, arma::solve_opts::no_approx) || !x.is_finite()) return false;
    for (std::size_t s = 0; s < k; ++s) pi[s] = x(s) > 0.0 ? x(s) : 0.0;
    if (dpi == nullptr) return true;
    // d pi Q = -pi dQ_i with sum d pi = 0.
    arma::mat dq(k, k);
    for (std::size_t i = 0; i < nParams; ++i) {
        rateDerivative(i, dq.memptr());
        // Differentiating pi Q = 0 leaves the same matrix with a new right side, so a is reused.
        // The last entry is set to 0 because the sum of pi stays 1 whatever the rate. The solution
        // x is used as solved, before negative values are cut.
        arma::vec b = -(dq.t() * x);
        b(k - 1) = 0.0;
        arma::vec d;
        if (!arma::solve(d, a, b, arma::solve_opts::no_approx)) return false;
        for (std::size_t s = 0; s < k; ++s) dpi[i * k + s] = d(s);
    }
    return true;
}

namespace {

// The vector form of a spectral model (see smallmodel.h): W and W^-1 of the
// real block form, the eigenvalue nearest 0 (exactly 0 but for rounding: Q's
// rows sum to 0) left out, and the gaps between eigenvalues.  Left unset
// (the matrix is formed per branch) when a complex eigenvalue's conjugate
// does not follow it or W is not invertible.
void setVectorForm(SmallModel& m) {
    const std::size_t k = m.k;
    if (m.form == SmallModel::Form::Pade) return;
    const bool real = m.form == SmallModel::Form::RealSpectral;
    std::vector<double> re(k), im(k, 0.0);
    for (std::size_t a = 0; a < k; ++a) {
        re[a] = real ? m.lambda[a] : m.cLambda[a].real();
        im[a] = real ? 0.0 : m.cLambda[a].imag();
    }
    if (real) {
        m.inverseGap.assign(k * k, 0.0);
        for (std::size_t b = 0; b < k; ++b) {
            for (std::size_t a = 0; a < k; ++a) {
                // Equal eigenvalues keep a gap of 0 in place of a division by zero; the divided
                // differences do not read it, as their series handles a difference of 0.
                if (a != b && m.lambda[a] != m.lambda[b]) m.inverseGap[a + b * k] = 1.0 / (m.lambda[a] - m.lambda[b]);
            }
        }
    } else {
        m.cInverseGap.assign(k * k, cx(0.0, 0.0));
        for (std::size_t b = 0; b < k; ++b) {
            for (std::size_t a = 0; a < k; ++a) {
                if (a != b && m.cLambda[a] != m.cLambda[b]) {
                    m.cInverseGap[a + b * k] = 1.0 / (m.cLambda[a] - m.cLambda[b]);
                }
            }
        }
    }
    // The real eigenvalue nearest 0.
    std::size_t zero = k;
    // Only real eigenvalues qualify. Leaving out one member of a conjugate pair would break the
    // two-slot layout that message, outward and eigenExpm1 rely on.
    for (std::size_t a = 0; a < k; ++a) {
        if (im[a] == 0.0 && (zero == k || std::fabs(re[a]) < std::fabs(re[zero]))) zero = a;
    }
    if (zero == k) return;
    // W, column by column: a real eigenvector, or the real and imaginary parts
    // of the first of a pair.
    arma::mat wFull(k, k);
    std::vector<unsigned char> starts(k, 0);
    for (std::size_t a = 0; a < k;) {
        if (im[a] == 0.0) {
            for (std::size_t x = 0; x < k; ++x) wFull(x, a) = real ? m.v[x + a * k] : m.cV[x + a * k].real();
            ++a;
            continue;
        }
        // The pair layout needs the conjugate directly after its partner, and exactly equal to it.
        // Returning here leaves vectorForm unset, so modelBranch goes on forming full matrices.
        if (a + 1 >= k || m.cLambda[a + 1] != std::conj(m.cLambda[a])) return;
        for (std::size_t x = 0; x < k; ++x) {
            wFull(x, a) = m.cV[x + a * k].real();
            wFull(x, a + 1) = m.cV[x + a * k].imag();
        }
        starts[a] = 1;
        a += 2;
    }
    arma::mat wInvFull;
    // The fields that describe the modes are written only after this inverse has succeeded, and
    // vectorForm is set last, so an early return does not leave a half-built vector form in use.
    if (!arma::inv(wInvFull, wFull) || !wInvFull.is_finite()) return;
    m.zero = zero;
    m.modes = k - 1;
    m.w.resize(k * m.modes);
    m.wInv.resize(m.modes * k);
    m.modeReal.resize(m.modes);
    m.modeImag.resize(m.modes);
    m.pairStart.resize(m.modes);
    std::size_t mode = 0;
    // Drops the column of W and the row of W^-1 that belong to the left-out eigenvalue and closes
    // the gap. With k = 4 and zero = 1, eigenvalues 0, 2 and 3 become modes 0, 1 and 2. Pairs stay
    // adjacent because the left-out eigenvalue is real. wInv is stored with stride modes, not k.
    for (std::size_t a = 0; a < k; ++a) {
        if (a == zero) continue;
        for (std::size_t x = 0; x < k; ++x) m.w[x + mode * k] = wFull(x, a);
        for (std::size_t y = 0; y < k; ++y) m.wInv[mode + y * m.modes] = wInvFull(a, y);
        m.modeReal[mode] = re[a];
        m.modeImag[mode] = im[a];
        m.pairStart[mode] = starts[a];
        ++mode;
    }
    m.vectorForm = true;
}

}  // namespace

// Validates the index matrix and rates, fills Q, then tries the eigenbasis and falls back on the
// series. The order matters: rateDerivative needs index and k, the matrices G_i need
// rateDerivative, and setVectorForm needs the form and its eigenvectors. Bad input ends in fail
// with a message numbering rows, columns and rates from 1.
SmallModel makeSmallModel(const int* index, std::size_t k, const double* rates,
                          std::size_t nRates) {
    // The upper limit protects the stack arrays of kMaxStates squared entries used throughout; the
    // lower one ensures p = k - 1 >= 1 in the series degrees and at least one mode.
    if (k < 2 || k > engine::kMaxStates) {
        fail("the index matrix must have 2 to " + std::to_string(engine::kMaxStates) +
             " rows and columns; it has " + std::to_string(k));
    }
    SmallModel m;
    m.k = k;
    m.index.assign(k * k, 0);
    int largest = 0;
    for (std::size_t y = 0; y < k; ++y) {
        for (std::size_t x = 0; x < k; ++x) {
            if (x == y) continue;
            const int v = index[x + y * k];
            // NA is tested before the sign so that it means no change, whatever its integer value
            // is. Diagonal entries are skipped before this, so their content is ignored.
            if (v == morvathen::kNaInteger || v == 0) continue;
            if (v < 0) {
                fail("index[" + std::to_string(x + 1) + ", " + std::to_string(y + 1) + "] is " +
                     std::to_string(v) + "; entries are 0 or NA (no change) or the number of a "
                     "free rate, 1, 2, ...");
            }
            m.index[x + y * k] = v;
            if (v > largest) largest = v;
        }
    }
    // The number of parameters is the largest entry, so gaps have to be caught separately: entries
    // 1 and 3 give nParams = 3, and the loop below then fails for rate 2. An index without
    // positive entries gives 0 parameters and Q = 0.
    m.nParams = static_cast<std::size_t>(largest);
    if (nRates != m.nParams) {
        fail("the index matrix has " + std::to_string(m.nParams) + " free rates; " +
             std::to_string(nRates) + " rates were given");
    }
    std::vector<char> used(m.nParams, 0);
    for (int v : m.index) {
        if (v > 0) used[static_cast<std::size_t>(v) - 1] = 1;
    }
    for (std::size_t i = 0; i < m.nParams; ++i) {
        if (!used[i]) {
            fail("rate " + std::to_string(i + 1) + " has no entry in the index matrix; number the "
                 "free rates 1, 2, ... without gaps");
        }
        if (!std::isfinite(rates[i]) || rates[i] < 0.0) {
            fail("rate " + std::to_string(i + 1) + " is " + morvathen::format("%g", rates[i]) +
                 "; rates must be finite and >= 0");
        }
    }
    m.rates.assign(rates, rates + m.nParams);
    m.q.zeros(k, k);
    for (std::size_t y = 0; y < k; ++y) {
        for (std::size_t x = 0; x < k; ++x) {
            const int v = m.index[x + y * k];
            if (v > 0) {
                m.q(x, y) = m.rates[static_cast<std::size_t>(v) - 1];
                // The diagonal is built up as minus the sum of the row's rates, which makes every
                // row sum to 0 and so gives Q the eigenvalue 0 that setVectorForm leaves out.
                m.q(x, x) -= m.q(x, y);
            }
        }
    }

    // The spectral form where the eigenvectors are well conditioned.
    arma::cx_vec values;
    arma::cx_mat vectors;
    // Infinity stands until both the eigenvalues and the inverse have been found, so a failed or
    // defective decomposition fails the test below and no spectral form is chosen.
    m.condition = std::numeric_limits<double>::infinity();
    if (arma::eig_gen(values, vectors, m.q)) {
        arma::cx_mat inverse;
        if (arma::inv(inverse, vectors) && inverse.is_finite()) {
            m.condition = arma::norm(vectors, 1) * arma::norm(inverse, 1);
        }
        if (m.condition <= kSpectralCondition) {
            const std::size_t kk = k * k;
            bool real = true;
            for (std::size_t i = 0; i < k; ++i) real = real && values(i).imag() == 0.0;
            arma::mat dq(k, k);
            const arma::mat vr = arma::real(vectors);
            arma::mat vi;
            // With real eigenvalues the real parts of the eigenvectors are inverted and tested
            // again by themselves, because that is the pair actually stored. If this test fails
            // the second branch is not taken either, as it asks for a complex spectrum.
            if (real && arma::inv(vi, vr) && vi.is_finite() &&
                arma::norm(vr, 1) * arma::norm(vi, 1) <= kSpectralCondition) {
                m.form = SmallModel::Form::RealSpectral;
                m.lambda.resize(k);
                for (std::size_t i = 0; i < k; ++i) m.lambda[i] = values(i).real();
                m.v.assign(vr.begin(), vr.end());
                m.vInv.assign(vi.begin(), vi.end());
                m.g.resize(m.nParams * kk);
                for (std::size_t i = 0; i < m.nParams; ++i) {
                    m.rateDerivative(i, dq.memptr());
                    // dQ_i in the eigenbasis does not depend on the branch length, so it is formed
                    // once here and used for all branches by transitionDerivatives and finish.
                    const arma::mat gi = vi * dq * vr;
                    std::copy(gi.begin(), gi.end(), m.g.begin() + i * kk);
                }
            } else if (!real) {
                m.form = SmallModel::Form::ComplexSpectral;
                m.cLambda.assign(values.begin(), values.end());
                m.cV.assign(vectors.begin(), vectors.end());
                m.cVInv.assign(inverse.begin(), inverse.end());
                m.cG.resize(m.nParams * kk);
                for (std::size_t i = 0; i < m.nParams; ++i) {
                    m.rateDerivative(i, dq.memptr());
                    const arma::cx_mat gi = inverse * arma::cx_mat(dq, arma::mat(k, k, arma::fill::zeros)) * vectors;
                    std::copy(gi.begin(), gi.end(), m.cG.begin() + i * kk);
                }
            }
        }
    }
    // Must come after the form and eigenvectors are set. It returns at once for the series form,
    // whose tables are made next.
    setVectorForm(m);
    if (m.form == SmallModel::Form::Pade) {
        // The series form: Q / |Q|_1 and its powers over j!.
        const std::size_t kk = k * k;
        for (std::size_t y = 0; y < k; ++y) {
            double col = 0.0;
            for (std::size_t x = 0; x < k; ++x) col += std::fabs(m.q(x, y));
            m.norm1 = std::max(m.norm1, col);
        }
        m.qScaled.assign(kk, 0.0);
        // With all rates 0 the norm is 0, and qScaled stays 0 without a division; theta is then 0
        // for every branch and P is the identity.
        if (m.norm1 > 0.0) {
            for (std::size_t e = 0; e < kk; ++e) m.qScaled[e] = m.q.memptr()[e] / m.norm1;
        }
        m.seriesTerms = seriesDegree(kSeriesNorm, k, kMaxSeriesTerms);
        // The largest theta each degree serves: theta^{m+1-p} <= 2^-54 (m+1)! / p!,
        // p = k - 1 (none below m + 1 = p + 1), kept a rounding inside.
        const std::size_t p = k - 1;
        m.seriesFirst = p > 1 ? p - 1 : 1;
        m.seriesReach.assign(m.seriesTerms + 1, 0.0);
        // Solves the stopping rule of seriesDegree for theta, degree by degree. For k = 2, degree
        // 9 reaches about 0.084 and degree 10 about 0.136, so theta = 0.1 uses 10 terms. Degrees
        // with d + 1 <= p would give a zero or negative root index and keep reach 0, so a positive
        // theta steps past them.
        for (std::size_t d = 1; d <= m.seriesTerms; ++d) {
            if (d + 1 <= p) continue;
            const double reach = std::pow(std::ldexp(kInverseFactorial[p], -54) / kInverseFactorial[d + 1],
                                          1.0 / static_cast<double>(d + 1 - p));
            m.seriesReach[d] = reach * (1.0 - 1e-12);
        }
        // The last degree was chosen for theta = kSeriesNorm, so its reach is set to that bound
        // exactly; the lookup then ends within the table for every scaled theta.
        m.seriesReach[m.seriesTerms] = kSeriesNorm;
        m.series.assign(m.seriesTerms * kk, 0.0);
        std::copy(m.qScaled.begin(), m.qScaled.end(), m.series.begin());
        // Block j - 1 becomes (Q / norm1)^j / j! from the block before it, times Q / norm1 and
        // divided by j. The blocks start at 0 because the products are added into them. Scaling by
        // the norm keeps each block's 1-norm within 1 / j! up to rounding, so the powers cannot
        // overflow.
        for (std::size_t j = 2; j <= m.seriesTerms; ++j) {
            const double* prev = m.series.data() + (j - 2) * kk;
            double* next = m.series.data() + (j - 1) * kk;
            for (std::size_t y = 0; y < k; ++y) {
                for (std::size_t c = 0; c < k; ++c) {
                    const double f = m.qScaled[c + y * k] / static_cast<double>(j);
                    for (std::size_t x = 0; x < k; ++x) next[x + y * k] += prev[x + c * k] * f;
                }
            }
        }
    }
    return m;
}
