/*
 * Checks `validate` on in-memory projects built by small helpers, comparing the displayed issue
 * lines, in order, against expected lists. Each test builds models that break one family of rules
 * and wraps them with `project`. `run` then feeds each case through `validate` and `displayed`.
 * The expected lists show two passes: every per-model issue (tables, sources, columns, metrics,
 * views, deprecation) for all models comes first, then the relationship issues, each pass
 * following the order the models were added. The last tests cover ordering on a large project and
 * the two output forms of `Issue`.
 */
#include "core/src/check/validate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvix {
namespace {

using Lines = std::vector<std::string>;

// Suffix that every unknown-column-type message carries after the quoted type text, so
// expectations append it rather than spelling out the list each time.
const std::string kTypeList =
    " (expected one of int8..int64, uint8..uint64, float32, float64, decimal(p,s), string, bool, "
    "date, timestamp, time, binary)";

// Builds a column with only name and type set; the default `int64` is accepted by the validator,
// so a bare column draws no type issue.
Column column(std::string name, std::string type = "int64") {
    Column c;
    c.name = std::move(name);
    c.type = std::move(type);
    return c;
}

// The default expression is non-empty, so a metric built with only a name passes the empty-expr
// check.
Metric metric(std::string name, std::string expr = "sum(amount)") {
    Metric m;
    m.name = std::move(name);
    m.expr = std::move(expr);
    return m;
}

// The default body is non-empty, so a view built with only a name passes the empty-sql check.
View view(std::string name, std::string sql = "select 1") {
    View v;
    v.name = std::move(name);
    v.sql = std::move(sql);
    return v;
}

// A relationship with a single `on` column; the expectations below show that this one name is
// looked up both in the owning model and in the target.
Relationship on(std::string to, std::string column) {
    Relationship r;
    r.to = std::move(to);
    r.on = std::move(column);
    return r;
}

// A relationship with separate local and remote columns through `JoinColumns`, with `on` left
// unset.
Relationship via(std::string to, std::string local, std::string remote) {
    Relationship r;
    r.to = std::move(to);
    r.columns = JoinColumns{std::move(local), std::move(remote)};
    return r;
}

// A valid parquet model with an `id` column.
Model model(std::string table) {
    // Each test edits one or two fields of this base, so every expected issue comes from that
    // edit.
    Model m;
    m.version = 1;
    m.table.name = std::move(table);
    m.source.format = SourceFormat::Parquet;
    m.source.location = "data/x.parquet";
    m.columns.push_back(column("id"));
    return m;
}

// Turns the base model into a database source: the location is cleared, and the connection may be
// `std::nullopt` to test a missing one; the `id` column stays.
Model database_model(std::string table, SourceFormat format,
                     std::optional<std::string> connection) {
    Model m = model(std::move(table));
    m.source.format = format;
    m.source.location.reset();
    m.source.connection = std::move(connection);
    return m;
}

// The root and manifest are fixed; connections go into the manifest map by name, and models keep
// the given order, which is the order of their issues within each pass.
Project project(std::vector<std::pair<std::string, Model>> models,
                std::vector<std::pair<std::string, ConnectionKind>> connections = {}) {
    Project p;
    p.root = "proj";
    p.manifest.tarvix = 1;
    p.manifest.project.name = "test";
    for (auto& [name, kind] : connections) p.manifest.connections[name].kind = kind;
    for (auto& [path, m] : models) p.models.push_back({path, std::move(m)});
    return p;
}

// Renders each issue as `file: message`, so cases compare both the text and the order of findings.
Lines displayed(const std::vector<Issue>& issues) {
    Lines lines;
    for (const Issue& issue : issues) lines.push_back(issue.display());
    return lines;
}

// One named input project with the exact lines `validate` must produce; an empty list means the
// project is valid.
struct Case {
    std::string name;
    Project project;
    Lines expected;
};

// Uses EXPECT rather than ASSERT, so a failing case does not stop later ones, and the case name is
// printed with the mismatch.
void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(displayed(validate(c.project)), c.expected) << c.name;
    }
}

