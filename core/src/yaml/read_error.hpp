#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/src/model/model.hpp"

namespace tarvix {

// What a reader found where it wanted something else, as quoted in "invalid type" and
// "invalid value" messages. Shared by the YAML readers of model files and the manifest and by
// the JSON reader of the query. `text` is borrowed: describe it before the source goes away.
struct Unexpected {
    enum class Kind : std::uint8_t {
        Bool,      // boolean `true`
        Unsigned,  // integer `5`
        Signed,    // integer `-5`
        Wide,      // integer past 64 bits, `18446744073709551616`, up to 128 bits of magnitude
        Float,     // floating point `1.5`
        Str,       // string "text"
        Unit,      // unit value (a YAML null)
        Null,      // null (a JSON null)
        Sequence,  // sequence
        Map,       // map
    };

    Kind kind = Kind::Unit;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    // Wide: the magnitude's high 64 bits (the low ones are `unsigned_value`) and its sign.
    std::uint64_t high_bits = 0;
    bool negative = false;
    double float_value = 0.0;
    std::string_view text;

    static Unexpected of_kind(Kind kind) {
        Unexpected found;
        found.kind = kind;
        return found;
    }
    static Unexpected of_bool(bool value) {
        Unexpected found = of_kind(Kind::Bool);
        found.boolean = value;
        return found;
    }
    static Unexpected of_unsigned(std::uint64_t value) {
        Unexpected found = of_kind(Kind::Unsigned);
        found.unsigned_value = value;
        return found;
    }
    static Unexpected of_signed(std::int64_t value) {
        Unexpected found = of_kind(Kind::Signed);
        found.signed_value = value;
        return found;
    }
    static Unexpected of_wide(bool negative, std::uint64_t high, std::uint64_t low) {
        Unexpected found = of_kind(Kind::Wide);
        found.negative = negative;
        found.high_bits = high;
        found.unsigned_value = low;
        return found;
    }
    static Unexpected of_float(double value) {
        Unexpected found = of_kind(Kind::Float);
        found.float_value = value;
        return found;
    }
    static Unexpected of_str(std::string_view value) {
        Unexpected found = of_kind(Kind::Str);
        found.text = value;
        return found;
    }
    static Unexpected unit() { return of_kind(Kind::Unit); }
    static Unexpected null() { return of_kind(Kind::Null); }
    static Unexpected sequence() { return of_kind(Kind::Sequence); }
    static Unexpected map() { return of_kind(Kind::Map); }

    // "integer `5`", "boolean `true`", "string \"text\"", "unit value", "sequence", ...
    std::string describe() const;
};

// One reading failure; the closed family every reader reports, with its wording kept here.
class ReadError {
  public:
    enum class Kind : std::uint8_t {
        MissingField,
        DuplicateField,
        UnknownField,
        UnknownVariant,
        InvalidType,
        InvalidValue,
        InvalidLength,
    };

    static ReadError missing_field(std::string_view field);
    static ReadError duplicate_field(std::string_view field);
    static ReadError unknown_field(std::string_view field,
                                   std::span<const std::string_view> expected);
    static ReadError unknown_variant(std::string_view variant, std::span<const EnumName> expected);
    static ReadError invalid_type(const Unexpected& found, std::string_view expected);
    static ReadError invalid_value(const Unexpected& found, std::string_view expected);
    static ReadError invalid_length(std::size_t length, std::string_view expected);

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

  private:
    ReadError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
std::string key_list(std::span<const std::string_view> names);
// The same list over the spellings of an enumeration.
std::string key_list(std::span<const EnumName> names);

}  // namespace tarvix
