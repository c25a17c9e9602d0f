/*
 * Checks that compile turns an in-memory Project into a Bundle and that to_json serialises it as
 * expected. TableSpec and the two helpers give each model only a table name and many-to-one
 * relationships on "id", so the join-graph cases differ only in names and targets. Each test
 * compares dump() of both sides, so the layout of the raw JSON literals does not matter. The
 * whole-document tests also pin the defaults that compile fills in.
 */
#include "core/src/emit/bundle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarvix {
namespace {

using nlohmann::json;

// A table name plus the table names it points to. Repeats are kept so that de-duplication can be
// tested.
struct TableSpec {
    std::string name;
    std::vector<std::string> targets;
};

Model model_named(const std::string& name, const std::vector<std::string>& targets) {
    Model model;
    model.version = 1;
    model.source.format = SourceFormat::Parquet;
    model.table.name = name;
    for (const std::string& to : targets) {
        // Each target becomes its own relationship, duplicates included, joined on "id" with no
        // column list.
        model.relationships.push_back({to, Cardinality::ManyToOne, "id", std::nullopt});
    }
    return model;
}

Project project_of(const std::vector<TableSpec>& tables) {
    Project project;
    project.root = "proj";
    project.manifest.tarvix = 1;
    project.manifest.project.name = "p";
    // Paths come from the position, so two specs with the same table name still get distinct model
    // paths.
    int index = 0;
    for (const TableSpec& spec : tables) {
        project.models.push_back(
            {"models/" + std::to_string(index++) + ".yml", model_named(spec.name, spec.targets)});
    }
    return project;
}

TEST(Bundle, JoinGraph) {
    struct Case {
        const char* name;
        std::vector<TableSpec> tables;
        const char* expected;
    };
    // As the expectations show, the join graph is undirected: a relationship lists each end under
    // the other. Neighbours are sorted bytewise and de-duplicated, and a target with no model of
    // its own still gets an entry.
    const std::vector<Case> cases = {
        {"no models", {}, "{}"},
        {"isolated table has an empty list", {{"orders", {}}}, R"({"orders": []})"},
        {"one-sided declaration links both ways",
         {{"a", {"b"}}, {"b", {}}},
         R"({"a": ["b"], "b": ["a"]})"},
        {"declared on both sides, listed once each way",
         {{"a", {"b"}}, {"b", {"a"}}},
         R"({"a": ["b"], "b": ["a"]})"},
        {"neighbours sorted and de-duplicated",
         {{"orders", {"payments", "customers", "payments"}}, {"customers", {}}, {"payments", {}}},
         R"({"customers": ["orders"], "orders": ["customers", "payments"],
             "payments": ["orders"]})"},
        {"self relationship listed once", {{"emp", {"emp", "emp"}}}, R"({"emp": ["emp"]})"},
        {"unknown target still gets an entry",
         {{"a", {"ghost"}}},
         R"({"a": ["ghost"], "ghost": ["a"]})"},
        {"byte order: upper case before lower case",
         {{"hub", {"beta", "Zeta", "alpha", "Alpha"}}},
         R"({"Alpha": ["hub"], "Zeta": ["hub"], "alpha": ["hub"], "beta": ["hub"],
             "hub": ["Alpha", "Zeta", "alpha", "beta"]})"},
        {"a table name shared by two models merges their neighbours",
         {{"t", {"x"}}, {"t", {"y"}}},
         R"({"t": ["x", "y"], "x": ["t"], "y": ["t"]})"},
        {"three tables in a chain",
         {{"c", {"b"}}, {"b", {"a"}}, {"a", {}}},
         R"({"a": ["b"], "b": ["a", "c"], "c": ["b"]})"},
    };
    for (const Case& c : cases) {
        // Only the join_graph member is compared here; WholeDocument pins the rest of the
        // document.
        const json actual = to_json(compile(project_of(c.tables)))["join_graph"];
        // All cases share one test, so the case name labels which one failed.
        EXPECT_EQ(actual.dump(), json::parse(c.expected).dump()) << c.name;
    }
}

