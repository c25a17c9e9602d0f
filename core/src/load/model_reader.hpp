#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/src/model/manifest.hpp"
#include "core/src/model/model.hpp"
#include "core/src/yaml/yaml_events.hpp"

namespace tarvix {

// Reads one YAML document into a record. The error's message is the complete reading-error
// text, with key path and position ("columns[1]: missing field `type` at line 14 column 5"), a
// YAML syntax error, or a whole-document error ("EOF while parsing a value").
// The text must already be valid UTF-8.
std::expected<Model, TextError> read_model(std::string_view yaml_text);
std::expected<Manifest, TextError> read_manifest(std::string_view yaml_text);

// The same readers over events already read, so that a caller can keep the events (to find
// where each key stands) and tell a YAML syntax error from a document that is not a record.
std::expected<Model, TextError> read_model(const YamlEvents& events);
std::expected<Manifest, TextError> read_manifest(const YamlEvents& events);

}  // namespace tarvix
