/*
 * Checks that lint turns a project's models into warning lines, each made by an Issue's display()
 * and starting with the model's path. Each test builds models from a fully documented base,
 * removes chosen fields, wraps the models in a Project and compares the complete ordered list of
 * lines in run(). The cases fix which fields warn when absent and which stay silent even when
 * empty or unusual. They also fix the order: models in project order, and within a model the table
 * first, then columns, then metrics.
 */
#include "core/src/check/lint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarvix {
namespace {

using Lines = std::vector<std::string>;

// Sets a type and a present description, so the column raises no column warning; primary_key lets
// the caller decide whether the table has a key.
Column column(std::string name, bool primary_key = false) {
    Column c;
    c.name = std::move(name);
    c.type = "int64";
    c.description = "described";
    c.primary_key = primary_key;
    return c;
}

// Fills description, context and one example query, the three metric fields whose absence lint
// reports, so a model using this metric stays silent.
Metric metric(std::string name) {
    Metric m;
    m.name = std::move(name);
    m.expr = "count(*)";
    m.description = "described";
    m.context = "caveats";
    m.example_queries = {"how many?"};
    return m;
}

// A model with nothing to warn about.
Model documented(std::string table) {
    Model m;
    m.table.name = std::move(table);
    m.table.description = "what it holds";
    m.table.grain = "one row per order";
    m.table.owner = "data team";
    m.source.location = "x.parquet";
    // This is the only primary key column, so clearing its flag is enough to raise the
    // no-primary-key warning.
    m.columns.push_back(column("id", true));
    m.metrics.push_back(metric("orders"));
    return m;
}

// Root is set to "proj", yet every expected line starts with the bare model path such as "m.yml",
// so display does not prefix the root. Models are moved into the project.
Project project(std::vector<std::pair<std::string, Model>> models) {
    Project p;
    p.root = "proj";
    for (auto& [path, m] : models) p.models.push_back({path, std::move(m)});
    return p;
}

struct Case {
    std::string name;
    Project project;
    Lines expected;
};

// Compares whole lists, so an extra, missing or reordered warning fails the case; the case name is
// streamed into the failure message to tell cases apart.
void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        Lines lines;
        for (const Issue& issue : lint(c.project)) lines.push_back(issue.display());
        EXPECT_EQ(lines, c.expected) << c.name;
    }
}

TEST(Lint, TableLevelContext) {
    Model bare;
    bare.table.name = "bare";
    Model empty_texts = documented("empty_texts");
    // Empty strings still count as present: this model's expected list is empty, so lint warns
    // only when a text field is absent.
    empty_texts.table.description = "";
    empty_texts.table.grain = "";
    empty_texts.table.owner = "";
    Model many_keys = documented("many_keys");
    // A second primary key is not a fault; lint only needs at least one.
    many_keys.columns.push_back(column("other_id", true));
    Model no_key = documented("no_key");
    no_key.columns.front().primary_key = false;
    Model no_description = documented("no_description");
    // reset() makes the optional absent, which is what raises the description warning.
    no_description.table.description.reset();

    std::vector<Case> cases;
    cases.push_back({"no models", project({}), {}});
    cases.push_back({"documented model", project({{"m.yml", documented("t")}}), {}});
    // A model with only a table name gets all four table warnings, in the order description,
    // grain, owner, primary key; having no columns at all counts as having no primary key.
    cases.push_back({"table without columns or context",
                     project({{"m.yml", std::move(bare)}}),
                     {"m.yml: table `bare` has no description",
                      "m.yml: table `bare` has no grain; agents cannot reason about row meaning",
                      "m.yml: table `bare` has no owner",
                      "m.yml: table `bare` declares no primary key column"}});
    cases.push_back(
        {"empty strings are present", project({{"m.yml", std::move(empty_texts)}}), {}});
    cases.push_back(
        {"several primary keys accepted", project({{"m.yml", std::move(many_keys)}}), {}});
    cases.push_back({"no primary key among columns",
                     project({{"m.yml", std::move(no_key)}}),
                     {"m.yml: table `no_key` declares no primary key column"}});
    cases.push_back({"absent description",
                     project({{"m.yml", std::move(no_description)}}),
                     {"m.yml: table `no_description` has no description"}});
    run(cases);
}

