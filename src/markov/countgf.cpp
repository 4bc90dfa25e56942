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
            if (a != b && marked[a + k * b] != 0) d(a, b) = model.q(a, b);
        }
    }
    const arma::cx_mat q0(arma::mat(model.q - d), arma::mat(k, k, arma::fill::zeros));
    const arma::cx_mat dc(d, arma::mat(k, k, arma::fill::zeros));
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
    std::vector<arma::cx_vec> partial(nNodes, arma::cx_vec(k));
    arma::cx_vec eigenvalues, w, y, v;
    arma::cx_mat vectors, inverse;
    for (std::size_t j = 0; j < m; ++j) {
        if ((j & 0x1F) == 0x1F) interrupt();
        const arma::cx_mat a = q0 + z[j] * dc;
        bool spectral = arma::eig_gen(eigenvalues, vectors, a) && vectors.is_finite();
        if (spectral) spectral = arma::rcond(vectors) > 1e-6;
        if (spectral) spectral = arma::inv(inverse, vectors);
        for (std::size_t i = 0; i < nTips; ++i) {
            for (std::size_t s = 0; s < k; ++s) partial[i](s) = cx(tipRows[i + s * nTips], 0.0);
        }
        double logScale = 0.0;
        for (std::size_t r = 0; r < nEdges; r += 2) {
            std::size_t c[2];
            rows.children(r, c);
            v.ones(k);
            for (std::size_t e = 0; e < 2; ++e) {
                const std::size_t row = r + e;
                arma::cx_vec const& x = partial[c[e]];
                if (counted != nullptr && counted[row] == 0) {
                    y = plain[row] * x;
                } else if (spectral) {
                    w = inverse * x;
                    w %= arma::exp(eigenvalues * tree.lengths[row]);
                    y = vectors * w;
                } else {
                    y = arma::expmat(arma::cx_mat(a * tree.lengths[row])) * x;
                }
                v %= y;
            }
            double s = 0.0;
            for (std::size_t t = 0; t < k; ++t) s = std::max(s, std::abs(v(t)));
            if (!(s > 0.0) || !std::isfinite(s)) s = 1.0;
            v /= s;
            logScale += std::log(s);
            partial[rows.parent(r)] = v;
        }
        arma::cx_vec const& top = partial[rows.parent(nEdges - 2)];
        cx total(0.0, 0.0);
        for (std::size_t s = 0; s < k; ++s) total += weights[s] * top(s);
        out.value[j] = total;
        out.logScale[j] = logScale;
        if (j == 0) {
            for (std::size_t s = 0; s < k; ++s) out.top[s] = top(s);
        }
    }
    return out;
}
