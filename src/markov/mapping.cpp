/*
 * Draws histories of the chain on a tree, conditional on the tips. The preparation step checks the
 * input, runs one pass from the tips to the root, and stores the branch matrices, the root weights
 * and the uniformized chain R with its rate mu. Each simulation then draws node states from the
 * root down, and fills every branch between its two fixed end states with a number of jumps, their
 * times and the states visited. The prepared tree is shared by all simulations and its list of
 * powers of R grows as they need it, so preparation must come first.
 */
#include "markov/mapping.h"

#include <algorithm>
#include <cmath>

#include "engine/passes.h"
#include "special/random.h"

namespace {

// A draw from 0..n-1 with probabilities proportional to p[0..n-1] (not all
// 0): the first s whose running sum exceeds u times the total.
std::size_t drawIndex(const double* p, std::size_t n, double u) {
    // Weights need not be normalised, since the target is scaled by their sum. With p = {0.2, 0,
    // 0.3} and u = 0.5 the target is 0.25; the running sum 0.2 does not pass it, the 0 is skipped,
    // and 0.5 does, giving 2. If rounding keeps the sum from passing, the last positive entry is
    // taken, so a state of weight 0 is never returned.
    double total = 0.0;
    for (std::size_t s = 0; s < n; ++s) total += p[s];
    const double target = u * total;
    double running = 0.0;
    std::size_t last = n;
    for (std::size_t s = 0; s < n; ++s) {
        if (!(p[s] > 0.0)) continue;
        running += p[s];
        last = s;
        if (running > target) return s;
    }
    if (last == n) morvathen::fail("a state was drawn from weights that are all 0");
    return last;
}

// R^m, made as far as m on first use.
arma::mat const& powerOf(MarkovMappingTree& t, std::size_t m) {
    while (t.powers.size() <= m) t.powers.push_back(t.powers.back() * t.uniformized);
    // The list must already hold R^0, which the preparation step puts there; each further power is
    // the previous one times R.
    return t.powers[m];
}

// The number of jumps of the uniformized chain on a branch from a to b with
// lambda = mu t expected jumps, given the branch's P(a, b).  The terms
// dpois(n, lambda) R^n(a, b) are summed from n = 0 until they pass u P(a, b);
// past the Poisson tail (below 1e-16 relative) the last n with a positive
// term is taken, which only rounding can bring about.
std::size_t drawJumps(MarkovMappingTree& t, std::size_t a, std::size_t b, double lambda,
                      double pab, double u) {
    // With two states, R swapping them at every jump, lambda = 1, a = 0 and b = 1, P(a, b) is
    // about 0.432. For u = 0.9 the target is 0.389; n = 0 and 2 add nothing, n = 1 brings the sum
    // to 0.368 and n = 3 to 0.429, so 3 jumps are drawn.
    const double target = u * pab;
    // Needs lambda > 0; the caller skips branches where mu or the length is 0.
    const double logLambda = std::log(lambda);
    // For lambda = 4 the cap is 4 + 24 + 40 = 68, and the loop gives up after the term for n = 69.
    const double cap = lambda + 12.0 * std::sqrt(lambda) + 40.0;
    double logPois = -lambda;
    double running = 0.0;
    std::size_t lastPositive = 0;
    for (std::size_t n = 0;; ++n) {
        // The Poisson weight is carried as a log because exp(-lambda) underflows to 0 for a lambda
        // around 1000, and a product started from 0 would never recover.
        if (n > 0) logPois += logLambda - std::log(static_cast<double>(n));
        const double term = std::exp(logPois) * powerOf(t, n)(a, b);
        if (term > 0.0) lastPositive = n;
        running += term;
        if (running > target && term > 0.0) return n;
        // If no term was positive this is 0; for a different from b the path then fails the end
        // state check of the caller.
        if (static_cast<double>(n) > cap) return lastPositive;
    }
}

}  // namespace

