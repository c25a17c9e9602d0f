#include "model_json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tarvix {
namespace {

using nlohmann::json;

template <class E>
json enum_json(E value) {
    return std::string(spelling(value));
}

json text_or_null(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

template <class T>
json record_or_null(const std::optional<T>& record) {
    return record ? to_json(*record) : json(nullptr);
}

json text_list(const std::vector<std::string>& texts) {
    json out = json::array();
    for (const auto& text : texts) out.push_back(text);
    return out;
}

template <class T>
json record_list(const std::vector<T>& records) {
    json out = json::array();
    for (const auto& record : records) out.push_back(to_json(record));
    return out;
}

}  // namespace

json to_json(const Deprecation& deprecation) {
    json out = json::object();
    out["note"] = deprecation.note;
    out["replaced_by"] = text_or_null(deprecation.replaced_by);
    return out;
}

json to_json(const Source& source) {
    json out = json::object();
    out["format"] = enum_json(source.format);
    out["location"] = text_or_null(source.location);
    out["connection"] = text_or_null(source.connection);
    out["schema"] = text_or_null(source.schema);
    out["relation"] = text_or_null(source.relation);
    return out;
}

json to_json(const Table& table) {
    json out = json::object();
    out["name"] = table.name;
    out["description"] = text_or_null(table.description);
    out["grain"] = text_or_null(table.grain);
    out["owner"] = text_or_null(table.owner);
    out["status"] = enum_json(table.status);
    out["deprecation"] = record_or_null(table.deprecation);
    out["tags"] = text_list(table.tags);
    return out;
}

json to_json(const Column& column) {
    json out = json::object();
    out["name"] = column.name;
    out["type"] = column.type;
    out["description"] = text_or_null(column.description);
    out["classification"] = enum_json(column.classification);
    out["synonyms"] = text_list(column.synonyms);
    out["primary_key"] = column.primary_key;
    out["time_dimension"] = column.time_dimension;
    out["deprecated"] = record_or_null(column.deprecated);
    return out;
}

json to_json(const Metric& metric) {
    json grains = json::array();
    for (TimeGrain grain : metric.valid_grains) grains.push_back(enum_json(grain));

    json out = json::object();
    out["name"] = metric.name;
    out["expr"] = metric.expr;
    out["description"] = text_or_null(metric.description);
    out["context"] = text_or_null(metric.context);
    out["example_queries"] = text_list(metric.example_queries);
    out["filters"] = text_list(metric.filters);
    out["time_dimension"] = text_or_null(metric.time_dimension);
    out["valid_grains"] = std::move(grains);
    out["deprecated"] = record_or_null(metric.deprecated);
    return out;
}

json to_json(const JoinColumns& columns) {
    json out = json::object();
    out["local"] = columns.local;
    out["remote"] = columns.remote;
    return out;
}

json to_json(const Relationship& relationship) {
    json out = json::object();
    out["to"] = relationship.to;
    out["type"] = enum_json(relationship.type);
    out["on"] = text_or_null(relationship.on);
    out["columns"] = record_or_null(relationship.columns);
    return out;
}

json to_json(const View& view) {
    json out = json::object();
    out["name"] = view.name;
    out["description"] = text_or_null(view.description);
    out["sql"] = view.sql;
    return out;
}

json to_json(const Model& model) {
    json out = json::object();
    out["version"] = model.version;
    out["source"] = to_json(model.source);
    out["table"] = to_json(model.table);
    out["columns"] = record_list(model.columns);
    out["metrics"] = record_list(model.metrics);
    out["relationships"] = record_list(model.relationships);
    out["views"] = record_list(model.views);
    out["context"] = text_or_null(model.context);
    return out;
}

json to_json(const ProjectInfo& info) {
    json out = json::object();
    out["name"] = info.name;
    out["description"] = text_or_null(info.description);
    out["owner"] = text_or_null(info.owner);
    return out;
}

json to_json(const Connection& connection) {
    json out = json::object();
    out["kind"] = enum_json(connection.kind);
    out["dsn_env"] = text_or_null(connection.dsn_env);
    out["host"] = text_or_null(connection.host);
    out["port"] = connection.port ? json(*connection.port) : json(nullptr);
    out["database"] = text_or_null(connection.database);
    return out;
}

}  // namespace tarvix
