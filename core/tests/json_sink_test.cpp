/*
 * Checks that the streaming write_json methods hand pieces to a JsonSink in the same order as the
 * tree built by to_json, issues_to_json or the bundle's to_json, after that tree is dumped.
 * TextSink turns each callback into compact JSON text straight away. nlohmann::json keeps object
 * keys sorted, so any member written out of key order makes the texts differ. The inputs use
 * unsorted names, escapes and repeated entries so that ordering and escaping both show up in the
 * comparison.
 */
#include "core/src/report/json_sink.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/emit/bundle.hpp"
#include "core/src/emit/model_json.hpp"
#include "core/src/report/issue.hpp"

namespace tarvix {
namespace {

using nlohmann::json;

// Writes compact JSON text in the order the pieces arrive, so that a writer handing members
// out of order gives a different text from the tree, which sorts them.
class TextSink final : public JsonSink {
  public:
    void null() override { scalar("null"); }
    void boolean(bool value) override { scalar(value ? "true" : "false"); }
    void number(std::uint64_t value) override { scalar(std::to_string(value)); }
    // Strings and keys are escaped by nlohmann's dump, so escaping matches the tree's output
    // exactly.
    void string(std::string_view value) override { scalar(json(std::string(value)).dump()); }
    void begin_array() override { open('['); }
    void end_array() override { close(']'); }
    void begin_object() override { open('{'); }
    void key(std::string_view name) override {
        separate();
        text += json(std::string(name)).dump() + ':';
        after_key = true;
    }
    void end_object() override { close('}'); }

    std::string text;

  private:
    // first holds one flag per open array or object, true until it gets its first element. For
    // example, begin_object, key a, number 1, key b gives {"a":1,"b": because the value after a
    // key takes no comma and only b's key finds the flag already false.
    void separate() {
        if (after_key) {
            after_key = false;
        } else if (!first.empty() && !first.back()) {
            text += ',';
        }
        if (!first.empty()) first.back() = false;
    }
    void scalar(const std::string& written) {
        separate();
        text += written;
    }
    void open(char bracket) {
        separate();
        text += bracket;
        first.push_back(true);
    }
    // close skips separate because a closing bracket never needs a comma. The element that
    // contains it was already separated when open ran.
    void close(char bracket) {
        text += bracket;
        first.pop_back();
    }

    std::vector<bool> first;
    bool after_key = false;
};

// The values reach each kind of field: the uint32 maximum, empty optionals, a quote and a newline
// to escape, two identical columns, and grains and relationships listed out of order.
Model rich_model(const std::string& name) {
    Model m;
    m.version = 4294967295u;
    m.source = {SourceFormat::Postgres, std::nullopt, "wh", "s\"q", std::nullopt};
    m.table = {name, "d", std::nullopt, "o", Status::Deprecated, Deprecation{"n", "r"}, {"t"}};
    Column column;
    column.name = "c\n";
    column.type = "int64";
    column.synonyms = {"x", "y"};
    column.time_dimension = true;
    m.columns = {column, column};
    Metric metric;
    metric.name = "m";
    metric.expr = "SUM(c)";
    metric.valid_grains = {TimeGrain::Year, TimeGrain::Hour};
    m.metrics = {metric};
    m.relationships = {{"z", Cardinality::OneToMany, std::nullopt, JoinColumns{"a", "b"}},
                       {"a", Cardinality::ManyToOne, "c", std::nullopt}};
    m.views = {{"v", std::nullopt, "SELECT 1"}};
    m.context = "ctx";
    return m;
}

TEST(JsonSink, WritersHandMembersOverInTheOrderOfTheTree) {
    Project project;
    project.manifest.tarvix = 1;
    project.manifest.project = {"p", std::nullopt, "team"};
    project.manifest.connections["wh"] = {ConnectionKind::Postgres, "DSN", std::nullopt, 5432,
                                          std::nullopt};
    project.manifest.connections["a"] = {ConnectionKind::Duckdb, std::nullopt, "h", std::nullopt,
                                         "db"};
    // These names sort differently by bytes than in the order given, so the bundle's model order
    // shows up in the text.
    for (const char* name : {"zeta", "alpha", "Zeta", "a", "ä"}) {
        project.models.push_back({std::string("m/") + name + ".yml", rich_model(name)});
    }
    const Bundle bundle = compile_bundle(project);
    // The second issue carries a quote and a tab to check string escaping in the issue writer.
    const std::vector<Issue> issues = {{"f", "m", {}}, {"g\"", "n\t", {}}};

    TextSink model_text;
    write_json(model_text, project.models[0].model);
    EXPECT_EQ(model_text.text, to_json(project.models[0].model).dump());

    TextSink bundle_text;
    write_json(bundle_text, bundle);
    EXPECT_EQ(bundle_text.text, to_json(bundle).dump());

    TextSink issues_text;
    write_json(issues_text, issues);
    EXPECT_EQ(issues_text.text, issues_to_json(issues).dump());
}

}  // namespace
}  // namespace tarvix
