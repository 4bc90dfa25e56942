#include "twostate/likelihood.h"

#include <cmath>

#include "twostate/chain.h"
#include "engine/passes.h"

namespace {

// The table row of node v (1-based).  The subtraction is done on unsigned
// values, where it wraps: node numbers of 0 or below, R's NA among them (the
// smallest int, for which v - 1 would overflow), give rows far beyond the
// table, which its bounds check rejects.
inline arma::uword nodeRow(int v) { return static_cast<arma::uword>(v) - 1u; }

// The accessors of the pass up over an edge matrix and a cube of 2 x 2
// transition matrices, one slice per edge row, with every check in the order
// the pruning has always made them (each raises its own message): the pair's
// second slice (an odd row count has none), the two children's node numbers
// through the edge matrix's bounds check (second row first), their table
// rows, the cube's shape (the error of the product of a child's row and P'),
// and the parent's node number and row.
struct CubeTransitions {
    arma::Cube<double> const& cube;
    const double* operator()(std::size_t r, double*) const {
        if (r % 2 == 0) morvathen::checkSlice(cube, r + 1);
        return cube.slice_memptr(r);
    }
};

struct EdgeRows {
    arma::Mat<int> const& edge;
    arma::mat const& table;
    arma::Cube<double> const& cube;
    void children(std::size_t r, std::size_t* c) const {
        const arma::uword second = nodeRow(morvathen::elem(edge, r + 1, 1));
        const arma::uword first = nodeRow(morvathen::elem(edge, r, 1));
        morvathen::checkRow(table, first);
        morvathen::checkRow(table, second);
        if (cube.n_rows != 2 || cube.n_cols != 2) {
            throw std::logic_error(morvathen::format(
                "matrix multiplication: incompatible matrix dimensions: 1x2 and %dx%d",
                cube.n_cols, cube.n_rows));
        }
        c[0] = first;
        c[1] = second;
    }
    std::size_t parent(std::size_t r) const {
        const arma::uword row = nodeRow(morvathen::elem(edge, r, 0));
        morvathen::checkRow(table, row);
        return row;
    }
};

// The pruning pass over a table whose tip rows are set: fills the rows of the
// internal nodes, pair by pair (engine/passes.h, two states).
void pruneUp(arma::Mat<int> const& edge, arma::Cube<double> const& transProbs, arma::mat& table,
             long& scaleExponent) {
    scaleExponent = 0;
    const arma::uword nEdges = edge.n_rows;
    if (nEdges < 1) return;
    engine::upPass<2>(EdgeRows{edge, table, transProbs}, nEdges, 2, CubeTransitions{transProbs},
                      engine::columnMajor(table.memptr(), table.n_rows), scaleExponent);
}

}  // namespace

arma::mat TipRows::weightView() const {
    return arma::mat(const_cast<double*>(weights_), nTips_, nColumns_, false, true);
}

void TipRows::check() const {
    if (!states_) checkTipWeights(weightView());
}

void TipRows::setRows(arma::mat& table) const {
    if (!states_) {
        checkTipWeights(weightView());
        if (nTips_ > table.n_rows) morvathen::throwIndexOutOfBounds();
        table.rows(0, nTips_ - 1) = weightView();
        return;
    }
    if (nTips_ > table.n_rows) morvathen::throwIndexOutOfBounds();
    for (arma::uword i = 0; i < nTips_; ++i) {
        const int s = states_[i];
        if (s == -1) {
            table(i, 0) = 1.0;
            table(i, 1) = 1.0;
        } else {
            table(i, 0) = 0.0;
            table(i, 1) = 0.0;
            // A state other than 0 or 1 (NA included) fails the bounds check.
            morvathen::elem(table, i, static_cast<arma::uword>(s)) = 1.0;
        }
    }
}

arma::mat TipRows::table(arma::uword nEdges) const {
    if (!states_) {
        // Checked before the table is made: its size rests on their rows.
        checkTipWeights(weightView());
        arma::mat out(nTips_ + nEdges / 2, 2, arma::fill::zeros);
        out.rows(0, nTips_ - 1) = weightView();
        return out;
    }
    arma::mat out(nTips_ + nEdges / 2, 2, arma::fill::zeros);
    setRows(out);
    return out;
}

