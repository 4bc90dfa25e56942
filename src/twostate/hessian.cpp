#include "twostate/hessian.h"

#include <cmath>
#include <limits>
#include <vector>

#include "twostate/chain.h"
#include "twostate/rescale.h"

using morvathen::fail;

namespace {

// Six values per state: L and its derivatives in a, b, aa, ab, bb.
constexpr int kD = 6;
constexpr int kNode = 2 * kD;

inline std::size_t nodeAt(int v, std::size_t nNodes) {
    if (v < 1 || static_cast<std::size_t>(v) > nNodes) {
        fail("node number out of range in the edge matrix");
    }
    return static_cast<std::size_t>(v) - 1u;
}

// The Taylor coefficients at 0 of phi1(z) = (1 - e^-z) / z, phi1'(z) and phi1''(z):
//   phi1(z) = sum_{n >= 0} (-1)^n z^n / (n + 1)!,
//   phi1'(z) = sum_{n >= 1} n (-1)^n z^(n - 1) / (n + 1)!,
//   phi1''(z) = sum_{n >= 2} n (n - 1) (-1)^n z^(n - 2) / (n + 1)!;
// 17 terms leave less than 1e-17 of each below z = 1/2.
constexpr int kTerms = 17;
constexpr double kPhi0[kTerms] = {
    1.0, -0.5, 0.16666666666666666, -0.041666666666666664,
    0.008333333333333333, -0.001388888888888889, 0.0001984126984126984, -2.48015873015873e-05,
    2.7557319223985893e-06, -2.755731922398589e-07, 2.505210838544172e-08, -2.08767569878681e-09,
    1.6059043836821613e-10, -1.1470745597729725e-11, 7.647163731819816e-13, -4.779477332387385e-14,
    2.8114572543455206e-15};
constexpr double kPhi1[kTerms] = {
    -0.5, 0.33333333333333331, -0.125, 0.033333333333333333,
    -0.0069444444444444441, 0.0011904761904761906, -0.00017361111111111112, 2.2045855379188714e-05,
    -2.4801587301587302e-06, 2.5052108385441718e-07, -2.296443268665491e-08, 1.9270852604185937e-09,
    -1.4911969277048643e-10, 1.0706029224547743e-11, -7.1692159985810778e-13, 4.498331606952833e-14,
    -2.6552651846596585e-15};
constexpr double kPhi2[kTerms] = {
    0.33333333333333331, -0.25, 0.10000000000000001, -0.027777777777777776,
    0.0059523809523809521, -0.0010416666666666667, 0.00015432098765432098, -1.9841269841269841e-05,
    2.2546897546897547e-06, -2.296443268665491e-07, 2.1197937864604532e-08, -1.789436313245837e-09,
    1.3917837991912066e-10, -1.0036902398013508e-11, 6.7474974104292501e-13, -4.2484242954554536e-14,
    2.5155143854670448e-15};

// The number of the coefficients above that leave less than 1e-17 of
// phi1, phi1' and phi1'' at z (the first neglected terms, z^n / (n + 1)! and
// z^n (n + 1) / (n + 2)!, below that on each range): most branches are
// short, and need few.
inline int termsFor(double z) {
    if (z < 1e-3) return 5;
    if (z < 0.02) return 7;
    if (z < 0.125) return 10;
    return kTerms;
}

// For z = s t: e = e^-z, em = 1 - e^-z, u = t phi1(z), u1 = t^2 phi1'(z)
// and u2 = t^3 phi1''(z).  Below z = 1/2 from the three series (em = z
// phi1(z), with no cancellation), above from exp and the closed forms
// (1/s, 1/s^2, 1/s^3 given).
inline void branchTerms(double t, double z, double inv1, double inv2, double inv3, double& e,
                        double& em, double& u, double& u1, double& u2) {
    if (z < 0.5) {
        const int n0 = termsFor(z);
        double p0 = kPhi0[n0 - 1], p1 = kPhi1[n0 - 1], p2 = kPhi2[n0 - 1];
        for (int n = n0 - 2; n >= 0; --n) {
            p0 = p0 * z + kPhi0[n];
            p1 = p1 * z + kPhi1[n];
            p2 = p2 * z + kPhi2[n];
        }
        em = z * p0;
        e = 1.0 - em;
        u = t * p0;
        const double t2 = t * t;
        u1 = t2 * p1;
        u2 = t2 * t * p2;
        return;
    }
    // (e^-z is 0 in double precision above 746: exp's underflow path, which
    // also sets errno, is slow, and saturated rates take it on most branches)
    e = z < 746.0 ? std::exp(-z) : 0.0;
    em = 1.0 - e;
    u = em * inv1;
    u1 = (e * (1.0 + z) - 1.0) * inv2;
    u2 = (2.0 - e * (z * z + 2.0 * z + 2.0)) * inv3;
}

// The two likelihoods of tip i (0-based): its state's indicator, (1, 1) when
// unknown, or its weights.
inline void tipValues(TipData const& tips, std::size_t i, std::size_t nTips, double& l0,
                      double& l1) {
    if (tips.weights != nullptr) {
        l0 = tips.weights[i];
        l1 = tips.weights[i + nTips];
        return;
    }
    const int st = tips.states[i];
    if (st == -1) {
        l0 = l1 = 1.0;
    } else if (st == 0 || st == 1) {
        l0 = st == 0 ? 1.0 : 0.0;
        l1 = st == 1 ? 1.0 : 0.0;
    } else {
        fail("tip states must be 0, 1 or -1 (unknown)");
    }
}

// Multiplies all twelve values by the power of two that brings the larger
// likelihood into [0.5, 1) when it is below the threshold.
inline void rescaleNode(double* v, long& scaleExponent) {
    const double m = v[0] > v[kD] ? v[0] : v[kD];
    if (!(m > 0.0) || !(m < twostate::kRescaleBelow)) return;
    int e = 0;
    std::frexp(m, &e);
    for (int i = 0; i < kNode; ++i) v[i] = std::ldexp(v[i], -e);
    scaleExponent -= e;
}

}  // namespace