TEST(Validate, ValidProjectsYieldNothing) {
    Model orders = model("orders");
    orders.columns.push_back(column("customer_id"));
    // The type text is padded and capitalised yet draws no issue, so types are matched after
    // trimming and regardless of case; column names are not (see ColumnsAndTimeAxis).
    orders.columns.push_back(column("created_at", "  Timestamp "));
    orders.columns.back().time_dimension = true;
    orders.metrics.push_back(metric("revenue"));
    orders.metrics.back().time_dimension = "created_at";
    // `Revenue` beside `revenue`, and a metric named like the column `id`, are not duplicates:
    // metric names are compared as written and only against other metrics.
    orders.metrics.push_back(metric("Revenue"));
    orders.metrics.push_back(metric("id"));
    orders.views.push_back(view("recent"));
    // A view may share a metric's name.
    orders.views.push_back(view("revenue"));
    orders.relationships.push_back(via("customers", "customer_id", "id"));
    // A relationship from `orders` to itself is accepted when the column exists.
    orders.relationships.push_back(on("orders", "id"));
    orders.table.status = Status::Deprecated;
    orders.table.deprecation = Deprecation{"use orders_v2", std::nullopt};
    // A database source whose connection `wh` is defined below in the manifest with the matching
    // kind.
    Model customers = database_model("customers", SourceFormat::Snowflake, "wh");
    customers.columns.push_back(column("amount", "decimal(10,2)"));
    customers.columns.back().deprecated = Deprecation{"gone", std::nullopt};
    // One flagged column per model is allowed, and a deprecated column needs no note check.
    customers.columns.back().time_dimension = true;
    // A location on a database source draws no issue.
    customers.source.location = "ignored";
    Model text = model("events");
    text.source.format = SourceFormat::Txt;

    std::vector<Case> cases;
    cases.push_back({"no models", project({}), {}});
    // The connection `unused` serves no model and is not reported.
    cases.push_back(
        {"complete project",
         project({{"models/customers.yml", std::move(customers)},
                  {"models/events.yml", std::move(text)},
                  {"models/orders.yml", std::move(orders)}},
                 {{"wh", ConnectionKind::Snowflake}, {"unused", ConnectionKind::Mysql}}),
         {}});
    run(cases);
}

TEST(Validate, TableNamesAreUniqueAndRelationshipsTakeTheFirstMatch) {
    Model first = model("orders");
    first.columns.push_back(column("only_first"));
    Model second = model("orders");
    second.columns.push_back(column("only_second"));
    Model customers = model("customers");
    customers.columns.push_back(column("only_first"));
    customers.columns.push_back(column("only_second"));
    customers.relationships.push_back(on("orders", "only_first"));
    customers.relationships.push_back(on("orders", "only_second"));
    Model third = model("orders");
    // A trailing space makes a different table name, so `orders ` is neither a duplicate nor the
    // relationship target `orders`.
    Model padded = model("orders ");

    std::vector<Case> cases;
    // Only the later copies of `orders` are reported, each under its own file. The relationships
    // from `c.yml` resolve against `a.yml`, the first `orders`, so `only_first` passes and
    // `only_second` fails. That issue comes after `d.yml`'s duplicate even though `c.yml` precedes
    // it, since relationships are checked in a second pass.
    cases.push_back(
        {"later duplicates reported, earlier target used",
         project({{"a.yml", std::move(first)},
                  {"b.yml", std::move(second)},
                  {"c.yml", std::move(customers)},
                  {"d.yml", std::move(third)},
                  {"e.yml", std::move(padded)}}),
         {"b.yml: duplicate table name `orders`", "d.yml: duplicate table name `orders`",
          "c.yml: relationship to `orders` uses remote column `only_second` which "
          "`orders` does not define"}});
    run(cases);
}

