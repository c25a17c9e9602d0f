/*
 * Compiles a loaded project into a Bundle and writes that bundle as JSON. compile fills the
 * version fields, points at the project's manifest data, maps each table name to its model and
 * builds an undirected join graph from the declared relationships, deduplicating neighbour lists
 * at the end. write_json streams the bundle to a JsonSink, and to_json runs that same writer into
 * a JsonTree.
 */
#include "core/src/emit/bundle.hpp"

#include <algorithm>

#include "core/src/emit/model_json.hpp"

namespace tarvix {

namespace {
constexpr std::uint32_t kBundleVersion = 1;
constexpr const char* kToolVersion = TARVIX_VERSION;
}  // namespace

Bundle compile(const Project& project) {
    // A temporary index is built for this one call; callers that already hold an index can pass it
    // to the two-argument form instead.
    return compile(project, ProjectIndex(project));
}

Bundle compile(const Project& project, const ProjectIndex& index) {
    Bundle bundle;
    bundle.bundle_version = kBundleVersion;
    bundle.spec_version = project.manifest.tarvix;
    bundle.tool_version = kToolVersion;
    bundle.project = &project.manifest.project;
    bundle.connections = &project.manifest.connections;

    for (std::size_t place = 0; place < project.models.size(); ++place) {
        const Model& model = project.models[place].model;
        const std::string_view name = model.table.name;
        // Every declared relationship, whatever it names; validation reports the unusable ones.
        const auto joins = index.joins_of(place);
        // The reverse edge comes first: the target gets this table as a neighbour even when no
        // model has that name, so a join_graph key need not also be a key of tables.
        for (const DeclaredJoin& join : joins) bundle.join_graph[join.declared->to].push_back(name);
        // Every table gets an entry, even one with no relationships.
        auto& neighbours = bundle.join_graph[name];
        // Then the forward edge. A pair declared from both sides, or twice, leaves repeats here;
        // e.g. orders -> customers plus customers -> orders put each table in the other's list
        // twice until the pass below.
        for (const DeclaredJoin& join : joins) neighbours.push_back(join.declared->to);
        bundle.tables.insert_or_assign(name, &model);
    }

    // Sorting first is needed because std::unique only drops adjacent repeats.
    for (auto& [name, neighbours] : bundle.join_graph) {
        std::sort(neighbours.begin(), neighbours.end());
        neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());
    }
    return bundle;
}

// The members in ascending order of their names, as the JSON value holds them.
void write_json(JsonSink& out, const Bundle& bundle) {
    out.begin_object();
    out.key("bundle_version");
    out.number(bundle.bundle_version);
    out.key("connections");
    out.begin_object();
    // connections and project are dereferenced unchecked, so the bundle must come from compile; a
    // default Bundle holds null in both.
    for (const auto& [name, connection] : *bundle.connections) {
        out.key(name);
        write_json(out, connection);
    }
    out.end_object();
    out.key("generated_at_epoch");
    if (bundle.generated_at_epoch) {
        out.number(*bundle.generated_at_epoch);
    } else {
        out.null();
    }
    out.key("join_graph");
    out.begin_object();
    for (const auto& [name, neighbours] : bundle.join_graph) {
        out.key(name);
        out.begin_array();
        for (std::string_view neighbour : neighbours) out.string(neighbour);
        out.end_array();
    }
    out.end_object();
    out.key("project");
    write_json(out, *bundle.project);
    out.key("spec_version");
    out.number(bundle.spec_version);
    out.key("tables");
    out.begin_object();
    for (const auto& [name, model] : bundle.tables) {
        out.key(name);
        // A sink that takes the model itself returns true, and nothing more is written under that
        // key.
        if (!out.place_model(*model)) write_json(out, *model);
    }
    out.end_object();
    out.key("tool_version");
    out.string(bundle.tool_version);
    out.end_object();
}

nlohmann::json to_json(const Bundle& bundle) {
    JsonTree tree;
    write_json(tree, bundle);
    return tree.take();
}

}  // namespace tarvix
