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
#include "core/src/project_index.hpp"
#include "core/src/read_error.hpp"
#include "core/src/text.hpp"
#include "core/src/validate.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/expr/parser.hpp"
#include "sql/src/plan/join_path.hpp"
#include "sql/src/plan/resolve.hpp"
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

// The bare column references of an expression (outside sub-queries with their own FROM and
// lambda parameters), in the order they are written, and whether it calls an aggregate.
// The engine's own name, as its users write it.
std::string_view engine_name(Dialect dialect) {
    switch (dialect) {
        case Dialect::DuckDb: return "DuckDB";
        case Dialect::Postgres: return "PostgreSQL";
        case Dialect::Databricks: return "Databricks";
        case Dialect::Snowflake: return "Snowflake";
        case Dialect::SqlServer: return "SQL Server";
    }
    return "SQL";
}

struct Reading {
    std::vector<std::string> columns;
    std::vector<std::pair<std::string, std::string>> qualified;  // table.column, as written
    bool aggregate = false;
};

Reading read_expression(Node& root) {
    Reading reading;
    std::vector<const Node*> lambdas;
    const auto is_parameter = [&](const std::string& name) {
        return std::any_of(lambdas.begin(), lambdas.end(), [&](const Node* lambda) {
            return std::any_of(lambda->idents.begin(), lambda->idents.end(),
                               [&](const Ident& p) { return p.value == name; });
        });
    };
    walk(
        root,
        [&](Node& n) {
            if (n.kind == Kind::Lambda) lambdas.push_back(&n);
            // Sub-queries read tables of their own.
            return n.kind != Kind::Select;
        },
        [&](Node& n) {
            if (n.kind == Kind::Lambda) lambdas.pop_back();
            if (is_aggregate_call(n)) reading.aggregate = true;
            if (n.kind == Kind::Identifier && !n.idents.empty() &&
                !is_parameter(n.idents[0].value)) {
                reading.columns.push_back(n.idents[0].value);
            }
            if (n.kind == Kind::CompoundIdentifier && n.idents.size() == 2 &&
                !is_parameter(n.idents[0].value)) {
                reading.qualified.emplace_back(n.idents[0].value, n.idents[1].value);
            }
        });
    return reading;
}

// "; did you mean `a`?", or nothing when no name is near.
std::string did_you_mean(std::string_view name, std::span<const std::string_view> sorted_columns) {
    const std::vector<std::string> near = nearest(name, sorted_columns);
    if (near.empty()) return {};
    std::vector<std::string_view> views(near.begin(), near.end());
    return "; did you mean " + key_list(views) + "?";
}

