#include "convolve/convolver.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "special/pclt.h"

namespace {

// An index as the matrix library's index type.  A negative value, or one
// beyond the index type, becomes the largest index, which the checked
// accessors reject.
inline arma::uword ix(long long i) {
    const unsigned long long largest = std::numeric_limits<arma::uword>::max();
    if (i < 0 || static_cast<unsigned long long>(i) > largest) {
        return std::numeric_limits<arma::uword>::max();
    }
    return static_cast<arma::uword>(i);
}

int requireCount(int maxCount) {
    // R passes NA to an int as INT_MIN, so it is caught here too.
    if (maxCount < 0) morvathen::fail("maxCount must be 0 or more");
    return maxCount;
}

// The tables hold 2 (N + 1) + 2 (2N + 4) doubles per node.  Their sizes are
// worked out in 64 bits before any is made: the matrix library's index type
// may be 32 bits wide, and a size beyond it must not wrap around.  Tables
// larger than half the machine's memory are refused too, rather than left to
// the system, which may grant the memory and then end the process (or
// another) when it is filled: R and the rest of the machine need memory too.
int requireTableSizes(const PhyTree& tree, int maxCount) {
    const unsigned long long n = static_cast<unsigned long long>(maxCount);
    const unsigned long long nodes = phyTreeNodeCount(tree);
    const unsigned long long largest = std::numeric_limits<arma::uword>::max();
    const unsigned long long branchRows = 2 * n + 4;
    if (branchRows > largest || (nodes > 0 && branchRows > largest / nodes)) {
        morvathen::fail("maxCount is too large: the count tables would hold more elements than a "
                   "matrix can");
    }
    const double bytes = 8.0 * static_cast<double>(nodes) *
                         (2.0 * static_cast<double>(n + 1) + 2.0 * static_cast<double>(branchRows));
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const double memory = static_cast<double>(sysconf(_SC_PHYS_PAGES)) *
                          static_cast<double>(sysconf(_SC_PAGESIZE));
    if (memory > 0 && bytes > memory / 2) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "maxCount is too large: the count tables would need %.1f GB, more than "
                      "half of the %.1f GB of memory of this machine",
                      bytes / 1e9, memory / 1e9);
        morvathen::fail(message);
    }
#endif
    return maxCount;
}

arma::uword countRows(int maxCount) { return static_cast<arma::uword>(maxCount) + 1; }
arma::uword branchRows(int maxCount) { return 2 * static_cast<arma::uword>(maxCount) + 4; }

// The storage of column c of m, through the checked element access, so that
// a column outside the table fails before anything is read.  The tables
// always have at least one row.
inline const double* checkedColumn(const arma::Mat<double>& m, arma::uword c) {
    return &m(0, c);
}

void exponentiate(arma::subview_col<double> col) {
    for (arma::uword i = 0; i < col.n_elem; ++i) col[i] = std::exp(col[i]);
}

}  // namespace

PhyConvolver::PhyConvolver(PhyTree const& tree, int maxCount_, bool countZeroToOne_,
                           morvathen::InterruptPoll interrupt_)
    : maxCount(requireTableSizes(tree, requireCount(maxCount_))),
      countZeroToOne(countZeroToOne_),
      transdist0(countRows(maxCount_), phyTreeNodeCount(tree), arma::fill::zeros),
      transdist1(countRows(maxCount_), phyTreeNodeCount(tree), arma::fill::zeros),
      qProbs0(branchRows(maxCount_), phyTreeNodeCount(tree), arma::fill::zeros),
      qProbs1(branchRows(maxCount_), phyTreeNodeCount(tree), arma::fill::zeros),
      logRescaleValue(0.0),
      sideSums(countRows(maxCount_), 4, arma::fill::zeros),
      sideSumsLeft(-1),
      sideSumsRight(-1),
      interrupt(interrupt_) {}

