// What `column:suffix` asks of a date or timestamp column: a grain's buckets or a date part,
// and what a column that holds dates only cannot answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/model/model.hpp"
#include "sql/src/dialect.hpp"

namespace tarvix::sql {

// A suffix read: exactly one of the two is set.
struct TimeSuffix {
    std::optional<TimeGrain> grain;
    std::optional<DatePart> part;
};

// The grain or date part a suffix names; nothing for any other text.
std::optional<TimeSuffix> read_time_suffix(std::string_view suffix);

// Every suffix, grains finest first then the date parts: what an unknown one may have meant.
std::vector<std::string_view> time_suffix_names();

// Whether a column of the declared `type` holds dates without a time of day.
bool holds_dates_only(std::string_view type);

// Whether a grain or part reads a time of day a date does not hold: second, minute and the
// hour of the day. `hour` buckets dates at midnight, as compile_query always has.
bool reads_time_of_day(TimeGrain grain);
bool reads_time_of_day(DatePart part);

// The grains a date column answers, finest first, then (with `parts`) its date parts.
std::vector<std::string> date_column_suffixes(bool parts);

// The grain whose rows a date part groups: the metric's valid grains hold it as they hold the
// grain (a month-only metric read by day of week is read at days).
TimeGrain part_grain(DatePart part);

}  // namespace tarvix::sql
