#pragma once

#include <nlohmann/json.hpp>

namespace tarvix {

// The draft-07 JSON Schema of one model file. Fixed: the same document on every call.
nlohmann::json model_json_schema();

}  // namespace tarvix
