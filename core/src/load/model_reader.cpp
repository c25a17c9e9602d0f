/*
 * Turns a YAML document's events into a Model or Manifest record by choosing a read overload on
 * the destination type: strings, booleans, unsigned integers, optionals, vectors, string-keyed
 * maps, enums and records. Each read gets its value's first event as `head` and pulls any further
 * events with `next()`, stopping after its value's last event so the caller resumes at the next
 * key or item. Records are read through a compile-time table built from their field list, with one
 * read function per key. The public entry points either parse text into events first or start from
 * events the caller already holds.
 */
#include "core/src/load/model_reader.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/model/record_fields.hpp"
#include "core/src/yaml/event_reader.hpp"
#include "core/src/yaml/key_path.hpp"
#include "core/src/yaml/read_error.hpp"
#include "core/src/yaml/yaml_events.hpp"
#include "core/src/yaml/yaml_scalars.hpp"

namespace tarvix {
namespace {

using Status = std::expected<void, TextError>;

// Reads records from a document's events, keeping the key path of the value being read so
// that every error can name where it arose.
class Reader : private EventReader {
  public:
    using EventReader::EventReader;

    template <class T>
    Status read_root(T& out) {
        // Any error from pulling the root's first event is returned as it is, before any key path
        // step exists.
        auto head = next();
        if (!head) return std::unexpected(std::move(head.error()));
        return read(out, *head);
    }

    Status read(std::string& out, YamlNode head) {
        // Only the event kind is checked, so a scalar such as `42` or `true` reads into a string
        // field as its text.
        if (head->kind != YamlEventKind::Scalar) return fail_type(head, "a string");
        out = head->text;
        return {};
    }

    Status read(bool& out, YamlNode head) {
        // The scalar is classified by `scalar_value`; any kind other than Bool fails as not a
        // boolean.
        const YamlScalar value = scalar_value(*head);
        if (value.kind != YamlScalar::Kind::Bool) return fail_type(head, "a boolean");
        out = value.boolean;
        return {};
    }

    // Both widths share one range check in read_unsigned; the label names the type in the error.
    Status read(std::uint32_t& out, YamlNode head) { return read_unsigned(out, head, "u32"); }
    Status read(std::uint16_t& out, YamlNode head) { return read_unsigned(out, head, "u16"); }

    // Only an unquoted null is absent; a quoted "" or "~" is a present value.
    template <class Optional>
    requires is_optional_v<Optional> Status read(Optional& out, YamlNode head) {
        // A null resets any earlier value. Otherwise the inner type is read into a freshly
        // emplaced value.
        if (is_null(*head)) {
            out.reset();
            return {};
        }
        return read(out.emplace(), head);
    }

    template <class T>
    Status read(std::vector<T>& out, YamlNode head) {
        // Cleared first, so a left-empty value reads as an empty vector rather than keeping
        // earlier entries.
        out.clear();
        if (is_left_empty(*head)) return {};
        if (head->kind != YamlEventKind::SequenceStart) return fail_type(head, "a sequence");
        // The event table's entry count for this sequence sizes the vector up front.
        out.reserve(cursor_.events().entry_count(*head));
        for (std::size_t index = 0;; ++index) {
            auto item = next();
            if (!item) return std::unexpected(std::move(item.error()));
            // Nested sequences are consumed inside the item's own read, so a SequenceEnd seen here
            // closes this sequence.
            if ((*item)->kind == YamlEventKind::SequenceEnd) return {};
            // For this iteration the step adds the index to the key path, so an error inside names
            // a place such as `columns[1]`.
            KeyPath::Step step(path_, index);
            // Read in place: on failure the whole document is refused anyway.
            if (auto status = read(out.emplace_back(), *item); !status) return status;
        }
    }

