/*
 * Gathers every finding about a project. check loads it, places validate, lint, structure, road
 * and optional data issues, appends the findings on metric expressions and on the definitions
 * file, and sorts the whole list. expression_findings builds one ModelChecker per model, each
 * writing only to its own list, and joins those lists in model order. For every metric expression
 * and filter, ModelChecker reports expression faults, then follows each written road, then checks
 * each `table.column` reference for a declared column and for a single reachable road.
 */
#include "sql/src/check/check.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/src/base/parallel.hpp"
#include "core/src/base/text.hpp"
#include "core/src/check/lint.hpp"
#include "core/src/check/structure_warnings.hpp"
#include "core/src/check/validate.hpp"
#include "core/src/load/definitions_file.hpp"
#include "core/src/model/project_index.hpp"
#include "core/src/yaml/read_error.hpp"
#include "sql/src/check/definition_checks.hpp"
#include "sql/src/check/road_warnings.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/expr/lambda_scope.hpp"
#include "sql/src/expr/parser.hpp"
#include "sql/src/plan/dimensions.hpp"
#include "sql/src/plan/join_path.hpp"
#include "sql/src/plan/metric_faults.hpp"
#include "sql/src/plan/metrics.hpp"
#include "sql/src/plan/plan_query.hpp"
#include "sql/src/plan/reachable.hpp"
#include "sql/src/plan/road.hpp"
#include "sql/src/plan/suggest.hpp"

namespace tarvix::sql {
namespace {

// The dialects the project can be queried in: its connections' kinds that have one, and DuckDB
// for file sources (or when nothing else names one).
std::vector<Dialect> project_dialects(const Project& project) {
    // The set drops repeated dialects and orders them, so two connections of one kind give one
    // entry, and front() is always the same dialect for a given project.
    std::set<Dialect> dialects;
    for (const auto& [name, connection] : project.manifest.connections) {
        if (const auto dialect = dialect_of(connection.kind)) dialects.insert(*dialect);
    }
    const bool file_sources = std::any_of(
        project.models.begin(), project.models.end(),
        [](const ModelEntry& entry) { return is_file_based(entry.model.source.format); });
    // DuckDB joins when any model reads a file, or when no connection kind maps to a dialect. The
    // result is therefore never empty, so callers may use front().
    if (file_sources || dialects.empty()) dialects.insert(Dialect::DuckDb);
    return {dialects.begin(), dialects.end()};
}

// Holds references to the index, positions, table names and output list. All of these must outlive
// the checker, and the output list belongs to this model alone.
class ModelChecker {
  public:
    ModelChecker(const ModelEntry& entry, const ProjectIndex& index,
                 std::span<const std::string_view> tables, const PositionIndex& positions,
                 std::span<const Dialect> dialects, std::vector<Finding>& out)
        : model_(entry.model),
          index_(index),
          tables_(tables),
          columns_(entry.model),
          positions_(positions),
          dialects_(dialects),
          file_(entry.file()),
          out_(out) {}

    // The metric's index, and the filter's index, fill the `#` steps of the path. For example,
    // metric 2, filter 1 gives "metrics.#.filters.#" with 2 and 1. An expression that is empty or
    // only whitespace is skipped; filters are always checked.
    void run() {
        for (std::size_t m = 0; m < model_.metrics.size(); ++m) {
            const Metric& metric = model_.metrics[m];
            const auto index = static_cast<std::uint32_t>(m);
            if (!trim_unicode_whitespace(metric.expr).empty()) {
                expression(metric, metric.expr, parse_path("metrics.#.expr", index), false);
            }
            for (std::size_t f = 0; f < metric.filters.size(); ++f) {
                expression(metric, metric.filters[f],
                           parse_path("metrics.#.filters.#", index, static_cast<std::uint32_t>(f)),
                           true);
            }
        }
    }

