// The project's metric definitions: `metrics.yml` beside the manifest, read apart from the models.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/load/loader.hpp"
#include "core/src/report/finding.hpp"
#include "core/src/yaml/positions.hpp"
#include "core/src/yaml/yaml_events.hpp"

namespace tarvix {

// The file's name in the directory that holds the manifest. Model patterns never read it
// unless they match it, and the readers of the manifest and the models never look for it.
inline constexpr std::string_view kDefinitionsFileName = "metrics.yml";

// One metric defined over other metrics, as written under `metrics:`.
struct ProjectDefinition {
    std::string name;
    std::optional<std::string> description;
    // Every other member of the definition, as a JSON object: what the query reader reads as
    // one entry of a query's `define`, so that both are read by one reader.
    nlohmann::json members = nlohmann::json::object();
    TextSpan name_span;  // the key that names it
};

// The definitions file, in the order written; empty when the project has none.
struct DefinitionsFile {
    std::string file;  // as findings name it, relative to the project root
    std::vector<ProjectDefinition> definitions;
    PositionIndex positions;

    const ProjectDefinition* find(std::string_view name) const;
};

// Reads the text of a definitions file (valid UTF-8): a mapping with the one key `metrics`, a
// mapping from each name to a mapping of members. Fails with the reading error, key path and
// place as the model reader words them; a name written twice is refused.
std::expected<DefinitionsFile, TextError> read_definitions(std::string_view yaml_text);

// The definitions of the project whose manifest lies in `root`: none when the file is absent,
// the load error naming the file when it does not read.
std::expected<DefinitionsFile, LoadError> load_definitions(const std::filesystem::path& root);

// The same for a check: the text of `overrides` where it holds the file, and a finding (rules
// read-error, parse-error, invalid-definitions) instead of an error.
struct CheckedDefinitions {
    DefinitionsFile definitions;
    std::optional<Finding> fault;
};
CheckedDefinitions load_definitions_for_check(const std::filesystem::path& root,
                                              const Overrides& overrides);

}  // namespace tarvix
