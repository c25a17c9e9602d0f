#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest.hpp"
#include "model.hpp"
#include "project.hpp"

namespace tarvix {

// The whole project in one piece for agents and tools. Holds copies; outlives the Project.
struct Bundle {
    std::uint32_t bundle_version = 1;
    std::uint32_t spec_version = 0;
    std::string tool_version;
    // Never assigned anywhere, so always written as null.
    std::optional<std::uint64_t> generated_at_epoch;
    ProjectInfo project;
    std::map<std::string, Connection> connections;
    // Keyed by table name; a later model with the same name replaces the earlier one.
    std::map<std::string, Model> tables;
    // Undirected adjacency over the declared relationships: sorted, duplicate-free neighbours.
    std::map<std::string, std::vector<std::string>> join_graph;
};

// Compiles a loaded project; does not validate and cannot fail.
Bundle compile(const Project& project);

nlohmann::json to_json(const Bundle& bundle);

}  // namespace tarvix
