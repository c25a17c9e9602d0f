/*
 * Turns model records into nlohmann JSON values without per-type code. Each public to_json
 * overload hands its record to record_json, which walks the record's declared fields and converts
 * every member with value_json. value_json recurses through optionals, vectors and nested records,
 * so a Model comes out as one nested object with its columns, metrics and relationships inside.
 */
#include "model_json.hpp"

#include <string>
#include <type_traits>

#include "record_fields.hpp"

namespace tarvix {
namespace {

using nlohmann::json;

// Declared ahead because value_json calls it for nested records, while record_json calls
// value_json for each member.
template <FieldRecord T>
json record_json(const T& record);

// Absent optionals become null, lists arrays in order, enumerations their spellings.
template <class M>
json value_json(const M& value) {
    if constexpr (std::is_enum_v<M>) {
        return std::string(spelling(value));
    } else if constexpr (is_optional_v<M>) {
        return value ? value_json(*value) : json(nullptr);
    } else if constexpr (is_vector_v<M>) {
        json out = json::array();
        for (const auto& item : value) out.push_back(value_json(item));
        return out;
    } else if constexpr (FieldRecord<M>) {
        return record_json(value);
    } else {
        // Strings, booleans and numbers go through nlohmann's own conversion.
        return json(value);
    }
}

// Every declared key is written; the object keeps its members in byte order of their names.
template <FieldRecord T>
json record_json(const T& record) {
    json out = json::object();
    for_each_field<T>([&](const auto& field) {
        // If a key is declared twice, the later member's value is the one kept.
        out[std::string(field.key)] = value_json(record.*field.member);
    });
    return out;
}

}  // namespace

json to_json(const Deprecation& deprecation) { return record_json(deprecation); }
json to_json(const Source& source) { return record_json(source); }
json to_json(const Table& table) { return record_json(table); }
json to_json(const Column& column) { return record_json(column); }
json to_json(const Metric& metric) { return record_json(metric); }
json to_json(const JoinColumns& columns) { return record_json(columns); }
json to_json(const Relationship& relationship) { return record_json(relationship); }
json to_json(const View& view) { return record_json(view); }
json to_json(const Model& model) { return record_json(model); }
json to_json(const ProjectInfo& info) { return record_json(info); }
json to_json(const Connection& connection) { return record_json(connection); }

}  // namespace tarvix
