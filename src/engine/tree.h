// One rooted binary tree as the pruning passes read it: views over the
// caller's storage of its edge rows in the layout of engine/passes.h (R's
// 1-based node numbers: tips 1..n, root n + 1, the rows in sibling pairs in
// post-order, the root's pair last).
#ifndef MORVATHEN_ENGINE_TREE_H
#define MORVATHEN_ENGINE_TREE_H

#include <cstddef>

#include "special/core.h"

struct TreeArrays {
    const int* parent = nullptr;      // edge column 1 (nEdges values)
    const int* child = nullptr;       // edge column 2
    const double* lengths = nullptr;  // one per edge row
    std::size_t nEdges = 0;
    std::size_t nTips = 0;
};

namespace engine {

// The 0-based node of R's node number v; NA (the smallest int), 0 and
// negative numbers are out of range too.
inline std::size_t nodeIndex(int v, std::size_t nNodes) {
    if (v < 1 || static_cast<std::size_t>(v) > nNodes) {
        morvathen::fail("node number out of range in the edge matrix");
    }
    return static_cast<std::size_t>(v) - 1u;
}

// The tree accessor of the passes over TreeArrays: every node number is
// range-checked as it is read (the order is trusted).
struct CheckedRows {
    TreeArrays const& tree;
    std::size_t nNodes;
    void children(std::size_t r, std::size_t* c) const {
        c[0] = nodeIndex(tree.child[r], nNodes);
        c[1] = nodeIndex(tree.child[r + 1], nNodes);
    }
    std::size_t parent(std::size_t r) const { return nodeIndex(tree.parent[r], nNodes); }
};

}  // namespace engine

#endif
