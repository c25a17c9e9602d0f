/*
 * Checks three helpers from the dialect header through case tables: loose name parsing, mapping
 * connection kinds to dialects, and quoting identifiers. Each table is looped with EXPECT_EQ, and
 * the input is streamed into the message so a failing row can be found.
 */
#include "sql/src/dialect.hpp"

#include <gtest/gtest.h>

namespace tarvix::sql {
namespace {

// Only the listed spellings match, in any ASCII case; surrounding or inner spaces, abbreviations,
// unknown engines and a trailing byte are all refused with nullopt.
TEST(SqlDialect, FromStrLooseMatchesAcceptedNamesIgnoringAsciiCase) {
    struct Case {
        std::string_view input;
        std::optional<Dialect> expected;
    };
    // The Kelvin literal is split before "e" because a hex escape would otherwise swallow the e;
    // the NUL case passes an explicit length 7, since a plain literal would stop at the NUL and
    // read as "duckdb".
    const Case cases[] = {
        {"duckdb", Dialect::DuckDb},
        {"DuckDB", Dialect::DuckDb},
        {"DUCKDB", Dialect::DuckDb},
        {"postgres", Dialect::Postgres},
        {"PostgreSQL", Dialect::Postgres},
        {"spark", Dialect::Databricks},
        {"Spark", Dialect::Databricks},
        {"databricks", Dialect::Databricks},
        {"snowflake", Dialect::Snowflake},
        {"TSQL", Dialect::SqlServer},
        {"MsSql", Dialect::SqlServer},
        {"SQLServer", Dialect::SqlServer},
        {" duckdb", std::nullopt},
        {"duckdb ", std::nullopt},
        {"duck db", std::nullopt},
        {"", std::nullopt},
        {"pg", std::nullopt},
        {"postgre", std::nullopt},
        {"sql_server", std::nullopt},
        {"mysql", std::nullopt},
        // Only A-Z are folded: a Kelvin sign or dotted capital I must not pass for k or i.
        {"snowflaKe", Dialect::Snowflake},
        {"snowfla\xe2\x84\xaa"
         "e",
         std::nullopt},
        {std::string_view("duckdb\0", 7), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dialect_from_str_loose(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(SqlDialect, ConnectionKindsMapToTheDialectOfTheirEngine) {
    struct Case {
        ConnectionKind kind;
        std::optional<Dialect> expected;
    };
    const Case cases[] = {
        {ConnectionKind::Postgres, Dialect::Postgres},
        {ConnectionKind::Mysql, std::nullopt},
        {ConnectionKind::Snowflake, Dialect::Snowflake},
        {ConnectionKind::Bigquery, std::nullopt},
        {ConnectionKind::Databricks, Dialect::Databricks},
        {ConnectionKind::Sqlserver, Dialect::SqlServer},
        {ConnectionKind::Duckdb, Dialect::DuckDb},
    };
    // A count check: adding a kind without a row stops compilation. Kinds whose engine has no
    // Dialect, here Mysql and Bigquery, expect nullopt.
    static_assert(std::size(cases) == kConnectionKindNames.size(), "one case per kind");
    for (const Case& c : cases) {
        EXPECT_EQ(dialect_of(c.kind), c.expected) << spelling(c.kind);
    }
}

// Each dialect doubles only its closing character: backtick for Databricks, ] for SQL Server,
// double quote otherwise. A [ or a double quote inside backticks stays single, and an empty name
// gives the bare pair.
TEST(SqlDialect, QuoteDoublesTheClosingQuoteOnly) {
    struct Case {
        Dialect dialect;
        std::string_view name;
        std::string_view expected;
    };
    const Case cases[] = {
        {Dialect::Postgres, "orders", "\"orders\""},
        {Dialect::DuckDb, "a\"b", "\"a\"\"b\""},
        {Dialect::Snowflake, "Mixed Case", "\"Mixed Case\""},
        {Dialect::Databricks, "a`b", "`a``b`"},
        {Dialect::Databricks, "a\"b", "`a\"b`"},
        {Dialect::SqlServer, "a]b", "[a]]b]"},
        {Dialect::SqlServer, "a[b", "[a[b]"},
        {Dialect::SqlServer, "", "[]"},
        {Dialect::DuckDb, "", "\"\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quote(c.dialect, c.name), c.expected)
            << dialect_info(c.dialect).print_name << " " << c.name;
    }
}

}  // namespace
}  // namespace tarvix::sql
