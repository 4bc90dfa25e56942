// Gibbs sampler of the two rates of the two-state chain under independent
// gamma priors, averaged over a sample of trees.
//
// Every iteration draws a tree uniformly from the sample, one stochastic
// mapping on it under the current rates, then the 0-to-1 rate from
// Gamma(shape0to1 + count0to1, rate = rate0to1 + time0) and the 1-to-0 rate
// from Gamma(shape1to0 + count1to0, rate = rate1to0 + time1).  Iterations
// burnIn, burnIn + thinning, burnIn + 2 thinning, ... are recorded as rows of
// the trace matrix (9 columns: iteration from 0, tree from 1, complete-data log
// posterior, the two new rates, the four statistics); it has
// (iterationCount - burnIn) / thinning rows, and a recording that would fall
// past its end is dropped.
#ifndef MORVATHEN_TWOSTATE_GIBBS_H
#define MORVATHEN_TWOSTATE_GIBBS_H

#include <cstddef>

#include "special/core.h"

// One run: the tree sample, the root weights, the starting rates, the gamma
// priors (shape, rate) and the run lengths.  The arrays are read in place:
// edgeArray holds the edge matrices of all trees, column-major
// edges x 2 x trees, with those extents in edgeArrayDims; branchLengths is
// nLengths x nTrees and tipStates nTips x nTipColumns, both column-major, one
// column per tree.
struct GibbsProblem {
    const int* edgeArray;
    std::size_t edgeArrayLength;
    const int* edgeArrayDims;
    std::size_t nDims;
    const double* branchLengths;
    int nLengths;
    int nTrees;
    const int* tipStates;
    int nTips;
    int nTipColumns;
    arma::Col<double> rootDistribution;
    double initialRate0to1;
    double initialRate1to0;
    double priorShape0to1;
    double priorRate0to1;
    double priorShape1to0;
    double priorRate1to0;
    int iterationCount;
    int burnIn;
    int thinning;
    // Uncertain tips: NULL, or tip weights nTips x 2 x nTipColumns
    // (column-major), which then replace the tip states in the mappings (see
    // twostate/likelihood.h); every iteration's mapping draws the tips'
    // states from their posterior.  tipStates is then not read (may be NULL).
    const double* tipWeights = nullptr;
};

// A trace of `rows` x 9 doubles larger than half the machine's memory is
// refused before it is made: the system may grant the memory and then end the
// process (or another) when the trace is filled, since R and the rest of the
// machine need memory too.  True when it is so; `bytes` and `memory` are the
// trace's size and the machine's (0 where it cannot be read).
bool traceExceedsMemory(long long rows, double& bytes, double& memory);

// Checks the run lengths and the layout of the tree sample (everything that
// is checked before the trace is made) and returns the number of rows of the
// trace.
long long twoStateGibbsTraceRows(GibbsProblem const& problem);

// The run, into the zero-filled rowCount x 9 column-major trace; the tree
// numbers are checked before the first draw.  Draws R's random numbers: runs
// on R's thread.  Polls `interrupt` every 256 iterations.
void twoStatePhyloGibbsSampler(GibbsProblem const& problem, long long rowCount, double* trace,
                               morvathen::InterruptPoll const& interrupt);

#endif
