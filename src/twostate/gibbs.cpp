/*
 * Splits a sampler run into two calls that must come in order: one validates the problem and
 * returns the row count, the other fills a trace of that size. The sampler relies on the earlier
 * checks and does not repeat them, so it needs the same problem and the returned count. Inside the
 * loop the two current rates are the chain's state: each mapping is drawn under the rates left by
 * the previous iteration, and its four statistics then give the next pair.
 */
#include "twostate/gibbs.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "twostate/chain.h"
#include "twostate/likelihood.h"
#include "twostate/mapping.h"

namespace {

void checkNotNA(int value, const char* name) {
    if (value == morvathen::kNaInteger) morvathen::fail("%s is NA; it must be a whole number", name);
}

// Throws before the caller has made the trace; a machine whose memory cannot be read passes.
void requireTraceFits(long long rows) {
    double bytes = 0.0;
    double memory = 0.0;
    if (traceExceedsMemory(rows, bytes, memory)) {
        morvathen::fail("the trace of %d recorded iterations would need %.1f GB, more than half of "
                   "the %.1f GB of memory of this machine; record fewer (a larger thinning or "
                   "burnIn)",
                   rows, bytes / 1e9, memory / 1e9);
    }
}

// Iterations between two polls for a user interrupt.
const int kInterruptPollEvery = 256;

}  // namespace

bool traceExceedsMemory(long long rows, double& bytes, double& memory) {
    // Nine columns of 8-byte doubles make 72 bytes a row, so 1e9 rows need 72 GB. Working in
    // double keeps a huge row count from overflowing.
    bytes = 8.0 * 9.0 * static_cast<double>(rows);
    memory = 0.0;
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    // Each factor is converted first, so the product cannot overflow a long. Without these system
    // names memory stays 0 and the result is false.
    memory = static_cast<double>(sysconf(_SC_PHYS_PAGES)) *
             static_cast<double>(sysconf(_SC_PAGESIZE));
#endif
    return memory > 0 && bytes > memory / 2;
}

long long twoStateGibbsTraceRows(GibbsProblem const& g) {
    const int iterationCount = g.iterationCount;
    const int burnIn = g.burnIn;
    const int thinning = g.thinning;
    // The run lengths, before any arithmetic on them.
    checkNotNA(iterationCount, "iterationCount");
    checkNotNA(burnIn, "burnIn");
    checkNotNA(thinning, "thinning");
    if (thinning <= 0) morvathen::fail("thinning must be positive, got %d", thinning);
    if (burnIn < 0) morvathen::fail("burnIn must not be negative, got %d", burnIn);
    // Widening comes first because the difference of two ints can overflow. Division truncates
    // towards zero: (1000 - 100) / 7 gives 128 rows, and (5 - 8) / 10 gives 0, so a burnIn
    // slightly past the end yields an empty trace and no error.
    const long long rowCount = (static_cast<long long>(iterationCount) - burnIn) / thinning;
    if (rowCount < 0) {
        morvathen::fail("the number of recorded iterations, (iterationCount - burnIn) / thinning = "
                   "(%d - %d) / %d, is negative",
                   iterationCount, burnIn, thinning);
    }
    requireTraceFits(rowCount);

    // The layout of the tree sample.
    if (g.nDims != 3) {
        morvathen::fail("edgeArrayDims must hold three values (edges per tree, 2, number of trees), "
                   "got %d",
                   static_cast<long long>(g.nDims));
    }
    const int nEdges = g.edgeArrayDims[0];
    const int nColumns = g.edgeArrayDims[1];
    const int nSlices = g.edgeArrayDims[2];
    if (nEdges == morvathen::kNaInteger || nColumns == morvathen::kNaInteger || nSlices == morvathen::kNaInteger) {
        morvathen::fail("edgeArrayDims must not hold NA");
    }
    if (nColumns != 2) {
        morvathen::fail("the second value of edgeArrayDims must be 2 (parent and child), got %d",
                   nColumns);
    }
    if (nEdges < 0 || nSlices < 0) {
        morvathen::fail("edgeArrayDims must not hold negative values, got (%d, %d, %d)", nEdges,
                   nColumns, nSlices);
    }
    // With two columns and non-negative extents established above, this product fits in a long
    // long even for the largest ints.
    const long long declared = static_cast<long long>(nEdges) * nColumns * nSlices;
    if (declared != static_cast<long long>(g.edgeArrayLength)) {
        morvathen::fail("edgeArrayDims (%d, %d, %d) describe %d values, but edgeArray holds %d",
                   nEdges, nColumns, nSlices, declared,
                   static_cast<long long>(g.edgeArrayLength));
    }
    const int nTrees = g.nTrees;
    // Extra tip columns are accepted; the run reads just the first nTrees.
    if (g.nTipColumns < nTrees) {
        morvathen::fail("tipStateMatrix needs a column for every tree: it has %d, branchLengthMatrix "
                   "has %d",
                   g.nTipColumns, nTrees);
    }
    // An empty sample is an error only when there is an iteration that must draw a tree from it.
    if (iterationCount > 0 && nTrees == 0) {
        morvathen::fail("branchLengthMatrix has no columns: the tree sample is empty");
    }

    return rowCount;
}