TEST(Validate, DatabaseSourcesNeedAMatchingConnection) {
    const std::vector<std::pair<std::string, ConnectionKind>> connections = {
        {"pg", ConnectionKind::Postgres},
        {"my", ConnectionKind::Mysql},
        {"ss", ConnectionKind::Sqlserver}};
    std::vector<Case> cases;
    // A database format with no connection gives one issue and nothing about kinds.
    cases.push_back({"missing connection",
                     project({{"m.yml", database_model("t", SourceFormat::Postgres, std::nullopt)}},
                             connections),
                     {"m.yml: source format `Postgres` requires `connection`"}});
    // When the name is not in the manifest only that is reported; the Duckdb kind is never
    // compared.
    cases.push_back(
        {"undefined connection, no kind comparison",
         project({{"m.yml", database_model("t", SourceFormat::Duckdb, "nope")}}, connections),
         {"m.yml: connection `nope` is not defined in semantic.yml"}});
    // `PG` differs from `pg` only by case and is still reported as undefined.
    cases.push_back(
        {"connection names are case-sensitive",
         project({{"m.yml", database_model("t", SourceFormat::Postgres, "PG")}}, connections),
         {"m.yml: connection `PG` is not defined in semantic.yml"}});
    // The mismatch message prints both the format and the connection kind by their enum print
    // names.
    cases.push_back(
        {"kind mismatch uses print names",
         project({{"m.yml", database_model("t", SourceFormat::Postgres, "my")}}, connections),
         {"m.yml: source format `Postgres` does not match connection `my` of kind "
          "`Mysql`"}});
    // Names joining two words print as one capitalised word, `Bigquery` and `Sqlserver`.
    cases.push_back(
        {"two-word engine print names",
         project({{"m.yml", database_model("t", SourceFormat::Bigquery, "ss")}}, connections),
         {"m.yml: source format `Bigquery` does not match connection `ss` of kind "
          "`Sqlserver`"}});
    // Two models, each matching its own connection kind, give nothing.
    cases.push_back({"matching kinds",
                     project({{"m.yml", database_model("t", SourceFormat::Sqlserver, "ss")},
                              {"n.yml", database_model("u", SourceFormat::Mysql, "my")}},
                             connections),
                     {}});
    run(cases);
}

TEST(Validate, FileSourcesNeedALocationAndNoConnection) {
    // A csv source with no location, a connection and no columns breaks all three file rules at
    // once.
    Model csv = model("t");
    csv.source.format = SourceFormat::Csv;
    csv.source.location.reset();
    // `pg` is defined in the manifest for this case, yet any connection on a file source is an
    // issue.
    csv.source.connection = "pg";
    csv.columns.clear();
    Model txt = model("t");
    txt.source.format = SourceFormat::Txt;
    txt.columns.clear();
    Model delta = model("t");
    delta.source.format = SourceFormat::Delta;
    delta.source.location.reset();
    Model json = model("t");
    json.source.format = SourceFormat::Json;
    json.source.connection = "pg";
    Model iceberg = model("t");
    iceberg.source.format = SourceFormat::Iceberg;
    iceberg.columns.clear();

    std::vector<Case> cases;
    // The three issues come in the order location, connection, columns; a model gives every issue
    // it has rather than stopping at the first.
    cases.push_back({"csv lacking everything gives three issues in order",
                     project({{"m.yml", std::move(csv)}}, {{"pg", ConnectionKind::Postgres}}),
                     {"m.yml: source format `Csv` requires `location`",
                      "m.yml: file-based sources must not set `connection`",
                      "m.yml: csv/txt sources must declare columns (no embedded schema)"}});
    cases.push_back({"txt without columns",
                     project({{"m.yml", std::move(txt)}}),
                     {"m.yml: csv/txt sources must declare columns (no embedded schema)"}});
    cases.push_back({"delta without location",
                     project({{"m.yml", std::move(delta)}}),
                     {"m.yml: source format `Delta` requires `location`"}});
    cases.push_back({"json with a connection",
                     project({{"m.yml", std::move(json)}}),
                     {"m.yml: file-based sources must not set `connection`"}});
    // Only csv and txt need declared columns; iceberg with a location and no columns passes.
    cases.push_back({"iceberg may omit columns", project({{"m.yml", std::move(iceberg)}}), {}});
    run(cases);
}

