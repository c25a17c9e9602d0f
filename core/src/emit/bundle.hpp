// The context bundle: the whole project in one value for agents and tools.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/model/manifest.hpp"
#include "core/src/model/model.hpp"
#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"
#include "core/src/report/json_sink.hpp"

namespace tarvix {

// The whole project in one piece for agents and tools. It refers into the Project it was
// compiled from instead of copying it, so the Project must outlive it.
struct Bundle {
    std::uint32_t bundle_version = 1;
    std::uint32_t spec_version = 0;
    std::string tool_version;
    // Never assigned anywhere, so always written as null.
    std::optional<std::uint64_t> generated_at_epoch;
    const ProjectInfo* project = nullptr;
    const std::map<std::string, Connection>* connections = nullptr;
    // Keyed by table name; a later model with the same name replaces the earlier one.
    std::map<std::string_view, const Model*> tables;
    // Undirected adjacency over the declared relationships: sorted, duplicate-free neighbours.
    std::map<std::string_view, std::vector<std::string_view>> join_graph;
};

// The bundle of a loaded project; does not validate and cannot fail.
Bundle compile_bundle(const Project& project);
// The same, reading the project through `index`, an index of `project`.
Bundle compile_bundle(const Project& project, const ProjectIndex& index);

// The bundle's JSON value handed to `out` piece by piece, so that it never exists whole.
void write_json(JsonSink& out, const Bundle& bundle);
nlohmann::json to_json(const Bundle& bundle);

}  // namespace tarvix
