// Tests of the numerical core, built and run without R (`make core-test`).
// Each check compares the core with an independent computation: a value by
// hand, a brute-force sum over node states, Armadillo's matrix exponential, a
// closed form.  The last line reads "N passed, N failed".
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "host.h"
#include "special/core.h"
#include "special/logspace.h"
#include "special/pclt.h"
#include "special/random.h"
#include "convolve/convolvetree.h"
#include "convolve/counttables.h"
#include "convolve/phytree.h"
#include "engine/branchpoints.h"
#include "models/smallmodel.h"
#include "models/twostatemodel.h"
#include "twostate/ancestral.h"
#include "twostate/chain.h"
#include "twostate/likelihood.h"
#include "twostate/loglikfunction.h"
#include "twostate/mapping.h"

namespace {

int passed = 0;
int failed = 0;

void check(bool ok, const std::string& what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAILED: %s\n", what.c_str());
    }
}

// |got - want| <= tol * max(1, |want|), or both the same infinity.
void near(double got, double want, double tol, const std::string& what) {
    const bool same = got == want || std::fabs(got - want) <= tol * std::fmax(1.0, std::fabs(want));
    check(same, what + ": got " + morvathen::format("%.17g", got) + ", want " +
                    morvathen::format("%.17g", want));
}

template <class E>
bool throws(const std::function<void()>& f) {
    try {
        f();
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

const double kInf = std::numeric_limits<double>::infinity();

// The transition matrix against Armadillo's matrix exponential of Q t (a
// Pade approximation, computed independently of the closed form), rows
// summing to 1, and the short-branch case where 1 - e^-z must not cancel.
void testTransitionMatrix() {
    struct Case {
        double a, b, t;
    };
    const Case cases[] = {{0.3, 0.7, 1.2}, {2.0, 0.5, 0.01}, {1e-3, 2e-3, 274.0},
                          {5.0, 0.0, 0.1}, {0.0, 0.0, 3.0},  {1.0, 1.0, 40.0}};
    for (const Case& c : cases) {
        const std::string name = morvathen::format("P(t) at a=%g b=%g t=%g", c.a, c.b, c.t);
        const arma::mat q = {{-c.a, c.a}, {c.b, -c.b}};
        const arma::mat want = arma::expmat(q * c.t);
        const arma::mat got = twoStateTransProb(c.a, c.b, c.t);
        check(got.n_rows == 2 && got.n_cols == 2, name + ": 2 x 2");
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 2; ++j) {
                near(got(i, j), want(i, j), 1e-13, name + morvathen::format(" entry %d%d", i, j));
            }
            near(got(i, 0) + got(i, 1), 1.0, 1e-15, name + " row sum");
        }
    }
    // a t (1 - e^-z) / z: a branch of 1e-16 changes state with probability
    // a t to about 1e-16 relative.
    const arma::mat shortP = twoStateTransProb(0.3, 0.7, 1e-16);
    near(shortP(0, 1) / (0.3e-16), 1.0, 1e-15, "P01 on a branch of 1e-16");
    near(shortP(1, 0) / (0.7e-16), 1.0, 1e-15, "P10 on a branch of 1e-16");
}

