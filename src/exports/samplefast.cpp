// .Call entry of the log-likelihood of a tree sample in one native call: the
// checks of every tree, its layout, the matching of the trait to its tips and
// its log-likelihood, on threads.
//
// This is the fast path of twoStateLogLik() on a sample in the common case (a
// trait of plain values, every tree an ape tree with an integer edge matrix
// and double branch lengths).  It accepts exactly the samples that the R path
// (.coreTreeSample(), .coreTraitSample()) accepts without an error and then
// makes the same computation: the tip states of the tree's own tip order,
// each branch's matrix from the prepared chain (twoStateTransition()), the
// pruning pass of the engine.  It walks the tree in post-order where
// .coreTree() lays it out by levels: the values are the same bit for bit all
// the same, because every node's partial likelihoods come from its two
// children in the same order (by child number) in both, and the rescaling is
// by powers of two whose exponents are summed as integers, whatever the
// order in which the nodes are finished.  It is also the path of
// twoStateLogLik() on one tree (a sample of one).
//
// Whatever it does not take (an unusual object, a tree that fails a
// check, a label that is not plain ASCII) makes it return NULL, and the caller
// runs the R path, which words the error: this entry raises no message of its
// own about the user's data.  What it shares with the R path it calls rather
// than repeats: the structure of a tree is checked by the compiled layout
// (twostate/layout.h, as .checkedLayout() does), labels are matched by the
// table of morvathen_matchLabels, and the codes of an unknown state come
// from R (.unknownCodes).  What it tests itself decides only whether it takes
// a sample: an ape tree's shape, finite non-negative branch lengths, names
// that are present and distinct, codes 0, 1 or NA.
//
// Tip labels are compared as R's cached strings (CHARSXP pointers): R keeps one
// copy of every string of a given encoding, and a plain ASCII string has one
// encoding only, so two ASCII labels are equal exactly when their pointers
// are.  The tip labels of every tree must all be ASCII; a tree label whose
// pointer is not among the names of the trait is a label the trait has no
// value for (or one written otherwise), and gives NULL.  When every tip of a
// tree finds a name of its own and there are as many names as tips, each name
// is one of the tree's labels, the same string, so the names are ASCII too.
// (The labels are checked rather than the names: a tree's labels usually lie
// in memory in their order, where the names of a trait often come in another.)
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/passes.h"
#include "exports/convert.h"
#include "special/parallel.h"
#include "twostate/chain.h"
#include "twostate/layout.h"

namespace {

// The element of list `x` named exactly `name` (the first one), or NULL.
SEXP listElement(SEXP x, SEXP names, const char* name) {
    const R_xlen_t n = Rf_xlength(x);
    for (R_xlen_t i = 0; i < n; ++i) {
        if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(x, i);
    }
    return R_NilValue;
}

// True when some name of the list starts with `prefix` (R's `$` matches
// names partially).
bool anyNameStartsWith(SEXP names, const char* prefix) {
    const std::size_t k = std::strlen(prefix);
    const R_xlen_t n = Rf_xlength(names);
    for (R_xlen_t i = 0; i < n; ++i) {
        if (std::strncmp(CHAR(STRING_ELT(names, i)), prefix, k) == 0) return true;
    }
    return false;
}

bool isAscii(SEXP s) {
    if (s == NA_STRING) return false;
    for (const char* p = CHAR(s); *p; ++p) {
        if (static_cast<unsigned char>(*p) > 127) return false;
    }
    return true;
}

// A hint to fetch a string: its header, and its first characters, which
// follow the 48 bytes of a vector's header on 64-bit builds (a hint only: a
// prefetch never faults, whatever the address).
inline void prefetchString(SEXP s) {
    __builtin_prefetch(s);
    __builtin_prefetch(reinterpret_cast<const char*>(s) + 48);
}

// (The strings lie apart in memory: each is fetched a few ahead of its turn,
// so that the fetches overlap.)
bool allAscii(SEXP strings) {
    const R_xlen_t n = Rf_xlength(strings);
    const SEXP* s = STRING_PTR_RO(strings);
    constexpr R_xlen_t ahead = 16;
    for (R_xlen_t i = 0; i < n; ++i) {
        if (i + ahead < n) prefetchString(s[i + ahead]);
        if (!isAscii(s[i])) return false;
    }
    return true;
}

// Open-addressing table from string pointers to their index among the names
// and the name's value (a state code, or 0): a slot holds the pointer
// itself, so that a lookup reads one slot of 16 bytes and nothing else.
class LabelTable {
public:
    LabelTable(const SEXP* names, std::size_t n) : names_(names) {
        // Below three quarters full: a lookup runs over few slots, mostly of
        // one cache line (four slots a line), in a table that stays small.
        std::size_t capacity = 16;
        while (3 * capacity < 4 * n) capacity *= 2;
        mask_ = capacity - 1;
        slots_.assign(capacity, Slot{});
    }
    // Enters name i with the value `code`; false when its string is there
    // already.
    bool insert(int i, int code = 0) {
        const SEXP key = names_[i];
        std::size_t slot = hash(key);
        while (slots_[slot].key != nullptr) {
            if (slots_[slot].key == key) return false;
            slot = (slot + 1) & mask_;
        }
        slots_[slot] = Slot{key, i, code};
        return true;
    }
    // The index of `key`, -1 when absent; `code` receives its value.
    int find(SEXP key, int& code) const {
        std::size_t slot = hash(key);
        while (slots_[slot].key != nullptr) {
            if (slots_[slot].key == key) {
                code = slots_[slot].code;
                return slots_[slot].index;
            }
            slot = (slot + 1) & mask_;
        }
        return -1;
    }
    int find(SEXP key) const {
        int code = 0;
        return find(key, code);
    }

