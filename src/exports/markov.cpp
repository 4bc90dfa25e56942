// .Call entries of the mappings and the count generating function of the
// chains of 2 to 16 states of the hidden-rate and trait-pair fits, on one
// tree in the sibling-pair layout.  Internal: R/models-mappings.R and
// R/models-counts.R call them.
#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "exports/convert.h"
#include "exports/modelargs.h"
#include "markov/countgf.h"
#include "markov/mapping.h"
#include "models/smallmodel.h"
#include "special/parallel.h"
#include "twostate/loglikfunction.h"

namespace {

SmallModel readIndexModel(SEXP indexSEXP, SEXP ratesSEXP) {
    Rcpp::IntegerMatrix index = morvathen::asIntegerMatrix(indexSEXP);
    Rcpp::NumericVector rates = morvathen::asNumericVector(ratesSEXP);
    if (index.nrow() != index.ncol()) Rcpp::stop("the index matrix must be square");
    return makeSmallModel(index.begin(), static_cast<std::size_t>(index.nrow()), rates.begin(),
                          static_cast<std::size_t>(rates.size()));
}

// The tree views over the layout's edge rows and lengths, checked.
TreeArrays readTree(Rcpp::IntegerMatrix const& edge, Rcpp::NumericVector const& lengths,
                    std::size_t nTips) {
    if (edge.ncol() != 2) Rcpp::stop("edge must have two columns");
    if (lengths.size() != edge.nrow()) Rcpp::stop("lengths must hold one value per edge row");
    TreeArrays tree;
    tree.parent = edge.begin();
    tree.child = edge.begin() + edge.nrow();
    tree.lengths = lengths.begin();
    tree.nEdges = static_cast<std::size_t>(edge.nrow());
    tree.nTips = nTips;
    checkLogLikLayout(tree);
    return tree;
}

// The mappings' histories as R objects, the branches in the user's edge
// order: per branch the times in each state from its parent end, named by
// the states, and the edges x k matrix of the time in each state.  Either
// each mapping's two pieces go into the lists `maps` and `mappedEdges`, or,
// with a prototype tree, each mapping is a shallow copy of the prototype
// (its elements shared) with the two pieces set at their places: the finished
// simmap trees go into `trees`.  The names vectors are shared wherever they
// can be: one per state for the branches without a change, one per pair of
// states for those with one change (made when first needed); every name is a
// CHARSXP of the state names.  Every mapping's matrix shares one dim and one
// dimnames.  Calls R's allocator, so it runs under unwindProtect, a block of
// mappings at a time, over histories whose indices were checked before (the
// checks here are a second guard).
struct MarkovHistoryWriter {
    MarkovHistories const* histories;
    long long from;              // the block's mappings from .. to - 1
    long long to;
    int nEdges;
    int k;
    const int* layoutRowOfUser;  // 1-based layout row of each user row
    SEXP labels;                 // k state names
    SEXP single;                 // k one-name vectors
    SEXP pairs;                  // k^2 two-name vectors (R_NilValue until made)
    SEXP dim;                    // c(nEdges, k)
    SEXP dimnames;               // the mapped edges' dimnames
    SEXP prototype;              // the tree the simmaps copy, or R_NilValue
    int mapsAt;                  // 0-based places of maps and mapped.edge in it
    int mappedAt;
    SEXP maps;                   // without a prototype: per mapping
    SEXP mappedEdges;
    SEXP trees;                  // with one: per mapping
};

SEXP writeMarkovHistories(void* data) {
    const MarkovHistoryWriter& w = *static_cast<const MarkovHistoryWriter*>(data);
    const std::size_t nSegments = w.histories->state.size();
    const std::size_t nE = static_cast<std::size_t>(w.nEdges);
    const std::vector<int>& states = w.histories->state;
    const std::vector<double>& lengths = w.histories->length;
    for (long long i = w.from; i < w.to; ++i) {
        const std::size_t offset = static_cast<std::size_t>(i) * nE;
        SEXP one = PROTECT(Rf_allocVector(VECSXP, w.nEdges));
        SEXP mapped = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(nE * w.k)));
        double* mappedEdge = REAL(mapped);
        std::fill(mappedEdge, mappedEdge + nE * w.k, 0.0);
        for (int u = 0; u < w.nEdges; ++u) {
            const morvathen::SegmentRange range = morvathen::branchSegments(
                *w.histories, offset, w.layoutRowOfUser, u, w.nEdges, nSegments);
            const long long first = range.first;
            const int count = range.count;
            SEXP times = Rf_allocVector(REALSXP, count);
            SET_VECTOR_ELT(one, u, times);  // protected from here on by `one`
            double* t = REAL(times);
            for (int j = 0; j < count; ++j) {
                const std::size_t at = static_cast<std::size_t>(first + j);
                const int state = states[at];
                if (state < 0 || state >= w.k) morvathen::throwIndexOutOfBounds();
                t[j] = lengths[at];
                mappedEdge[u + nE * state] += t[j];
            }
            const int a = states[static_cast<std::size_t>(first)];
            if (count == 1) {
                Rf_setAttrib(times, R_NamesSymbol, VECTOR_ELT(w.single, a));
            } else if (count == 2) {
                const int b = states[static_cast<std::size_t>(first + 1)];
                SEXP names = VECTOR_ELT(w.pairs, a + w.k * b);
                if (names == R_NilValue) {
                    names = Rf_allocVector(STRSXP, 2);
                    SET_VECTOR_ELT(w.pairs, a + w.k * b, names);
                    SET_STRING_ELT(names, 0, STRING_ELT(w.labels, a));
                    SET_STRING_ELT(names, 1, STRING_ELT(w.labels, b));
                    MARK_NOT_MUTABLE(names);
                }
                Rf_setAttrib(times, R_NamesSymbol, names);
            } else {
                SEXP names = PROTECT(Rf_allocVector(STRSXP, count));
                for (int j = 0; j < count; ++j) {
                    SET_STRING_ELT(names, j,
                                   STRING_ELT(w.labels, states[static_cast<std::size_t>(first + j)]));
                }
                Rf_setAttrib(times, R_NamesSymbol, names);
                UNPROTECT(1);
            }
        }
        Rf_setAttrib(mapped, R_DimSymbol, w.dim);
        Rf_setAttrib(mapped, R_DimNamesSymbol, w.dimnames);
        if (w.prototype == R_NilValue) {
            SET_VECTOR_ELT(w.maps, static_cast<R_xlen_t>(i), one);
            SET_VECTOR_ELT(w.mappedEdges, static_cast<R_xlen_t>(i), mapped);
            UNPROTECT(2);
        } else {
            SEXP tree = PROTECT(Rf_shallow_duplicate(w.prototype));
            SET_VECTOR_ELT(tree, w.mapsAt, one);
            SET_VECTOR_ELT(tree, w.mappedAt, mapped);
            SET_VECTOR_ELT(w.trees, static_cast<R_xlen_t>(i), tree);
            UNPROTECT(3);
        }
    }
    return R_NilValue;
}

