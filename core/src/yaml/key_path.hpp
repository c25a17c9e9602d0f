// Where a reader of YAML events is in its document, for errors that name the place.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/yaml/yaml_events.hpp"

namespace tarvix {

// The key path of the value being read, from the document's root: mapping keys, and items'
// places in sequences. Keys are views: what they name outlives the step that adds them.
class KeyPath {
  public:
    using Part = std::variant<std::string_view, std::size_t>;

    // Adds one key or index to the path for as long as a value is being read.
    class Step {
      public:
        Step(KeyPath& path, Part part) : path_(path) { path_.parts_.push_back(part); }
        ~Step() { path_.parts_.pop_back(); }
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;

      private:
        KeyPath& path_;
    };

    // "{path}: {message} at line L column C", leaving out what does not apply; keys are joined
    // by dots and indices written as [i].
    std::unexpected<TextError> fail(const std::string& message, YamlMark mark) const;

  private:
    std::vector<Part> parts_;
};

}  // namespace tarvix