TEST(Lint, ColumnsAndMetrics) {
    Model m = documented("orders");
    m.table.owner.reset();
    // Two columns share the name `amount` and both lack a description; the expected list repeats
    // the warning, so lint neither merges them nor flags the repeated name.
    m.columns.push_back(column("amount"));
    m.columns.back().description.reset();
    m.columns.push_back(column("amount"));
    m.columns.back().description.reset();
    // An empty description on `note` raises nothing, matching the table rule.
    m.columns.push_back(column("note"));
    m.columns.back().description = "";
    // A metric with only a name trips all three metric warnings; its empty expr is not reported.
    Metric bare;
    bare.name = "revenue";
    m.metrics.push_back(bare);
    // Reuses the name `orders` from the documented metric with no duplicate warning; only its
    // missing context is reported.
    m.metrics.push_back(metric("orders"));
    m.metrics.back().context.reset();
    Metric only_examples = metric("aov");
    only_examples.example_queries.clear();
    m.metrics.push_back(only_examples);
    // Views, relationships and validation faults are not linted.
    m.views.push_back(View{"v", std::nullopt, ""});
    m.relationships.push_back(
        Relationship{"nowhere", Cardinality::OneToOne, std::nullopt, std::nullopt});
    // A deprecated status raises no warning either.
    m.table.status = Status::Deprecated;

    std::vector<Case> cases;
    cases.push_back({"table, then columns, then metrics in declaration order",
                     project({{"models/orders.yml", std::move(m)}}),
                     {"models/orders.yml: table `orders` has no owner",
                      "models/orders.yml: column `amount` has no description",
                      "models/orders.yml: column `amount` has no description",
                      "models/orders.yml: metric `revenue` has no description",
                      "models/orders.yml: metric `revenue` has no `context`; agents will guess "
                      "at caveats",
                      "models/orders.yml: metric `revenue` has no example_queries; these anchor "
                      "agent question-matching",
                      "models/orders.yml: metric `orders` has no `context`; agents will guess at "
                      "caveats",
                      "models/orders.yml: metric `aov` has no example_queries; these anchor "
                      "agent question-matching"}});
    run(cases);
}

TEST(Lint, ModelsInProjectOrderWithTheirOwnFiles) {
    Model a = documented("a");
    a.table.grain.reset();
    Model b = documented("b");
    b.table.grain.reset();
    // The third model's path starts with a lone 0xFE byte, which is never valid UTF-8; the
    // expected line shows other bytes in its place, so display does not copy path bytes as they
    // are.
    Model odd = documented("c");
    odd.table.grain.reset();

    std::vector<Case> cases;
    cases.push_back(
        {"models in list order",
         project({{"a.yml", std::move(a)}, {"b.yml", std::move(b)}, {"\xFE.yml", std::move(odd)}}),
         {"a.yml: table `a` has no grain; agents cannot reason about row meaning",
          "b.yml: table `b` has no grain; agents cannot reason about row meaning",
          "\xEF\xBF\xBD.yml: table `c` has no grain; agents cannot reason about row "
          "meaning"}});
    run(cases);
}

// Large projects are linted side by side; the warnings keep model order across every run of
// models, with the warnings of one model in check order and some models warning nothing.
TEST(Lint, LargeProjectsKeepModelOrder) {
    std::vector<std::pair<std::string, Model>> models;
    Lines expected;
    for (int i = 0; i < 1000; ++i) {
        const std::string name = "t" + std::to_string(i);
        Model m = documented(name);
        // Two of every three models warn. Of 1000 indexes, the multiples of 3 (0, 3, ..., 999)
        // give 334 silent models, and the other 666 add two lines each, 1332 lines in all: owner
        // first, then the column.
        if (i % 3 != 0) {
            m.table.owner.reset();
            m.columns.push_back(column("c", false));
            m.columns.back().description.reset();
            expected.push_back(name + ".yml: table `" + name + "` has no owner");
            expected.push_back(name + ".yml: column `c` has no description");
        }
        models.emplace_back(name + ".yml", std::move(m));
    }
    run({{"a thousand models", project(std::move(models)), expected}});
}

}  // namespace
}  // namespace tarvix
