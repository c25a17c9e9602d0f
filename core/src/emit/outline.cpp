/*
 * Describes a loaded project for editor tooling: each model's file, table, description, columns,
 * metrics and relationships, each with the source span where it is declared, taken from that
 * model's PositionIndex. key_path_at works the other way, turning a line and column in YAML text
 * into the path of keys and indices found there.
 */
#include "core/src/emit/outline.hpp"

#include <string>

#include "core/src/yaml/yaml_events.hpp"

namespace tarvix {
namespace {

nlohmann::json span_json(const TextSpan& span) {
    return {{"line", span.line},
            {"column", span.column},
            {"end_line", span.end_line},
            {"end_column", span.end_column}};
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
    // A default nlohmann::json is null, so an absent text is written as null rather than left out.
    return text ? nlohmann::json(*text) : nlohmann::json();
}

nlohmann::json model_outline(const ModelEntry& entry, const PositionIndex& positions) {
    const Model& model = entry.model;
    nlohmann::json columns = nlohmann::json::array();
    for (std::uint32_t c = 0; c < model.columns.size(); ++c) {
        const Column& column = model.columns[c];
        // The span is looked up by a path pattern together with the column's position in the list;
        // metrics and relationships follow the same scheme.
        columns.push_back({{"name", column.name},
                           {"type", column.type},
                           {"description", optional_text(column.description)},
                           {"at", span_json(positions.find("columns.#.name", c))}});
    }
    nlohmann::json metrics = nlohmann::json::array();
    for (std::uint32_t m = 0; m < model.metrics.size(); ++m) {
        const Metric& metric = model.metrics[m];
        metrics.push_back({{"name", metric.name},
                           {"expr", metric.expr},
                           {"description", optional_text(metric.description)},
                           {"at", span_json(positions.find("metrics.#.name", m))}});
    }
    nlohmann::json relationships = nlohmann::json::array();
    for (std::uint32_t r = 0; r < model.relationships.size(); ++r) {
        relationships.push_back({{"to", model.relationships[r].to},
                                 {"at", span_json(positions.find("relationships.#.to", r))}});
    }
    // table.name lies under no list, so its lookup passes index 0.
    return {{"file", entry.file()},
            {"table", model.table.name},
            {"description", optional_text(model.table.description)},
            {"at", span_json(positions.find("table.name", 0))},
            {"columns", std::move(columns)},
            {"metrics", std::move(metrics)},
            {"relationships", std::move(relationships)}};
}

}  // namespace

nlohmann::json outline_to_json(const CheckLoad& loaded) {
    nlohmann::json models = nlohmann::json::array();
    // Without a project the result is still an object, holding an empty models array.
    if (loaded.project) {
        // Models beyond the loaded positions are looked up in this empty index; being static, it
        // is built once and outlives every call.
        static const PositionIndex kNowhere;
        const auto& entries = loaded.project->models;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            models.push_back(model_outline(
                entries[i], i < loaded.positions.size() ? loaded.positions[i] : kNowhere));
        }
    }
    return {{"models", std::move(models)}};
}

nlohmann::json key_path_at(std::string_view text, std::uint32_t line, std::uint32_t column) {
    const auto events = read_yaml_events(text);
    // Text that cannot be read as YAML events gives JSON null, not an empty array.
    if (!events) return nullptr;
    const PositionIndex positions = PositionIndex::build(*events, text);
    nlohmann::json path = nlohmann::json::array();
    for (const PathStep& step : positions.path_at(line, column)) {
        // Index steps become numbers and key steps strings; e.g. key columns, index 2, key type
        // give ["columns", 2, "type"].
        if (step.is_index) {
            path.push_back(step.index);
        } else {
            path.push_back(std::string(step.key));
        }
    }
    return path;
}

}  // namespace tarvix
