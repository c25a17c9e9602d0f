// Date parts and the grains finer than an hour, as compile_query reads and writes them.
#include <gtest/gtest.h>

#include <string>

#include "plan_fixture.hpp"
#include "sql/src/compile/compile.hpp"

namespace tarvix::sql {
namespace {

using testing::failure_text;
using testing::make_project;
using testing::ModelBuilder;

// events.at is a timestamp, events.day a date, events.note text.
Project events() {
    // Builds the one project every test here uses: a single events model whose event_count metric
    // has no grain restriction, while monthly is declared with TimeGrain::Month only, which is why
    // a day-level query of it is refused further down.
    Model model = ModelBuilder("events")
                      .columns({"id", "note"})
                      .column("at", true)
                      .column("day")
                      .metric("event_count", "COUNT(*)")
                      .metric("monthly", "COUNT(*)", {}, {TimeGrain::Month});
    // Types are set on the built model before it goes into the project; the cases depend on at
    // being a timestamp (sub-day grains and parts allowed), on day being a date (refused below
    // day), and on note not being either, so it is reported with type string.
    for (Column& column : model.columns) {
        if (column.name == "at") column.type = "timestamp";
        if (column.name == "day") column.type = "date";
    }
    return make_project({model});
}

// Runs the extended planner, the one that accepts column:part dimensions and minute or second
// grains, and flattens success and failure into one string: the SQL text, or failure_text of the
// error. A case can then search the same text for a SQL fragment or a JSON failure without
// checking which it got.
std::string extended(const Project& project, std::string_view query, Dialect dialect) {
    auto result = compile_from_json(project, query, dialect, PlanOptions::extended());
    return result ? result->sql : failure_text(result.error());
}

TEST(DateParts, EachDialectWritesTheIsoNumbers) {
    const Project project = events();
    struct Case {
        std::string_view part;
        Dialect dialect;
        std::string select;
    };
    // SQL Server's day_of_week counts days from 1900-01-01, a Monday, so a difference of 0 gives 1
    // and 6 gives 7; for an earlier date such as 1899-12-31 the difference is -1, T-SQL's % keeps
    // the sign (-1), +7 gives 6, %7 gives 6, +1 gives 7 (Sunday), which is why the modulo is taken
    // twice.
    const Case cases[] = {
        {"day_of_week", Dialect::DuckDb, R"(isodow("events"."at") AS "at_day_of_week")"},
        {"day_of_week", Dialect::Postgres,
         R"(CAST(EXTRACT(ISODOW FROM "events"."at") AS INTEGER) AS "at_day_of_week")"},
        // Spark's dayofweek starts on Sunday, SQL Server's on the session's DATEFIRST.
        {"day_of_week", Dialect::Databricks, "(weekday(`events`.`at`) + 1) AS `at_day_of_week`"},
        {"day_of_week", Dialect::Snowflake, R"(DAYOFWEEKISO("events"."at") AS "at_day_of_week")"},
        {"day_of_week", Dialect::SqlServer,
         "((DATEDIFF(day, CAST('19000101' AS DATE), [events].[at]) % 7 + 7) % 7 + 1) AS "
         "[at_day_of_week]"},
        {"week_of_year", Dialect::DuckDb, R"(weekofyear("events"."at") AS "at_week_of_year")"},
        {"week_of_year", Dialect::Snowflake, R"(WEEKISO("events"."at") AS "at_week_of_year")"},
        {"week_of_year", Dialect::SqlServer,
         "DATEPART(iso_week, [events].[at]) AS [at_week_of_year]"},
        {"day_of_year", Dialect::Postgres,
         R"(CAST(EXTRACT(DOY FROM "events"."at") AS INTEGER) AS "at_day_of_year")"},
        {"day_of_month", Dialect::Databricks, "dayofmonth(`events`.`at`) AS `at_day_of_month`"},
        {"month_of_year", Dialect::SqlServer,
         "DATEPART(month, [events].[at]) AS [at_month_of_year]"},
        {"quarter_of_year", Dialect::DuckDb, R"(quarter("events"."at") AS "at_quarter_of_year")"},
        {"hour_of_day", Dialect::Snowflake, R"(HOUR("events"."at") AS "at_hour_of_day")"},
        {"minute", Dialect::Postgres, R"(date_trunc('minute', "events"."at") AS "at_minute")"},
        {"second", Dialect::SqlServer, "DATETRUNC(second, [events].[at]) AS [at_second]"},
    };
    // The dimension is written events.at:<part>; find only requires the fragment somewhere in the
    // statement, so surrounding clauses and casts do not matter.
    for (const Case& c : cases) {
        const std::string query = R"({"metrics":["event_count"],"dimensions":["events.at:)" +
                                  std::string(c.part) + R"("]})";
        const std::string sql = extended(project, query, c.dialect);
        EXPECT_NE(sql.find(c.select), std::string::npos) << c.part << "\n" << sql;
    }
    // SQL Server groups by the expression itself.
    const std::string tsql =
        extended(project, R"({"metrics":["event_count"],"dimensions":["at:day_of_week"]})",
                 Dialect::SqlServer);
    // This query names the column without its table, at:day_of_week, so it also checks that a bare
    // column resolves to events.at.
    EXPECT_NE(tsql.find("GROUP BY ((DATEDIFF(day, CAST('19000101' AS DATE), [events].[at])"),
              std::string::npos)
        << tsql;
}