    // The first slot `key` is looked for in, to prefetch.
    const void* firstSlot(SEXP key) const { return &slots_[hash(key)]; }

private:
    struct Slot {
        SEXP key = nullptr;
        int index = -1;
        int code = 0;
    };
    std::size_t hash(SEXP key) const {
        const std::uint64_t v = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
        return static_cast<std::size_t>(((v >> 3) * 0x9E3779B97F4A7C15ULL) >> 20) & mask_;
    }
    const SEXP* names_;
    std::size_t mask_ = 0;
    std::vector<Slot> slots_;
};

// The value (state code) of the name of each of `labels` (nTips strings), in
// `code`, when every label finds a name of its own; with `checkAscii`, also
// that every label is plain ASCII.  On R's thread.  The lookups are
// latency-bound (the strings and the table's slots lie anywhere in memory):
// each label's string and first slot are fetched a few turns ahead, so that
// the fetches overlap.
bool matchLabelsTo(const SEXP* labels, int nTips, LabelTable const& table, bool checkAscii,
                   std::vector<int>& code) {
    code.resize(static_cast<std::size_t>(nTips));
    std::vector<char> seen(static_cast<std::size_t>(nTips), 0);
    constexpr int ahead = 16;
    for (int i = 0; i < nTips; ++i) {
        if (i + ahead < nTips) {
            if (checkAscii) prefetchString(labels[i + ahead]);
            __builtin_prefetch(table.firstSlot(labels[i + ahead]));
        }
        if (checkAscii && !isAscii(labels[i])) return false;
        const int k = table.find(labels[i], code[static_cast<std::size_t>(i)]);
        if (k < 0 || k >= nTips || seen[static_cast<std::size_t>(k)]) return false;
        seen[static_cast<std::size_t>(k)] = 1;
    }
    return true;
}

// One tree's data, read on R's thread.
struct TreeData {
    const int* edge = nullptr;  // nEdges x 2, column-major
    std::size_t nEdges = 0;
    int nNode = 0;
    const SEXP* labels = nullptr;  // nTips CHARSXPs
    const double* lengths = nullptr;
    // The state code of each tip when its label was matched on R's thread
    // (one tree, or labels shared by all trees), else null.
    const int* tipCode = nullptr;
};

// Reads tree `tree` on R's thread; false when the fast path does not take it.
// `match`, when not null, receives the tips' state codes from the names of
// `table` (matchLabelsTo()), and `out.tipCode` points at them.
bool readTree(SEXP tree, SEXP commonLabels, int nTips, TreeData& out,
              LabelTable const* table = nullptr, std::vector<int>* match = nullptr) {
    if (TYPEOF(tree) != VECSXP || !Rf_inherits(tree, "phylo")) return false;
    SEXP names = Rf_getAttrib(tree, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP || Rf_xlength(names) != Rf_xlength(tree)) return false;
    if (anyNameStartsWith(names, "root.edge")) return false;
    SEXP edge = listElement(tree, names, "edge");
    SEXP nNode = listElement(tree, names, "Nnode");
    SEXP labels = commonLabels;
    if (labels == R_NilValue) labels = listElement(tree, names, "tip.label");
    SEXP lengths = listElement(tree, names, "edge.length");
    if (TYPEOF(edge) != INTSXP || OBJECT(edge)) return false;
    SEXP dims = Rf_getAttrib(edge, R_DimSymbol);
    if (TYPEOF(dims) != INTSXP || Rf_xlength(dims) != 2 || INTEGER(dims)[1] != 2) return false;
    const int m = INTEGER(dims)[0];
    if (m < 2) return false;
    if (TYPEOF(labels) != STRSXP || OBJECT(labels) || Rf_xlength(labels) != nTips) return false;
    if (labels != commonLabels) {
        if (match != nullptr) {
            if (!matchLabelsTo(STRING_PTR_RO(labels), nTips, *table, true, *match)) return false;
            out.tipCode = match->data();
        } else if (!allAscii(labels)) {
            return false;
        }
    }
    if (TYPEOF(lengths) != REALSXP || OBJECT(lengths) || Rf_xlength(lengths) != m) return false;
    if (OBJECT(nNode) || Rf_xlength(nNode) != 1) return false;
    if (TYPEOF(nNode) == INTSXP) {
        const int v = INTEGER(nNode)[0];
        if (v == NA_INTEGER || v < 1) return false;
        out.nNode = v;
    } else if (TYPEOF(nNode) == REALSXP) {
        const double v = REAL(nNode)[0];
        if (!(v >= 1 && v < 2147483647.0) || v != std::round(v)) return false;
        out.nNode = static_cast<int>(v);
    } else {
        return false;
    }
    out.edge = INTEGER(edge);
    out.nEdges = static_cast<std::size_t>(m);
    out.labels = STRING_PTR_RO(labels);
    out.lengths = REAL(lengths);
    return true;
}

// The pass up over the user's edge matrix as it is, node by node in a
// post-order of readTreeNodes(): the pair of rows of pass row r (even) is
// that of the node finished (r / 2)-th, its children by number; each
// branch's transition matrix is formed as the pass reaches it from its length
// in place.  Every node's partial likelihoods come from its two children, by
// child number, as in the core's layouts, and the rescaling exponents are
// summed as integers, without the copies of the edge matrix and the branch
// lengths or a cube of transition matrices.
struct NodesTree {
    morvathen::TreeNodes const& nodes;
    std::size_t nTips;
    void children(std::size_t r, std::size_t* c) const {
        const std::size_t at = 2 * static_cast<std::size_t>(nodes.node(r / 2));
        c[0] = static_cast<std::size_t>(nodes.child[at] - 1);
        c[1] = static_cast<std::size_t>(nodes.child[at + 1] - 1);
    }
    std::size_t parent(std::size_t r) const {
        return nTips + static_cast<std::size_t>(nodes.node(r / 2));
    }
};

// Each branch's matrix from the chain prepared once (one exponential, no
// division per branch), as the likelihood function forms it: every
// log-likelihood the package reports comes from this arithmetic.
struct LengthTransitions {
    morvathen::TreeNodes const& nodes;
    const double* lengths;
    TwoStateRates chain;
    const double* operator()(std::size_t r, double* buffer) const {
        const std::size_t at = 2 * static_cast<std::size_t>(nodes.node(r / 2)) + (r & 1u);
        twoStateTransition(chain, lengths[nodes.row[at]], buffer);
        return buffer;
    }
};

// The log-likelihood of one tree read by readTree (no R API); false when a
// check fails.
bool treeLogLik(TreeData const& t, int nTips, LabelTable const& table, double rate0to1, double rate1to0, const double* root, double& value) {
    const std::size_t m = t.nEdges;
    for (std::size_t r = 0; r < m; ++r) {
        const double len = t.lengths[r];
        if (!(std::isfinite(len) && len >= 0)) return false;
    }
    morvathen::TreeNodes nodes;
    if (!morvathen::readTreeNodes(t.edge, t.edge + m, m, nTips, t.nNode, nodes)) return false;
    // The partial likelihoods, two per node (tips first, then the internal
    // nodes in ape's numbering); the tip rows from the states matched by
    // label: (1, 0), (0, 1), or (1, 1) for an unknown state.
    const std::size_t nNodes = static_cast<std::size_t>(nTips) + static_cast<std::size_t>(t.nNode);
    std::vector<double> partial(2 * nNodes);
    std::vector<char> seen;
    if (t.tipCode == nullptr) seen.assign(static_cast<std::size_t>(nTips), 0);
    for (int i = 0; i < nTips; ++i) {
        int code = 0;
        if (t.tipCode != nullptr) {
            code = t.tipCode[i];
        } else {
            const int at = table.find(t.labels[i], code);
            if (at < 0 || at >= nTips || seen[static_cast<std::size_t>(at)]) return false;
            seen[static_cast<std::size_t>(at)] = 1;
        }
        double* tip = &partial[2 * static_cast<std::size_t>(i)];
        tip[0] = code == 1 ? 0.0 : 1.0;
        tip[1] = code == 0 ? 0.0 : 1.0;
    }
    long scaleExponent = 0;
    engine::upPass<2>(NodesTree{nodes, static_cast<std::size_t>(nTips)}, m, 2,
                      LengthTransitions{nodes, t.lengths, twoStateRates(rate0to1, rate1to0)},
                      engine::interleaved<2>(partial.data(), 2), scaleExponent);
    // The root (node nTips + 1) weighted by the root distribution.
    const double* rootRow = &partial[2 * static_cast<std::size_t>(nTips)];
    const double w0 = rootRow[0] * root[0];
    const double w1 = rootRow[1] * root[1];
    value = std::log(w0 + w1) - static_cast<double>(scaleExponent) * M_LN2;
    return true;
}

}  // namespace

