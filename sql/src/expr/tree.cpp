/*
 * Builds, copies and destroys expression-tree nodes, and counts a call's arguments, all without
 * recursion. The destructor and clone each keep their own vector of pending nodes, so a long chain
 * of nested nodes costs heap memory rather than call-stack depth. clone copies a node's scalar
 * fields first, then fills each child slot from a stack of (source, copy) pairs.
 */
#include "sql/src/expr/tree.hpp"

namespace tarvix::sql {

// Moves the descendants onto a heap stack first, so no destructor call nests in another.
Node::~Node() {
    if (kids.empty()) return;
    std::vector<Expr> pending = std::move(kids);
    while (!pending.empty()) {
        Expr last = std::move(pending.back());
        pending.pop_back();
        if (!last) continue;
        for (Expr& kid : last->kids) pending.push_back(std::move(kid));
        // The moved-from unique_ptrs are removed so that, when last is destroyed at the end of
        // this pass, its own destructor returns at the empty check.
        last->kids.clear();
    }
}

Expr make_node(Kind kind, std::string text) {
    return std::make_unique<Node>(kind, std::move(text));
}

Expr make_identifier(Ident ident) {
    Expr node = make_node(Kind::Identifier);
    node->idents.push_back(std::move(ident));
    return node;
}

Expr make_binary(Expr left, std::string op, Expr right) {
    Expr node = make_node(Kind::Binary, std::move(op));
    node->kids.push_back(std::move(left));
    node->kids.push_back(std::move(right));
    return node;
}

Expr clone(const Node& root) {
    auto copy_fields = [](const Node& from) {
        Expr to = make_node(from.kind, from.text);
        to->flags = from.flags;
        to->quote = from.quote;
        to->idents = from.idents;
        // Sizing kids to match keeps a null child slot null at the same position; the loop below
        // fills the others.
        to->kids.resize(from.kids.size());
        return to;
    };
    Expr result = copy_fields(root);
    std::vector<std::pair<const Node*, Node*>> pending{{&root, result.get()}};
    while (!pending.empty()) {
        auto [from, to] = pending.back();
        pending.pop_back();
        for (std::size_t i = 0; i < from->kids.size(); ++i) {
            if (!from->kids[i]) continue;
            to->kids[i] = copy_fields(*from->kids[i]);
            pending.emplace_back(from->kids[i].get(), to->kids[i].get());
        }
    }
    return result;
}

bool is_call_clause(Kind kind) {
    return kind == Kind::ArgOrderBy || kind == Kind::WithinGroup || kind == Kind::FilterClause ||
           kind == Kind::Over;
}

// Counts the kids that come before the first clause kind; e.g. kids [a, b, ArgOrderBy, Over] give
// 2.
std::size_t argument_count(const Node& call) {
    std::size_t n = 0;
    while (n < call.kids.size() && !is_call_clause(call.kids[n]->kind)) ++n;
    return n;
}

}  // namespace tarvix::sql
