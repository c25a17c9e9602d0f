// A walk over an expression that knows which names the enclosing lambdas bind.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

#include "sql/src/expr/tree.hpp"

namespace tarvix::sql {

// The lambdas enclosing the node a walk is at, innermost last.
class LambdaScope {
  public:
    // True where `name` is a parameter of an enclosing lambda (so not a column).
    bool binds(std::string_view name) const {
        return std::any_of(lambdas_.begin(), lambdas_.end(), [&](const Node* lambda) {
            return std::any_of(lambda->idents.begin(), lambda->idents.end(),
                               [&](const Ident& p) { return p.value == name; });
        });
    }

    void enter(const Node& n) {
        if (n.kind == Kind::Lambda) lambdas_.push_back(&n);
    }
    void leave(const Node& n) {
        if (n.kind == Kind::Lambda) lambdas_.pop_back();
    }

  private:
    std::vector<const Node*> lambdas_;
};

// walk() with the lambda parameters in view: `enter(n)` decides whether to descend, as in
// walk(); `leave(n, scope)` sees the lambdas enclosing n (a lambda's own parameters are in view
// for its body, not for the lambda node itself).
template <class Enter, class Leave>
void walk_in_scope(Node& root, Enter&& enter, Leave&& leave) {
    LambdaScope scope;
    walk(
        root,
        [&](Node& n) {
            scope.enter(n);
            return enter(n);
        },
        [&](Node& n) {
            scope.leave(n);
            leave(n, static_cast<const LambdaScope&>(scope));
        });
}

}  // namespace tarvix::sql