TEST(Validate, ColumnsAndTimeAxis) {
    // Two `amount` columns of an unknown type, a capitalised `Amount` and a blank type.
    Model duplicate = model("t");
    duplicate.columns.push_back(column("amount", "money"));
    duplicate.columns.push_back(column("amount", "money"));
    duplicate.columns.push_back(column("Amount"));
    duplicate.columns.push_back(column("blank", "  "));
    Model axes = model("t");
    // Three timestamp columns, of which `created_at` and `shipped_at` are flagged; `closed_at` is
    // flagged below, giving three flags.
    for (const char* name : {"created_at", "id_ts", "shipped_at"}) {
        axes.columns.push_back(column(name, "timestamp"));
        axes.columns.back().time_dimension = std::string_view(name) != "id_ts";
    }
    axes.columns.push_back(column("closed_at", "date"));
    axes.columns.back().time_dimension = true;
    Model padded = model("t");
    // `id ` with a trailing space beside the base model's `id`.
    padded.columns.push_back(column("id "));

    std::vector<Case> cases;
    // Per column, the duplicate check runs before the type check: the second `amount` yields its
    // duplicate line, then its type line. `Amount` is no duplicate, since names are compared as
    // written, and the blank type is quoted with its spaces.
    cases.push_back({"duplicate with a bad type, and type text shown as written",
                     project({{"m.yml", std::move(duplicate)}}),
                     {"m.yml: column `amount`: unknown column type `money`" + kTypeList,
                      "m.yml: duplicate column `amount`",
                      "m.yml: column `amount`: unknown column type `money`" + kTypeList,
                      "m.yml: column `blank`: unknown column type `  `" + kTypeList}});
    // One issue lists every flagged column in declaration order, skipping the unflagged `id_ts`.
    cases.push_back({"flagged columns listed in declaration order",
                     project({{"m.yml", std::move(axes)}}),
                     {"m.yml: multiple columns marked time_dimension (created_at, shipped_at, "
                      "closed_at); only one default time axis allowed"}});
    // `id ` and `id` count as two columns.
    cases.push_back({"names are compared as written", project({{"m.yml", std::move(padded)}}), {}});
    run(cases);
}

TEST(Validate, MetricsAndViews) {
    Model m = model("t");
    m.columns.push_back(column("created_at", "timestamp"));
    m.metrics.push_back(metric("revenue"));
    // A duplicate whose expr holds only whitespace yields two issues.
    m.metrics.push_back(metric("revenue", " \t "));
    // `Revenue` differs from `revenue` by case, so only its empty expr is reported.
    m.metrics.push_back(metric("Revenue", "\n"));
    // Per the expectations, the bytes given for `wide` count as empty, while those for
    // `zero_width` below do not.
    m.metrics.push_back(metric("wide", "\xE3\x80\x80\xC2\xA0"));
    m.metrics.push_back(metric("zero_width", "\xE2\x80\x8B"));
    m.metrics.push_back(metric("timed"));
    m.metrics.back().time_dimension = "created_at";
    // This entry yields three issues, in the order duplicate, empty expr, unknown time_dimension.
    m.metrics.push_back(metric("revenue", ""));
    m.metrics.back().time_dimension = "shipped_at";
    m.views.push_back(view("v"));
    // Views follow the same pattern: the duplicate `v` also has an empty body, and `w` is empty.
    m.views.push_back(view("v", "\r\n\t"));
    m.views.push_back(view("w", ""));
    // A view sharing a metric's name draws nothing.
    m.views.push_back(view("revenue"));

    std::vector<Case> cases;
    cases.push_back(
        {"every check runs for every entry",
         project({{"m.yml", std::move(m)}}),
         {"m.yml: duplicate metric `revenue`", "m.yml: metric `revenue` has an empty expr",
          "m.yml: metric `Revenue` has an empty expr", "m.yml: metric `wide` has an empty expr",
          "m.yml: duplicate metric `revenue`", "m.yml: metric `revenue` has an empty expr",
          "m.yml: metric `revenue` references time_dimension `shipped_at` which is "
          "not a column",
          "m.yml: duplicate view `v`", "m.yml: view `v` has an empty sql body",
          "m.yml: view `w` has an empty sql body"}});
    run(cases);
}