void PhyConvolver::initializeTransdist(PhyTree const& tree, std::string const& mode) {
    if (mode == "prior") {
        // With no tips there is no last column: the index becomes the largest
        // one, which the sub-matrix check rejects.
        const arma::uword last = ix(static_cast<long long>(tree.nTips) - 1);
        transdist0.submat(0, 0, 0, last).fill(1.0);
        transdist1.submat(0, 0, 0, last).fill(1.0);
        return;
    }
    if (!tree.tipWeights.is_empty()) {
        for (int i = 0; i < tree.nTips; ++i) {
            transdist0(0, ix(i)) = tree.tipWeights(ix(i), 0);
            transdist1(0, ix(i)) = tree.tipWeights(ix(i), 1);
        }
        return;
    }
    for (int i = 0; i < tree.nTips; ++i) {
        const int s = tree.tipStates(ix(i));
        if (s == 0) {
            transdist0(0, ix(i)) = 1.0;
        } else if (s == 1) {
            transdist1(0, ix(i)) = 1.0;
        } else if (s == -1) {
            transdist0(0, ix(i)) = 1.0;
            transdist1(0, ix(i)) = 1.0;
        } else {
            morvathen::fail("Invalid tip state in initialization.");
        }
    }
}

void PhyConvolver::fillQProbs(PhyTree const& tree, double const& rate0to1,
                              double const& rate1to0) {
    if (tree.nEdges < 1) return;
    std::vector<double> work;  // the hypergeometric functions' work array, reused
    for (int e = 0; e < tree.nEdges; ++e) {
        const double t = tree.branchLengths(ix(e));
        if (e > 0 && t == tree.branchLengths(ix(e - 1))) {
            qProbs0.col(ix(e)) = qProbs0.col(ix(e - 1));
            qProbs1.col(ix(e)) = qProbs1.col(ix(e - 1));
            continue;
        }
        pclt(t, rate0to1, rate1to0, qProbs0.col(ix(e)), work);
        pclt(t, rate1to0, rate0to1, qProbs1.col(ix(e)), work);
        exponentiate(qProbs0.col(ix(e)));
        exponentiate(qProbs1.col(ix(e)));
    }
}

double PhyConvolver::sideSum(int e, arma::uword u, int s, int j) const {
    const arma::Mat<double>& q = s == 0 ? qProbs0 : qProbs1;
    const long long sigma = countZeroToOne ? 1 : -1;
    double sum = 0.0;
    for (long long k = 0; k <= j; ++k) {
        const long long row = 2 * (j - k) + sigma * s;
        if (row >= 0) sum += transdist0(ix(k), u) * q(ix(row), ix(e));
    }
    for (long long k = j; k >= 0; --k) {
        const long long row = 2 * (j - k) + sigma * (s - 1);
        if (row >= 0) sum += transdist1(ix(k), u) * q(ix(row), ix(e));
    }
    return sum;
}

namespace {

// Side sums S(j), j = 0..n, of one branch and parent state:
//   S(j) = sum_{k = 0..j} d0[k] q[2(j - k) + o0]  +  sum_{k = j..0} d1[k] q[2(j - k) + o1],
// each sum taken in that order, a term with a negative row left out (only the
// term k = j can have one).  Four consecutive j are accumulated side by side:
// each accumulator still adds its own terms in exactly the order above, so
// the values are those of one j at a time, but the four chains of additions
// overlap in the processor.
void branchSideSums(const double* d0, const double* d1, const double* q, long long o0,
                    long long o1, long long n, double* out,
                    const morvathen::InterruptPoll& interrupt) {
    long long j = 0;
    for (; j + 3 <= n; j += 4) {
        // The work grows with the square of maxCount: a large one can be
        // stopped from R (raised as an exception, so everything is released).
        if ((j & 1023) == 1020) interrupt();
        double acc[4] = {0.0, 0.0, 0.0, 0.0};
        // k < j: every row is at least 1.
        for (long long k = 0; k < j; ++k) {
            const double x = d0[k];
            const double* r = q + (2 * (j - k) + o0);
            acc[0] += x * r[0];
            acc[1] += x * r[2];
            acc[2] += x * r[4];
            acc[3] += x * r[6];
        }
        for (int i = 0; i < 4; ++i) {
            const long long ji = j + i;
            for (long long k = j; k <= ji; ++k) {
                const long long row = 2 * (ji - k) + o0;
                if (row >= 0) acc[i] += d0[k] * q[row];
            }
            for (long long k = ji; k >= j; --k) {
                const long long row = 2 * (ji - k) + o1;
                if (row >= 0) acc[i] += d1[k] * q[row];
            }
        }
        for (long long k = j - 1; k >= 0; --k) {
            const double x = d1[k];
            const double* r = q + (2 * (j - k) + o1);
            acc[0] += x * r[0];
            acc[1] += x * r[2];
            acc[2] += x * r[4];
            acc[3] += x * r[6];
        }
        for (int i = 0; i < 4; ++i) out[j + i] = acc[i];
    }
    for (; j <= n; ++j) {
        double sum = 0.0;
        for (long long k = 0; k <= j; ++k) {
            const long long row = 2 * (j - k) + o0;
            if (row >= 0) sum += d0[k] * q[row];
        }
        for (long long k = j; k >= 0; --k) {
            const long long row = 2 * (j - k) + o1;
            if (row >= 0) sum += d1[k] * q[row];
        }
        out[j] = sum;
    }
}

}  // namespace

