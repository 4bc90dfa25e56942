// The pruning passes of the whole library: one pass up a tree (inside, or
// conditional, likelihoods) and one pass down it (outside likelihoods), for a
// chain of any small number of states k.
//
// Layout.  The E edge rows come in sibling pairs (rows r, r + 1 for even r),
// the pairs in post-order, the root's pair last.  The passes do not read an
// edge matrix themselves: a tree accessor gives the 0-based nodes of a pair's
// two children and of its parent (`children(r, c)`, `parent(r)`, r even),
// checking them as its caller needs (a range check on user data, or nothing
// once the layout has been checked).  Per pair the pass up asks for the two
// transition matrices first, then the children, then the parent,
// and a transition accessor gives the k x k transition matrix of a row
// (`transition(r, buffer)`, column-major: P(x, y) at x + k y, x the state at
// the branch's top), either written into `buffer` (kMaxStates^2 values) from a
// model or pointing at storage of the caller's.  An accessor may instead
// return a branch object of its own (written into `buffer` as it needs) with
// the two products the passes take of P, `message(l, n, m)` (m = P l) and
// `outward(u, n, o)` (o = P' u): a chain in spectral form applies P to a
// vector at 2k^2 operations without forming it.  The visitor of the pass down
// is then handed that object in place of the matrix.  The values of a node live in
// a table addressed table(v, s) (InterleavedTable, ColumnMajorTable), so that the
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
#include <cstdint>
#include <cstring>

