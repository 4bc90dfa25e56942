// .Call entry of the batched stochastic mappings: many mappings of one tree,
// or of a tree sample (one tree per mapping), in one call, with or without
// the histories of the branches.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "exports/convert.h"
#include "exports/modelargs.h"
#include "twostate/directsample.h"
#include "twostate/mapping.h"

namespace {

// A new R vector (columns < 0) or matrix, with R's allocation error turned
// into a C++ exception instead of a jump past the destructors.
SEXP allocateOrThrow(SEXPTYPE type, long long rows, int columns) {
    return Rcpp::unwindProtect([&]() -> SEXP {
        if (columns < 0) return Rf_allocVector(type, static_cast<R_xlen_t>(rows));
        return Rf_allocMatrix(type, static_cast<int>(rows), columns);
    });
}

// The layout of a tree sample, checked: edges x 2 x trees, and a branch-length
// and a tip-state column per tree.
struct SampleLayout {
    int nEdges;
    int nTrees;
};

// The tip data: a tips x trees integer matrix of tip states, or a
// tips x 2 x trees double array of tip weights.
struct TipLayout {
    bool weighted;
    int nRows;
    int nTrees;
};

SampleLayout checkLayout(Rcpp::IntegerVector const& edgeArray,
                         Rcpp::IntegerVector const& edgeArrayDims,
                         Rcpp::NumericMatrix const& branchLengthMatrix,
                         TipLayout const& tipLayout) {
    if (edgeArrayDims.size() != 3) {
        Rcpp::stop("edgeArrayDims must hold three values (edges per tree, 2, number of trees), "
                   "got %d",
                   static_cast<long long>(edgeArrayDims.size()));
    }
    const int nEdges = edgeArrayDims[0];
    const int nColumns = edgeArrayDims[1];
    const int nTrees = edgeArrayDims[2];
    if (nEdges == NA_INTEGER || nColumns == NA_INTEGER || nTrees == NA_INTEGER) {
        Rcpp::stop("edgeArrayDims must not hold NA");
    }
    if (nColumns != 2 || nEdges < 2 || nTrees < 1) {
        Rcpp::stop("edgeArrayDims must be (edges per tree, 2, number of trees) with at least "
                   "two edges and one tree, got (%d, %d, %d)",
                   nEdges, nColumns, nTrees);
    }
    const long long declared = 2LL * nEdges * nTrees;
    if (declared != static_cast<long long>(edgeArray.size())) {
        Rcpp::stop("edgeArrayDims (%d, %d, %d) describe %d values, but edgeArray holds %d",
                   nEdges, nColumns, nTrees, declared,
                   static_cast<long long>(edgeArray.size()));
    }
    if (branchLengthMatrix.nrow() != nEdges || branchLengthMatrix.ncol() != nTrees) {
        Rcpp::stop("branchLengthMatrix must be %d x %d (edges x trees), got %d x %d", nEdges,
                   nTrees, branchLengthMatrix.nrow(), branchLengthMatrix.ncol());
    }
    if (tipLayout.nTrees != nTrees || tipLayout.nRows != nEdges / 2 + 1) {
        if (tipLayout.weighted) {
            Rcpp::stop("the tip weights must be %d x 2 x %d (tips x states x trees), got %d x 2 "
                       "x %d",
                       nEdges / 2 + 1, nTrees, tipLayout.nRows, tipLayout.nTrees);
        }
        Rcpp::stop("tipStateMatrix must be %d x %d (tips x trees), got %d x %d",
                   nEdges / 2 + 1, nTrees, tipLayout.nRows, tipLayout.nTrees);
    }
    return SampleLayout{nEdges, nTrees};
}

// Names of a branch's map: the states of its segments, which alternate, so
// that the first state and the number of segments say them all.  One
// character vector per such pair is made and shared by all maps that have it
// (R copies a shared attribute before any change).
class SegmentNames {
public:
    explicit SegmentNames(SEXP labels) : labels_(labels) {}
    ~SegmentNames() {
        for (SEXP x : made_) R_ReleaseObject(x);
    }
    SegmentNames(const SegmentNames&) = delete;
    SegmentNames& operator=(const SegmentNames&) = delete;