MarkovMappingTree prepareMarkovMapping(TreeArrays const& tree, SmallModel const& model,
                                       const double* tipRows, const double* rootWeights) {
    MarkovMappingTree t;
    t.tree = tree;
    const std::size_t k = model.states();
    const std::size_t nTips = tree.nTips;
    const std::size_t nEdges = tree.nEdges;
    if (k < 2 || k > engine::kMaxStates) morvathen::fail("the model has an unsupported number of states");
    if (nTips < 2 || nEdges != 2 * nTips - 2) morvathen::fail("the edge matrix does not fit the tips");
    t.k = k;
    t.nNodes = nTips + nEdges / 2;
    for (std::size_t i = 0; i < nTips; ++i) {
        double total = 0.0;
        for (std::size_t s = 0; s < k; ++s) {
            const double w = tipRows[i + s * nTips];
            if (!std::isfinite(w) || w < 0.0) morvathen::fail("tip rows must be finite and >= 0");
            total += w;
        }
        // A row may spread its weight over several states for an uncertain tip, but a row of zeros
        // would rule out every history.
        if (!(total > 0.0)) morvathen::fail("tip row %d has no positive weight", static_cast<int>(i + 1));
    }
    double rootTotal = 0.0;
    for (std::size_t s = 0; s < k; ++s) {
        if (!std::isfinite(rootWeights[s]) || rootWeights[s] < 0.0) {
            morvathen::fail("root weights must be finite and >= 0");
        }
        rootTotal += rootWeights[s];
    }
    if (!(rootTotal > 0.0)) morvathen::fail("the root weights have no positive weight");
    for (std::size_t r = 0; r < nEdges; ++r) {
        if (!std::isfinite(tree.lengths[r]) || tree.lengths[r] < 0.0) {
            morvathen::fail("branch lengths must be finite and >= 0");
        }
    }

    // Branch r owns the k x k block at r k k, column-major, so P(a, b) is at r k k + a + k b.
    t.transitions.assign(nEdges * k * k, 0.0);
    for (std::size_t r = 0; r < nEdges; ++r) model.transition(tree.lengths[r], &t.transitions[r * k * k]);
    t.rows.assign(t.nNodes * k, 1.0);
    for (std::size_t i = 0; i < nTips; ++i) {
        // Turns the column-major tip rows into k adjacent values per node, the layout the pass and
        // the draws below use.
        for (std::size_t s = 0; s < k; ++s) t.rows[i * k + s] = tipRows[i + s * nTips];
    }
    const engine::CheckedRows rows{tree, t.nNodes};
    // A factor common to a node's row cancels in drawIndex, so the exponent need not be kept for
    // the simulations.
    long scaleExponent = 0;
    const double* p = t.transitions.data();
    engine::upPass<0>(rows, nEdges, k,
                      [p, k](std::size_t r, double*) { return p + r * k * k; },
                      engine::interleaved<0>(t.rows.data(), k), scaleExponent);
    t.root = rows.parent(nEdges - 2);
    t.rootPosterior.assign(k, 0.0);
    double total = 0.0;
    for (std::size_t s = 0; s < k; ++s) {
        // Left unnormalised, as drawIndex divides out the total.
        t.rootPosterior[s] = rootWeights[s] * t.rows[t.root * k + s];
        total += t.rootPosterior[s];
    }
    if (!(total > 0.0) || !std::isfinite(total)) {
        morvathen::fail("the tip data have probability 0 under these rates and root weights");
    }

    double mu = 0.0;
    // Taking the largest exit rate keeps the diagonal of R = I + Q / mu from going negative. With
    // exit rates 0.5 and 2, mu is 2 and the states stay put at a jump with probability 0.75 and 0.
    for (std::size_t s = 0; s < k; ++s) mu = std::max(mu, -model.q(s, s));
    t.mu = mu;
    // The powers of R and the jumps grow with mu t: a branch that would take
    // millions of jumps is refused (its rates and lengths are in different
    // time units, or a rate is saturated).
    double longest = 0.0;
    for (std::size_t r = 0; r < nEdges; ++r) longest = std::max(longest, tree.lengths[r]);
    if (mu * longest > kMostMappedJumps) {
        morvathen::fail("the rates give about %g expected jumps on the longest branch, too many to map",
                        mu * longest);
    }
    // If mu is 0 the chain never moves: R stays the identity and no division by 0 happens.
    t.uniformized = arma::eye<arma::mat>(k, k);
    if (mu > 0.0) t.uniformized += model.q / mu;
    t.powers.push_back(arma::eye<arma::mat>(k, k));
    return t;
}

