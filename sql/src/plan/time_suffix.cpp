/*
 * Reads the text after a column's colon as a time grain or a date part, lists every such spelling
 * for suggestions, and decides which of them a column holding dates only can answer; part_grain
 * gives the grain at which a date part's rows are grouped.
 */
#include "sql/src/plan/time_suffix.hpp"

#include "core/src/model/column_type.hpp"

namespace tarvix::sql {

std::optional<TimeSuffix> read_time_suffix(std::string_view suffix) {
    // Grain spellings are tried first, so text matching both a grain and a part reads as a grain.
    if (auto grain = from_spelling<TimeGrain>(suffix)) return TimeSuffix{*grain, std::nullopt};
    if (auto part = from_spelling<DatePart>(suffix)) return TimeSuffix{std::nullopt, *part};
    return std::nullopt;
}

std::vector<std::string_view> time_suffix_names() {
    std::vector<std::string_view> out;
    for (const EnumName& name : kTimeGrainNames) out.push_back(name.spelling);
    for (const EnumName& name : kDatePartNames) out.push_back(name.spelling);
    return out;
}

bool holds_dates_only(std::string_view type) {
    const auto parsed = parse_column_type(type);
    // A type that does not parse counts as not dates-only.
    return parsed && parsed->kind == TypeKind::Date32;
}

bool reads_time_of_day(TimeGrain grain) {
    // Relies on the grains finer than an hour being declared before Hour in TimeGrain.
    return grain < TimeGrain::Hour;
}

bool reads_time_of_day(DatePart part) {
    return part == DatePart::HourOfDay;
}

std::vector<std::string> date_column_suffixes(bool parts) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kTimeGrainNames.size(); ++i) {
        // Indexes kTimeGrainNames in enum order; Hour is left out along with the finer grains.
        const auto grain = static_cast<TimeGrain>(i);
        if (!reads_time_of_day(grain) && grain != TimeGrain::Hour)
            out.emplace_back(spelling(grain));
    }
    for (std::size_t i = 0; parts && i < kDatePartNames.size(); ++i) {
        if (!reads_time_of_day(static_cast<DatePart>(i)))
            out.emplace_back(kDatePartNames[i].spelling);
    }
    return out;
}

TimeGrain part_grain(DatePart part) {
    switch (part) {
        case DatePart::DayOfWeek:
        case DatePart::DayOfMonth:
        case DatePart::DayOfYear: return TimeGrain::Day;
        case DatePart::WeekOfYear: return TimeGrain::Week;
        case DatePart::MonthOfYear: return TimeGrain::Month;
        case DatePart::QuarterOfYear: return TimeGrain::Quarter;
        case DatePart::HourOfDay: return TimeGrain::Hour;
    }
    // Reached only for a value outside the listed enumerators.
    return TimeGrain::Day;
}

}  // namespace tarvix::sql