namespace engine {

// The largest number of states of a chain the passes take (the stack buffers
// of a pair of transition matrices are sized by it).
constexpr std::size_t kMaxStates = 16;

// Rows whose largest value falls below this are rescaled: far above the
// subnormal range, so that the product of two rescaled factors and two
// transition probabilities stays normal.
inline const double kRescaleBelow = std::ldexp(1.0, -256);

// The number of states: K when fixed at compile time (K > 0), else k.
template <std::size_t K>
constexpr std::size_t statesOf(std::size_t k) {
    return K > 0 ? K : k;
}

// Tables of k values per node, addressed table(v, s): an interleaved one (the
// k values of a node next to each other; K > 0 fixes k at compile time) and
// a column-major nodes x k matrix of nRows rows.
template <std::size_t K>
struct InterleavedTable {
    double* data = nullptr;
    std::size_t k = K;
    double& operator()(std::size_t v, std::size_t s) const { return data[v * statesOf<K>(k) + s]; }
};

struct ColumnMajorTable {
    double* data = nullptr;
    std::size_t nRows = 0;
    double& operator()(std::size_t v, std::size_t s) const { return data[v + s * nRows]; }
};

template <std::size_t K>
inline InterleavedTable<K> interleaved(double* data, std::size_t k) {
    return InterleavedTable<K>{data, k};
}
inline ColumnMajorTable columnMajor(double* data, std::size_t nRows) {
    return ColumnMajorTable{data, nRows};
}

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
// The factor 2^-e is formed from the largest value's exponent bits and
// applied by multiplication (exact, and the same as ldexp(x, -e) but for
// results in the subnormal range, where both round once); a largest value
// outside [2^-1021, 2^1021) takes ldexp.
inline void normalizeRow(double* x, std::size_t n) {
    const double m = rowMax(x, n);
    if (!(m > 0.0) || !std::isfinite(m)) return;
    std::uint64_t bits;
    std::memcpy(&bits, &m, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);  // m in [2^(b-1023), 2^(b-1022))
    if (biased >= 2 && biased <= 2043) {
        // 2^-e with e = biased - 1022 has the biased exponent 2045 - biased.
        const std::uint64_t f = static_cast<std::uint64_t>(2045 - biased) << 52;
        double factor;
        std::memcpy(&factor, &f, sizeof factor);
        for (std::size_t s = 0; s < n; ++s) x[s] *= factor;
        return;
    }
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

// A transition matrix as a branch of the passes: the products of
// branchMessage and branchOutward.  asBranch() wraps what a transition
// accessor returns (a matrix, or a branch object kept as it is);
// visitorArgument() gives the visitor of the pass down the matrix again, or
// the branch object.
struct MatrixBranch {
    const double* p;
    void message(const double* l, std::size_t n, double* m) const { branchMessage(p, l, n, m); }
    void outward(const double* u, std::size_t n, double* o) const { branchOutward(p, u, n, o); }
};

inline MatrixBranch asBranch(const double* p) { return MatrixBranch{p}; }
template <class Branch>
Branch asBranch(Branch b) {
    return b;
}

inline const double* visitorArgument(MatrixBranch const& b) { return b.p; }
template <class Branch>
Branch const& visitorArgument(Branch const& b) {
    return b;
}

// The pass up over nEdges rows, into `table` whose tip rows are set; the
// rows of the internal nodes are written.  When `kept` is given (nEdges k
// values) it receives every row's rescaled message, for a pass down.
template <std::size_t K, class Tree, class Transition, class Table>
void upPass(Tree const& tree, std::size_t nEdges, std::size_t k, Transition&& transition,
            Table table, long& scaleExponent, double* kept = nullptr) {
    const std::size_t n = statesOf<K>(k);
    scaleExponent = 0;
    double buffer[2][kMaxStates * kMaxStates];
    double l[kMaxStates];
    double m[2][kMaxStates];
    using Branch = decltype(asBranch(transition(std::size_t{0}, buffer[0])));
    for (std::size_t r = 0; r < nEdges; r += 2) {
        const Branch p[2] = {asBranch(transition(r, buffer[0])), asBranch(transition(r + 1, buffer[1]))};
        std::size_t c[2];
        tree.children(r, c);
        for (std::size_t j = 0; j < 2; ++j) {
            for (std::size_t s = 0; s < n; ++s) l[s] = table(c[j], s);
            p[j].message(l, n, m[j]);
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

// The pass down from the root (node `root`, 0-based) for S sets of root
// weights at once (rootWeights[j], k values each), over a table of inside
// likelihoods filled by upPass; `kept` the messages upPass kept, or null to
// form them again.  Writes the normalised outside likelihoods of every node
// of set j into outside[j], and calls visit(r, c, u, p) for every row r
// (parents first) with its child c, u[j] the normalised U of set j (k
// values each) and the row's transition matrix p (or the branch object its
// transition accessor returned).
template <std::size_t K, std::size_t S, class Tree, class Transition, class InTable,
          class OutTable, class Visit>
void downPass(Tree const& tree, std::size_t nEdges, std::size_t k, Transition&& transition,
              InTable inside, const double* kept, const double* const* rootWeights,
              std::size_t root, OutTable const* outside, Visit&& visit) {
    const std::size_t n = statesOf<K>(k);
    double buffer[2][kMaxStates * kMaxStates];
    double o[kMaxStates];
    double l[kMaxStates];
    double m[2][kMaxStates];
    double u[S][kMaxStates];
    const double* uSets[S];
    for (std::size_t j = 0; j < S; ++j) uSets[j] = u[j];
    for (std::size_t j = 0; j < S; ++j) {
        for (std::size_t s = 0; s < n; ++s) o[s] = rootWeights[j][s];
        normalizeRow(o, n);
        for (std::size_t s = 0; s < n; ++s) outside[j](root, s) = o[s];
    }
    using Branch = decltype(asBranch(transition(std::size_t{0}, buffer[0])));
    for (std::size_t pair = nEdges / 2; pair-- > 0;) {
        const std::size_t r = 2 * pair;
        const std::size_t parent = tree.parent(r);
        const Branch p[2] = {asBranch(transition(r, buffer[0])), asBranch(transition(r + 1, buffer[1]))};
        std::size_t c[2];
        tree.children(r, c);
        for (std::size_t i = 0; i < 2; ++i) {
            if (kept != nullptr) {
                for (std::size_t s = 0; s < n; ++s) m[i][s] = kept[(r + i) * n + s];
            } else {
                for (std::size_t s = 0; s < n; ++s) l[s] = inside(c[i], s);
                p[i].message(l, n, m[i]);
            }
            normalizeRow(m[i], n);
        }
        for (std::size_t i = 0; i < 2; ++i) {
            for (std::size_t j = 0; j < S; ++j) {
                for (std::size_t s = 0; s < n; ++s) u[j][s] = outside[j](parent, s) * m[1 - i][s];
                normalizeRow(u[j], n);
            }
            visit(r + i, c[i], static_cast<const double* const*>(uSets), visitorArgument(p[i]));
            for (std::size_t j = 0; j < S; ++j) {
                p[i].outward(u[j], n, o);
                normalizeRow(o, n);
                for (std::size_t s = 0; s < n; ++s) outside[j](c[i], s) = o[s];
            }
        }
    }
}

}  // namespace engine

#endif
