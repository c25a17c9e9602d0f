// The metrics a query names: finding them, their grains and time axes, and what refuses them.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/expr/aggregates.hpp"
#include "sql/src/expr/tree.hpp"
#include "sql/src/plan/plan.hpp"
#include "sql/src/query_error.hpp"

namespace tarvix::sql {

using FoundMetric = ProjectIndex::FoundMetric;

// The requested metric `name` with the model declaring it. With `qualified`, `table.metric`
// names a metric of that table and a bare name declared on several tables is ambiguous_metric;
// an unknown name is suggested the nearest metrics and `definitions`.
std::expected<FoundMetric, QueryError> find_metric(const Project& project,
                                                   const ProjectIndex& index,
                                                   const std::string& name, bool qualified,
                                                   std::span<const Definition> definitions);

// The metric name a node of an expression over metrics reads: a bare name or `table.metric`;
// nothing for any other node.
std::optional<std::string> metric_name(const Node& node);

// Checks that every metric allows the grain.
std::expected<void, QueryError> check_grain(const std::vector<const Metric*>& metrics,
                                            TimeGrain grain);

// Checks that every metric allows the grain of each grain dimension on its own table's rows:
// bucketing them there is asking for the metric at that grain.
std::expected<void, QueryError> check_dimension_grains(
    const std::vector<FoundMetric>& metrics, const std::vector<ResolvedDimension>& dimensions);

// The time dimension of one base table: the first metric's that names one, else the table's
// first time dimension column.
std::expected<std::string_view, QueryError> time_dimension(const QueryPlan& plan);

// The time axis of one metric: its own time dimension, else its table's first time dimension
// column.
std::expected<std::string_view, QueryError> metric_axis(const Model& base, const Metric& metric);

// Whether the metric expression `expr` of `model` reads its column `column`, bare or qualified.
bool reads_column(const ProjectIndex& index, std::string_view expr, const Model& model,
                  std::string_view column, Dialect dialect);

// Refuses the first requested metric whose declaration has an error the check reports, naming
// where it is declared.
std::expected<void, QueryError> check_metrics(const Project& project, const ProjectIndex& index,
                                              const std::vector<FoundMetric>& metrics,
                                              Dialect dialect);

// The grains a query of `metric` (declared by `model`) may ask for alone: its valid grains (all
// when it declares none) where it has a time dimension, else none.
std::vector<TimeGrain> metric_grains(const Model& model, const Metric& metric);

// Whether every aggregate call in `expr` (read in the dialect) is COUNT(DISTINCT ...), MIN or
// MAX, with at least one such call: duplicated input rows cannot change its value. `names` are
// the calls read as aggregates.
bool ignores_duplicate_rows(std::string_view expr, Dialect dialect,
                            AggregateNames names = AggregateNames::Standard);

}  // namespace tarvix::sql
