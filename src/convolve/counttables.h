// Count tables sized to their support, and the operations of the post-order
// convolution on them.
//
// A table holds the probabilities (possibly scaled) of the counts
// offset, offset + 1, ..., offset + size - 1 of counted transitions; every
// count outside that range has probability 0 or one too small to matter.
// After each operation a table is trimmed: the leading and trailing entries
// below 2^-1000 of the table's largest are dropped (entries inside the range
// are kept whatever their size).  The largest entry of a convolution is at
// least the product of its factors' largest, so a dropped entry changes every
// entry of a result that is above 1e-280 of the result's largest by less
// than 1e-12 of its value, and counts above maxCount are never formed.
//
// Per node v of a tree and state s of v, the node table holds the
// probability of the tip data below v together with each count of counted
// transitions on the branches below v, given v in state s, divided by
// exp(logScale).  Per branch and pair (start state s, end state c), the
// branch table holds the probability that the chain started in s ends in c
// with each count of counted transitions on the branch.  Every operation
// reads its inputs and returns a new table: work on one node touches no
// other node's tables.
#ifndef MORVATHEN_CONVOLVE_COUNTTABLES_H
#define MORVATHEN_CONVOLVE_COUNTTABLES_H

#include <cstddef>
#include <vector>

#include "special/core.h"

namespace counts {

// 2^-1000: entries below this fraction of their table's largest are dropped
// at the ends of the table.
constexpr double kNegligible = 0x1p-1000;

struct CountTable {
    long long offset = 0;   // the count of p[0]
    std::vector<double> p;  // counts offset .. offset + p.size() - 1

    bool empty() const { return p.empty(); }
    long long size() const { return static_cast<long long>(p.size()); }
    // The probability of count k (0 outside the table).
    double at(long long k) const {
        return (k < offset || k >= offset + size()) ? 0.0 : p[static_cast<std::size_t>(k - offset)];
    }
};

// The largest entry (NaN entries ignored; 0 for an empty table).
double largest(const CountTable& t);

// Drops the leading and trailing entries below kNegligible times the largest;
// a table without a positive entry becomes empty.  A table holding a NaN is
// left as it is, so that the NaN reaches the result.
void trimNegligible(CountTable& t);

// The convolution of x and y, counts above maxCount left out, trimmed.
// Calls `interrupt` every few million multiply-adds.
CountTable convolveCounts(const CountTable& x, const CountTable& y, long long maxCount,
                          const morvathen::InterruptPoll& interrupt);

// acc + x, entry by entry, over the union of the two ranges (not trimmed).
void addCounts(CountTable& acc, const CountTable& x);

// The tables of one branch: to[s][c] for the chain started in s at the top
// and ending in c at the bottom.
struct BranchCounts {
    CountTable to[2][2];
};

// The tables of one node, one per state of the node, and their common scale.
struct NodeCounts {
    CountTable state[2];
    double logScale = 0.0;
};

// A tip: weight w_s for state s at count 0 (1 for a state the data allow, 0
// for one they exclude; any weights >= 0 for uncertain tips).  The only
// place where tips enter the tables.
NodeCounts tipCounts(double weight0, double weight1);

// The tip weights of a tip state: 0 -> (1, 0), 1 -> (0, 1), -1 -> (1, 1);
// with `unconstrained` (the prior) (1, 1) whatever the state.  Any other state
// fails with "Invalid tip state in initialization.".
void tipStateWeights(int state, bool unconstrained, double& weight0, double& weight1);

// The number n of total-transition counts 0..n-1 of a branch beyond which
// every probability is below kNegligible of the branch table's largest (a
// bound from the Poisson process of rate max(rate0to1, rate1to0) that
// dominates the transitions); 1 for a branch without transitions, -1 when the
// rates or the length are not finite or allow
// more than 10^12 expected transitions.
long long branchTransitionRows(double t, double rate0to1, double rate1to0);

// The tables of a branch whose transitions of the counted kind are counted
// (0 to 1 when countZeroToOne, else 1 to 0), from the per-branch count
// probabilities: `rows` total-transition counts are computed (see
// branchTransitionRows), counted counts above maxCount are left out (none
// when maxCount < 0).
BranchCounts countedBranchCounts(double t, double rate0to1, double rate1to0, bool countZeroToOne,
                                 long long rows, long long maxCount,
                                 std::vector<double>& workspace);

// The tables of a branch whose changes are not counted: the transition
// probabilities at count 0.
BranchCounts uncountedBranchCounts(double t, double rate0to1, double rate1to0);

// Drops the counts above maxCount from every table of the branch.
void capBranchCounts(BranchCounts& branch, long long maxCount);

// Moments of the branch tables: for (s, c), the total probability and the
// mean and variance of the count given the end points.
struct BranchMomentTable {
    double prob[2][2];
    double mean[2][2];
    double variance[2][2];
};
BranchMomentTable branchMoments(const BranchCounts& branch);

// The side table of a child below a parent in state s:
// sum over c of child.state[c] (x) branch.to[s][c], trimmed (scale: the
// child's).
CountTable sideCounts(const NodeCounts& child, const BranchCounts& branch, int s,
                      long long maxCount, const morvathen::InterruptPoll& interrupt);

// The parent's tables from the side tables of its two children (each indexed
// by the parent's state): left[s] (x) right[s], then both divided by their
// largest entry g when g > 0; logScale = logScaleBelow + log g.
NodeCounts joinSides(const CountTable left[2], const CountTable right[2], double logScaleBelow,
                     long long maxCount, const morvathen::InterruptPoll& interrupt);

}  // namespace counts

#endif
