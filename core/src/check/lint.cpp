/*
 * Produces the lint warnings about missing business context. For each table it checks description,
 * grain, owner and whether any column is a primary key. It also checks every column's description,
 * and every metric's description, context and example queries. lint runs lint_model for the models
 * side by side, each writing only its own list, then joins the lists in model order. The output
 * therefore does not depend on how the work was scheduled.
 */
#include "core/src/check/lint.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/base/parallel.hpp"
#include "core/src/base/text.hpp"

namespace tarvix {

namespace {

// Every warning carries the model's file; table-level warnings sit at "table.name", except the
// primary-key one, which sits at "columns".
void lint_model(const ModelEntry& entry, std::vector<Issue>& issues) {
    const Model& model = entry.model;
    const std::string file = entry.file();
    const auto warn = [&](IssueWhere where, std::string message) {
        issues.push_back({file, std::move(message), where});
    };

    const std::string table = backticked(model.table.name);
    if (!model.table.description) {
        warn({"missing-description", "table.name"}, "table " + table + " has no description");
    }
    if (!model.table.grain) {
        warn({"missing-grain", "table.name"},
             "table " + table + " has no grain; agents cannot reason about row meaning");
    }
    if (!model.table.owner)
        warn({"missing-owner", "table.name"}, "table " + table + " has no owner");
    // any_of over an empty column list is false, so a model with no columns gets
    // missing-primary-key.
    const bool has_primary_key =
        std::ranges::any_of(model.columns, [](const Column& column) { return column.primary_key; });
    if (!has_primary_key) {
        warn({"missing-primary-key", "columns"},
             "table " + table + " declares no primary key column");
    }

    for (std::size_t i = 0; i < model.columns.size(); ++i) {
        const Column& column = model.columns[i];
        if (!column.description) {
            warn({"missing-description", "columns.#.name", static_cast<std::uint32_t>(i)},
                 "column " + backticked(column.name) + " has no description");
        }
    }
    // The metric's position goes with each warning so "metrics.#.name" can be placed on that
    // metric.
    for (std::size_t i = 0; i < model.metrics.size(); ++i) {
        const Metric& metric = model.metrics[i];
        const auto at = static_cast<std::uint32_t>(i);
        const std::string name = backticked(metric.name);
        if (!metric.description) {
            warn({"missing-description", "metrics.#.name", at},
                 "metric " + name + " has no description");
        }
        if (!metric.context) {
            warn({"missing-context", "metrics.#.name", at},
                 "metric " + name + " has no `context`; agents will guess at caveats");
        }
        if (metric.example_queries.empty()) {
            warn(
                {"missing-example-queries", "metrics.#.name", at},
                "metric " + name + " has no example_queries; these anchor agent question-matching");
        }
    }
}

}  // namespace

std::vector<Issue> lint(const Project& project) {
    // Each model's warnings on their own list, the lists filled side by side and joined in
    // model order.
    std::vector<std::vector<Issue>> lists(project.models.size());
    // Each task touches only lists[i], so the tasks need no locking.
    for_each_model(project.models.size(),
                   [&](std::size_t i) { lint_model(project.models[i], lists[i]); });
    // Summing the sizes first lets one reserve cover every move into `issues`.
    std::size_t count = 0;
    for (const auto& list : lists) count += list.size();
    std::vector<Issue> issues;
    issues.reserve(count);
    // Moving rather than copying leaves the per-model lists emptied, and issues come out grouped
    // by model in model order.
    for (auto& list : lists) std::move(list.begin(), list.end(), std::back_inserter(issues));
    return issues;
}

}  // namespace tarvix
