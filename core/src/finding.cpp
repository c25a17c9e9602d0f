/*
 * Turns check results into findings and writes them out. Issues name a place by a rule's key path
 * and item indexes; place_issues turns that into a text span using the PositionIndex of the
 * matching model file. structure_warnings produces such issues for metric names shared across
 * tables, clashing synonyms and time dimensions whose type is not a time type. sort_findings
 * orders the combined list by file and place. write_json streams each finding through a JsonSink,
 * and findings_to_json backs that sink with a JsonTree to get a json value.
 */
#include "finding.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "column_type.hpp"
#include "text.hpp"

namespace tarvix {

// Any severity other than Error reads as "warning".
std::string_view severity_name(Severity severity) {
    return severity == Severity::Error ? "error" : "warning";
}

// Every finding's keys go out in this fixed order, and an empty list still yields an empty array.
void write_json(JsonSink& out, const std::vector<Finding>& findings) {
    out.begin_array();
    for (const Finding& finding : findings) {
        out.begin_object();
        out.key("file");
        out.string(finding.file);
        out.key("line");
        out.number(finding.span.line);
        out.key("column");
        out.number(finding.span.column);
        out.key("end_line");
        out.number(finding.span.end_line);
        out.key("end_column");
        out.number(finding.span.end_column);
        out.key("rule");
        out.string(finding.rule);
        out.key("severity");
        out.string(severity_name(finding.severity));
        out.key("message");
        out.string(finding.message);
        out.end_object();
    }
    out.end_array();
}

// Gives the same array as write_json, collected into a json value by routing the sink calls into a
// tree.
nlohmann::json findings_to_json(const std::vector<Finding>& findings) {
    JsonTree tree;
    write_json(tree, findings);
    return tree.take();
}

void sort_findings(std::vector<Finding>& findings) {
    // The sort is stable, so findings at the same file, line and column keep the order they were
    // produced in. File names compare as std::string, byte by byte.
    std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
        return std::tie(a.file, a.span.line, a.span.column) <
               std::tie(b.file, b.span.line, b.span.column);
    });
}

void place_issues(std::vector<Issue>&& issues, Severity severity, const Project& project,
                  const std::vector<PositionIndex>& positions, std::vector<Finding>& out) {
    // Maps each model file to its index in project.models, which is also its index in positions,
    // since the two lists run side by side.
    std::unordered_map<std::string, std::size_t> by_file;
    const auto model_of = [&](const std::string& file) -> const PositionIndex* {
        // The map is filled on the first lookup. If two models share a file name, emplace keeps
        // the first one.
        if (by_file.empty()) {
            for (std::size_t i = 0; i < project.models.size(); ++i) {
                by_file.emplace(project.models[i].file(), i);
            }
        }
        const auto found = by_file.find(file);
        // An issue on a file that is not a model, or on a model past the end of positions, gets no
        // index and keeps a default span.
        if (found == by_file.end() || found->second >= positions.size()) return nullptr;
        return &positions[found->second];
    };
    out.reserve(out.size() + issues.size());
    for (Issue& issue : issues) {
        const PositionIndex* index = model_of(issue.file);
        TextSpan span;
        if (index != nullptr) {
            // The rule's key path and the item indexes stored with the issue select the span
            // within that file.
            span = index->find(issue.where.at, issue.where.index, issue.where.index2);
        }
        // File and message are moved out of the issue, which is why issues is taken by rvalue.
        out.push_back({std::move(issue.file), span, issue.where.rule, severity, std::move(issue.message)});
    }
}

namespace {

// Returns true only for types that parse and are Date32 or TimestampMicrosecond. An unparsable
// type gives false.
bool is_time_type(std::string_view type) {
    const auto parsed = parse_column_type(type);
    return parsed && (parsed->kind == TypeKind::Date32 ||
                      parsed->kind == TypeKind::TimestampMicrosecond);
}

}  // namespace

