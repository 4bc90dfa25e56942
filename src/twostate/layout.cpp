#include "twostate/layout.h"

#include <algorithm>

namespace morvathen {

namespace {

// The tree behind an edge matrix: for internal node v (0-based among the
// internal nodes) its two rows, in the order of the edge matrix.
struct Children {
    std::vector<int> row;  // 2 per internal node, 0-based rows
};

// Checks the numbers and fills the rows of every internal node's two
// children; false when the matrix is not a rooted binary tree in ape's
// numbering (reachability is checked by the traversal).
bool readChildren(const int* parent, const int* child, std::size_t nEdges, int nTips, int nNode,
                  Children& c) {
    // A binary tree has nTips - 1 internal nodes and two branches below each;
    // with as many distinct children as branches, none of them the root,
    // every node but the root then hangs from exactly one branch.
    if (nTips < 2 || nNode != nTips - 1 || nEdges != 2 * static_cast<std::size_t>(nNode)) {
        return false;
    }
    const long long total = static_cast<long long>(nTips) + nNode;
    if (total > 0x7fffffffLL) return false;
    std::vector<unsigned char> hangs(static_cast<std::size_t>(total), 0);
    std::vector<int> count(static_cast<std::size_t>(nNode), 0);
    c.row.assign(2 * static_cast<std::size_t>(nNode), -1);
    for (std::size_t r = 0; r < nEdges; ++r) {
        const int p = parent[r];
        const int q = child[r];
        if (p <= nTips || p > total || q < 1 || q > total) return false;
        if (q == nTips + 1) return false;  // the root hangs from no branch
        if (hangs[q - 1]++) return false;
        const std::size_t v = static_cast<std::size_t>(p - nTips - 1);
        if (count[v] >= 2) return false;
        c.row[2 * v + count[v]++] = static_cast<int>(r);
    }
    for (int v = 0; v < nNode; ++v) {
        if (count[v] != 2) return false;
    }
    return true;
}

// The internal nodes (0-based) in pre-order from the root, the children of a
// node taken first-row first (`byNumber` false) or smaller number first
// (`byNumber` true); false when some node is not below the root.
bool preorder(const int* child, int nTips, int nNode, Children const& c, bool byNumber,
              std::vector<int>& order) {
    order.clear();
    order.reserve(static_cast<std::size_t>(nNode));
    std::vector<int> stack;
    stack.reserve(static_cast<std::size_t>(nNode));
    stack.push_back(0);
    while (!stack.empty()) {
        const int v = stack.back();
        stack.pop_back();
        if (order.size() >= static_cast<std::size_t>(nNode)) return false;
        order.push_back(v);
        int first = child[c.row[2 * v]];
        int second = child[c.row[2 * v + 1]];
        if (byNumber && second < first) std::swap(first, second);
        // The one taken first goes on the stack last.
        if (second > nTips) stack.push_back(second - nTips - 1);
        if (first > nTips) stack.push_back(first - nTips - 1);
    }
    return order.size() == static_cast<std::size_t>(nNode);
}

// The two 1-based rows of internal node v, by child number.
void appendRows(const int* child, Children const& c, int v, std::vector<int>& rows) {
    int a = c.row[2 * v];
    int b = c.row[2 * v + 1];
    if (child[b] < child[a]) std::swap(a, b);
    rows.push_back(a + 1);
    rows.push_back(b + 1);
}

}  // namespace

bool treeLayoutRows(const int* parent, const int* child, std::size_t nEdges, int nTips, int nNode,
                    LayoutOrder order, std::vector<int>& rows) {
    rows.clear();
    Children c;
    if (!readChildren(parent, child, nEdges, nTips, nNode, c)) return false;
    std::vector<int> pre;
    if (!preorder(child, nTips, nNode, c, order == LayoutOrder::Levels, pre)) return false;
    rows.reserve(nEdges);
    if (order == LayoutOrder::Postorder) {
        // The post-order taking the children last-row first is the reverse
        // of the pre-order taking them first-row first.
        for (auto it = pre.rbegin(); it != pre.rend(); ++it) appendRows(child, c, *it, rows);
        return true;
    }
    // Heights, children before parents (the reverse pre-order); then the
    // nodes by height, stable in pre-order (a counting sort).
    std::vector<int> height(static_cast<std::size_t>(nNode), 0);
    int highest = 0;
    for (auto it = pre.rbegin(); it != pre.rend(); ++it) {
        const int v = *it;
        int h = 0;
        for (int k = 0; k < 2; ++k) {
            const int q = child[c.row[2 * v + k]];
            if (q > nTips) h = std::max(h, height[q - nTips - 1]);
        }
        height[v] = h + 1;
        highest = std::max(highest, h + 1);
    }
    std::vector<std::size_t> start(static_cast<std::size_t>(highest) + 2, 0);
    for (int v = 0; v < nNode; ++v) ++start[height[v] + 1];
    for (std::size_t h = 1; h < start.size(); ++h) start[h] += start[h - 1];
    std::vector<int> sorted(static_cast<std::size_t>(nNode));
    for (int v : pre) sorted[start[height[v]]++] = v;
    for (int v : sorted) appendRows(child, c, v, rows);
    return true;
}

bool readTreeNodes(const int* parent, const int* child, std::size_t nEdges, int nTips, int nNode,
                   TreeNodes& nodes) {
    nodes.postorder.clear();
    if (nTips < 2 || nNode != nTips - 1 || nEdges != 2 * static_cast<std::size_t>(nNode)) {
        return false;
    }
    const long long total = static_cast<long long>(nTips) + nNode;
    if (total > 0x7fffffffLL) return false;
    // A child slot of 0 is empty (no node has number 0).
    nodes.child.assign(2 * static_cast<std::size_t>(nNode), 0);
    nodes.row.resize(2 * static_cast<std::size_t>(nNode));
    std::vector<unsigned char> hangs(static_cast<std::size_t>(total), 0);
    bool numbered = true;
    for (std::size_t r = 0; r < nEdges; ++r) {
        const int p = parent[r];
        const int q = child[r];
        if (p <= nTips || p > total || q < 1 || q > total) return false;
        if (q == nTips + 1) return false;  // the root hangs from no branch
        if (hangs[static_cast<std::size_t>(q - 1)]++) return false;
        if (q > nTips && q < p) numbered = false;
        const std::size_t at = 2 * static_cast<std::size_t>(p - nTips - 1);
        int* kids = &nodes.child[at];
        int* rows = &nodes.row[at];
        if (kids[0] == 0) {
            kids[0] = q;
            rows[0] = static_cast<int>(r);
        } else if (kids[1] == 0) {
            // The two children by number.
            if (q < kids[0]) {
                kids[1] = kids[0];
                rows[1] = rows[0];
                kids[0] = q;
                rows[0] = static_cast<int>(r);
            } else {
                kids[1] = q;
                rows[1] = static_cast<int>(r);
            }
        } else {
            return false;
        }
    }
    for (int v = 0; v < nNode; ++v) {
        if (nodes.child[2 * static_cast<std::size_t>(v) + 1] == 0) return false;
    }
    // With every node but the root hanging from exactly one branch and every
    // internal node below a smaller number, each node's line of parents
    // falls to the root: the tree is connected, and the numbers from the
    // last down finish every node after those below it.
    nodes.numbered = numbered;
    if (numbered) return true;
    // Otherwise a pre-order from the root (which also finds nodes that are
    // not below it), reversed.
    std::vector<int>& order = nodes.postorder;
    order.reserve(static_cast<std::size_t>(nNode));
    std::vector<int> stack;
    stack.reserve(static_cast<std::size_t>(nNode));
    stack.push_back(0);
    while (!stack.empty()) {
        const int v = stack.back();
        stack.pop_back();
        if (order.size() >= static_cast<std::size_t>(nNode)) return false;
        order.push_back(v);
        for (int k = 0; k < 2; ++k) {
            const int q = nodes.child[2 * static_cast<std::size_t>(v) + k];
            if (q > nTips) stack.push_back(q - nTips - 1);
        }
    }
    if (order.size() != static_cast<std::size_t>(nNode)) return false;
    std::reverse(order.begin(), order.end());
    return true;
}

}  // namespace morvathen