// The prepared chain's transition matrix (one exponential per branch) against
// the samplers' operation order, over z = s t from 1e-16 to 60 across both
// switch points (1/10 for chi, 1/2 for expm1); its derivatives in the two
// rates against central differences of that matrix, and on a branch of 1e-12
// against the first-order terms dP/da = t [[-1, 1], [0, 0]] + O(t^2).
void testPreparedTransition() {
    const double rates[][2] = {{0.3, 0.7}, {1e-3, 4e-3}, {5.0, 0.0}, {0.0, 2.0}, {40.0, 1.0}};
    const double times[] = {1e-16, 1e-6, 0.05, 0.0999, 0.1001, 0.3, 0.4999, 0.5001, 2.0, 60.0};
    for (const auto& r : rates) {
        const TwoStateRates chain = twoStateRates(r[0], r[1]);
        for (double tz : times) {
            const double t = tz / chain.s;  // z = tz
            const std::string name =
                morvathen::format("prepared P at a=%g b=%g z=%g", r[0], r[1], tz);
            double want[4], got[4];
            twoStateTransProbInto(r[0], r[1], t, want);
            twoStateTransition(chain, t, got);
            for (int i = 0; i < 4; ++i) near(got[i], want[i], 4e-16, name);
            TwoStateBranch branch;
            twoStateBranch(chain, t, branch);
            for (int i = 0; i < 4; ++i) check(branch.p[i] == got[i], name + ": the same P");
            // The four factors in long double from their definitions
            // (phi1 = (1 - e) / z, chi = phi1 - e: 1e-13 relative or better
            // from z = 1e-6 up).
            if (tz >= 1e-6) {
                const long double z = static_cast<long double>(chain.s) * t;
                const long double e = std::exp(-z), phi1 = -std::expm1(-z) / z;
                const long double chi = phi1 - e;
                const long double pi0 = static_cast<long double>(r[1]) / chain.s;
                const long double pi1 = static_cast<long double>(r[0]) / chain.s;
                near(branch.fa, static_cast<double>(t * (pi0 * phi1 + pi1 * e)), 1e-10, name + " fa");
                near(branch.fb, static_cast<double>(t * (pi1 * phi1 + pi0 * e)), 1e-10, name + " fb");
                const double gaWant = static_cast<double>(t * pi0 * chi);
                const double gbWant = static_cast<double>(t * pi1 * chi);
                check(std::fabs(branch.ga - gaWant) <= 1e-10 * std::fabs(gaWant), name + " ga");
                check(std::fabs(branch.gb - gbWant) <= 1e-10 * std::fabs(gbWant), name + " gb");
            }
            // Central differences of P l in a and in b (one-sided at a rate
            // of 0), where they are not lost in rounding.
            if (tz < 0.05) continue;
            const double l[2] = {0.3, 1.7};
            const double diff = l[1] - l[0];
            const double da[2] = {branch.fa * diff, branch.ga * diff};
            const double db[2] = {-branch.gb * diff, -branch.fb * diff};
            for (int param = 0; param < 2; ++param) {
                const double h = 1e-6 * (r[param] > 0.0 ? r[param] : chain.s);
                double up[2] = {r[0], r[1]}, dn[2] = {r[0], r[1]};
                up[param] += h;
                if (r[param] > h) dn[param] -= h;
                const double width = up[param] - dn[param];
                double pu[4], pd[4];
                twoStateTransition(twoStateRates(up[0], up[1]), t, pu);
                twoStateTransition(twoStateRates(dn[0], dn[1]), t, pd);
                const double* d = param == 0 ? da : db;
                for (int x = 0; x < 2; ++x) {
                    const double fd = ((pu[x] * l[0] + pu[x + 2] * l[1]) -
                                       (pd[x] * l[0] + pd[x + 2] * l[1])) / width;
                    const double tol = 1e-5 * std::fabs(fd) + 1e-14 / width + h * t * t;
                    check(std::fabs(d[x] - fd) <= tol,
                          name + morvathen::format(" d/d%s row %d: %.17g against %.17g",
                                                   param == 0 ? "a" : "b", x, d[x], fd));
                }
            }
        }
    }
    const TwoStateRates chain = twoStateRates(0.3, 0.7);
    TwoStateBranch b;
    twoStateBranch(chain, 1e-12, b);
    near(b.fa / 1e-12, 1.0, 1e-11, "short branch: fa = t");
    near(b.fb / 1e-12, 1.0, 1e-11, "short branch: fb = t");
    near(b.ga / (0.7 * 0.5e-24), 1.0, 1e-11, "short branch: ga = pi0 s t^2 / 2");
}

// The tree ((t1:0.3, t2:0.5):0.2, (t3:0.4, t4:0.1):0.6) with tips 1..4, root
// 5, nodes 6 (above t1, t2) and 7 (above t3, t4): edge rows in sibling pairs,
// post-order, the root's pair last.
struct SmallTree {
    arma::Mat<int> edge = {{6, 1}, {6, 2}, {7, 3}, {7, 4}, {5, 6}, {5, 7}};
    arma::vec lengths = {0.3, 0.5, 0.4, 0.1, 0.2, 0.6};
};

