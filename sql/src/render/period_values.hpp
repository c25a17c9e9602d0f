// Writing a period definition's values (offset, trailing window, grain-to-date, running total)
// for each bucket of the combined rows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "sql/src/plan/plan.hpp"
#include "sql/src/render/part.hpp"

namespace tarvix::sql {

// The values of the plan's period definition `k` for each bucket of the combined rows (`_rows`,
// whose grouped columns are `group_inner`): a SELECT of those columns and the value, named as
// its metric. `combined_column`, where given, is the column of the combined rows holding the
// metric per bucket over every time (no time_range asked): those rows are then the metric per
// bucket too.
std::string render_period(const RenderContext& context, const Plan& plan, std::size_t k,
                          const OutputNames& inner, const std::vector<std::string>& group_inner,
                          const std::optional<std::string>& combined_column);

}  // namespace tarvix::sql
