// The likelihood of one tree under a model (models/model.h), with what the
// pass down gives on top of it: the gradient in the model's parameters and
// the marginal posterior of every node's state.
//
// Value.  The pass up gives the inside likelihoods L_v(s) (rescaled, see
// engine/passes.h); with root weights w the log-likelihood is
// log(sum_s w_s L_root(s)): given weights, the stationary distribution, or
// w = L_root / sum L_root (then the likelihood is sum L_root^2 / sum L_root).
//
// Gradient.  For fixed root weights rho the likelihood is linear in every
// branch's transition matrix, so
//   d log L / d theta = sum over branches of
//     sum_xy U(x) dP(x, y)/d theta L_c(y)  /  sum_xy U(x) P(x, y) L_c(y),
// U from the pass down; every term is a ratio, so the rescaling cancels.
// Stationary root: plus sum_s (d pi_s / d theta) L_root(s) / L.  Root weights
// proportional to L_root: log L = log(sum L_s^2) - log(sum L_s), whose
// derivative is 2 g(L_root) - g(1, ..., 1), g(rho) the fixed-weight gradient:
// two passes down.
//
// Node states.  The posterior of node v in state s is proportional to
// O_v(s) L_v(s), O the outside likelihoods of the pass down with the root's
// weights (at the root: w_s L_root(s); a tip with weights gets its posterior).
#ifndef MORVATHEN_ENGINE_TREEPASSES_H
#define MORVATHEN_ENGINE_TREEPASSES_H

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "engine/passes.h"
#include "engine/tree.h"
#include "models/model.h"
#include "special/core.h"

namespace engine {

struct RootRule {
    RootWeighting kind = RootWeighting::Given;
    const double* weights = nullptr;  // k values, for Given
};

struct TreePassOutput {
    double logLik = 0.0;
    std::vector<double> gradient;         // one per parameter, when asked
    std::vector<double> rootConditional;  // L_root(s) / sum_s L_root(s)
    std::vector<double> nodeStates;       // nNodes x k column-major, when asked
};

// A model's branch of length t for the passes: by default its transition
// matrix written into `buffer`.  A model may give its own modelBranch (found
// by argument-dependent lookup) returning a branch object of the passes
// (engine/passes.h), as SmallModel does to apply P(t) without forming it.
template <class Model>
const double* modelBranch(Model const& model, double t, double* buffer) {
    model.transition(t, buffer);
    return buffer;
}

// The gradient's sum over the branches, for nSets sets of U at once: for
// set j and parameter i, g[j nParams + i] = sum over branches of
// sum_xy U_j(x) dP_i(x, y) L_c(y) / sum_xy U_j(x) P(x, y) L_c(y).  By default
// term by term from the matrices dP_i (MatrixGradient); a model may give its
// own gradientSum(model, nSets), found by argument-dependent lookup, with
// the same add() and finish() (SmallModel sums in its eigenbasis and
// contracts with the parameters once, at the end).
template <class Model>
struct MatrixGradient {
    Model const& model;
    std::size_t nSets;
    std::vector<double> dp, dl, g;

    MatrixGradient(Model const& m, std::size_t sets)
        : model(m),
          nSets(sets),
          dp(m.parameters() * m.states() * m.states()),
          dl(m.parameters() * m.states()),
          g(sets * m.parameters(), 0.0) {}

    // One branch of length t with its transition p (a matrix or a branch
    // object), the child's normalised inside row l and the sets' U; false
    // when a set's denominator is not positive.
    template <class Branch>
    bool add(double t, Branch const& p, const double* l, const double* const* u) {
        const std::size_t n = model.states(), nParams = model.parameters();
        double pl[kMaxStates];
        asBranch(p).message(l, n, pl);
        model.transitionDerivatives(t, dp.data());
        for (std::size_t i = 0; i < nParams; ++i) branchMessage(dp.data() + i * n * n, l, n, &dl[i * n]);
        for (std::size_t j = 0; j < nSets; ++j) {
            double den = u[j][0] * pl[0];
            for (std::size_t s = 1; s < n; ++s) den += u[j][s] * pl[s];
            if (!(den > 0.0)) return false;
            for (std::size_t i = 0; i < nParams; ++i) {
                double num = u[j][0] * dl[i * n];
                for (std::size_t s = 1; s < n; ++s) num += u[j][s] * dl[i * n + s];
                g[j * nParams + i] += num / den;
            }
        }
        return true;
    }

