/*
 * Checks to_json for each model record: every field becomes a key, absent optionals become null,
 * empty lists become [], and enumerations are spelled in lower snake case. Each case compares the
 * dump of the produced value with the dump of the parsed expected text, so both sides pass through
 * the same key ordering and number formatting. A separate test checks that copying a model gives
 * it deprecations of its own, unaffected by edits to the other copy.
 */
#include "core/src/emit/model_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvix {
namespace {

using nlohmann::json;

// Dumps are compared rather than values, so an integer written as a float (1 vs 1.0) fails.
struct Case {
    const char* name;
    json actual;
    const char* expected;
};

// Sets every field, including both join forms and deprecations on the table, the column and the
// metric, the column's one without a replacement.
Model full_model() {
    Model m;
    m.version = 3;
    // Positional order is format, location, connection, schema, relation, as the expected source
    // object confirms.
    m.source = {SourceFormat::Sqlserver, "s3://x", "wh", "sales", "orders_raw"};
    // Table fields in order: name, description, grain, owner, status, deprecation, tags.
    m.table = {"orders",           "All orders.",      "one order",
               "data-team",        Status::Deprecated, Deprecation{"gone", "orders_v2"},
               {"core", "finance"}};
    Column c;
    c.name = "email";
    c.type = "string";
    c.description = "Contact";
    c.classification = Classification::Pii;
    c.synonyms = {"mail"};
    c.primary_key = true;
    c.time_dimension = true;
    c.deprecated = Deprecation{"old", std::nullopt};
    m.columns.push_back(c);
    Metric metric;
    metric.name = "revenue";
    metric.expr = "SUM(amount)";
    metric.description = "Revenue";
    metric.context = "Net";
    metric.example_queries = {"q1"};
    metric.filters = {"a > 1", "b = 2"};
    metric.time_dimension = "placed_at";
    metric.valid_grains = {TimeGrain::Quarter, TimeGrain::Hour};
    metric.deprecated = Deprecation{"n", "m2"};
    m.metrics.push_back(metric);
    m.relationships.push_back(
        {"customers", Cardinality::ManyToOne, std::nullopt, JoinColumns{"customer_id", "id"}});
    m.relationships.push_back({"items", Cardinality::OneToMany, "order_id", std::nullopt});
    m.views.push_back({"recent", "Last week", "SELECT 1"});
    m.context = "Notes";
    return m;
}

// Deprecations are held on the heap: a copied model must own its own, equal and independent.
TEST(ModelJson, CopiesOwnTheirDeprecations) {
    const Model original = full_model();
    Model copy = original;
    // Before any edit, the copy must serialise exactly like the original.
    EXPECT_EQ(to_json(copy).dump(), to_json(original).dump());
    // Edits through the copy's deprecation; the checks below show the original's table, column and
    // metric deprecations keep their values.
    copy.table.deprecation->note = "changed";
    copy.columns[0].deprecated.reset();
    // Assigning another model's deprecation copies its contents: the copy's metric now has
    // replaced_by `orders_v2`, while the original's metric keeps note `n`.
    copy.metrics[0].deprecated = original.table.deprecation;
    EXPECT_EQ(original.table.deprecation->note, "gone");
    ASSERT_TRUE(original.columns[0].deprecated);
    EXPECT_EQ(original.columns[0].deprecated->note, "old");
    EXPECT_EQ(copy.metrics[0].deprecated->replaced_by, "orders_v2");
    EXPECT_EQ(original.metrics[0].deprecated->note, "n");
}

TEST(ModelJson, RecordForms) {
    // Only required fields are set; the first case spells out the defaults: status experimental,
    // null optionals and empty lists.
    Model minimal;
    minimal.version = 1;
    minimal.source.format = SourceFormat::Parquet;
    minimal.table.name = "t";

    // Classification defaults to internal and both flags to false, per the column defaults case.
    Column plain_column;
    plain_column.name = "id";
    plain_column.type = "int64";
    Connection connection;
    connection.kind = ConnectionKind::Databricks;
    // Fields in order are kind, dsn_env, host, port, database; 65535 is the largest 16-bit value,
    // and it must dump as an integer.
    Connection full_connection{ConnectionKind::Sqlserver, "DSN", "db.local", 65535, "main"};

    // Both sides are nlohmann::json objects, which keep keys sorted, so these cases check keys and
    // values but not the order in which to_json adds them.
    const std::vector<Case> cases = {
        {"minimal model: absent optionals null, lists empty, defaults spelled", to_json(minimal),
         R"J({"columns": [], "context": null, "metrics": [], "relationships": [],
             "source": {"connection": null, "format": "parquet", "location": null,
                        "relation": null, "schema": null},
             "table": {"deprecation": null, "description": null, "grain": null,
                       "name": "t", "owner": null, "status": "experimental", "tags": []},
             "version": 1, "views": []})J"},
        {"full model", to_json(full_model()),
         R"J({"columns": [{"classification": "pii", "deprecated": {"note": "old", "replaced_by": null},
                          "description": "Contact", "name": "email", "primary_key": true,
                          "synonyms": ["mail"], "time_dimension": true, "type": "string"}],
             "context": "Notes",
             "metrics": [{"context": "Net", "deprecated": {"note": "n", "replaced_by": "m2"},
                          "description": "Revenue", "example_queries": ["q1"], "expr": "SUM(amount)",
                          "filters": ["a > 1", "b = 2"], "name": "revenue",
                          "time_dimension": "placed_at", "valid_grains": ["quarter", "hour"]}],
             "relationships": [
                 {"columns": {"local": "customer_id", "remote": "id"}, "on": null,
                  "to": "customers", "type": "many_to_one"},
                 {"columns": null, "on": "order_id", "to": "items", "type": "one_to_many"}],
             "source": {"connection": "wh", "format": "sqlserver", "location": "s3://x",
                        "relation": "orders_raw", "schema": "sales"},
             "table": {"deprecation": {"note": "gone", "replaced_by": "orders_v2"},
                       "description": "All orders.", "grain": "one order", "name": "orders",
                       "owner": "data-team", "status": "deprecated", "tags": ["core", "finance"]},
             "version": 3,
             "views": [{"description": "Last week", "name": "recent", "sql": "SELECT 1"}]})J"},
        {"column defaults", to_json(plain_column),
         R"J({"classification": "internal", "deprecated": null, "description": null, "name": "id",
             "primary_key": false, "synonyms": [], "time_dimension": false, "type": "int64"})J"},
        {"metric without filters", to_json(Metric{"m", "COUNT(*)", {}, {}, {}, {}, {}, {}, {}}),
         R"J({"context": null, "deprecated": null, "description": null, "example_queries": [],
             "expr": "COUNT(*)", "filters": [], "name": "m", "time_dimension": null,
             "valid_grains": []})J"},
        {"relationship with neither on nor columns",
         to_json(Relationship{"x", Cardinality::ManyToMany, {}, {}}),
         R"J({"columns": null, "on": null, "to": "x", "type": "many_to_many"})J"},
        {"view without description", to_json(View{"v", {}, ""}),
         R"J({"description": null, "name": "v", "sql": ""})J"},
        {"project info, optionals absent", to_json(ProjectInfo{"shop", {}, {}}),
         R"J({"description": null, "name": "shop", "owner": null})J"},
        {"project info, all set", to_json(ProjectInfo{"shop", "Shop analytics.", "ana"}),
         R"J({"description": "Shop analytics.", "name": "shop", "owner": "ana"})J"},
        {"connection, optionals absent", to_json(connection),
         R"J({"database": null, "dsn_env": null, "host": null, "kind": "databricks", "port": null})J"},
        {"connection, all set: port is an integer", to_json(full_connection),
         R"J({"database": "main", "dsn_env": "DSN", "host": "db.local", "kind": "sqlserver",
             "port": 65535})J"},
        {"port zero is kept, not null",
         to_json(Connection{ConnectionKind::Postgres, {}, {}, 0, {}}),
         R"J({"database": null, "dsn_env": null, "host": null, "kind": "postgres", "port": 0})J"},
        {"empty strings stay strings", to_json(Deprecation{"", ""}),
         R"J({"note": "", "replaced_by": ""})J"},
    };
    // json::parse throws on malformed text, so a broken expected string stops the test instead of
    // comparing.
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual.dump(), json::parse(c.expected).dump()) << c.name;
    }
}

}  // namespace
}  // namespace tarvix