TEST(Validate, DeprecatedTablesNeedANote) {
    Model bare = model("old");
    bare.table.status = Status::Deprecated;
    // A note on a column does not stand in for the table's note, so the table is still reported.
    bare.columns.back().deprecated = Deprecation{"not checked", std::nullopt};
    Model noted = model("older");
    noted.table.status = Status::Deprecated;
    // A deprecated table with a note passes.
    noted.table.deprecation = Deprecation{"use new", "new"};
    Model certified = model("fine");
    // Only the Deprecated status asks for a note.
    certified.table.status = Status::Certified;

    std::vector<Case> cases;
    cases.push_back({"only the deprecated table without a note",
                     project({{"a.yml", std::move(bare)},
                              {"b.yml", std::move(noted)},
                              {"c.yml", std::move(certified)}}),
                     {"a.yml: table `old` is deprecated but has no `deprecation` note telling "
                      "agents what to use instead"}});
    run(cases);
}

TEST(Validate, RelationshipsPointAtExistingTablesAndColumns) {
    Model orders = model("orders");
    orders.columns.push_back(column("customer_id"));
    // The aggregate entries give target, cardinality, `on` and `columns` in order. They probe an
    // unknown target without either join field, a known target without either, and one with both.
    orders.relationships = {
        on("nowhere", "id"),
        Relationship{"nowhere_either", Cardinality::ManyToOne, std::nullopt, std::nullopt},
        Relationship{"customers", Cardinality::ManyToOne, std::nullopt, std::nullopt},
        Relationship{"customers", Cardinality::ManyToOne, "id", JoinColumns{"id", "id"}},
        on("customers", "region"),
        on("customers", "missing"),
        via("customers", "customer_id", "customer_key"),
        via("customers", "cust", "id"),
        on("orders", "customer_id"),
        on("customers", " id"),
    };
    Model customers = model("customers");
    customers.columns.push_back(column("region", "string"));

    std::vector<Case> cases;
    // Each relationship gives only the issues of the first check it fails, in the order target,
    // `on`/`columns` shape, columns. So `nowhere_either` reports only its target. `region` fails
    // only locally; `missing` and ` id` fail on both sides, since names are not trimmed.
    // `on("orders", "customer_id")` draws nothing, since `orders` holds that column.
    cases.push_back(
        {"each relationship stops at its first structural problem",
         project({{"customers.yml", std::move(customers)}, {"orders.yml", std::move(orders)}}),
         {"orders.yml: relationship target `nowhere` is not a table in this project",
          "orders.yml: relationship target `nowhere_either` is not a table in this "
          "project",
          "orders.yml: relationship to `customers` needs `on` or `columns`",
          "orders.yml: relationship to `customers` sets both `on` and `columns`; "
          "pick one",
          "orders.yml: relationship to `customers` uses local column `region` which "
          "is not defined",
          "orders.yml: relationship to `customers` uses local column `missing` "
          "which is not defined",
          "orders.yml: relationship to `customers` uses remote column `missing` "
          "which `customers` does not define",
          "orders.yml: relationship to `customers` uses remote column "
          "`customer_key` which `customers` does not define",
          "orders.yml: relationship to `customers` uses local column `cust` which "
          "is not defined",
          "orders.yml: relationship to `customers` uses local column ` id` which "
          "is not defined",
          "orders.yml: relationship to `customers` uses remote column ` id` which "
          "`customers` does not define"}});
    run(cases);
}

TEST(Validate, RelationshipIssuesFollowEveryFirstPassIssue) {
    Model a = model("a");
    // `missing` is in neither `a` nor `b`, so both sides fail.
    a.relationships.push_back(on("b", "missing"));
    a.metrics.push_back(metric("m", " "));
    Model b = model("b");
    b.views.push_back(view("v", ""));
    // `zzz` names no table.
    b.relationships.push_back(on("zzz", "id"));

    std::vector<Case> cases;
    // All first-pass issues of both files precede every relationship issue, and the relationship
    // issues keep file order.
    cases.push_back(
        {"second pass after all models",
         project({{"a.yml", std::move(a)}, {"b.yml", std::move(b)}}),
         {"a.yml: metric `m` has an empty expr", "b.yml: view `v` has an empty sql body",
          "a.yml: relationship to `b` uses local column `missing` which is not "
          "defined",
          "a.yml: relationship to `b` uses remote column `missing` which `b` does "
          "not define",
          "b.yml: relationship target `zzz` is not a table in this project"}});
    Model odd = model("t");
    odd.table.status = Status::Deprecated;
    cases.push_back({"file names show invalid bytes as replacement characters",
                     project({{"models/\xFF.yml", std::move(odd)}}),
                     {"models/\xEF\xBF\xBD.yml: table `t` is deprecated but has no `deprecation` "
                      "note telling agents what to use instead"}});
    run(cases);
}

