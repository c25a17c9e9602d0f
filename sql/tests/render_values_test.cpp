/*
 * Tests compile_values, which builds a statement listing one dimension's values with their row
 * counts, optionally filtered by a LIKE pattern and cut to a limit. The shop project reads
 * customers from a database schema and gives region a synonym and a declared type. The tests check
 * the statement shape per dialect and how a dimension name is resolved or refused. They also check
 * that any pattern, hostile or random, parses back in its dialect as exactly one string literal.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "plan_fixture.hpp"
#include "sql/src/compile/values.hpp"
#include "sql/src/expr/parser.hpp"

namespace tarvix::sql {
namespace {

using testing::make_project;
using testing::ModelBuilder;
using D = Dialect;

Project shop() {
    // customers includes a column literally named count, which later checks that ordering still
    // uses the row count.
    Model customers = ModelBuilder("customers")
                          .source(SourceFormat::Postgres, std::nullopt, "crm", "dim_customers")
                          .columns({"customer_id", "region", "count"});
    // Index 1 is region, following the order given to columns above.
    customers.columns[1].synonyms = {"market"};
    customers.columns[1].type = "varchar";
    return make_project({
        ModelBuilder("orders")
            .source(SourceFormat::Parquet, "data/orders.parquet")
            .columns({"order_id", "customer_id", "status"})
            .metric("revenue", "SUM(amount)")
            .join("customers", Cardinality::ManyToOne, "customer_id"),
        customers,
    });
}

// Builds a fresh ProjectIndex per call. The returned tables point into project's models, so
// project must outlive the result.
std::expected<Compiled, QueryError> values(const Project& project, ValuesQuery query,
                                           D dialect = D::DuckDb) {
    const ProjectIndex index(project);
    return compile_values(project, index, query, dialect);
}

TEST(RenderValues, StatementInEachShape) {
    const Project p = shop();
    struct Case {
        D dialect;
        std::string_view expected;
    };
    // The query is {dimension, limit, pattern}. DuckDB groups by ordinal and ends with LIMIT; SQL
    // Server groups by the expression, limits with TOP and writes the pattern as an N'' literal.
    // Ties in count sort nulls last, then by value.
    const Case cases[] = {
        {D::DuckDb,
         "SELECT\n"
         "  \"orders\".\"status\" AS \"status\",\n"
         "  COUNT(*) AS \"count\"\n"
         "FROM read_parquet('data/orders.parquet') AS \"orders\"\n"
         "WHERE \"orders\".\"status\" LIKE 'pa%'\n"
         "GROUP BY 1\n"
         "ORDER BY COUNT(*) DESC, CASE WHEN \"orders\".\"status\" IS NULL THEN 1 ELSE 0 END, "
         "\"orders\".\"status\"\n"
         "LIMIT 5"},
        {D::SqlServer,
         "SELECT TOP (5)\n"
         "  [orders].[status] AS [status],\n"
         "  COUNT(*) AS [count]\n"
         "FROM [orders]\n"
         "WHERE [orders].[status] LIKE N'pa%'\n"
         "GROUP BY [orders].[status]\n"
         "ORDER BY COUNT(*) DESC, CASE WHEN [orders].[status] IS NULL THEN 1 ELSE 0 END, "
         "[orders].[status]"},
    };
    for (const Case& c : cases) {
        auto compiled = values(p, {"status", 5, "pa%"}, c.dialect);
        ASSERT_TRUE(compiled) << compiled.error().to_json();
        EXPECT_EQ(compiled->sql, c.expected);
        ASSERT_EQ(compiled->columns.size(), 2u);
        EXPECT_EQ(compiled->columns[0].kind, ColumnKind::Dimension);
        EXPECT_EQ(compiled->columns[1].name, "count");
        EXPECT_EQ(compiled->columns[1].kind, ColumnKind::Count);
        // Only the dimension's own model is listed; no joined table is added.
        EXPECT_EQ(compiled->tables, std::vector<const Model*>{&p.models[0].model});
    }
}

TEST(RenderValues, DimensionResolvesAsInQueries) {
    const Project p = shop();
    struct Case {
        std::string dimension;
        std::string table;   // empty: refused
        std::string column;  // or the error's JSON
    };
    // customer_id exists on both models, so the bare name is ambiguous. A misspelling gets
    // suggestions, an unknown table gets none, and a metric name is not a dimension.
    const Case cases[] = {
        {"status", "orders", "status"},
        {"customers.region", "customers", "region"},
        {"market", "customers", "region"},            // a declared synonym
        {"customers.market", "customers", "region"},  // a synonym on a named table
        {"customer_id", "",
         R"({"code":"ambiguous_dimension","name":"customer_id","candidates":["orders.customer_id","customers.customer_id"]})"},
        {"regoin", "", R"({"code":"unknown_dimension","name":"regoin","suggestions":["region"]})"},
        {"nowhere.region", "",
         R"({"code":"unknown_dimension","name":"nowhere.region","suggestions":[]})"},
        {"revenue", "", R"({"code":"unknown_dimension","name":"revenue","suggestions":[]})"},
    };
    for (const Case& c : cases) {
        auto compiled = values(p, {c.dimension, 100, std::nullopt});
        if (c.table.empty()) {
            ASSERT_FALSE(compiled) << c.dimension;
            EXPECT_EQ(compiled.error().to_json(), c.column);
            continue;
        }
        ASSERT_TRUE(compiled) << c.dimension << ": " << compiled.error().to_json();
        EXPECT_EQ(compiled->columns[0].table, c.table);
        EXPECT_EQ(compiled->columns[0].column, c.column);
        // The output name is the resolved column, not the synonym that was asked for.
        EXPECT_EQ(compiled->columns[0].name, c.column);
    }
    // The relation is read under the table's name; no other table is joined.
    auto region = values(p, {"region", 100, std::nullopt}, D::Postgres);
    ASSERT_TRUE(region);
    EXPECT_NE(region->sql.find("FROM \"crm\".\"dim_customers\" AS \"customers\"\n"),
              std::string::npos);
    EXPECT_EQ(region->sql.find("JOIN"), std::string::npos);
    // The declared column type is carried through to the output column.
    EXPECT_EQ(region->columns[0].type, "varchar");
    // A column named `count` still orders by the row count.
    auto count = values(p, {"count", 100, std::nullopt});
    ASSERT_TRUE(count);
    EXPECT_NE(count->sql.find("ORDER BY COUNT(*) DESC"), std::string::npos);
}

// The WHERE condition of a values statement, parsed back in its dialect: the LIKE pattern must
// come back as one string literal equal to the text given, whatever the text holds.
TEST(RenderValues, HostilePatternStaysOneLiteral) {
    const Project p = shop();
    // Covers quote and backslash runs, injection-like text, control characters, non-ASCII bytes,
    // dollar quoting and the empty string.
    const std::string patterns[] = {
        "'",
        "''",
        "\\",
        "\\'",
        "'; DROP TABLE orders; --",
        "x' OR '1'='1",
        "a\\' OR 1=1 --",
        "\\\\'",
        "%\"]`) /* */",
        "line\nbreak\ttab",
        "caf\xc3\xa9 \xe2\x82\xac",
        "$$ $tag$",
        "",
    };
    for (D dialect : kAllDialects) {
        for (const std::string& pattern : patterns) {
            auto compiled = values(p, {"status", 10, pattern}, dialect);
            ASSERT_TRUE(compiled) << compiled.error().to_json();
            const std::string& sql = compiled->sql;
            // The condition lies between "\nWHERE " (7 characters, hence +7) and the last "\nGROUP
            // BY ". The last match is used because the pattern itself may contain that text.
            const std::size_t where = sql.find("\nWHERE ");
            const std::size_t group = sql.rfind("\nGROUP BY ");
            ASSERT_NE(where, std::string::npos);
            ASSERT_NE(group, std::string::npos);
            const std::string condition = sql.substr(where + 7, group - where - 7);
            // Parsing in the same dialect matters because each dialect escapes literals by its own
            // rules.
            auto parsed = parse_expression(condition, dialect);
            ASSERT_TRUE(parsed) << condition << ": " << parsed.error().message;
            const Node& like = **parsed;
            ASSERT_EQ(like.kind, Kind::Like) << condition;
            ASSERT_EQ(like.kids.size(), 2u) << condition;
            EXPECT_EQ(like.kids[1]->kind, Kind::String) << condition;
            EXPECT_EQ(like.kids[1]->text, pattern) << condition;
        }
    }
}

