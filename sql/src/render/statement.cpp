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
    const std::size_t group_count =
        (plan.names.bucket.empty() ? 0 : 1) + plan.names.dimensions.size();
    if (!plan.order.empty()) {
        std::vector<std::string> terms;
        terms.reserve(plan.order.size());
        for (const SortKey& key : plan.order) {
            terms.push_back(quote(dialect, key.column) + (key.desc ? " DESC" : ""));
        }
        sql += "\nORDER BY " + joined(terms, ", ");
    } else if (group_count > 0) {
        sql += "\nORDER BY " + positions(group_count);
    }
    if (query.limit && !dialect_info(dialect).statement.top_limit) {
        sql += "\nLIMIT " + std::to_string(*query.limit);
    }
    return sql;
}

}  // namespace

std::string render_statement(const Plan& plan, const Query& query, Dialect dialect,
                             const PlanOptions& options) {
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