// The likelihood by summing over the states of the three internal nodes:
// sum over r, u, v of pi_r P(r, u) P(r, v) P(u, x1) P(u, x2) P(v, x3) P(v, x4),
// an unknown tip (-1) summing over its state too.
double bruteForceLikelihood(const SmallTree& tree, const arma::ivec& tips, double a, double b,
                            const arma::vec& root) {
    std::vector<arma::mat> p;
    for (arma::uword e = 0; e < tree.lengths.n_elem; ++e) {
        const arma::mat q = {{-a, a}, {b, -b}};
        p.push_back(arma::expmat(q * tree.lengths(e)));
    }
    auto tip = [&](int edgeRow, int parentState, int state) {
        if (state >= 0) return p[edgeRow](parentState, state);
        return p[edgeRow](parentState, 0) + p[edgeRow](parentState, 1);
    };
    double sum = 0.0;
    for (int r = 0; r < 2; ++r) {
        for (int u = 0; u < 2; ++u) {
            for (int v = 0; v < 2; ++v) {
                sum += root(r) * p[4](r, u) * p[5](r, v) * tip(0, u, tips(0)) * tip(1, u, tips(1)) *
                       tip(2, v, tips(2)) * tip(3, v, tips(3));
            }
        }
    }
    return sum;
}

// The likelihood function on the small tree: its value against the sum over
// node states (the root weights of every rule formed from that sum), the same
// value with and without the gradient, and the gradient against central
// differences of the brute-force log-likelihood.
void testLogLikFunction() {
    const SmallTree tree;
    TreeArrays arrays;
    arrays.parent = tree.edge.colptr(0);
    arrays.child = tree.edge.colptr(1);
    arrays.lengths = tree.lengths.memptr();
    arrays.nEdges = 6;
    arrays.nTips = 4;
    checkLogLikLayout(arrays);
    const int states[] = {0, 1, -1, 1};
    const arma::ivec tipStates = {0, 1, -1, 1};
    TipData tips;
    tips.states = states;
    auto bruteLogLik = [&](double a, double b, RootWeighting kind) {
        const double l0 = bruteForceLikelihood(tree, tipStates, a, b, arma::vec{1.0, 0.0});
        const double l1 = bruteForceLikelihood(tree, tipStates, a, b, arma::vec{0.0, 1.0});
        if (kind == RootWeighting::Given) return std::log(0.3 * l0 + 0.7 * l1);
        if (kind == RootWeighting::Stationary) return std::log((b * l0 + a * l1) / (a + b));
        return std::log((l0 * l0 + l1 * l1) / (l0 + l1));
    };
    const double rates[][2] = {{0.7, 0.2}, {3.0, 5.0}, {0.01, 0.02}};
    for (const auto& r : rates) {
        for (RootWeighting kind :
             {RootWeighting::Given, RootWeighting::Stationary, RootWeighting::Conditional}) {
            RootChoice root;
            root.kind = kind;
            root.weights[0] = 0.3;
            root.weights[1] = 0.7;
            const std::string name = morvathen::format("likelihood function at a=%g b=%g, root %d",
                                                       r[0], r[1], static_cast<int>(kind));
            const LogLikValue v = twoStateLogLikTree(arrays, tips, r[0], r[1], root, false);
            const LogLikValue g = twoStateLogLikTree(arrays, tips, r[0], r[1], root, true);
            near(v.logLik, bruteLogLik(r[0], r[1], kind), 1e-12, name);
            check(v.logLik == g.logLik, name + ": the same value with the gradient");
            for (int i = 0; i < 2; ++i) {
                const double h = 1e-5 * r[i];
                double up[2] = {r[0], r[1]}, dn[2] = {r[0], r[1]};
                up[i] += h;
                dn[i] -= h;
                const double fd = (bruteLogLik(up[0], up[1], kind) - bruteLogLik(dn[0], dn[1], kind)) /
                                  (2.0 * h);
                near(g.gradient[i], fd, 1e-6 * std::fmax(1.0, 1.0 / r[i]),
                     name + morvathen::format(": gradient %d", i));
            }
        }
    }
}

