#include "sql/src/expr/truth.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sql/src/expr/parser.hpp"
#include "sql/src/expr/printer.hpp"

namespace tarvix::sql {
namespace {

Expr parsed(std::string_view text) {
    auto expr = parse_expression(text, Dialect::DuckDb);
    EXPECT_TRUE(expr.has_value()) << text;
    return expr ? std::move(*expr) : make_node(Kind::Null, "NULL");
}

// A statement leaves out a semi-join only where the condition cannot hold with the related
// columns NULL: calling a condition that can hold "cannot hold" would drop rows, so every case
// that depends on the columns left open must stay open.
TEST(Truth, WhatAConditionCanBeWithColumnsNull) {
    struct Case {
        const char* condition;
        const char* verdict;  // "never", "always" or "open"
    };
    const Case cases[] = {
        {"l.d = 'x'", "never"},
        {"NOT (l.d = 'x')", "never"},
        {"l.q + 1 > 3", "never"},
        {"l.d IN ('a', 'b')", "never"},
        {"l.d NOT IN ('a', 'b')", "never"},
        {"l.q BETWEEN 1 AND 3", "never"},
        {"l.d LIKE 'a%'", "never"},
        {"CAST(l.q AS INT) = 1", "never"},
        {"l.d = 'x' AND i.s = 'y'", "never"},
        {"l.d IS NULL", "always"},
        {"l.d IS NOT NULL", "never"},
        {"NOT (l.d IS NOT NULL)", "always"},
        {"l.d IS NULL OR i.s = 'y'", "always"},
        {"l.d IS NULL AND i.s = 'y'", "open"},
        {"l.d = 'x' OR i.s = 'y'", "open"},
        {"NOT (l.d = 'x' AND i.s = 'y')", "open"},  // NOT (NULL AND FALSE) is TRUE
        {"NOT (l.d = 'x' OR i.s = 'y')", "never"},  // NOT (NULL OR y) is NULL or FALSE
        {"COALESCE(l.q, 0) < 2", "open"},
        {"CASE WHEN l.q IS NULL THEN 1 ELSE 0 END = 1", "open"},
        {"l.d IS DISTINCT FROM 'x'", "open"},
        {"i.s IN (l.d, 'y')", "open"},  // a NULL element leaves a match possible
        {"TRY_CAST(l.q AS INT) IS NULL", "open"},
        {"l.q = (SELECT MAX(q) FROM l)", "never"},
        {"EXISTS (SELECT 1 FROM t WHERE t.a = l.q)", "open"},
    };
    const std::vector<std::string_view> nulled{"l"};
    for (const Case& c : cases) {
        Expr condition = parsed(c.condition);
        const std::uint8_t can = outcomes(*condition, nulled);
        const char* verdict = cannot_hold(can) ? "never" : always_holds(can) ? "always" : "open";
        EXPECT_STREQ(verdict, c.verdict) << c.condition;
    }
}

// Settling a condition for a WHERE clause keeps the rows it keeps: only operands of its top-level
// ANDs and ORs are replaced, never one under NOT, where NULL and FALSE differ.
TEST(Truth, SettlingKeepsWhatAWhereClauseKeeps) {
    struct Case {
        const char* condition;
        const char* settled;
    };
    const Case cases[] = {
        {"i.s = 'open' OR l.d = 'x'", "i.s = 'open'"},
        {"(i.s = 'a' OR l.d = 'x') AND (l.d IS NULL OR i.t = 1)", "(i.s = 'a')"},
        {"i.s = 'a' AND NOT (l.d = 'x' AND i.t = 1)", "i.s = 'a' AND NOT (NULL = 'x' AND i.t = 1)"},
        {"l.d = 'x' OR l.q = 1", "(1 = 0)"},
        {"l.d IS NULL", "(1 = 1)"},
    };
    const std::vector<std::string_view> nulled{"l"};
    for (const Case& c : cases) {
        Expr condition = with_nulls(*parsed(c.condition), nulled);
        settle(condition, nulled);
        EXPECT_EQ(print(*condition, Dialect::DuckDb), c.settled) << c.condition;
    }
}

}  // namespace
}  // namespace tarvix::sql
