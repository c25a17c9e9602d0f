// The front door from a query to one SELECT statement: reading the query, planning it (every
// refusal met there) and writing the finished plan. The module's functions, the warm project
// and placed queries all come through here.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"
#include "core/src/yaml/read_error.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/plan/plan.hpp"
#include "sql/src/query_error.hpp"
#include "sql/src/read/json_text.hpp"
#include "sql/src/read/query.hpp"

namespace tarvix::sql {

// A statement with what it returns and what it reads.
struct Compiled {
    std::string sql;
    std::vector<OutputColumn> columns;
    std::vector<const Model*> tables;      // every table read, in order of first mention
    std::vector<FilterRoad> filter_roads;  // checked filters, as the first part reads them
};

// Plans `query` by the rules and writes one SELECT statement for the dialect, or the first
// QueryError; `index` must be that of `project` (a warm project builds it once per state). Under
// the basic rules this is generate_sql.
std::expected<Compiled, QueryError> compile(const Project& project, const ProjectIndex& index,
                                            const Query& query, Dialect dialect,
                                            const PlanOptions& options);

// Every way the text entry can fail: the query text is not strict JSON, the JSON is not a
// Query, or planning refuses it.
using GenerateFailure = std::variant<JsonSyntaxError, ReadError, QueryError>;

// compile for a query given as JSON text; the query members follow the rules.
std::expected<Compiled, GenerateFailure> compile_from_json(const Project& project,
                                                           std::string_view query_json,
                                                           Dialect dialect,
                                                           const PlanOptions& options);

// compile_from_json with the project's index built beforehand. With `definitions` (the
// project's own) the query may name those as it names its own definitions.
std::expected<Compiled, GenerateFailure> compile_from_json(
    const Project& project, const ProjectIndex& index, std::string_view query_json, Dialect dialect,
    const PlanOptions& options, std::span<const Definition> definitions = {});

// compile for a query given as a JSON value (what the strict reader gives for its text).
std::expected<Compiled, GenerateFailure> compile_from_value(
    const Project& project, const ProjectIndex& index, const nlohmann::json& query, Dialect dialect,
    const PlanOptions& options, std::span<const Definition> definitions = {});

// generate_sql for a query given as JSON text: strict reading, then the Query, then the SQL.
std::expected<std::string, GenerateFailure> generate_sql_from_json(const Project& project,
                                                                   std::string_view query_json,
                                                                   Dialect dialect);

// generate_sql_from_json with the project's index built beforehand.
std::expected<std::string, GenerateFailure> generate_sql_from_json(const Project& project,
                                                                   const ProjectIndex& index,
                                                                   std::string_view query_json,
                                                                   Dialect dialect);

}  // namespace tarvix::sql
