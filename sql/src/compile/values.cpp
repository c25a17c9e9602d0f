/*
 * Writes the statement that lists one dimension's distinct values with their row counts.
 * compile_values resolves the dimension, finds its model and rejects a LIKE pattern holding NUL.
 * It then builds the SELECT text piece by piece, following the dialect's StatementShape for limit
 * placement, national literals and grouping. Finally it fills Compiled with two columns, the
 * dimension with its declared type and a count, and lists only the dimension's model as read.
 */
#include "sql/src/compile/values.hpp"

#include <string_view>
#include <vector>

#include "sql/src/expr/printer.hpp"
#include "sql/src/plan/dimensions.hpp"
#include "sql/src/plan/metrics.hpp"
#include "sql/src/plan/plan_query.hpp"
#include "sql/src/plan/reachable.hpp"
#include "sql/src/relation.hpp"

namespace tarvix::sql {

std::expected<Compiled, QueryError> compile_values(const Project& project,
                                                   const ProjectIndex& index,
                                                   const ValuesQuery& query, Dialect dialect,
                                                   std::string_view files_under) {
    auto dimension = resolve_dimension(project, index, query.dimension, true);
    if (!dimension) return std::unexpected(std::move(dimension.error()));
    const Model* model = index.find_model(dimension->table);
    // A resolved table with no model in the index is reported as an unknown dimension under the
    // name as asked.
    if (model == nullptr)
        return std::unexpected(QueryError{query_errors::UnknownDimension{query.dimension, {}}});
    // The pattern is checked before any SQL is written, so a NUL never reaches the literal.
    if (query.like && query.like->find('\0') != std::string::npos) {
        return std::unexpected(
            QueryError::bad_expression(*query.like, "a LIKE pattern cannot hold a NUL character"));
    }

    const StatementShape& shape = dialect_info(dialect).statement;
    const std::string column =
        quote(dialect, dimension->table) + "." + quote(dialect, dimension->column);
    const std::string limit = std::to_string(query.limit);

    std::string sql = "SELECT";
    // Where the shape sets top_limit the limit follows SELECT, and otherwise a LIMIT clause closes
    // the statement. With limit 100, SQL Server starts "SELECT TOP (100)" and DuckDB ends "LIMIT
    // 100".
    if (shape.top_limit) sql += " TOP (" + limit + ")";
    sql += "\n  " + column + " AS " + quote(dialect, dimension->column);
    sql += ",\n  COUNT(*) AS " + quote(dialect, "count");
    sql += "\nFROM " + render_relation(*model, dialect, {}, files_under);
    if (query.like) {
        sql += "\nWHERE " + column + " LIKE ";
        // Only the SQL Server row sets national_text, which gives the pattern as an N'...'
        // literal.
        if (shape.national_text) sql += 'N';
        append_string_literal(sql, *query.like, dialect);
    }
    sql += "\nGROUP BY ";
    // Dialects whose shape sets group_by_expressions repeat the column expression; the rest group
    // by position 1, the dimension column.
    sql += shape.group_by_expressions ? column : std::string("1");
    // Ordered by expressions, not output names: the column may itself be called `count`.
    sql +=
        "\nORDER BY COUNT(*) DESC, CASE WHEN " + column + " IS NULL THEN 1 ELSE 0 END, " + column;
    if (!shape.top_limit) sql += "\nLIMIT " + limit;

    // `type` stays empty when the model declares no column of that name.
    std::string_view type;
    for (const Column& declared : model->columns) {
        if (declared.name == dimension->column) {
            type = declared.type;
            break;
        }
    }
    Compiled compiled;
    compiled.sql = std::move(sql);
    compiled.columns.push_back({std::string(dimension->column),
                                ColumnKind::Dimension,
                                dimension->table,
                                dimension->column,
                                {},
                                std::nullopt,
                                type});
    // The count column names the dimension's table but carries no column and no type.
    compiled.columns.push_back(
        {"count", ColumnKind::Count, dimension->table, {}, {}, std::nullopt, {}});
    compiled.tables.push_back(model);
    return compiled;
}

}  // namespace tarvix::sql
