#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/src/load/loader.hpp"
#include "core/src/yaml/positions.hpp"

namespace tarvix {

// Where each declared name of a project stands, for an editor: every model file that reads as
// a model (in project order) with its table, columns, metrics and relationship targets, each
// with the span of its name (of its `to` for a relationship). Files that do not read are left
// out; `check` tells about them.
nlohmann::json outline_to_json(const CheckLoad& loaded);

// The key path of the innermost entry whose key or value holds the 1-based place in `text`,
// keys as strings and item places as numbers; null when the text does not parse as YAML.
nlohmann::json key_path_at(std::string_view text, std::uint32_t line, std::uint32_t column);

}  // namespace tarvix
