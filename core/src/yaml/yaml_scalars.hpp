#pragma once

#include <cstdint>
#include <string_view>

#include "core/src/yaml/read_error.hpp"
#include "core/src/yaml/yaml_events.hpp"

namespace tarvix {

// An event's value under the YAML 1.2 core schema.
struct YamlScalar {
    enum class Kind : std::uint8_t {
        Null,     // an unquoted null; also any event that is neither a scalar nor a start
        Bool,     // `boolean`
        Integer,  // `negative` and `magnitude`: up to 128 bits of magnitude
        Float,    // `number`
        Str,      // `text`, borrowed from the event
        Sequence,
        Map,
    };
    __extension__ using Magnitude = unsigned __int128;

    Kind kind = Kind::Null;
    bool boolean = false;
    bool negative = false;
    Magnitude magnitude = 0;
    double number = 0.0;
    std::string_view text;

    // The value as an error message quotes it: an integer as the narrowest kind that holds it.
    Unexpected found() const;
};

// An empty plain scalar without a tag, as left by a key followed by nothing.
bool is_left_empty(const YamlEvent& event);
// An unquoted null scalar: empty, `~`, `null`, `Null` or `NULL`.
bool is_null(const YamlEvent& event);
// The event's value; quoted scalars and `!!str` are strings. A sequence or mapping start
// describes itself. The text stays borrowed from `event`.
YamlScalar scalar_value(const YamlEvent& event);

}  // namespace tarvix
