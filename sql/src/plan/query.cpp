/*
 * Turns a JSON value into a Query, accepting either an object keyed by field name or an array read
 * by position in kQueryFields order. read_query picks the fields the QueryMembers mode allows and
 * hands each member to read_query_field, which dispatches by position to one reader per field.
 * Every reader describes a bad value through found() and returns the first ReadError it meets.
 * Time range bounds must pass is_iso_bound and are then kept as text.
 */
#include "plan/query.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace tarvix::sql {
namespace {

using nlohmann::json;

template <class T>
using Read = std::expected<T, ReadError>;

// This order is both the position of each field in the array form and the index read_query_field
// switches on, so moving a name changes both.
constexpr std::array<std::string_view, 7> kQueryFields{
    "metrics", "dimensions", "filters", "grain", "order_by", "limit", "time_range",
};
// QueryMembers::Basic sees only the first six names, so under it `time_range` is an unknown key
// and a seven-element array is too long.
constexpr std::size_t kBasicFields = 6;
constexpr std::array<std::string_view, 2> kTimeRangeFields{"start", "end"};
constexpr std::array<std::string_view, 2> kOrderByFields{"field", "desc"};

// What the value is, as "invalid type" and "invalid value" messages quote it.
Unexpected found(const json& value) {
    // Objects, and any JSON type not listed, fall to the default and are described as a map.
    switch (value.type()) {
        case json::value_t::null: return Unexpected::null();
        case json::value_t::boolean: return Unexpected::of_bool(value.get<bool>());
        case json::value_t::number_unsigned:
            return Unexpected::of_unsigned(value.get<std::uint64_t>());
        case json::value_t::number_integer: return Unexpected::of_signed(value.get<std::int64_t>());
        case json::value_t::number_float: return Unexpected::of_float(value.get<double>());
        case json::value_t::string: return Unexpected::of_str(value.get_ref<const std::string&>());
        case json::value_t::array: return Unexpected::sequence();
        default: return Unexpected::map();
    }
}

Read<std::string> read_string(const json& value) {
    if (!value.is_string()) return std::unexpected(ReadError::invalid_type(found(value), "a string"));
    return value.get<std::string>();
}

Read<bool> read_bool(const json& value) {
    if (!value.is_boolean()) return std::unexpected(ReadError::invalid_type(found(value), "a boolean"));
    return value.get<bool>();
}

// The first element that fails ends the read with its error, and no partial list is returned.
template <class T, class Element>
Read<std::vector<T>> read_list(const json& value, Element element) {
    if (!value.is_array()) return std::unexpected(ReadError::invalid_type(found(value), "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const json& item : value) {
        auto read = element(item);
        if (!read) return std::unexpected(std::move(read.error()));
        out.push_back(std::move(*read));
    }
    return out;
}

Read<std::vector<std::string>> read_strings(const json& value) {
    return read_list<std::string>(value, read_string);
}

Read<std::optional<std::uint64_t>> read_limit(const json& value) {
    // Null means no limit. A signed integer such as -1 has an acceptable type but a bad value,
    // while 1.5 or "10" has the wrong type.
    if (value.is_null()) return std::nullopt;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) return std::unexpected(ReadError::invalid_value(found(value), "u64"));
    return std::unexpected(ReadError::invalid_type(found(value), "u64"));
}

Read<TimeGrain> grain_from_name(const std::string& name) {
    if (auto grain = from_spelling<TimeGrain>(name)) return *grain;
    return std::unexpected(ReadError::unknown_variant(name, kTimeGrainNames));
}

// A grain is its name, or an object with the name as its single key and a null value.
Read<std::optional<TimeGrain>> read_grain(const json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) {
        auto grain = grain_from_name(value.get_ref<const std::string&>());
        if (!grain) return std::unexpected(std::move(grain.error()));
        return *grain;
    }
    if (value.is_object()) {
        // A map with zero keys or two keys fails before any name is looked at. With one key, the
        // name is checked before its value, so an unknown name is reported ahead of a non-null
        // value.
        if (value.size() != 1) {
            return std::unexpected(
                ReadError::invalid_value(Unexpected::map(), "map with a single key"));
        }
        auto grain = grain_from_name(value.begin().key());
        if (!grain) return std::unexpected(std::move(grain.error()));
        if (!value.begin().value().is_null()) {
            return std::unexpected(ReadError::invalid_type(found(value.begin().value()), "unit"));
        }
        return *grain;
    }
    return std::unexpected(ReadError::invalid_type(found(value), "string or map"));
}

