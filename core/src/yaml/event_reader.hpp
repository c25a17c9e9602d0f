// What every reader of a document's events shares: the cursor, the key path of the value being
// read, and errors worded the one way that names that path and the place.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/src/yaml/key_path.hpp"
#include "core/src/yaml/read_error.hpp"
#include "core/src/yaml/yaml_aliases.hpp"
#include "core/src/yaml/yaml_events.hpp"

namespace tarvix {

class EventReader {
  public:
    explicit EventReader(const YamlEvents& events) : cursor_(events) {}

  protected:
    // The next event; running out of events or past the alias limits is an error at its place.
    std::expected<YamlNode, TextError> next();

    // The invalid-type error for `head` where `expected` was wanted, at the head's place.
    std::unexpected<TextError> fail_type(YamlNode head, std::string_view expected) const;
    std::unexpected<TextError> fail(const ReadError& error, YamlMark mark) const;
    std::unexpected<TextError> fail(const std::string& message, YamlMark mark) const;

    YamlCursor cursor_;
    KeyPath path_;
};

}  // namespace tarvix
