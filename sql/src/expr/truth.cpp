/*
 * Finds, bottom-up, the set of outcomes each node of a condition may take in three-valued logic,
 * then uses those sets to turn operands of top-level ANDs and ORs into TRUE or FALSE markers and
 * fold the markers away. outcomes_of walks the tree once and keeps one bitmask per node in a map
 * keyed by node address; settle reads that map before it changes any node, then drop_constants
 * applies the AND, OR and NOT identities. with_nulls works on a clone and overwrites nulled column
 * references with NULL literals.
 */
#include "sql/src/expr/truth.hpp"

#include <utility>

#include "core/src/base/text.hpp"

namespace tarvix::sql {
namespace {

// Three-valued AND or OR over every pair of outcomes (a value that is no truth value taken as
// either truth value).
std::uint8_t connect(std::uint8_t a, std::uint8_t b, bool is_and) {
    // A Value outcome is widened to both truth values, so a non-truth operand counts as either;
    // e.g. Value|Null (12) becomes True|False|Null (7).
    auto spread = [](std::uint8_t m) {
        return static_cast<std::uint8_t>((m & ~outcome::Value) |
                                         ((m & outcome::Value) ? outcome::Truth : 0));
    };
    a = spread(a);
    b = spread(b);
    std::uint8_t out = 0;
    for (std::uint8_t x : {outcome::True, outcome::False, outcome::Null}) {
        if (!(a & x)) continue;
        for (std::uint8_t y : {outcome::True, outcome::False, outcome::Null}) {
            if (!(b & y)) continue;
            // zero is the absorbing value (FALSE for AND, TRUE for OR) and one the neutral value;
            // any other pair gives NULL. E.g. AND of {True} and {Null} gives {Null}, while OR of
            // the same gives {True}.
            const std::uint8_t zero = is_and ? outcome::False : outcome::True;
            const std::uint8_t one = is_and ? outcome::True : outcome::False;
            if (x == zero || y == zero) {
                out |= zero;
            } else if (x == one && y == one) {
                out |= one;
            } else {
                out |= outcome::Null;
            }
        }
    }
    return out;
}

// An operator that is NULL when an operand is: comparisons (a truth value otherwise) and
// arithmetic (a value).
std::optional<std::uint8_t> strict_result(const Node& n) {
    // Gives the outcome set an operator has when no operand is NULL, or nullopt where the operator
    // is not treated as strict; a CAST without TRY may yield anything.
    static constexpr std::string_view kComparisons[] = {
        "=", "==", "<>", "!=", "<", ">", "<=", ">="};
    static constexpr std::string_view kArithmetic[] = {"+", "-", "*", "/", "%", "||"};
    switch (n.kind) {
        case Kind::Binary:
            for (std::string_view op : kComparisons) {
                if (n.text == op) return outcome::Truth;
            }
            for (std::string_view op : kArithmetic) {
                if (n.text == op) return outcome::Value;
            }
            return std::nullopt;
        case Kind::Like: return outcome::Truth;
        case Kind::Cast: return n.has(flag::CastTry) ? std::nullopt : std::optional(outcome::Any);
        case Kind::Unary:
            return n.text == "-" || n.text == "+" ? std::optional(outcome::Value) : std::nullopt;
        default: return std::nullopt;
    }
}

}  // namespace

Outcomes outcomes_of(const Node& condition, const std::vector<std::string_view>& nulled) {
    // walk() visits mutable nodes; nothing here writes.
    Node& root = const_cast<Node&>(condition);
    Outcomes of;
    // Children are left before their parent, so a visited child already has its entry; a null
    // child counts as Any.
    auto get = [&](const Expr& e) { return e ? of[e.get()] : outcome::Any; };
    // Select and Lambda nodes are not entered, so nothing inside them is judged; the node itself
    // still gets Any because no branch below matches it.
    walk(
        root, [](Node& n) { return !(n.kind == Kind::Select || n.kind == Kind::Lambda); },
        [&](Node& n) {
            std::uint8_t r = outcome::Any;
            const auto strict = strict_result(n);
            // The marker check comes first because markers are Keyword nodes that would otherwise
            // fall through to Any.
            if (const auto known = constant_of(n)) {
                r = *known ? outcome::True : outcome::False;
            } else if (n.kind == Kind::Null) {
                r = outcome::Null;
            } else if (n.kind == Kind::Boolean) {
                r = ascii_iequals(n.text, "TRUE") ? outcome::True : outcome::False;
            } else if (n.kind == Kind::Number || n.kind == Kind::String) {
                r = outcome::Value;
            } else if (n.kind == Kind::CompoundIdentifier && n.idents.size() == 2) {
                const bool is_null =
                    std::find(nulled.begin(), nulled.end(), n.idents[0].value) != nulled.end();
                r = is_null ? outcome::Null : outcome::Any;
            } else if (n.kind == Kind::Nested && n.kids.size() == 1) {
                r = get(n.kids[0]);
            } else if (n.kind == Kind::Binary && (n.text == "AND" || n.text == "OR")) {
                r = connect(get(n.kids[0]), get(n.kids[1]), n.text == "AND");
            } else if (n.kind == Kind::Unary && n.text == "NOT") {
                const std::uint8_t a = get(n.kids[0]);
                // NOT swaps True and False, keeps Null, and turns Value into both truth values.
                r = static_cast<std::uint8_t>(((a & outcome::True) ? outcome::False : 0) |
                                              ((a & outcome::False) ? outcome::True : 0) |
                                              (a & outcome::Null) |
                                              ((a & outcome::Value) ? outcome::Truth : 0));
            } else if (n.kind == Kind::IsTest && n.text == "NULL") {
                const std::uint8_t a = get(n.kids[0]);
                // IS NULL is True where the operand may be NULL and False where it may be anything
                // else; e.g. operand {Null} gives {True}, operand Any gives {True, False}.
                // Negation swaps the two.
                std::uint8_t is =
                    static_cast<std::uint8_t>(((a & outcome::Null) ? outcome::True : 0) |
                                              ((a & ~outcome::Null) ? outcome::False : 0));
                if (n.has(flag::Negated)) {
                    is = static_cast<std::uint8_t>(((is & outcome::True) ? outcome::False : 0) |
                                                   ((is & outcome::False) ? outcome::True : 0));
                }
                r = is;
            } else if ((n.kind == Kind::InList || n.kind == Kind::Between) && !n.kids.empty()) {
                // NULL when what is tested is; otherwise an element or bound may be NULL too.
                r = get(n.kids[0]) == outcome::Null ? outcome::Null : outcome::Any;
            } else if (strict) {
                std::uint8_t kids = 0;
                bool some_null = false;
                for (const Expr& k : n.kids) {
                    const std::uint8_t m = get(k);
                    kids |= m;
                    some_null = some_null || m == outcome::Null;
                }
                // A child that is surely NULL makes the node NULL; otherwise the operator's own
                // set, plus Null if any child may be NULL. E.g. x.a = NULL gives {Null}; x.a + 1
                // with x.a Any gives Value|Null.
                r = some_null ? outcome::Null
                              : static_cast<std::uint8_t>(*strict | (kids & outcome::Null));
            }
            of[&n] = r;
        });
    return of;
}

std::uint8_t outcomes(const Node& condition, const std::vector<std::string_view>& nulled) {
    // Builds the map for the whole tree, then reads the root's entry.
    return outcomes_of(condition, nulled)[&condition];
}

std::optional<bool> constant_of(const Node& n) {
    if (n.kind != Kind::Keyword) return std::nullopt;
    if (n.text == kTrueWord) return true;
    if (n.text == kFalseWord) return false;
    return std::nullopt;
}

Expr constant(bool value) {
    return make_node(Kind::Keyword, std::string(value ? kTrueWord : kFalseWord));
}

void drop_constants(Node& root) {
    walk(
        root, [](Node& n) { return !(n.kind == Kind::Select || n.kind == Kind::Lambda); },
        [](Node& n) {
            // other is owned by n's kids, so it is moved out to a local first; assigning straight
            // into n would destroy n's old kids, other among them, while it is being read.
            auto become = [&](Node& other) {
                Node kept = std::move(other);
                n = std::move(kept);
            };
            // Walking children first lets markers rise through nesting: NOT(NOT TRUE) becomes
            // FALSE, then TRUE at the outer NOT.
            if (n.kind == Kind::Nested && n.kids.size() == 1 && constant_of(*n.kids[0])) {
                become(*n.kids[0]);
            } else if (n.kind == Kind::Unary && n.text == "NOT" && n.kids.size() == 1) {
                if (const auto known = constant_of(*n.kids[0])) {
                    Expr flipped = constant(!*known);
                    become(*flipped);
                }
            } else if (n.kind == Kind::Binary && (n.text == "AND" || n.text == "OR") &&
                       n.kids.size() == 2) {
                const bool is_and = n.text == "AND";
                for (std::size_t i = 0; i < 2; ++i) {
                    const auto known = constant_of(*n.kids[i]);
                    if (!known) continue;
                    // The absorbing value decides; the neutral one leaves the other side.
                    become(*known == !is_and ? *n.kids[i] : *n.kids[1 - i]);
                    return;
                }
            }
        });
}

void settle(Expr& condition, const std::vector<std::string_view>& nulled) {
    // The map is taken on the untouched tree; its keys stay valid because nodes below are
    // overwritten in place, never reallocated.
    const Outcomes of = outcomes_of(*condition, nulled);
    std::vector<Node*> stack{condition.get()};
    while (!stack.empty()) {
        Node* n = stack.back();
        stack.pop_back();
        // Only AND, OR and single-child Nested nodes are descended; any other node is judged as a
        // whole.
        if ((n->kind == Kind::Binary && (n->text == "AND" || n->text == "OR")) ||
            (n->kind == Kind::Nested && n->kids.size() == 1)) {
            for (const Expr& k : n->kids) stack.push_back(k.get());
            continue;
        }
        const auto found = of.find(n);
        if (found == of.end() || constant_of(*n)) continue;
        // In a WHERE clause a NULL row is dropped like a FALSE one, so a set of only False and
        // Null becomes FALSE; e.g. NULL = 'x' has {Null} and becomes FALSE.
        if (cannot_hold(found->second) || always_holds(found->second)) {
            Expr known = constant(always_holds(found->second));
            Node kept = std::move(*known);
            *n = std::move(kept);
        }
    }
    // Folds the markers just put in, e.g. a = 1 OR FALSE down to a = 1.
    drop_constants(*condition);
}

Expr with_nulls(const Node& condition, const std::vector<std::string_view>& nulled) {
    Expr copy = clone(condition);
    // With nothing nulled, the result is a plain copy.
    if (nulled.empty()) return copy;
    // Sub-queries with a FROM of their own are not entered, so their columns of the same name
    // stay.
    visit_references(*copy, [&](Node& n) {
        if (std::find(nulled.begin(), nulled.end(), n.idents[0].value) != nulled.end()) {
            n = Node(Kind::Null, "NULL");
        }
    });
    return copy;
}

}  // namespace tarvix::sql
