// .Call entry of the transition-count distribution on one tree.
#include "exports/convert.h"

#include "convolve/convolvetree.h"
#include "convolve/phytree.h"

// treeConvolve(edge, branchLengths, tipStates, rate0to1, rate1to0, maxCount,
// rootProb0, mode, countZeroToOne): the (maxCount + 1) x 1 matrix of log
// probabilities of convolveTree.
extern "C" SEXP treeConvolve(SEXP edgeSEXP, SEXP branchLengthsSEXP, SEXP tipStatesSEXP,
                             SEXP rate0to1SEXP, SEXP rate1to0SEXP, SEXP maxCountSEXP,
                             SEXP rootProb0SEXP, SEXP modeSEXP, SEXP countZeroToOneSEXP) {
    // Opens a try block that MORVATHEN_END closes, so a failed conversion below also reaches R as
    // a condition.
    MORVATHEN_BEGIN
    arma::Col<double> branchLengths = morvathen::asArmaCol(branchLengthsSEXP);
    arma::Col<int> tipStates = morvathen::asArmaIntCol(tipStatesSEXP);
    PhyTree tree;
    {
        // The edge matrix is needed only to build the tree, so this block ends its lifetime before
        // the convolution starts.
        const arma::Mat<int> edges = morvathen::asArmaIntMat(edgeSEXP);
        // Both vectors are moved from here, so later code must read them through the tree.
        tree = makePhyTree(std::move(branchLengths), std::move(tipStates), edges);
    }
    const int maxCount = morvathen::asInt(maxCountSEXP);
    const double rate0to1 = morvathen::asDouble(rate0to1SEXP);
    const double rate1to0 = morvathen::asDouble(rate1to0SEXP);
    const double rootProb0 = morvathen::asDouble(rootProb0SEXP);
    const std::string mode = morvathen::asString(modeSEXP);
    // Any nonzero integer gives true, so 2 or -1 acts like 1.
    const bool countZeroToOne = morvathen::asInt(countZeroToOneSEXP) != 0;
    // A pending user interrupt leaves this call as a C++ exception, so the tree is destroyed
    // before R regains control.
    const arma::Mat<double> result =
        convolveTree(tree, maxCount, rate0to1, rate1to0, rootProb0, mode, countZeroToOne,
                     morvathen::rInterruptPoll());
    return Rcpp::wrap(result);
    MORVATHEN_END
}