void testLikelihood() {
    const SmallTree tree;
    struct Case {
        arma::ivec tips;
        double a, b;
        arma::vec root;
    };
    const std::vector<Case> cases = {
        {{0, 0, 1, 1}, 0.8, 1.3, {0.5, 0.5}},
        {{0, 1, 0, 1}, 2.0, 0.4, {1.0, 0.0}},
        {{1, -1, 0, 1}, 0.05, 3.0, {0.25, 0.75}},
        {{1, 1, 1, 1}, 0.0, 0.0, {0.3, 0.7}},
    };
    for (const Case& c : cases) {
        const std::string name =
            morvathen::format("likelihood, tips %d%d%d%d, a=%g b=%g", c.tips(0), c.tips(1),
                              c.tips(2), c.tips(3), c.a, c.b);
        const double want = bruteForceLikelihood(tree, c.tips, c.a, c.b, c.root);
        const double got =
            TwoStatePhyloLikelihood(tree.edge, c.tips, tree.lengths, c.a, c.b, c.root);
        near(got, want, 1e-14, name);
        near(TwoStatePhyloLogLikelihood(tree.edge, c.tips, tree.lengths, c.a, c.b, c.root),
             std::log(want), 1e-13, name + " (log)");
    }
    // The one-hot weights of known states give the same value, bit for bit.
    const arma::ivec tips = {0, 1, 1, 0};
    const arma::mat weights = {{1, 0}, {0, 1}, {0, 1}, {1, 0}};
    const arma::vec root = {0.5, 0.5};
    check(TwoStatePhyloLikelihood(tree.edge, tips, tree.lengths, 0.7, 0.2, root) ==
              TwoStatePhyloLikelihood(tree.edge, weights, tree.lengths, 0.7, 0.2, root),
          "likelihood from one-hot tip weights equals the one from tip states");
    // A pair of tips under a 2-tip root, by hand: pi P(r, 0) P(r, 1) summed.
    const arma::Mat<int> cherry = {{3, 1}, {3, 2}};
    const arma::vec lengths = {1.0, 2.0};
    const arma::ivec states = {0, 1};
    const double a = 0.4;
    const double b = 0.6;
    const double s = a + b;
    auto p01 = [&](double t) { return a / s * (1.0 - std::exp(-s * t)); };
    auto p00 = [&](double t) { return (b + a * std::exp(-s * t)) / s; };
    auto p10 = [&](double t) { return b / s * (1.0 - std::exp(-s * t)); };
    auto p11 = [&](double t) { return (a + b * std::exp(-s * t)) / s; };
    const double byHand = 0.5 * p00(1.0) * p01(2.0) + 0.5 * p10(1.0) * p11(2.0);
    near(TwoStatePhyloLikelihood(cherry, states, lengths, a, b, root), byHand, 1e-15,
         "likelihood of a cherry by hand");
    // A caterpillar of 3000 tips with alternating states underflows the plain
    // product; its log stays finite and adds up branch by branch: every
    // cherry-like step multiplies by the same factor, so the log-likelihood is
    // linear in the number of tips.
    auto caterpillarLogLik = [](int n) {
        arma::Mat<int> edge(2 * (n - 1), 2);
        // Built bottom up, the deepest pair first: tip i joins the subtree
        // of tips 1..i-1 at node 2n - i + 1, the root (n + 1) last.
        int row = 0;
        int below = 1;  // the subtree built so far: tip 1
        for (int i = 2; i <= n; ++i) {
            const int node = 2 * n - i + 1;  // the root (n + 1) last
            edge(row, 0) = node;
            edge(row, 1) = below;
            edge(row + 1, 0) = node;
            edge(row + 1, 1) = i;
            row += 2;
            below = node;
        }
        arma::ivec tips(n);
        for (int i = 0; i < n; ++i) tips(i) = i % 2;
        const arma::vec lengths(edge.n_rows, arma::fill::value(1.0));
        const arma::vec root = {0.5, 0.5};
        return TwoStatePhyloLogLikelihood(edge, tips, lengths, 1.0, 1.0, root);
    };
    const double l1000 = caterpillarLogLik(1001);
    const double l2000 = caterpillarLogLik(2001);
    const double l3000 = caterpillarLogLik(3001);
    check(std::isfinite(l3000) && l3000 < -1000.0, "log-likelihood of 3001 tips is finite");
    near(l3000 - l2000, l2000 - l1000, 1e-9, "log-likelihood linear in the caterpillar's size");
}

