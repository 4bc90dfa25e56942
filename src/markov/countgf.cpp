/*
 * Evaluates the generating function at each z with one full pass from the tips to the root. What
 * does not depend on z is prepared first: the split of Q into counted and uncounted rates, and the
 * real transition matrices of the branches that are not counted. Each pass then reloads the tip
 * rows, takes the edge rows two siblings at a time, and stores a scaled root sum together with the
 * log of the scale taken out, so neither is meaningful without the other.
 */
#include "markov/countgf.h"

#include <cmath>

namespace {

using cx = std::complex<double>;

}  // namespace

CountGenerating countGenerating(TreeArrays const& tree, SmallModel const& model,
                                const double* tipRows, const int* marked, const int* counted,
                                const double* weights, std::vector<cx> const& z,
                                morvathen::InterruptPoll const& interrupt) {
    const std::size_t k = model.states();
    const std::size_t nTips = tree.nTips;
    const std::size_t nEdges = tree.nEdges;
    if (nTips < 2 || nEdges != 2 * nTips - 2) morvathen::fail("the edge matrix does not fit the tips");
    const std::size_t nNodes = nTips + nEdges / 2;
    const engine::CheckedRows rows{tree, nNodes};
    for (std::size_t r = 0; r < nEdges; ++r) {
        if (!std::isfinite(tree.lengths[r]) || tree.lengths[r] < 0.0) {
            morvathen::fail("branch lengths must be finite and >= 0");
        }
    }
    arma::mat d(k, k, arma::fill::zeros);
    for (std::size_t a = 0; a < k; ++a) {
        for (std::size_t b = 0; b < k; ++b) {
            // The mark is read column-major: with k = 2, marked = {0, 0, 1, 0} has its 1 at 0 + 2
            // * 1, so only changes from state 0 to state 1 are counted. Marks on the diagonal are
            // ignored.
            if (a != b && marked[a + k * b] != 0) d(a, b) = model.q(a, b);
        }
    }
    // The diagonal of D is 0, so Q0 keeps the full exit rates of Q and z weights only the arrivals
    // by counted changes; at z = 1 the sum is Q again.
    const arma::cx_mat q0(arma::mat(model.q - d), arma::mat(k, k, arma::fill::zeros));
    const arma::cx_mat dc(d, arma::mat(k, k, arma::fill::zeros));
    // Slots of counted branches stay empty matrices, and with a null `counted` there are no slots
    // at all; the test inside the pass must therefore match the one here.
    std::vector<arma::cx_mat> plain(counted != nullptr ? nEdges : 0);
    arma::mat p(k, k);
    for (std::size_t r = 0; r < plain.size(); ++r) {
        if (counted[r] != 0) continue;
        model.transition(tree.lengths[r], p.memptr());
        plain[r] = arma::cx_mat(p, arma::mat(k, k, arma::fill::zeros));
    }

    CountGenerating out;
    const std::size_t m = z.size();
    out.value.assign(m, cx(0.0, 0.0));
    out.logScale.assign(m, 0.0);
    out.top.assign(k, cx(0.0, 0.0));
    // Per node k complex values, node v at v k; the products of plain loops
    // over k (at most 16) allocate nothing per branch.
    std::vector<cx> partial(nNodes * k);
    std::vector<cx> w(k), y(k), v(k);
    arma::cx_vec eigenvalues;
    arma::cx_mat vectors, inverse;
    // y = M x for a k x k column-major M.
    auto multiply = [k](const cx* m, const cx* x, cx* out) {
        for (std::size_t i = 0; i < k; ++i) out[i] = cx(0.0, 0.0);
        for (std::size_t j = 0; j < k; ++j) {
            const cx xj = x[j];
            const cx* column = m + k * j;
            for (std::size_t i = 0; i < k; ++i) out[i] += column[i] * xj;
        }
    };
    for (std::size_t j = 0; j < m; ++j) {
        if ((j & 0x1F) == 0x1F) interrupt();
        const arma::cx_mat a = q0 + z[j] * dc;
        // The decomposition does not involve the branch length, so one per z serves all counted
        // branches; if any of the three steps fails, this z uses the matrix exponential per
        // branch.
        bool spectral = arma::eig_gen(eigenvalues, vectors, a) && vectors.is_finite();
        if (spectral) spectral = arma::rcond(vectors) > 1e-6;
        if (spectral) spectral = arma::inv(inverse, vectors);
        for (std::size_t i = 0; i < nTips; ++i) {
            for (std::size_t s = 0; s < k; ++s) partial[i * k + s] = cx(tipRows[i + s * nTips], 0.0);
        }
        double logScale = 0.0;
        arma::cx_mat direct;
        // A pair's children must be finished before the pair is reached, so the rows run from the
        // tips upwards and the last pair hangs from the root.
        for (std::size_t r = 0; r < nEdges; r += 2) {
            std::size_t c[2];
            rows.children(r, c);
            for (std::size_t s = 0; s < k; ++s) v[s] = cx(1.0, 0.0);
            for (std::size_t e = 0; e < 2; ++e) {
                const std::size_t row = r + e;
                const cx* x = &partial[c[e] * k];
                if (counted != nullptr && counted[row] == 0) {
                    multiply(plain[row].memptr(), x, y.data());
                } else if (spectral) {
                    multiply(inverse.memptr(), x, w.data());
                    for (std::size_t s = 0; s < k; ++s) w[s] *= std::exp(eigenvalues(s) * tree.lengths[row]);
                    multiply(vectors.memptr(), w.data(), y.data());
                } else {
                    direct = arma::expmat(arma::cx_mat(a * tree.lengths[row]));
                    multiply(direct.memptr(), x, y.data());
                }
                for (std::size_t s = 0; s < k; ++s) v[s] *= y[s];
            }
            double scale = 0.0;
            for (std::size_t s = 0; s < k; ++s) scale = std::max(scale, std::abs(v[s]));
            // A product that is all 0 is left undivided and adds log 1 = 0, which keeps log(0) out
            // of the sum.
            if (!(scale > 0.0) || !std::isfinite(scale)) scale = 1.0;
            logScale += std::log(scale);
            cx* parent = &partial[rows.parent(r) * k];
            for (std::size_t s = 0; s < k; ++s) parent[s] = v[s] / scale;
        }
        const cx* top = &partial[rows.parent(nEdges - 2) * k];
        cx total(0.0, 0.0);
        for (std::size_t s = 0; s < k; ++s) total += weights[s] * top[s];
        out.value[j] = total;
        out.logScale[j] = logScale;
        if (j == 0) {
            // This row carries the same scaling as value[0], so logScale[0] applies to it too.
            for (std::size_t s = 0; s < k; ++s) out.top[s] = top[s];
        }
    }
    return out;
}
