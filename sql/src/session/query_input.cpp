// A query as a caller hands it over, planned and rendered.
#include "query_input.hpp"

#include <span>
#include <utility>
#include <variant>

namespace tarvix::sql {

// Picks the reader by whether the caller gave a parsed value. Only a QueryError failure is
// rewritten through refusal_naming_definitions; successes and every other failure come back
// unchanged.
std::expected<Compiled, GenerateFailure> compile_input(const tarvix::Project& project,
                                                       const tarvix::ProjectIndex& index,
                                                       const QueryInput& query, Dialect dialect,
                                                       const PlanOptions& options,
                                                       const ProjectDefinitions* definitions) {
    // Without definitions the span is empty, so both readers still get a span and never a null
    // pointer.
    const std::span<const Definition> readable =
        definitions != nullptr ? std::span<const Definition>(definitions->readable)
                               : std::span<const Definition>();
    auto compiled =
        query.value ? compile_from_value(project, index, *query.value, dialect, options, readable)
                    : compile_from_json(project, index, query.text, dialect, options, readable);
    // Returns early on success or when no definitions were given; `*definitions` below is reached
    // only once this check has failed.
    if (compiled || definitions == nullptr) return compiled;
    // get_if selects the QueryError alternative of the failure variant; any other alternative
    // falls through to the plain return.
    if (auto* refused = std::get_if<QueryError>(&compiled.error())) {
        return std::unexpected(refusal_naming_definitions(std::move(*refused), *definitions));
    }
    return compiled;
}

}  // namespace tarvix::sql
