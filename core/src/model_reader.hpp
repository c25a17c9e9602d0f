#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "manifest.hpp"
#include "model.hpp"

namespace tarvix {

// Reads one YAML document into a record. The error is the complete reading-error text, with
// key path and position ("columns[1]: missing field `type` at line 14 column 5"), a YAML
// syntax error, or a whole-document error ("EOF while parsing a value").
// The text must already be valid UTF-8.
std::expected<Model, std::string> read_model(std::string_view yaml_text);
std::expected<Manifest, std::string> read_manifest(std::string_view yaml_text);

}  // namespace tarvix