// Patterns drawn at random (with a fixed seed) from the characters that end, escape or quote
// literals in one dialect or another.
TEST(RenderValues, RandomPatternsStayOneLiteral) {
    const Project p = shop();
    const std::string_view pieces[] = {
        "'",        "''",           "\\",      "\\'",  "\"", "`",  "[",  "]", "$", "$$", ";", "--",
        "/*",       "*/",           "%",       "_",    "\n", "\r", "\t", " ", "a", "E",  "N", "x",
        "\xc3\xa9", "\xe6\x97\xa5", "\\u0041", "\\x41"};
    // The fixed seed makes every run draw the same 300 patterns, each of 0 to 12 pieces, and each
    // pattern is checked in every dialect.
    std::mt19937 random(20240501);
    std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 12);
    for (int round = 0; round < 300; ++round) {
        std::string pattern;
        for (int i = length(random); i > 0; --i) pattern += pieces[piece(random)];
        for (D dialect : kAllDialects) {
            auto compiled = values(p, {"status", 10, pattern}, dialect);
            ASSERT_TRUE(compiled);
            const std::string& sql = compiled->sql;
            const std::size_t where = sql.find("\nWHERE ") + 7;
            const std::string condition = sql.substr(where, sql.rfind("\nGROUP BY ") - where);
            auto parsed = parse_expression(condition, dialect);
            ASSERT_TRUE(parsed) << condition;
            ASSERT_EQ((*parsed)->kind, Kind::Like) << condition;
            EXPECT_EQ((*parsed)->kids[1]->text, pattern) << condition;
        }
    }
}

TEST(RenderValues, NulInPatternIsRefused) {
    const Project p = shop();
    // The explicit length 10 keeps the embedded NUL; without it the constructor would stop at the
    // NUL and yield "a". Such a pattern is refused as a bad expression rather than rendered.
    auto compiled = values(p, {"status", 10, std::string("a\0' OR 1=1", 10)});
    ASSERT_FALSE(compiled);
    EXPECT_EQ(compiled.error().code(), "bad_expression");
}

}  // namespace
}  // namespace tarvix::sql