// Element `index` of a positional record, or nothing when the array is shorter.
const json* element(const json& array, std::size_t index) {
    return index < array.size() ? &array[index] : nullptr;
}

Read<OrderBy> read_order_by(const json& value) {
    OrderBy item;
    if (value.is_array()) {
        // The array form is [field] or [field, desc], and desc stays false when it is absent. An
        // empty array lacks the required field, and three or more elements are too many.
        if (value.empty()) {
            return std::unexpected(ReadError::invalid_length(0, "struct OrderBy with 2 elements"));
        }
        if (value.size() > 2) {
            return std::unexpected(
                ReadError::invalid_length(value.size(), "fewer elements in array"));
        }
        auto field = read_string(value[0]);
        if (!field) return std::unexpected(std::move(field.error()));
        item.field = std::move(*field);
        if (const json* desc = element(value, 1)) {
            auto read = read_bool(*desc);
            if (!read) return std::unexpected(std::move(read.error()));
            item.desc = *read;
        }
        return item;
    }
    if (!value.is_object()) {
        return std::unexpected(ReadError::invalid_type(found(value), "struct OrderBy"));
    }
    // Keys are read in the object's order, and an unknown key fails at once, even if `field` has
    // not been seen yet.
    bool has_field = false;
    for (const auto& [key, member] : value.items()) {
        if (key == "field") {
            auto read = read_string(member);
            if (!read) return std::unexpected(std::move(read.error()));
            item.field = std::move(*read);
            has_field = true;
        } else if (key == "desc") {
            auto read = read_bool(member);
            if (!read) return std::unexpected(std::move(read.error()));
            item.desc = *read;
        } else {
            return std::unexpected(ReadError::unknown_field(key, kOrderByFields));
        }
    }
    if (!has_field) return std::unexpected(ReadError::missing_field("field"));
    return item;
}

bool digits(std::string_view text, std::size_t from, std::size_t count) {
    // A run that goes past the end does not count as digits, which lets callers test positions
    // before they index them.
    if (from + count > text.size()) return false;
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// Assumes digits() already passed over the same span; callers use at most four digits, so the
// value fits in an int.
int number(std::string_view text, std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

// YYYY-MM-DD with a day that exists, then optionally [T ]HH:MM[:SS[.fraction]].
bool is_iso_bound(std::string_view text) {
    // The short-circuit order guards every index: digits(text, 0, 4) proves four characters exist,
    // and size < 10 is tested before text[4] or text[7] is read.
    if (!digits(text, 0, 4) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2) ||
        text[7] != '-' || !digits(text, 8, 2)) {
        return false;
    }
    const int year = number(text, 0, 4);
    const int month = number(text, 5, 2);
    const int day = number(text, 8, 2);
    constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return false;
    // Gregorian rule: 2000 and 2024 are leap years and 1900 is not, so 2000-02-29 passes and
    // 1900-02-29 fails. In a leap year, month 2 allows kDays[1] + 1 = 29 days.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
    if (text.size() == 10) return true;
    // text[10] is read only after size 10 has been ruled out. digits(text, 11, 2) proves 13
    // characters, and the size < 16 test comes before text[13].
    if ((text[10] != 'T' && text[10] != ' ') || !digits(text, 11, 2) || text.size() < 16 ||
        text[13] != ':' || !digits(text, 14, 2)) {
        return false;
    }
    if (number(text, 11, 2) > 23 || number(text, 14, 2) > 59) return false;
    // After HH:MM comes an optional :SS, then an optional '.' with one to nine digits. Anything
    // else fails, including a zone suffix. Example: "2024-01-31 08:30:15.123" passes, while
    // "2024-01-31T08:30Z" fails on the 'Z' at index 16.
    std::size_t at = 16;
    if (at < text.size()) {
        if (text[at] != ':' || !digits(text, at + 1, 2) || number(text, at + 1, 2) > 59) return false;
        at += 3;
        if (at < text.size()) {
            if (text[at] != '.') return false;
            const std::size_t fraction = text.size() - at - 1;
            if (fraction < 1 || fraction > 9 || !digits(text, at + 1, fraction)) return false;
        }
    }
    return true;
}

Read<std::optional<std::string>> read_bound(const json& value) {
    // Null leaves the bound open. A string that fails is_iso_bound is reported as an invalid value
    // that quotes the string.
    if (value.is_null()) return std::nullopt;
    auto text = read_string(value);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!is_iso_bound(*text)) {
        return std::unexpected(
            ReadError::invalid_value(found(value), "an ISO 8601 date or timestamp"));
    }
    return std::move(*text);
}

