/*
 * Checks two functions from place.hpp. table_place sorts a Source into a TablePlace from its
 * format, location and connection, and describe_statement builds, per dialect, the statement that
 * lists a model's column names and types. Both tests compare against expected values row by row.
 */
#include "sql/src/place/place.hpp"

#include <gtest/gtest.h>

namespace tarvix::sql {
namespace {

TEST(SqlPlace, ATableLivesInALocalFileOnlyAtAPathOfAFileFormat) {
    struct Case {
        SourceFormat format;
        std::optional<std::string> location;
        std::optional<std::string> connection;
        TablePlace expected;
    };
    const Case cases[] = {
        {SourceFormat::Parquet, "data/orders.parquet", std::nullopt, TablePlace::LocalFile},
        {SourceFormat::Csv, "/abs/orders.csv", "wh", TablePlace::LocalFile},
        {SourceFormat::Delta, "C:/lake/orders", std::nullopt, TablePlace::LocalFile},
        {SourceFormat::Json, "1s3://bucket/x.json", std::nullopt, TablePlace::LocalFile},
        {SourceFormat::Parquet, "s3://bucket/orders.parquet", std::nullopt, TablePlace::RemoteFile},
        {SourceFormat::Iceberg, "gs+x.y-z://b/t", std::nullopt, TablePlace::RemoteFile},
        {SourceFormat::Parquet, "s3://bucket/orders.parquet", "lake", TablePlace::Connection},
        {SourceFormat::Postgres, std::nullopt, "wh", TablePlace::Connection},
        {SourceFormat::Postgres, "public.orders", std::nullopt, TablePlace::RemoteFile},
        {SourceFormat::Parquet, "", std::nullopt, TablePlace::Unplaced},
        {SourceFormat::Snowflake, std::nullopt, "", TablePlace::Unplaced},
    };
    for (const Case& c : cases) {
        Source source;
        source.format = c.format;
        source.location = c.location;
        source.connection = c.connection;
        // value_or("-") lets unset optionals appear in the failure label.
        EXPECT_EQ(table_place(source), c.expected)
            << spelling(c.format) << " " << c.location.value_or("-") << " "
            << c.connection.value_or("-");
    }
}

TEST(SqlPlace, EveryDialectDescribesItsOwnWay) {
    Model model;
    model.table.name = "orders";
    model.source.format = SourceFormat::Postgres;
    // A quote in the schema and a backslash in the relation show each dialect's escaping. Quoted
    // identifiers keep both characters, while the information_schema string literal doubles the
    // quote everywhere and doubles the backslash only for D::Snowflake.
    model.source.schema = "it's";
    model.source.relation = "a\\b";
    struct Case {
        Dialect dialect;
        std::string expected;
    };
    const std::string info =
        "SELECT column_name, data_type FROM information_schema.columns WHERE table_schema = ";
    const Case cases[] = {
        {Dialect::DuckDb,
         "SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM \"it's\".\"a\\b\" AS "
         "\"orders\")"},
        {Dialect::Databricks, "DESCRIBE QUERY SELECT * FROM `it's`.`a\\b` AS `orders`"},
        {Dialect::Postgres, info + "'it''s' AND table_name = 'a\\b' ORDER BY ordinal_position"},
        {Dialect::Snowflake, info + "'it''s' AND table_name = 'a\\\\b' ORDER BY ordinal_position"},
        {Dialect::SqlServer, info + "'it''s' AND table_name = 'a\\b' ORDER BY ordinal_position"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe_statement(model, c.dialect), c.expected)
            << dialect_info(c.dialect).print_name;
    }
}

}  // namespace
}  // namespace tarvix::sql