// The log-likelihood of every tree of `trees` (a list of ape trees; with
// `commonLabels`, a character vector, the tip labels of all of them, as a
// multiPhylo may keep them), the trait given by `names` (the tip labels, each
// once) and `codes` (its states: 0, 1 or NA), at the rates and the root
// distribution `root` (two numbers), on `threads` threads: a numeric vector,
// (`codes` may also be a double vector of 0, 1 and NA: a numeric trait as
// it is)
// or NULL when the sample is not one this path takes.
extern "C" SEXP morvathen_sampleLogLikFast(SEXP treesSEXP, SEXP commonLabelsSEXP, SEXP namesSEXP,
                                           SEXP codesSEXP, SEXP rate0to1SEXP, SEXP rate1to0SEXP,
                                           SEXP rootSEXP, SEXP threadsSEXP) {
    MORVATHEN_BEGIN
    const double rate0to1 = morvathen::asDouble(rate0to1SEXP);
    const double rate1to0 = morvathen::asDouble(rate1to0SEXP);
    const int threads = morvathen::asInt(threadsSEXP);
    // (R checked the threads; a bad count is refused as anything else is)
    if (threads == morvathen::kNaInteger || threads < 1) return R_NilValue;
    if (TYPEOF(treesSEXP) != VECSXP || TYPEOF(namesSEXP) != STRSXP ||
        (TYPEOF(codesSEXP) != INTSXP && TYPEOF(codesSEXP) != REALSXP) ||
        TYPEOF(rootSEXP) != REALSXP || Rf_xlength(rootSEXP) != 2) {
        return R_NilValue;
    }
    if (commonLabelsSEXP != R_NilValue && TYPEOF(commonLabelsSEXP) != STRSXP) return R_NilValue;
    const R_xlen_t nTrees = Rf_xlength(treesSEXP);
    const R_xlen_t nNames = Rf_xlength(namesSEXP);
    if (nTrees < 1 || nNames < 2 || nNames > 1000000000 || Rf_xlength(codesSEXP) != nNames) {
        return R_NilValue;
    }
    const int nTips = static_cast<int>(nNames);
    // Codes as integers, or a numeric trait's own values: exactly 0, 1 or
    // NA/NaN (an unknown state); anything else is left to the R path.
    std::vector<int> realCodes;
    if (TYPEOF(codesSEXP) == REALSXP) {
        realCodes.resize(static_cast<std::size_t>(nTips));
        const double* v = REAL(codesSEXP);
        for (int i = 0; i < nTips; ++i) {
            if (std::isnan(v[i])) {
                realCodes[static_cast<std::size_t>(i)] = NA_INTEGER;
            } else if (v[i] == 0.0 || v[i] == 1.0) {
                realCodes[static_cast<std::size_t>(i)] = v[i] == 1.0 ? 1 : 0;
            } else {
                return R_NilValue;
            }
        }
    }
    const int* codes = realCodes.empty() ? INTEGER(codesSEXP) : realCodes.data();
    for (int i = 0; i < nTips; ++i) {
        if (codes[i] != NA_INTEGER && codes[i] != 0 && codes[i] != 1) return R_NilValue;
    }
    const SEXP* names = STRING_PTR_RO(namesSEXP);
    LabelTable table(names, static_cast<std::size_t>(nTips));
    for (int i = 0; i < nTips; ++i) {
        if (i + 16 < nTips) __builtin_prefetch(table.firstSlot(names[i + 16]));
        if (names[i] == NA_STRING || names[i] == R_BlankString || !table.insert(i, codes[i])) {
            return R_NilValue;
        }
    }
    // Labels shared by every tree are matched once; so are those of a single
    // tree (each tree of a larger sample is matched on its thread).
    std::vector<int> match;
    if (commonLabelsSEXP != R_NilValue &&
        !matchLabelsTo(STRING_PTR_RO(commonLabelsSEXP), nTips, table, true, match)) {
        return R_NilValue;
    }
    std::vector<TreeData> data(static_cast<std::size_t>(nTrees));
    for (R_xlen_t k = 0; k < nTrees; ++k) {
        TreeData& d = data[static_cast<std::size_t>(k)];
        if (!readTree(VECTOR_ELT(treesSEXP, k), commonLabelsSEXP, nTips, d, &table,
                      nTrees == 1 ? &match : nullptr)) {
            return R_NilValue;
        }
        if (commonLabelsSEXP != R_NilValue) d.tipCode = match.data();
    }
    const double root[2] = {REAL(rootSEXP)[0], REAL(rootSEXP)[1]};
    std::vector<double> values(static_cast<std::size_t>(nTrees), 0.0);
    std::vector<char> taken(static_cast<std::size_t>(nTrees), 0);
    morvathen::parallelFor(
        static_cast<std::size_t>(nTrees), threads,
        [&](std::size_t k, morvathen::InterruptPoll const&) {
            try {
                double value = 0.0;
                if (treeLogLik(data[k], nTips, table, rate0to1, rate1to0, root, value)) {
                    values[k] = value;
                    taken[k] = 1;
                }
            } catch (std::exception const&) {
                // (the R path reports it)
            }
        },
        morvathen::rInterruptPoll());
    for (char t : taken) {
        if (!t) return R_NilValue;
    }
    return Rcpp::NumericVector(values.begin(), values.end());
    MORVATHEN_END
}