void testLogspace() {
    struct Case {
        double a, b, want;
    };
    const Case adds[] = {{std::log(2.0), std::log(3.0), std::log(5.0)},
                         {-kInf, 1.5, 1.5},
                         {1.5, -kInf, 1.5},
                         {1000.0, 1000.0, 1000.0 + std::log(2.0)},
                         {0.0, -800.0, std::log1p(std::exp(-800.0))},
                         {-745.0, -745.0, -745.0 + std::log(2.0)}};
    for (const Case& c : adds) {
        near(logspaceAdd(c.a, c.b), c.want, 1e-15,
             morvathen::format("logspaceAdd(%g, %g)", c.a, c.b));
        near(logspaceAdd(c.b, c.a), c.want, 1e-15,
             morvathen::format("logspaceAdd(%g, %g)", c.b, c.a));
    }
    near(logspaceSubtract(std::log(5.0), std::log(3.0)), std::log(2.0), 1e-15,
         "logspaceSubtract(log 5, log 3)");
    near(logspaceSubtract(0.0, -1e-20), std::log(1e-20), 1e-12,
         "logspaceSubtract near cancellation");
    check(throws<std::invalid_argument>([] { logspaceSubtract(1.0, 1.0); }),
          "logspaceSubtract(a, a) throws");
}

// The distribution of the number of changes on one branch: sums to 1, and
// its first two terms by hand: P(0) = e^-bt, P(1) = b (e^-ct - e^-bt) / (b - c).
void testBranchCounts() {
    struct Case {
        double t, b, c;
    };
    const Case cases[] = {{1.0, 0.7, 0.3}, {2.5, 0.2, 1.9}, {274.0, 0.01, 0.004}, {0.5, 1.0, 1.0}};
    std::vector<double> workspace;
    for (const Case& c : cases) {
        const std::string name =
            morvathen::format("changes on a branch t=%g b=%g c=%g", c.t, c.b, c.c);
        arma::mat col(200, 1);
        pclt(c.t, c.b, c.c, col.col(0), workspace);
        double total = 0.0;
        for (arma::uword k = 0; k < col.n_rows; ++k) total += std::exp(col(k, 0));
        near(total, 1.0, 1e-12, name + ": total");
        near(col(0, 0), -c.b * c.t, 1e-14, name + ": log P(0)");
        const double p1 = c.b == c.c
                              ? c.b * c.t * std::exp(-c.b * c.t)
                              : c.b * (std::exp(-c.c * c.t) - std::exp(-c.b * c.t)) / (c.b - c.c);
        near(std::exp(col(1, 0)), p1, 1e-12, name + ": P(1)");
    }
    // The count tables of a branch add up, over the counts, to the
    // transition probabilities.
    const double t = 1.7;
    const double a = 0.6;
    const double b = 1.1;
    const long long rows = counts::branchTransitionRows(t, a, b);
    check(rows > 1, "a branch with changes needs more than one row");
    const counts::BranchCounts branch =
        counts::countedBranchCounts(t, a, b, true, rows, -1, workspace);
    const arma::mat p = twoStateTransProb(a, b, t);
    for (int s = 0; s < 2; ++s) {
        for (int e = 0; e < 2; ++e) {
            double sum = 0.0;
            for (double v : branch.to[s][e].p) sum += v;
            near(sum, p(s, e), 1e-12,
                 morvathen::format("branch count table %d to %d sums to P", s, e));
        }
    }
    // A path from 0 to 1 makes one more 0-to-1 change than 1-to-0 ones: never
    // none.
    check(branch.to[0][1].at(0) == 0.0, "no path from 0 to 1 without a 0-to-1 change");
}

