// The pruning passes of the whole library: one pass up a tree (inside, or
// conditional, likelihoods) and one pass down it (outside likelihoods), for a
// chain of any small number of states k.
//
// Layout.  The E edge rows come in sibling pairs (rows r, r + 1 for even r),
// the pairs in post-order, the root's pair last.  The passes do not read an
// edge matrix themselves: a tree accessor gives the 0-based node of a row's
// child and parent (`child(r)`, `parent(r)`), checking it as its caller needs
// (a range check on user data, or nothing once the layout has been checked),
// and a transition accessor gives the k x k transition matrix of a row
// (`transition(r, buffer)`, column-major: P(x, y) at x + k y, x the state at
// the branch's top), either written into `buffer` (kMaxStates^2 values) from a
// model or pointing at storage of the caller's.  The values of a node live in
// a NodeTable: node v, state s at data[v rowStride + s colStride], so that the
// passes run over an interleaved table (k values per node together) as well
// as over a column-major nodes x k matrix.
//
// Pass up.  For a pair of rows from p to children c1, c2:
//   m_j(x) = sum_y P_j(x, y) L_cj(y)         (the branch's message)
//   L_p(x) = m_1(x) m_2(x),
// each message and each product rescaled by an exact power of two when its
// largest value falls below 2^-256 (rescaleRow), the exponents summed, so that
// the root row is the plain one times 2^scaleExponent.  The sums run over y
// from 0 up: with k = 2 the arithmetic is P(x, 0) L(0) + P(x, 1) L(1), the
// same operations in the same order as the two-state pruning has always done.
//
// Pass down.  Outside likelihoods O_v(x), proportional to the probability of
// the tips not below v jointly with v in x: O_root = the root weights, and
// for a row from p to c with sibling row to d,
//   U(x)   = O_p(x) m_d(x)                    (everything not below c's branch)
//   O_c(y) = sum_x U(x) P_c(x, y).
// U and O are normalised (largest value in [0.5, 1)), exactly, as only their
// ratios are used.  Rows are visited parents first; a visitor is handed the
// row, its child, U and P_c, and computes what it needs from them: a
// gradient term sum_xy U(x) dP(x, y) L_c(y) / sum_xy U(x) P(x, y) L_c(y), the
// joint posterior of the branch's end states U(x) P(x, y) L_c(y), states
// along the branch, the node draws of a mapping.
#ifndef MORVATHEN_ENGINE_PASSES_H
#define MORVATHEN_ENGINE_PASSES_H

#include <cmath>
#include <cstddef>

