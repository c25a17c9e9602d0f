#include "sql/src/plan/project_definitions.hpp"

#include <algorithm>
#include <string>

#include "core/src/base/text.hpp"

namespace tarvix::sql {

std::expected<std::vector<Definition>, LoadError> read_project_definitions(
    const DefinitionsFile& file, const std::filesystem::path& root) {
    std::vector<Definition> out;
    out.reserve(file.definitions.size());
    for (const ProjectDefinition& written : file.definitions) {
        auto definition = read_definition(written.name, written.members);
        if (!definition) {
            const TextSpan at = written.name_span;
            return std::unexpected(LoadError{
                LoadError::Kind::ParseFailed,
                "failed to parse " + lossy_utf8((root / file.file).native()) + ": metrics." +
                    written.name + ": " + definition.error().message() + " at line " +
                    std::to_string(at.line) + " column " + std::to_string(at.column)});
        }
        out.push_back(std::move(*definition));
    }
    return out;
}

void add_project_definitions(Query& query, std::span<const Definition> definitions,
                             const ProjectIndex& index) {
    const std::size_t own = query.define.size();
    for (const Definition& definition : definitions) {
        const auto end = query.define.begin() + static_cast<std::ptrdiff_t>(own);
        const bool shadowed = std::any_of(query.define.begin(), end, [&](const Definition& d) {
            return d.name == definition.name;
        });
        if (shadowed || index.find_metric(definition.name).metric != nullptr) continue;
        query.define.push_back(definition);
    }
}

nlohmann::json definitions_json_schema() {
    using json = nlohmann::json;
    json definition = query_json_schema()["properties"]["define"]["additionalProperties"];
    const json description = {
        {"type", "string"},
        {"description", "What the metric means, for the people and agents who ask for it."}};
    // Each kind of definition (an expression, a metric over time) takes a description.
    if (definition.contains("oneOf")) {
        for (json& kind : definition["oneOf"]) kind["properties"]["description"] = description;
    } else {
        definition["properties"]["description"] = description;
    }
    json out = {{"$schema", "http://json-schema.org/draft-07/schema#"},
                {"title", "Definitions"},
                {"description",
                 "Metrics defined over other metrics, declared once for the project in the "
                 "metrics.yml beside semantic.yml."},
                {"type", "object"},
                {"properties",
                 {{"metrics",
                   {{"type", json::array({"object", "null"})},
                    {"description", "Each new metric name and its definition."},
                    {"additionalProperties", std::move(definition)}}}}},
                {"additionalProperties", false}};
    return out;
}

}  // namespace tarvix::sql
