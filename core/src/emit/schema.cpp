#include "core/src/emit/schema.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/src/emit/model_json.hpp"
#include "core/src/model/record_fields.hpp"

namespace tarvix {
namespace {

using nlohmann::json;

constexpr std::string_view kDraft07 = "http://json-schema.org/draft-07/schema#";

// Definition names of the enumerations; records carry theirs in their field tables.
template <class E>
constexpr std::string_view enum_title();
template <>
constexpr std::string_view enum_title<SourceFormat>() {
    return "SourceFormat";
}
template <>
constexpr std::string_view enum_title<Status>() {
    return "Status";
}
template <>
constexpr std::string_view enum_title<Cardinality>() {
    return "Cardinality";
}
template <>
constexpr std::string_view enum_title<Classification>() {
    return "Classification";
}
template <>
constexpr std::string_view enum_title<TimeGrain>() {
    return "TimeGrain";
}

template <FieldRecord T>
json record_schema(json& definitions);

template <class E>
json enum_schema() {
    json spellings = json::array();
    for (const EnumName& name : written_names<E>()) spellings.push_back(std::string(name.spelling));
    return json{{"enum", std::move(spellings)}, {"type", "string"}};
}

// A reference to the definition of `T`, adding that definition (and the ones it refers to)
// the first time `T` is met.
template <class T>
json reference(json& definitions) {
    std::string name;
    if constexpr (std::is_enum_v<T>) {
        name = enum_title<T>();
    } else {
        name = RecordFields<T>::name;
    }
    if (!definitions.contains(name)) {
        definitions[name] = nullptr;  // marks it as begun
        json definition;
        if constexpr (std::is_enum_v<T>) {
            definition = enum_schema<T>();
        } else {
            definition = record_schema<T>(definitions);
        }
        definitions[name] = std::move(definition);
    }
    return json{{"$ref", "#/definitions/" + name}};
}

// The schema of a value of type `M`, before its default and description.
template <class M>
json type_schema(json& definitions) {
    if constexpr (std::is_same_v<M, std::string>) {
        return json{{"type", "string"}};
    } else if constexpr (std::is_same_v<M, bool>) {
        return json{{"type", "boolean"}};
    } else if constexpr (std::is_integral_v<M>) {
        static_assert(std::is_unsigned_v<M>);
        // Written as 0.0 so that the minimum reads as a number with a fraction part.
        return json{{"format", "uint" + std::to_string(std::numeric_limits<M>::digits)},
                    {"minimum", 0.0},
                    {"type", "integer"}};
    } else if constexpr (is_optional_v<M>) {
        json inner = type_schema<typename M::value_type>(definitions);
        if (inner.contains("type")) {
            inner["type"] = json::array({inner["type"], "null"});
            return inner;
        }
        return json{{"anyOf", json::array({std::move(inner), json{{"type", "null"}}})}};
    } else if constexpr (is_vector_v<M>) {
        return json{{"items", type_schema<typename M::value_type>(definitions)}, {"type", "array"}};
    } else {
        return reference<M>(definitions);
    }
}

// One property: its type, the default a fresh record holds when the key is not required, and
// the key's description.
template <class Field>
json property_schema(const Field& field, const json& fresh, json& definitions) {
    json out = type_schema<typename Field::Value>(definitions);
    if (!field.required) out["default"] = fresh.at(std::string(field.key));
    if (!field.description.empty()) out["description"] = std::string(field.description);
    // A bare reference may not carry siblings, so it moves into a one-element allOf.
    if (out.contains("$ref") && out.size() > 1) {
        json ref = json{{"$ref", out["$ref"]}};
        out.erase("$ref");
        out["allOf"] = json::array({std::move(ref)});
    }
    return out;
}

template <FieldRecord T>
json record_schema(json& definitions) {
    const json fresh = to_json(T{});
    json properties = json::object();
    std::vector<std::string> required;
    for_each_field<T>([&](const auto& field) {
        properties[std::string(field.key)] = property_schema(field, fresh, definitions);
        if (field.required) required.emplace_back(field.key);
    });
    std::sort(required.begin(), required.end());

    json out = json::object();
    out["additionalProperties"] = false;
    if (!RecordFields<T>::description.empty()) {
        out["description"] = std::string(RecordFields<T>::description);
    }
    out["properties"] = std::move(properties);
    out["required"] = std::move(required);
    out["type"] = "object";
    return out;
}

}  // namespace

json model_json_schema() {
    json definitions = json::object();
    json root = record_schema<Model>(definitions);
    root["$schema"] = std::string(kDraft07);
    root["definitions"] = std::move(definitions);
    root["title"] = std::string(RecordFields<Model>::name);
    return root;
}

}  // namespace tarvix
