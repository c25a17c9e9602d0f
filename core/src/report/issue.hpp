// Validation and lint issues and their JSON form.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/src/report/json_sink.hpp"

namespace tarvix {

// Which rule found an issue and where in its file: the key path `at`, written as
// "metrics.#.expr" with `#` standing for `index` and then `index2`. Only check reads it.
struct IssueWhere {
    const char* rule = "";
    const char* at = "";
    std::uint32_t index = 0;
    std::uint32_t index2 = 0;
};

// One finding of validation or lint, against one model file.
struct Issue {
    std::string file;
    std::string message;
    IssueWhere where;
    // "{file}: {message}"
    std::string display() const;
};

// A JSON array of {"file", "message"} objects, in list order.
nlohmann::json issues_to_json(const std::vector<Issue>& issues);
// The same array handed to a sink piece by piece.
void write_json(JsonSink& out, const std::vector<Issue>& issues);

}  // namespace tarvix
