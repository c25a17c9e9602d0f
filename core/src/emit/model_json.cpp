/*
 * Turns the model records into JSON by walking each record's compile-time field table, so every
 * record type shares one writer. The key order is sorted at compile time, a dispatch on each
 * member's C++ type writes its value, and nested records recurse back into the record writer. The
 * to_json forms run the writer into a JsonTree and return the finished value, while the write_json
 * forms hand the same pieces to any JsonSink.
 */
#include "core/src/emit/model_json.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/src/model/record_fields.hpp"

namespace tarvix {
namespace {

// The positions of a record's fields in ascending byte order of their keys: the order in which
// a JSON value holds the members, so the order in which a sink receives them.
template <FieldRecord T>
constexpr std::array<std::size_t, field_count<T>> keys_in_order() {
    // An identity permutation is sorted by the keys it points to; e.g. keys name, expr,
    // description give the order 2, 1, 0.
    std::array<std::size_t, field_count<T>> order{};
    std::array<std::string_view, field_count<T>> keys{};
    std::size_t i = 0;
    for_each_field<T>([&](const auto& field) {
        keys[i] = field.key;
        order[i] = i;
        ++i;
    });
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
}

template <FieldRecord T, class Visit, std::size_t... I>
void for_each_field_by_key(Visit&& visit, std::index_sequence<I...>) {
    // order is a constant, so each std::get picks its field at compile time, and the comma fold
    // visits them strictly left to right.
    constexpr auto order = keys_in_order<T>();
    (visit(std::get<order[I]>(RecordFields<T>::fields)), ...);
}

// Declared ahead because write_value and write_record call each other for nested records.
template <FieldRecord T>
void write_record(JsonSink& out, const T& record);

// Absent optionals become null, lists arrays in order, enumerations their spellings.
template <class M>
void write_value(JsonSink& out, const M& value) {
    if constexpr (std::is_enum_v<M>) {
        out.string(spelling(value));
    } else if constexpr (is_optional_v<M>) {
        if (value) {
            write_value(out, *value);
        } else {
            out.null();
        }
    } else if constexpr (is_vector_v<M>) {
        out.begin_array();
        for (const auto& item : value) write_value(out, item);
        out.end_array();
    } else if constexpr (FieldRecord<M>) {
        write_record(out, value);
    } else if constexpr (std::is_same_v<M, bool>) {
        out.boolean(value);
    } else if constexpr (std::is_unsigned_v<M>) {
        out.number(value);
    } else {
        // Every remaining member type is handed to the sink as a string.
        out.string(value);
    }
}

// Every declared key is written.
template <FieldRecord T>
void write_record(JsonSink& out, const T& record) {
    out.begin_object();
    for_each_field_by_key<T>(
        [&](const auto& field) {
            out.key(field.key);
            write_value(out, record.*field.member);
        },
        std::make_index_sequence<field_count<T>>{});
    out.end_object();
}

template <FieldRecord T>
nlohmann::json record_json(const T& record) {
    JsonTree tree;
    write_record(tree, record);
    return tree.take();
}

}  // namespace

// These overloads give the templates one instantiation per record type behind plain functions.
void write_json(JsonSink& out, const Model& model) {
    write_record(out, model);
}
void write_json(JsonSink& out, const ProjectInfo& info) {
    write_record(out, info);
}
void write_json(JsonSink& out, const Connection& connection) {
    write_record(out, connection);
}

nlohmann::json to_json(const Deprecation& deprecation) {
    return record_json(deprecation);
}
nlohmann::json to_json(const Source& source) {
    return record_json(source);
}
nlohmann::json to_json(const Table& table) {
    return record_json(table);
}
nlohmann::json to_json(const Column& column) {
    return record_json(column);
}
nlohmann::json to_json(const Metric& metric) {
    return record_json(metric);
}
nlohmann::json to_json(const JoinColumns& columns) {
    return record_json(columns);
}
nlohmann::json to_json(const Relationship& relationship) {
    return record_json(relationship);
}
nlohmann::json to_json(const View& view) {
    return record_json(view);
}
nlohmann::json to_json(const Model& model) {
    return record_json(model);
}
nlohmann::json to_json(const ProjectInfo& info) {
    return record_json(info);
}
nlohmann::json to_json(const Connection& connection) {
    return record_json(connection);
}

}  // namespace tarvix
