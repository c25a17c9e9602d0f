// What a condition can evaluate to in three-valued logic, found without running it; known truth
// values put in and taken out. The statement writer uses it to leave out what cannot change which
// rows a WHERE clause keeps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sql/src/expr/tree.hpp"

namespace tarvix::sql {

// What a condition may evaluate to, as a set: true, false, NULL, or a value that is no truth
// value. Only "cannot be true" is acted on, so any node not understood may be anything.
namespace outcome {
inline constexpr std::uint8_t True = 1;
inline constexpr std::uint8_t False = 2;
inline constexpr std::uint8_t Null = 4;
inline constexpr std::uint8_t Value = 8;
inline constexpr std::uint8_t Truth = True | False;
inline constexpr std::uint8_t Any = True | False | Null | Value;
}  // namespace outcome

// The outcomes of each node of a condition.
using Outcomes = std::unordered_map<const Node*, std::uint8_t>;

// The outcomes of every node of `condition` when every column read under a name in `nulled`
// (`table.column`, by its table or alias) is NULL and every other column may hold anything.
Outcomes outcomes_of(const Node& condition, const std::vector<std::string_view>& nulled);
// The same, of `condition` itself.
std::uint8_t outcomes(const Node& condition, const std::vector<std::string_view>& nulled);

inline bool cannot_hold(std::uint8_t m) {
    return (m & (outcome::True | outcome::Value)) == 0;
}
inline bool always_holds(std::uint8_t m) {
    return m == outcome::True;
}

// A truth value put in place of a part of a condition whose value is known, written so that every
// dialect reads it as a condition.
inline constexpr std::string_view kTrueWord = "(1 = 1)";
inline constexpr std::string_view kFalseWord = "(1 = 0)";

// The truth value `n` stands for, where it is one put in by constant().
std::optional<bool> constant_of(const Node& n);
Expr constant(bool value);

// Drops known truth values from ANDs, ORs and NOTs, by identities that hold in three-valued
// logic (TRUE AND x is x, FALSE AND x is FALSE, ...), so that they hold wherever the node stands.
void drop_constants(Node& root);

// `condition` as a WHERE condition, where NULL and FALSE mean the same: each operand of its
// top-level ANDs and ORs that cannot hold (columns under `nulled` being NULL) becomes FALSE, one
// that always holds TRUE, and the known values are dropped (`a = 1 OR NULL = 'x'` is `a = 1`).
void settle(Expr& condition, const std::vector<std::string_view>& nulled);

// `condition` with every column read under a name in `nulled` replaced by NULL.
Expr with_nulls(const Node& condition, const std::vector<std::string_view>& nulled);

// True when a SELECT reads tables of its own (its names are not the enclosing statement's).
inline bool has_from_clause(const Node& select) {
    return std::any_of(select.kids.begin(), select.kids.end(),
                       [](const Expr& k) { return k->kind == Kind::From; });
}

// Calls `visit` on each `table.column` reference of `root` outside sub-queries that read tables of
// their own.
template <class Visit>
void visit_references(Node& root, Visit&& visit) {
    walk(
        root, [](Node& n) { return !(n.kind == Kind::Select && has_from_clause(n)); },
        [&](Node& n) {
            if (n.kind == Kind::CompoundIdentifier && n.idents.size() == 2) visit(n);
        });
}

}  // namespace tarvix::sql
