/*
 * Renders one part of a plan as a single SELECT. grouping builds the grouped SELECT items and
 * GROUP BY keys, where_terms gathers the WHERE conditions, and render_part puts them together with
 * the metric values, the FROM table, LEFT JOINs and, for an anchored frame, an INNER JOIN to the
 * anchors. With anchors, the grouped columns are read from the anchor alias, and each row is
 * matched to its buckets by dimension and time. Otherwise the query's grain buckets the part's own
 * time column. Any frame replaces the query's time_range conditions.
 */
#include "sql/src/render/part.hpp"

#include <vector>

#include "sql/src/expr/printer.hpp"
#include "sql/src/relation.hpp"
#include "sql/src/render/sql_text.hpp"

namespace tarvix::sql {
namespace {

// A dimension's column as the part reads it, bucketed where it has a grain, its integer where
// it names a date part.
std::string dimension_column(const ResolvedDimension& dimension, Dialect dialect) {
    std::string column = column_ref(
        dialect, dimension.alias.empty() ? dimension.table : dimension.alias, dimension.column);
    // The grain is applied before the date part, so a dimension with both takes the date part of
    // the bucketed value.
    if (dimension.grain) column = time_bucket(*dimension.grain, column, dialect);
    if (dimension.part) column = date_part_value(*dimension.part, column, dialect);
    return column;
}

// The SELECT items and GROUP BY keys of the grouped columns, and the conditions matching a row
// to its anchoring buckets where the frame has them.
struct Grouping {
    std::vector<std::string> items;
    std::vector<std::string> keys;
    std::vector<std::string> anchor_terms;
};

Grouping grouping(const RenderContext& context, const QueryPlan& part, const OutputNames& names,
                  const std::string& time_column, const PartFrame* frame) {
    const Dialect dialect = context.dialect;
    Grouping out;
    // Here the outputs are the anchor bucket's columns, not the row's own, so one row can count
    // toward several buckets.
    if (frame != nullptr && !frame->anchors.empty()) {
        std::vector<std::string> own;
        if (!names.bucket.empty()) own.push_back(names.bucket);
        own.insert(own.end(), names.dimensions.begin(), names.dimensions.end());
        for (const std::string& name : own) {
            const std::string column = frame->anchor + "." + quote(dialect, name);
            out.items.push_back(column + " AS " + quote(dialect, name));
            out.keys.push_back(column);
        }
        // names.dimensions is indexed in step with part.dimensions, so it must have at least as
        // many entries.
        for (std::size_t i = 0; i < part.dimensions.size(); ++i) {
            // A null-safe comparison lets rows with a NULL dimension still match an anchor whose
            // dimension is NULL.
            out.anchor_terms.push_back(
                null_safe_equal(dialect, dimension_column(part.dimensions[i], dialect),
                                frame->anchor + "." + quote(dialect, names.dimensions[i])));
        }
        // The window is half-open, [lo, hi). It may have no lower bound, but it always has an
        // upper bound.
        if (frame->bounds.lo) out.anchor_terms.push_back(time_column + " >= " + *frame->bounds.lo);
        out.anchor_terms.push_back(time_column + " < " + frame->bounds.hi);
        // The early return means context.query.grain is never read for anchored parts.
        return out;
    }
    if (!names.bucket.empty()) {
        // A non-empty bucket name implies the query has a grain, because it is dereferenced
        // without a check.
        std::string bucket = time_bucket(*context.query.grain, time_column, dialect);
        if (names.cast_bucket) bucket = cast_to_timestamp(bucket, dialect);
        out.items.push_back(bucket + " AS " + quote(dialect, names.bucket));
        out.keys.push_back(bucket);
    }
    for (std::size_t i = 0; i < part.dimensions.size(); ++i) {
        const std::string column = dimension_column(part.dimensions[i], dialect);
        out.items.push_back(column + " AS " + quote(dialect, names.dimensions[i]));
        out.keys.push_back(column);
    }
    return out;
}

// The part's WHERE conditions: its filters, then the frame's or the query's time conditions.
std::vector<FilterTerm> where_terms(const RenderContext& context, const QueryPlan& part,
                                    const std::string& time_column, const PartFrame* frame) {
    std::vector<FilterTerm> terms = part.where;
    // A frame without anchors groups by its own bucket, so rows with no time are dropped here.
    if (frame != nullptr && frame->anchors.empty()) {
        terms.push_back({time_column + " IS NOT NULL"});
    }
    // Any frame, anchored or not, suppresses the query's time_range, even when ranged is set.
    if (context.ranged && frame == nullptr) {
        const TimeRange& range = *context.query.time_range;
        if (range.start) {
            terms.push_back({time_column + " >= " + bound_literal(*range.start, context.dialect)});
        }
        if (range.end) {
            terms.push_back({time_column + " < " + bound_literal(*range.end, context.dialect)});
        }
    }
    return terms;
}

}  // namespace

std::string render_part(const RenderContext& context, const QueryPlan& part,
                        const OutputNames& names, std::string_view top, const PartFrame* frame,
                        std::optional<std::size_t> only) {
    const Dialect dialect = context.dialect;
    const Model& base = *part.base;
    const std::string time_column = part.time_dimension
                                        ? column_ref(dialect, base.table.name, *part.time_dimension)
                                        : std::string();
    Grouping grouped = grouping(context, part, names, time_column, frame);
    // The count is taken before the move. The grouped items come first in the SELECT list, so
    // positions 1 to group_count name them in a positional GROUP BY.
    const std::size_t group_count = grouped.items.size();
    std::vector<std::string> items = std::move(grouped.items);
    for (std::size_t m = 0; m < part.metrics.size(); ++m) {
        // With only set, the other metrics are skipped, but names.metrics is still indexed by m,
        // so each alias stays with its metric.
        if (only && *only != m) continue;
        const std::string_view alias =
            names.metrics.empty() ? std::string_view(part.metrics[m]->name) : names.metrics[m];
        items.push_back(print(*part.values[m], dialect) + " AS " + quote(dialect, alias));
    }
    const std::vector<FilterTerm> terms = where_terms(context, part, time_column, frame);

    std::string sql = "SELECT";
    sql += top;
    sql += "\n  ";
    sql += joined(items, ",\n  ");
    sql += "\nFROM ";
    sql += render_relation(base, dialect, {}, context.files_under);
    for (const JoinStep& step : part.joins) {
        sql += "\nLEFT JOIN ";
        sql += render_relation(*step.target, dialect, step.alias, context.files_under);
        sql += " ON " + column_ref(dialect, step.from_name(), step.from_column) + " = " +
               column_ref(dialect, step.name(), step.to_column);
    }
    // Only the anchored branch fills anchor_terms, and always with at least the upper-bound term,
    // so frame is non-null here.
    if (!grouped.anchor_terms.empty()) {
        sql += "\nINNER JOIN " + frame->anchors + " AS " + frame->anchor + " ON " +
               joined(grouped.anchor_terms, " AND ");
    }
    if (!terms.empty()) sql += "\nWHERE " + conjunction(terms);
    if (group_count > 0) {
        sql += "\nGROUP BY ";
        // Dialects that cannot group by expressions get column positions instead.
        sql += dialect_info(dialect).statement.group_by_expressions ? joined(grouped.keys, ", ")
                                                                    : positions(group_count);
    }
    return sql;
}

}  // namespace tarvix::sql