// The mappings and, with `layoutRowOfUser`, their histories as R objects: a
// prototype tree (a list: tree, the simmap tree with every element but the
// two per-mapping ones; maps and mappedEdge, the 1-based places of those; and
// dimnames, the mapped edges' dimnames) makes them finished trees.
SEXP modelMappings(SEXP edgeSEXP, SEXP lengthsSEXP, SEXP tipRowsSEXP, SEXP indexSEXP,
                   SEXP ratesSEXP, SEXP rootWeightsSEXP, SEXP nsimSEXP,
                   SEXP layoutRowOfUserSEXP, SEXP stateNamesSEXP, SEXP prototypeSEXP) {
    Rcpp::RNGScope rngScope;
    Rcpp::IntegerMatrix edge = morvathen::asIntegerMatrix(edgeSEXP);
    Rcpp::NumericVector lengths = morvathen::asNumericVector(lengthsSEXP);
    Rcpp::NumericMatrix tipRows = morvathen::asNumericMatrix(tipRowsSEXP);
    const SmallModel model = readIndexModel(indexSEXP, ratesSEXP);
    Rcpp::NumericVector rootWeights = morvathen::asNumericVector(rootWeightsSEXP);
    const int nsim = morvathen::asInt(nsimSEXP);
    const std::size_t k = model.states();
    if (nsim == NA_INTEGER || nsim < 0) Rcpp::stop("nsim must be a whole number >= 0");
    if (static_cast<std::size_t>(tipRows.ncol()) != k) {
        Rcpp::stop("tipRows must have one column per state (%d); it has %d", static_cast<int>(k),
                   tipRows.ncol());
    }
    if (static_cast<std::size_t>(rootWeights.size()) != k) {
        Rcpp::stop("rootWeights must hold one weight per state");
    }
    const TreeArrays tree = readTree(edge, lengths, static_cast<std::size_t>(tipRows.nrow()));
    const bool withHistories = !Rf_isNull(layoutRowOfUserSEXP);
    Rcpp::IntegerVector layoutRowOfUser;
    Rcpp::CharacterVector labels;
    const int nEdges = edge.nrow();
    SEXP prototype = R_NilValue;
    SEXP dimnames = R_NilValue;
    int mapsAt = -1;
    int mappedAt = -1;
    if (withHistories) {
        layoutRowOfUser = morvathen::asIntegerVector(layoutRowOfUserSEXP);
        if (layoutRowOfUser.size() != edge.nrow()) {
            Rcpp::stop("layoutRowOfUser must hold one row per edge");
        }
        if (TYPEOF(stateNamesSEXP) != STRSXP || static_cast<std::size_t>(Rf_length(stateNamesSEXP)) != k) {
            Rcpp::stop("stateNames must be one string per state");
        }
        labels = Rcpp::CharacterVector(stateNamesSEXP);
        if (!Rf_isNull(prototypeSEXP)) {
            if (TYPEOF(prototypeSEXP) != VECSXP || Rf_length(prototypeSEXP) != 4) {
                Rcpp::stop("prototype must be list(tree, maps, mappedEdge, dimnames)");
            }
            prototype = VECTOR_ELT(prototypeSEXP, 0);
            if (TYPEOF(prototype) != VECSXP) Rcpp::stop("prototype$tree must be a list");
            const int at[2] = {morvathen::asInt(VECTOR_ELT(prototypeSEXP, 1)),
                               morvathen::asInt(VECTOR_ELT(prototypeSEXP, 2))};
            for (int a : at) {
                if (a == NA_INTEGER || a < 1 || a > Rf_length(prototype)) {
                    Rcpp::stop("prototype's places must be elements of its tree");
                }
            }
            if (at[0] == at[1]) Rcpp::stop("prototype's two places must differ");
            mapsAt = at[0] - 1;
            mappedAt = at[1] - 1;
            dimnames = VECTOR_ELT(prototypeSEXP, 3);
            if (TYPEOF(dimnames) != VECSXP || Rf_length(dimnames) != 2 ||
                (!Rf_isNull(VECTOR_ELT(dimnames, 0)) &&
                 Rf_length(VECTOR_ELT(dimnames, 0)) != nEdges) ||
                (!Rf_isNull(VECTOR_ELT(dimnames, 1)) &&
                 static_cast<std::size_t>(Rf_length(VECTOR_ELT(dimnames, 1))) != k)) {
                Rcpp::stop("prototype$dimnames must be list(edge names, state names)");
            }
        }
    }

    // Per mapping: the jumps and times, and per branch a segment, a named map
    // vector and a row of times in each state.
    morvathen::requireMappingsFit(nsim, 4.0 * k * k + 8.0 * k +
                                            (withHistories ? (150.0 + 8.0 * k) * edge.nrow() : 0.0));
    MarkovMappingTree prepared = prepareMarkovMapping(tree, model, tipRows.begin(), rootWeights.begin());
    Rcpp::IntegerMatrix jumps(nsim, static_cast<int>(k * k));
    Rcpp::NumericMatrix times(nsim, static_cast<int>(k));
    MarkovHistories histories;
    markovMappingRun(prepared, nsim, jumps.begin(), times.begin(),
                     withHistories ? &histories : nullptr, morvathen::rInterruptPoll());
    const bool simmaps = prototype != R_NilValue;
    Rcpp::List out = simmaps
        ? Rcpp::List::create(Rcpp::Named("jumps") = jumps, Rcpp::Named("times") = times,
                             Rcpp::Named("trees") = R_NilValue)
        : Rcpp::List::create(Rcpp::Named("jumps") = jumps, Rcpp::Named("times") = times,
                             Rcpp::Named("maps") = R_NilValue,
                             Rcpp::Named("mappedEdge") = R_NilValue);
    if (withHistories) {
        Rcpp::List single(static_cast<int>(k));
        for (std::size_t s = 0; s < k; ++s) {
            Rcpp::CharacterVector one(1);
            one[0] = labels[static_cast<int>(s)];
            MARK_NOT_MUTABLE(one);
            single[static_cast<int>(s)] = one;
        }
        Rcpp::List pairs(static_cast<int>(k * k));
        Rcpp::IntegerVector dim = Rcpp::IntegerVector::create(nEdges, static_cast<int>(k));
        MARK_NOT_MUTABLE(dim);
        Rcpp::List names = simmaps ? Rcpp::List(dimnames) : Rcpp::List::create(R_NilValue, labels);
        Rcpp::List maps(simmaps ? 0 : nsim);
        Rcpp::List mappedEdges(simmaps ? 0 : nsim);
        Rcpp::List trees(simmaps ? nsim : 0);
        MarkovHistoryWriter writer{&histories, 0, 0, nEdges, static_cast<int>(k),
                                   layoutRowOfUser.begin(), labels, single, pairs, dim, names,
                                   prototype, mapsAt, mappedAt, maps, mappedEdges, trees};
        // Every index the writer reads checked here: no C++ exception may pass
        // through the C frames of unwindProtect.
        morvathen::checkLayoutRows(layoutRowOfUser.begin(), static_cast<std::size_t>(nEdges),
                                   nEdges);
        for (long long i = 0; i < nsim; ++i) {
            for (int u = 0; u < nEdges; ++u) {
                const morvathen::SegmentRange range = morvathen::branchSegments(
                    histories, static_cast<std::size_t>(i) * nEdges, layoutRowOfUser.begin(), u,
                    nEdges, histories.state.size());
                for (int j = 0; j < range.count; ++j) {
                    const int state = histories.state[static_cast<std::size_t>(range.first + j)];
                    if (state < 0 || static_cast<std::size_t>(state) >= k) {
                        morvathen::throwIndexOutOfBounds();
                    }
                }
            }
        }
        const morvathen::InterruptPoll interrupt = morvathen::rInterruptPoll();
        // Blocks of mappings, with a chance to stop between them.
        const long long block = 64;
        for (long long i = 0; i < nsim; i += block) {
            if (i > 0) interrupt();
            writer.from = i;
            writer.to = std::min<long long>(nsim, i + block);
            Rcpp::unwindProtect(&writeMarkovHistories, &writer);
        }
        if (simmaps) {
            out["trees"] = trees;
        } else {
            out["maps"] = maps;
            out["mappedEdge"] = mappedEdges;
        }
    }
    return out;
}

}  // namespace

