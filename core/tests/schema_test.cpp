/*
 * Checks the JSON Schema generated for a model file in two ways. The whole document must equal a
 * hand-written draft-07 schema, and each definition's property names must equal the keys that
 * `to_json` writes for a default-constructed record, the top-level Model included. The first check
 * catches any change in wording, defaults or structure. The second ties the schema to the JSON
 * forms, so a member added to one must also appear in the other.
 */
#include "core/src/emit/schema.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/src/emit/model_json.hpp"

namespace tarvix {
namespace {

using nlohmann::json;

// The whole document written out by hand; compared as dumps so `minimum` must stay 0.0.
constexpr const char* kExpectedSchema = R"JSON({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "additionalProperties": false,
  "definitions": {
    "Cardinality": {"enum": ["one_to_one", "one_to_many", "many_to_one", "many_to_many"],
                    "type": "string"},
    "Classification": {"enum": ["public", "internal", "restricted", "pii"], "type": "string"},
    "Column": {
      "additionalProperties": false,
      "properties": {
        "classification": {"allOf": [{"$ref": "#/definitions/Classification"}],
                           "default": "internal"},
        "deprecated": {"anyOf": [{"$ref": "#/definitions/Deprecation"}, {"type": "null"}],
                       "default": null},
        "description": {"default": null, "type": ["string", "null"]},
        "name": {"type": "string"},
        "primary_key": {"default": false, "type": "boolean"},
        "synonyms": {"default": [], "items": {"type": "string"}, "type": "array"},
        "time_dimension": {"default": false,
                           "description": "Marks the column agents should treat as the default time axis.",
                           "type": "boolean"},
        "type": {"description": "Arrow-style type name: int8..int64, uint8..uint64, float32, float64, decimal(p,s), string, bool, date, timestamp, time, binary.",
                 "type": "string"}
      },
      "required": ["name", "type"],
      "type": "object"
    },
    "Deprecation": {
      "additionalProperties": false,
      "properties": {
        "note": {"type": "string"},
        "replaced_by": {"default": null, "type": ["string", "null"]}
      },
      "required": ["note"],
      "type": "object"
    },
    "JoinColumns": {
      "additionalProperties": false,
      "properties": {"local": {"type": "string"}, "remote": {"type": "string"}},
      "required": ["local", "remote"],
      "type": "object"
    },
    "Metric": {
      "additionalProperties": false,
      "properties": {
        "context": {"default": null,
                    "description": "Agent-facing context: pitfalls, valid comparisons, what to watch for.",
                    "type": ["string", "null"]},
        "deprecated": {"anyOf": [{"$ref": "#/definitions/Deprecation"}, {"type": "null"}],
                       "default": null},
        "description": {"default": null, "type": ["string", "null"]},
        "example_queries": {"default": [],
                            "description": "Natural-language questions this metric answers; few-shot fuel for agents.",
                            "items": {"type": "string"}, "type": "array"},
        "expr": {"description": "SQL aggregate expression over this table's columns, e.g. `SUM(amount)` or `SUM(amount) / COUNT(DISTINCT order_id)` for ratios.",
                 "type": "string"},
        "filters": {"default": [],
                    "description": "SQL boolean expressions always applied when computing this metric.",
                    "items": {"type": "string"}, "type": "array"},
        "name": {"type": "string"},
        "time_dimension": {"default": null,
                           "description": "Column to use as the time axis; defaults to the table's time dimension.",
                           "type": ["string", "null"]},
        "valid_grains": {"default": [],
                         "description": "Grains at which this metric is meaningful. Empty = all grains.",
                         "items": {"$ref": "#/definitions/TimeGrain"}, "type": "array"}
      },
      "required": ["expr", "name"],
      "type": "object"
    },
    "Relationship": {
      "additionalProperties": false,
      "properties": {
        "columns": {"anyOf": [{"$ref": "#/definitions/JoinColumns"}, {"type": "null"}],
                    "default": null,
                    "description": "Explicit column pair when names differ."},
        "on": {"default": null,
               "description": "Join column when it has the same name on both sides.",
               "type": ["string", "null"]},
        "to": {"description": "Target table name (must exist in the project).", "type": "string"},
        "type": {"$ref": "#/definitions/Cardinality"}
      },
      "required": ["to", "type"],
      "type": "object"
    },
    "Source": {
      "additionalProperties": false,
      "description": "Where and in what physical format the data lives.",
      "properties": {
        "connection": {"default": null,
                       "description": "Name of a connection from the manifest, for database formats.",
                       "type": ["string", "null"]},
        "format": {"$ref": "#/definitions/SourceFormat"},
        "location": {"default": null,
                     "description": "URI for file-based formats (s3://, gs://, abfss://, file paths).",
                     "type": ["string", "null"]},
        "relation": {"default": null,
                     "description": "Physical relation name if it differs from `table.name`.",
                     "type": ["string", "null"]},
        "schema": {"default": null,
                   "description": "Database schema (database formats only).",
                   "type": ["string", "null"]}
      },
      "required": ["format"],
      "type": "object"
    },
    "SourceFormat": {"enum": ["delta", "iceberg", "parquet", "csv", "txt", "json", "postgres",
                              "mysql", "snowflake", "bigquery", "databricks", "sqlserver",
                              "duckdb"],
                     "type": "string"},
    "Status": {"enum": ["certified", "experimental", "deprecated"], "type": "string"},
    "Table": {
      "additionalProperties": false,
      "properties": {
        "deprecation": {"anyOf": [{"$ref": "#/definitions/Deprecation"}, {"type": "null"}],
                        "default": null,
                        "description": "Required when status is `deprecated`."},
        "description": {"default": null, "type": ["string", "null"]},
        "grain": {"default": null,
                  "description": "What one row represents, e.g. \"one order line item\".",
                  "type": ["string", "null"]},
        "name": {"type": "string"},
        "owner": {"default": null, "type": ["string", "null"]},
        "status": {"allOf": [{"$ref": "#/definitions/Status"}], "default": "experimental"},
        "tags": {"default": [], "items": {"type": "string"}, "type": "array"}
      },
      "required": ["name"],
      "type": "object"
    },
    "TimeGrain": {"enum": ["hour", "day", "week", "month", "quarter", "year"], "type": "string"},
    "View": {
      "additionalProperties": false,
      "description": "A named, reusable SQL view over the project's tables.",
      "properties": {
        "description": {"default": null, "type": ["string", "null"]},
        "name": {"type": "string"},
        "sql": {"type": "string"}
      },
      "required": ["name", "sql"],
      "type": "object"
    }
  },
  "description": "One model file: a single table with its semantics.",
  "properties": {
    "columns": {"default": [], "items": {"$ref": "#/definitions/Column"}, "type": "array"},
    "context": {"default": null,
                "description": "Free-text business context aimed at AI agents: caveats, history, what this data is and is not good for.",
                "type": ["string", "null"]},
    "metrics": {"default": [], "items": {"$ref": "#/definitions/Metric"}, "type": "array"},
    "relationships": {"default": [], "items": {"$ref": "#/definitions/Relationship"},
                      "type": "array"},
    "source": {"$ref": "#/definitions/Source"},
    "table": {"$ref": "#/definitions/Table"},
    "version": {"description": "Model file format version.", "format": "uint32",
                "minimum": 0.0, "type": "integer"},
    "views": {"default": [], "items": {"$ref": "#/definitions/View"}, "type": "array"}
  },
  "required": ["source", "table", "version"],
  "title": "Model",
  "type": "object"
})JSON";