// The coding of a trait given as strings, as .traitCoding() makes it, when
// every string is plain ASCII: list(codes = integer 0/1/NA per value,
// levels = the (at most two) distinct strings in byte order, NA for a state
// not seen), or NULL when a value is not ASCII, when there are more than two
// distinct values or when one is among `unknown` (a character vector: the
// codes of an unknown state, which .traitCoding() refuses; R keeps the list).
extern "C" SEXP morvathen_stringStateCodes(SEXP valuesSEXP, SEXP unknownSEXP) {
    MORVATHEN_BEGIN
    if (TYPEOF(valuesSEXP) != STRSXP || TYPEOF(unknownSEXP) != STRSXP) return R_NilValue;
    const R_xlen_t n = Rf_xlength(valuesSEXP);
    const SEXP* values = STRING_PTR_RO(valuesSEXP);
    SEXP distinct[2] = {nullptr, nullptr};
    int nDistinct = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
        const SEXP v = values[i];
        if (v == NA_STRING || v == distinct[0] || v == distinct[1]) continue;
        if (nDistinct == 2 || !isAscii(v)) return R_NilValue;
        distinct[nDistinct++] = v;
    }
    const R_xlen_t nUnknown = Rf_xlength(unknownSEXP);
    for (int j = 0; j < nDistinct; ++j) {
        for (R_xlen_t k = 0; k < nUnknown; ++k) {
            const SEXP code = STRING_ELT(unknownSEXP, k);
            if (code != NA_STRING && std::strcmp(CHAR(distinct[j]), CHAR(code)) == 0) {
                return R_NilValue;
            }
        }
    }
    if (nDistinct == 2 && std::strcmp(CHAR(distinct[0]), CHAR(distinct[1])) > 0) {
        std::swap(distinct[0], distinct[1]);
    }
    Rcpp::IntegerVector codes(n);
    for (R_xlen_t i = 0; i < n; ++i) {
        const SEXP v = values[i];
        codes[i] = v == NA_STRING ? NA_INTEGER : (v == distinct[0] ? 0 : 1);
    }
    Rcpp::CharacterVector levels(2);
    levels[0] = nDistinct > 0 ? distinct[0] : NA_STRING;
    levels[1] = nDistinct > 1 ? distinct[1] : NA_STRING;
    levels.attr("names") = Rcpp::CharacterVector::create("state0", "state1");
    return Rcpp::List::create(Rcpp::Named("codes") = codes, Rcpp::Named("levels") = levels);
    MORVATHEN_END
}