// nsim stochastic mappings under the chain of `index` at `rates`.
// Arguments: edge (integer E x 2, the sibling-pair layout), lengths, tipRows
// (double nTips x k), index (integer k x k), rates, rootWeights (k), nsim,
// layoutRowOfUser (NULL for the statistics alone, or the 1-based layout row
// of every row of the user's edge matrix), stateNames (k strings).
// Result: list(jumps = nsim x k^2 integer (column from + k to, 1-based
// from + k (to - 1)), times = nsim x k, maps = per mapping a list of
// per-branch named vectors or NULL, mappedEdge = per mapping an E x k matrix
// or NULL).
extern "C" SEXP morvathen_modelMappings(SEXP edgeSEXP, SEXP lengthsSEXP, SEXP tipRowsSEXP,
                                        SEXP indexSEXP, SEXP ratesSEXP, SEXP rootWeightsSEXP,
                                        SEXP nsimSEXP, SEXP layoutRowOfUserSEXP,
                                        SEXP stateNamesSEXP) {
    MORVATHEN_BEGIN
    return modelMappings(edgeSEXP, lengthsSEXP, tipRowsSEXP, indexSEXP, ratesSEXP,
                         rootWeightsSEXP, nsimSEXP, layoutRowOfUserSEXP, stateNamesSEXP,
                         R_NilValue);
    MORVATHEN_END
}