// The pass writes only parents' rows, so on a valid tree the tip rows survive and the same table
// can be pruned again with new transition matrices without setting the tips anew.
void pruneInto(arma::Mat<int> const& edge, arma::Cube<double> const& transProbs,
               arma::mat& table, long& scaleExponent) {
    pruneUp(edge, transProbs, table, scaleExponent);
}

void checkTipWeights(arma::mat const& tipWeights) {
    if (tipWeights.n_cols != 2) {
        morvathen::fail("tipWeights must have two columns (the weights of states 0 and 1); it "
                        "has %d",
                        static_cast<long long>(tipWeights.n_cols));
    }
    if (tipWeights.n_rows < 1) morvathen::fail("tipWeights has no rows");
    for (arma::uword i = 0; i < tipWeights.n_rows; ++i) {
        const double w0 = tipWeights(i, 0);
        const double w1 = tipWeights(i, 1);
        if (!std::isfinite(w0) || !std::isfinite(w1) || w0 < 0.0 || w1 < 0.0) {
            morvathen::fail("tipWeights row %d is (%g, %g); weights must be finite and >= 0",
                            static_cast<long long>(i + 1), w0, w1);
        }
        // The weights need not sum to 1. Doubling both weights of a tip doubles the likelihood, so
        // (2, 2) is as uninformative as (1, 1) but changes the value.
        if (!(w0 + w1 > 0.0)) {
            morvathen::fail("tipWeights row %d is (0, 0); a tip needs a positive weight for "
                            "one state at least",
                            static_cast<long long>(i + 1));
        }
    }
}

arma::mat PartLikelihoods(arma::Mat<int> const& edge, TipRows const& tips,
                          arma::Cube<double> const& transProbs, long& scaleExponent) {
    arma::mat table = tips.table(edge.n_rows);
    pruneUp(edge, transProbs, table, scaleExponent);
    return table;
}

arma::mat PartLikelihoods(arma::Mat<int> const& edge, TipRows const& tips,
                          arma::Cube<double> const& transProbs) {
    long scaleExponent = 0;
    return PartLikelihoods(edge, tips, transProbs, scaleExponent);
}

arma::Cube<double> twoStateTransCube(arma::Col<double> const& branchLengths, arma::uword nEdges,
                                     double rate0to1, double rate1to0) {
    arma::Cube<double> cube(2, 2, nEdges);
    for (arma::uword i = 0; i < nEdges; ++i) {
        // Slice i belongs to edge row i, so the branch lengths must be in the order of the edge
        // rows.
        twoStateTransProbInto(rate0to1, rate1to0, morvathen::elem(branchLengths, i),
                              cube.slice_memptr(i));
    }
    return cube;
}

namespace {

// Root row times the root distribution, summed; the product fails with the
// library's shape error when the distribution does not hold two weights.
double weightedRoot(const arma::mat& table, arma::uword root, const arma::Col<double>& pi) {
    morvathen::checkRow(table, root);
    morvathen::checkTwoElements(pi);
    const arma::vec prod = table.row(root).t() % pi;
    return prod[0] + prod[1];
}

// The weighted root row of the rescaled table, and the binary exponent by
// which it exceeds the plain one.
double scaledLikelihood(arma::Mat<int> const& edge, TipRows const& tips,
                        arma::Cube<double> const& cube, arma::Col<double> const& pi,
                        long& scaleExponent) {
    const arma::mat table = PartLikelihoods(edge, tips, cube, scaleExponent);
    return weightedRoot(table, tips.count(), pi);
}

// x 2^-e; exponents beyond the double range give 0 or infinity as ldexp would.
double unscale(double x, long e) {
    // ldexp takes an int, which a long may not fit. The bound of 2^20 lies far outside the
    // exponent range of a double, so clamping does not alter the result.
    const long bound = 1L << 20;
    const long clamped = e > bound ? bound : (e < -bound ? -bound : e);
    return std::ldexp(x, static_cast<int>(-clamped));
}

}  // namespace