    SEXP get(int firstState, int count) {
        std::vector<SEXP>& cache = cache_[firstState];
        if (static_cast<std::size_t>(count) >= cache.size()) {
            cache.resize(static_cast<std::size_t>(count) + 1, R_NilValue);
        }
        SEXP& slot = cache[static_cast<std::size_t>(count)];
        if (slot == R_NilValue) {
            SEXP x = PROTECT(Rf_allocVector(STRSXP, count));
            for (int k = 0; k < count; ++k) {
                SET_STRING_ELT(x, k, STRING_ELT(labels_, (firstState + k) % 2));
            }
            MARK_NOT_MUTABLE(x);
            R_PreserveObject(x);
            made_.push_back(x);
            UNPROTECT(1);
            slot = x;
        }
        return slot;
    }

private:
    SEXP labels_;
    std::vector<SEXP> cache_[2];
    std::vector<SEXP> made_;
};

// A mapping's branch histories as R objects, the branches in the user's edge
// order: the maps (per branch a named vector of the times spent in each
// state, from the parent end) into `maps`, and the times in each state per
// branch into the edges x 2 matrix `mappedEdge`.  Calls R's allocator, so it
// runs under unwindProtect.
struct HistoryWriter {
    MappingHistories const* histories;
    long long mapping;
    int nEdges;
    const int* coreRowOfUser;
    SegmentNames* names;
    SEXP maps;
    double* mappedEdge;
};

SEXP writeHistory(void* data) {
    const HistoryWriter& w = *static_cast<const HistoryWriter*>(data);
    const std::size_t offset = static_cast<std::size_t>(w.mapping) * w.nEdges;
    const SegmentRecord& segments = w.histories->segments;
    const std::size_t nSegments = segments.state.size();
    for (int u = 0; u < w.nEdges; ++u) {
        const morvathen::SegmentRange range = morvathen::branchSegments(
            *w.histories, offset, w.coreRowOfUser, u, w.nEdges, nSegments);
        const long long first = range.first;
        const int count = range.count;
        SEXP times = PROTECT(Rf_allocVector(REALSXP, count));
        double* t = REAL(times);
        double inState[2] = {0.0, 0.0};
        const int firstState = segments.state[static_cast<std::size_t>(first)];
        for (int k = 0; k < count; ++k) {
            const std::size_t s = static_cast<std::size_t>(first + k);
            const int state = segments.state[s];
            if (state != (firstState + k) % 2) morvathen::throwIndexOutOfBounds();
            t[k] = segments.length[s];
            inState[state] += t[k];
        }
        Rf_setAttrib(times, R_NamesSymbol, w.names->get(firstState, count));
        SET_VECTOR_ELT(w.maps, u, times);
        UNPROTECT(1);
        w.mappedEdge[u] = inState[0];
        w.mappedEdge[u + w.nEdges] = inState[1];
    }
    return R_NilValue;
}

}  // namespace