// A mapping's statistics: the times add up to the tree's length, the counts
// are whole numbers, a chain that cannot leave state 1 never does, and the
// same seed gives the same mapping.
void testMapping() {
    const SmallTree tree;
    const double length = arma::accu(tree.lengths);
    const arma::ivec tips = {0, 1, 1, 0};
    const arma::vec root = {0.5, 0.5};
    coretest::seedGenerator(7);
    bool timesAddUp = true;
    bool wholeCounts = true;
    bool enoughChanges = true;
    for (int i = 0; i < 200; ++i) {
        const std::array<double, 4> s = twoStateSufficientStatistics(
            tree.edge, tips, tree.lengths.memptr(), tree.lengths.n_elem, 1.5, 0.9, root);
        timesAddUp = timesAddUp && std::fabs(s[2] + s[3] - length) <= 1e-12 * length &&
                     s[2] >= 0.0 && s[3] >= 0.0;
        wholeCounts = wholeCounts && s[0] == std::floor(s[0]) && s[1] == std::floor(s[1]) &&
                      s[0] >= 0.0 && s[1] >= 0.0;
        // Tips 0, 1, 1, 0 need at least two changes on the tree.
        enoughChanges = enoughChanges && s[0] + s[1] >= 2.0;
    }
    check(timesAddUp, "mapping: time in 0 plus time in 1 is the tree's length");
    check(wholeCounts, "mapping: counts are whole numbers >= 0");
    check(enoughChanges, "mapping: at least the changes the tips require");

    // Rates (1, 0) from the root in 0 with every tip in 1: one 0-to-1 change
    // on every root-to-tip path, none back, so 2 to 4 changes in all.
    const arma::ivec ones = {1, 1, 1, 1};
    const arma::vec fromZero = {1.0, 0.0};
    bool oneWay = true;
    for (int i = 0; i < 50; ++i) {
        const std::array<double, 4> s = twoStateSufficientStatistics(
            tree.edge, ones, tree.lengths.memptr(), tree.lengths.n_elem, 1.0, 0.0, fromZero);
        oneWay = oneWay && s[1] == 0.0 && s[0] >= 2.0 && s[0] <= 4.0;
    }
    check(oneWay, "mapping: a chain that cannot return changes 0 to 1 only, 2 to 4 times");

    // The counts of 0-to-1 changes of 20000 mappings against their exact
    // distribution from the count convolution (per-branch count
    // probabilities from the hypergeometric functions, not uniformization):
    // the means within four standard errors, the frequencies within a total
    // variation distance of 0.02 (about twice the sampling noise).
    const int maxCount = 40;
    PhyTree phy = makePhyTree(tree.lengths, tips, tree.edge);
    const arma::mat logExact =
        convolveTree(phy, maxCount, 1.5, 0.9, 0.5, "posterior", true, morvathen::InterruptPoll());
    std::vector<double> frequency(maxCount + 1, 0.0);
    const int nDraws = 20000;
    coretest::seedGenerator(2024);
    for (int i = 0; i < nDraws; ++i) {
        const std::array<double, 4> s = twoStateSufficientStatistics(
            tree.edge, tips, tree.lengths.memptr(), tree.lengths.n_elem, 1.5, 0.9, root);
        if (s[0] <= maxCount) frequency[static_cast<int>(s[0])] += 1.0 / nDraws;
    }
    double mean = 0.0, square = 0.0, drawnMean = 0.0, distance = 0.0;
    for (int k = 0; k <= maxCount; ++k) {
        const double p = std::exp(logExact(k, 0));
        mean += k * p;
        square += double(k) * k * p;
        drawnMean += k * frequency[k];
        distance += 0.5 * std::fabs(frequency[k] - p);
    }
    const double standardError = std::sqrt((square - mean * mean) / nDraws);
    check(std::fabs(drawnMean - mean) < 4.0 * standardError,
          morvathen::format("mapping: mean 0-to-1 count %g against the exact %g (se %g)",
                            drawnMean, mean, standardError));
    check(distance < 0.02,
          morvathen::format("mapping: count frequencies within %g of the exact distribution",
                            distance));

    auto draw = [&](std::uint64_t seed) {
        coretest::seedGenerator(seed);
        return twoStateSufficientStatistics(tree.edge, tips, tree.lengths.memptr(),
                                            tree.lengths.n_elem, 1.5, 0.9, root);
    };
    check(draw(11) == draw(11), "mapping: the same seed gives the same mapping");
}