void PhyConvolver::fillSideSums(int eL, int eR, arma::uword uL, arma::uword uR) {
    const long long sigma = countZeroToOne ? 1 : -1;
    const int branches[2] = {eL, eR};
    const arma::uword children[2] = {uL, uR};
    for (int side = 0; side < 2; ++side) {
        // A node or branch outside the tables fails here.
        const double* d0 = checkedColumn(transdist0, children[side]);
        const double* d1 = checkedColumn(transdist1, children[side]);
        for (int s = 0; s < 2; ++s) {
            const double* q = checkedColumn(s == 0 ? qProbs0 : qProbs1, ix(branches[side]));
            // Counts up to N, rows up to 2N + 1 of the 2N + 4.
            branchSideSums(d0, d1, q, sigma * s, sigma * (s - 1), maxCount,
                           sideSums.colptr(ix(2 * side + s)), interrupt);
        }
    }
    sideSumsLeft = eL;
    sideSumsRight = eR;
}

double PhyConvolver::convolveBelowNode(int const& eL, int const& eR, int const& n, int const& s,
                                       PhyTree const& tree) const {
    const int uL = tree.edges(ix(eL), 1);
    const int uR = tree.edges(ix(eR), 1);
    if (tree.edges(ix(eL), 0) != tree.edges(ix(eR), 0)) {
        morvathen::fail("left/right branches must have same parent");
    }
    if (n < 0) return 0.0;
    if (s != 0 && s != 1) morvathen::fail("parent state must be 0 or 1");
    double total = 0.0;
    if (eL == sideSumsLeft && eR == sideSumsRight && n <= maxCount) {
        const double* left = sideSums.colptr(ix(s));
        const double* right = sideSums.colptr(ix(2 + s));
        for (long long j = 0; j <= n; ++j) total += left[j] * right[n - j];
        return total;
    }
    for (long long j = 0; j <= n; ++j) {
        total += sideSum(eL, ix(uL), s, static_cast<int>(j)) *
                 sideSum(eR, ix(uR), s, static_cast<int>(n - j));
    }
    return total;
}

void PhyConvolver::fillNodeProbs(int const& e, PhyTree const& tree) {
    const int eR = e < INT_MAX ? e + 1 : -1;
    const int p = tree.edges(ix(e), 0);
    const int uL = tree.edges(ix(e), 1);
    const int uR = tree.edges(ix(eR), 1);
    if (p != tree.edges(ix(eR), 0)) morvathen::fail("left/right branches must have same parent");

    // The side sums of the pair are computed once and read by every count;
    // they are dropped when the node is done (or an error leaves it).
    struct DropSideSums {
        PhyConvolver& c;
        ~DropSideSums() { c.sideSumsLeft = c.sideSumsRight = -1; }
    } drop{*this};
    fillSideSums(e, eR, ix(uL), ix(uR));
    for (long long i = 0; i <= maxCount; ++i) {
        if ((i & 1023) == 1023) interrupt();
        const int n = static_cast<int>(i);
        transdist0(ix(i), ix(p)) = convolveBelowNode(e, eR, n, 0, tree);
        transdist1(ix(i), ix(p)) = convolveBelowNode(e, eR, n, 1, tree);
    }
    updateRescaleValue(p);
}

void PhyConvolver::updateRescaleValue(int const& v) {
    arma::subview_col<double> col0 = transdist0.col(ix(v));
    arma::subview_col<double> col1 = transdist1.col(ix(v));
    const double mA = col0.max();
    const double mB = col1.max();
    const double g = mB > mA ? mB : mA;
    if (g <= 0) return;
    for (arma::uword i = 0; i < col0.n_elem; ++i) col0[i] = col0[i] / g;
    for (arma::uword i = 0; i < col1.n_elem; ++i) col1[i] = col1[i] / g;
    logRescaleValue += std::log(g);
}