// The mappings of morvathen_modelMappings (the same draws) with their
// histories as finished simmap trees: the arguments of that entry and
// prototype = list(tree, maps, mappedEdge, dimnames): the simmap tree every
// mapping copies (its elements shared), the 1-based places in it of the
// mapping's maps and mapped.edge, and the dimnames of mapped.edge.  Result:
// list(jumps, times, trees = per mapping the tree).
extern "C" SEXP morvathen_modelSimmaps(SEXP edgeSEXP, SEXP lengthsSEXP, SEXP tipRowsSEXP,
                                       SEXP indexSEXP, SEXP ratesSEXP, SEXP rootWeightsSEXP,
                                       SEXP nsimSEXP, SEXP layoutRowOfUserSEXP,
                                       SEXP stateNamesSEXP, SEXP prototypeSEXP) {
    MORVATHEN_BEGIN
    if (Rf_isNull(layoutRowOfUserSEXP) || Rf_isNull(prototypeSEXP)) {
        Rcpp::stop("layoutRowOfUser and prototype must be given");
    }
    return modelMappings(edgeSEXP, lengthsSEXP, tipRowsSEXP, indexSEXP, ratesSEXP,
                         rootWeightsSEXP, nsimSEXP, layoutRowOfUserSEXP, stateNamesSEXP,
                         prototypeSEXP);
    MORVATHEN_END
}

