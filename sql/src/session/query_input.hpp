// A query as a caller hands it over: its JSON value where the caller could read one exactly,
// else its JSON text for the strict reader; planned with the project's definitions or without.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"
#include "sql/src/compile/compile.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/plan/project_definitions.hpp"

namespace tarvix::sql {

// The value when it is given; the text otherwise, so that every failure of the text keeps the
// strict reader's message.
struct QueryInput {
    std::optional<nlohmann::json> value;
    std::string text;
};

// The query planned and rendered, with the project's definitions where `definitions` is given
// (compile_query's door): a refusal that names a broken one is refused as that definition.
std::expected<Compiled, GenerateFailure> compile_input(
    const tarvix::Project& project, const tarvix::ProjectIndex& index, const QueryInput& query,
    Dialect dialect, const PlanOptions& options, const ProjectDefinitions* definitions = nullptr);

}  // namespace tarvix::sql
