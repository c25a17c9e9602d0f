/*
 * Turns check results into findings and writes them out. place_issues resolves each issue's key
 * path to a text span through the position index of its model file, and sort_findings orders the
 * result. write_json streams each finding's fields to a JsonSink, and findings_to_json collects
 * that stream into one tree.
 */
#include "core/src/report/finding.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>

namespace tarvix {

std::string_view severity_name(Severity severity) {
    return severity == Severity::Error ? "error" : "warning";
}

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

nlohmann::json findings_to_json(const std::vector<Finding>& findings) {
    JsonTree tree;
    write_json(tree, findings);
    return tree.take();
}

void sort_findings(std::vector<Finding>& findings) {
    // stable_sort keeps findings with equal file, line and column in their input order; end
    // positions, rule and message play no part in the order.
    std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
        return std::tie(a.file, a.span.line, a.span.column) <
               std::tie(b.file, b.span.line, b.span.column);
    });
}

void place_issues(std::vector<Issue>&& issues, Severity severity, const Project& project,
                  const std::vector<PositionIndex>& positions, std::vector<Finding>& out) {
    std::unordered_map<std::string, std::size_t> by_file;
    const auto model_of = [&](const std::string& file) -> const PositionIndex* {
        // The file-to-model map is built on the first lookup only; emplace keeps the first model
        // when two entries give the same file text.
        if (by_file.empty()) {
            for (std::size_t i = 0; i < project.models.size(); ++i) {
                by_file.emplace(project.models[i].file(), i);
            }
        }
        const auto found = by_file.find(file);
        // A file with no model, or a model past the end of positions, gets no index.
        if (found == by_file.end() || found->second >= positions.size()) return nullptr;
        return &positions[found->second];
    };
    out.reserve(out.size() + issues.size());
    for (Issue& issue : issues) {
        const PositionIndex* index = model_of(issue.file);
        // Without an index the finding keeps a default TextSpan.
        TextSpan span;
        if (index != nullptr) {
            span = index->find(issue.where.at, issue.where.index, issue.where.index2);
        }
        out.push_back(
            {std::move(issue.file), span, issue.where.rule, severity, std::move(issue.message)});
    }
}

}  // namespace tarvix
