// What is wrong with a metric's expression and filters.
#pragma once

// What the check finds wrong in a metric's expression and filters, shared by `check` (which
// reports each fault at its place) and the planner (which refuses a query resting on one).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/model/model.hpp"
#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"
#include "core/src/report/finding.hpp"
#include "core/src/yaml/positions.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/expr/aggregates.hpp"

namespace tarvix::sql {

// The columns of one model by name, and their names sorted for suggestions. The table and the
// sorted names are made when first needed (a few columns are looked through instead), so that
// a query checking the metrics it uses pays for neither; one thread uses an instance.
class DeclaredColumns {
  public:
    explicit DeclaredColumns(const Model& model) : model_(&model) {}
    // The first column declared with `name`, or null.
    const Column* find(std::string_view name) const;
    std::span<const std::string_view> sorted() const;

  private:
    static constexpr std::size_t kLookThroughUpTo = 16;
    const Model* model_;
    mutable std::vector<std::string_view> sorted_;
    mutable std::unordered_map<std::string_view, const Column*> by_name_;
};

// One fault of a metric's expression or filter; `word` is the name the fault is about (empty:
// the whole text).
struct ExpressionFault {
    std::string_view rule;
    Severity severity = Severity::Error;
    std::string message;
    std::string word;
};

// The faults of `text`, the expression of `metric` or (with `filter`) one of its filters, its
// written roads read as values (they are checked on their own): a text that does not parse in
// one of `dialects` (bad-expression, then nothing more), an expression calling no aggregate
// (not-aggregate) or a filter calling one (aggregate-in-filter), and each bare column name that
// `columns` does not hold (unknown-column) or holds deprecated (deprecated-reference, a
// warning), once per name in the order written. `names` are the calls read as aggregates.
std::vector<ExpressionFault> expression_faults(const ProjectIndex& index, const Model& model,
                                               const DeclaredColumns& columns, const Metric& metric,
                                               std::string_view text, bool filter,
                                               std::span<const Dialect> dialects,
                                               AggregateNames names = AggregateNames::Standard);

// "; did you mean `a`?", or nothing when no name is near.
std::string did_you_mean(std::string_view name, std::span<const std::string_view> sorted_names);

// Narrows a value's span to `word` inside it when the value is written on one line exactly as
// read (plain) or inside quotes with nothing escaped, so that the column is the word's.
TextSpan narrow_to(TextSpan span, std::string_view value, std::string_view word);

// The first error of the declaration of `metric` (an entry of `entry.model.metrics`) in
// `dialect`, as compile_query reads it (the engines' aggregates are aggregates), with its place in
// the model file (read again; none when it does not read).
struct MetricFault {
    ExpressionFault fault;
    std::optional<TextSpan> place;
};
std::optional<MetricFault> first_metric_error(const Project& project, const ProjectIndex& index,
                                              const ModelEntry& entry, const Metric& metric,
                                              Dialect dialect);

}  // namespace tarvix::sql
