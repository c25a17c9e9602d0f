// The JSON forms of the model records.
#pragma once

#include <nlohmann/json.hpp>

#include "core/src/model/manifest.hpp"
#include "core/src/model/model.hpp"
#include "core/src/report/json_sink.hpp"

namespace tarvix {

// JSON forms of the records: every declared key is written, absent optionals as null, empty
// lists as [], enumerations by their spellings. Members come out in byte order of their names.
nlohmann::json to_json(const Deprecation& deprecation);
nlohmann::json to_json(const Source& source);
nlohmann::json to_json(const Table& table);
nlohmann::json to_json(const Column& column);
nlohmann::json to_json(const Metric& metric);
nlohmann::json to_json(const JoinColumns& columns);
nlohmann::json to_json(const Relationship& relationship);
nlohmann::json to_json(const View& view);
nlohmann::json to_json(const Model& model);
nlohmann::json to_json(const ProjectInfo& info);
nlohmann::json to_json(const Connection& connection);

// The same forms handed to a sink piece by piece, without building a tree.
void write_json(JsonSink& out, const Model& model);
void write_json(JsonSink& out, const ProjectInfo& info);
void write_json(JsonSink& out, const Connection& connection);

}  // namespace tarvix