// The expected text shows the schema's conventions. Records forbid extra properties and mark as
// required only the members without defaults. Optional text is typed string-or-null with a null
// default, and optional records are an anyOf of a reference and null. A defaulted enumeration
// wraps its reference in allOf next to the default.
TEST(Schema, WholeDocument) {
    // `schema` is not const because `operator[]` is used on it below; on a non-const nlohmann
    // object a missing key is inserted as null rather than failing.
    json schema = model_json_schema();
    // Parsing the expected text and dumping both sides with the same indent makes the comparison
    // ignore the literal's layout, and nlohmann's default object keeps keys sorted. Numbers keep
    // their type, though, so 0.0 and 0 dump differently.
    EXPECT_EQ(schema.dump(2), json::parse(kExpectedSchema).dump(2));
    // This pins the float form on its own: `minimum` for the uint32 `version` must dump as 0.0,
    // not 0.
    EXPECT_EQ(schema["properties"]["version"]["minimum"].dump(), "0.0");
}

// Drift guard: each record's schema names exactly the members its JSON form writes.
TEST(Schema, PropertiesMatchJsonForms) {
    // Each case pairs a definition name with the JSON of a default-constructed record. Only the
    // keys of that JSON are compared, not their values.
    json schema = model_json_schema();
    struct Case {
        const char* definition;
        json form;
    };
    // Default-constructed records leave optional members empty, so the key sets match only if
    // `to_json` writes every member, nulls and empty arrays included. A member skipped when empty
    // would drop out of the set and fail this test.
    const Case cases[] = {
        {"Source", to_json(Source{})},
        {"Table", to_json(Table{})},
        {"Column", to_json(Column{})},
        {"Metric", to_json(Metric{})},
        {"Relationship", to_json(Relationship{})},
        {"JoinColumns", to_json(JoinColumns{})},
        {"View", to_json(View{})},
        {"Deprecation", to_json(Deprecation{})},
    };
    // Gathers an object's keys into a sorted set so the two sides compare regardless of order. A
    // definition missing from the schema is created as null by `operator[]`, iterates as empty and
    // so yields an empty set.
    auto keys = [](const json& object) {
        std::set<std::string> out;
        for (const auto& [key, value] : object.items()) out.insert(key);
        return out;
    };
    for (const Case& c : cases) {
        // A mismatch reports both full key sets along with the definition name.
        EXPECT_EQ(keys(schema["definitions"][c.definition]["properties"]), keys(c.form))
            << c.definition;
    }
    // The top level is checked the same way against a default Model. Its JSON must carry `source`,
    // `table` and `version` next to the defaulted lists and `context`.
    EXPECT_EQ(keys(schema["properties"]), keys(to_json(Model{})));
}

}  // namespace
}  // namespace tarvix
