/*
 * Builds a self-contained `Bundle` from a loaded project and writes it out as JSON. `compile`
 * copies the manifest's project information and connections and keys each model by its table name.
 * It builds the join graph from every model's relationships in both directions, then sorts and
 * deduplicates each neighbour list. `to_json` then writes these name-ordered maps as JSON objects.
 */
#include "bundle.hpp"

#include <algorithm>

#include "model_json.hpp"

namespace tarvix {

namespace {
constexpr std::uint32_t kBundleVersion = 1;
constexpr const char* kToolVersion = TARVIX_VERSION;
}  // namespace

Bundle compile(const Project& project) {
    Bundle bundle;
    bundle.bundle_version = kBundleVersion;
    bundle.spec_version = project.manifest.tarvix;
    bundle.tool_version = kToolVersion;
    bundle.project = project.manifest.project;
    bundle.connections = project.manifest.connections;

    for (const ModelEntry& entry : project.models) {
        const Model& model = entry.model;
        const std::string& name = model.table.name;
        for (const Relationship& relationship : model.relationships) {
            // The reverse edge also gives a relationship's target an entry, even when no model
            // declares that table.
            bundle.join_graph[relationship.to].push_back(name);
        }
        // Every table gets an entry, even one with no relationships.
        auto& neighbours = bundle.join_graph[name];
        for (const Relationship& relationship : model.relationships) {
            neighbours.push_back(relationship.to);
        }
        // A later model with the same table name replaces the earlier one.
        bundle.tables.insert_or_assign(name, model);
    }

    for (auto& [name, neighbours] : bundle.join_graph) {
        // Edges declared from both sides collapse into one: customers→orders and orders→customers
        // would leave orders listed once under customers.
        std::sort(neighbours.begin(), neighbours.end());
        neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());
    }
    return bundle;
}

nlohmann::json to_json(const Bundle& bundle) {
    using nlohmann::json;

    json connections = json::object();
    for (const auto& [name, connection] : bundle.connections) {
        connections[name] = to_json(connection);
    }
    json tables = json::object();
    for (const auto& [name, model] : bundle.tables) tables[name] = to_json(model);
    json join_graph = json::object();
    for (const auto& [name, neighbours] : bundle.join_graph) {
        join_graph[name] = neighbours;
    }

    json out = json::object();
    out["bundle_version"] = bundle.bundle_version;
    out["spec_version"] = bundle.spec_version;
    out["tool_version"] = bundle.tool_version;
    // With no time set, the key is still written, as null.
    out["generated_at_epoch"] =
        bundle.generated_at_epoch ? json(*bundle.generated_at_epoch) : json(nullptr);
    out["project"] = to_json(bundle.project);
    out["connections"] = std::move(connections);
    out["tables"] = std::move(tables);
    out["join_graph"] = std::move(join_graph);
    return out;
}

}  // namespace tarvix
