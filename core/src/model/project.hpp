#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/parallel.hpp"
#include "core/src/model/manifest.hpp"
#include "core/src/model/model.hpp"

namespace tarvix {

struct ModelEntry {
    // Relative to the project root when the root is a component prefix of the matched path;
    // otherwise the matched path itself.
    std::filesystem::path path;
    Model model;
    // The path as text, invalid UTF-8 shown as U+FFFD: what issues name as their file.
    std::string file() const;
};

// A loaded project. Built once per call and then only read.
struct Project {
    std::filesystem::path root;
    Manifest manifest;
    // Sorted by path, component by component; equal paths keep their load order.
    std::vector<ModelEntry> models;
    // Which thread built each of `models` when they were loaded on several.
    Builders model_builders;

    Project() = default;
    Project(Project&&) noexcept = default;
    Project& operator=(Project&&) noexcept = default;
    Project(const Project&) = default;
    Project& operator=(const Project&) = default;
    // Frees the models of a project loaded on several threads on as many threads, each freeing
    // what one of them built.
    ~Project() { model_builders.free(std::span<ModelEntry>(models)); }

    // The first model, in `models` order, whose table name equals `name` byte for byte.
    const Model* find_model(std::string_view name) const;
};

}  // namespace tarvix
