/*
 * Computes the check's warnings that rest on a project's structure alone. A first pass over all
 * models records, for each metric name, the distinct model indices that define it. A second pass
 * walks each model to report shared metric names, synonyms that clash with a column name or
 * another column's synonym, and time_dimension columns whose parsed type is not a time type.
 * Issues come out grouped by model in model order.
 */
#include "core/src/check/structure_warnings.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/src/base/text.hpp"
#include "core/src/model/column_type.hpp"

namespace tarvix {

std::vector<Issue> structure_warnings(const Project& project) {
    std::vector<Issue> issues;
    // Metric names on several tables, each occurrence told of the tables that share it.
    std::unordered_map<std::string_view, std::vector<std::size_t>> tables_by_metric;
    for (std::size_t m = 0; m < project.models.size(); ++m) {
        for (const Metric& metric : project.models[m].model.metrics) {
            // A name seen twice in one model is appended once, since models are walked in order
            // and only a new index is pushed; metrics "n" on models 1, 1 and 4 give {1, 4}.
            auto& tables = tables_by_metric[metric.name];
            if (tables.empty() || tables.back() != m) tables.push_back(m);
        }
    }
    for (std::size_t m = 0; m < project.models.size(); ++m) {
        const ModelEntry& entry = project.models[m];
        const Model& model = entry.model;
        const std::string file = entry.file();
        // Keyed by view into the model's metric names, and cleared per model, so each table
        // reports a shared name once.
        std::unordered_map<std::string_view, bool> told;
        for (std::size_t i = 0; i < model.metrics.size(); ++i) {
            const Metric& metric = model.metrics[i];
            // Every metric name already has an entry from the first pass, so operator[] inserts
            // nothing here.
            const auto& tables = tables_by_metric[metric.name];
            // A name repeated within one table is validate's to report.
            if (tables.size() < 2 || !told.emplace(metric.name, true).second) continue;
            std::string names;
            for (const std::size_t t : tables) {
                if (!names.empty()) names += ", ";
                names += backticked(project.models[t].model.table.name);
            }
            // The warning is placed at the first occurrence's index i in this file, and names
            // tables.front(), the lowest model index, as the table a bare reference takes.
            issues.push_back(
                {file,
                 "metric " + backticked(metric.name) + " is defined on several tables (" + names +
                     "); a query naming it alone takes " +
                     backticked(project.models[tables.front()].model.table.name) + "'s",
                 {"duplicate-metric-name", "metrics.#.name", static_cast<std::uint32_t>(i)}});
        }
        // Synonyms that name another column, or that another column also gives.
        std::unordered_map<std::string_view, std::size_t> column_by_name;
        for (std::size_t c = 0; c < model.columns.size(); ++c) {
            // A repeated column name keeps its first column here.
            column_by_name.emplace(model.columns[c].name, c);
        }
        std::unordered_map<std::string_view, std::size_t> column_by_synonym;
        for (std::size_t c = 0; c < model.columns.size(); ++c) {
            const Column& column = model.columns[c];
            for (std::size_t s = 0; s < column.synonyms.size(); ++s) {
                const std::string& synonym = column.synonyms[s];
                const IssueWhere where{"synonym-conflict", "columns.#.synonyms.#",
                                       static_cast<std::uint32_t>(c),
                                       static_cast<std::uint32_t>(s)};
                const auto named = column_by_name.find(synonym);
                // Matching its own column's name is allowed. A clash with another column's name is
                // reported and skipped, so that synonym never enters column_by_synonym.
                if (named != column_by_name.end() && named->second != c) {
                    issues.push_back({file,
                                      "synonym " + backticked(synonym) + " of column " +
                                          backticked(column.name) + " is the name of column " +
                                          backticked(model.columns[named->second].name),
                                      where});
                    continue;
                }
                // The first column to list a synonym owns it. A later column repeating it is
                // reported naming the owner, while a column listing one synonym twice stays
                // silent.
                const auto [earlier, first] = column_by_synonym.emplace(synonym, c);
                if (!first && earlier->second != c) {
                    issues.push_back({file,
                                      "synonym " + backticked(synonym) + " of column " +
                                          backticked(column.name) +
                                          " is also a synonym of column " +
                                          backticked(model.columns[earlier->second].name),
                                      where});
                }
            }
        }
        for (std::size_t c = 0; c < model.columns.size(); ++c) {
            const Column& column = model.columns[c];
            // An unparsable type is left to validate's bad-column-type, so each column draws at
            // most one of the two issues.
            if (!column.time_dimension || is_time_type(column.type)) continue;
            if (!parse_column_type(column.type)) continue;  // validate reports the type itself
            issues.push_back(
                {file,
                 "column " + backticked(column.name) + " is marked time_dimension but its type " +
                     backticked(column.type) + " is not a date or timestamp type",
                 {"time-dimension-type", "columns.#.type", static_cast<std::uint32_t>(c)}});
        }
    }
    return issues;
}

}  // namespace tarvix
