// Writing a plan whose parts are combined: each part aggregated in a derived table, the parts
// joined on their grouped columns, then definitions, periods and `having` over their metrics.
#pragma once

#include <string>
#include <string_view>

#include "sql/src/plan/plan.hpp"
#include "sql/src/render/part.hpp"

namespace tarvix::sql {

// The combined statement without ORDER BY and LIMIT; `top` follows its outer SELECT.
std::string render_combined(const RenderContext& context, const Plan& plan, std::string_view top);

}  // namespace tarvix::sql
