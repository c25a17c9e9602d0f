#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "finding.hpp"
#include "positions.hpp"
#include "project.hpp"

namespace tarvix {

// A loading failure; `message` is its whole display text, e.g. "manifest not found at {}".
struct LoadError {
    enum class Kind { ReadFailed, ParseFailed, BadGlob, ManifestNotFound, UnsupportedSpecVersion };
    Kind kind;
    std::string message;
};

// Lets the caller work on the models while the rest are still being read.
struct LoadWatch {
    // Called on the calling thread with each model once it has been read, while other threads
    // read on; `index` is the model's place in the order the patterns matched the files. Models
    // read before a failure may be handed over although the load then fails.
    std::function<void(std::size_t index, const Model& model)> model_read;
    // Set when the load succeeds: for each model of the project, in project order, its index.
    std::vector<std::size_t> read_order;
};

// Loads the project at `path`: a project directory, or the manifest file itself.
// `path` is raw bytes; a path holding NUL names nothing and gives ManifestNotFound.
std::expected<Project, LoadError> load(std::string_view path, LoadWatch* watch = nullptr);

// A project read for a check: the models that read, with where each key of each file stands,
// and one finding for each file that did not read (its parser's place, or its key path's).
struct CheckLoad {
    // Absent when the manifest did not load: there is then nothing more to check.
    std::optional<Project> project;
    // Beside `project->models`.
    std::vector<PositionIndex> positions;
    // The manifest as findings name it ("semantic.yml"), and where its keys stand.
    std::string manifest_file;
    PositionIndex manifest_positions;
    std::vector<Finding> faults;
};

// Reads the project at `path` as `load` does, but on past files that do not read, taking the
// text of `overrides` (by path relative to the project root) instead of the files on disk.
// Fails only when there is no manifest to read, or an override is not UTF-8 text.
std::expected<CheckLoad, LoadError> load_for_check(std::string_view path, const Overrides& overrides);

}  // namespace tarvix
