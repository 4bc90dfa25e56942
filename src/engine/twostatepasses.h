// The two-state chain's pass up with the derivatives of the inside
// likelihoods in the chain's two parameters carried along (forward mode): the
// likelihood and its gradient in one pass, no pass down and no memory of the
// branches' messages.
//
// Layout and accessors as in engine/passes.h.  The table holds six values per
// node, node v at table + 6 v:
//   L_v(0), L_v(1), dL_v(0)/da, dL_v(1)/da, dL_v(0)/db, dL_v(1)/db;
// the tips' first two values are set by the caller (their derivatives are 0
// and never read); the internal nodes' six are written.  For a row from p to
// child c with P, dP/da, dP/db (the branch accessor's record, see below):
//   m       = P L_c,
//   dm/da   = P dL_c/da + dP/da L_c,    dm/db = P dL_c/db + dP/db L_c,
//   L_p     = m_1 m_2 (elementwise),    dL_p  = dm_1 m_2 + m_1 dm_2.
// The values are exactly those of upPass<2>: m = P(x, 0) L(0) + P(x, 1) L(1)
// in that order, each message and product rescaled by the power of two
// rescaleRow would apply (chosen on the two likelihoods alone), the
// derivatives multiplied by the same power, so the derivatives stay those of
// the rescaled likelihoods and every ratio dL / L is unchanged.
//
// The branch accessor branch(r, rec) fills a record with members p[4] (P
// column-major: P00, P10, P01, P11) and fa, ga, fb, gb, the derivatives of
// the two-state chain in its rates written as
//   dP/da = [[-fa, fa], [-ga, ga]],   dP/db = [[gb, -gb], [fb, -fb]]
// (twostate/chain.h, twoStateBranch), so that each derivative message costs
// one product by l1 - l0 and, below an internal node, a 2 x 2 product.
#ifndef MORVATHEN_ENGINE_TWOSTATEPASSES_H
#define MORVATHEN_ENGINE_TWOSTATEPASSES_H

#include <cmath>
#include <cstddef>

#include "engine/passes.h"

namespace engine {

constexpr std::size_t kTwoStateForwardWidth = 6;

// rescaleRow of x[0..1] applied to all six values of a forward-mode row.
inline void rescaleForwardRow(double* x, long& scaleExponent) {
    const double m = rowMax(x, 2);
    if (!(m > 0.0) || !(m < kRescaleBelow)) return;
    int e = 0;
    std::frexp(m, &e);
    for (std::size_t s = 0; s < kTwoStateForwardWidth; ++s) x[s] = std::ldexp(x[s], -e);
    scaleExponent -= e;
}

template <class Record, class Tree, class Branch>
void twoStateForwardPass(Tree const& tree, std::size_t nEdges, std::size_t nTips,
                         Branch&& branch, double* table, long& scaleExponent) {
    constexpr std::size_t W = kTwoStateForwardWidth;
    scaleExponent = 0;
    Record b[2];
    double m[2][W];
    for (std::size_t r = 0; r < nEdges; r += 2) {
        branch(r, b[0]);
        branch(r + 1, b[1]);
        std::size_t c[2];
        tree.children(r, c);
        for (std::size_t j = 0; j < 2; ++j) {
            const double* l = table + W * c[j];
            const double* p = b[j].p;
            const double l0 = l[0], l1 = l[1];
            const double diff = l1 - l0;
            double* mj = m[j];
            mj[0] = p[0] * l0 + p[2] * l1;
            mj[1] = p[1] * l0 + p[3] * l1;
            mj[2] = b[j].fa * diff;
            mj[3] = b[j].ga * diff;
            mj[4] = -(b[j].gb * diff);
            mj[5] = -(b[j].fb * diff);
            if (c[j] >= nTips) {
                mj[2] += p[0] * l[2] + p[2] * l[3];
                mj[3] += p[1] * l[2] + p[3] * l[3];
                mj[4] += p[0] * l[4] + p[2] * l[5];
                mj[5] += p[1] * l[4] + p[3] * l[5];
            }
            rescaleForwardRow(mj, scaleExponent);
        }
        double* out = table + W * tree.parent(r);
        double v[W];
        v[0] = m[0][0] * m[1][0];
        v[1] = m[0][1] * m[1][1];
        v[2] = m[0][2] * m[1][0] + m[0][0] * m[1][2];
        v[3] = m[0][3] * m[1][1] + m[0][1] * m[1][3];
        v[4] = m[0][4] * m[1][0] + m[0][0] * m[1][4];
        v[5] = m[0][5] * m[1][1] + m[0][1] * m[1][5];
        rescaleForwardRow(v, scaleExponent);
        for (std::size_t s = 0; s < W; ++s) out[s] = v[s];
    }
}

}  // namespace engine

#endif