namespace {
// The tip rows (one finite weight >= 0 per state) and the marked cells (k x k)
// of a count request over k states.
void checkCountRows(const Rcpp::NumericMatrix& tipRows, const Rcpp::IntegerMatrix& marked,
                    std::size_t k) {
    if (static_cast<std::size_t>(tipRows.ncol()) != k) {
        Rcpp::stop("tipRows must have one column per state (%d); it has %d", static_cast<int>(k),
                   tipRows.ncol());
    }
    for (double w : tipRows) {
        if (!std::isfinite(w) || w < 0.0) Rcpp::stop("tipRows must be finite and >= 0");
    }
    if (static_cast<std::size_t>(marked.nrow()) != k || static_cast<std::size_t>(marked.ncol()) != k) {
        Rcpp::stop("marked must be %d x %d", static_cast<int>(k), static_cast<int>(k));
    }
}
}  // namespace

// The count generating function at the points z (complex).  Arguments: edge,
// lengths, tipRows (nTips x k), index, rates, marked (integer k x k: nonzero
// for a counted change), counted (integer flag per edge row, or NULL for
// every branch), rootWeights (k), z.  Result: list(value (complex, one per
// z), logScale, top (the root's row at the first z, complex)).
extern "C" SEXP morvathen_modelCountGenerating(SEXP edgeSEXP, SEXP lengthsSEXP,
                                               SEXP tipRowsSEXP, SEXP indexSEXP,
                                               SEXP ratesSEXP, SEXP markedSEXP,
                                               SEXP countedSEXP, SEXP rootWeightsSEXP,
                                               SEXP zSEXP) {
    MORVATHEN_BEGIN
    Rcpp::IntegerMatrix edge = morvathen::asIntegerMatrix(edgeSEXP);
    Rcpp::NumericVector lengths = morvathen::asNumericVector(lengthsSEXP);
    Rcpp::NumericMatrix tipRows = morvathen::asNumericMatrix(tipRowsSEXP);
    const SmallModel model = readIndexModel(indexSEXP, ratesSEXP);
    Rcpp::IntegerMatrix marked = morvathen::asIntegerMatrix(markedSEXP);
    Rcpp::NumericVector rootWeights = morvathen::asNumericVector(rootWeightsSEXP);
    const std::size_t k = model.states();
    checkCountRows(tipRows, marked, k);
    if (static_cast<std::size_t>(rootWeights.size()) != k) {
        Rcpp::stop("rootWeights must hold one weight per state");
    }
    if (TYPEOF(zSEXP) != CPLXSXP) Rcpp::stop("z must be a complex vector");
    const TreeArrays tree = readTree(edge, lengths, static_cast<std::size_t>(tipRows.nrow()));
    Rcpp::IntegerVector counted;
    const bool some = !Rf_isNull(countedSEXP);
    if (some) {
        counted = morvathen::asIntegerVector(countedSEXP);
        if (counted.size() != edge.nrow()) Rcpp::stop("counted must hold one flag per edge row");
    }
    const R_xlen_t m = Rf_xlength(zSEXP);
    std::vector<std::complex<double>> z(static_cast<std::size_t>(m));
    const Rcomplex* zr = COMPLEX(zSEXP);
    for (R_xlen_t j = 0; j < m; ++j) {
        if (!std::isfinite(zr[j].r) || !std::isfinite(zr[j].i)) Rcpp::stop("z must be finite");
        z[static_cast<std::size_t>(j)] = std::complex<double>(zr[j].r, zr[j].i);
    }
    const CountGenerating g =
        countGenerating(tree, model, tipRows.begin(), marked.begin(), some ? counted.begin() : nullptr,
                        rootWeights.begin(), z, morvathen::rInterruptPoll());
    Rcpp::ComplexVector value(m), top(static_cast<R_xlen_t>(k));
    for (R_xlen_t j = 0; j < m; ++j) {
        value[j].r = g.value[static_cast<std::size_t>(j)].real();
        value[j].i = g.value[static_cast<std::size_t>(j)].imag();
    }
    for (std::size_t s = 0; s < k; ++s) {
        top[static_cast<R_xlen_t>(s)].r = g.top[s].real();
        top[static_cast<R_xlen_t>(s)].i = g.top[s].imag();
    }
    return Rcpp::List::create(Rcpp::Named("value") = value,
                              Rcpp::Named("logScale") = Rcpp::NumericVector(g.logScale.begin(), g.logScale.end()),
                              Rcpp::Named("top") = top);
    MORVATHEN_END
}

