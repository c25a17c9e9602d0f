// Each difference between the dialects is a property of the dialect table; these cases check
// both sides of every such property: the dialects that have it read the form, and every other
// dialect rejects it or reads something else.

#include <gtest/gtest.h>

#include "dialect_mask.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/expr/lexer.hpp"
#include "sql/src/expr/operators.hpp"
#include "sql/src/expr/parser.hpp"
#include "sql/src/expr/printer.hpp"

namespace tarvix::sql {
namespace {

using D = Dialect;
using namespace dialect_sets;

std::string round(std::string_view text, D d) {
    auto e = parse_expression(text, d);
    if (!e) return "ERROR: " + e.error().message;
    return print(**e, d);
}

TEST(SqlDialectForms, EachFormIsReadExactlyWhereTheDialectHasIt) {
    struct Case {
        std::string_view input;
        std::string_view printed;
        unsigned dialects;  // the dialects that read `input` as `printed`
    };
    const Case cases[] = {
        {"a == b", "a == b", kDuck | kDbx},
        {"a <=> b", "a <=> b", kDbx},
        {"a div b", "a DIV b", kDbx},
        {"a // b", "a // b", kDuck},  // a comment in Snowflake
        {"a ** b", "a ** b", kDuck},
        {"a | b", "a | b", kAll & ~kSnow},
        {"a & b", "a & b", kAll & ~kSnow},
        {"a << b", "a << b", kDuck | kPg | kDbx | kMs},
        {"a !~* b", "a !~* b", kDuck | kPg},
        {"j ->> 'k'", "j ->> 'k'", kDuck | kPg},
        {"x::INT", "x::INT", kDuck | kPg | kDbx | kSnow},
        {"v:a.b[0]", "v:a.b[0]", kDbx | kSnow},
        {"x[1]", "x[1]", kDuck | kPg | kDbx | kSnow},
        {"x[1:2]", "x[1:2]", kDuck | kPg},
        {"ts at time zone 'UTC'", "ts AT TIME ZONE 'UTC'", kDuck | kPg | kMs},
        {"a not ilike 'x'", "a NOT ILIKE 'x'", kAll & ~kMs},
        {"a regexp 'x'", "a REGEXP 'x'", kDbx | kSnow},
        {"a not similar to 'x'", "a NOT SIMILAR TO 'x'", kDuck | kPg},
        {"10L + 1.5bd", "10L + 1.5bd", kDbx},
        {"INTERVAL 5 DAY", "INTERVAL 5 DAY", kDuck | kDbx},
        {"INTERVAL (n) DAY", "INTERVAL (n) DAY", kDuck},
        {"'it' 's'", "'its'", kDbx},
        {"N'x'", "N'x'", kPg | kMs},
        {"E'a\\tb'", "'a\tb'", kDuck | kPg},
        {"TRY_CAST(x AS INT)", "TRY_CAST(x AS INT)", kAll & ~kPg},
        {"f(a => 1)", "f(a => 1)", kPg | kDbx | kSnow},
        {"f(a := 1)", "f(a := 1)", kDuck | kPg},
        {"SUM(x) FILTER (WHERE y)", "SUM(x) FILTER (WHERE y)", kDuck | kPg | kDbx},
        {"FIRST_VALUE(x) IGNORE NULLS OVER (ORDER BY t)",
         "FIRST_VALUE(x) IGNORE NULLS OVER (ORDER BY t)", kAll & ~kPg},
        {"ARRAY[1, 2]", "ARRAY[1, 2]", kDuck | kPg},
        {"{'a': 1}", "{'a': 1}", kDuck | kSnow},
        {"a glob 'x*'", "a GLOB 'x*'", kDuck},
        {"a not glob 'x*'", "a NOT GLOB 'x*'", kDuck},
        {"a ~~ 'x%'", "a ~~ 'x%'", kDuck | kPg},  // not a ~ (~'x%')
        {"a !~~ 'x%'", "a !~~ 'x%'", kDuck | kPg},
        {"a ~~* 'x%'", "a ~~* 'x%'", kDuck | kPg},
        {"a !~~* 'x%'", "a !~~* 'x%'", kDuck | kPg},
        {"a ^@ 'x'", "a ^@ 'x'", kDuck | kPg},
        {"a @> b", "a @> b", kDuck | kPg},
        {"a <@ b", "a <@ b", kDuck | kPg},
        {"a && b", "a && b", kDuck | kPg},
        {"f(lambda x, y: x + y)", "f(lambda x, y: x + y)", kDuck},
        {"a like any ('x%', 'y%')", "a LIKE ANY ('x%', 'y%')", kPg | kDbx | kSnow},
        {"a not ilike all (p) escape '!'", "a NOT ILIKE ALL (p) ESCAPE '!'", kPg | kDbx | kSnow},
        {"x IN (SELECT TOP (5) y FROM t)", "x IN (SELECT TOP (5) y FROM t)", kMs},
        {"x IN (SELECT y FROM t LIMIT 5)", "x IN (SELECT y FROM t LIMIT 5)", kAll & ~kMs},
        {"a between symmetric 10 and 1", "a BETWEEN SYMMETRIC 10 AND 1", kPg},
        {"a not between symmetric 10 and 1", "a NOT BETWEEN SYMMETRIC 10 AND 1", kPg},
        {"a between asymmetric 1 and 10", "a BETWEEN 1 AND 10", kPg},
        {"a isnull", "a IS NULL", kDuck | kPg},
        {"a notnull", "a IS NOT NULL", kDuck | kPg},
        // not less, not greater: printed as the comparisons they mean
        {"a !< b", "a >= b", kDbx | kMs},
        {"a !> b", "a <= b", kDbx | kMs},
        {"a # b", "a # b", kPg},
        {"|/a", "|/ a", kPg},
        {"@-a", "@ -a", kDuck | kPg},  // "@-" would be one operator to the engine
        {"(a, b) overlaps (c, d)", "(a, b) OVERLAPS (c, d)", kPg},
        {"!a", "NOT a", kDbx},
        {"!!a", "NOT NOT a", kDbx},
        {"x'1f'", "X'1f'", kDuck | kPg | kDbx},
        {"X''", "X''", kDuck | kPg | kDbx},
        {"a in [1, 2]", "a IN [1, 2]", kDuck},
        {"a not in []", "a NOT IN []", kDuck},
    };
    for (const Case& c : cases) {
        for (D d : kAllDialects) {
            const std::string got = round(c.input, d);
            const std::string_view name = dialect_info(d).print_name;
            if ((c.dialects & bit(d)) != 0) {
                EXPECT_EQ(got, c.printed) << name << ": " << c.input;
            } else {
                EXPECT_NE(got, c.printed) << name << " should not read: " << c.input;
            }
        }
    }
}

// The lexer and the operator table gate a symbol separately; an operator the dialect has must
// reach the parser as one token, or it could never be read.
TEST(SqlDialectForms, EveryOperatorSymbolLexesAsOneTokenWhereTheDialectHasIt) {
    for (const Operator& op : operator_table()) {
        if (op.symbol == Sym::Other) continue;
        for (D d : kAllDialects) {
            if (op.needs != 0 && !has(d, op.needs)) continue;
            auto tokens = tokenize(op.text(), d);
            ASSERT_TRUE(tokens.has_value()) << op.text();
            ASSERT_EQ(tokens->size(), 2u) << dialect_info(d).print_name << ": " << op.text();
            EXPECT_TRUE((*tokens)[0].is_symbol(op.symbol))
                << dialect_info(d).print_name << ": " << op.text();
        }
    }
}

// How tightly operators bind differs between the dialects; the operator at the root of the
// tree shows which one was read last, i.e. which bound loosest.
TEST(SqlDialectForms, OperatorsBindAsTheDialectsEngineReadsThem) {
    struct Case {
        std::string_view input;
        std::string_view root;  // operator at the root of the tree
        unsigned dialects;
    };
    const Case cases[] = {
        {"a | b & c", "&", kDuck | kPg | kMs},  // one level, left to right
        {"a | b & c", "|", kDbx},               // & binds tighter
        {"a || b + c", "||", kDuck | kPg},      // + binds tighter
        {"a || b + c", "+", kDbx | kSnow},      // one level
        {"a & b + c", "&", kDuck | kPg | kDbx},
        {"a & b + c", "+", kMs},
        {"a = b LIKE c", "=", kDuck | kPg},  // LIKE binds tighter
        {"a = b LIKE c", "LIKE", kDbx | kSnow | kMs},
        {"a ^ b * c", "*", kDuck | kPg},        // power
        {"a ^ b * c", "^", kDbx | kMs},         // exclusive or
        {"a = b ISNULL", "NULL", kDuck | kPg},  // (a = b) IS NULL
        {"a # b + c", "#", kPg},                // + binds tighter
        {"a + b # c", "#", kPg},
        {"|/ a + b", "|/", kPg},  // the square root of a + b
        {"@ a * b", "@", kDuck | kPg},
        {"- @ a", "-", kDuck | kPg},
        {"!a = b", "NOT", kDbx},  // NOT (a = b)
        {"!a AND b", "AND", kDbx},
        {"(a, b) OVERLAPS (c, d) = e", "=", kPg},
        {"a !< b AND c", "AND", kDbx | kMs},
        {"a !> b + c", "<=", kDbx | kMs},
    };
    for (const Case& c : cases) {
        for (D d : kAllDialects) {
            if ((c.dialects & bit(d)) == 0) continue;
            auto e = parse_expression(c.input, d);
            ASSERT_TRUE(e.has_value()) << dialect_info(d).print_name << ": " << c.input;
            EXPECT_EQ((*e)->text, c.root) << dialect_info(d).print_name << ": " << c.input;
        }
    }
}

}  // namespace
}  // namespace tarvix::sql
