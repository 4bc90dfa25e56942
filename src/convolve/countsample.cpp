#include "convolve/countsample.h"

#include "convolve/convolvetree.h"
#include "convolve/phytree.h"

arma::mat countCells(TreeSampleView const& sample, SampleCells const& cells, int maxCount,
                     std::string const& mode, bool countZeroToOne, int threads,
                     morvathen::InterruptPoll const& poll) {
    if (maxCount < 0) morvathen::fail("maxCount = %d; it must be 0 or more", maxCount);
    arma::mat out(static_cast<arma::uword>(maxCount) + 1, cells.size());
    forEachCell(
        cells, threads,
        [&](std::size_t i, morvathen::InterruptPoll const& itemPoll) {
            const arma::uword k = cells.tree[i];
            const PhyTree tree = makePhyTree(arma::Col<double>(sampleLengths(sample, k)),
                                             arma::Col<int>(sampleTipStates(sample, k)),
                                             sampleEdges(sample, k));
            const arma::mat column = convolveTree(tree, maxCount, cells.rate0to1[i],
                                                  cells.rate1to0[i], cells.root0[i], mode,
                                                  countZeroToOne, itemPoll);
            if (column.n_rows != out.n_rows || column.n_cols != 1) {
                morvathen::throwIndexOutOfBounds();
            }
            out.col(i) = column;
        },
        poll);
    return out;
}
