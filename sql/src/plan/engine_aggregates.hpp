// The engines' aggregates in a metric, each written as the dialect writes it: a quantile, the
// median, the most frequent value and the approximate ones.
#pragma once

#include <expected>
#include <string_view>

#include "sql/src/dialect.hpp"
#include "sql/src/expr/tree.hpp"
#include "sql/src/query_error.hpp"

namespace tarvix::sql {

// Rewrites each call of an engine aggregate in `expr` (outside sub-queries and windows) into
// the dialect's spelling of the same aggregate: `quantile_cont(x, 0.5)` and
// `PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY x)` are one aggregate, as are `median(x)` and
// the interpolated quantile at 0.5. A call already in a spelling of the dialect is kept as
// written. Where the dialect has no spelling giving the same value: aggregate_not_in_dialect
// for `metric`.
std::expected<void, QueryError> spell_engine_aggregates(Node& expr, std::string_view metric,
                                                        Dialect dialect);

// Whether `call` is an engine aggregate whose arguments after the first are constants (the
// fraction of a quantile): a row condition belongs in its first argument only.
bool takes_value_first(const Node& call);

}  // namespace tarvix::sql
