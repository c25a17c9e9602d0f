#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "project.hpp"

namespace tarvix {

// A loading failure; `message` is its whole display text, e.g. "manifest not found at {}".
struct LoadError {
    enum class Kind { ReadFailed, ParseFailed, BadGlob, ManifestNotFound, UnsupportedSpecVersion };
    Kind kind;
    std::string message;
};

// Loads the project at `path`: a project directory, or the manifest file itself.
// `path` is raw bytes; a path holding NUL names nothing and gives ManifestNotFound.
std::expected<Project, LoadError> load(std::string_view path);

}  // namespace tarvix
