// Writing a finished plan as one SELECT statement.
#pragma once

#include <string>

#include "sql/src/dialect.hpp"
#include "sql/src/plan/plan.hpp"
#include "sql/src/read/query.hpp"

namespace tarvix::sql {

// The statement of a finished plan: one part's SELECT, or the parts combined; then ORDER BY
// (the plan's sort keys, else the grouped columns by position) and the row limit. Writing
// refuses nothing: every refusal was met while planning.
std::string render_statement(const Plan& plan, const Query& query, Dialect dialect,
                             const PlanOptions& options);

}  // namespace tarvix::sql
