#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace tarvix