void twoStatePhyloGibbsSampler(GibbsProblem const& g, long long rowCount, double* trace,
                               morvathen::InterruptPoll const& interrupt) {
    const int nEdges = g.edgeArrayDims[0];
    const int nSlices = g.edgeArrayDims[2];
    const int nTrees = g.nTrees;
    const int iterationCount = g.iterationCount;
    const int burnIn = g.burnIn;
    const int thinning = g.thinning;
    const double priorShape0to1 = g.priorShape0to1;
    const double priorRate0to1 = g.priorRate0to1;
    const double priorShape1to0 = g.priorShape1to0;
    const double priorRate1to0 = g.priorRate1to0;

    // The edge matrices, the branch lengths and the tip states in place, one
    // slice or column per tree.
    arma::Cube<int> edges(const_cast<int*>(g.edgeArray), static_cast<arma::uword>(nEdges), 2,
                          static_cast<arma::uword>(nSlices), false, true);
    const int nTips = g.nTips;
    const int nLengths = g.nLengths;
    // Each tree's tips read in place: its weights where they are given
    // (checked here, before the run), else its states.
    std::vector<TipRows> tips;
    tips.reserve(static_cast<std::size_t>(nTrees));
    for (int j = 0; j < nTrees; ++j) {
        if (g.tipWeights) {
            // Tree j's weights start j * 2 * nTips doubles in: with 5 tips, tree index 2 starts at
            // 20. The matrix borrows that memory, so the caller's array must outlive the run.
            tips.emplace_back(arma::mat(const_cast<double*>(g.tipWeights) +
                                            static_cast<std::ptrdiff_t>(j) * 2 * nTips,
                                        static_cast<arma::uword>(nTips), 2, false, true));
            tips.back().check();
        } else {
            tips.emplace_back(arma::Col<int>(const_cast<int*>(g.tipStates) +
                                                 static_cast<std::ptrdiff_t>(j) * nTips,
                                             static_cast<arma::uword>(nTips), false, true));
        }
    }
    // Stops at the shorter of the two counts, since a tree without an edge slice has nothing to
    // check here; drawing one fails in the loop instead.
    for (int j = 0; j < nTrees && j < nSlices; ++j) {
        checkNodeNumbers(edges.slice(static_cast<arma::uword>(j)),
                         static_cast<arma::uword>(nTips), "tree " + std::to_string(j + 1) + ": ");
    }
    const std::vector<double> treeWeights(static_cast<std::size_t>(nTrees), 1.0);
    const arma::Col<double>& pi = g.rootDistribution;
    MappingWorkspace workspace;
    double stats[4];

    double rate0to1 = g.initialRate0to1;
    double rate1to0 = g.initialRate1to0;
    // Starting one short of thinning makes the first iteration after burn-in a recorded one. With
    // burnIn 10 and thinning 3 the counter goes 2 to 3 at iteration 10, restarts at 0, and reaches
    // 3 again at iteration 13.
    int thinningCounter = thinning - 1;
    long long row = 0;
    for (int i = 0; i < iterationCount; ++i) {
        if (i % kInterruptPollEvery == kInterruptPollEvery - 1) interrupt();

        // The order of draws (tree, mapping, then the two rates) is part of the result: changing
        // it changes the trace for a given seed.
        const double u = drawUniform();
        const int j = sampleOnce(treeWeights.data(), treeWeights.size(), u);
        // Must precede the slice access below, because the sample may have fewer edge slices than
        // trees.
        morvathen::checkSlice(edges, static_cast<arma::uword>(j));
        const arma::Mat<int>& edge = edges.slice(static_cast<arma::uword>(j));
        if (j >= nTrees) {
            morvathen::fail("the uniform %g of iteration %d selected no tree of the %d", u, i, nTrees);
        }
        const double* treeLengths =
            g.branchLengths + static_cast<std::ptrdiff_t>(j) * nLengths;
        twoStateSufficientStatisticsInto(edge, tips.at(static_cast<std::size_t>(j)), treeLengths,
                                         static_cast<std::size_t>(nLengths), rate0to1, rate1to0,
                                         pi, workspace, stats, interrupt);
        // The second argument is a scale, hence the reciprocal of the summed rate. With prior
        // shape 2 and rate 1, a count of 3 and a time of 4 give shape 5 and scale 0.2, a mean of
        // 1.
        rate0to1 = drawPositiveGamma(priorShape0to1 + stats[0], 1.0 / (stats[2] + priorRate0to1));
        rate1to0 = drawPositiveGamma(priorShape1to0 + stats[1], 1.0 / (stats[3] + priorRate1to0));

        // Burn-in iterations have already updated both rates by this point; they only skip the
        // recording.
        if (i < burnIn) continue;
        ++thinningCounter;
        if (thinningCounter != thinning) continue;
        thinningCounter = 0;
        // Iteration burnIn + k thinning goes to row k; one past the last row
        // (when iterationCount - burnIn is not a multiple of thinning) is
        // dropped.
        if (row < rowCount) {
            double* out = trace + row;  // column c of the row at out[c * rowCount]
            out[0] = i;
            out[rowCount] = j + 1;
            // Evaluated at the rates just drawn, with the statistics of the mapping that was drawn
            // under the previous rates.
            out[2 * rowCount] = twoStateCompleteDataLogPosterior(stats, 4, rate0to1, rate1to0,
                                                           priorShape0to1, priorRate0to1,
                                                           priorShape1to0, priorRate1to0);
            out[3 * rowCount] = rate0to1;
            out[4 * rowCount] = rate1to0;
            for (int k = 0; k < 4; ++k) out[(5 + k) * rowCount] = stats[k];
        }
        // Advances for a dropped recording too. With 11 iterations, no burn-in and thinning 3
        // there are 3 rows, filled at iterations 0, 3 and 6; iteration 9 arrives with row 3 and
        // writes nothing.
        ++row;
    }
}