// The complete-data log posterior against the densities by hand: a gamma
// prior of shape 1 is an exponential, one of shape 2 is r^2 x e^(-r x).
void testCompleteDataLogPosterior() {
    const double stats[4] = {3.0, 2.0, 1.5, 2.5};
    const double a = 0.8;
    const double b = 1.7;
    const double want = 3.0 * std::log(a) + 2.0 * std::log(b) - 1.5 * a - 2.5 * b +
                        (std::log(2.0) - 2.0 * a) + (2.0 * std::log(0.5) + std::log(b) - 0.5 * b);
    near(twoStateCompleteDataLogPosterior(stats, 4, a, b, 1.0, 2.0, 2.0, 0.5), want, 1e-14,
         "complete-data log posterior");
    check(throws<morvathen::IndexOutOfBounds>(
              [&] { twoStateCompleteDataLogPosterior(stats, 3, a, b, 1.0, 2.0, 2.0, 0.5); }),
          "complete-data log posterior of three statistics is out of bounds");
}

// The core's checked access and Armadillo's messages through the host's
// error stream.
void testBoundaries() {
    const double values[3] = {1.0, 2.0, 3.0};
    check(morvathen::at(values, 3, 2) == 3.0, "at() inside");
    check(throws<morvathen::IndexOutOfBounds>([&] { morvathen::at(values, 3, 3); }),
          "at() past the end");
    check(throws<morvathen::IndexOutOfBounds>([&] { morvathen::at(values, 3, -1); }),
          "at() below 0");
    check(throws<morvathen::Error>([] { morvathen::fail("tree %d: %s", 3, "bad"); }),
          "fail() throws Error");
    check(morvathen::format("%d of %.2f%%", 3, 12.345) == "3 of 12.35%", "format()");
    // Armadillo's own random numbers come from the host's generator.
    coretest::seedGenerator(99);
    const arma::vec fromArmadillo = arma::randu<arma::vec>(5);
    coretest::seedGenerator(99);
    bool sameDraws = true;
    for (arma::uword i = 0; i < 5; ++i) {
        sameDraws = sameDraws && fromArmadillo(i) == morvathen::rng::uniform();
    }
    check(sameDraws, "arma::randu draws the host's uniforms");

    coretest::ErrorCapture capture;
    const arma::mat notSymmetric = {{1.0, 2.0}, {0.0, 1.0}};
    arma::vec eigenvalues;
    arma::eig_sym(eigenvalues, notSymmetric);
    check(capture.text().find("eig_sym(): given matrix is not symmetric") != std::string::npos,
          "Armadillo's warning reaches the host's error stream: '" + capture.text() + "'");
}