double TwoStatePhyloLikelihood(arma::Mat<int> const& edge, TipRows const& tips,
                               arma::Col<double> const& branchLengths, double rate0to1,
                               double rate1to0, arma::Col<double> const& rootDistribution) {
    const arma::Cube<double> cube =
        twoStateTransCube(branchLengths, edge.n_rows, rate0to1, rate1to0);
    long scaleExponent = 0;
    const double scaled = scaledLikelihood(edge, tips, cube, rootDistribution, scaleExponent);
    return unscale(scaled, scaleExponent);
}

double TwoStatePhyloLikelihood(arma::Mat<int> const& edge, TipRows const& tips,
                               const double* branchLengths, std::size_t nBranchLengths,
                               double rate0to1, double rate1to0,
                               arma::Col<double> const& rootDistribution) {
    const arma::Col<double>& pi = rootDistribution;
    const arma::uword nEdges = edge.n_rows;
    arma::Cube<double> cube(2, 2, nEdges);
    for (arma::uword i = 0; i < nEdges; ++i) {
        twoStateTransProbInto(rate0to1, rate1to0,
                              morvathen::at(branchLengths, nBranchLengths, i),
                              cube.slice_memptr(i));
    }
    long scaleExponent = 0;
    const double scaled = scaledLikelihood(edge, tips, cube, pi, scaleExponent);
    return unscale(scaled, scaleExponent);
}

double TwoStatePhyloLogLikelihood(arma::Mat<int> const& edge, TipRows const& tips,
                                  arma::Col<double> const& branchLengths, double rate0to1,
                                  double rate1to0, arma::Col<double> const& rootDistribution) {
    const arma::Cube<double> cube =
        twoStateTransCube(branchLengths, edge.n_rows, rate0to1, rate1to0);
    long scaleExponent = 0;
    const double scaled = scaledLikelihood(edge, tips, cube, rootDistribution, scaleExponent);
    return std::log(scaled) - static_cast<double>(scaleExponent) * M_LN2;
}

namespace {

// Each branch's matrix from the prepared chain, formed as the pass reaches
// it; the lengths are read through the bounds check.
struct ChainTransitions {
    TwoStateRates chain;
    arma::Col<double> const& lengths;
    const double* operator()(std::size_t r, double* buffer) const {
        twoStateTransition(chain, morvathen::elem(lengths, r), buffer);
        return buffer;
    }
};

// The edge rows of the pass with their node numbers checked as EdgeRows
// checks them.
struct CheckedEdgeRows {
    arma::Mat<int> const& edge;
    arma::mat const& table;
    void children(std::size_t r, std::size_t* c) const {
        const arma::uword second = nodeRow(morvathen::elem(edge, r + 1, 1));
        const arma::uword first = nodeRow(morvathen::elem(edge, r, 1));
        morvathen::checkRow(table, first);
        morvathen::checkRow(table, second);
        c[0] = first;
        c[1] = second;
    }
    std::size_t parent(std::size_t r) const {
        const arma::uword row = nodeRow(morvathen::elem(edge, r, 0));
        morvathen::checkRow(table, row);
        return row;
    }
};

}  // namespace

double twoStateChainLogLikelihood(arma::Mat<int> const& edge, TipRows const& tips,
                                  arma::Col<double> const& branchLengths, double rate0to1,
                                  double rate1to0, arma::Col<double> const& rootDistribution) {
    const arma::uword nEdges = edge.n_rows;
    arma::mat table = tips.table(nEdges);
    long scaleExponent = 0;
    if (nEdges % 2 != 0) morvathen::throwIndexOutOfBounds();
    if (nEdges > 0) {
        engine::upPass<2>(CheckedEdgeRows{edge, table}, nEdges, 2,
                          ChainTransitions{twoStateRates(rate0to1, rate1to0), branchLengths},
                          engine::columnMajor(table.memptr(), table.n_rows), scaleExponent);
    }
    const double scaled = weightedRoot(table, tips.count(), rootDistribution);
    return std::log(scaled) - static_cast<double>(scaleExponent) * M_LN2;
}