  private:
    // Each fault's span is narrowed from the member's position to the fault's word inside the
    // text. Road and qualified-reference findings follow, in that order, in this model's list.
    void expression(const Metric& metric, const std::string& text,
                    const std::vector<PathStep>& path, bool filter) {
        for (ExpressionFault& fault :
             expression_faults(index_, model_, columns_, metric, text, filter, dialects_)) {
            const TextSpan span = narrow_to(positions_.find(path), text, fault.word);
            out_.push_back(
                {file_, span, std::string(fault.rule), fault.severity, std::move(fault.message)});
        }
        road_references(metric, text, path, filter);
        qualified_references(metric, text, path, filter);
    }

    // Every finding made through here is an error, placed at `word` inside the member's text.
    void report(const std::vector<PathStep>& path, std::string_view text, std::string_view word,
                std::string_view rule, std::string message) {
        const TextSpan span = narrow_to(positions_.find(path), text, word);
        out_.push_back({file_, span, std::string(rule), Severity::Error, std::move(message)});
    }

    // Whether every aggregate of the metric ignores duplicated rows, so that its references may
    // cross a fan-out.
    bool crosses_fan_out(const Metric& metric) const {
        // The decision rests on metric.expr even while a filter is being checked, and only the
        // first dialect is used.
        return ignores_duplicate_rows(without_roads(index_, metric.expr), dialects_.front());
    }

    // Each written road, in the order written: it must lead from this table, without fan-out
    // (across it where every aggregate ignores duplicated rows), to a table declaring the
    // column, as compile_query follows it.
    void road_references(const Metric& metric, const std::string& text,
                         const std::vector<PathStep>& path, bool filter) {
        if (dialects_.empty()) return;
        const std::string what = "metric " + backticked(metric.name) + (filter ? " filter" : "");
        const bool any_rows = crosses_fan_out(metric);
        for (const RoadReference& ref : find_road_references(index_, text)) {
            // The exact written road is used both to look the road up and to narrow the finding's
            // span.
            const std::string written = text.substr(ref.begin, ref.end - ref.begin);
            auto road = find_road(index_, model_.table.name, ref.road, written, any_rows);
            if (!road) {
                const QueryError& error = road.error();
                // An ambiguous road gets its own rule. Every other failure to follow a road is
                // reported as unreachable.
                const bool ambiguous = error.get_if<query_errors::AmbiguousRoad>() != nullptr;
                report(path, text, written, ambiguous ? "ambiguous-road" : "unreachable-reference",
                       what + " names a road that cannot be followed: " + error.message());
                continue;
            }
            // A road is a list of indexes into index_.edges(). Only the first edge that fans out
            // is named, and only when the metric's aggregates would be changed by repeated rows.
            const auto edges = index_.edges();
            auto fanning = std::find_if(road->begin(), road->end(),
                                        [&](std::size_t i) { return edges[i].fans_out; });
            if (!any_rows && fanning != road->end()) {
                report_fan_out(path, text, written, what, edges[*fanning]);
                continue;
            }
            // The column must be declared on the table reached by the road's last edge. Otherwise
            // the finding suggests a close declared name.
            const Model* target = index_.find_model(edges[road->back()].to);
            const DeclaredColumns declared(*target);
            if (declared.find(ref.road.column) == nullptr) {
                report(path, text, written, "unknown-column",
                       what + " references unknown column " + backticked(ref.road.column) +
                           " of table " + backticked(target->table.name) + " along road " +
                           backticked(written) + did_you_mean(ref.road.column, declared.sorted()));
            }
        }
    }

    // Fan-out is reported under the unreachable-reference rule, naming the two tables of the edge
    // that repeats rows.
    void report_fan_out(const std::vector<PathStep>& path, std::string_view text,
                        const std::string& written, const std::string& what, const JoinEdge& edge) {
        report(path, text, written, "unreachable-reference",
               what + " references " + backticked(written) + ", reached from " +
                   backticked(model_.table.name) + " only across the fan-out from " +
                   backticked(edge.from) + " to " + backticked(edge.to) +
                   ", which would repeat its rows");
    }