// The count generating function of morvathen_modelCountGenerating at many
// rate draws of one tree, the draws spread over threads (each draw on its
// own: the values do not depend on the number of threads).  Arguments: edge,
// lengths, tipRows (nTips x k), index, rateTable (rates x draws, a column per
// draw), marked, counted (as there), weightTable (k x draws: the root
// weights of each draw), zList (per draw a complex vector), threads.
// Result: list(value = per draw the complex values, logScale = per draw the
// logs of their scales).
extern "C" SEXP morvathen_modelCountGeneratingDraws(SEXP edgeSEXP, SEXP lengthsSEXP,
                                                    SEXP tipRowsSEXP, SEXP indexSEXP,
                                                    SEXP rateTableSEXP, SEXP markedSEXP,
                                                    SEXP countedSEXP, SEXP weightTableSEXP,
                                                    SEXP zListSEXP, SEXP threadsSEXP) {
    MORVATHEN_BEGIN
    Rcpp::IntegerMatrix edge = morvathen::asIntegerMatrix(edgeSEXP);
    Rcpp::NumericVector lengths = morvathen::asNumericVector(lengthsSEXP);
    Rcpp::NumericMatrix tipRows = morvathen::asNumericMatrix(tipRowsSEXP);
    Rcpp::NumericMatrix rateTable = morvathen::asNumericMatrix(rateTableSEXP);
    Rcpp::IntegerMatrix marked = morvathen::asIntegerMatrix(markedSEXP);
    Rcpp::NumericMatrix weightTable = morvathen::asNumericMatrix(weightTableSEXP);
    const int threads = morvathen::asInt(threadsSEXP);
    if (threads == NA_INTEGER || threads < 1) Rcpp::stop("threads must be a whole number >= 1");
    const int nDraws = rateTable.ncol();
    if (TYPEOF(zListSEXP) != VECSXP || Rf_length(zListSEXP) != nDraws) {
        Rcpp::stop("zList must be a list of one complex vector per draw");
    }
    if (weightTable.ncol() != nDraws) Rcpp::stop("weightTable must have one column per draw");
    // The models first, on this thread (a bad rate is reported here).
    std::vector<SmallModel> models;
    models.reserve(static_cast<std::size_t>(nDraws));
    for (int d = 0; d < nDraws; ++d) {
        Rcpp::NumericVector rates = rateTable(Rcpp::_, d);
        models.push_back(readIndexModel(indexSEXP, rates));
    }
    const std::size_t k = nDraws > 0 ? models.front().states()
                                     : static_cast<std::size_t>(marked.nrow());
    checkCountRows(tipRows, marked, k);
    if (static_cast<std::size_t>(weightTable.nrow()) != k) {
        Rcpp::stop("weightTable must hold one weight per state in each column");
    }
    const TreeArrays tree = readTree(edge, lengths, static_cast<std::size_t>(tipRows.nrow()));
    Rcpp::IntegerVector counted;
    const bool some = !Rf_isNull(countedSEXP);
    if (some) {
        counted = morvathen::asIntegerVector(countedSEXP);
        if (counted.size() != edge.nrow()) Rcpp::stop("counted must hold one flag per edge row");
    }
    std::vector<std::vector<std::complex<double>>> z(static_cast<std::size_t>(nDraws));
    for (int d = 0; d < nDraws; ++d) {
        SEXP zd = VECTOR_ELT(zListSEXP, d);
        if (TYPEOF(zd) != CPLXSXP) Rcpp::stop("zList must hold complex vectors");
        const Rcomplex* zr = COMPLEX(zd);
        for (R_xlen_t j = 0; j < Rf_xlength(zd); ++j) {
            if (!std::isfinite(zr[j].r) || !std::isfinite(zr[j].i)) Rcpp::stop("z must be finite");
            z[static_cast<std::size_t>(d)].emplace_back(zr[j].r, zr[j].i);
        }
    }
    std::vector<CountGenerating> results(static_cast<std::size_t>(nDraws));
    morvathen::parallelFor(
        static_cast<std::size_t>(nDraws), threads,
        [&](std::size_t d, morvathen::InterruptPoll const& poll) {
            results[d] = countGenerating(tree, models[d], tipRows.begin(), marked.begin(),
                                         some ? counted.begin() : nullptr,
                                         weightTable.begin() + d * k, z[d], poll);
        },
        morvathen::rInterruptPoll());
    Rcpp::List values(nDraws), logScales(nDraws);
    for (int d = 0; d < nDraws; ++d) {
        const CountGenerating& g = results[static_cast<std::size_t>(d)];
        Rcpp::ComplexVector value(static_cast<R_xlen_t>(g.value.size()));
        for (std::size_t j = 0; j < g.value.size(); ++j) {
            value[static_cast<R_xlen_t>(j)].r = g.value[j].real();
            value[static_cast<R_xlen_t>(j)].i = g.value[j].imag();
        }
        values[d] = value;
        logScales[d] = Rcpp::NumericVector(g.logScale.begin(), g.logScale.end());
    }
    return Rcpp::List::create(Rcpp::Named("value") = values, Rcpp::Named("logScale") = logScales);
    MORVATHEN_END
}
