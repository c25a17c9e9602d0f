// A query: its members and reading it from JSON.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/model/model.hpp"
#include "core/src/yaml/read_error.hpp"

namespace tarvix::sql {

// Where a sort key puts NULLs.
enum class NullsOrder : std::uint8_t { First, Last };
inline constexpr std::array<EnumName, 2> kNullsOrderNames{{{"first", "First"}, {"last", "Last"}}};

// One sort key: the output name of a selected dimension or metric. Without `nulls` the engine
// places NULLs as it does by default (which engines do differently).
struct OrderBy {
    std::string field;
    bool desc = false;
    std::optional<NullsOrder> nulls;
    friend bool operator==(const OrderBy&, const OrderBy&) = default;
};

// A half-open range [start, end) on the time dimension; either bound may be absent. A bound is
// an ISO 8601 date (2024-01-01) or timestamp (2024-01-01T10:30:00, a space for the T, seconds
// and fractions optional), kept as written.
struct TimeRange {
    std::optional<std::string> start;
    std::optional<std::string> end;
    friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

// A length of time: `count` of a grain ("7 days", "1 year").
struct Duration {
    std::uint32_t count = 1;
    TimeGrain unit = TimeGrain::Day;
    friend bool operator==(const Duration&, const Duration&) = default;
};

// What a period definition computes at each bucket b of the query's grain.
enum class PeriodKind : std::uint8_t {
    Offset,      // the rows of the bucket starting at start(b) - offset
    Window,      // the rows in [end(b) - window, end(b))
    ToGrain,     // the rows in [start of b's `to_grain`, end(b))
    Cumulative,  // the rows before end(b)
};

// A metric's value over a range of time around each bucket.
struct Period {
    std::string metric;  // a model metric, bare or `table.metric`
    PeriodKind kind = PeriodKind::Cumulative;
    Duration length;                       // Offset and Window
    TimeGrain to_grain = TimeGrain::Year;  // ToGrain
    friend bool operator==(const Period&, const Period&) = default;
};

// A dimension's smallest or largest value over the rows a query reads: the first and last
// order date.
struct Extreme {
    std::string dimension;  // `column`, `table.column` or a synonym, as a query names one
    bool largest = false;
    friend bool operator==(const Extreme&, const Extreme&) = default;
};

// A metric defined over other metrics: either `expr`, a scalar SQL expression whose names are
// metrics or other definitions, or `period`, a model metric over a range of time around each
// bucket, or `extreme`, MIN or MAX of a dimension's column on that column's table.
// `fill_nulls_with` (a JSON number, kept as written) replaces NULL in its output column.
struct Definition {
    std::string name;
    std::string expr;
    std::optional<std::string> fill_nulls_with;
    std::optional<Period> period;
    std::optional<Extreme> extreme = std::nullopt;
    friend bool operator==(const Definition&, const Definition&) = default;
};

// Reads one definition from its JSON object: {"expr": ...} or {"metric": ..., and one of
// "offset", "window", "to_grain", "cumulative": true}, each with an optional "fill_nulls_with";
// or {"min": dimension} or {"max": dimension}.
// Query `define` members and project definition files are read by this one function.
std::expected<Definition, ReadError> read_definition(std::string name, const nlohmann::json& body);

// "<n> <grain>" with n from 1 to 99999 and a grain singular or plural ("1 year", "7 days").
std::optional<Duration> parse_duration(std::string_view text);

// True when `bound` holds a time of day after its date.
bool has_time_of_day(std::string_view bound);

// The semantic query. Lists keep their order and their duplicates.
struct Query {
    std::vector<std::string> metrics;
    std::vector<std::string> dimensions;
    std::vector<std::string> filters;
    std::optional<TimeGrain> grain;
    std::vector<OrderBy> order_by;
    std::optional<std::uint64_t> limit;
    std::optional<TimeRange> time_range;  // read only where the members include it
    std::vector<std::string> having;      // read only where the members include it
    std::vector<Definition> define;       // read only where the members include it
    friend bool operator==(const Query&, const Query&) = default;
};

// The largest row limit the extended members accept: engines count rows in signed 64 bits.
inline constexpr std::uint64_t kMaxLimit = 9223372036854775807ULL;

// Which members a query may hold: the six of generate_sql, or those and compile_query's own.
enum class QueryMembers { Basic, Extended };

// Reads a Query from a JSON object (members visited in the value's order, which is byte order
// of their names) or positionally from an array. The first failure is returned; a missing
// `metrics` is reported only after every present member read cleanly.
std::expected<Query, ReadError> read_query(const nlohmann::json& value,
                                           QueryMembers members = QueryMembers::Basic);

// The JSON Schema (draft-07) of the query with every member (the extended ones included), each
// with its type and description, from the field tables the reader walks: what tools publish
// as their query arguments.
nlohmann::json query_json_schema();

}  // namespace tarvix::sql

namespace tarvix {
template <>
constexpr std::span<const EnumName> enum_names<sql::NullsOrder>() {
    return sql::kNullsOrderNames;
}
}  // namespace tarvix
