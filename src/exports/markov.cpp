// .Call entries of the mappings and the count generating function of the
// chains of 2 to 16 states of the hidden-rate and trait-pair fits, on one
// tree in the sibling-pair layout.  Internal: R/models-mappings.R and
// R/models-counts.R call them.
#include <RcppArmadillo.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "exports/convert.h"
#include "exports/modelargs.h"
#include "markov/countgf.h"
#include "markov/mapping.h"
#include "models/smallmodel.h"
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

// One mapping's histories as R objects, the branches in the user's edge
// order: per branch the times in each state from its parent end, named by
// the states, and the edges x k matrix of the time in each state.
struct MarkovHistoryWriter {
    MarkovHistories const* histories;
    long long mapping;
    int nEdges;
    int k;
    const int* layoutRowOfUser;  // 1-based layout row of each user row
    SEXP labels;                 // k state names
    SEXP single;                 // k one-name vectors, shared by every branch without a change
    SEXP maps;
    double* mappedEdge;
};

SEXP writeMarkovHistory(void* data) {
    const MarkovHistoryWriter& w = *static_cast<const MarkovHistoryWriter*>(data);
    const std::size_t offset = static_cast<std::size_t>(w.mapping) * w.nEdges;
    const std::size_t nSegments = w.histories->state.size();
    for (int u = 0; u < w.nEdges; ++u) {
        for (int s = 0; s < w.k; ++s) w.mappedEdge[u + static_cast<std::size_t>(w.nEdges) * s] = 0.0;
        const morvathen::SegmentRange range = morvathen::branchSegments(
            *w.histories, offset, w.layoutRowOfUser, u, w.nEdges, nSegments);
        const long long first = range.first;
        const int count = range.count;
        SEXP times = PROTECT(Rf_allocVector(REALSXP, count));
        double* t = REAL(times);
        for (int j = 0; j < count; ++j) {
            const std::size_t at = static_cast<std::size_t>(first + j);
            const int state = w.histories->state[at];
            if (state < 0 || state >= w.k) morvathen::throwIndexOutOfBounds();
            t[j] = w.histories->length[at];
            w.mappedEdge[u + static_cast<std::size_t>(w.nEdges) * state] += t[j];
        }
        if (count == 1) {
            Rf_setAttrib(times, R_NamesSymbol,
                         VECTOR_ELT(w.single, w.histories->state[static_cast<std::size_t>(first)]));
        } else {
            SEXP names = PROTECT(Rf_allocVector(STRSXP, count));
            for (int j = 0; j < count; ++j) {
                SET_STRING_ELT(names, j,
                               STRING_ELT(w.labels, w.histories->state[static_cast<std::size_t>(first + j)]));
            }
            Rf_setAttrib(times, R_NamesSymbol, names);
            UNPROTECT(1);
        }
        SET_VECTOR_ELT(w.maps, u, times);
        UNPROTECT(1);
    }
    return R_NilValue;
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
    if (withHistories) {
        layoutRowOfUser = morvathen::asIntegerVector(layoutRowOfUserSEXP);
        if (layoutRowOfUser.size() != edge.nrow()) {
            Rcpp::stop("layoutRowOfUser must hold one row per edge");
        }
        if (TYPEOF(stateNamesSEXP) != STRSXP || static_cast<std::size_t>(Rf_length(stateNamesSEXP)) != k) {
            Rcpp::stop("stateNames must be one string per state");
        }
        labels = Rcpp::CharacterVector(stateNamesSEXP);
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
    Rcpp::List out = Rcpp::List::create(Rcpp::Named("jumps") = jumps, Rcpp::Named("times") = times,
                                        Rcpp::Named("maps") = R_NilValue,
                                        Rcpp::Named("mappedEdge") = R_NilValue);
    if (withHistories) {
        const int nEdges = edge.nrow();
        Rcpp::List single(static_cast<int>(k));
        for (std::size_t s = 0; s < k; ++s) {
            Rcpp::CharacterVector one(1);
            one[0] = labels[static_cast<int>(s)];
            single[static_cast<int>(s)] = one;
        }
        Rcpp::List dimnames = Rcpp::List::create(R_NilValue, labels);
        Rcpp::List maps(nsim);
        Rcpp::List mappedEdges(nsim);
        const morvathen::InterruptPoll interrupt = morvathen::rInterruptPoll();
        for (int i = 0; i < nsim; ++i) {
            if ((i & 0x3F) == 0x3F) interrupt();
            Rcpp::List one(nEdges);
            Rcpp::NumericMatrix mappedEdge(nEdges, static_cast<int>(k));
            MarkovHistoryWriter writer{&histories, i, nEdges, static_cast<int>(k),
                                       layoutRowOfUser.begin(), labels, single, one,
                                       mappedEdge.begin()};
            morvathen::checkLayoutRows(layoutRowOfUser.begin(), static_cast<std::size_t>(nEdges),
                                       nEdges);
            Rcpp::unwindProtect(&writeMarkovHistory, &writer);
            mappedEdge.attr("dimnames") = dimnames;
            maps[i] = one;
            mappedEdges[i] = mappedEdge;
        }
        out["maps"] = maps;
        out["mappedEdge"] = mappedEdges;
    }
    return out;
    MORVATHEN_END
}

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
