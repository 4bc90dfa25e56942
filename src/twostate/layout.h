// The core's layouts of one rooted binary tree, computed from its edge matrix
// in linear time.
//
// The tree comes as ape numbers it: tips 1..nTips, internal nodes
// nTips + 1..nTips + nNode, the root nTips + 1; the edge matrix has one row
// per branch, (parent, child), in any order.  A layout is an order of those
// rows in sibling pairs, every pair after the pairs of the nodes below it and
// the root's pair last; it is returned as the 1-based rows of the edge matrix,
// in layout order.  Two such orders are used:
//
//   LayoutOrder::Levels   the internal nodes by height (the largest number of
//                         branches down to a tip; cherries first, the root
//                         last), nodes of one height in pre-order, the
//                         pre-order taking the children of a node in
//                         increasing node number; the two rows of a node by
//                         child number.  This is the order in which a pruning
//                         pass that sweeps a clade-wise edge list repeatedly,
//                         taking every node whose two branches are both ready
//                         as it passes, finishes the nodes (ape's
//                         "pruningwise" order of the edges sorted by parent
//                         and child); the stochastic computations use it.
//   LayoutOrder::Postorder the internal nodes in post-order, the children of
//                         a node taken in the reverse of the order in which
//                         their rows come in the edge matrix (the order in
//                         which ape's "postorder" finishes them); the two rows
//                         of a node by child number.  The likelihood function
//                         uses it.
//
// Every number of the edge matrix is checked before it is used as an index:
// a matrix that is not such a tree (numbers out of range, a node hanging from
// two branches or from none, a node without exactly two children, a cycle
// away from the root) gives false and no rows.  So true also says that the
// matrix is a rooted binary tree in ape's numbering.
#ifndef MORVATHEN_TWOSTATE_LAYOUT_H
#define MORVATHEN_TWOSTATE_LAYOUT_H

#include <cstddef>
#include <vector>

namespace morvathen {

enum class LayoutOrder { Levels, Postorder };

// `parent` and `child` are the two columns of the edge matrix (nEdges rows).
// On success `rows` holds the nEdges 1-based rows in layout order.
bool treeLayoutRows(const int* parent, const int* child, std::size_t nEdges, int nTips, int nNode,
                    LayoutOrder order, std::vector<int>& rows);

// The tree node by node, for a pass that needs any post-order rather than
// one of the layouts above: for internal node v (0-based among the internal
// nodes, node nTips + 1 + v in ape's numbering) its two children `child[2v]`,
// `child[2v + 1]` (ape's numbers, the smaller first) and the 0-based rows of
// the edge matrix they hang from, `row[2v]`, `row[2v + 1]`.  `numbered` is
// true when every internal node has a larger number than its parent (as ape
// numbers the nodes of the trees it reads and makes): then the internal nodes
// from the last number down are a post-order, and `postorder` is left empty;
// otherwise `postorder` holds one (0-based internal nodes, the root last).
struct TreeNodes {
    std::vector<int> child;
    std::vector<int> row;
    std::vector<int> postorder;
    bool numbered = false;
    // The internal node (0-based) finished k-th by the post-order.
    int node(std::size_t k) const {
        return numbered ? static_cast<int>(child.size() / 2 - 1 - k) : postorder[k];
    }
};

// Reads the edge matrix with every check of treeLayoutRows(): false when it
// is not a rooted binary tree in ape's numbering.
bool readTreeNodes(const int* parent, const int* child, std::size_t nEdges, int nTips, int nNode,
                   TreeNodes& nodes);

}  // namespace morvathen

#endif
