/*
 * Checks the Markdown context document built from a project: a title with the project name, the
 * optional description, a fixed preamble, then one section per model. context_markdown produces
 * the whole document, and write_model appends a single model's section to a caller's string, given
 * the project, a ProjectIndex of it and the model's index. The tests require both routes to give
 * byte-identical sections. The cases fix which fields are printed, how text is trimmed, folded or
 * kept as stored, and the order of headings, columns, metrics, joins, views and table notes.
 */
#include "core/src/emit/markdown.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tarvix {
namespace {

// Fixed text that follows the title and description in every document; tests add it to the
// expected strings instead of repeating it.
constexpr const char* kPreamble =
    "This document describes governed tables and metrics. Prefer the metrics below over "
    "hand-written aggregates; their expressions encode business rules (filters, exclusions) "
    "that raw columns do not.\n";

Model example_orders() {
    Model m;
    m.version = 1;
    m.table.name = "orders";
    m.table.status = Status::Certified;
    m.table.description = "All placed orders.";
    m.table.grain = "one order";
    // Parquet with a location renders as the format name followed by `at` and the quoted location.
    m.source.format = SourceFormat::Parquet;
    m.source.location = "data/orders.parquet";
    Column id;
    id.name = "id";
    id.type = "BIGINT";
    id.description = "Order id";
    id.primary_key = true;
    m.columns.push_back(id);
    Metric revenue;
    revenue.name = "revenue";
    revenue.expr = "SUM(amount)";
    revenue.filters = {"status = 'paid'"};
    revenue.valid_grains = {TimeGrain::Day, TimeGrain::Month};
    m.metrics.push_back(revenue);
    // Only `on` is given, so the join line repeats `customer_id` on both sides of the equals sign.
    m.relationships.push_back({"customers", Cardinality::ManyToOne, "customer_id", std::nullopt});
    m.views.push_back({"recent", std::nullopt, "SELECT id FROM orders"});
    return m;
}

// Every model is filed under the same path `m.yml`. The project owner is set but never appears in
// any expected document.
Project project_with(std::vector<Model> models, std::optional<std::string> description) {
    Project project;
    project.manifest.tarvix = 1;
    project.manifest.project = {"shop", std::move(description), "owner-not-shown"};
    for (Model& model : models) project.models.push_back({"m.yml", std::move(model)});
    return project;
}

TEST(Markdown, DocumentExample) {
    // The grain is written as `one row = ` plus the stored text. The certified status shows in the
    // heading, and the filters and grains follow the metric's expression.
    const std::string expected = std::string(
                                     "# Semantic layer: shop\n"
                                     "\n"
                                     "Shop analytics.\n"
                                     "\n") +
                                 kPreamble +
                                 "\n"
                                 "## Table `orders` (Certified)\n"
                                 "\n"
                                 "All placed orders.\n"
                                 "\n"
                                 "- Grain: one row = one order\n"
                                 "- Source: Parquet at `data/orders.parquet`\n"
                                 "\n"
                                 "### Columns\n"
                                 "\n"
                                 "| column | type | description | notes |\n"
                                 "|---|---|---|---|\n"
                                 "| `id` | BIGINT | Order id | primary key |\n"
                                 "\n"
                                 "### Metric `revenue`\n"
                                 "\n"
                                 "- Expression: `SUM(amount)`\n"
                                 "- Always-applied filters: `status = 'paid'`\n"
                                 "- Valid time grains: day, month\n"
                                 "\n"
                                 "### Joins\n"
                                 "\n"
                                 "- `orders` -> `customers` (ManyToOne) on `customer_id` = "
                                 "`customer_id`\n"
                                 "\n"
                                 "### View `recent`\n"
                                 "\n"
                                 "```sql\n"
                                 "SELECT id FROM orders\n"
                                 "```\n";
    EXPECT_EQ(context_markdown(project_with({example_orders()}, "Shop analytics.")), expected);
}

TEST(Markdown, DocumentFrame) {
    struct Case {
        const char* name;
        Project project;
        std::string expected;
    };
    // Only a table name is set; the default source format prints as Delta, and the empty lists add
    // no section headings.
    Model bare;
    bare.table.name = "b";
    Model first = bare;
    first.table.name = "first";
    Model second = bare;
    second.table.name = "second";
    // An empty description still takes a line, so four newlines follow the title: the title's own,
    // a blank line, the empty description's and another blank line.
    const std::vector<Case> cases = {
        {"no description: title, one empty line, preamble", project_with({}, std::nullopt),
         std::string("# Semantic layer: shop\n\n") + kPreamble},
        {"description kept as stored, untrimmed", project_with({}, "  Line one\nline two  "),
         std::string("# Semantic layer: shop\n\n  Line one\nline two  \n\n") + kPreamble},
        {"empty description still written", project_with({}, ""),
         std::string("# Semantic layer: shop\n\n\n\n") + kPreamble},
        {"models in project order", project_with({first, second}, std::nullopt),
         std::string("# Semantic layer: shop\n\n") + kPreamble +
             "\n## Table `first`\n- Source: Delta\n\n## Table `second`\n- Source: Delta\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(context_markdown(c.project), c.expected) << c.name;
}

// Large projects are measured and written side by side; the document keeps project order
// across every run of models, whatever thread wrote each run.
TEST(Markdown, LargeProjectsKeepProjectOrder) {
    // Each model gets one uniquely named column, so a section written in the wrong place changes
    // the text.
    std::vector<Model> models;
    for (int i = 0; i < 1000; ++i) {
        Model model;
        model.table.name = "t" + std::to_string(i);
        Column& column = model.columns.emplace_back();
        column.name = "c" + std::to_string(i);
        column.type = "int64";
        models.push_back(model);
    }
    const Project project = project_with(std::move(models), std::nullopt);
    // One index is built for the whole project and shared by every write_model call.
    const ProjectIndex index(project);
    std::string sections;
    // Sections are appended in index order; the full document must equal title, preamble and this
    // concatenation, so splitting the models into runs must neither reorder nor drop a section.
    for (std::size_t i = 0; i < project.models.size(); ++i) {
        write_model(sections, project, index, i);
    }
    EXPECT_EQ(context_markdown(project),
              std::string("# Semantic layer: shop\n\n") + kPreamble + sections);
}

// Each case edits a bare model (table `t`, delta source) and gives the whole section expected.
TEST(Markdown, ModelSection) {
    struct Case {
        const char* name;
        std::function<void(Model&)> edit;
        std::string expected;
    };
    // With no description, grain or notes, the source line follows the heading directly; the
    // default experimental status adds no suffix, unlike certified or deprecated.
    const std::vector<Case> cases = {
        {"bare model: source line follows the heading", [](Model&) {},
         "\n## Table `t`\n- Source: Delta\n"},
        {"deprecated status shown", [](Model& m) { m.table.status = Status::Deprecated; },
         "\n## Table `t` (Deprecated)\n- Source: Delta\n"},
        {"table description stored as is, grain line after a blank line",
         [](Model& m) {
             // The description is written as stored, leading space and inner newline kept, between
             // blank lines; the grain line then comes before the source line.
             m.table.description = " two\nlines ";
             m.table.grain = "one day";
         },
         "\n## Table `t`\n\n two\nlines \n\n- Grain: one row = one day\n- Source: Delta\n"},
        {"database source: connection, no location, schema and relation hidden",
         [](Model& m) {
             // Positional order is format, location, connection, schema, relation. Location is
             // absent, so there is no `at` part, and schema and relation are never printed.
             m.source = {SourceFormat::Snowflake, std::nullopt, "warehouse", "sales", "raw_t"};
         },
         "\n## Table `t`\n- Source: Snowflake via connection `warehouse`\n"},
        {"location and connection both written",
         [](Model& m) {
             m.source = {SourceFormat::Sqlserver, "dbo.t", "wh", std::nullopt, std::nullopt};
         },
         "\n## Table `t`\n- Source: Sqlserver at `dbo.t` via connection `wh`\n"},
        {"deprecation with replacement",
         [](Model& m) {
             m.table.status = Status::Deprecated;
             // The table's deprecation line names the replacement as `Use ... instead.` after the
             // note.
             m.table.deprecation = Deprecation{"Use the new table.", "orders_v2"};
         },
         "\n## Table `t` (Deprecated)\n- Source: Delta\n"
         "- DEPRECATED: Use the new table. Use `orders_v2` instead.\n"},
        {"deprecation without replacement",
         [](Model& m) {
             // The status stays at its default, yet the deprecation line is still written: the
             // line follows the deprecation field, not the status.
             m.table.deprecation = Deprecation{"Gone.", std::nullopt};
         },
         "\n## Table `t`\n- Source: Delta\n- DEPRECATED: Gone.\n"},
        {"owner, tags, version and schema not printed",
         [](Model& m) {
             m.version = 7;
             m.table.owner = "team";
             m.table.tags = {"x"};
             m.source.schema = "s";
         },
         "\n## Table `t`\n- Source: Delta\n"},
        {"column cells: folded description, unescaped pipe, every note in order",
         [](Model& m) {
             Column c;
             c.name = "email";
             c.type = "string";
             // This description is not trimmed: each line feed becomes a space while the carriage
             // return and the pipe stay, so the cell reads `a b | c\r ` followed by the cell's own
             // trailing space.
             c.description = "a\nb | c\r\n";
             c.primary_key = true;
             c.time_dimension = true;
             c.classification = Classification::Pii;
             c.synonyms = {"a", "b"};
             // Notes come in a fixed order joined by `; `: primary key, time dimension, PII,
             // synonyms as `aka:`, then deprecation, which prints only its note and not the
             // replacement.
             c.deprecated = Deprecation{"old", "not-shown"};
             m.columns.push_back(c);
         },
         "\n## Table `t`\n- Source: Delta\n\n### Columns\n\n"
         "| column | type | description | notes |\n|---|---|---|---|\n"
         "| `email` | string | a b | c\r  | primary key; time dimension; PII; aka: a, b; "
         "DEPRECATED: old |\n"},
        {"column with neither description nor notes; restricted is not a note",
         [](Model& m) {
             Column c;
             c.name = "x";
             c.type = "decimal(10,2)";
             // The restricted classification yields no note, unlike PII, so this row's description
             // and notes cells are both empty.
             c.classification = Classification::Restricted;
             m.columns.push_back(c);
             Column d;
             d.name = "y";
             d.type = "int8";
             // An empty description gives the same empty cell as an absent one.
             d.description = "";
             d.synonyms = {"only"};
             m.columns.push_back(d);
         },
         "\n## Table `t`\n- Source: Delta\n\n### Columns\n\n"
         "| column | type | description | notes |\n|---|---|---|---|\n"
         "| `x` | decimal(10,2) |  |  |\n"
         "| `y` | int8 |  | aka: only |\n"},
        {"metric with every line; description and notes trimmed then folded",
         [](Model& m) {
             Metric x;
             x.name = "net";
             // The expression is quoted as stored, its leading space and final newline kept inside
             // the backticks.
             x.expr = " SUM(a)\n";
             // Description and context are trimmed at both ends, then inner newlines fold to
             // spaces: `  Net revenue\nafter refunds \n` becomes `Net revenue after refunds`.
             x.description = "  Net revenue\nafter refunds \n";
             x.filters = {"a > 1", "b = 2"};
             // Grains print in stored order, year before hour, not sorted by size.
             x.valid_grains = {TimeGrain::Year, TimeGrain::Hour};
             x.context = "\tWatch\nout\n";
             // Example queries are neither trimmed nor folded; each goes on its own indented
             // bullet with its spaces kept.
             x.example_queries = {" What was net? ", "By month"};
             // The metric's time dimension is not printed, and its deprecation line omits the
             // replacement, unlike the table's.
             x.time_dimension = "not-shown";
             x.deprecated = Deprecation{"use gross", "gross"};
             m.metrics.push_back(x);
         },
         "\n## Table `t`\n- Source: Delta\n\n### Metric `net`\n\n"
         "- Expression: ` SUM(a)\n`\n"
         "- Description: Net revenue after refunds\n"
         "- Always-applied filters: `a > 1` AND `b = 2`\n"
         "- Valid time grains: year, hour\n"
         "- Notes: Watch out\n"
         "- Questions this answers:\n  -  What was net? \n  - By month\n"
         "- DEPRECATED: use gross\n"},
        {"trimming removes Unicode white space, not only ASCII",
         [](Model& m) {
             Metric x;
             x.name = "m";
             // An empty expression still gets its line, with empty backticks; the description
             // loses the non-ASCII spaces at both its ends.
             x.expr = "";
             x.description = "\u00a0\u3000\u2028Gross\u2003";
             m.metrics.push_back(x);
         },
         "\n## Table `t`\n- Source: Delta\n\n### Metric `m`\n\n- Expression: ``\n"
         "- Description: Gross\n"},
        {"metrics each get a heading, no common one",
         [](Model& m) {
             m.metrics.push_back({"a", "COUNT(*)", {}, {}, {}, {}, {}, {}, {}});
             m.metrics.push_back({"b", "MAX(x)", {}, {}, {}, {}, {}, {}, {}});
         },
         "\n## Table `t`\n- Source: Delta\n"
         "\n### Metric `a`\n\n- Expression: `COUNT(*)`\n"
         "\n### Metric `b`\n\n- Expression: `MAX(x)`\n"},
        {"join conditions: on, columns, neither",
         [](Model& m) {
             // `on` names one column used on both sides; columns give local = remote; with
             // neither, the line ends after `on `; with both, `on` is used and the columns are
             // ignored.
             m.relationships.push_back({"c", Cardinality::ManyToOne, "customer_id", std::nullopt});
             m.relationships.push_back(
                 {"i", Cardinality::OneToMany, std::nullopt, JoinColumns{"id", "order_id"}});
             m.relationships.push_back({"x", Cardinality::OneToOne, std::nullopt, std::nullopt});
             m.relationships.push_back({"y", Cardinality::ManyToMany, "k", JoinColumns{"l", "r"}});
         },
         "\n## Table `t`\n- Source: Delta\n\n### Joins\n\n"
         "- `t` -> `c` (ManyToOne) on `customer_id` = `customer_id`\n"
         "- `t` -> `i` (OneToMany) on `id` = `order_id`\n"
         "- `t` -> `x` (OneToOne) on \n"
         "- `t` -> `y` (ManyToMany) on `k` = `k`\n"},
        {"views: description as stored, sql trimmed",
         [](Model& m) {
             // View descriptions stay as stored, while the SQL is trimmed only at its ends, so
             // inner indentation such as `  FROM t` survives; a view without a description goes
             // straight to its code block.
             m.views.push_back({"v1", " Recent\n ones ", "\n\n  SELECT 1\n  FROM t  \n\n"});
             m.views.push_back({"v2", std::nullopt, "SELECT 2"});
         },
         "\n## Table `t`\n- Source: Delta\n"
         "\n### View `v1`\n\n Recent\n ones \n\n```sql\nSELECT 1\n  FROM t\n```\n"
         "\n### View `v2`\n\n```sql\nSELECT 2\n```\n"},
        {"table notes trimmed, line breaks kept",
         [](Model& m) { m.context = "\n  First line.\nSecond line.\n\n"; },
         "\n## Table `t`\n- Source: Delta\n\n### Table notes\n\nFirst line.\nSecond line.\n"},
        {"sections in order: columns, metrics, joins, views, notes",
         [](Model& m) {
             // Table notes are trimmed at the ends but keep inner line breaks, unlike metric
             // notes, and come last, after the views.
             m.context = "n";
             m.views.push_back({"v", std::nullopt, "s"});
             m.relationships.push_back({"u", Cardinality::OneToOne, "k", std::nullopt});
             m.metrics.push_back({"mm", "e", {}, {}, {}, {}, {}, {}, {}});
             Column c;
             c.name = "c";
             c.type = "bool";
             m.columns.push_back(c);
         },
         "\n## Table `t`\n- Source: Delta\n"
         "\n### Columns\n\n| column | type | description | notes |\n|---|---|---|---|\n"
         "| `c` | bool |  |  |\n"
         "\n### Metric `mm`\n\n- Expression: `e`\n"
         "\n### Joins\n\n- `t` -> `u` (OneToOne) on `k` = `k`\n"
         "\n### View `v`\n\n```sql\ns\n```\n"
         "\n### Table notes\n\nn\n"},
    };
    for (const Case& c : cases) {
        Model model;
        model.table.name = "t";
        model.source.format = SourceFormat::Delta;
        c.edit(model);
        const Project project = project_with({model}, std::nullopt);
        // Starting from non-empty text checks that write_model appends after what is already there
        // instead of replacing it.
        std::string out = "prefix";
        write_model(out, project, ProjectIndex(project), 0);
        EXPECT_EQ(out, "prefix" + c.expected) << c.name;
        // The document measures each section before writing it in place: both must agree.
        EXPECT_EQ(context_markdown(project),
                  std::string("# Semantic layer: shop\n\n") + kPreamble + c.expected)
            << c.name;
    }
}

}  // namespace
}  // namespace tarvix
