// What several entries read the same way: the tree, tips and root of a chain
// of k states in the sibling-pair layout, a thread count, the memory a run of
// mappings would take, and the segments of a mapped branch.
#ifndef MORVATHEN_EXPORTS_MODELARGS_H
#define MORVATHEN_EXPORTS_MODELARGS_H

#include <unistd.h>

#include <cmath>
#include <cstddef>

#include "exports/convert.h"
#include "twostate/loglikfunction.h"

namespace morvathen {

// A run whose results would fill more than half the machine's memory is
// refused before anything is drawn (the system may grant the memory and then
// end the process when it is filled).  `bytesPerMapping` is a lower bound.
inline void requireMappingsFit(long long nsim, double bytesPerMapping) {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const double bytes = bytesPerMapping * static_cast<double>(nsim);
    const double memory = static_cast<double>(sysconf(_SC_PHYS_PAGES)) *
                          static_cast<double>(sysconf(_SC_PAGESIZE));
    if (memory > 0 && bytes > memory / 2) {
        Rcpp::stop("%d mappings would need at least %.1f GB, more than half of the %.1f GB of "
                   "memory of this machine; draw fewer at a time",
                   nsim, bytes / 1e9, memory / 1e9);
    }
#endif
}

// The number of threads of an entry: 1 or more.
inline int readThreads(SEXP threadsSEXP) {
    const int threads = asInt(threadsSEXP);
    if (threads == kNaInteger || threads < 1) {
        fail("threads = %d; it must be 1 or more", threads);
    }
    return threads;
}

// The tree (edge rows and lengths, already converted) with the tips' rows of
// weights over k states and the root's rule (0 given weights, 1 stationary,
// 2 the root's conditional likelihoods, with `rootWeights` read for rule 0),
// checked in this order: the edge matrix, the lengths, the tips' rows (one
// column per state, finite, >= 0, none all zero), the rule, the root's
// weights, the layout.  The returned view points into the R objects.
inline TreeArrays checkedModelTree(Rcpp::IntegerMatrix const& edge,
                                   Rcpp::NumericVector const& lengths,
                                   Rcpp::NumericMatrix const& tipRows, std::size_t k,
                                   int rootKind, Rcpp::NumericVector const& rootWeights) {
    if (edge.ncol() != 2) fail("edge must have two columns");
    if (lengths.size() != edge.nrow()) fail("lengths must hold one value per edge row");
    if (static_cast<std::size_t>(tipRows.ncol()) != k) {
        fail("tipRows must have one column per state (%d); it has %d", static_cast<int>(k),
             tipRows.ncol());
    }
    for (int i = 0; i < tipRows.nrow(); ++i) {
        double total = 0.0;
        for (std::size_t s = 0; s < k; ++s) {
            const double w = tipRows(i, static_cast<int>(s));
            if (!std::isfinite(w) || w < 0.0) fail("tipRows must be finite and >= 0");
            total += w;
        }
        if (!(total > 0.0)) fail("tipRows row %d has no positive weight", i + 1);
    }
    if (rootKind < 0 || rootKind > 2) fail("unknown root rule");
    if (rootKind == 0) {
        if (static_cast<std::size_t>(rootWeights.size()) != k) {
            fail("rootWeights must hold one weight per state");
        }
        double total = 0.0;
        for (double w : rootWeights) {
            if (!std::isfinite(w) || w < 0.0) fail("rootWeights must be finite and >= 0");
            total += w;
        }
        if (!(total > 0.0)) fail("rootWeights has no positive weight");
    }
    TreeArrays tree;
    tree.parent = edge.begin();
    tree.child = edge.begin() + edge.nrow();
    tree.lengths = lengths.begin();
    tree.nEdges = static_cast<std::size_t>(edge.nrow());
    tree.nTips = static_cast<std::size_t>(tipRows.nrow());
    checkLogLikLayout(tree);
    return tree;
}

// The 1-based layout rows of the user's edge rows (`n` values), each checked
// to lie in 1..nEdges before a mapping's histories are written: the writers
// run under unwindProtect, through whose C frames no C++ exception may pass.
inline void checkLayoutRows(const int* rows, std::size_t n, int nEdges) {
    for (std::size_t i = 0; i < n; ++i) {
        if (rows[i] < 1 || rows[i] > nEdges) throwIndexOutOfBounds();
    }
}

// The segments of row `u` of the user's edge matrix in one mapping's
// histories (`first` and `count` per layout row, from `offset` on; the
// segments' records hold `nSegments`): its layout row from the 1-based
// `layoutRowOfUser`, every index checked.
struct SegmentRange {
    long long first;
    int count;
};

template <class Histories>
inline SegmentRange branchSegments(Histories const& histories, std::size_t offset,
                                   const int* layoutRowOfUser, int u, int nEdges,
                                   std::size_t nSegments) {
    const int r = layoutRowOfUser[u] - 1;
    if (r < 0 || r >= nEdges) throwIndexOutOfBounds();
    const long long first = histories.first.at(offset + r);
    const int count = histories.count.at(offset + r);
    if (count < 1 || first < 0 || static_cast<std::size_t>(first + count) > nSegments) {
        throwIndexOutOfBounds();
    }
    return SegmentRange{first, count};
}

}  // namespace morvathen

#endif
