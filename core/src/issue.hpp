#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_sink.hpp"

namespace tarvix {

// One finding of validation or lint, against one model file.
struct Issue {
    std::string file;
    std::string message;
    // "{file}: {message}"
    std::string display() const;
};

// A JSON array of {"file", "message"} objects, in list order.
nlohmann::json issues_to_json(const std::vector<Issue>& issues);
// The same array handed to a sink piece by piece.
void write_json(JsonSink& out, const std::vector<Issue>& issues);

}  // namespace tarvix
