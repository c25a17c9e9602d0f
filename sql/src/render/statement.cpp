/*
 * Writes a finished plan as one SELECT. render_statement sets up the render context and any TOP
 * clause, then lets the combined renderer or the single part's renderer write the body. Last, it
 * appends order_and_limit's ORDER BY and LIMIT.
 */
#include "sql/src/render/statement.hpp"

#include <vector>

#include "sql/src/render/combined.hpp"
#include "sql/src/render/part.hpp"
#include "sql/src/render/sql_text.hpp"

namespace tarvix::sql {
namespace {

// ORDER BY (the sort keys, or the grouped columns by position) and LIMIT of the statement.
std::string order_and_limit(const Plan& plan, const Query& query, Dialect dialect) {
    std::string sql;
    // The bucket counts as one grouped column when it is named: a bucket and two dimensions give
    // ORDER BY 1, 2, 3.
    const std::size_t group_count =
        (plan.names.bucket.empty() ? 0 : 1) + plan.names.dimensions.size();
    if (!plan.order.empty()) {
        std::vector<std::string> terms;
        terms.reserve(plan.order.size());
        for (const SortKey& key : plan.order) {
            const std::string column = quote(dialect, key.column);
            const bool first = key.nulls == NullsOrder::First;
            // Without the clause NULLs sort as the smallest values (SQL Server): a CASE key
            // first only where that is not the placement asked for.
            if (key.nulls && !dialect_info(dialect).statement.nulls_clause && first == key.desc) {
                terms.push_back("CASE WHEN " + column + " IS NULL THEN " + (first ? "0" : "1") +
                                " ELSE " + (first ? "1" : "0") + " END");
            }
            std::string term = column + (key.desc ? " DESC" : "");
            if (key.nulls && dialect_info(dialect).statement.nulls_clause) {
                term += first ? " NULLS FIRST" : " NULLS LAST";
            }
            terms.push_back(std::move(term));
        }
        sql += "\nORDER BY " + joined(terms, ", ");
    } else if (group_count > 0) {
        sql += "\nORDER BY " + positions(group_count);
    }
    // Dialects with TOP carry the limit in the SELECT itself, written by the renderers from `top`.
    if (query.limit && !dialect_info(dialect).statement.top_limit) {
        sql += "\nLIMIT " + std::to_string(*query.limit);
    }
    return sql;
}

}  // namespace

std::string render_statement(const Plan& plan, const Query& query, Dialect dialect,
                             const PlanOptions& options) {
    // The third member is set only when the options are extended and the query has a time range.
    const RenderContext context{
        query, dialect, options.is_extended() && query.time_range.has_value(), options.files_under};
    const std::string top = dialect_info(dialect).statement.top_limit && query.limit
                                ? " TOP (" + std::to_string(*query.limit) + ")"
                                : "";
    std::string sql = plan.combined() ? render_combined(context, plan, top)
                                      : render_part(context, plan.parts.front(), plan.names, top);
    return sql + order_and_limit(plan, query, dialect);
}

}  // namespace tarvix::sql
