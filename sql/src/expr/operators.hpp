// Operators, their groups and each dialect's binding strengths.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "sql/src/dialect.hpp"
#include "sql/src/expr/token.hpp"

namespace tarvix::sql {

// Operator groups; each dialect gives every group a binding strength (higher binds tighter).
enum class OpGroup : std::uint8_t {
    Or,
    And,
    Not,
    Is,
    Comparison,
    Pattern,
    Other,
    Concat,
    BitOr,
    BitXor,
    BitAnd,
    Shift,
    Additive,
    Multiplicative,
    Power,
    AtTimeZone,
    Collate,
    Unary,
    Postfix,
};

int precedence(Dialect dialect, OpGroup group);

// How the parser continues after the left operand.
enum class OpForm : std::uint8_t {
    Binary,      // lhs op rhs
    Cast,        // x::type
    Subscript,   // x[i], x[a:b]
    Path,        // v:key.sub[0]; only when a name follows the colon
    Is,          // IS [NOT] NULL / TRUE / FALSE / UNKNOWN, IS [NOT] DISTINCT FROM
    Collate,     // x COLLATE name
    AtTimeZone,  // x AT TIME ZONE zone
    In,          // [NOT] IN (list or sub-query)
    Between,     // [NOT] BETWEEN low AND high
    Like,        // [NOT] LIKE / ILIKE / RLIKE / REGEXP / SIMILAR TO pattern [ESCAPE e]
    NullTest,    // x ISNULL, x NOTNULL: read as x IS [NOT] NULL
    Overlaps,    // (start, end) OVERLAPS (start, end)
};

// True for the forms that NOT may precede.
constexpr bool negatable(OpForm form) {
    return form == OpForm::In || form == OpForm::Between || form == OpForm::Like;
}

// An operator after a left operand: one symbol, or one or more keywords.
struct Operator {
    Sym symbol;              // Sym::Other for keyword operators
    std::string_view words;  // upper-case keywords separated by single spaces: "AT TIME ZONE"
    OpForm form;
    OpGroup group;
    std::uint64_t needs;  // dialect features of which one is needed; 0 for every dialect

    // The operator as printed: "+", "AND", "SIMILAR TO".
    constexpr std::string_view text() const {
        return symbol == Sym::Other ? words : spelling(symbol);
    }
    // The operator as the parser keeps it: its text, except !< and !>, kept as the >= and <=
    // they mean so that every reader of the printed text knows them.
    constexpr std::string_view printed() const {
        if (symbol == Sym::NotLess) return spelling(Sym::GreaterEquals);
        if (symbol == Sym::NotGreater) return spelling(Sym::LessEquals);
        return text();
    }
};

struct OperatorMatch {
    const Operator* op;
    std::size_t tokens;  // tokens its spelling takes
};

// Every operator of every dialect, each with the features it needs.
std::span<const Operator> operator_table();

// The operator the dialect reads at the start of `tokens`, if any. Keywords match ignoring
// ASCII case; `tokens` ends with the Eof token.
std::optional<OperatorMatch> match_operator(Dialect dialect, std::span<const Token> tokens);

}  // namespace tarvix::sql