// nsim mappings on a tree sample in the stacked layout (edgeArray, its extents,
// branchLengthMatrix, tipStateMatrix; one tree for a single tree).  For
// uncertain tips, tipStateMatrix may instead be a double array tips x 2 x
// trees of tip weights (see morvathen_twoStatePhyloLogLikelihood): every
// tip's state is then drawn from its posterior.  With
// pickTree, every mapping first draws the tree it uses.  coreRowOfUser: NULL
// for the statistics alone, or an integer matrix edges x trees giving, for
// each row of the user's edge matrix of each tree, its row in the layout
// (1-based); then the histories come back too, with the state labels
// `stateLabels` (two strings) as names.
//
// Returns list(stats = nsim x 4, tree = the tree of each mapping (1-based),
// maps = per mapping a list of per-branch named vectors, mappedEdge = per
// mapping an edges x 2 matrix); maps and mappedEdge are NULL without histories.
extern "C" SEXP morvathen_twoStateMappingRun(SEXP edgeArraySEXP, SEXP edgeArrayDimsSEXP,
                                             SEXP branchLengthMatrixSEXP,
                                             SEXP tipStateMatrixSEXP, SEXP rate0to1SEXP,
                                             SEXP rate1to0SEXP, SEXP rootDistributionSEXP,
                                             SEXP nsimSEXP, SEXP pickTreeSEXP,
                                             SEXP coreRowOfUserSEXP, SEXP stateLabelsSEXP) {
    MORVATHEN_BEGIN
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::IntegerVector edgeArray = morvathen::asIntegerVector(edgeArraySEXP);
    Rcpp::IntegerVector edgeArrayDims = morvathen::asIntegerVector(edgeArrayDimsSEXP);
    Rcpp::NumericMatrix branchLengthMatrix = morvathen::asNumericMatrix(branchLengthMatrixSEXP);
    // Tip weights: a double array tips x 2 x trees in place of the tip states.
    SEXP tipDims = Rf_getAttrib(tipStateMatrixSEXP, R_DimSymbol);
    const bool weighted = TYPEOF(tipStateMatrixSEXP) == REALSXP && Rf_length(tipDims) == 3;
    Rcpp::IntegerMatrix tipStateMatrix;
    Rcpp::NumericVector tipWeightArray;
    TipLayout tipLayout{weighted, 0, 0};
    if (weighted) {
        tipWeightArray = Rcpp::NumericVector(tipStateMatrixSEXP);
        const int* d = INTEGER(tipDims);
        if (d[1] != 2) {
            Rcpp::stop("the tip weights must have two columns (states 0 and 1), got %d", d[1]);
        }
        tipLayout.nRows = d[0];
        tipLayout.nTrees = d[2];
    } else {
        tipStateMatrix = morvathen::asIntegerMatrix(tipStateMatrixSEXP);
        tipLayout.nRows = tipStateMatrix.nrow();
        tipLayout.nTrees = tipStateMatrix.ncol();
    }
    Rcpp::NumericVector rootDistributionR = morvathen::asNumericVector(rootDistributionSEXP);
    const double rate0to1 = morvathen::asDouble(rate0to1SEXP);
    const double rate1to0 = morvathen::asDouble(rate1to0SEXP);
    const int nsim = morvathen::asInt(nsimSEXP);
    const int pickTree = morvathen::asInt(pickTreeSEXP);
    if (nsim == NA_INTEGER || nsim < 0) Rcpp::stop("nsim must be a whole number >= 0");
    if (pickTree == NA_INTEGER) Rcpp::stop("pickTree must be TRUE or FALSE");
    const bool withHistories = !Rf_isNull(coreRowOfUserSEXP);

    const SampleLayout layout =
        checkLayout(edgeArray, edgeArrayDims, branchLengthMatrix, tipLayout);
    const int nEdges = layout.nEdges;
    const int nTrees = layout.nTrees;
    Rcpp::IntegerMatrix coreRowOfUser;
    Rcpp::CharacterVector labels;
    if (withHistories) {
        coreRowOfUser = morvathen::asIntegerMatrix(coreRowOfUserSEXP);
        if (coreRowOfUser.nrow() != nEdges || coreRowOfUser.ncol() != nTrees) {
            Rcpp::stop("coreRowOfUser must be %d x %d (edges x trees), got %d x %d", nEdges,
                       nTrees, coreRowOfUser.nrow(), coreRowOfUser.ncol());
        }
        if (TYPEOF(stateLabelsSEXP) != STRSXP || Rf_length(stateLabelsSEXP) != 2) {
            Rcpp::stop("stateLabels must be two strings");
        }
        labels = Rcpp::CharacterVector(stateLabelsSEXP);
    }

    // One view per tree over the stacked arrays; the tip states copied once.
    arma::Cube<int> edges(edgeArray.begin(), static_cast<arma::uword>(nEdges), 2,
                          static_cast<arma::uword>(nTrees), false, true);
    std::vector<arma::Mat<int>> edgeViews;
    std::vector<arma::Col<int>> tips;
    std::vector<arma::mat> weights;
    edgeViews.reserve(static_cast<std::size_t>(nTrees));
    // Reserved: the trees' TipRows read these in place.
    tips.reserve(weighted ? 0 : static_cast<std::size_t>(nTrees));
    weights.reserve(weighted ? static_cast<std::size_t>(nTrees) : 0);
    const int nTips = tipLayout.nRows;
    for (int j = 0; j < nTrees; ++j) {
        edgeViews.emplace_back(edges.slice_memptr(static_cast<arma::uword>(j)),
                               static_cast<arma::uword>(nEdges), 2, false, true);
        if (weighted) {
            // Checked when the tree is prepared; the states are not read.
            weights.emplace_back(tipWeightArray.begin() + static_cast<R_xlen_t>(j) * 2 * nTips,
                                 static_cast<arma::uword>(nTips), 2);
        } else {
            tips.emplace_back(static_cast<arma::uword>(nTips));
            std::copy(tipStateMatrix.column(j).begin(), tipStateMatrix.column(j).end(),
                      tips.back().begin());
        }
    }
    std::vector<MappingTree> trees;
    trees.reserve(static_cast<std::size_t>(nTrees));
    for (int j = 0; j < nTrees; ++j) {
        const std::size_t k = static_cast<std::size_t>(j);
        trees.push_back(MappingTree{&edgeViews[k], weighted ? TipRows(weights[k]) : TipRows(tips[k]),
                                    branchLengthMatrix.begin() + static_cast<R_xlen_t>(j) * nEdges,
                                    static_cast<std::size_t>(nEdges)});
    }
    const arma::Col<double> pi(rootDistributionR.begin(), rootDistributionR.size());

    // The statistics and the tree index; a history holds per branch at least
    // one segment (12 bytes), one map vector with its names attribute and its
    // place in the list (about 120 bytes) and a row of the times in each state
    // (16 bytes), and per change one more segment (12 bytes here, a value and
    // a name in the map: 28 bytes in all), on the tree of the most expected
    // changes.
    double changesPerMapping = 0.0;
    if (withHistories) {
        for (int j = 0; j < nTrees; ++j) {
            double changes = 0.0;
            const double* lengths = branchLengthMatrix.begin() + static_cast<R_xlen_t>(j) * nEdges;
            for (int i = 0; i < nEdges; ++i) {
                if (std::isfinite(lengths[i]) && lengths[i] >= 0.0) {
                    changes += twoStateExpectedChanges(rate0to1, rate1to0, lengths[i]) - 1.0;
                }
            }
            changesPerMapping = std::max(changesPerMapping, changes);
        }
    }
    morvathen::requireMappingsFit(nsim, 36.0 + (withHistories ? 150.0 * nEdges + 28.0 * changesPerMapping : 0.0));
    Rcpp::NumericMatrix stats(allocateOrThrow(REALSXP, nsim, 4));
    Rcpp::colnames(stats) = Rcpp::CharacterVector::create("count0to1", "count1to0", "time0", "time1");
    Rcpp::IntegerVector treeUsed(allocateOrThrow(INTSXP, nsim, -1));
    MappingHistories histories;
    twoStateMappingRun(trees, pickTree != 0, nsim, rate0to1, rate1to0, pi, stats.begin(),
                       treeUsed.begin(), withHistories ? &histories : nullptr,
                       morvathen::rInterruptPoll());
    for (int i = 0; i < nsim; ++i) treeUsed[i] += 1;

    Rcpp::List out = Rcpp::List::create(Rcpp::Named("stats") = stats,
                                        Rcpp::Named("tree") = treeUsed,
                                        Rcpp::Named("maps") = R_NilValue,
                                        Rcpp::Named("mappedEdge") = R_NilValue);
    if (withHistories) {
        Rcpp::List maps(allocateOrThrow(VECSXP, nsim, -1));
        Rcpp::List mappedEdges(allocateOrThrow(VECSXP, nsim, -1));
        SegmentNames names(labels);
        const morvathen::InterruptPoll interrupt = morvathen::rInterruptPoll();
        for (int i = 0; i < nsim; ++i) {
            // Making a million maps takes a while: it can be stopped.
            if ((i & 0xFF) == 0xFF) interrupt();
            const int j = treeUsed[i] - 1;
            Rcpp::List one(allocateOrThrow(VECSXP, nEdges, -1));
            Rcpp::NumericMatrix mappedEdge(allocateOrThrow(REALSXP, nEdges, 2));
            HistoryWriter writer{&histories, i, nEdges,
                                 coreRowOfUser.begin() + static_cast<R_xlen_t>(j) * nEdges,
                                 &names, one, mappedEdge.begin()};
            morvathen::checkLayoutRows(writer.coreRowOfUser, static_cast<std::size_t>(nEdges),
                                       nEdges);
            Rcpp::unwindProtect(&writeHistory, &writer);
            maps[i] = one;
            mappedEdges[i] = mappedEdge;
        }
        out["maps"] = maps;
        out["mappedEdge"] = mappedEdges;
    }
    return out;
    MORVATHEN_END
}
