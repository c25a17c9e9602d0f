#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "manifest.hpp"
#include "model.hpp"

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
    // Beside `models` when they were loaded on several threads: the number of the thread that
    // built each one. Empty otherwise.
    std::vector<std::uint8_t> built_by;

    Project() = default;
    Project(Project&&) noexcept = default;
    Project& operator=(Project&&) noexcept = default;
    // A copy is built by the copying thread alone, so it has no `built_by`.
    Project(const Project& other);
    Project& operator=(const Project& other);
    // Frees the models of a project loaded on several threads on as many threads, each freeing
    // what one of them built (`free_by_builder`), then joins them.
    ~Project();

    // The first model, in `models` order, whose table name equals `name` byte for byte.
    const Model* find_model(std::string_view name) const;
};

}  // namespace tarvix
