/*
 * Computes exp(A) - I, and on request its derivatives in m directions, for small column-major
 * matrices. The main routine checks its input, scales A until the Pade step is accurate, solves
 * one linear system for X, reuses the same LU factors for the derivatives and then undoes the
 * scaling by repeated squaring. The helpers before it are plain dense kernels on packed n x n
 * arrays. The Armadillo wrapper checks shape and finiteness and passes its memory straight on.
 */
#include "models/matrixexp.h"

#include <cmath>

namespace {

// Work arrays are sized for the largest order, 16 * 16 = 256 doubles, but are filled with stride
// n, so an n x n matrix occupies the first n * n entries.
constexpr std::size_t kSquare = kMaxExpOrder * kMaxExpOrder;

// c = a b, n x n column-major.
void multiply(const double* a, const double* b, std::size_t n, double* c) {
    // Column j of c is cleared before a and b are read for it, so c must not overlap either input.
    for (std::size_t j = 0; j < n; ++j) {
        double* cj = c + j * n;
        for (std::size_t x = 0; x < n; ++x) cj[x] = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double bij = b[i + j * n];
            const double* ai = a + i * n;
            for (std::size_t x = 0; x < n; ++x) cj[x] += ai[x] * bij;
        }
    }
}

// c = a b + d e.
void multiplyAdd(const double* a, const double* b, const double* d, const double* e, std::size_t n,
                 double* c) {
    // The second product goes to a temporary because multiply overwrites its target. c is already
    // written when d and e are read, so it must be distinct from all four inputs.
    double t[kSquare];
    multiply(a, b, n, c);
    multiply(d, e, n, t);
    for (std::size_t i = 0; i < n * n; ++i) c[i] += t[i];
}

// LU factors of d in place, with partial pivoting; false when singular.
bool factor(double* d, std::size_t n, std::size_t* pivot) {
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t p = c;
        double best = std::fabs(d[c + c * n]);
        for (std::size_t r = c + 1; r < n; ++r) {
            const double v = std::fabs(d[r + c * n]);
            if (v > best) {
                best = v;
                p = r;
            }
        }
        // Written as a negated comparison so that a NaN pivot counts as singular as well as a zero
        // one.
        if (!(best > 0.0)) return false;
        pivot[c] = p;
        if (p != c) {
            // Whole rows are swapped, including the multipliers already stored to the left of
            // column c, which lets solve apply all swaps first and eliminate afterwards.
            for (std::size_t j = 0; j < n; ++j) {
                const double t = d[c + j * n];
                d[c + j * n] = d[p + j * n];
                d[p + j * n] = t;
            }
        }
        const double inverse = 1.0 / d[c + c * n];
        for (std::size_t r = c + 1; r < n; ++r) d[r + c * n] *= inverse;
        for (std::size_t j = c + 1; j < n; ++j) {
            const double f = d[c + j * n];
            if (f == 0.0) continue;
            for (std::size_t r = c + 1; r < n; ++r) d[r + j * n] -= d[r + c * n] * f;
        }
    }
    return true;
}

// b = d^-1 b (n x n) from the factors of d.
void solve(const double* lu, const std::size_t* pivot, std::size_t n, double* b) {
    for (std::size_t j = 0; j < n; ++j) {
        double* col = b + j * n;
        for (std::size_t c = 0; c < n; ++c) {
            if (pivot[c] != c) {
                const double t = col[c];
                col[c] = col[pivot[c]];
                col[pivot[c]] = t;
            }
        }
        for (std::size_t c = 0; c < n; ++c) {
            const double v = col[c];
            if (v == 0.0) continue;
            for (std::size_t r = c + 1; r < n; ++r) col[r] -= lu[r + c * n] * v;
        }
        for (std::size_t c = n; c-- > 0;) {
            col[c] /= lu[c + c * n];
            const double v = col[c];
            if (v == 0.0) continue;
            for (std::size_t r = 0; r < c; ++r) col[r] -= lu[r + c * n] * v;
        }
    }
}

}  // namespace