namespace engine {

// The largest number of states of a chain the passes take (the stack buffers
// of a pair of transition matrices are sized by it).
constexpr std::size_t kMaxStates = 16;

// Rows whose largest value falls below this are rescaled: far above the
// subnormal range, so that the product of two rescaled factors and two
// transition probabilities stays normal.
inline const double kRescaleBelow = std::ldexp(1.0, -256);

// A table of k values per node: node v, state s at data[v rowStride + s colStride].
struct NodeTable {
    double* data = nullptr;
    std::size_t rowStride = 0;
    std::size_t colStride = 1;
    double& operator()(std::size_t v, std::size_t s) const {
        return data[v * rowStride + s * colStride];
    }
};

// An interleaved table: the k values of a node next to each other.
inline NodeTable interleaved(double* data, std::size_t k) { return NodeTable{data, k, 1}; }

// A column-major nodes x k matrix of nRows rows.
inline NodeTable columnMajor(double* data, std::size_t nRows) { return NodeTable{data, 1, nRows}; }

// The largest of x[0..n-1], compared from the last down: for n = 2 this is
// x0 > x1 ? x0 : x1 (so that a NaN in x0 is passed over as the two-state
// code always has).
inline double rowMax(const double* x, std::size_t n) {
    double m = x[n - 1];
    for (std::size_t s = n - 1; s-- > 0;) m = x[s] > m ? x[s] : m;
    return m;
}

// Multiply x[0..n-1] by the power of two that brings the largest into
// [0.5, 1) when it is positive, finite and below kRescaleBelow; add the
// exponent applied to scaleExponent.
inline void rescaleRow(double* x, std::size_t n, long& scaleExponent) {
    const double m = rowMax(x, n);
    if (!(m > 0.0) || !(m < kRescaleBelow)) return;
    int e = 0;
    std::frexp(m, &e);
    for (std::size_t s = 0; s < n; ++s) x[s] = std::ldexp(x[s], -e);
    scaleExponent -= e;
}

// The same whenever the largest is positive and finite, for values of which
// only ratios are used.
inline void normalizeRow(double* x, std::size_t n) {
    const double m = rowMax(x, n);
    if (!(m > 0.0) || !std::isfinite(m)) return;
    int e = 0;
    std::frexp(m, &e);
    for (std::size_t s = 0; s < n; ++s) x[s] = std::ldexp(x[s], -e);
}

// m(x) = sum_y P(x, y) l(y), x = 0..n-1, P column-major.
inline void branchMessage(const double* p, const double* l, std::size_t n, double* m) {
    for (std::size_t x = 0; x < n; ++x) {
        double acc = p[x] * l[0];
        for (std::size_t y = 1; y < n; ++y) acc += p[x + n * y] * l[y];
        m[x] = acc;
    }
}

// o(y) = sum_x u(x) P(x, y), y = 0..n-1.
inline void branchOutward(const double* p, const double* u, std::size_t n, double* o) {
    for (std::size_t y = 0; y < n; ++y) {
        const double* column = p + n * y;
        double acc = u[0] * column[0];
        for (std::size_t x = 1; x < n; ++x) acc += u[x] * column[x];
        o[y] = acc;
    }
}

// The number of states: K when fixed at compile time (K > 0), else k.
template <std::size_t K>
constexpr std::size_t statesOf(std::size_t k) {
    return K > 0 ? K : k;
}

// The pass up over nEdges rows, into `table` whose tip rows are set; the
// rows of the internal nodes are written.  When `kept` is given (nEdges k
// values) it receives every row's rescaled message, for a pass down.
template <std::size_t K, class Tree, class Transition>
void upPass(Tree const& tree, std::size_t nEdges, std::size_t k, Transition&& transition,
            NodeTable table, long& scaleExponent, double* kept = nullptr) {
    const std::size_t n = statesOf<K>(k);
    scaleExponent = 0;
    double buffer[2][kMaxStates * kMaxStates];
    double l[kMaxStates];
    double m[2][kMaxStates];
    for (std::size_t r = 0; r < nEdges; r += 2) {
        const std::size_t c[2] = {tree.child(r), tree.child(r + 1)};
        const double* p[2] = {transition(r, buffer[0]), transition(r + 1, buffer[1])};
        for (std::size_t j = 0; j < 2; ++j) {
            for (std::size_t s = 0; s < n; ++s) l[s] = table(c[j], s);
            branchMessage(p[j], l, n, m[j]);
            rescaleRow(m[j], n, scaleExponent);
            if (kept != nullptr) {
                for (std::size_t s = 0; s < n; ++s) kept[(r + j) * n + s] = m[j][s];
            }
        }
        const std::size_t parent = tree.parent(r);
        for (std::size_t s = 0; s < n; ++s) l[s] = m[0][s] * m[1][s];
        rescaleRow(l, n, scaleExponent);
        for (std::size_t s = 0; s < n; ++s) table(parent, s) = l[s];
    }
}

// The pass down from the root (node `root`, 0-based) with weights
// rootWeights[0..k-1], over a table of inside likelihoods filled by upPass;
// `kept` the messages upPass kept, or null to form them again.  Writes the
// normalised outside likelihoods of every node into `outside`, and calls
// visit(r, c, u, p) for every row r (parents first) with its child c, U
// (normalised, k values) and its transition matrix p.
template <std::size_t K, class Tree, class Transition, class Visit>
void downPass(Tree const& tree, std::size_t nEdges, std::size_t k, Transition&& transition,
              NodeTable inside, const double* kept, const double* rootWeights, std::size_t root,
              NodeTable outside, Visit&& visit) {
    const std::size_t n = statesOf<K>(k);
    double buffer[2][kMaxStates * kMaxStates];
    double o[kMaxStates];
    double l[kMaxStates];
    double m[2][kMaxStates];
    double u[kMaxStates];
    for (std::size_t s = 0; s < n; ++s) o[s] = rootWeights[s];
    normalizeRow(o, n);
    for (std::size_t s = 0; s < n; ++s) outside(root, s) = o[s];
    for (std::size_t pair = nEdges / 2; pair-- > 0;) {
        const std::size_t r = 2 * pair;
        const std::size_t parent = tree.parent(r);
        const std::size_t c[2] = {tree.child(r), tree.child(r + 1)};
        const double* p[2] = {transition(r, buffer[0]), transition(r + 1, buffer[1])};
        for (std::size_t j = 0; j < 2; ++j) {
            if (kept != nullptr) {
                for (std::size_t s = 0; s < n; ++s) m[j][s] = kept[(r + j) * n + s];
            } else {
                for (std::size_t s = 0; s < n; ++s) l[s] = inside(c[j], s);
                branchMessage(p[j], l, n, m[j]);
            }
            normalizeRow(m[j], n);
        }
        for (std::size_t j = 0; j < 2; ++j) {
            for (std::size_t s = 0; s < n; ++s) u[s] = outside(parent, s) * m[1 - j][s];
            normalizeRow(u, n);
            visit(r + j, c[j], static_cast<const double*>(u), p[j]);
            branchOutward(p[j], u, n, o);
            normalizeRow(o, n);
            for (std::size_t s = 0; s < n; ++s) outside(c[j], s) = o[s];
        }
    }
}

}  // namespace engine

#endif