    // Each `table.column` reference, once, in the order written: the column must be declared,
    // and a table other than this one reached without fan-out (across it where every aggregate
    // ignores duplicated rows) by one shortest road, as compile_query joins it.
    void qualified_references(const Metric& metric, const std::string& text,
                              const std::vector<PathStep>& path, bool filter) {
        if (dialects_.empty()) return;
        // References are read with written roads removed, so roads are not counted twice. Text
        // that does not parse yields no findings here.
        auto parsed = parse_expression(without_roads(index_, text), dialects_.front());
        if (!parsed || !*parsed) return;
        std::vector<std::pair<std::string, std::string>> references;
        // Sub-queries are not entered. Two-part names whose first part an enclosing lambda binds
        // are left out. Each distinct pair is kept once, in first-seen order, so "a.x + a.x" is
        // checked once.
        walk_in_scope(
            **parsed,
            [](Node& n) {
                return n.kind != Kind::Select;  // sub-queries read tables of their own
            },
            [&](Node& n, const LambdaScope& scope) {
                if (n.kind != Kind::CompoundIdentifier || n.idents.size() != 2 ||
                    scope.binds(n.idents[0].value)) {
                    return;
                }
                std::pair<std::string, std::string> reference{n.idents[0].value, n.idents[1].value};
                if (std::find(references.begin(), references.end(), reference) ==
                    references.end()) {
                    references.push_back(std::move(reference));
                }
            });
        const std::string what = "metric " + backticked(metric.name) + (filter ? " filter" : "");
        for (const auto& [table, column] : references) {
            qualified_reference(metric, text, path, what, table, column);
        }
    }

    void qualified_reference(const Metric& metric, const std::string& text,
                             const std::vector<PathStep>& path, const std::string& what,
                             const std::string& table, const std::string& column) {
        const std::string written = table + "." + column;
        const Model* target = index_.find_model(table);
        if (target == nullptr) {
            // No table has this name but the model has a column of it. The reference is then read
            // as a field of that column, and nothing is reported.
            if (columns_.find(table) != nullptr) return;  // a field of a structured column
            report(path, text, written, "unknown-column",
                   what + " references " + backticked(written) + " of unknown table " +
                       backticked(table) + did_you_mean(table, tables_));
            return;
        }
        // References to the model's own table are skipped here.
        if (target->table.name == model_.table.name) return;  // reported as a bare name is
        const DeclaredColumns declared(*target);
        if (declared.find(column) == nullptr) {
            report(path, text, written, "unknown-column",
                   what + " references unknown column " + backticked(column) + " of table " +
                       backticked(target->table.name) + did_you_mean(column, declared.sorted()));
            return;
        }
        // When the table is reachable under this metric's fan-out rule, up to eight shortest roads
        // are asked for. One road is fine; two or more are reported together, each written as road
        // text plus the column.
        const bool any_rows = crosses_fan_out(metric);
        if (BfsTree(index_, model_.table.name, any_rows).path_to(target->table.name)) {
            const auto roads =
                shortest_roads(index_, model_.table.name, target->table.name, any_rows, 8);
            if (roads.size() < 2) return;
            std::vector<std::string> named;
            for (const auto& road : roads) named.push_back(road_text(index_, road) + "." + column);
            const std::vector<std::string_view> views(named.begin(), named.end());
            report(path, text, written, "ambiguous-road",
                   what + " references " + backticked(written) + ", but several roads of the " +
                       "same length lead from " + backticked(model_.table.name) + " to " +
                       backticked(target->table.name) + "; name the road: " + key_list(views));
            return;
        }
        // Not reachable under the rule, so the search is retried with fan-out allowed. Finding
        // nothing means no relationship leads there at all. Otherwise the road crosses a fan-out,
        // and its first fanning edge is named, falling back to its first edge.
        auto road = bfs_path(index_, model_.table.name, target->table.name, true);
        if (!road) {
            report(path, text, written, "unreachable-reference",
                   what + " references " + backticked(written) +
                       ", but no relationship leads from " + backticked(model_.table.name) +
                       " to " + backticked(target->table.name));
            return;
        }
        const auto edges = index_.edges();
        auto fanning = std::find_if(road->begin(), road->end(),
                                    [&](std::size_t i) { return edges[i].fans_out; });
        report_fan_out(path, text, written, what,
                       edges[fanning == road->end() ? road->front() : *fanning]);
    }