Read<std::optional<TimeRange>> read_time_range(const json& value) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_object()) {
        return std::unexpected(ReadError::invalid_type(found(value), "struct TimeRange"));
    }
    TimeRange range;
    for (const auto& [key, member] : value.items()) {
        // The reference is taken before the key is checked, but an unknown key returns before
        // anything is written through it. Either bound may be left out.
        auto& target = key == "start" ? range.start : range.end;
        if (key != "start" && key != "end") {
            return std::unexpected(ReadError::unknown_field(key, kTimeRangeFields));
        }
        auto bound = read_bound(member);
        if (!bound) return std::unexpected(std::move(bound.error()));
        target = std::move(*bound);
    }
    return range;
}

// Reads field number `index` of kQueryFields from `value` into `query`.
Read<void> read_query_field(std::size_t index, const json& value, Query& query) {
    // Moves a successful read into the Query member; on failure it passes the error on and leaves
    // that member untouched.
    auto store = [](auto read, auto& target) -> Read<void> {
        if (!read) return std::unexpected(std::move(read.error()));
        target = std::move(*read);
        return {};
    };
    switch (index) {
        case 0: return store(read_strings(value), query.metrics);
        case 1: return store(read_strings(value), query.dimensions);
        case 2: return store(read_strings(value), query.filters);
        case 3: return store(read_grain(value), query.grain);
        case 4: return store(read_list<OrderBy>(value, read_order_by), query.order_by);
        case 5: return store(read_limit(value), query.limit);
        default: return store(read_time_range(value), query.time_range);
    }
}

}  // namespace

// Meaningful only for a bound that passed is_iso_bound: anything past the ten characters of
// YYYY-MM-DD is a time of day. "2024-01-31 08:30" gives true and "2024-01-31" gives false.
bool has_time_of_day(std::string_view bound) {
    return bound.size() > 10;
}

std::expected<Query, ReadError> read_query(const nlohmann::json& value, QueryMembers members) {
    const std::span<const std::string_view> fields(
        kQueryFields.data(), members == QueryMembers::Basic ? kBasicFields : kQueryFields.size());
    Query query;
    if (value.is_array()) {
        if (value.empty()) {
            return std::unexpected(ReadError::invalid_length(
                0, "struct Query with " + std::to_string(fields.size()) + " elements"));
        }
        // An array may have fewer elements than fields, and the trailing fields keep their
        // defaults. Metrics, at position 0, is always read because an empty array was already
        // refused.
        if (value.size() > fields.size()) {
            return std::unexpected(
                ReadError::invalid_length(value.size(), "fewer elements in array"));
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto read = read_query_field(i, value[i], query); !read) {
                return std::unexpected(std::move(read.error()));
            }
        }
        return query;
    }
    if (!value.is_object()) {
        return std::unexpected(ReadError::invalid_type(found(value), "struct Query"));
    }
    bool has_metrics = false;
    for (const auto& [key, member] : value.items()) {
        std::size_t index = 0;
        while (index < fields.size() && fields[index] != key) ++index;
        if (index == fields.size()) return std::unexpected(ReadError::unknown_field(key, fields));
        if (auto read = read_query_field(index, member, query); !read) {
            return std::unexpected(std::move(read.error()));
        }
        has_metrics = has_metrics || index == 0;
    }
    if (!has_metrics) return std::unexpected(ReadError::missing_field("metrics"));
    return query;
}

}  // namespace tarvix::sql