void expMinusIdentityInto(const double* a, std::size_t n, double* x, const double* e, std::size_t m,
                          double* dx) {
    if (n == 0 || n > kMaxExpOrder) morvathen::fail("the matrix exponential takes 1 to 16 rows");
    const std::size_t nn = n * n;
    double norm = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        double col = 0.0;
        for (std::size_t i = 0; i < n; ++i) col += std::fabs(a[i + j * n]);
        if (!std::isfinite(col)) morvathen::fail("the matrix exponential needs finite entries");
        norm = col > norm ? col : norm;
    }
    for (std::size_t i = 0; i < m * nn; ++i) {
        if (!std::isfinite(e[i])) morvathen::fail("the matrix exponential needs finite entries");
    }
    // The smallest s >= 0 with norm 2^-s <= 1/2.
    int s = 0;
    // frexp puts norm in [2^(ex-1), 2^ex), so s = ex + 1 brings it into [1/4, 1/2). For a norm of
    // 100, ex is 7, s is 8 and the scaled norm is 100 / 256, about 0.39.
    if (norm > 0.5) {
        int ex = 0;
        std::frexp(norm, &ex);  // norm < 2^ex
        s = ex + 1;
    }
    const double scale = std::ldexp(1.0, -s);
    // The (6, 6) Pade coefficients (6! (12 - j)!) / (12! j! (6 - j)!).
    const double c1 = 1.0 / 2.0, c2 = 5.0 / 44.0, c3 = 1.0 / 66.0, c4 = 1.0 / 792.0,
                 c5 = 1.0 / 15840.0, c6 = 1.0 / 665280.0;
    double a1[kSquare], a2[kSquare], a4[kSquare], a6[kSquare], w[kSquare], u[kSquare], d[kSquare];
    for (std::size_t i = 0; i < nn; ++i) a1[i] = scale * a[i];
    multiply(a1, a1, n, a2);
    multiply(a2, a2, n, a4);
    multiply(a2, a4, n, a6);
    for (std::size_t i = 0; i < nn; ++i) w[i] = c3 * a2[i] + c5 * a4[i];
    for (std::size_t i = 0; i < n; ++i) w[i + i * n] += c1;
    multiply(a1, w, n, u);
    for (std::size_t i = 0; i < nn; ++i) d[i] = c2 * a2[i] + c4 * a4[i] + c6 * a6[i] - u[i];
    for (std::size_t i = 0; i < n; ++i) d[i + i * n] += 1.0;
    std::size_t pivot[kMaxExpOrder];
    if (!factor(d, n, pivot)) morvathen::fail("the matrix exponential failed (a singular Pade denominator)");
    for (std::size_t i = 0; i < nn; ++i) x[i] = 2.0 * u[i];
    solve(d, pivot, n, x);

    // The derivatives are taken here, before the squaring loop, since their formula needs the X of
    // the scaled matrix. Copying the direction into e1 first is what allows e and dx to be the
    // same memory.
    for (std::size_t j = 0; j < m; ++j) {
        double e1[kSquare], d2[kSquare], d4[kSquare], d6[kSquare], du[kSquare], t[kSquare];
        for (std::size_t i = 0; i < nn; ++i) e1[i] = scale * e[j * nn + i];
        multiplyAdd(a1, e1, e1, a1, n, d2);
        multiplyAdd(a2, d2, d2, a2, n, d4);
        multiplyAdd(a2, d4, d2, a4, n, d6);
        // dU = E W + A dW, dW = c3 dA2 + c5 dA4 (kept in t).
        for (std::size_t i = 0; i < nn; ++i) t[i] = c3 * d2[i] + c5 * d4[i];
        multiplyAdd(e1, w, a1, t, n, du);
        // R = 2 dU - (dV - dU) X.
        for (std::size_t i = 0; i < nn; ++i) t[i] = c2 * d2[i] + c4 * d4[i] + c6 * d6[i] - du[i];
        double* out = dx + j * nn;
        // d6 has already gone into t, so its storage is reused for the product (dV - dU) X.
        multiply(t, x, n, d6);
        for (std::size_t i = 0; i < nn; ++i) out[i] = 2.0 * du[i] - d6[i];
        solve(d, pivot, n, out);
    }
    // Squaring: X -> 2 X + X X, dX -> 2 dX + dX X + X dX.
    double t[kSquare];
    for (int step = 0; step < s; ++step) {
        // Each derivative is advanced before x, because its rule uses the X of the step before;
        // squaring x first would pair it with the wrong matrix.
        for (std::size_t j = 0; j < m; ++j) {
            double* out = dx + j * nn;
            multiplyAdd(out, x, x, out, n, t);
            for (std::size_t i = 0; i < nn; ++i) out[i] = 2.0 * out[i] + t[i];
        }
        multiply(x, x, n, t);
        for (std::size_t i = 0; i < nn; ++i) x[i] = 2.0 * x[i] + t[i];
    }
}

arma::mat expMinusIdentity(arma::mat const& a) {
    if (a.n_rows != a.n_cols) morvathen::fail("the matrix exponential needs a square matrix");
    if (!a.is_finite()) morvathen::fail("the matrix exponential needs finite entries");
    arma::mat x(a.n_rows, a.n_cols);
    expMinusIdentityInto(a.memptr(), a.n_rows, x.memptr());
    return x;
}