TEST(Validate, LargeProjectsKeepTheOrderOfAOneByOneCheck) {
    // Enough models for the checks to be shared among threads; every seventh model has
    // findings of both passes, and every eleventh repeats an earlier table name, so findings of
    // neighbouring models meet across the boundaries of any split.
    constexpr int kModels = 1'000;
    std::vector<std::pair<std::string, Model>> models;
    Lines first_pass;
    Lines second_pass;
    for (int i = 0; i < kModels; ++i) {
        const std::string file = "m" + std::to_string(i) + ".yml";
        // Every eleventh model (i % 11 == 10) reuses the previous table name; for example, model
        // 10 names `t9`, so it is a duplicate and `t10` names no table.
        const std::string table =
            i % 11 == 10 ? "t" + std::to_string(i - 1) : "t" + std::to_string(i);
        Model m = model(table);
        // Even indices get the unknown type `text`, odd ones `int64`.
        m.columns.push_back(column("x", i % 2 ? "int64" : "text"));
        // A second `id` beside the base model's, so every model gives a duplicate-column line.
        m.columns.push_back(column("id"));
        // Each model points at the next table, wrapping from model 999 to `t0`.
        m.relationships.push_back(on("t" + std::to_string((i + 1) % kModels), "id"));
        // Within a model, the first-pass lines come as duplicate table, then column `x`'s type,
        // then the duplicate `id`, following column declaration order.
        if (i % 11 == 10) first_pass.push_back(file + ": duplicate table name `" + table + "`");
        if (i % 2 == 0) {
            first_pass.push_back(file + ": column `x`: unknown column type `text`" + kTypeList);
        }
        first_pass.push_back(file + ": duplicate column `id`");
        // A table repeating a name is never the first of it, so t10, t21, ... name no model.
        const int next = (i + 1) % kModels;
        // For example, model 9 points at `t10`, which is missing.
        if (next % 11 == 10) {
            second_pass.push_back(file + ": relationship target `t" + std::to_string(next) +
                                  "` is not a table in this project");
        }
        // The `nowhere` relationship follows the first one, so its line comes second for that
        // model.
        if (i % 7 == 0) {
            m.relationships.push_back(on("nowhere", "id"));
            second_pass.push_back(file +
                                  ": relationship target `nowhere` is not a table in this project");
        }
        models.emplace_back(file, std::move(m));
    }
    // All first-pass lines of every model, then all second-pass lines.
    Lines expected = first_pass;
    expected.insert(expected.end(), second_pass.begin(), second_pass.end());
    const Lines actual = displayed(validate(project(std::move(models))));
    // ASSERT on each index stops at the first out-of-order finding and names its index; the sizes
    // are compared afterwards, so a missing or extra tail is caught too.
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
        ASSERT_EQ(actual[i], expected[i]) << "finding " << i;
    }
    EXPECT_EQ(actual.size(), expected.size());
}

TEST(IssueForms, DisplayAndJson) {
    // The third field is left empty.
    const std::vector<Issue> issues = {{"models/a.yml", "duplicate metric `m`", {}},
                                       {"b.yml", "x: y", {}}};
    EXPECT_EQ(issues[0].display(), "models/a.yml: duplicate metric `m`");
    // A message holding `: ` is printed unchanged after the file and one `: `.
    EXPECT_EQ(issues[1].display(), "b.yml: x: y");
    // The JSON is an array of objects with `file` then `message`, in input order, and the empty
    // third field adds no key.
    EXPECT_EQ(issues_to_json(issues).dump(),
              R"([{"file":"models/a.yml","message":"duplicate metric `m`"},)"
              R"({"file":"b.yml","message":"x: y"}])");
    // An empty list gives an empty JSON array.
    EXPECT_EQ(issues_to_json({}).dump(), "[]");
}

}  // namespace
}  // namespace tarvix
