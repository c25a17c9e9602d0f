// Period definitions (offset, trailing window, grain-to-date, running total) in the statement:
// the bounds of the time each bucket reads, and the statement shape.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/model/model.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/query_error.hpp"
#include "sql/src/read/query.hpp"

namespace tarvix::sql {

// The start of `column`'s bucket of `grain` (date_trunc, or DATETRUNC on SQL Server).
std::string time_bucket(TimeGrain grain, std::string_view column, Dialect dialect);

// `expr` moved by `duration` back (or forward) in calendar arithmetic as the engine does it:
// a month back from March 31 is the last day of February.
std::string shift_time(Dialect dialect, const std::string& expr, const Duration& duration,
                       bool back);

// The rows a period definition reads at the bucket starting at `bucket` (an expression):
// time >= lo (when there is a lower bound) and time < hi.
struct PeriodBounds {
    std::optional<std::string> lo;
    std::string hi;
};
PeriodBounds period_bounds(const Period& period, TimeGrain grain, const std::string& bucket,
                           Dialect dialect);

// How a period's values are computed. Every shape gives the value over exactly the rows in the
// period's range; the cheaper ones are chosen only where they are equal to it.
enum class PeriodShape : std::uint8_t {
    // Rows of the metric's table joined to each output bucket whose range holds their time, then
    // aggregated per bucket: any aggregate, any range.
    RowRange,
    // The metric per bucket, the bucket starting at the shifted start taken: an offset whose
    // shifted start is always a bucket start (any aggregate; one whole bucket).
    BucketEquals,
    // The metric per bucket, summed over the whole buckets in the range: an additive metric
    // (one SUM or COUNT) whose range starts on a bucket start.
    BucketRange,
    // The metric per bucket, summed by a window function in bucket order: an additive running
    // total or grain-to-date whose buckets are the only output rows.
    Running,
};

// Whether `expr` is one SUM or COUNT call (no DISTINCT, no window, no aggregate inside): its
// value over a range is the sum of its values over the buckets partitioning the range.
bool is_additive(std::string_view expr, Dialect dialect);

// The shape for `period` at `grain`; `single_part` when the period's own table and axis give
// every output row.
PeriodShape period_shape(const Period& period, TimeGrain grain, bool additive, bool single_part);

}  // namespace tarvix::sql
