/*
 * Builds the draft-07 JSON Schema for a model file from constant tables. Each record is a list of
 * Property entries whose Shape picks the schema fragment and decides whether the key is required.
 * record_schema assembles one object schema per record, and enum_schema lists an enumeration's
 * spellings. model_json_schema puts the Model record at the root, with every other record and
 * enumeration under definitions, where the "#/definitions/..." references resolve.
 */
#include "schema.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model.hpp"

namespace tarvix {
namespace {

using nlohmann::json;

// The $schema value written at the root.
constexpr std::string_view kDraft07 = "http://json-schema.org/draft-07/schema#";

// The schema form a property takes; shapes that admit a default or null are left out of required.
enum class Shape {
    Text,            // required string
    OptionalText,    // string or null, default null
    Flag,            // boolean, default false
    TextList,        // array of strings, default []
    RecordList,      // array of `target`, default []
    Reference,       // required `target`
    ReferenceOr,     // `target` with the default spelling `fallback`
    OptionalRecord,  // `target` or null, default null
    Version,         // unsigned 32-bit integer
};

// target names a definition for the reference shapes, fallback is the default spelling for
// ReferenceOr, and an empty description adds no description key.
struct Property {
    std::string_view name;
    Shape shape;
    std::string_view target = {};
    std::string_view fallback = {};
    std::string_view description = {};
};

struct RecordSchema {
    std::string_view name;
    std::string_view description;
    std::span<const Property> properties;
};

// Entries are listed in declaration order here, but properties land in a JSON object, so the
// written schema lists them by name.
constexpr Property kModelProperties[] = {
    {"version", Shape::Version, {}, {}, "Model file format version."},
    {"source", Shape::Reference, "Source"},
    {"table", Shape::Reference, "Table"},
    {"columns", Shape::RecordList, "Column"},
    {"metrics", Shape::RecordList, "Metric"},
    {"relationships", Shape::RecordList, "Relationship"},
    {"views", Shape::RecordList, "View"},
    {"context", Shape::OptionalText, {}, {},
     "Free-text business context aimed at AI agents: caveats, history, what this data is and "
     "is not good for."},
};

constexpr Property kSourceProperties[] = {
    {"format", Shape::Reference, "SourceFormat"},
    {"location", Shape::OptionalText, {}, {},
     "URI for file-based formats (s3://, gs://, abfss://, file paths)."},
    {"connection", Shape::OptionalText, {}, {},
     "Name of a connection from the manifest, for database formats."},
    {"schema", Shape::OptionalText, {}, {}, "Database schema (database formats only)."},
    {"relation", Shape::OptionalText, {}, {},
     "Physical relation name if it differs from `table.name`."},
};

constexpr Property kTableProperties[] = {
    {"name", Shape::Text},
    {"description", Shape::OptionalText},
    {"grain", Shape::OptionalText, {}, {}, "What one row represents, e.g. \"one order line item\"."},
    {"owner", Shape::OptionalText},
    {"status", Shape::ReferenceOr, "Status", "experimental"},
    {"deprecation", Shape::OptionalRecord, "Deprecation", {},
     "Required when status is `deprecated`."},
    {"tags", Shape::TextList},
};

constexpr Property kColumnProperties[] = {
    {"name", Shape::Text},
    {"type", Shape::Text, {}, {},
     "Arrow-style type name: int8..int64, uint8..uint64, float32, float64, decimal(p,s), string, "
     "bool, date, timestamp, time, binary."},
    {"description", Shape::OptionalText},
    {"classification", Shape::ReferenceOr, "Classification", "internal"},
    {"synonyms", Shape::TextList},
    {"primary_key", Shape::Flag},
    {"time_dimension", Shape::Flag, {}, {},
     "Marks the column agents should treat as the default time axis."},
    {"deprecated", Shape::OptionalRecord, "Deprecation"},
};

constexpr Property kMetricProperties[] = {
    {"name", Shape::Text},
    {"expr", Shape::Text, {}, {},
     "SQL aggregate expression over this table's columns, e.g. `SUM(amount)` or `SUM(amount) / "
     "COUNT(DISTINCT order_id)` for ratios."},
    {"description", Shape::OptionalText},
    {"context", Shape::OptionalText, {}, {},
     "Agent-facing context: pitfalls, valid comparisons, what to watch for."},
    {"example_queries", Shape::TextList, {}, {},
     "Natural-language questions this metric answers; few-shot fuel for agents."},
    {"filters", Shape::TextList, {}, {},
     "SQL boolean expressions always applied when computing this metric."},
    {"time_dimension", Shape::OptionalText, {}, {},
     "Column to use as the time axis; defaults to the table's time dimension."},
    {"valid_grains", Shape::RecordList, "TimeGrain", {},
     "Grains at which this metric is meaningful. Empty = all grains."},
    {"deprecated", Shape::OptionalRecord, "Deprecation"},
};

constexpr Property kRelationshipProperties[] = {
    {"to", Shape::Text, {}, {}, "Target table name (must exist in the project)."},
    {"type", Shape::Reference, "Cardinality"},
    {"on", Shape::OptionalText, {}, {}, "Join column when it has the same name on both sides."},
    {"columns", Shape::OptionalRecord, "JoinColumns", {}, "Explicit column pair when names differ."},
};

constexpr Property kJoinColumnsProperties[] = {
    {"local", Shape::Text},
    {"remote", Shape::Text},
};

constexpr Property kViewProperties[] = {
    {"name", Shape::Text},
    {"description", Shape::OptionalText},
    {"sql", Shape::Text},
};

constexpr Property kDeprecationProperties[] = {
    {"note", Shape::Text},
    {"replaced_by", Shape::OptionalText},
};

// The Model record is not in kDefinitionRecords; it becomes the root object itself rather than a
// definition.
constexpr RecordSchema kModel{"Model", "One model file: a single table with its semantics.",
                              kModelProperties};

// Every target named in a property table must be one of these names or an enumeration added in
// model_json_schema, or its reference points at nothing. Records with an empty description get no
// description key.
constexpr RecordSchema kDefinitionRecords[] = {
    {"Source", "Where and in what physical format the data lives.", kSourceProperties},
    {"Table", {}, kTableProperties},
    {"Column", {}, kColumnProperties},
    {"Metric", {}, kMetricProperties},
    {"Relationship", {}, kRelationshipProperties},
    {"JoinColumns", {}, kJoinColumnsProperties},
    {"View", "A named, reusable SQL view over the project's tables.", kViewProperties},
    {"Deprecation", {}, kDeprecationProperties},
};

json reference(std::string_view target) {
    // reference("Status") gives {"$ref": "#/definitions/Status"}.
    return json{{"$ref", "#/definitions/" + std::string(target)}};
}

bool is_required(Shape shape) {
    // Text, Reference and Version keys have no default; every other shape is optional.
    return shape == Shape::Text || shape == Shape::Reference || shape == Shape::Version;
}

json property_schema(const Property& property) {
    json out = json::object();
    switch (property.shape) {
        case Shape::Text:
            out["type"] = "string";
            break;
        case Shape::OptionalText:
            out["default"] = nullptr;
            out["type"] = json::array({"string", "null"});
            break;
        case Shape::Flag:
            out["default"] = false;
            out["type"] = "boolean";
            break;
        case Shape::TextList:
            out["default"] = json::array();
            out["items"] = json{{"type", "string"}};
            out["type"] = "array";
            break;
        case Shape::RecordList:
            out["default"] = json::array();
            out["items"] = reference(property.target);
            out["type"] = "array";
            break;
        case Shape::Reference:
            out = reference(property.target);
            break;
        case Shape::ReferenceOr:
            // For status this gives {"allOf": [{"$ref": "#/definitions/Status"}], "default":
            // "experimental"}, with the reference wrapped so that a default can sit beside it.
            out["allOf"] = json::array({reference(property.target)});
            out["default"] = std::string(property.fallback);
            break;
        case Shape::OptionalRecord:
            // For deprecation this gives anyOf the Deprecation reference or null. Its description
            // then joins anyOf and default at the top level, since no $ref sits there.
            out["anyOf"] = json::array({reference(property.target), json{{"type", "null"}}});
            out["default"] = nullptr;
            break;
        case Shape::Version:
            out["format"] = "uint32";
            out["minimum"] = 0.0;
            out["type"] = "integer";
            break;
    }
    if (!property.description.empty()) {
        // A bare reference may not carry siblings, so it moves into a one-element allOf.
        if (out.contains("$ref")) out = json{{"allOf", json::array({std::move(out)})}};
        out["description"] = std::string(property.description);
    }
    return out;
}

json record_schema(const RecordSchema& record) {
    json properties = json::object();
    std::vector<std::string> required;
    for (const Property& property : record.properties) {
        properties[std::string(property.name)] = property_schema(property);
        if (is_required(property.shape)) required.emplace_back(property.name);
    }
    // Sorted so the required list is in byte order whatever the table order: Model gives
    // ["source", "table", "version"] and Column gives ["name", "type"].
    std::sort(required.begin(), required.end());

    json out = json::object();
    // false rejects any key not listed among the record's properties.
    out["additionalProperties"] = false;
    if (!record.description.empty()) out["description"] = std::string(record.description);
    out["properties"] = std::move(properties);
    // The vector of strings converts to a JSON array; a record with no required keys would get an
    // empty one.
    out["required"] = std::move(required);
    out["type"] = "object";
    return out;
}

template <class E>
json enum_schema() {
    json spellings = json::array();
    // Spellings appear in the order enum_names returns them.
    for (const EnumName& name : enum_names<E>()) spellings.push_back(std::string(name.spelling));
    // Each enumeration is a string restricted to its listed spellings.
    return json{{"enum", std::move(spellings)}, {"type", "string"}};
}

}  // namespace

json model_json_schema() {
    json definitions = json::object();
    // All eight records in kDefinitionRecords become definitions keyed by their names.
    for (const RecordSchema& record : kDefinitionRecords) {
        definitions[std::string(record.name)] = record_schema(record);
    }
    // These are the five enumerations referenced by property targets; TimeGrain is reached only
    // through the items of Metric's valid_grains.
    definitions["Cardinality"] = enum_schema<Cardinality>();
    definitions["Classification"] = enum_schema<Classification>();
    definitions["SourceFormat"] = enum_schema<SourceFormat>();
    definitions["Status"] = enum_schema<Status>();
    definitions["TimeGrain"] = enum_schema<TimeGrain>();

    // The root is the Model record's schema with $schema, definitions and title added, so
    // references resolve against the same document.
    json root = record_schema(kModel);
    root["$schema"] = std::string(kDraft07);
    root["definitions"] = std::move(definitions);
    root["title"] = std::string(kModel.name);
    return root;
}

}  // namespace tarvix
