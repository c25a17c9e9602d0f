/*
 * Turns check issues into placed findings and writes them out, and also holds the rule catalogue
 * and the structure warnings. place_issues resolves each issue's rule-named place to a text span
 * through the PositionIndex of the issue's model file. The `positions` vector must run beside
 * project.models, index for index, or spans fall on the wrong file. sort_findings then orders
 * findings by file, line and column, and write_json or findings_to_json emit them as a JSON array.
 * structure_warnings first looks across all models for metric names shared by several tables, then
 * within each model for synonym clashes and time_dimension columns whose type is not a time.
 */
#include "core/src/check/finding.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "core/src/base/text.hpp"
#include "core/src/model/column_type.hpp"

namespace tarvix {

// Only Error reads as "error"; every other value of the enum, which is Warning alone, reads as
// "warning".
std::string_view severity_name(Severity severity) {
    return severity == Severity::Error ? "error" : "warning";
}

// The sink receives begin_array, then for each finding a begin_object, eight key/value pairs in a
// fixed order and an end_object, then end_array. An empty list gives only begin_array and
// end_array.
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

// Running write_json into a JsonTree sink and taking its tree keeps the streamed form and the tree
// form in one layout.
nlohmann::json findings_to_json(const std::vector<Finding>& findings) {
    JsonTree tree;
    write_json(tree, findings);
    return tree.take();
}

// stable_sort keeps findings at one file, line and column in their incoming order. End positions,
// rule, severity and message take no part in the ordering. Files compare as std::string byte by
// byte, so "b.yml" sorts before "models/a.yml".
void sort_findings(std::vector<Finding>& findings) {
    std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
        return std::tie(a.file, a.span.line, a.span.column) <
               std::tie(b.file, b.span.line, b.span.column);
    });
}

namespace {

// Each entry is a rule id, a one-line statement of what it is about, and a flag that is true only
// for the first seven, the rules about files that do not read. The order here is the order
// check_rules hands out.
constexpr RuleInfo kRules[] = {
    {"read-error", "a file that cannot be read as UTF-8 text", true},
    {"parse-error", "a file that is not well-formed YAML", true},
    {"invalid-model", "a model file that does not read as a model", true},
    {"invalid-manifest", "a manifest that does not read as a manifest", true},
    {"unsupported-version", "a manifest of another format version", true},
    {"bad-glob", "a model pattern of the manifest that is not a valid pattern", true},
    {"invalid-definitions", "a metrics.yml that does not read as metric definitions", true},
    {"unmatched-pattern", "a model pattern of the manifest that matches no file", false},
    {"duplicate-table", "two models for one table name", false},
    {"missing-connection", "a database source without a connection", false},
    {"unknown-connection", "a connection the manifest does not define", false},
    {"connection-kind", "a source format that differs from its connection's kind", false},
    {"missing-location", "a file source without a location", false},
    {"file-source-connection", "a file source that names a connection", false},
    {"missing-columns", "a csv or txt source without declared columns", false},
    {"duplicate-column", "two columns of one name", false},
    {"bad-column-type", "a column type that is not one of the logical types", false},
    {"multiple-time-dimensions", "more than one column marked time_dimension", false},
    {"duplicate-metric", "two metrics of one name in one table", false},
    {"empty-expr", "a metric with an empty expression", false},
    {"duplicate-view", "two views of one name", false},
    {"empty-view-sql", "a view with an empty SQL body", false},
    {"missing-deprecation-note", "a deprecated table without a deprecation note", false},
    {"unknown-table", "a relationship to a table the project does not have", false},
    {"missing-join-columns", "a relationship with neither `on` nor `columns`", false},
    {"conflicting-join-columns", "a relationship with both `on` and `columns`", false},
    {"unknown-column", "a reference to a column that is not declared", false},
    {"bad-expression",
     "a metric expression or filter that does not parse in a dialect of the project", false},
    {"not-aggregate", "a metric expression without an aggregate call", false},
    {"aggregate-in-filter", "a metric filter with an aggregate call", false},
    {"duplicate-metric-name", "one metric name on several tables", false},
    {"invalid-definition",
     "a definition of metrics.yml that does not read, or whose expression does not parse or "
     "calls an aggregate",
     false},
    {"unknown-metric-reference", "a definition naming what is no metric or definition", false},
    {"definition-cycle", "definitions of metrics.yml that name each other in a circle", false},
    {"definition-shadows-metric", "a definition named as a model metric", false},
    {"synonym-conflict", "a synonym that is another column's name or synonym", false},
    {"several-roads", "two relationships from one table to the same table", false},
    {"self-relationship", "a relationship from a table to itself", false},
    {"deprecated-reference", "a metric that uses a deprecated column", false},
    {"unreachable-reference",
     "a metric reference to a table reached only across a fan-out, or not at all", false},
    {"ambiguous-road", "a metric reference to a table that several roads of the same length reach",
     false},
    {"time-dimension-type", "a time_dimension column whose type is not a date or timestamp", false},
    {"missing-description", "a table, column or metric without a description", false},
    {"definition-missing-description", "a definition of metrics.yml without a description", false},
    {"missing-grain", "a table without a grain", false},
    {"missing-owner", "a table without an owner", false},
    {"missing-primary-key", "a table without a primary key column", false},
    {"missing-context", "a metric without agent-facing context", false},
    {"missing-example-queries", "a metric without example questions", false},
    {"data-unreadable", "a table whose data could not be described", false},
    {"data-missing-column", "a declared column that is not in the table's data", false},
    {"data-type-mismatch", "a declared column whose data has a type that cannot carry it", false},
    {"data-undeclared-column", "a column of a table's data that the model does not declare", false},
};

}  // namespace

