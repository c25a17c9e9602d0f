// The semi-joins that conditions across one-to-many roads become: a part's filters written as
// WHERE conditions, and NONE(...) and EVERY(...) as NOT EXISTS.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/src/dialect.hpp"
#include "sql/src/expr/tree.hpp"
#include "sql/src/plan/filters.hpp"
#include "sql/src/query_error.hpp"

namespace tarvix::sql {

// The condition joining `step` to the table it leaves.
std::string join_condition(const JoinStep& step, Dialect dialect);

// Adds `steps` to `into` by name. A name already there for another edge is a table a condition
// reads along two roads under one name, which one statement cannot hold: returned.
std::optional<std::string_view> merge_steps(std::vector<JoinStep>& into,
                                            const std::vector<JoinStep>& steps);

// The refusal of a condition that reads `name` along two roads.
QueryError two_roads(std::string text, std::string_view name);

// NONE(condition) or EVERY(condition) (`word`) over the related rows along `steps` (inner-joined:
// the rows that are there), as NOT EXISTS; without a condition, NONE(table): no related row.
// Relative file locations are read under `files_under` (see render_relation).
Node quantified(std::string_view word, const std::vector<JoinStep>& steps, const Node* condition,
                Dialect dialect, std::string_view files_under);

// The WHERE conditions of one part's filters, which hold together (AND). A filter reading no
// table across a fan-out is one condition as written. Conditions reading such tables keep a base
// row when they hold for it with some row of the outer join along their roads (a base row
// without related rows is tested once with those columns NULL): conjuncts reading the same
// road's first table are tested against the same related row, whichever filter they came from,
// each group written as EXISTS and NOT EXISTS over the roads it reads.
std::expected<std::vector<FilterTerm>, QueryError> print_filters(
    const std::vector<PlannedFilter>& filters, Dialect dialect, std::string_view files_under);

}  // namespace tarvix::sql
