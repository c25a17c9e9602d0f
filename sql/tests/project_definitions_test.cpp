// The project's definitions: read by the query's definition reader, checked at their places,
// and named by compile_query's queries as metrics.
#include "sql/src/plan/project_definitions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/model/project_index.hpp"
#include "plan_fixture.hpp"
#include "sql/src/check/definition_checks.hpp"
#include "sql/src/compile/compile.hpp"

namespace tarvix::sql {
namespace {

using testing::make_project;
using testing::ModelBuilder;

// Two models whose metrics the definitions below name: orders carries revenue and order_count,
// refunds carries refund_total, and both have an amount column.
Project shop() {
    return make_project({ModelBuilder("orders")
                             .columns({"id", "amount", "customer_id"})
                             .metric("revenue", "SUM(amount)")
                             .metric("order_count", "COUNT(*)"),
                         ModelBuilder("refunds")
                             .columns({"id", "order_id", "amount"})
                             .metric("refund_total", "SUM(amount)")});
}

// Reads a definitions YAML. A read failure fails the current test and yields an empty
// DefinitionsFile, so the caller can go on.
DefinitionsFile file_of(const std::string& yaml) {
    auto read = read_definitions(yaml);
    EXPECT_TRUE(read) << read.error().message;
    return read ? std::move(*read) : DefinitionsFile{};
}

// Runs the definition checks against shop() for DuckDb. Each finding is rendered as line:column,
// rule and message, one per line, so a case compares all findings, in the order they come, as one
// string.
std::string findings_of(const std::string& yaml) {
    const Project project = shop();
    const ProjectIndex index(project);
    const DefinitionsFile file = file_of(yaml);
    std::string out;
    for (const Finding& f : definition_findings(project, index, file, Dialect::DuckDb)) {
        out += std::to_string(f.span.line) + ":" + std::to_string(f.span.column) + " " + f.rule +
               " " + f.message + "\n";
    }
    return out;
}

// Places are 1-based within the YAML text. In "    expr: revenu / NULLIF(orders.order_cnt, 0)",
// revenu starts at column 11 and orders.order_cnt at 27, while definition names sit at column 3
// after the two-space indent. A circle is reported once, at the definition that closes it, and a
// suggestion is added only when a near name exists.
TEST(DefinitionFindings, EachFaultAtItsPlaceWithItsRule) {
    struct Case {
        const char* name;
        std::string yaml;
        std::string findings;
    };
    const Case cases[] = {
        {"clean",
         "metrics:\n"
         "  aov: {description: d, expr: 'revenue / NULLIF(orders.order_count, 0)'}\n"
         "  net: {description: d, expr: revenue - refund_total}\n"
         "  net_share: {description: d, expr: 'net / NULLIF(aov, 0)', fill_nulls_with: 0}\n",
         ""},
        {"unknown names, suggested, at their word",
         "metrics:\n"
         "  aov:\n"
         "    description: d\n"
         "    expr: revenu / NULLIF(orders.order_cnt, 0)\n",
         "4:11 unknown-metric-reference definition `aov` names `revenu`, which is no metric or "
         "definition; did you mean `revenue`?\n"
         "4:27 unknown-metric-reference definition `aov` names `orders.order_cnt`, which is no "
         "metric or definition\n"},
        {"a circle, once, where it closes",
         "metrics:\n"
         "  a: {description: d, expr: b + revenue}\n"
         "  b: {description: d, expr: c}\n"
         "  c: {description: d, expr: a * 2}\n"
         "  d: {description: d, expr: d}\n",
         "4:3 definition-cycle definitions name each other in a circle: `a` -> `b` -> `c` -> "
         "`a`\n"
         "5:3 definition-cycle definitions name each other in a circle: `d` -> `d`\n"},
        {"shadowing and no description",
         "metrics:\n"
         "  revenue: {description: d, expr: order_count}\n"
         "  bare: {expr: order_count}\n",
         "2:3 definition-shadows-metric definition `revenue` has the name of metric "
         "`orders.revenue`; give it a name of its own\n"
         "3:3 definition-missing-description definition `bare` has no description\n"},
        {"members that do not read, an aggregate, a parse error",
         "metrics:\n"
         "  a: {description: d, exp: revenue}\n"
         "  b: {description: d, expr: revenue, fill_nulls_with: zero}\n"
         "  c: {description: d, expr: SUM(revenue)}\n"
         "  e: {description: d, expr: 'revenue +'}\n",
         "2:3 invalid-definition definition `a`: unknown field `exp`, expected one of `expr`, "
         "`fill_nulls_with`, `metric`, `offset`, `window`, `to_grain`, `cumulative`, `max`, `min`\n"
         "3:3 invalid-definition definition `b`: invalid type: string \"zero\", expected a "
         "number\n"
         "4:29 invalid-definition definition `c` calls an aggregate; name the metrics, whose "
         "values are aggregated already\n"},
    };
    for (const Case& c : cases) {
        const std::string found = findings_of(c.yaml);
        // In this case the three listed findings must come first, in order. The unparsable `e` is
        // placed at 5:29, the opening quote of its expression.
        if (std::string(c.name).starts_with("members")) {
            // The parse error's wording belongs to the parser; only its rule and place are ours.
            ASSERT_TRUE(found.starts_with(c.findings)) << c.name << "\n" << found;
            EXPECT_NE(
                found.find("5:29 invalid-definition definition `e` expression does not parse"),
                std::string::npos)
                << found;
            continue;
        }
        EXPECT_EQ(found, c.findings) << c.name;
    }
}

// Definitions split into readable ones, kept in file order, and broken ones, each with a file,
// line and column. A fault spreads along reads: over_over reads over_listed, which reads listed,
// and last_year reads unfinished through its metric field. All three are broken though their own
// text reads.
TEST(ProjectDefinitions, ReadByTheQueryReaderOrBrokenWithTheirPlace) {
    const DefinitionsFile file = file_of(
        "metrics:\n"
        "  aov: {description: d, expr: revenue / order_count, fill_nulls_with: 0}\n"
        "  listed: {expr: [revenue]}\n"
        "  unfinished: {expr: 'revenue +'}\n"
        "  over_listed: {expr: 'listed * 2'}\n"
        "  over_over: {expr: 'over_listed + aov'}\n"
        "  last_year: {metric: unfinished, offset: 1 year}\n"
        "  net: {expr: revenue - refund_total}\n");
    const ProjectDefinitions read = read_project_definitions(file);
    ASSERT_EQ(read.readable.size(), 2u);
    // fill_nulls_with is kept as its YAML text, here "0".
    EXPECT_EQ(read.readable[0], (Definition{"aov", "revenue / order_count", "0", std::nullopt}));
    EXPECT_EQ(read.readable[1].name, "net");
    // Each broken one at the place of its fault: the name, or the expression that does not parse.
    struct Case {
        const char* name;
        std::uint32_t line, column;
        std::string problem_start;
    };
    // unfinished is placed at column 22, the opening quote of its expression; the others point at
    // their own names, at column 3.
    const Case cases[] = {
        {"listed", 3, 3, "invalid type: sequence, expected a string"},
        {"unfinished", 4, 22, "its expression `revenue +` failed to parse: sql parser error: "},
        {"over_listed", 5, 3, "it reads definition `listed`, which cannot be queried"},
        {"over_over", 6, 3, "it reads definition `over_listed`, which cannot be queried"},
        {"last_year", 7, 3, "it reads definition `unfinished`, which cannot be queried"},
    };
    // Five broken plus two readable covers all seven entries, so no definition goes missing from
    // both lists.
    ASSERT_EQ(read.broken.size(), std::size(cases));
    for (const Case& c : cases) {
        const auto* broken = read.find_broken(c.name);
        ASSERT_NE(broken, nullptr) << c.name;
        EXPECT_EQ(broken->file, "metrics.yml") << c.name;
        EXPECT_EQ(broken->line, c.line) << c.name;
        EXPECT_EQ(broken->column, c.column) << c.name;
        EXPECT_TRUE(broken->problem.starts_with(c.problem_start))
            << c.name << ": " << broken->problem;
    }
}

TEST(ProjectDefinitions, ABrokenOneFailsOnlyTheQueriesThatNameIt) {
    const Project project = shop();
    const ProjectIndex index(project);
    const ProjectDefinitions definitions = read_project_definitions(
        file_of("metrics:\n"
                "  aov: {description: d, expr: 'revenue / NULLIF(order_count, 0)'}\n"
                "  listed: {expr: [revenue]}\n"
                "  over_listed: {expr: 'listed * 2'}\n"));
    // Compiles with extended options and only the readable definitions. Success returns the SQL; a
    // QueryError goes through refusal_naming_definitions to JSON; any other error kind yields "not
    // a query". A broken definition is absent from readable, so the cases expect its refusal, with
    // file and place, rather than an unknown-metric one.
    const auto answer = [&](const std::string& query) -> std::string {
        auto compiled = compile_from_json(project, index, query, Dialect::DuckDb,
                                          PlanOptions::extended(), definitions.readable);
        if (compiled) return compiled->sql;
        const auto* refused = std::get_if<QueryError>(&compiled.error());
        if (refused == nullptr) return "not a query";
        return refusal_naming_definitions(*refused, definitions).to_json();
    };
    const std::string listed =
        R"({"code":"invalid_definition","name":"listed","problem":"invalid type: sequence, )"
        R"(expected a string","file":"metrics.yml","line":3,"column":3})";
    const std::string over_listed =
        R"({"code":"invalid_definition","name":"over_listed","problem":"it reads definition )"
        R"(`listed`, which cannot be queried","file":"metrics.yml","line":4,"column":3})";
    struct Case {
        const char* name;
        std::string query;
        std::string refusal;  // empty: answered
    };
    // A having clause, a query's own define and a cumulative definition over a grain all reach the
    // broken name. Each gets the same refusal as naming it directly, and a refusal for a
    // definition that reads listed names that definition.
    const Case cases[] = {
        {"a model metric", R"({"metrics": ["revenue"]})", ""},
        {"a definition that reads", R"({"metrics": ["aov"]})", ""},
        {"the broken one", R"({"metrics": ["revenue", "listed"]})", listed},
        {"one that reads it", R"({"metrics": ["over_listed"]})", over_listed},
        {"in having", R"({"metrics": ["revenue"], "having": ["listed > 1"]})", listed},
        {"in the query's own definition",
         R"({"metrics": ["x"], "define": {"x": {"expr": "listed + 1"}}})", listed},
        {"over time",
         R"({"metrics": ["p"], "grain": "month", "define": {"p": {"metric": "listed", "cumulative": true}}})",
         listed},
        // The query's own definition of the name stands in for the broken one.
        {"shadowed by the query",
         R"({"metrics": ["listed"], "define": {"listed": {"expr": "revenue"}}})", ""},
        {"an unknown name stays unknown", R"({"metrics": ["lsted"]})",
         R"({"code":"unknown_metric","name":"lsted","suggestions":[]})"},
    };
    // A query that compiles is recognised only by its SQL starting with SELECT.
    for (const Case& c : cases) {
        const std::string got = answer(c.query);
        if (c.refusal.empty()) {
            EXPECT_TRUE(got.starts_with("SELECT")) << c.name << ": " << got;
        } else {
            EXPECT_EQ(got, c.refusal) << c.name;
        }
    }
}

