// Period definitions in the statement: calendar arithmetic per dialect and the choice of shape.
#include "sql/src/render/periods.hpp"

#include "core/src/base/text.hpp"
#include "sql/src/expr/parser.hpp"
#include "sql/src/plan/period_grain.hpp"
#include "sql/src/plan/qualify.hpp"

namespace tarvix::sql {

std::string time_bucket(TimeGrain grain, std::string_view column, Dialect dialect) {
    // SQL Server's `week` starts on the session's DATEFIRST day (Sunday by default); `iso_week`
    // starts on Monday like date_trunc('week', ...) in the other dialects.
    if (dialect_info(dialect).statement.bare_grain_datetrunc) {
        const std::string_view name = grain == TimeGrain::Week ? "iso_week" : spelling(grain);
        return "DATETRUNC(" + std::string(name) + ", " + std::string(column) + ")";
    }
    return "date_trunc('" + std::string(spelling(grain)) + "', " + std::string(column) + ")";
}

std::string shift_time(Dialect dialect, const std::string& expr, const Duration& duration,
                       bool back) {
    // Weeks as days and quarters as months: every engine's interval knows those units.
    std::uint64_t count = duration.count;
    TimeGrain unit = duration.unit;
    if (unit == TimeGrain::Week) {
        unit = TimeGrain::Day;
        count *= 7;
    } else if (unit == TimeGrain::Quarter) {
        unit = TimeGrain::Month;
        count *= 3;
    }
    const std::string name(spelling(unit));
    if (dialect_info(dialect).statement.time_shift == TimeShift::DateAdd) {
        return "DATEADD(" + name + ", " + (back ? "-" : "") + std::to_string(count) + ", " + expr +
               ")";
    }
    std::string upper = name;
    for (char& c : upper) c = ascii_upper(c);
    return "(" + expr + (back ? " - " : " + ") + "INTERVAL '" + std::to_string(count) + "' " +
           upper + ")";
}

PeriodBounds period_bounds(const Period& period, TimeGrain grain, const std::string& bucket,
                           Dialect dialect) {
    const Duration one{1, grain};
    // `end` is the start of the next bucket, where every kind but offset stops reading.
    const std::string end = shift_time(dialect, bucket, one, false);
    switch (period.kind) {
        case PeriodKind::Offset: {
            // The shifted bucket alone: lo is moved back by the length, and hi is one grain after
            // lo.
            std::string lo = shift_time(dialect, bucket, period.length, true);
            std::string hi = shift_time(dialect, lo, one, false);
            return {std::move(lo), std::move(hi)};
        }
        // A trailing window ending with the bucket: a three-month window at month grain reads, at
        // March's bucket, from January's start up to April's start.
        case PeriodKind::Window: return {shift_time(dialect, end, period.length, true), end};
        // Reads from the start of the enclosing `to_grain` bucket, such as the year, up to the end
        // of this bucket.
        case PeriodKind::ToGrain: return {time_bucket(period.to_grain, bucket, dialect), end};
        case PeriodKind::Cumulative: return {std::nullopt, end};
    }
    // Reached only with a kind outside the enumeration; it then reads all time before the bucket's
    // end.
    return {std::nullopt, end};
}

bool is_additive(std::string_view expr, Dialect dialect) {
    auto parsed = parse_expression(expr, dialect);
    // An expression that does not parse is taken as not additive, so its period falls back to
    // RowRange.
    if (!parsed) return false;
    Node& call = **parsed;
    if (!is_aggregate_call(call) || call.has(flag::Distinct) ||
        argument_count(call) != call.kids.size()) {
        return false;
    }
    // The call's last identifier, lower-cased, decides: only sum and count add across buckets.
    const std::string name = ascii_lower(call.idents.back().value);
    if (name != "sum" && name != "count") return false;
    // Any aggregate or subquery inside the arguments makes the call non-additive, as its
    // per-bucket values then need not sum to the range's value.
    bool nested = false;
    for (Expr& kid : call.kids) {
        walk(
            *kid, [](Node& n) { return n.kind != Kind::Select; },
            [&](Node& n) { nested = nested || is_aggregate_call(n) || n.kind == Kind::Select; });
    }
    return !nested;
}

PeriodShape period_shape(const Period& period, TimeGrain grain, bool additive, bool single_part) {
    switch (period.kind) {
        case PeriodKind::Offset:
            // An offset needs no additivity because it reads one whole bucket; it needs only a
            // length that keeps bucket starts.
            return keeps_bucket_starts(period.length, grain) ? PeriodShape::BucketEquals
                                                             : PeriodShape::RowRange;
        case PeriodKind::Window:
            return additive && keeps_bucket_starts(period.length, grain) ? PeriodShape::BucketRange
                                                                         : PeriodShape::RowRange;
        case PeriodKind::ToGrain:
            // The start of a week's year or month is no week start.
            if (!additive || (grain == TimeGrain::Week && period.to_grain != TimeGrain::Week)) {
                return PeriodShape::RowRange;
            }
            // With one part, the output rows are exactly the metric's buckets and a window over
            // them suffices; with several parts, the buckets are summed through a join instead.
            return single_part ? PeriodShape::Running : PeriodShape::BucketRange;
        case PeriodKind::Cumulative:
            if (!additive) return PeriodShape::RowRange;
            return single_part ? PeriodShape::Running : PeriodShape::BucketRange;
    }
    return PeriodShape::RowRange;
}

}  // namespace tarvix::sql