// `jumps` must hold nsim x k k values and `times` nsim x k, both column-major with one row per
// simulation; `histories` may be null. Because t gains powers of R during the run, two runs must
// not use the same t at the same time.
void markovMappingRun(MarkovMappingTree& t, long long nsim, int* jumps, double* times,
                      MarkovHistories* histories, morvathen::InterruptPoll const& interrupt) {
    const std::size_t k = t.k;
    const std::size_t nEdges = t.tree.nEdges;
    const engine::CheckedRows rows{t.tree, t.nNodes};
    std::vector<std::size_t> nodeState(t.nNodes, 0);
    std::vector<double> weights(k);
    std::vector<double> at;
    std::vector<int> path;
    std::vector<int> jumpCount(k * k);
    std::vector<double> timeIn(k);
    if (histories != nullptr) {
        histories->first.assign(static_cast<std::size_t>(nsim) * nEdges, 0);
        histories->count.assign(static_cast<std::size_t>(nsim) * nEdges, 0);
        histories->state.clear();
        histories->length.clear();
    }
    for (long long i = 0; i < nsim; ++i) {
        if ((i & 0x3F) == 0x3F) interrupt();
        nodeState[t.root] = drawIndex(t.rootPosterior.data(), k, morvathen::rng::uniform());
        // The pairs are taken in the reverse of the upward order, so a parent's state is drawn
        // before its children need it.
        for (std::size_t pair = nEdges / 2; pair-- > 0;) {
            const std::size_t r0 = 2 * pair;
            std::size_t c[2];
            rows.children(r0, c);
            const std::size_t a = nodeState[rows.parent(r0)];
            for (std::size_t j = 0; j < 2; ++j) {
                const double* p = &t.transitions[(r0 + j) * k * k];
                // P(a, y) times the child's row weighs each state y by the move from a and by the
                // tips below the child. Tips are drawn in the same way, which settles the state of
                // an uncertain tip.
                for (std::size_t y = 0; y < k; ++y) weights[y] = p[a + k * y] * t.rows[c[j] * k + y];
                nodeState[c[j]] = drawIndex(weights.data(), k, morvathen::rng::uniform());
            }
        }
        std::fill(jumpCount.begin(), jumpCount.end(), 0);
        std::fill(timeIn.begin(), timeIn.end(), 0.0);
        for (std::size_t r = 0; r < nEdges; ++r) {
            const std::size_t a = nodeState[rows.parent(r)];
            const std::size_t b = nodeState[engine::nodeIndex(t.tree.child[r], t.nNodes)];
            const double len = t.tree.lengths[r];
            // The path starts as the parent's state alone. From here on `at` holds one time fewer
            // than `path` holds states.
            path.assign(1, static_cast<int>(a));
            at.clear();
            if (t.mu > 0.0 && len > 0.0) {
                const double lambda = t.mu * len;
                const double pab = t.transitions[r * k * k + a + k * b];
                const std::size_t n = drawJumps(t, a, b, lambda, pab, morvathen::rng::uniform());
                if (n > 0) {
                    std::vector<double> u(n);
                    // Given their number, the jump times of a Poisson process are independent
                    // uniforms on the branch, put in order.
                    for (std::size_t j = 0; j < n; ++j) u[j] = morvathen::rng::uniform() * len;
                    std::sort(u.begin(), u.end());
                    std::size_t cur = a;
                    for (std::size_t j = 0; j < n; ++j) {
                        // drawJumps has already built the powers up to n, so this only looks one
                        // up.
                        arma::mat const& rest = powerOf(t, n - j - 1);
                        for (std::size_t s = 0; s < k; ++s) {
                            // One step of R to s, then the remaining n - j - 1 steps from s to b.
                            // At the last jump the remaining power is the identity, so only s = b
                            // has weight and the path must end there.
                            weights[s] = t.uniformized(cur, s) * rest(s, b);
                        }
                        const std::size_t next = drawIndex(weights.data(), k, morvathen::rng::uniform());
                        // R may stay in the same state; such a jump is used up but leaves no trace
                        // in the path, so the diagonal counts remain 0.
                        if (next != cur) {
                            path.push_back(static_cast<int>(next));
                            at.push_back(u[j]);
                        }
                        cur = next;
                    }
                }
            }
            if (static_cast<std::size_t>(path.back()) != b) {
                morvathen::fail("a branch history did not end in its drawn end state");
            }
            double from = 0.0;
            for (std::size_t s = 0; s < path.size(); ++s) {
                // The last segment runs to the branch's end. Path {0, 2, 1} with times {0.3, 0.7}
                // on length 1 gives 0.3 in state 0, 0.4 in state 2 and 0.3 in state 1, with one
                // change 0 to 2 and one 2 to 1.
                const double to = s + 1 < path.size() ? at[s] : len;
                timeIn[static_cast<std::size_t>(path[s])] += to - from;
                if (histories != nullptr) {
                    histories->state.push_back(path[s]);
                    histories->length.push_back(to - from);
                }
                from = to;
                if (s + 1 < path.size()) {
                    jumpCount[static_cast<std::size_t>(path[s]) +
                              k * static_cast<std::size_t>(path[s + 1])] += 1;
                }
            }
            if (histories != nullptr) {
                const std::size_t slot = static_cast<std::size_t>(i) * nEdges + r;
                // The segments of this branch were just appended, so they start path.size()
                // entries before the end.
                histories->first[slot] =
                    static_cast<long long>(histories->state.size() - path.size());
                histories->count[slot] = static_cast<int>(path.size());
            }
        }
        for (std::size_t c = 0; c < k * k; ++c) {
            // Column c is from + k * to: with k = 3, nsim = 100 and i = 4, the count of changes 0
            // to 2 has c = 6 and goes to 604.
            jumps[static_cast<std::size_t>(i) + static_cast<std::size_t>(nsim) * c] = jumpCount[c];
        }
        for (std::size_t s = 0; s < k; ++s) {
            times[static_cast<std::size_t>(i) + static_cast<std::size_t>(nsim) * s] = timeIn[s];
        }
    }
}
