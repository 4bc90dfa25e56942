// .Call entry of the core's layout of one tree (twostate/layout.h).
#include <vector>

#include "exports/convert.h"
#include "twostate/layout.h"

// The 1-based rows of `edge` (an integer matrix of two columns, parent and
// child, in ape's numbering) in the layout `order` (0: by levels, the order
// of the stochastic computations; 1: the post-order of the likelihood
// function), or NULL when `edge` is not a rooted binary tree of `nTips` tips
// and `nNode` internal nodes.
extern "C" SEXP morvathen_treeLayout(SEXP edgeSEXP, SEXP nTipsSEXP, SEXP nNodeSEXP,
                                     SEXP orderSEXP) {
    MORVATHEN_BEGIN
    Rcpp::IntegerMatrix edge = morvathen::asIntegerMatrix(edgeSEXP);
    const int nTips = morvathen::asInt(nTipsSEXP);
    const int nNode = morvathen::asInt(nNodeSEXP);
    const int order = morvathen::asInt(orderSEXP);
    if (order != 0 && order != 1) morvathen::fail("the layout order must be 0 or 1");
    if (edge.ncol() != 2) return R_NilValue;
    const std::size_t m = static_cast<std::size_t>(edge.nrow());
    const int* column = edge.begin();
    std::vector<int> rows;
    if (!morvathen::treeLayoutRows(column, column + m, m, nTips, nNode,
                                   order == 0 ? morvathen::LayoutOrder::Levels
                                              : morvathen::LayoutOrder::Postorder,
                                   rows)) {
        return R_NilValue;
    }
    return Rcpp::IntegerVector(rows.begin(), rows.end());
    MORVATHEN_END
}
