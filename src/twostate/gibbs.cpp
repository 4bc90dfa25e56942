#include "twostate/gibbs.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "exports/checked.h"
#include "twostate/chain.h"
#include "twostate/mapping.h"

namespace {

void checkNotNA(int value, const char* name) {
    if (value == NA_INTEGER) Rcpp::stop("%s is NA; it must be a whole number", name);
}

// A new R vector (columns < 0) or matrix, with R's allocation error turned
// into a C++ exception instead of a jump past the destructors.
SEXP allocateOrThrow(SEXPTYPE type, long long rows, int columns) {
    return Rcpp::unwindProtect([&]() -> SEXP {
        if (columns < 0) return Rf_allocVector(type, static_cast<R_xlen_t>(rows));
        return Rf_allocMatrix(type, static_cast<int>(rows), columns);
    });
}

// A trace larger than half the machine's memory is refused before it is
// made: the system may grant the memory and then end the process (or
// another) when the trace is zero-filled, since R and the rest of the
// machine need memory too.
void requireTraceFits(long long rows) {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const double bytes = 8.0 * 9.0 * static_cast<double>(rows);
    const double memory = static_cast<double>(sysconf(_SC_PHYS_PAGES)) *
                          static_cast<double>(sysconf(_SC_PAGESIZE));
    if (memory > 0 && bytes > memory / 2) {
        Rcpp::stop("the trace of %d recorded iterations would need %.1f GB, more than half of "
                   "the %.1f GB of memory of this machine; record fewer (a larger thinning or "
                   "burnIn)",
                   rows, bytes / 1e9, memory / 1e9);
    }
#endif
}

// Iterations between two polls for a user interrupt.
const int kInterruptPollEvery = 256;

}  // namespace

