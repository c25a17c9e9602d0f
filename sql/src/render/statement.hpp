#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/model/model.hpp"
#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"
#include "core/src/yaml/read_error.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/plan/json_text.hpp"
#include "sql/src/plan/query.hpp"
#include "sql/src/plan/resolve.hpp"
#include "sql/src/query_error.hpp"

namespace tarvix::sql {

// The table expression of `model` in FROM and LEFT JOIN: a table function over a file location
// where the dialect reads files that way, otherwise the (schema-qualified) relation, aliased to
// the table name when the relation is named differently.
std::string render_relation(const Model& model, Dialect dialect);

// What an output column is.
enum class ColumnKind : std::uint8_t { TimeBucket, Dimension, Metric, Count };

// One output column of a compiled statement, in output order. Views point into the project.
struct OutputColumn {
    std::string name;
    ColumnKind kind = ColumnKind::Metric;
    std::string_view table;   // the base table of a bucket or metric, the dimension's table
    std::string_view column;  // bucket, dimension, and a metric's time axis where it has one
    // The metric (or the query's definition, which the query owns: so held here); empty otherwise.
    std::string metric;
    std::optional<TimeGrain> grain;  // bucket only
    std::string_view type;           // the declared column type; empty where there is none
};

// A statement with what it returns and what it reads.
struct Compiled {
    std::string sql;
    std::vector<OutputColumn> columns;
    std::vector<const Model*> tables;  // every table read, in order of first mention
};

// Plans `query` with the options and writes one SELECT statement for the dialect, or the first
// QueryError. With every option off this is generate_sql.
std::expected<Compiled, QueryError> compile(const Project& project, const Query& query,
                                            Dialect dialect, const PlanOptions& options);

// The same, with the project's index built beforehand (a warm project builds it once per
// state); `index` must be that of `project`.
std::expected<Compiled, QueryError> compile(const Project& project, const ProjectIndex& index,
                                            const Query& query, Dialect dialect,
                                            const PlanOptions& options);

// Plans `query` and writes one SELECT statement for the dialect, or the first QueryError.
std::expected<std::string, QueryError> generate_sql(const Project& project, const Query& query,
                                                    Dialect dialect);

// The same, with the project's index built beforehand (a warm project builds it once per
// state); `index` must be that of `project`.
std::expected<std::string, QueryError> generate_sql(const Project& project,
                                                    const ProjectIndex& index, const Query& query,
                                                    Dialect dialect);

// Every way the text entry can fail: the query text is not strict JSON, the JSON is not a
// Query, or planning and rendering refuse it.
using GenerateFailure = std::variant<JsonSyntaxError, ReadError, QueryError>;

// compile for a query given as JSON text; the query members follow the options.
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
