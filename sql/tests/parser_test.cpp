/*
 * Checks parse_expression and print together across SQL dialects by comparing strings. The
 * kPrintCases table pairs an input with its canonical printed text and a bitmask of the dialects
 * where the row applies. One test compares the printed form in each of those dialects, and another
 * reparses that output and expects the same text back. Separate tables pin exact error messages,
 * show the same text read differently per dialect, and check that backslash escapes decode as each
 * dialect reads them. The round helper folds parsing and printing into one string, so a parse
 * failure shows up as "ERROR: " plus its message inside an ordinary string comparison.
 */
#include "sql/src/expr/parser.hpp"

#include <gtest/gtest.h>

#include "dialect_mask.hpp"
#include "sql/src/expr/printer.hpp"

namespace tarvix::sql {
namespace {

using D = Dialect;
using namespace dialect_sets;

// Copies the dialect's print_name into a std::string so it can be streamed after a failed
// expectation, naming the dialect a row failed in.
std::string name_of(D d) {
    return std::string(dialect_info(d).print_name);
}

// Parses and prints; on failure returns the error text prefixed with "ERROR: ".
std::string round(std::string_view text, D d) {
    // parse_expression yields either an error that carries a message or a value that must itself
    // be dereferenced to reach the expression, hence the double star below.
    auto e = parse_expression(text, d);
    // The fixed prefix keeps failures apart from printed SQL;
    // BackslashEscapesDecodeAsEachEngineReadsThem expects it in some rows and uses it to skip the
    // reparse check.
    if (!e) return "ERROR: " + e.error().message;
    // Printing in the same dialect that parsed the text is what lets a row expect dialect-specific
    // output, such as kDbx printing a double-quoted string as a single-quoted one.
    return print(**e, d);
}

// One row of kPrintCases: the input, the exact text expected from round, and the dialects the row
// applies to.
struct PrintCase {
    std::string_view input;
    std::string_view printed;
    // Bitmask tested against bit(d) for each dialect; a row runs only where its bit is set, so
    // kAll & ~kMs covers every dialect except those in kMs. Rows may share an input with different
    // masks and outputs, as the backslash-quote rows for kSnow and kDbx do.
    unsigned dialects;
};

// Canonical form per construct, in every dialect where the engine reads it.
const PrintCase kPrintCases[] = {
    // literals
    {"42", "42", kAll},
    {"1.50", "1.50", kAll},
    {".5e-3", ".5e-3", kAll},
    {"'it''s'", "'it''s'", kDuck | kPg | kMs},
    {"'it''s'", "'it''s'", kSnow},
    {"'it\\'s'", "'it''s'", kSnow},
    {"'it\\'s'", "'it\\'s'", kDbx},
    {"'a\\\\b'", "'a\\\\b'", kDbx | kSnow},
    {"'a\\b'", "'a\\b'", kDuck | kPg | kMs},
    {"\"it's\"", "'it\\'s'", kDbx},
    {"'it' 's'", "'its'", kDbx},
    {"E'a\\tb'", "'a\tb'", kDuck | kPg},
    {"$$it's$$", "'it''s'", kDuck | kPg | kSnow},
    {"$q$a$$b$q$", "'a$$b'", kPg},
    {"$$a\\b$$", "'a\\\\b'", kSnow},
    {"N'caf\xc3\xa9'", "N'caf\xc3\xa9'", kMs | kPg},
    {"true OR False", "TRUE OR FALSE", kAll},
    {"null", "NULL", kAll},
    {"DATE '2024-01-01'", "DATE '2024-01-01'", kAll & ~kMs},
    {"timestamp '2024-01-01 10:00'", "timestamp '2024-01-01 10:00'", kAll & ~kMs},
    {"INTERVAL '1 day'", "INTERVAL '1 day'", kDuck | kPg | kSnow | kDbx},
    {"interval '1' day", "INTERVAL '1' DAY", kDuck | kPg | kDbx},
    {"INTERVAL 3 days", "INTERVAL 3 DAYS", kDuck | kDbx},
    {"INTERVAL '1-2' YEAR TO MONTH", "INTERVAL '1-2' YEAR TO MONTH", kPg | kDbx},
    {"INTERVAL (n) DAY", "INTERVAL (n) DAY", kDuck},
    {"10L + 1.5BD", "10L + 1.5BD", kDbx},
    {"current_date - 1", "current_date - 1", kAll},
    // identifiers
    {"amount", "amount", kAll},
    {"\"Amount\"\"x\"", "\"Amount\"\"x\"", kDuck | kPg | kSnow | kMs},
    {"`my col`", "`my col`", kDbx},
    {"[my col]]x]", "[my col]]x]", kMs},
    {"customers.region", "customers.region", kAll},
    {"db.\"Sch\".t.col", "db.\"Sch\".t.col", kDuck | kPg | kSnow},
    // calls
    {"count(distinct customer_id)", "count(DISTINCT customer_id)", kAll},
    {"SUM(ALL x)", "SUM(ALL x)", kAll},
    {"COUNT(*)", "COUNT(*)", kAll},
    {"count(o.*)", "count(o.*)", kDuck | kPg},
    {"now()", "now()", kAll},
    {"my_schema.f( a ,b )", "my_schema.f(a, b)", kAll},
    {"f(a => 1)", "f(a => 1)", kPg | kSnow | kDbx},
    {"f(a := 1)", "f(a := 1)", kPg | kDuck},
    {"SUM(x) FILTER (WHERE y > 0)", "SUM(x) FILTER (WHERE y > 0)", kDuck | kPg | kDbx},
    {"percentile_cont(0.5) within group (order by x desc)",
     "percentile_cont(0.5) WITHIN GROUP (ORDER BY x DESC)", kAll},
    {"string_agg(name, ',' order by name nulls first)",
     "string_agg(name, ',' ORDER BY name NULLS FIRST)", kDuck | kPg},
    {"SUM(x) OVER (PARTITION BY a, b ORDER BY c ASC ROWS BETWEEN 3 PRECEDING AND CURRENT ROW)",
     "SUM(x) OVER (PARTITION BY a, b ORDER BY c ASC ROWS BETWEEN 3 PRECEDING AND CURRENT ROW)",
     kAll},
    {"rank() over w", "rank() OVER w", kDuck | kPg | kDbx | kSnow},
    {"SUM(x) FILTER (WHERE y) OVER (ORDER BY d RANGE UNBOUNDED PRECEDING)",
     "SUM(x) FILTER (WHERE y) OVER (ORDER BY d RANGE UNBOUNDED PRECEDING)", kDuck | kPg},
    {"first_value(x) ignore nulls over (order by t)",
     "first_value(x) IGNORE NULLS OVER (ORDER BY t)", kDbx | kSnow | kMs | kDuck},
    // operators
    {"a+b*c-d/e%f", "a + b * c - d / e % f", kAll},
    {"x>=10 and not y<>3 or z!=1", "x >= 10 AND NOT y <> 3 OR z != 1", kAll},
    {"-x + +y - ~z", "-x + +y - ~z", kAll},
    {"- -x", "- -x", kAll},
    {"-(-x)", "-(-x)", kAll},
    {"a || b", "a || b", kAll & ~kMs},
    {"a is null or b is not true or c IS NOT DISTINCT FROM d",
     "a IS NULL OR b IS NOT TRUE OR c IS NOT DISTINCT FROM d", kAll},
    {"x not in (1,2,3)", "x NOT IN (1, 2, 3)", kAll},
    {"x not between 1 and 10 AND y", "x NOT BETWEEN 1 AND 10 AND y", kAll},
    {"name not like 'a!%' escape '!'", "name NOT LIKE 'a!%' ESCAPE '!'", kAll},
    {"name ilike '%x%'", "name ILIKE '%x%'", kDuck | kPg | kDbx | kSnow},
    {"name similar to 'a%'", "name SIMILAR TO 'a%'", kDuck | kPg},
    {"name rlike '^a'", "name RLIKE '^a'", kDbx | kSnow},
    {"name ~ '^a' and name !~* 'b'", "name ~ '^a' AND name !~* 'b'", kDuck | kPg},
    {"payload->>'name' = 'x'", "payload ->> 'name' = 'x'", kDuck | kPg},
    {"j -> '$.a'", "j -> '$.a'", kDuck | kPg},
    {"2 ^ 3", "2 ^ 3", kDuck | kPg | kDbx | kMs},
    {"a // b ** 2", "a // b ** 2", kDuck},
    {"a & b | c", "a & b | c", kAll & ~kSnow},
    {"a <=> b", "a <=> b", kDbx},
    {"a DIV b", "a DIV b", kDbx},
    {"a == b", "a == b", kDuck | kDbx},
    {"x = any (select y from t)", "x = ANY (SELECT y FROM t)", kAll},
    {"ts at time zone 'UTC'", "ts AT TIME ZONE 'UTC'", kDuck | kPg | kMs},
    {"name collate \"C\"", "name COLLATE \"C\"", kDuck | kPg},
    {"name COLLATE Latin1_General_CI_AS", "name COLLATE Latin1_General_CI_AS", kMs},
    // CASE, casts, special call forms
    {"case when a then 1 when b then 2 else 3 end", "CASE WHEN a THEN 1 WHEN b THEN 2 ELSE 3 END",
     kAll},
    {"case status when 'paid' then 1 end", "CASE status WHEN 'paid' THEN 1 END", kAll},
    {"cast(amount as decimal(10,2))", "CAST(amount AS decimal(10, 2))", kAll},
    {"try_cast(x as int)", "TRY_CAST(x AS int)", kDuck | kDbx | kSnow | kMs},
    {"amount::numeric(10, 2)", "amount::numeric(10, 2)", kAll & ~kMs},
    {"x::timestamp with time zone", "x::timestamp with time zone", kDuck | kPg},
    {"x::INTEGER[]", "x::INTEGER[]", kDuck | kPg},
    {"CAST(m AS MAP<STRING, ARRAY<INT>>)", "CAST(m AS MAP<STRING, ARRAY<INT>>)", kDbx},
    {"m::ARRAY<INT> = a", "m::ARRAY<INT> = a", kDbx},
    {"extract(year from created_at)", "extract(year FROM created_at)", kAll & ~kMs},
    {"substring(name from 2 for 3)", "substring(name FROM 2 FOR 3)", kDuck | kPg | kDbx},
    {"SUBSTRING(name, 2, 3)", "SUBSTRING(name, 2, 3)", kAll},
    {"position('a' in name)", "position('a' IN name)", kAll & ~kMs},
    {"trim(both 'x' from name)", "trim(BOTH 'x' FROM name)", kAll & ~kSnow},
    {"trim('x' from name)", "trim('x' FROM name)", kAll & ~kSnow},
    {"TRIM(name)", "TRIM(name)", kAll},
    {"CONVERT(VARCHAR(10), x, 120)", "CONVERT(VARCHAR(10), x, 120)", kMs},
    // sub-queries
    {"customer_id in (select customer_id from vip where tier = 'gold')",
     "customer_id IN (SELECT customer_id FROM vip WHERE tier = 'gold')", kAll},
    {"exists (select 1 from vip v where v.id = orders.customer_id)",
     "EXISTS (SELECT 1 FROM vip AS v WHERE v.id = orders.customer_id)", kAll},
    {"not exists(select * from t)", "NOT EXISTS (SELECT * FROM t)", kAll},
    {"SUM(amount) / (SELECT COUNT(*) FROM vip)", "SUM(amount) / (SELECT COUNT(*) FROM vip)", kAll},
    {"x > (select avg(y) as m from t join u on t.id = u.id left outer join w on 1 = 1 "
     "group by t.k having count(*) > 1 order by m desc limit 1)",
     "x > (SELECT avg(y) AS m FROM t JOIN u ON t.id = u.id LEFT OUTER JOIN w ON 1 = 1 "
     "GROUP BY t.k HAVING count(*) > 1 ORDER BY m DESC LIMIT 1)",
     kDuck | kPg | kDbx | kSnow},
    {"x in (select top (5) y from t)", "x IN (SELECT TOP (5) y FROM t)", kMs},
    // nesting, tuples, collections, paths, lambdas
    {"((a))", "((a))", kAll},
    {"(a, b) in ((1, 2), (3, 4))", "(a, b) IN ((1, 2), (3, 4))", kDuck | kPg | kDbx | kSnow},
    {"[1, 2, 3]", "[1, 2, 3]", kDuck | kSnow},
    {"[]", "[]", kDuck | kSnow},
    {"ARRAY[1,2]", "ARRAY[1, 2]", kDuck | kPg},
    {"{'a': 1, 'b': [x]}", "{'a': 1, 'b': [x]}", kDuck | kSnow},
    {"{a: 1}", "{a: 1}", kDuck},
    {"arr[1]", "arr[1]", kAll & ~kMs},
    {"l[1:2] || l[:2] || l[1:]", "l[1:2] || l[:2] || l[1:]", kDuck | kPg},
    {"v:items[0].name::string", "v:items[0].name::string", kSnow | kDbx},
    {"v:\"Weird Key\".x", "v:\"Weird Key\".x", kSnow},
    {"list_transform(xs, x -> x + 1)", "list_transform(xs, x -> x + 1)", kDuck | kDbx | kSnow},
    {"aggregate(xs, 0, (acc, x) -> acc + x)", "aggregate(xs, 0, (acc, x) -> acc + x)",
     kDuck | kDbx | kSnow},
    // operators of one or two engines
    {"a isnull = b notnull", "a IS NULL = b IS NOT NULL", kDuck | kPg},
    {"2 * |/ a + 9 # @ b", "2 * |/ a + 9 # @ b", kPg},
    {"- @ - a", "- @ -a", kDuck | kPg},
    {"NOT (a, b) OVERLAPS (c, d) AND e", "NOT (a, b) OVERLAPS (c, d) AND e", kPg},
    {"x between symmetric 1 + 1 and 2 = y", "x BETWEEN SYMMETRIC 1 + 1 AND 2 = y", kPg},
    {"a !< b OR !c", "a >= b OR NOT c", kDbx},
    {"x IN [[1], y[1]] AND x IN (1)", "x IN [[1], y[1]] AND x IN (1)", kDuck},
    {"hex(x'0aFF') = X'1'", "hex(X'0aFF') = X'1'", kDuck | kPg | kDbx},
    // comments and layout
    {"SUM( amount ) -- total\n", "SUM(amount)", kAll},
    {"/* note */ a\n\t+\r\nb", "a + b", kAll},
    {"a // comment", "a", kSnow},
};

// Runs every row in every dialect its mask names. A row that fails to parse compares "ERROR: "
// plus the message against the expected SQL, so the message appears in the failure output.
TEST(SqlParser, PrintsCanonicalFormInEachDialect) {
    for (const PrintCase& c : kPrintCases) {
        for (D d : kAllDialects) {
            // Dialects outside the row's mask are skipped, not checked for rejection; rejection is
            // covered by ReportsExactErrorTexts.
            if ((c.dialects & bit(d)) == 0) continue;
            // The dialect name and raw input label the failure, since the same row runs in several
            // dialects.
            EXPECT_EQ(round(c.input, d), c.printed) << name_of(d) << ": " << c.input;
        }
    }
}

// Feeds each printed result back through round in the same dialect and expects it unchanged, so
// the printer emits only text the parser reads back to the same form. For example, kDbx prints a
// double-quoted "it's" as 'it\'s', and that must read back to the same literal in kDbx.
TEST(SqlParser, PrintingIsAFixedPoint) {
    for (const PrintCase& c : kPrintCases) {
        for (D d : kAllDialects) {
            if ((c.dialects & bit(d)) == 0) continue;
            std::string once = round(c.input, d);
            EXPECT_EQ(round(once, d), once) << name_of(d) << ": " << c.input;
        }
    }
}

// One expected failure: the dialect to parse in, the input, and the exact error message.
struct ErrorCase {
    D dialect;
    std::string_view input;
    std::string_view message;
};

// Messages take two shapes. When no expression can be read, the text is "sql parser error:
// Expected: X, found: Y", with " at Line: L, Column: C" appended only when Y is a token rather
// than EOF. When a whole expression parses but text remains, the message names the first leftover
// token in backticks, as with `AS` after SUM(amount). Dialect-specific forms land in the second
// group when a prefix parses, as x::int in D::SqlServer does when it stops at `:`.
TEST(SqlParser, ReportsExactErrorTexts) {
    const ErrorCase cases[] = {
        {D::DuckDb, "", "sql parser error: Expected: an expression, found: EOF"},
        {D::DuckDb, "   -- only a comment",
         "sql parser error: Expected: an expression, found: EOF"},
        {D::DuckDb, "SUM(amount) AS revenue",
         "unexpected trailing input starting at `AS`; expected a single expression"},
        {D::DuckDb, "amount amount",
         "unexpected trailing input starting at `amount`; expected a single expression"},
        {D::DuckDb, "SUM(x), COUNT(*)",
         "unexpected trailing input starting at `,`; expected a single expression"},
        {D::DuckDb, "a = 1;",
         "unexpected trailing input starting at `;`; expected a single expression"},
        {D::DuckDb, "a 'x''y'",
         "unexpected trailing input starting at `'x''y'`; expected a single expression"},
        {D::DuckDb, "a +", "sql parser error: Expected: an expression, found: EOF"},
        {D::DuckDb, "a = = b",
         "sql parser error: Expected: an expression, found: = at Line: 1, Column: 5"},
        {D::DuckDb, "x = 1 AND\n  y IN (1,",
         "sql parser error: Expected: an expression, found: EOF"},
        {D::DuckDb, "x = 1 AND\n  y IN (1,)",
         "sql parser error: Expected: an expression, found: ) at Line: 2, Column: 11"},
        {D::DuckDb, "'\xc3\xa9' = = 1",
         "sql parser error: Expected: an expression, found: = at Line: 1, Column: 7"},
        {D::DuckDb, "SUM(x", "sql parser error: Expected: ), found: EOF"},
        {D::DuckDb, "CASE WHEN a THEN 1", "sql parser error: Expected: END, found: EOF"},
        {D::DuckDb, "CASE END",
         "sql parser error: Expected: WHEN, found: END at Line: 1, Column: 6"},
        {D::DuckDb, "CAST(x AS)",
         "sql parser error: Expected: a data type name, found: ) at Line: 1, Column: 10"},
        {D::DuckDb, "x IS 5",
         "sql parser error: Expected: NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM after IS, found: "
         "5 at Line: 1, Column: 6"},
        {D::DuckDb, "x BETWEEN 1 OR 2",
         "sql parser error: Expected: AND, found: OR at Line: 1, Column: 13"},
        {D::DuckDb, "COUNT(DISTINCT)",
         "sql parser error: Expected: an expression, found: ) at Line: 1, Column: 15"},
        {D::DuckDb, "SELECT 1",
         "sql parser error: Expected: an expression, found: SELECT at Line: 1, Column: 1"},
        {D::DuckDb, "x = 'abc",
         "sql parser error: Unterminated string literal at Line: 1, Column: 5"},
        {D::DuckDb, "x = 1 AND\n  y = 'abc",
         "sql parser error: Unterminated string literal at Line: 2, Column: 7"},
        {D::DuckDb, "\"abc",
         "sql parser error: Unterminated delimited identifier at Line: 1, Column: 1"},
        {D::DuckDb, "a /* open",
         "sql parser error: Unterminated multi-line comment at Line: 1, Column: 3"},
        {D::Postgres, "$$abc",
         "sql parser error: Unterminated dollar-quoted string at Line: 1, Column: 1"},
        {D::SqlServer, "[abc",
         "sql parser error: Unterminated delimited identifier at Line: 1, Column: 1"},
        {D::Databricks, "`abc",
         "sql parser error: Unterminated delimited identifier at Line: 1, Column: 1"},
        {D::Databricks, "'ab\\'",
         "sql parser error: Unterminated string literal at Line: 1, Column: 1"},
        // Forms the dialect's engine does not read are rejected, not passed through.
        {D::SqlServer, "x::int",
         "unexpected trailing input starting at `:`; expected a single expression"},
        {D::SqlServer, "DATE '2024-01-01'",
         "unexpected trailing input starting at `'2024-01-01'`; expected a single expression"},
        {D::Snowflake, "SUM(x) FILTER (WHERE y)",
         "unexpected trailing input starting at `FILTER`; expected a single expression"},
        {D::SqlServer, "a ILIKE 'x'",
         "unexpected trailing input starting at `ILIKE`; expected a single expression"},
        {D::Postgres, "`a`",
         "sql parser error: Expected: an expression, found: ` at Line: 1, Column: 1"},
        {D::Postgres, "[a]",
         "sql parser error: Expected: an expression, found: [ at Line: 1, Column: 1"},
        {D::Snowflake, "a -> 1",
         "unexpected trailing input starting at `->`; expected a single expression"},
        {D::DuckDb, "f(*, x) + *",
         "sql parser error: Expected: an expression, found: * at Line: 1, Column: 11"},
        {D::Postgres, "a OVERLAPS (c, d)",
         "sql parser error: Expected: a pair (start, end) before OVERLAPS, found: OVERLAPS at "
         "Line: 1, Column: 3"},
        {D::Postgres, "(a, b) OVERLAPS c",
         "sql parser error: Expected: a pair (start, end), found: c at Line: 1, Column: 17"},
        {D::Postgres, "(a, b) OVERLAPS (c, d, e)",
         "sql parser error: Expected: a pair (start, end) after OVERLAPS, found: EOF"},
        {D::Databricks, "x = X'1G'",
         "sql parser error: Invalid hexadecimal string at Line: 1, Column: 5"},
        {D::Databricks, "X'12",
         "sql parser error: Unterminated string literal at Line: 1, Column: 2"},
        {D::DuckDb, "a IN [1, 2", "sql parser error: Expected: ], found: EOF"},
        {D::Postgres, "a BETWEEN SYMMETRIC 1", "sql parser error: Expected: AND, found: EOF"},
        {D::DuckDb, "a NOT ISNULL",
         "unexpected trailing input starting at `NOT`; expected a single expression"},
        {D::Databricks, "a ! IN (1)",
         "unexpected trailing input starting at `!`; expected a single expression"},
    };
    for (const ErrorCase& c : cases) {
        auto e = parse_expression(c.input, c.dialect);
        // This is ASSERT rather than EXPECT: if the input parses, the test stops here instead of
        // reading error() from a successful result on the next line.
        ASSERT_FALSE(e.has_value()) << name_of(c.dialect) << ": " << c.input;
        EXPECT_EQ(e.error().message, c.message) << name_of(c.dialect) << ": " << c.input;
    }
}

// The same text parses to different constructs depending on the dialect, and the printed form
// shows which one was read. In the last pair, backslash-n becomes a real newline in a D::Snowflake
// literal, while D::Postgres keeps both characters.
TEST(SqlParser, SameTextMeansWhatEachDialectReads) {
    struct Case {
        D dialect;
        std::string_view input;
        std::string_view printed;
    };
    const Case cases[] = {
        {D::DuckDb, "[a]", "[a]"},        // a list
        {D::SqlServer, "[a]", "[a]"},     // an identifier
        {D::Databricks, "\"a\"", "'a'"},  // a string
        {D::DuckDb, "\"a\"", "\"a\""},    // an identifier
        {D::Snowflake, "'a\\nb'", "'a\nb'"}, {D::Postgres, "'a\\nb'", "'a\\nb'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(round(c.input, c.dialect), c.printed) << name_of(c.dialect) << ": " << c.input;
    }
}

// The printed literal must hold the value the engine reads from the input, escape by escape.
TEST(SqlParser, BackslashEscapesDecodeAsEachEngineReadsThem) {
    struct Case {
        D dialect;
        // Inputs are raw strings, so backslashes reach the parser exactly as typed.
        std::string_view input;
        std::string_view printed;
    };
    // Two expected values need care in C++. The '\0' row passes length 3 because a plain literal
    // would end at the NUL. The D::Databricks row splits its literal after \x1a, since a hex
    // escape would otherwise swallow the following f as another hex digit.
    const Case cases[] = {
        // PostgreSQL and DuckDB E'' strings: octal and hex bytes, Unicode code points
        {D::Postgres, R"(E'\x41\x4a2\101\7')", "'AJ2A\x07'"},
        {D::DuckDb, R"(E'caf\u00e9 \U0001F600')", "'caf\xc3\xa9 \xf0\x9f\x98\x80'"},
        {D::Postgres, R"(E'\xg\q')", "'xgq'"},
        {D::Postgres, R"(E'\u12')",
         "ERROR: sql parser error: Invalid unicode escape at Line: 1, Column: 3"},
        {D::DuckDb, R"(E'\uD800')",
         "ERROR: sql parser error: Invalid unicode escape at Line: 1, Column: 3"},
        // Snowflake: \ooo, \xhh and \uhhhh; any other escaped character is itself
        {D::Snowflake, R"('\101\x41\u00e9\f\q\_')", "'AA\xc3\xa9\fq_'"},
        {D::Snowflake, R"('\0')", std::string_view("'\0'", 3)},
        // Databricks keeps \% and \_ escaped for LIKE, reads \Z as SUB, and has no \f
        {D::Databricks, R"(x LIKE 'a\_b\%')", R"(x LIKE 'a\\_b\\%')"},
        {D::Databricks, R"("\_")", R"('\\_')"},
        {D::Databricks, R"('\Z\f\u0041\101\q')",
         "'\x1a"
         "fAAq'"},
    };
    // Each row is compared as printed. Unless it is an error, it is then printed again from its
    // own output, which catches a decoded quote, backslash or control byte that the printer does
    // not re-escape for the same dialect.
    for (const Case& c : cases) {
        const std::string printed = round(c.input, c.dialect);
        EXPECT_EQ(printed, c.printed) << name_of(c.dialect) << ": " << c.input;
        // Error text is not SQL, so reparsing it would check nothing.
        if (printed.starts_with("ERROR")) continue;
        EXPECT_EQ(round(printed, c.dialect), printed) << name_of(c.dialect) << ": " << c.input;
    }
}

}  // namespace
}  // namespace tarvix::sql