    // The sums, nSets x nParams (set-major).
    void finish(double* out) const {
        for (std::size_t e = 0; e < g.size(); ++e) out[e] = g[e];
    }
};

template <class Model>
MatrixGradient<Model> gradientSum(Model const& model, std::size_t nSets) {
    return MatrixGradient<Model>(model, nSets);
}

// How many values modelBranch writes (by default the k x k matrix), and the
// branch of values it wrote: what the pass down reuses of the pass up's
// branches.  A model with its own modelBranch gives both.
template <class Model>
std::size_t branchStorage(Model const& model) {
    return model.states() * model.states();
}

template <class Model>
const double* storedBranch(Model const&, const double* stored) {
    return stored;
}

// The transition accessor of the passes for a model over branch lengths:
// each branch formed into the accessor's buffer, or, with `store`, into
// store + r stride, where `reuse` finds it again.
template <class Model>
struct ModelTransitions {
    Model const& model;
    const double* lengths;
    double* store = nullptr;
    std::size_t stride = 0;
    bool reuse = false;
    auto operator()(std::size_t r, double* buffer) const {
        if (store == nullptr) return modelBranch(model, lengths[r], buffer);
        if (reuse) return storedBranch(model, store + r * stride);
        return modelBranch(model, lengths[r], store + r * stride);
    }
};

// The passes over `tree` with its tip rows set by setTips(double* inside)
// (an interleaved nNodes x k table: row v at inside + v k, the tips 0..n-1).
// -Inf when the tips have probability 0 (the gradient is then NaN).  Throws
// morvathen::Error for a stationary root of a chain without a unique
// stationary distribution.
template <class Model, class SetTips>
TreePassOutput treePasses(TreeArrays const& tree, Model const& model, RootRule const& root,
                          bool gradient, bool nodeStates, SetTips&& setTips) {
    constexpr std::size_t K = Model::kStates;
    const std::size_t k = model.states();
    const std::size_t nTips = tree.nTips;
    const std::size_t nEdges = tree.nEdges;
    if (nTips < 2 || nEdges != 2 * nTips - 2) morvathen::fail("the edge matrix does not fit the tips");
    if (k < 2 || k > kMaxStates) morvathen::fail("the model has an unsupported number of states");
    const std::size_t nNodes = nTips + nEdges / 2;
    const std::size_t rootRow = nTips;
    const CheckedRows rows{tree, nNodes};

    std::vector<double> insideValues(nNodes * k, 0.0);
    setTips(insideValues.data());
    const InterleavedTable<K> inside = interleaved<K>(insideValues.data(), k);
    std::vector<double> kept;
    const bool down = gradient || nodeStates;
    if (down) kept.resize(nEdges * k);
    // The pass down takes the pass up's branches again where they are small
    // (kMaxStates values a branch at most: the two-state matrix, a spectral
    // chain's coefficients); larger ones (a Pade chain's matrices) are formed
    // again.
    const std::size_t stride = branchStorage(model);
    std::vector<double> branches(down && stride <= kMaxStates ? nEdges * stride : 0);
    ModelTransitions<Model> transitions{model, tree.lengths, branches.empty() ? nullptr : branches.data(),
                                        stride, false};
    long scaleExponent = 0;
    upPass<K>(rows, nEdges, k, transitions, inside, scaleExponent, down ? kept.data() : nullptr);
    transitions.reuse = true;

    TreePassOutput out;
    const double* r = &insideValues[rootRow * k];
    double rootSum = r[0];
    for (std::size_t s = 1; s < k; ++s) rootSum += r[s];
    out.rootConditional.resize(k);
    for (std::size_t s = 0; s < k; ++s) out.rootConditional[s] = r[s] / rootSum;
    std::vector<double> rho(k), dpi;
    double weighted;
    if (root.kind == RootWeighting::Conditional) {
        double squares = r[0] * r[0];
        for (std::size_t s = 1; s < k; ++s) squares += r[s] * r[s];
        weighted = rootSum > 0.0 ? squares / rootSum : 0.0;
        rho = out.rootConditional;
    } else {
        if (root.kind == RootWeighting::Stationary) {
            if (gradient) dpi.resize(k * model.parameters());
            if (!model.stationary(rho.data(), gradient ? dpi.data() : nullptr)) {
                morvathen::fail("the chain has no unique stationary distribution (some states "
                                "cannot be reached from others); give the root weights instead");
            }
        } else {
            for (std::size_t s = 0; s < k; ++s) rho[s] = root.weights[s];
        }
        weighted = rho[0] * r[0];
        for (std::size_t s = 1; s < k; ++s) weighted += rho[s] * r[s];
    }
    out.logLik = std::log(weighted) - static_cast<double>(scaleExponent) * M_LN2;
    if (!down) return out;
    const bool possible = weighted > 0.0 && std::isfinite(out.logLik);

    // One pass down: the outside likelihoods of the root's weights (the node
    // states, the gradient) and, for the gradient under the conditional root,
    // those of the weights (1, ..., 1) too.
    const std::size_t nParams = model.parameters();
    const bool twoSets = gradient && possible && root.kind == RootWeighting::Conditional;
    const std::size_t nSets = twoSets ? 2 : 1;
    std::vector<double> outsideValues(nSets * nNodes * k, 0.0);
    const InterleavedTable<K> outside[2] = {
        interleaved<K>(outsideValues.data(), k),
        interleaved<K>(outsideValues.data() + (twoSets ? nNodes * k : 0), k)};
    const std::vector<double> ones(k, 1.0);
    const double* weights[2] = {rho.data(), ones.data()};
    std::vector<double> g(2 * nParams, 0.0);  // g[set nParams + i]
    bool failed = false;
    const bool withGradient = gradient && possible;
    const std::size_t n = statesOf<K>(k);
    auto sum = gradientSum(model, withGradient ? nSets : 0);
    auto visit = [&](std::size_t row, std::size_t c, const double* const* u, auto const& p) {
        if (!withGradient || failed) return;
        double l[kMaxStates];
        for (std::size_t s = 0; s < n; ++s) l[s] = inside(c, s);
        normalizeRow(l, n);
        if (!sum.add(tree.lengths[row], p, l, u)) failed = true;
    };
    if (twoSets) {
        downPass<K, 2>(rows, nEdges, k, transitions, inside, kept.data(), weights, rootRow, outside,
                       visit);
    } else {
        downPass<K, 1>(rows, nEdges, k, transitions, inside, kept.data(), weights, rootRow, outside,
                       visit);
    }
    if (nodeStates) {
        out.nodeStates.assign(nNodes * k, 0.0);
        for (std::size_t v = 0; v < nNodes; ++v) {
            double total = 0.0;
            for (std::size_t s = 0; s < k; ++s) total += outside[0](v, s) * inside(v, s);
            for (std::size_t s = 0; s < k; ++s) {
                out.nodeStates[v + s * nNodes] = outside[0](v, s) * inside(v, s) / total;
            }
        }
    }
    if (!gradient) return out;
    if (!possible || failed) {
        out.gradient.assign(nParams, std::numeric_limits<double>::quiet_NaN());
        return out;
    }
    sum.finish(g.data());
    out.gradient.assign(g.begin(), g.begin() + nParams);
    if (root.kind == RootWeighting::Conditional) {
        for (std::size_t i = 0; i < nParams; ++i) out.gradient[i] = 2.0 * g[i] - g[nParams + i];
    } else if (root.kind == RootWeighting::Stationary) {
        for (std::size_t i = 0; i < nParams; ++i) {
            double d = 0.0;
            for (std::size_t s = 0; s < k; ++s) d += dpi[i * k + s] * r[s];
            out.gradient[i] += d / weighted;
        }
    }
    return out;
}

// The tips' rows from a column-major nTips x k matrix of weights.
inline auto tipRowsFrom(const double* weights, std::size_t nTips, std::size_t k) {
    return [=](double* inside) {
        for (std::size_t i = 0; i < nTips; ++i) {
            for (std::size_t s = 0; s < k; ++s) inside[i * k + s] = weights[i + s * nTips];
        }
    };
}

}  // namespace engine

#endif
