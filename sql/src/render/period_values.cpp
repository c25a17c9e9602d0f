/*
 * Writes the SELECT giving one period definition's value for each bucket, in the shape
 * period_shape picks. A RowRange period is handed whole to render_part with a frame over the
 * combined rows `_rows`. Other shapes first take the metric per bucket as the series `_s`, then
 * either sum it with a window in bucket order or join each `_rows` bucket `_a` to the series
 * buckets within its bounds.
 */
#include "sql/src/render/period_values.hpp"

#include <algorithm>

#include "sql/src/render/periods.hpp"
#include "sql/src/render/sql_text.hpp"

namespace tarvix::sql {

std::string render_period(const RenderContext& context, const Plan& plan, std::size_t k,
                          const OutputNames& inner, const std::vector<std::string>& group_inner,
                          const std::optional<std::string>& combined_column) {
    const Dialect dialect = context.dialect;
    const Plan::PeriodUse& use = plan.periods[k];
    const Period& period = *use.definition->period;
    const TimeGrain grain = *context.query.grain;
    const QueryPlan& part = plan.parts[use.part];
    // The position of the period's metric among its part's metrics, passed to render_part as its
    // last argument.
    const auto at = std::find(part.metrics.begin(), part.metrics.end(), use.metric);
    const auto only = static_cast<std::size_t>(at - part.metrics.begin());
    const PeriodShape shape =
        period_shape(period, grain, is_additive(use.metric->expr, dialect), plan.parts.size() == 1);
    const std::string anchor = quote(dialect, "_a");
    const std::string series = quote(dialect, "_s");
    const std::string metric = quote(dialect, use.metric->name);
    // Bounds are taken from each anchor row's own bucket: for a one-month offset at month grain,
    // lo is that bucket moved a month back and hi is one month after lo.
    const PeriodBounds bounds =
        period_bounds(period, grain, anchor + "." + quote(dialect, inner.bucket), dialect);
    if (shape == PeriodShape::RowRange) {
        const PartFrame frame{quote(dialect, "_rows"), anchor, bounds};
        return render_part(context, part, inner, "", &frame, only);
    }
    // The metric per bucket over rows of every time.
    std::string source = quote(dialect, "_rows");
    std::string value = metric;
    // With a combined column, `_rows` already holds the metric per bucket over every time and is
    // read directly; otherwise the series is a subquery over every time.
    if (combined_column) {
        value = quote(dialect, *combined_column);
    } else {
        const PartFrame every{};
        source = "(\n" + render_part(context, part, inner, "", &every, only) + "\n)";
    }
    const std::string series_bucket = series + "." + quote(dialect, inner.bucket);
    std::vector<std::string> items;
    if (shape == PeriodShape::Running) {
        std::vector<std::string> partition;
        for (const std::string& name : group_inner) {
            items.push_back(series + "." + quote(dialect, name) + " AS " + quote(dialect, name));
        }
        for (const std::string& name : inner.dimensions) {
            partition.push_back(series + "." + quote(dialect, name));
        }
        // Grain-to-date also partitions by the bucket's start of `to_grain`, so the total restarts
        // there: at month grain to year, each year sums from its first month.
        if (period.kind == PeriodKind::ToGrain) {
            partition.push_back(time_bucket(period.to_grain, series_bucket, dialect));
        }
        std::string window = "SUM(" + series + "." + value + ") OVER (";
        if (!partition.empty()) window += "PARTITION BY " + joined(partition, ", ") + " ";
        window += "ORDER BY " + series_bucket +
                  " ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS " + metric;
        items.push_back(window);
        std::string sql =
            "SELECT\n  " + joined(items, ",\n  ") + "\nFROM " + source + " AS " + series;
        // Rows without a time are in no running total (the series above leaves them out).
        if (combined_column) sql += "\nWHERE " + series_bucket + " IS NOT NULL";
        return sql;
    }
    std::vector<std::string> keys;
    for (const std::string& name : group_inner) {
        keys.push_back(anchor + "." + quote(dialect, name));
        items.push_back(keys.back() + " AS " + quote(dialect, name));
    }
    std::vector<std::string> conditions;
    // Null-safe, so an anchor row whose dimension is NULL still meets the series rows that are
    // NULL there.
    for (const std::string& name : inner.dimensions) {
        conditions.push_back(null_safe_equal(dialect, anchor + "." + quote(dialect, name),
                                             series + "." + quote(dialect, name)));
    }
    const bool equals = shape == PeriodShape::BucketEquals;
    // BucketEquals is chosen only for offsets, whose bounds always carry lo, so exactly one series
    // bucket matches and no aggregation or GROUP BY follows.
    if (equals) {
        conditions.push_back(series_bucket + " = " + *bounds.lo);
        items.push_back(series + "." + value + " AS " + metric);
    } else {
        // Without lo, as for a cumulative period, every series bucket before hi is summed.
        if (bounds.lo) conditions.push_back(series_bucket + " >= " + *bounds.lo);
        conditions.push_back(series_bucket + " < " + bounds.hi);
        items.push_back("SUM(" + series + "." + value + ") AS " + metric);
    }
    std::string sql = "SELECT\n  " + joined(items, ",\n  ") + "\nFROM " + quote(dialect, "_rows") +
                      " AS " + anchor + "\nINNER JOIN " + source + " AS " + series + " ON " +
                      joined(conditions, " AND ");
    if (!equals) {
        sql += "\nGROUP BY ";
        // Where the dialect cannot group by expressions, positions 1..n name the keys, which are
        // the first n items.
        sql += dialect_info(dialect).statement.group_by_expressions ? joined(keys, ", ")
                                                                    : positions(keys.size());
    }
    return sql;
}

}  // namespace tarvix::sql
