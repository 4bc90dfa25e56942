/*
 * Turns three R arrays that hold a whole sample of trees into one set of pointers per tree,
 * copying none of the numbers. The branch length matrix fixes the numbers of edges and trees, and
 * the edge array and the tips are then checked against them before a pointer is taken. The
 * pointers lead into R's memory, so the three objects must stay alive and protected as long as the
 * result is used.
 */
#include "exports/stacked.h"

#include "special/core.h"

namespace morvathen {

int dimOf(SEXP x, int k) {
    SEXP d = Rf_getAttrib(x, R_DimSymbol);
    if (TYPEOF(d) != INTSXP || Rf_length(d) <= k) return -1;
    return INTEGER(d)[k];
}

int dimCount(SEXP x) {
    SEXP d = Rf_getAttrib(x, R_DimSymbol);
    return TYPEOF(d) == INTSXP ? Rf_length(d) : 0;
}

StackedSample readStackedSample(SEXP edgeArraySEXP, SEXP branchLengthsSEXP, SEXP tipsSEXP,
                                const char* what) {
    if (TYPEOF(edgeArraySEXP) != INTSXP || TYPEOF(branchLengthsSEXP) != REALSXP) {
        fail("%s got an edge array or branch lengths of the wrong type", what);
    }
    StackedSample s;
    // A missing dimension gives -1 here, which the range checks below turn into an error.
    s.nEdges = dimOf(branchLengthsSEXP, 0);
    s.nTrees = dimOf(branchLengthsSEXP, 1);
    if (dimCount(branchLengthsSEXP) != 2 || s.nEdges < 2 || s.nTrees < 1) {
        fail("branch lengths must be an edges x trees matrix");
    }
    // Only the total length is compared, so the array's own dim attribute is not looked at. The
    // cast comes first so that the product is not computed in int.
    if (Rf_xlength(edgeArraySEXP) != static_cast<R_xlen_t>(s.nEdges) * 2 * s.nTrees) {
        fail("the edge array does not match the branch lengths");
    }
    s.nTips = dimOf(tipsSEXP, 0);
    s.weighted = TYPEOF(tipsSEXP) == REALSXP;
    if (s.weighted) {
        if (dimCount(tipsSEXP) != 3 || dimOf(tipsSEXP, 1) != 2 || dimOf(tipsSEXP, 2) != s.nTrees) {
            fail("tip weights must be a tips x 2 x trees array");
        }
    } else if (TYPEOF(tipsSEXP) != INTSXP || dimCount(tipsSEXP) != 2 ||
               dimOf(tipsSEXP, 1) != s.nTrees) {
        fail("tip states must be an integer tips x trees matrix");
    }
    // A rooted binary tree with n tips has 2n - 2 edges: 3 tips need 4.
    if (s.nTips < 2 || s.nEdges != 2 * s.nTips - 2) fail("the tips do not match the edge array");

    const int* edge = INTEGER(edgeArraySEXP);
    const double* lengths = REAL(branchLengthsSEXP);
    s.trees.resize(s.nTrees);
    s.tips.resize(s.nTrees);
    for (int i = 0; i < s.nTrees; ++i) {
        // Arrays are column-major with the tree varying slowest. With 4 edges, tree 1 has its
        // parents at 8 to 11, its children at 12 to 15 and its lengths at 4 to 7.
        const R_xlen_t base = static_cast<R_xlen_t>(i) * 2 * s.nEdges;
        TreeArrays& tree = s.trees[i];
        tree.parent = edge + base;
        tree.child = edge + base + s.nEdges;
        tree.lengths = lengths + static_cast<R_xlen_t>(i) * s.nEdges;
        tree.nEdges = static_cast<std::size_t>(s.nEdges);
        tree.nTips = static_cast<std::size_t>(s.nTips);
        if (s.weighted) {
            s.tips[i].weights = REAL(tipsSEXP) + static_cast<R_xlen_t>(i) * 2 * s.nTips;
        } else {
            s.tips[i].states = INTEGER(tipsSEXP) + static_cast<R_xlen_t>(i) * s.nTips;
        }
    }
    return s;
}

}  // namespace morvathen