// The array has static storage, so the returned span never dangles; it covers all 53 entries.
std::span<const RuleInfo> check_rules() {
    return kRules;
}

// Issues are taken as an rvalue and each file name and message is moved into its finding, so the
// caller's issues are left moved-from.
void place_issues(std::vector<Issue>&& issues, Severity severity, const Project& project,
                  const std::vector<PositionIndex>& positions, std::vector<Finding>& out) {
    // The file-to-model map is built on the first lookup only, so an empty `issues` builds none.
    // When two models report one file, emplace keeps the lower index.
    std::unordered_map<std::string, std::size_t> by_file;
    const auto model_of = [&](const std::string& file) -> const PositionIndex* {
        if (by_file.empty()) {
            for (std::size_t i = 0; i < project.models.size(); ++i) {
                by_file.emplace(project.models[i].file(), i);
            }
        }
        const auto found = by_file.find(file);
        // A file that is no model's, or a model index past the end of `positions`, gives null, and
        // the finding keeps a default-constructed span.
        if (found == by_file.end() || found->second >= positions.size()) return nullptr;
        return &positions[found->second];
    };
    // Reserving once covers every push_back below, since each issue gives exactly one finding.
    out.reserve(out.size() + issues.size());
    for (Issue& issue : issues) {
        const PositionIndex* index = model_of(issue.file);
        TextSpan span;
        if (index != nullptr) {
            // The place path, such as "columns.#.synonyms.#", goes with its one or two indices to
            // the file's PositionIndex, which turns them into a span.
            span = index->find(issue.where.at, issue.where.index, issue.where.index2);
        }
        out.push_back(
            {std::move(issue.file), span, issue.where.rule, severity, std::move(issue.message)});
    }
}

std::vector<Issue> structure_warnings(const Project& project) {
    std::vector<Issue> issues;
    // Metric names on several tables, each occurrence told of the tables that share it.
    std::unordered_map<std::string_view, std::vector<std::size_t>> tables_by_metric;
    for (std::size_t m = 0; m < project.models.size(); ++m) {
        for (const Metric& metric : project.models[m].model.metrics) {
            // Models are walked in order, so a model index is appended only when it differs from
            // the last one. For example, "revenue" on models 0, 0 and 2 gives {0, 2}.
            auto& tables = tables_by_metric[metric.name];
            if (tables.empty() || tables.back() != m) tables.push_back(m);
        }
    }
    for (std::size_t m = 0; m < project.models.size(); ++m) {
        const ModelEntry& entry = project.models[m];
        const Model& model = entry.model;
        const std::string file = entry.file();
        // Reset for each model, so a shared name is reported once per table even if that table
        // repeats it, at its first occurrence's index i.
        std::unordered_map<std::string_view, bool> told;
        for (std::size_t i = 0; i < model.metrics.size(); ++i) {
            const Metric& metric = model.metrics[i];
            // operator[] finds an entry that the first pass made for every metric name, so this
            // lookup adds none.
            const auto& tables = tables_by_metric[metric.name];
            // A name repeated within one table is validate's to report.
            if (tables.size() < 2 || !told.emplace(metric.name, true).second) continue;
            std::string names;
            for (const std::size_t t : tables) {
                if (!names.empty()) names += ", ";
                names += backticked(project.models[t].model.table.name);
            }
            // The message names tables.front(), the lowest model index holding the name, as the
            // table that a bare reference takes.
            issues.push_back(
                {file,
                 "metric " + backticked(metric.name) + " is defined on several tables (" + names +
                     "); a query naming it alone takes " +
                     backticked(project.models[tables.front()].model.table.name) + "'s",
                 {"duplicate-metric-name", "metrics.#.name", static_cast<std::uint32_t>(i)}});
        }
        // Synonyms that name another column, or that another column also gives.
        std::unordered_map<std::string_view, std::size_t> column_by_name;
        // emplace keeps the first column of a repeated name; repeated names themselves are
        // validate's duplicate-column.
        for (std::size_t c = 0; c < model.columns.size(); ++c) {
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
                // A synonym equal to its own column's name is not a conflict. One equal to another
                // column's name is reported and skipped, so it is neither recorded nor reported a
                // second time as a shared synonym.
                if (named != column_by_name.end() && named->second != c) {
                    issues.push_back({file,
                                      "synonym " + backticked(synonym) + " of column " +
                                          backticked(column.name) + " is the name of column " +
                                          backticked(model.columns[named->second].name),
                                      where});
                    continue;
                }
                // The first column to give a synonym claims it, and a later column giving the same
                // synonym is reported against it. If columns 0 and 2 both list "amt", only column
                // 2's gets the warning; a column repeating its own synonym stays silent.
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
            // Only columns marked time_dimension whose type parses but is not a time type are
            // warned about here.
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
