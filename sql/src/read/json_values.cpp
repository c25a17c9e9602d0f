/*
 * Converts nlohmann::json member values into typed results, each failure a ReadError. found
 * describes any value the way error messages quote it. The read_ functions check the JSON type
 * first and then the content, returning the value, or std::nullopt for null where a member is
 * optional. Grain names go through one of two spelling sets, and time bounds are checked by a
 * hand-written calendar and clock validator.
 */
#include "sql/src/read/json_values.hpp"

#include <array>
#include <string_view>

namespace tarvix::sql::json_read {
namespace {

using nlohmann::json;

// Written accepts only the spellings written in model files; All accepts every name in
// kTimeGrainNames. The error lists the names the chosen set would accept.
Read<TimeGrain> grain_from_name(const std::string& name, GrainNames names) {
    if (names == GrainNames::Written) {
        if (auto grain = from_written_spelling<TimeGrain>(name)) return *grain;
        return std::unexpected(ReadError::unknown_variant(name, written_names<TimeGrain>()));
    }
    if (auto grain = from_spelling<TimeGrain>(name)) return *grain;
    return std::unexpected(ReadError::unknown_variant(name, kTimeGrainNames));
}

// Range-checks before reading, so callers may probe past the end of short text and simply get
// false.
bool digits(std::string_view text, std::size_t from, std::size_t count) {
    if (from + count > text.size()) return false;
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// Precondition: digits(text, from, count) holds; no bounds or digit checks are done here.
int number(std::string_view text, std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

// YYYY-MM-DD with a day that exists, then optionally [T ]HH:MM[:SS[.fraction]].
bool is_iso_bound(std::string_view text) {
    // digits(text, 0, 4) guards the first indexing; the size check guards text[4] through text[9].
    if (!digits(text, 0, 4) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2) ||
        text[7] != '-' || !digits(text, 8, 2)) {
        return false;
    }
    const int year = number(text, 0, 4);
    const int month = number(text, 5, 2);
    const int day = number(text, 8, 2);
    constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return false;
    // Gregorian rule: a year divisible by 100 but not by 400 is not a leap year, so day 29 of
    // month 2 is refused then.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
    if (text.size() == 10) return true;
    // digits(text, 11, 2) guarantees 13 bytes before text[13] is tested, after the size check. Any
    // suffix other than ":SS" or ".fraction", such as a trailing 'Z' or an offset, makes the bound
    // invalid.
    if ((text[10] != 'T' && text[10] != ' ') || !digits(text, 11, 2) || text.size() < 16 ||
        text[13] != ':' || !digits(text, 14, 2)) {
        return false;
    }
    if (number(text, 11, 2) > 23 || number(text, 14, 2) > 59) return false;
    std::size_t at = 16;
    if (at < text.size()) {
        if (text[at] != ':' || !digits(text, at + 1, 2) || number(text, at + 1, 2) > 59)
            return false;
        at += 3;
        if (at < text.size()) {
            if (text[at] != '.') return false;
            const std::size_t fraction = text.size() - at - 1;
            // The fraction must run to the end of the text and hold 1 to 9 digits.
            if (fraction < 1 || fraction > 9 || !digits(text, at + 1, fraction)) return false;
        }
    }
    return true;
}

}  // namespace

// Maps each JSON type to its Unexpected form; anything else, objects included, reads as a map.
Unexpected found(const json& value) {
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
    if (!value.is_string())
        return std::unexpected(ReadError::invalid_type(found(value), "a string"));
    return value.get<std::string>();
}

Read<bool> read_bool(const json& value) {
    if (!value.is_boolean())
        return std::unexpected(ReadError::invalid_type(found(value), "a boolean"));
    return value.get<bool>();
}

Read<std::vector<std::string>> read_strings(const json& value) {
    return read_list<std::string>(value, read_string);
}

// Text parsed by parse_json_text stores non-negative integers as unsigned. A negative integer, or
// "-0", is therefore an integer but not unsigned, and is refused as an invalid value rather than
// an invalid type.
Read<std::optional<std::uint64_t>> read_limit(const json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer())
        return std::unexpected(ReadError::invalid_value(found(value), "u64"));
    return std::unexpected(ReadError::invalid_type(found(value), "u64"));
}

Read<std::optional<TimeGrain>> read_grain(const json& value, GrainNames names) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) {
        auto grain = grain_from_name(value.get_ref<const std::string&>(), names);
        if (!grain) return std::unexpected(std::move(grain.error()));
        return *grain;
    }
    // The object form looks like {name: null}. The name is checked before the value, so an unknown
    // name is reported ahead of a non-null value.
    if (value.is_object()) {
        if (value.size() != 1) {
            return std::unexpected(
                ReadError::invalid_value(Unexpected::map(), "map with a single key"));
        }
        auto grain = grain_from_name(value.begin().key(), names);
        if (!grain) return std::unexpected(std::move(grain.error()));
        if (!value.begin().value().is_null()) {
            return std::unexpected(ReadError::invalid_type(found(value.begin().value()), "unit"));
        }
        return *grain;
    }
    return std::unexpected(ReadError::invalid_type(found(value), "string or map"));
}

Read<std::optional<std::string>> read_bound(const json& value) {
    if (value.is_null()) return std::nullopt;
    auto text = read_string(value);
    if (!text) return std::unexpected(std::move(text.error()));
    // A non-string fails in read_string with "a string"; a string that is not a valid date or
    // timestamp is refused as an invalid value.
    if (!is_iso_bound(*text)) {
        return std::unexpected(
            ReadError::invalid_value(found(value), "an ISO 8601 date or timestamp"));
    }
    return std::move(*text);
}

}  // namespace tarvix::sql::json_read