    // A repeated key replaces the earlier entry.
    template <class V>
    Status read(std::map<std::string, V>& out, YamlNode head) {
        out.clear();
        if (is_left_empty(*head)) return {};
        if (head->kind != YamlEventKind::MappingStart) return fail_type(head, "a map");
        while (true) {
            auto key = next();
            if (!key) return std::unexpected(std::move(key.error()));
            if ((*key)->kind == YamlEventKind::MappingEnd) return {};
            // A mapping or sequence used as a key fails before its value is read.
            if ((*key)->kind != YamlEventKind::Scalar) return fail_type(*key, "a string");
            auto value = next();
            if (!value) return std::unexpected(std::move(value.error()));
            KeyPath::Step step(path_, std::string_view((*key)->text));
            // The value is read into a fresh entry and inserted only once it reads, so a failed
            // value adds nothing. With keys `a`, `b`, `a` the map ends with two entries, and the
            // second `a` replaces the first.
            V entry{};
            if (auto status = read(entry, *value); !status) return status;
            out.insert_or_assign(std::string((*key)->text), std::move(entry));
        }
    }

    // Enumerations and records.
    template <class T>
    Status read(T& out, YamlNode head) {
        // Resolved at compile time: any other type reaching this overload is read as a record and
        // needs a RecordFields table.
        if constexpr (std::is_enum_v<T>) {
            return read_enum(out, head);
        } else {
            return read_record(out, head);
        }
    }

  private:
    template <class E>
    Status read_enum(E& out, YamlNode head) {
        // A variant is written either as a plain scalar naming it or as a tag `!name` on an empty
        // value. Mappings and sequences fail.
        if (head->kind != YamlEventKind::Scalar) {
            return fail_type(head, "a YAML tag starting with '!'");
        }
        std::string_view variant = head->text;
        // `!name` on an empty value names the variant by tag.
        if (head->tag.size() > 1 && head->tag[0] == '!') {
            // A tagged variant carries no value, so `!name x` fails. A bare `!` tag has size 1 and
            // falls back to the scalar's text.
            if (!is_null(*head)) return fail_type(head, "unit");
            variant = std::string_view(head->tag).substr(1);
        }
        // An unknown spelling fails at the value's position, listing every written name of E.
        const auto value = from_written_spelling<E>(variant);
        if (!value) return fail(ReadError::unknown_variant(variant, written_names<E>()), head.mark);
        out = *value;
        return {};
    }

    template <class T>
    Status read_record(T& out, YamlNode head);

    template <class U>
    Status read_unsigned(U& out, YamlNode head, std::string_view expected) {
        // Only integer scalars qualify; any other kind fails as the wrong type. An integer outside
        // U fails as an invalid value, for example 70000 for a u16 (max 65535). `-0` passes as 0.
        const YamlScalar value = scalar_value(*head);
        if (value.kind == YamlScalar::Kind::Integer) {
            // Any negative integer but zero, and any past the type's range, is out of range.
            if ((value.negative && value.magnitude != 0) ||
                value.magnitude > std::numeric_limits<U>::max()) {
                return fail(ReadError::invalid_value(value.found(), expected), head.mark);
            }
            // The cast cannot truncate, because the magnitude was just checked against U's
            // maximum.
            out = static_cast<U>(value.magnitude);
            return {};
        }
        return fail_type(head, expected);
    }
};

// What reading one record needs from its field table, laid out for the lookup by key: the
// keys, whether each is required, one read function per key, and the expected-record name.
template <class T>
struct RecordReading {
    using Read = Status (*)(Reader&, T&, YamlNode);
    static constexpr std::size_t size = field_count<T>;

    template <std::size_t I>
    static Status read_field(Reader& reader, T& record, YamlNode head) {
        // The I-th entry of the field table gives a member pointer, and the overload matching that
        // member's type reads it.
        return reader.read(record.*std::get<I>(RecordFields<T>::fields).member, head);
    }

    template <std::size_t... I>
    static constexpr auto make_reads(std::index_sequence<I...>) {
        // read_record uses one index for `keys`, `required` and `reads`, so all three must list
        // fields in the same order.
        return std::array<Read, size>{&read_field<I>...};
    }
    static constexpr auto make_expected() {
        constexpr std::string_view prefix = "struct ";
        constexpr std::string_view name = RecordFields<T>::name;
        // Built at compile time into a fixed array without a terminating NUL. `expected` views it
        // with its length.
        std::array<char, prefix.size() + name.size()> out{};
        std::copy(prefix.begin(), prefix.end(), out.begin());
        std::copy(name.begin(), name.end(), out.begin() + prefix.size());
        return out;
    }