// The position (1-based) among `names` of each of `labels`, when that is a
// one-to-one match by R's cached strings: as many names as labels, no name
// missing (NA), empty or given twice, every label among them.  NULL
// otherwise, and when a label is not plain ASCII (then R's match() decides):
// the tip index of a prepared tree (R/prepare.R).  `asciiKnown` TRUE skips
// the check of the labels (done once when the tree was prepared).
extern "C" SEXP morvathen_matchLabels(SEXP labelsSEXP, SEXP namesSEXP, SEXP asciiKnownSEXP) {
    MORVATHEN_BEGIN
    if (TYPEOF(labelsSEXP) != STRSXP || TYPEOF(namesSEXP) != STRSXP) return R_NilValue;
    const R_xlen_t n = Rf_xlength(labelsSEXP);
    if (n < 1 || n > 1000000000 || Rf_xlength(namesSEXP) != n) return R_NilValue;
    if (morvathen::asInt(asciiKnownSEXP) != 1 && !allAscii(labelsSEXP)) return R_NilValue;
    const int nTips = static_cast<int>(n);
    const SEXP* names = STRING_PTR_RO(namesSEXP);
    LabelTable table(names, static_cast<std::size_t>(nTips));
    for (int i = 0; i < nTips; ++i) {
        if (i + 16 < nTips) __builtin_prefetch(table.firstSlot(names[i + 16]));
        if (names[i] == NA_STRING || names[i] == R_BlankString || !table.insert(i)) {
            return R_NilValue;
        }
    }
    const SEXP* labels = STRING_PTR_RO(labelsSEXP);
    std::vector<char> seen(static_cast<std::size_t>(nTips), 0);
    Rcpp::IntegerVector at(nTips);
    for (int i = 0; i < nTips; ++i) {
        if (i + 16 < nTips) __builtin_prefetch(table.firstSlot(labels[i + 16]));
        const int k = table.find(labels[i]);
        if (k < 0 || seen[static_cast<std::size_t>(k)]) return R_NilValue;
        seen[static_cast<std::size_t>(k)] = 1;
        at[i] = k + 1;
    }
    return at;
    MORVATHEN_END
}

// TRUE when every string of `strings` (a character vector) is plain ASCII.
extern "C" SEXP morvathen_allAscii(SEXP stringsSEXP) {
    MORVATHEN_BEGIN
    if (TYPEOF(stringsSEXP) != STRSXP) return Rf_ScalarLogical(FALSE);
    return Rf_ScalarLogical(allAscii(stringsSEXP) ? TRUE : FALSE);
    MORVATHEN_END
}
