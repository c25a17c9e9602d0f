/*
 * Turns a query into one SELECT statement with its output columns and the tables it reads. JSON
 * text is parsed strictly by compile_from_json, read into a Query by compile_from_value (extended
 * members and project definitions under extended rules), planned by compile and rendered by
 * written. Each stage's failure is wrapped in its own alternative of GenerateFailure.
 * generate_sql_from_json is this same path under default PlanOptions, keeping only the SQL. The
 * overloads that take no index build a ProjectIndex on every call.
 */
#include "sql/src/compile/compile.hpp"

#include <utility>

#include "sql/src/plan/plan_query.hpp"
#include "sql/src/plan/project_definitions.hpp"
#include "sql/src/render/statement.hpp"

namespace tarvix::sql {
namespace {

using Fail = std::unexpected<QueryError>;

// Whether generate_sql answers `query`: it holds only generate_sql's members and is planned
// under the basic rules.
bool generate_sql_answers(const Project& project, const ProjectIndex& index, const Query& query,
                          Dialect dialect) {
    // Queries with a time_range, having or define use members generate_sql does not have, so they
    // get false without planning. Any other query is planned again under default PlanOptions, and
    // this returns whether that plan succeeds.
    if (query.time_range || !query.having.empty() || !query.define.empty()) return false;
    return plan_query(project, index, query, PlanOptions{}, dialect).has_value();
}

// render_statement is given the whole plan, so it runs before the columns, tables and filter roads
// are moved out of it.
Compiled written(Plan&& plan, const Query& query, Dialect dialect, const PlanOptions& options) {
    Compiled compiled;
    compiled.sql = render_statement(plan, query, dialect, options);
    compiled.columns = std::move(plan.columns);
    compiled.tables = std::move(plan.tables);
    compiled.filter_roads = std::move(plan.filter_roads);
    return compiled;
}

}  // namespace

std::expected<Compiled, QueryError> compile(const Project& project, const ProjectIndex& index,
                                            const Query& query, Dialect dialect,
                                            const PlanOptions& options) {
    // When the rules do not refuse ambiguous roads, the query is planned once with the options as
    // given, and any planning error is returned unchanged.
    if (!options.refuses_ambiguous_roads()) {
        auto plan = plan_query(project, index, query, options, dialect);
        if (!plan) return Fail(std::move(plan.error()));
        return written(std::move(*plan), query, dialect, options);
    }
    // Planned once along the first road found, noting the first table several shortest roads
    // reach: where generate_sql answers the query, this door answers as it does (and says in
    // `columns` which road that is); elsewhere that table is refused as ambiguous_road, the
    // first refusal the query meets.
    std::optional<QueryError> ambiguity;
    // This is a copy, so the caller's options are untouched. The copy tells plan_query to follow
    // the first road it finds and to record the first ambiguous table in the local `ambiguity`.
    PlanOptions first_found = options;
    first_found.first_road_found = true;
    first_found.first_ambiguity = &ambiguity;
    auto plan = plan_query(project, index, query, first_found, dialect);
    // A recorded ambiguity takes precedence over the plan's own error. It is dropped only when
    // generate_sql would answer the query, and the second planning inside generate_sql_answers
    // runs only when an ambiguity was recorded.
    if (ambiguity && !generate_sql_answers(project, index, query, dialect)) {
        return Fail(std::move(*ambiguity));
    }
    if (!plan) return Fail(std::move(plan.error()));
    // The statement is written under the caller's options, not the first-road copy.
    return written(std::move(*plan), query, dialect, options);
}

std::expected<Compiled, GenerateFailure> compile_from_json(const Project& project,
                                                           std::string_view query_json,
                                                           Dialect dialect,
                                                           const PlanOptions& options) {
    // The index is built for each call; callers compiling many queries against one project pass
    // theirs to the overload below.
    const ProjectIndex index(project);
    return compile_from_json(project, index, query_json, dialect, options);
}

std::expected<Compiled, GenerateFailure> compile_from_json(
    const Project& project, const ProjectIndex& index, std::string_view query_json, Dialect dialect,
    const PlanOptions& options, std::span<const Definition> definitions) {
    auto value = parse_json_text(query_json);
    // A syntax error in the text becomes the JsonSyntaxError alternative before any query reading
    // happens.
    if (!value) return std::unexpected(GenerateFailure(std::move(value.error())));
    return compile_from_value(project, index, *value, dialect, options, definitions);
}

std::expected<Compiled, GenerateFailure> compile_from_value(
    const Project& project, const ProjectIndex& index, const nlohmann::json& value, Dialect dialect,
    const PlanOptions& options, std::span<const Definition> definitions) {
    const bool extended = options.is_extended();
    // Which members the reader accepts follows options.is_extended(); under the basic rules the
    // extended members are not read.
    auto query = read_query(value, extended ? QueryMembers::Extended : QueryMembers::Basic);
    if (!query) return std::unexpected(GenerateFailure(std::move(query.error())));
    // Project definitions are added only under extended rules, so a basic query never sees
    // `definitions`.
    if (extended) add_project_definitions(*query, definitions, index);
    auto compiled = compile(project, index, *query, dialect, options);
    if (!compiled) return std::unexpected(GenerateFailure(std::move(compiled.error())));
    return std::move(*compiled);
}

std::expected<std::string, GenerateFailure> generate_sql_from_json(const Project& project,
                                                                   std::string_view query_json,
                                                                   Dialect dialect) {
    const ProjectIndex index(project);
    return generate_sql_from_json(project, index, query_json, dialect);
}

std::expected<std::string, GenerateFailure> generate_sql_from_json(const Project& project,
                                                                   const ProjectIndex& index,
                                                                   std::string_view query_json,
                                                                   Dialect dialect) {
    // Default PlanOptions are the basic rules, under which compile is generate_sql.
    auto compiled = compile_from_json(project, index, query_json, dialect, PlanOptions{});
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    // Only the statement text is kept; the columns and tables of Compiled are dropped.
    return std::move(compiled->sql);
}

}  // namespace tarvix::sql