// The grain here is the query's own time axis rather than a column:part dimension; each expected
// string is either a fragment of the statement or the complete failure JSON.
TEST(DateParts, FinerGrainsOfTheQuery) {
    const Project project = events();
    struct Case {
        std::string_view query;
        Dialect dialect;
        std::string expected;  // a piece of the statement, or the whole failure
    };
    // The 5-minute window is expected as DATEADD(minute, -5, ...) around DATEADD(minute, 1, ...);
    // a 30-second window at minute grain is refused, naming second as the grain that would take
    // it; to_grain minute at second grain partitions by the minute truncation of the inner _s._g1
    // column.
    const Case cases[] = {
        {R"({"metrics":["event_count"],"grain":"minute"})", Dialect::DuckDb,
         R"(date_trunc('minute', "events"."at") AS "at_minute")"},
        {R"({"metrics":["event_count"],"grain":"second"})", Dialect::Databricks,
         "date_trunc('second', `events`.`at`) AS `at_second`"},
        // A trailing window in minutes moves the bucket in minutes.
        {R"({"metrics":["w"],"grain":"minute","define":{"w":{"metric":"event_count","window":"5 minutes"}}})",
         Dialect::SqlServer, "DATEADD(minute, -5, DATEADD(minute, 1, "},
        {R"({"metrics":["w"],"grain":"minute","define":{"w":{"metric":"event_count","window":"30 seconds"}}})",
         Dialect::DuckDb,
         R"({"code":"period_finer_than_grain","name":"w","length":"30 seconds","grain":"minute","grains":["second"]})"},
        {R"({"metrics":["w"],"grain":"second","define":{"w":{"metric":"event_count","to_grain":"minute"}}})",
         Dialect::Postgres, R"(PARTITION BY date_trunc('minute', "_s"."_g1"))"},
    };
    // Dialects differ per case, and the query text is printed with the statement on failure to
    // tell the cases apart.
    for (const Case& c : cases) {
        const std::string sql = extended(project, c.query, c.dialect);
        EXPECT_NE(sql.find(c.expected), std::string::npos) << c.query << "\n" << sql;
    }
}

// Every refusal is compiled for DuckDb only; the expected text is the failure JSON, so the test
// checks the code and every reported field, including the order of the valid and suggestions
// lists.
TEST(DateParts, RefusedWhereTheColumnCannotAnswer) {
    const Project project = events();
    struct Case {
        std::string_view query;
        std::string expected;
    };
    // The events.day:minute case matches only a prefix without the opening brace, so only its code
    // and name are checked; the day_of_wek case expects the nearest known part as its single
    // suggestion.
    const Case cases[] = {
        {R"({"metrics":["event_count"],"dimensions":["note:day_of_week"]})",
         R"({"code":"not_a_time_column","name":"note:day_of_week","table":"events","column":"note","type":"string"})"},
        {R"({"metrics":["event_count"],"dimensions":["day:hour_of_day"]})",
         R"({"code":"finer_than_date","name":"day:hour_of_day","table":"events","column":"day","valid":["day","week","month","quarter","year","day_of_week","day_of_month","day_of_year","week_of_year","month_of_year","quarter_of_year"]})"},
        {R"({"metrics":["event_count"],"dimensions":["events.day:minute"]})",
         R"("code":"finer_than_date","name":"events.day:minute")"},
        {R"({"metrics":["event_count"],"dimensions":["at:day_of_wek"]})",
         R"({"code":"unknown_grain","name":"at:day_of_wek","grain":"day_of_wek","suggestions":["day_of_week"]})"},
        // A month-only metric on its own table is read by day of week at days.
        {R"({"metrics":["monthly"],"dimensions":["at:day_of_week"]})",
         R"({"code":"incompatible_grain","metric":"monthly","grain":"day","valid":["month"]})"},
    };
    for (const Case& c : cases) {
        const std::string text = extended(project, c.query, Dialect::DuckDb);
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.query << "\n" << text;
    }
    // The time axis of a query's own grain, declared a date.
    Project dated = events();
    // A copy of the project with at declared a date; a second grain is then refused as
    // finer_than_date under the grain's own name, and its valid list holds only the five
    // truncation grains, without the parts.
    for (Column& column : dated.models[0].model.columns) {
        if (column.name == "at") column.type = "date";
    }
    EXPECT_NE(
        extended(dated, R"({"metrics":["event_count"],"grain":"second"})", Dialect::DuckDb)
            .find(
                R"({"code":"finer_than_date","name":"second","table":"events","column":"at","valid":["day","week","month","quarter","year"]})"),
        std::string::npos);
}

// generate_sql reads the grains model files write, and no `column:part` at all.
TEST(DateParts, TheBasicDoorKeepsItsGrains) {
    // generate_sql_from_json is the basic entry point; it is expected to refuse both sub-hour
    // grains with the message naming hour through year.
    const Project project = events();
    for (std::string_view grain : {"minute", "second"}) {
        const std::string query =
            R"({"metrics":["event_count"],"grain":")" + std::string(grain) + R"("})";
        auto basic = generate_sql_from_json(project, query, Dialect::DuckDb);
        ASSERT_FALSE(basic) << grain;
        EXPECT_NE(failure_text(basic.error())
                      .find("expected one of `hour`, `day`, `week`, `month`, `quarter`, `year`"),
                  std::string::npos)
            << failure_text(basic.error());
    }
    // A column:part dimension is refused there too; only the failure is checked, not its text.
    EXPECT_FALSE(generate_sql_from_json(
        project, R"({"metrics":["event_count"],"dimensions":["at:day_of_week"]})",
        Dialect::DuckDb));
}

}  // namespace
}  // namespace tarvix::sql