TEST(Bundle, LaterModelWithSameTableNameReplacesEarlier) {
    Project project = project_of({{"t", {}}, {"t", {}}});
    project.models[0].model.context = "first";
    project.models[1].model.context = "second";
    const Bundle bundle = compile(project);
    // Tables are keyed by name, so two models for "t" leave one entry, and the later model's
    // context wins.
    ASSERT_EQ(bundle.tables.size(), 1u);
    EXPECT_EQ(bundle.tables.at("t")->context, "second");
}

TEST(Bundle, WholeDocument) {
    Project project = project_of({{"orders", {"customers"}}, {"customers", {}}});
    // The aggregate order is name, description, owner, as the expected JSON shows.
    project.manifest.project = {"shop", "Shop analytics.", std::nullopt};
    // The fields are kind, dsn_env, host, port and database in that order, as the expected JSON
    // shows. "Lake" comes before "wh" in the output by byte order.
    project.manifest.connections["wh"] = {ConnectionKind::Snowflake, "WH_DSN", std::nullopt, 443,
                                          std::nullopt};
    project.manifest.connections["Lake"] = {ConnectionKind::Duckdb, {}, {}, {}, "lake.db"};
    // A column with only name and type set exposes the column defaults: classification internal,
    // not a primary key, no synonyms.
    project.models[0].model.columns.push_back({});
    project.models[0].model.columns[0].name = "id";
    project.models[0].model.columns[0].type = "BIGINT";

    // Fields never set in this test show the defaults compile emits, such as table status
    // experimental, a null generated_at_epoch and tool_version 0.1.0.
    const char* expected = R"({
        "bundle_version": 1,
        "connections": {
            "Lake": {"database": "lake.db", "dsn_env": null, "host": null, "kind": "duckdb",
                     "port": null},
            "wh": {"database": null, "dsn_env": "WH_DSN", "host": null, "kind": "snowflake",
                   "port": 443}},
        "generated_at_epoch": null,
        "join_graph": {"customers": ["orders"], "orders": ["customers"]},
        "project": {"description": "Shop analytics.", "name": "shop", "owner": null},
        "spec_version": 1,
        "tables": {
            "customers": {"columns": [], "context": null, "metrics": [], "relationships": [],
                "source": {"connection": null, "format": "parquet", "location": null,
                           "relation": null, "schema": null},
                "table": {"deprecation": null, "description": null, "grain": null,
                          "name": "customers", "owner": null, "status": "experimental",
                          "tags": []},
                "version": 1, "views": []},
            "orders": {
                "columns": [{"classification": "internal", "deprecated": null,
                             "description": null, "name": "id", "primary_key": false,
                             "synonyms": [], "time_dimension": false, "type": "BIGINT"}],
                "context": null, "metrics": [],
                "relationships": [{"columns": null, "on": "id", "to": "customers",
                                   "type": "many_to_one"}],
                "source": {"connection": null, "format": "parquet", "location": null,
                           "relation": null, "schema": null},
                "table": {"deprecation": null, "description": null, "grain": null,
                          "name": "orders", "owner": null, "status": "experimental",
                          "tags": []},
                "version": 1, "views": []}},
        "tool_version": "0.1.0"})";
    EXPECT_EQ(to_json(compile(project)).dump(), json::parse(expected).dump());
}

TEST(Bundle, EmptyProjectKeepsHeaderFields) {
    Project project = project_of({});
    // An owner without a description. The header fields still come out when there are no tables.
    project.manifest.project = {"empty", std::nullopt, "me"};
    const char* expected = R"({
        "bundle_version": 1, "connections": {}, "generated_at_epoch": null, "join_graph": {},
        "project": {"description": null, "name": "empty", "owner": "me"},
        "spec_version": 1, "tables": {}, "tool_version": "0.1.0"})";
    EXPECT_EQ(to_json(compile(project)).dump(), json::parse(expected).dump());
}

}  // namespace
}  // namespace tarvix