Rcpp::NumericMatrix twoStatePhyloGibbsSampler(
    Rcpp::IntegerVector edgeArray, Rcpp::IntegerVector edgeArrayDims,
    Rcpp::NumericMatrix branchLengthMatrix, Rcpp::NumericVector rootDistribution,
    Rcpp::IntegerMatrix tipStateMatrix, double initialRate0to1, double initialRate1to0,
    double priorShape0to1, double priorRate0to1, double priorShape1to0, double priorRate1to0,
    int iterationCount, int burnIn, int thinning) {
    // The run lengths, before any arithmetic on them.
    checkNotNA(iterationCount, "iterationCount");
    checkNotNA(burnIn, "burnIn");
    checkNotNA(thinning, "thinning");
    if (thinning <= 0) Rcpp::stop("thinning must be positive, got %d", thinning);
    if (burnIn < 0) Rcpp::stop("burnIn must not be negative, got %d", burnIn);
    const long long rowCount = (static_cast<long long>(iterationCount) - burnIn) / thinning;
    if (rowCount < 0) {
        Rcpp::stop("the number of recorded iterations, (iterationCount - burnIn) / thinning = "
                   "(%d - %d) / %d, is negative",
                   iterationCount, burnIn, thinning);
    }
    requireTraceFits(rowCount);

    // The layout of the tree sample.
    if (edgeArrayDims.size() != 3) {
        Rcpp::stop("edgeArrayDims must hold three values (edges per tree, 2, number of trees), "
                   "got %d",
                   static_cast<long long>(edgeArrayDims.size()));
    }
    const int nEdges = edgeArrayDims[0];
    const int nColumns = edgeArrayDims[1];
    const int nSlices = edgeArrayDims[2];
    if (nEdges == NA_INTEGER || nColumns == NA_INTEGER || nSlices == NA_INTEGER) {
        Rcpp::stop("edgeArrayDims must not hold NA");
    }
    if (nColumns != 2) {
        Rcpp::stop("the second value of edgeArrayDims must be 2 (parent and child), got %d",
                   nColumns);
    }
    if (nEdges < 0 || nSlices < 0) {
        Rcpp::stop("edgeArrayDims must not hold negative values, got (%d, %d, %d)", nEdges,
                   nColumns, nSlices);
    }
    const long long declared = static_cast<long long>(nEdges) * nColumns * nSlices;
    if (declared != static_cast<long long>(edgeArray.size())) {
        Rcpp::stop("edgeArrayDims (%d, %d, %d) describe %d values, but edgeArray holds %d",
                   nEdges, nColumns, nSlices, declared,
                   static_cast<long long>(edgeArray.size()));
    }
    const int nTrees = branchLengthMatrix.ncol();
    if (tipStateMatrix.ncol() < nTrees) {
        Rcpp::stop("tipStateMatrix needs a column for every tree: it has %d, branchLengthMatrix "
                   "has %d",
                   tipStateMatrix.ncol(), nTrees);
    }
    if (iterationCount > 0 && nTrees == 0) {
        Rcpp::stop("branchLengthMatrix has no columns: the tree sample is empty");
    }

    Rcpp::RNGScope rngScope;

    // The trace first, the largest object; an allocation failure in R
    // becomes an exception, so that every scope is closed on the way out.
    Rcpp::NumericMatrix trace(allocateOrThrow(REALSXP, rowCount, 9));
    std::fill(trace.begin(), trace.end(), 0.0);

    // The edge matrices and the branch lengths in place, one slice and one
    // column per tree; the tip states copied once, one vector per tree.
    arma::Cube<int> edges(edgeArray.begin(), static_cast<arma::uword>(nEdges), 2,
                          static_cast<arma::uword>(nSlices), false, true);
    const int nTips = tipStateMatrix.nrow();
    const int nLengths = branchLengthMatrix.nrow();
    std::vector<Rcpp::IntegerVector> tips;
    tips.reserve(static_cast<std::size_t>(nTrees));
    for (int j = 0; j < nTrees; ++j) {
        tips.emplace_back(allocateOrThrow(INTSXP, nTips, -1));
        std::copy(tipStateMatrix.column(j).begin(), tipStateMatrix.column(j).end(),
                  tips.back().begin());
    }
    for (int j = 0; j < nTrees && j < nSlices; ++j) {
        checkNodeNumbers(edges.slice(static_cast<arma::uword>(j)),
                         static_cast<arma::uword>(nTips), "tree " + std::to_string(j + 1) + ": ");
    }
    const std::vector<double> treeWeights(static_cast<std::size_t>(nTrees), 1.0);
    const arma::Col<double> pi(rootDistribution.begin(), rootDistribution.size());
    Rcpp::NumericVector statsVector(4);
    MappingWorkspace workspace;
    double stats[4];

    double rate0to1 = initialRate0to1;
    double rate1to0 = initialRate1to0;
    int thinningCounter = thinning - 1;
    long long row = 0;
    for (int i = 0; i < iterationCount; ++i) {
        if (i % kInterruptPollEvery == kInterruptPollEvery - 1) Rcpp::checkUserInterrupt();

        const double u = drawUniform();
        const int j = sampleOnce(treeWeights.data(), treeWeights.size(), u);
        const arma::Mat<int>& edge = edges.slice(static_cast<arma::uword>(j));
        if (j >= nTrees) {
            Rcpp::stop("the uniform %g of iteration %d selected no tree of the %d", u, i, nTrees);
        }
        const double* treeLengths =
            branchLengthMatrix.begin() + static_cast<R_xlen_t>(j) * nLengths;
        twoStateSufficientStatisticsInto(edge, tips[static_cast<std::size_t>(j)], treeLengths,
                                         nLengths, rate0to1, rate1to0, pi, workspace, stats);
        rate0to1 = Rf_rgamma(priorShape0to1 + stats[0], 1.0 / (stats[2] + priorRate0to1));
        rate1to0 = Rf_rgamma(priorShape1to0 + stats[1], 1.0 / (stats[3] + priorRate1to0));

        if (i < burnIn) continue;
        ++thinningCounter;
        if (thinningCounter != thinning) continue;
        thinningCounter = 0;
        // Iteration burnIn + k thinning goes to row k; one past the last row
        // (when iterationCount - burnIn is not a multiple of thinning) is
        // dropped.
        if (row < rowCount) {
            const int r = static_cast<int>(row);
            for (int k = 0; k < 4; ++k) statsVector[k] = stats[k];
            trace(r, 0) = i;
            trace(r, 1) = j + 1;
            trace(r, 2) = twoStateCompleteDataLogPosterior(statsVector, rate0to1, rate1to0,
                                                           priorShape0to1, priorRate0to1,
                                                           priorShape1to0, priorRate1to0);
            trace(r, 3) = rate0to1;
            trace(r, 4) = rate1to0;
            for (int k = 0; k < 4; ++k) trace(r, 5 + k) = stats[k];
        }
        ++row;
    }
    return trace;
}