// When the file itself does not read, unread holds one InvalidDefinition with an empty name.
// refusal_naming_definitions turns an unknown metric into that error, filled in with the metric's
// name, and passes other refusals, such as an unknown dimension, through unchanged. With nothing
// unread, an unknown metric stays as it is.
TEST(ProjectDefinitions, AFileThatDoesNotReadFailsOnlyNamesNoModelDeclares) {
    ProjectDefinitions unread;
    unread.unread = query_errors::InvalidDefinition{
        "", "it may be defined in metrics.yml, which does not read: x", "metrics.yml", 2, 5};
    const QueryError unknown{query_errors::UnknownMetric{"aov", {}}};
    EXPECT_EQ(refusal_naming_definitions(unknown, unread),
              (QueryError{query_errors::InvalidDefinition{
                  "aov", "it may be defined in metrics.yml, which does not read: x", "metrics.yml",
                  2, 5}}));
    const QueryError other{query_errors::UnknownDimension{"regon", {}}};
    EXPECT_EQ(refusal_naming_definitions(other, unread), other);
    EXPECT_EQ(refusal_naming_definitions(unknown, ProjectDefinitions{}), unknown);
}

// Project definitions must compile exactly like the same definition written in the query's own
// define with no project definitions.
TEST(ProjectDefinitions, AQueryNamesThemAndItsOwnDefinitionStandsInForOne) {
    const Project project = shop();
    const ProjectIndex index(project);
    // revenue is named like the orders metric, so a query for revenue must give the same SQL with
    // or without this list.
    const std::vector<Definition> definitions{
        {"aov", "revenue / NULLIF(order_count, 0)", std::nullopt, std::nullopt},
        {"net", "revenue - refund_total", std::nullopt, std::nullopt},
        {"revenue", "order_count", std::nullopt, std::nullopt},  // named as a metric: left out
    };
    const auto sql_of = [&](const std::string& query, std::span<const Definition> project_defs) {
        auto compiled = compile_from_json(project, index, query, Dialect::DuckDb,
                                          PlanOptions::extended(), project_defs);
        if (!compiled) return std::string("refused");
        return compiled->sql;
    };
    // The reference SQL comes from the same aov expression written inline, with an empty project
    // list.
    const std::string project_aov = sql_of(R"j({"metrics": ["aov"]})j", definitions);
    EXPECT_EQ(
        project_aov,
        sql_of(
            R"j({"metrics": ["aov"], "define": {"aov": {"expr": "revenue / NULLIF(order_count, 0)"}}})j",
            {}));
    // A query's definition of the name is the one its query reads.
    EXPECT_EQ(sql_of(R"j({"metrics": ["aov"], "define": {"aov": {"expr": "order_count"}}})j",
                     definitions),
              sql_of(R"j({"metrics": ["aov"], "define": {"aov": {"expr": "order_count"}}})j", {}));
    // A project definition named as a model metric does not take the metric's name over.
    EXPECT_EQ(sql_of(R"j({"metrics": ["revenue"]})j", definitions),
              sql_of(R"j({"metrics": ["revenue"]})j", {}));
    // Across tables and in `having`.
    EXPECT_NE(sql_of(R"j({"metrics": ["net"], "having": ["aov > 1"]})j", definitions), "refused");
    // generate_sql's door never sees them.
    auto basic = compile_from_json(project, index, R"j({"metrics": ["aov"]})j", Dialect::DuckDb,
                                   PlanOptions{}, definitions);
    // With default PlanOptions instead of extended, the same query for aov is refused even though
    // aov is in the list passed.
    EXPECT_FALSE(basic);
}

}  // namespace
}  // namespace tarvix::sql
