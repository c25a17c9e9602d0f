// Period definitions: grain checks, calendar arithmetic per dialect and the choice of shape.
#include "sql/src/render/periods.hpp"

#include "core/src/base/text.hpp"
#include "sql/src/expr/parser.hpp"
#include "sql/src/render/qualify.hpp"

namespace tarvix::sql {
namespace {

namespace qe = query_errors;

using Fail = std::unexpected<QueryError>;

bool fixed_length(TimeGrain grain) {
    return grain == TimeGrain::Hour || grain == TimeGrain::Day || grain == TimeGrain::Week;
}

// Hours of a fixed-length grain, months of a calendar one.
std::uint64_t units(TimeGrain grain) {
    switch (grain) {
        case TimeGrain::Hour: return 1;
        case TimeGrain::Day: return 24;
        case TimeGrain::Week: return 24 * 7;
        case TimeGrain::Month: return 1;
        case TimeGrain::Quarter: return 3;
        case TimeGrain::Year: return 12;
    }
    return 1;
}

// Whether `duration` is shorter than one bucket of `grain`. Hours, days and weeks are compared
// in hours, months, quarters and years in months; a length in hours, days or weeks is shorter
// than any calendar grain's bucket can be said to be longer than, so it is refused there.
bool shorter_than(const Duration& duration, TimeGrain grain) {
    if (fixed_length(grain) != fixed_length(duration.unit)) return fixed_length(duration.unit);
    return duration.count * units(duration.unit) < units(grain);
}

// Whether moving any bucket start of `grain` by `duration` gives a bucket start again.
bool keeps_bucket_starts(const Duration& duration, TimeGrain grain) {
    if (grain == TimeGrain::Hour) return true;
    if (grain == TimeGrain::Day) return duration.unit != TimeGrain::Hour;
    if (grain == TimeGrain::Week) {
        return duration.unit == TimeGrain::Week ||
               (duration.unit == TimeGrain::Day && duration.count % 7 == 0);
    }
    if (fixed_length(duration.unit)) return false;
    return (duration.count * units(duration.unit)) % units(grain) == 0;
}

std::vector<TimeGrain> grains_up_to(TimeGrain coarsest, bool keep(TimeGrain, TimeGrain)) {
    std::vector<TimeGrain> out;
    for (std::size_t i = 0; i < kTimeGrainNames.size(); ++i) {
        const auto grain = static_cast<TimeGrain>(i);
        if (keep(grain, coarsest)) out.push_back(grain);
    }
    return out;
}

}  // namespace

std::string duration_text(const Duration& duration) {
    return std::to_string(duration.count) + " " + std::string(spelling(duration.unit)) +
           (duration.count == 1 ? "" : "s");
}

std::expected<void, QueryError> check_period_grain(const Definition& definition,
                                                   std::optional<TimeGrain> grain) {
    if (!definition.period) return {};
    const Period& period = *definition.period;
    if (!grain) return Fail(QueryError{qe::DefinitionNeedsGrain{definition.name}});
    if ((period.kind == PeriodKind::Offset || period.kind == PeriodKind::Window) &&
        shorter_than(period.length, *grain)) {
        std::vector<TimeGrain> grains;
        for (std::size_t i = 0; i < kTimeGrainNames.size(); ++i) {
            const auto candidate = static_cast<TimeGrain>(i);
            if (!shorter_than(period.length, candidate)) grains.push_back(candidate);
        }
        return Fail(QueryError{qe::PeriodFinerThanGrain{
            definition.name, duration_text(period.length), *grain, std::move(grains)}});
    }
    if (period.kind == PeriodKind::ToGrain && period.to_grain < *grain) {
        return Fail(QueryError{qe::ToGrainFinerThanGrain{
            definition.name, period.to_grain, *grain,
            grains_up_to(period.to_grain, [](TimeGrain g, TimeGrain top) { return g <= top; })}});
    }
    return {};
}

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
    if (dialect == Dialect::Snowflake || dialect == Dialect::SqlServer) {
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
    const std::string end = shift_time(dialect, bucket, one, false);
    switch (period.kind) {
        case PeriodKind::Offset: {
            std::string lo = shift_time(dialect, bucket, period.length, true);
            std::string hi = shift_time(dialect, lo, one, false);
            return {std::move(lo), std::move(hi)};
        }
        case PeriodKind::Window: return {shift_time(dialect, end, period.length, true), end};
        case PeriodKind::ToGrain: return {time_bucket(period.to_grain, bucket, dialect), end};
        case PeriodKind::Cumulative: return {std::nullopt, end};
    }
    return {std::nullopt, end};
}

bool is_additive(std::string_view expr, Dialect dialect) {
    auto parsed = parse_expression(expr, dialect);
    if (!parsed) return false;
    Node& call = **parsed;
    if (!is_aggregate_call(call) || call.has(flag::Distinct) ||
        argument_count(call) != call.kids.size()) {
        return false;
    }
    const std::string name = ascii_lower(call.idents.back().value);
    if (name != "sum" && name != "count") return false;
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
            return single_part ? PeriodShape::Running : PeriodShape::BucketRange;
        case PeriodKind::Cumulative:
            if (!additive) return PeriodShape::RowRange;
            return single_part ? PeriodShape::Running : PeriodShape::BucketRange;
    }
    return PeriodShape::RowRange;
}

}  // namespace tarvix::sql