    const Model& model_;
    const ProjectIndex& index_;
    // Points into the sorted, de-duplicated vector built in expression_findings, which outlives
    // every checker.
    std::span<const std::string_view> tables_;  // every table name, sorted
    // Built from this model, for bare column lookups and for suggestions.
    DeclaredColumns columns_;
    const PositionIndex& positions_;
    std::span<const Dialect> dialects_;
    std::string file_;
    std::vector<Finding>& out_;
};

}  // namespace

// Each model writes to lists[i], and the lists are joined in model order. The result is unsorted.
std::vector<Finding> expression_findings(const Project& project,
                                         const std::vector<PositionIndex>& positions) {
    const std::vector<Dialect> dialects = project_dialects(project);
    std::vector<std::vector<Finding>> lists(project.models.size());
    static const PositionIndex kNowhere;
    const ProjectIndex index(project);
    std::vector<std::string_view> tables;
    for (const ModelEntry& entry : project.models) tables.push_back(entry.model.table.name);
    std::sort(tables.begin(), tables.end());
    // Models that share a table name give a single entry in the suggestion list.
    tables.erase(std::unique(tables.begin(), tables.end()), tables.end());
    for_each_model(project.models.size(), [&](std::size_t i) {
        // When positions has fewer entries than there are models, the rest use an empty index.
        ModelChecker(project.models[i], index, tables,
                     i < positions.size() ? positions[i] : kNowhere, dialects, lists[i])
            .run();
    });
    std::vector<Finding> out;
    for (auto& list : lists) std::move(list.begin(), list.end(), std::back_inserter(out));
    return out;
}

// The only error is a load failure. Faults found while loading start the list, and every other
// rule runs only when a project was loaded.
std::expected<std::vector<Finding>, LoadError> check(std::string_view path,
                                                     const Overrides& overrides, CheckLoad* keep,
                                                     const ObservedData* data) {
    auto loaded = load_for_check(path, overrides);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    std::vector<Finding> findings = std::move(loaded->faults);
    if (loaded->project) {
        const Project& project = *loaded->project;
        place_issues(validate(project), Severity::Error, project, loaded->positions, findings);
        place_issues(lint(project), Severity::Warning, project, loaded->positions, findings);
        const ProjectIndex index(project);
        place_issues(structure_warnings(project), Severity::Warning, project, loaded->positions,
                     findings);
        place_issues(road_warnings(project, index), Severity::Warning, project, loaded->positions,
                     findings);
        if (data != nullptr) {
            std::vector<Issue> errors;
            std::vector<Issue> warnings;
            data_issues(project, *data, errors, warnings);
            place_issues(std::move(errors), Severity::Error, project, loaded->positions, findings);
            place_issues(std::move(warnings), Severity::Warning, project, loaded->positions,
                         findings);
        }
        auto expressions = expression_findings(project, loaded->positions);
        std::move(expressions.begin(), expressions.end(), std::back_inserter(findings));
        // A definitions file that cannot be read gives one finding and skips the definition rules.
        // Otherwise definitions are checked in the project's first dialect.
        CheckedDefinitions definitions = load_definitions_for_check(project.root, overrides);
        if (definitions.fault) {
            findings.push_back(std::move(*definitions.fault));
        } else {
            auto found = definition_findings(project, index, definitions.definitions,
                                             project_dialects(project).front());
            std::move(found.begin(), found.end(), std::back_inserter(findings));
        }
    }
    sort_findings(findings);
    // The load moves into `keep` only after every finding has been made and sorted.
    if (keep != nullptr) *keep = std::move(*loaded);
    return findings;
}

}  // namespace tarvix::sql