// Narrows a value's span to `word` inside it when the value is written on one line exactly as
// read (plain) or inside quotes with nothing escaped, so that the column is the word's.
TextSpan narrow_to(TextSpan span, std::string_view value, std::string_view word) {
    if (span.line != span.end_line || word.empty()) return span;
    const std::size_t width = code_points(value).size();
    const std::size_t shown = span.end_column - span.column;
    std::size_t lead = 0;
    if (shown == width + 2) {
        lead = 1;
    } else if (shown != width) {
        return span;
    }
    std::size_t at = 0;
    while ((at = value.find(word, at)) != std::string_view::npos) {
        const auto boundary = [&](std::size_t i) {
            if (i >= value.size()) return true;
            const char c = value[i];
            return !(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                     (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80);
        };
        if ((at == 0 || boundary(at - 1)) && boundary(at + word.size())) break;
        at += word.size();
    }
    if (at == std::string_view::npos) return span;
    const auto column =
        static_cast<std::uint32_t>(span.column + lead + code_points(value.substr(0, at)).size());
    return {span.line, column, span.line,
            static_cast<std::uint32_t>(column + code_points(word).size())};
}

class ModelChecker {
  public:
    ModelChecker(const ModelEntry& entry, const ProjectIndex& index,
                 std::span<const std::string_view> tables, const PositionIndex& positions,
                 std::span<const Dialect> dialects, std::vector<Finding>& out)
        : model_(entry.model),
          index_(index),
          tables_(tables),
          positions_(positions),
          dialects_(dialects),
          file_(entry.file()),
          out_(out) {
        for (const Column& column : model_.columns) {
            columns_.push_back(column.name);
            by_name_.emplace(column.name, &column);
        }
        std::sort(columns_.begin(), columns_.end());
    }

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
    void report(const std::vector<PathStep>& path, std::string_view value, std::string_view word,
                const char* rule, Severity severity, std::string message) {
        const TextSpan span = narrow_to(positions_.find(path), value, word);
        out_.push_back({file_, span, rule, severity, std::move(message)});
    }

    void expression(const Metric& metric, const std::string& text,
                    const std::vector<PathStep>& path, bool filter) {
        const std::string what = "metric " + backticked(metric.name) + (filter ? " filter" : "");
        std::optional<Expr> first;
        for (const Dialect dialect : dialects_) {
            auto parsed = parse_expression(text, dialect);
            if (!parsed) {
                report(path, text, {}, "bad-expression", Severity::Error,
                       what + " does not parse in " + std::string(engine_name(dialect)) + ": " +
                           parsed.error().message);
                return;
            }
            if (!first) first = std::move(*parsed);
        }
        if (!first || !*first) return;
        const Reading reading = read_expression(**first);
        if (!filter && !reading.aggregate) {
            report(path, text, {}, "not-aggregate", Severity::Error,
                   what + " expression " + backticked(text) +
                       " calls no aggregate, so it would give one value per row");
        }
        if (filter && reading.aggregate) {
            report(path, text, {}, "aggregate-in-filter", Severity::Error,
                   what + " " + backticked(text) +
                       " calls an aggregate; a filter is a condition on each row");
        }
        std::set<std::pair<std::string, std::string>> seen;
        for (const auto& [table, column] : reading.qualified) {
            if (seen.insert({table, column}).second) {
                qualified_reference(metric, text, path, what, table, column);
            }
        }
        std::set<std::string_view> told;
        for (const std::string& name : reading.columns) {
            if (!told.insert(name).second) continue;
            const auto found = by_name_.find(name);
            if (found == by_name_.end()) {
                report(path, text, name, "unknown-column", Severity::Error,
                       what + " references unknown column " + backticked(name) + " of table " +
                           backticked(model_.table.name) + did_you_mean(name, columns_));
                continue;
            }
            const Column& column = *found->second;
            if (column.deprecated) {
                std::string message = what + " uses deprecated column " + backticked(name);
                if (!column.deprecated->note.empty()) message += ": " + column.deprecated->note;
                if (column.deprecated->replaced_by) {
                    message += " (use " + backticked(*column.deprecated->replaced_by) + ")";
                }
                report(path, text, name, "deprecated-reference", Severity::Warning,
                       std::move(message));
            }
        }
    }

    // A `table.column` reference: the column must be declared, and a table other than this
    // one reached without fan-out (across it where every aggregate ignores duplicated rows),
    // as compile_query joins it.
    void qualified_reference(const Metric& metric, const std::string& text,
                             const std::vector<PathStep>& path, const std::string& what,
                             const std::string& table, const std::string& column) {
        const std::string written = table + "." + column;
        const Model* target = index_.find_model(table);
        if (target == nullptr) {
            if (by_name_.contains(table)) return;  // a field of a structured column
            report(path, text, written, "unknown-column", Severity::Error,
                   what + " references " + backticked(written) + " of unknown table " +
                       backticked(table) + did_you_mean(table, tables_));
            return;
        }
        const bool declared = std::any_of(target->columns.begin(), target->columns.end(),
                                          [&](const Column& c) { return c.name == column; });
        if (!declared) {
            std::vector<std::string_view> names;
            for (const Column& c : target->columns) names.push_back(c.name);
            std::sort(names.begin(), names.end());
            report(path, text, written, "unknown-column", Severity::Error,
                   what + " references unknown column " + backticked(column) + " of table " +
                       backticked(target->table.name) + did_you_mean(column, names));
            return;
        }
        if (target->table.name == model_.table.name) return;
        const bool any_rows =
            !dialects_.empty() && ignores_duplicate_rows(metric.expr, dialects_[0]);
        if (BfsTree(index_, model_.table.name, any_rows).path_to(target->table.name)) return;
        auto road = bfs_path(index_, model_.table.name, target->table.name, true);
        if (!road) {
            report(path, text, written, "unreachable-reference", Severity::Error,
                   what + " references " + backticked(written) +
                       ", but no relationship leads from " + backticked(model_.table.name) +
                       " to " + backticked(target->table.name));
            return;
        }
        const auto edges = index_.edges();
        auto fanning = std::find_if(road->begin(), road->end(),
                                    [&](std::size_t i) { return edges[i].fans_out; });
        const JoinEdge& edge = edges[fanning == road->end() ? road->front() : *fanning];
        report(path, text, written, "unreachable-reference", Severity::Error,
               what + " references " + backticked(written) + ", reached from " +
                   backticked(model_.table.name) + " only across the fan-out from " +
                   backticked(edge.from) + " to " + backticked(edge.to) +
                   ", which would repeat its rows");
    }

    const Model& model_;
    const ProjectIndex& index_;
    std::span<const std::string_view> tables_;  // every table name, sorted
    const PositionIndex& positions_;
    std::span<const Dialect> dialects_;
    std::string file_;
    std::vector<Finding>& out_;
    std::vector<std::string_view> columns_;
    std::unordered_map<std::string_view, const Column*> by_name_;
};

}  // namespace

std::vector<Finding> expression_findings(const Project& project,
                                         const std::vector<PositionIndex>& positions) {
    const std::vector<Dialect> dialects = project_dialects(project);
    std::vector<std::vector<Finding>> lists(project.models.size());
    static const PositionIndex kNowhere;
    const ProjectIndex index(project);
    std::vector<std::string_view> tables;
    for (const ModelEntry& entry : project.models) tables.push_back(entry.model.table.name);
    std::sort(tables.begin(), tables.end());
    tables.erase(std::unique(tables.begin(), tables.end()), tables.end());
    for_each_model(project.models.size(), [&](std::size_t i) {
        ModelChecker(project.models[i], index, tables,
                     i < positions.size() ? positions[i] : kNowhere, dialects, lists[i])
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