LogLikCurvature twoStateLogLikHessian(TreeArrays const& tree, TipData const& tips,
                                      double rate0to1, double rate1to0, RootChoice const& root) {
    std::vector<double> work;
    return twoStateLogLikHessian(tree, tips, rate0to1, rate1to0, root, work);
}

LogLikCurvature twoStateLogLikHessian(TreeArrays const& tree, TipData const& tips,
                                      double rate0to1, double rate1to0, RootChoice const& root,
                                      std::vector<double>& work) {
    const std::size_t nTips = tree.nTips;
    const std::size_t nEdges = tree.nEdges;
    if (nTips < 2 || nEdges != 2 * nTips - 2) fail("the edge matrix does not fit the tips");
    const std::size_t nNodes = nTips + nEdges / 2;
    const double a = rate0to1, b = rate1to0, s = a + b;
    const double inv1 = 1.0 / s, inv2 = inv1 * inv1, inv3 = inv2 * inv1;

    // The six values per state of the inner nodes (node nTips + i in rows
    // i), each written before it is read; a tip's values are its two
    // likelihoods with derivatives 0, read where they are used.
    if (work.size() < kNode * (nNodes - nTips)) work.resize(kNode * (nNodes - nTips));
    double* table = work.data();
    long scaleExponent = 0;
    for (std::size_t r = 0; r < nEdges; r += 2) {
        const std::size_t p = nodeAt(tree.parent[r], nNodes);
        if (p < nTips) fail("a tip is a parent in the edge matrix");
        double m[2][kNode];
        for (std::size_t j = 0; j < 2; ++j) {
            const std::size_t c = nodeAt(tree.child[r + j], nNodes);
            const double t = tree.lengths[r + j];
            // P = pi + (I - pi) e^-z, its changes a u and b u: a series
            // or one exp per branch.
            const double z = s * t;
            double e, em, u, u1, u2;
            branchTerms(t, z, inv1, inv2, inv3, e, em, u, u1, u2);
            const double P[4] = {(e * a + b) * inv1, b * u, a * u, (e * b + a) * inv1};
            // Derivatives of P01 (A) and P10 (B): a, b, aa, ab, bb.
            const double A[5] = {u + a * u1, a * u1, 2.0 * u1 + a * u2, u1 + a * u2, a * u2};
            const double B[5] = {b * u1, u + b * u1, b * u2, u1 + b * u2, 2.0 * u1 + b * u2};
            double* m0 = m[j];
            double* m1 = m[j] + kD;
            const double p00 = P[0], p10 = P[1], p01 = P[2], p11 = P[3];
            if (c < nTips) {
                // A tip: no derivatives below the branch.
                double l0, l1;
                tipValues(tips, c, nTips, l0, l1);
                const double D0 = l1 - l0;
                m0[0] = p00 * l0 + p01 * l1;
                m1[0] = p10 * l0 + p11 * l1;
                for (int d = 1; d < kD; ++d) {
                    m0[d] = A[d - 1] * D0;
                    m1[d] = -B[d - 1] * D0;
                }
                rescaleNode(m[j], scaleExponent);
                continue;
            }
            const double* L = table + kNode * (c - nTips);
            // D = L1 - L0 and its derivatives.
            double D[kD];
            for (int d = 0; d < kD; ++d) D[d] = L[kD + d] - L[d];
            for (int d = 0; d < kD; ++d) {
                m0[d] = p00 * L[d] + p01 * L[kD + d];
                m1[d] = p10 * L[d] + p11 * L[kD + d];
            }
            // First-order terms of P: dP01 multiplies D in m0, -dP10 in m1.
            m0[1] += A[0] * D[0];
            m0[2] += A[1] * D[0];
            m1[1] -= B[0] * D[0];
            m1[2] -= B[1] * D[0];
            m0[3] += A[2] * D[0] + 2.0 * A[0] * D[1];
            m0[4] += A[3] * D[0] + A[0] * D[2] + A[1] * D[1];
            m0[5] += A[4] * D[0] + 2.0 * A[1] * D[2];
            m1[3] -= B[2] * D[0] + 2.0 * B[0] * D[1];
            m1[4] -= B[3] * D[0] + B[0] * D[2] + B[1] * D[1];
            m1[5] -= B[4] * D[0] + 2.0 * B[1] * D[2];
            rescaleNode(m[j], scaleExponent);
        }
        double* out = table + kNode * (p - nTips);
        for (int st = 0; st < 2; ++st) {
            const double* x = m[0] + kD * st;
            const double* y = m[1] + kD * st;
            double* o = out + kD * st;
            o[0] = x[0] * y[0];
            o[1] = x[1] * y[0] + x[0] * y[1];
            o[2] = x[2] * y[0] + x[0] * y[2];
            o[3] = x[3] * y[0] + 2.0 * x[1] * y[1] + x[0] * y[3];
            o[4] = x[4] * y[0] + x[1] * y[2] + x[2] * y[1] + x[0] * y[4];
            o[5] = x[5] * y[0] + 2.0 * x[2] * y[2] + x[0] * y[5];
        }
        rescaleNode(out, scaleExponent);
    }

    LogLikCurvature res;
    const double* R = table;
    const double* R0 = R;
    const double* R1 = R + kD;
    const double rootSum = R0[0] + R1[0];
    res.rootLikelihood[0] = R0[0] / rootSum;
    res.rootLikelihood[1] = R1[0] / rootSum;
    // log W and its derivatives: value, (a, b), (aa, ab, bb).
    double lw, g[2], h[3];
    auto logOf = [](const double* W, double& value, double* grad, double* hess) {
        value = std::log(W[0]);
        grad[0] = W[1] / W[0];
        grad[1] = W[2] / W[0];
        hess[0] = W[3] / W[0] - grad[0] * grad[0];
        hess[1] = W[4] / W[0] - grad[0] * grad[1];
        hess[2] = W[5] / W[0] - grad[1] * grad[1];
    };
    bool positive;
    if (root.kind == RootWeighting::Conditional) {
        // log W = log sum L^2 - log sum L.
        double Q[kD], S[kD];
        for (int d = 0; d < kD; ++d) S[d] = R0[d] + R1[d];
        Q[0] = R0[0] * R0[0] + R1[0] * R1[0];
        Q[1] = 2.0 * (R0[0] * R0[1] + R1[0] * R1[1]);
        Q[2] = 2.0 * (R0[0] * R0[2] + R1[0] * R1[2]);
        Q[3] = 2.0 * (R0[1] * R0[1] + R0[0] * R0[3] + R1[1] * R1[1] + R1[0] * R1[3]);
        Q[4] = 2.0 * (R0[1] * R0[2] + R0[0] * R0[4] + R1[1] * R1[2] + R1[0] * R1[4]);
        Q[5] = 2.0 * (R0[2] * R0[2] + R0[0] * R0[5] + R1[2] * R1[2] + R1[0] * R1[5]);
        positive = S[0] > 0.0 && Q[0] > 0.0;
        double lq, gq[2], hq[3], ls, gs[2], hs[3];
        logOf(Q, lq, gq, hq);
        logOf(S, ls, gs, hs);
        lw = lq - ls;
        for (int i = 0; i < 2; ++i) g[i] = gq[i] - gs[i];
        for (int i = 0; i < 3; ++i) h[i] = hq[i] - hs[i];
    } else {
        // Root weights and their derivatives (a, b, aa, ab, bb) for state 1;
        // those of state 0 are their negatives (constant weights: all 0).
        double w0 = root.weights[0], w1 = root.weights[1];
        double dw[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
        if (root.kind == RootWeighting::Stationary) {
            w0 = b / s;
            w1 = a / s;
            const double s2 = s * s, s3 = s2 * s;
            dw[0] = b / s2;
            dw[1] = -a / s2;
            dw[2] = -2.0 * b / s3;
            dw[3] = (a - b) / s3;
            dw[4] = 2.0 * a / s3;
        }
        double W[kD];
        W[0] = w0 * R0[0] + w1 * R1[0];
        for (int d = 1; d < kD; ++d) W[d] = w0 * R0[d] + w1 * R1[d];
        const double Dr[3] = {R1[0] - R0[0], R1[1] - R0[1], R1[2] - R0[2]};
        W[1] += dw[0] * Dr[0];
        W[2] += dw[1] * Dr[0];
        W[3] += dw[2] * Dr[0] + 2.0 * dw[0] * Dr[1];
        W[4] += dw[3] * Dr[0] + dw[0] * Dr[2] + dw[1] * Dr[1];
        W[5] += dw[4] * Dr[0] + 2.0 * dw[1] * Dr[2];
        positive = W[0] > 0.0;
        logOf(W, lw, g, h);
    }
    res.logLik = positive ? lw - static_cast<double>(scaleExponent) * M_LN2
                          : -std::numeric_limits<double>::infinity();
    if (!positive || !std::isfinite(res.logLik)) {
        res.gradient[0] = res.gradient[1] = NAN;
        res.hessian[0][0] = res.hessian[0][1] = res.hessian[1][0] = res.hessian[1][1] = NAN;
        return res;
    }
    res.gradient[0] = g[0];
    res.gradient[1] = g[1];
    res.hessian[0][0] = h[0];
    res.hessian[0][1] = res.hessian[1][0] = h[1];
    res.hessian[1][1] = h[2];
    return res;
}

void toLogRates(LogLikCurvature const& c, double rate0to1, double rate1to0, double gradient[2],
                double hessian[2][2]) {
    const double r[2] = {rate0to1, rate1to0};
    for (int i = 0; i < 2; ++i) {
        gradient[i] = r[i] * c.gradient[i];
        for (int j = 0; j < 2; ++j) hessian[i][j] = r[i] * r[j] * c.hessian[i][j];
        hessian[i][i] += gradient[i];
    }
}
