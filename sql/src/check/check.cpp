#include "sql/src/check/check.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/src/lint.hpp"
#include "core/src/parallel.hpp"
#include "core/src/read_error.hpp"
#include "core/src/text.hpp"
#include "core/src/validate.hpp"
#include "sql/src/check/metric_faults.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/expr/parser.hpp"
#include "sql/src/plan/suggest.hpp"
#include "sql/src/render/qualify.hpp"

namespace tarvix::sql {
namespace {

// The dialects the project can be queried in: its connections' kinds that have one, and DuckDB
// for file sources (or when nothing else names one).
std::vector<Dialect> project_dialects(const Project& project) {
    std::set<Dialect> dialects;
    for (const auto& [name, connection] : project.manifest.connections) {
        switch (connection.kind) {
            case ConnectionKind::Postgres: dialects.insert(Dialect::Postgres); break;
            case ConnectionKind::Snowflake: dialects.insert(Dialect::Snowflake); break;
            case ConnectionKind::Databricks: dialects.insert(Dialect::Databricks); break;
            case ConnectionKind::Sqlserver: dialects.insert(Dialect::SqlServer); break;
            case ConnectionKind::Duckdb: dialects.insert(Dialect::DuckDb); break;
            default: break;
        }
    }
    const bool file_sources = std::any_of(
        project.models.begin(), project.models.end(),
        [](const ModelEntry& entry) { return is_file_based(entry.model.source.format); });
    if (file_sources || dialects.empty()) dialects.insert(Dialect::DuckDb);
    return {dialects.begin(), dialects.end()};
}

class ModelChecker {
  public:
    ModelChecker(const ModelEntry& entry, const PositionIndex& positions,
                 std::span<const Dialect> dialects, std::vector<Finding>& out)
        : model_(entry.model),
          columns_(entry.model),
          positions_(positions),
          dialects_(dialects),
          file_(entry.file()),
          out_(out) {}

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
    void expression(const Metric& metric, const std::string& text,
                    const std::vector<PathStep>& path, bool filter) {
        for (ExpressionFault& fault :
             expression_faults(model_, columns_, metric, text, filter, dialects_)) {
            const TextSpan span = narrow_to(positions_.find(path), text, fault.word);
            out_.push_back(
                {file_, span, std::string(fault.rule), fault.severity, std::move(fault.message)});
        }
    }

    const Model& model_;
    DeclaredColumns columns_;
    const PositionIndex& positions_;
    std::span<const Dialect> dialects_;
    std::string file_;
    std::vector<Finding>& out_;
};

}  // namespace

std::vector<Finding> expression_findings(const Project& project,
                                         const std::vector<PositionIndex>& positions) {
    const std::vector<Dialect> dialects = project_dialects(project);
    std::vector<std::vector<Finding>> lists(project.models.size());
    static const PositionIndex kNowhere;
    for_each_model(project.models.size(), [&](std::size_t i) {
        ModelChecker(project.models[i], i < positions.size() ? positions[i] : kNowhere, dialects,
                     lists[i])
            .run();
    });
    std::vector<Finding> out;
    for (auto& list : lists) std::move(list.begin(), list.end(), std::back_inserter(out));
    return out;
}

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
        place_issues(structure_warnings(project), Severity::Warning, project, loaded->positions,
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
    }
    sort_findings(findings);
    if (keep != nullptr) *keep = std::move(*loaded);
    return findings;
}

}  // namespace tarvix::sql
