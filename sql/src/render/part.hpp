// Writing one part of a finished plan: one base table's aggregate as a SELECT.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sql/src/dialect.hpp"
#include "sql/src/plan/plan.hpp"
#include "sql/src/read/query.hpp"
#include "sql/src/render/periods.hpp"

namespace tarvix::sql {

// What every renderer reads besides the plan.
struct RenderContext {
    const Query& query;
    Dialect dialect;
    bool ranged = false;                // the query's time_range applies
    std::string_view files_under = {};  // where relative file locations are read
};

// Where a part's rows are gathered for a period definition rather than for the query's own
// buckets: the rows of every time, the query's time_range aside (rows without a time are left
// out).
struct PartFrame {
    // Joined (INNER JOIN `anchors` AS `anchor`) to the output buckets whose range holds their
    // time, and grouped by those buckets' columns, named as the part's; empty: grouped by
    // their own bucket.
    std::string anchors;
    std::string anchor;   // quoted alias
    PeriodBounds bounds;  // over the anchor's bucket
};

// One base table's aggregate: SELECT (with TOP when given) ... FROM ... [WHERE] [GROUP BY],
// without ORDER BY and LIMIT; its grouped columns named by `names` and its metrics by
// names.metrics (by their own names where that is empty). With `only`, that metric alone.
std::string render_part(const RenderContext& context, const QueryPlan& part,
                        const OutputNames& names, std::string_view top,
                        const PartFrame* frame = nullptr,
                        std::optional<std::size_t> only = std::nullopt);

}  // namespace tarvix::sql
