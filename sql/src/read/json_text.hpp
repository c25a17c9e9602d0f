// The strict JSON reader for query text.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tarvix::sql {

// A refusal of the strict JSON reader: what went wrong and where (both counted from 1; the
// column counts bytes, and is 0 when the error is at the start of an empty line).
struct JsonSyntaxError {
    std::string message;
    std::size_t line = 1;
    std::size_t column = 0;

    // "{message} at line {line} column {column}"
    std::string display() const;
    friend bool operator==(const JsonSyntaxError&, const JsonSyntaxError&) = default;
};

// Arrays and objects nested this deep or deeper are refused with "recursion limit exceeded".
inline constexpr std::size_t kMaxJsonDepth = 128;

// Reads one strict JSON document (RFC 8259: no NaN, Infinity, comments or trailing commas)
// into the JSON value model. Works with an explicit stack, so hostile nesting ends in an error
// instead of deep recursion. Strings must be valid UTF-8; a later duplicate member replaces an
// earlier one. Integers that fit 64 bits stay integers; larger ones become floating point.
std::expected<nlohmann::json, JsonSyntaxError> parse_json_text(std::string_view text);

}  // namespace tarvix::sql