// The state probabilities along the branches from the engine's passes: under
// the two-state chain those of the two-state code, point for point; under a
// chain of four states the node states of the passes at both ends of every
// branch, and probabilities summing to 1.
void testBranchPoints() {
    const SmallTree tree;
    TreeArrays arrays;
    arrays.parent = tree.edge.memptr();
    arrays.child = tree.edge.memptr() + tree.edge.n_rows;
    arrays.lengths = tree.lengths.memptr();
    arrays.nEdges = tree.edge.n_rows;
    arrays.nTips = 4;
    const std::size_t points = 4;
    const arma::mat weights = {{1, 0}, {0.5, 0.5}, {0, 1}, {0.2, 0.8}};
    const arma::vec root = {0.3, 0.7};
    engine::RootRule rule;
    rule.weights = root.memptr();
    TwoStateModel two;
    two.rate0to1 = 0.8;
    two.rate1to0 = 1.3;
    const std::vector<double> got = engine::branchPointStates(
        arrays, two, rule, points, engine::tipRowsFrom(weights.memptr(), 4, 2));
    const arma::mat want = twoStateBranchStateProbabilities(tree.edge, weights, tree.lengths, 0.8,
                                                            1.3, root, static_cast<int>(points));
    const std::size_t rows = arrays.nEdges * points;
    check(want.n_rows == rows && got.size() == 3 * rows, "branch points: one row per point");
    for (std::size_t i = 0; i < 3 * rows; ++i) {
        near(got[i], want(i % rows, i / rows), 1e-13,
             morvathen::format("branch points, two states, row %d column %d",
                               static_cast<int>(i % rows), static_cast<int>(i / rows)));
    }

    // Hidden classes of a binary trait: 0 slow, 1 slow, 0 fast, 1 fast.
    const int index[16] = {0, 2, 5, 0, 1, 0, 0, 5, 5, 0, 0, 4, 0, 5, 3, 0};
    const double rates[5] = {0.3, 0.6, 1.5, 2.4, 0.2};
    const SmallModel four = makeSmallModel(index, 4, rates, 5);
    const arma::mat tips = {{1, 0, 1, 0}, {0, 1, 0, 1}, {1, 1, 1, 1}, {0, 1, 0, 1}};
    const auto setTips = engine::tipRowsFrom(tips.memptr(), 4, 4);
    for (int kind = 1; kind <= 2; ++kind) {
        engine::RootRule r;
        r.kind = static_cast<RootWeighting>(kind);
        const engine::TreePassOutput nodes =
            engine::treePasses(arrays, four, r, false, true, setTips);
        const std::vector<double> along =
            engine::branchPointStates(arrays, four, r, points, setTips);
        const std::size_t nNodes = 7;
        for (std::size_t e = 0; e < arrays.nEdges; ++e) {
            const std::size_t top = static_cast<std::size_t>(tree.edge(e, 0) - 1);
            const std::size_t bottom = static_cast<std::size_t>(tree.edge(e, 1) - 1);
            for (std::size_t s = 0; s < 4; ++s) {
                const std::string name =
                    morvathen::format("branch points, 4 states, root rule %d, row %d, state %d",
                                      kind, static_cast<int>(e), static_cast<int>(s));
                near(along[e * points + (1 + s) * rows], nodes.nodeStates[top + s * nNodes],
                     1e-12, name + ", top");
                near(along[e * points + points - 1 + (1 + s) * rows],
                     nodes.nodeStates[bottom + s * nNodes], 1e-12, name + ", bottom");
            }
            for (std::size_t q = 0; q < points; ++q) {
                double total = 0.0;
                for (std::size_t s = 0; s < 4; ++s) total += along[e * points + q + (1 + s) * rows];
                near(total, 1.0, 1e-14, "branch points, 4 states: probabilities sum to 1");
            }
        }
    }
}

}  // namespace

int main() {
    const std::vector<std::pair<const char*, void (*)()>> tests = {
        {"transition matrix", testTransitionMatrix},
        {"prepared transition matrix and its derivatives", testPreparedTransition},
        {"likelihood", testLikelihood},
        {"likelihood function and its gradient", testLogLikFunction},
        {"log-space arithmetic", testLogspace},
        {"counts on a branch", testBranchCounts},
        {"mapping", testMapping},
        {"complete-data log posterior", testCompleteDataLogPosterior},
        {"boundaries", testBoundaries},
        {"branch points", testBranchPoints},
    };
    for (const auto& t : tests) {
        try {
            t.second();
        } catch (const std::exception& e) {
            ++failed;
            std::printf("FAILED: %s threw: %s\n", t.first, e.what());
        }
    }
    std::printf("core: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