std::vector<Issue> structure_warnings(const Project& project) {
    std::vector<Issue> issues;
    // Metric names on several tables, each occurrence told of the tables that share it.
    std::unordered_map<std::string_view, std::vector<std::size_t>> tables_by_metric;
    // Each model index is added once per name. Models are visited in order, so a repeat within one
    // model only ever meets its own index at the back.
    for (std::size_t m = 0; m < project.models.size(); ++m) {
        for (const Metric& metric : project.models[m].model.metrics) {
            auto& tables = tables_by_metric[metric.name];
            if (tables.empty() || tables.back() != m) tables.push_back(m);
        }
    }
    for (std::size_t m = 0; m < project.models.size(); ++m) {
        const ModelEntry& entry = project.models[m];
        const Model& model = entry.model;
        const std::string file = entry.file();
        // Holds the metric names already warned about in this model, so only the first of a
        // repeated name gets a warning.
        std::unordered_map<std::string_view, bool> told;
        for (std::size_t i = 0; i < model.metrics.size(); ++i) {
            const Metric& metric = model.metrics[i];
            const auto& tables = tables_by_metric[metric.name];
            // A name repeated within one table is validate's to report.
            if (tables.size() < 2 || !told.emplace(metric.name, true).second) continue;
            std::string names;
            for (const std::size_t t : tables) {
                if (!names.empty()) names += ", ";
                names += backticked(project.models[t].model.table.name);
            }
            // For example, with "revenue" on models 0 and 2 the list is [0, 2], and each of those
            // models gets one warning naming both tables and saying model 0's table wins.
            issues.push_back(
                {file,
                 "metric " + backticked(metric.name) + " is defined on several tables (" + names +
                     "); a query naming it alone takes " +
                     backticked(project.models[tables.front()].model.table.name) + "'s",
                 {"duplicate-metric-name", "metrics.#.name", static_cast<std::uint32_t>(i)}});
        }
        // Synonyms that name another column, or that another column also gives.
        std::unordered_map<std::string_view, std::size_t> column_by_name;
        // Maps column names to indexes. If a column name repeats, the first index wins.
        for (std::size_t c = 0; c < model.columns.size(); ++c) {
            column_by_name.emplace(model.columns[c].name, c);
        }
        std::unordered_map<std::string_view, std::size_t> column_by_synonym;
        for (std::size_t c = 0; c < model.columns.size(); ++c) {
            const Column& column = model.columns[c];
            for (std::size_t s = 0; s < column.synonyms.size(); ++s) {
                const std::string& synonym = column.synonyms[s];
                const IssueWhere where{"synonym-conflict", "columns.#.synonyms.#",
                                       static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(s)};
                const auto named = column_by_name.find(synonym);
                // A column that lists its own name as a synonym is not reported. A hit on another
                // column's name skips the shared-synonym check, so that synonym is never recorded
                // for later columns.
                if (named != column_by_name.end() && named->second != c) {
                    issues.push_back({file,
                                      "synonym " + backticked(synonym) + " of column " +
                                          backticked(column.name) + " is the name of column " +
                                          backticked(model.columns[named->second].name),
                                      where});
                    continue;
                }
                const auto [earlier, first] = column_by_synonym.emplace(synonym, c);
                // Only a clash with an earlier column is reported, once for each later occurrence.
                // The same column repeating a synonym is not reported.
                if (!first && earlier->second != c) {
                    issues.push_back({file,
                                      "synonym " + backticked(synonym) + " of column " +
                                          backticked(column.name) + " is also a synonym of column " +
                                          backticked(model.columns[earlier->second].name),
                                      where});
                }
            }
        }
        for (std::size_t c = 0; c < model.columns.size(); ++c) {
            const Column& column = model.columns[c];
            if (!column.time_dimension || is_time_type(column.type)) continue;
            if (!parse_column_type(column.type)) continue;  // validate reports the type itself
            issues.push_back({file,
                              "column " + backticked(column.name) +
                                  " is marked time_dimension but its type " +
                                  backticked(column.type) + " is not a date or timestamp type",
                              {"time-dimension-type", "columns.#.type", static_cast<std::uint32_t>(c)}});
        }
    }
    return issues;
}

}  // namespace tarvix