    static constexpr auto keys = FieldKeys<T>::keys;
    static constexpr auto required = FieldKeys<T>::required;
    static constexpr auto reads = make_reads(std::make_index_sequence<size>{});
    static constexpr auto expected_chars = make_expected();
    // "struct Column"
    static constexpr std::string_view expected{expected_chars.data(), expected_chars.size()};
};

// A mapping read key by key: unknown and repeated keys fail at once, before their values;
// missing required keys are checked at the end, first in declared order. Errors about the
// keys point at the key (unknown) or at where the mapping begins (duplicate, missing).
template <class T>
Status Reader::read_record(T& out, YamlNode head) {
    using Reading = RecordReading<T>;
    // One flag per field, so duplicates and missing required keys are found without a second pass.
    std::array<bool, Reading::size> seen{};
    // A left-empty value reads as a record with no keys, so it passes only when no field is
    // required.
    if (!is_left_empty(*head)) {
        if (head->kind != YamlEventKind::MappingStart) return fail_type(head, Reading::expected);
        while (true) {
            auto key = next();
            if (!key) return std::unexpected(std::move(key.error()));
            const YamlNode key_node = *key;
            const YamlEvent& key_event = *key_node;
            if (key_event.kind == YamlEventKind::MappingEnd) break;
            if (key_event.kind != YamlEventKind::Scalar) {
                return fail_type(key_node, "field identifier");
            }
            // Linear search over the keys. `index == size` afterwards means no key matched.
            std::size_t index = 0;
            while (index < Reading::size && Reading::keys[index] != key_event.text) ++index;
            if (index == Reading::size) {
                return fail(ReadError::unknown_field(key_event.text, Reading::keys), key_node.mark);
            }
            if (seen[index])
                return fail(ReadError::duplicate_field(Reading::keys[index]), head.mark);
            // Set before the value is read. If the value fails, the whole read returns at once
            // anyway.
            seen[index] = true;
            auto value = next();
            if (!value) return std::unexpected(std::move(value.error()));
            KeyPath::Step step(path_, Reading::keys[index]);
            if (auto status = Reading::reads[index](*this, out, *value); !status) return status;
        }
    }
    // Checked in declared order, so if fields a and c are required and both missing, the error
    // names a.
    for (std::size_t i = 0; i < Reading::size; ++i) {
        if (Reading::required[i] && !seen[i]) {
            return fail(ReadError::missing_field(Reading::keys[i]), head.mark);
        }
    }
    return {};
}

template <class T>
std::expected<T, TextError> read_events(const YamlEvents& events) {
    Reader reader(events);
    // Default-constructed, so fields absent from the document keep their defaults.
    T value{};
    if (auto status = reader.read_root(value); !status) {
        return std::unexpected(std::move(status.error()));
    }
    return value;
}

template <class T>
std::expected<T, TextError> read_document(std::string_view yaml_text) {
    // YAML syntax errors come back from here, before any record reading starts.
    auto events = read_yaml_events(yaml_text);
    if (!events) return std::unexpected(std::move(events.error()));
    return read_events<T>(*events);
}

}  // namespace

std::expected<Model, TextError> read_model(std::string_view yaml_text) {
    return read_document<Model>(yaml_text);
}

std::expected<Manifest, TextError> read_manifest(std::string_view yaml_text) {
    return read_document<Manifest>(yaml_text);
}

// These overloads skip event reading, so every error they return comes from record reading.
std::expected<Model, TextError> read_model(const YamlEvents& events) {
    return read_events<Model>(events);
}

std::expected<Manifest, TextError> read_manifest(const YamlEvents& events) {
    return read_events<Manifest>(events);
}

}  // namespace tarvix
