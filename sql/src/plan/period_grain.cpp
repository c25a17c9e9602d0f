// What a period's length means against a query's grain: the grain checks of period definitions.
#include "sql/src/plan/period_grain.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace tarvix::sql {
namespace {

namespace qe = query_errors;

using Fail = std::unexpected<QueryError>;

bool fixed_length(TimeGrain grain) {
    return grain <= TimeGrain::Week;
}

// Seconds of a fixed-length grain, months of a calendar one.
std::uint64_t units(TimeGrain grain) {
    switch (grain) {
        case TimeGrain::Second: return 1;
        case TimeGrain::Minute: return 60;
        case TimeGrain::Hour: return 60 * 60;
        case TimeGrain::Day: return 24 * 60 * 60;
        case TimeGrain::Week: return 7 * 24 * 60 * 60;
        case TimeGrain::Month: return 1;
        case TimeGrain::Quarter: return 3;
        case TimeGrain::Year: return 12;
    }
    return 1;
}

// Whether `duration` is shorter than one bucket of `grain`. Seconds up to weeks are compared
// in seconds, months, quarters and years in months; a length in hours, days or weeks is shorter
// than any calendar grain's bucket can be said to be longer than, so it is refused there.
bool shorter_than(const Duration& duration, TimeGrain grain) {
    if (fixed_length(grain) != fixed_length(duration.unit)) return fixed_length(duration.unit);
    return duration.count * units(duration.unit) < units(grain);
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

bool keeps_bucket_starts(const Duration& duration, TimeGrain grain) {
    // A bucket of a grain up to a day starts on a whole unit of it, which a move by that unit or
    // a coarser one (a calendar one too) keeps; a move in finer units is taken to leave it.
    if (grain <= TimeGrain::Day) return duration.unit >= grain;
    if (grain == TimeGrain::Week) {
        return duration.unit == TimeGrain::Week ||
               (duration.unit == TimeGrain::Day && duration.count % 7 == 0);
    }
    if (fixed_length(duration.unit)) return false;
    return (duration.count * units(duration.unit)) % units(grain) == 0;
}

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

}  // namespace tarvix::sql
