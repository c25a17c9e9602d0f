/*
 * Produces documentation warnings for each model: missing table metadata or primary key, columns
 * without descriptions, and metrics lacking a description, context or example queries. lint_model
 * fills one list per model. lint runs it for every model through for_each_model, then joins the
 * lists in model order.
 */
#include "lint.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parallel.hpp"
#include "text.hpp"

namespace tarvix {

namespace {

void lint_model(const ModelEntry& entry, std::vector<Issue>& issues) {
    const Model& model = entry.model;
    const std::string file = entry.file();
    // Every warning carries the model's file path, computed once above.
    const auto warn = [&](std::string message) { issues.push_back({file, std::move(message)}); };

    const std::string table = backticked(model.table.name);
    if (!model.table.description) warn("table " + table + " has no description");
    if (!model.table.grain) {
        warn("table " + table + " has no grain; agents cannot reason about row meaning");
    }
    if (!model.table.owner) warn("table " + table + " has no owner");
    // Any one column with primary_key set satisfies the check; a table with no columns gets the
    // warning.
    const bool has_primary_key = std::ranges::any_of(
        model.columns, [](const Column& column) { return column.primary_key; });
    if (!has_primary_key) warn("table " + table + " declares no primary key column");

    for (const Column& column : model.columns) {
        if (!column.description) warn("column " + backticked(column.name) + " has no description");
    }
    for (const Metric& metric : model.metrics) {
        const std::string name = backticked(metric.name);
        if (!metric.description) warn("metric " + name + " has no description");
        if (!metric.context) {
            warn("metric " + name + " has no `context`; agents will guess at caveats");
        }
        if (metric.example_queries.empty()) {
            warn("metric " + name +
                 " has no example_queries; these anchor agent question-matching");
        }
    }
}

}  // namespace

std::vector<Issue> lint(const Project& project) {
    // Each model's warnings on their own list, the lists filled side by side and joined in
    // model order.
    std::vector<std::vector<Issue>> lists(project.models.size());
    // Each call writes only lists[i], so the calls share no output and the result order does not
    // depend on the order in which they run.
    for_each_model(project.models.size(),
                   [&](std::size_t i) { lint_model(project.models[i], lists[i]); });
    std::size_t count = 0;
    for (const auto& list : lists) count += list.size();
    std::vector<Issue> issues;
    // Reserved to the total, so the moves below never reallocate.
    issues.reserve(count);
    for (auto& list : lists) std::move(list.begin(), list.end(), std::back_inserter(issues));
    return issues;
}

}  // namespace tarvix
