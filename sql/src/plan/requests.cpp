#include "sql/src/plan/requests.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "sql/src/expr/aggregates.hpp"
#include "sql/src/expr/parser.hpp"
#include "sql/src/plan/dimensions.hpp"

namespace tarvix::sql {
namespace {

namespace qe = query_errors;

using Fail = std::unexpected<QueryError>;

// Reads expressions over metric names (`having` conditions and query definitions).
class MetricExpressions {
  public:
    MetricExpressions(const Project& project, const ProjectIndex& index, const Query& query,
                      Dialect dialect, const PlanOptions& options,
                      std::vector<FoundMetric>& requested,
                      std::vector<std::shared_ptr<const Metric>>& extremes)
        : project_(project),
          index_(index),
          query_(query),
          dialect_(dialect),
          options_(options),
          requested_(requested),
          extremes_(extremes) {}

    // The definitions a name may stand for, which suggestions for an unknown name include.
    std::span<const Definition> defined_names() const {
        if (!options_.is_extended()) return {};
        return query_.define;
    }

    // The definition named `name`, or none.
    const Definition* definition(std::string_view name) const {
        for (const Definition& d : query_.define) {
            if (d.name == name) return &d;
        }
        return nullptr;
    }

    // Parses `text` and finds each metric it names (bare, or `table.metric` with qualified
    // names), appending those to `requested` when not there and each name's node, with its
    // index there, to `refs`; a definition's name is replaced by its expression in parentheses.
    // An aggregate inside is bad_expression: metric values are aggregated already.
    // `shown` is the text that refusals quote.
    std::expected<Expr, QueryError> read(const std::string& text, std::vector<Ref>& refs,
                                         const std::string& shown) {
        auto parsed = parse_expression(text, dialect_);
        if (!parsed) return Fail(QueryError::bad_expression(shown, parsed.error().message));
        std::optional<QueryError> failure;
        walk(
            **parsed, [&](Node& n) { return !failure && n.kind != Kind::Select; },
            [&](Node& n) {
                if (failure) return;
                if (is_aggregate_call(n, AggregateNames::Engine)) {
                    failure = QueryError::bad_expression(
                        shown,
                        "an expression over metrics compares and combines their values, which "
                        "are aggregated already: name the metrics instead of calling an aggregate");
                    return;
                }
                const std::optional<std::string> read = metric_name(n);
                if (!read) return;
                const std::string& name = *read;
                if (const Definition* defined = definition(name)) {
                    if (defined->extreme) {
                        auto metric = extreme_metric(*defined);
                        if (!metric) {
                            failure = std::move(metric.error());
                            return;
                        }
                        refs.push_back({&n, request(*metric), false});
                        return;
                    }
                    // A period definition read bare is its value; one that replaces NULL reads
                    // as that replacement, as a derived one does, wherever it is used.
                    if (defined->period && !defined->fill_nulls_with) {
                        auto used = use_period(*defined);
                        if (!used) {
                            failure = std::move(used.error());
                            return;
                        }
                        refs.push_back({&n, *used, true});
                        return;
                    }
                    auto inner = read_definition(*defined, refs);
                    if (!inner) {
                        failure = std::move(inner.error());
                        return;
                    }
                    Node nested;
                    nested.kind = Kind::Nested;
                    nested.kids.push_back(std::move(*inner));
                    n = std::move(nested);
                    return;
                }
                auto metric =
                    find_metric(project_, index_, name, options_.is_extended(), defined_names());
                if (!metric) {
                    auto column = metric.error().get_if<qe::UnknownMetric>() != nullptr
                                      ? column_named(name)
                                      : std::nullopt;
                    failure = column ? std::move(*column) : std::move(metric.error());
                    return;
                }
                if (!options_.is_extended() && !requested_.empty() &&
                    requested_.front().model->table.name != metric->model->table.name) {
                    failure = QueryError{qe::MetricsSpanTables{
                        {requested_.front().model->table.name, metric->model->table.name}}};
                    return;
                }
                refs.push_back({&n, request(*metric), false});
            });
        if (failure) return Fail(std::move(*failure));
        return std::move(*parsed);
    }

    // A definition's expression, read as above; a definition met again on the way is a cycle.
    // A period definition is its own value, NULL replaced where it says so.
    std::expected<Expr, QueryError> read_definition(const Definition& defined,
                                                    std::vector<Ref>& refs) {
        if (defined.period) {
            auto used = use_period(defined);
            if (!used) return Fail(std::move(used.error()));
            auto value = parse_expression(
                defined.fill_nulls_with ? "COALESCE(p, " + *defined.fill_nulls_with + ")" : "p",
                dialect_);
            if (!value)
                return Fail(QueryError::bad_expression(defined.name, value.error().message));
            walk(
                **value, [](Node&) { return true; },
                [&](Node& n) {
                    if (n.kind == Kind::Identifier) refs.push_back({&n, *used, true});
                });
            return std::move(*value);
        }
        if (std::find(stack_.begin(), stack_.end(), defined.name) != stack_.end()) {
            std::vector<std::string> names(std::find(stack_.begin(), stack_.end(), defined.name),
                                           stack_.end());
            names.push_back(defined.name);
            return Fail(QueryError{qe::DefinitionCycle{std::move(names)}});
        }
        if (auto parsed = parse_expression(defined.expr, dialect_); !parsed) {
            return Fail(QueryError::bad_expression(defined.expr, parsed.error().message));
        }
        // NULL is replaced wherever the definition is used, in `having` as in its column.
        const std::string text = defined.fill_nulls_with ? "COALESCE((" + defined.expr + "), " +
                                                               *defined.fill_nulls_with + ")"
                                                         : defined.expr;
        stack_.push_back(defined.name);
        auto read_expr = read(text, refs, defined.expr);
        stack_.pop_back();
        return read_expr;
    }

    // The period definitions used so far, in order of first use.
    const std::vector<UsedPeriod>& periods() const { return periods_; }

    // The metric a `min` or `max` definition stands for: MIN or MAX of its dimension's column,
    // declared on that column's table; made once per definition.
    std::expected<FoundMetric, QueryError> extreme_metric(const Definition& defined) {
        for (const FoundMetric& made : made_) {
            if (made.metric->name == defined.name) return made;
        }
        auto column = resolve_dimension(project_, index_, defined.extreme->dimension, true);
        if (!column) return Fail(std::move(column.error()));
        if (column->written) {
            return Fail(QueryError::bad_expression(
                defined.extreme->dimension,
                "definition `" + defined.name +
                    "` takes the smallest or largest value of a column, named `column` or "
                    "`table.column`, not a road"));
        }
        auto metric = std::make_shared<Metric>();
        metric->name = defined.name;
        metric->expr = std::string(defined.extreme->largest ? "MAX(" : "MIN(") +
                       quote(dialect_, column->column) + ")";
        made_.push_back({index_.find_model(column->table), metric.get()});
        extremes_.push_back(std::move(metric));
        return made_.back();
    }

  private:
    // Where `name` (bare, or `table.column`) is no metric but a column: column_not_metric on the
    // first table declaring it, the requested metrics' tables first, with that table's metrics
    // that read it. Nothing otherwise.
    std::optional<QueryError> column_named(const std::string& name) const {
        std::vector<const Model*> tables;
        std::string_view column = name;
        if (const std::size_t dot = name.find('.'); dot != std::string::npos) {
            tables.push_back(index_.find_model(std::string_view(name).substr(0, dot)));
            column = std::string_view(name).substr(dot + 1);
        } else {
            for (const FoundMetric& found : requested_) tables.push_back(found.model);
            for (const ModelEntry& entry : project_.models) tables.push_back(&entry.model);
        }
        for (const Model* model : tables) {
            if (model == nullptr || find_column(*model, column, false).empty()) continue;
            std::vector<std::string> readers;
            for (const Metric& metric : model->metrics) {
                if (!reads_column(index_, metric.expr, *model, column, dialect_)) continue;
                const bool shared = index_.models_declaring(metric.name).size() > 1;
                readers.push_back(shared ? model->table.name + "." + metric.name : metric.name);
            }
            return QueryError{qe::ColumnNotMetric{name, model->table.name, std::move(readers)}};
        }
        return std::nullopt;
    }

    // The index of `metric` among the requested metrics, added there when new.
    std::size_t request(const FoundMetric& metric) {
        std::size_t at = 0;
        while (at < requested_.size() && requested_[at].metric != metric.metric) ++at;
        if (at == requested_.size()) requested_.push_back(metric);
        return at;
    }

    // The index of a period definition among the periods used, its model metric found and
    // requested (its buckets are where the period is computed).
    std::expected<std::size_t, QueryError> use_period(const Definition& defined) {
        for (std::size_t i = 0; i < periods_.size(); ++i) {
            if (periods_[i].definition == &defined) return i;
        }
        const std::string& name = defined.period->metric;
        if (definition(name) != nullptr) {
            return Fail(QueryError::bad_expression(
                name, "definition `" + defined.name + "` takes a model metric over time; `" + name +
                          "` is a definition: define the period on the model metrics it reads"));
        }
        auto metric = find_metric(project_, index_, name, options_.is_extended(), defined_names());
        if (!metric) return Fail(std::move(metric.error()));
        if (!options_.is_extended() && !requested_.empty() &&
            requested_.front().model->table.name != metric->model->table.name) {
            return Fail(QueryError{qe::MetricsSpanTables{
                {requested_.front().model->table.name, metric->model->table.name}}});
        }
        periods_.push_back({&defined, request(*metric)});
        return periods_.size() - 1;
    }

    const Project& project_;
    const ProjectIndex& index_;
    const Query& query_;
    Dialect dialect_;
    const PlanOptions& options_;
    std::vector<FoundMetric>& requested_;
    std::vector<std::shared_ptr<const Metric>>& extremes_;
    std::vector<FoundMetric> made_;   // the metrics in `extremes_`, each with its table
    std::vector<std::string> stack_;  // the definitions being read, outermost first
    std::vector<UsedPeriod> periods_;
};

// A definition that has a model metric's name would hide it.
std::expected<void, QueryError> check_shadowing(const ProjectIndex& index, const Query& query) {
    for (const Definition& defined : query.define) {
        const FoundMetric same = index.find_metric(defined.name);
        if (same.metric != nullptr) {
            return Fail(QueryError{qe::DefinitionShadowsMetric{
                defined.name, same.model->table.name + "." + defined.name}});
        }
    }
    return {};
}

}  // namespace

std::expected<Requests, QueryError> read_requests(const Project& project, const ProjectIndex& index,
                                                  const Query& query, const PlanOptions& options,
                                                  Dialect dialect) {
    const bool extended = options.is_extended();
    Requests out;
    out.metrics.reserve(query.metrics.size());
    MetricExpressions expressions(project, index, query, dialect, options, out.metrics,
                                  out.extremes);
    if (extended) {
        if (auto checked = check_shadowing(index, query); !checked) {
            return Fail(std::move(checked.error()));
        }
    }
    for (const std::string& name : query.metrics) {
        const Definition* defined = extended ? expressions.definition(name) : nullptr;
        if (defined != nullptr && defined->extreme) {
            auto metric = expressions.extreme_metric(*defined);
            if (!metric) return Fail(std::move(metric.error()));
            out.outputs.push_back({false, out.metrics.size()});
            out.metrics.push_back(*metric);
            continue;
        }
        if (defined != nullptr) {
            auto expr = expressions.read_definition(*defined, out.derived_refs.emplace_back());
            if (!expr) return Fail(std::move(expr.error()));
            out.outputs.push_back({true, out.derived.size()});
            out.derived.push_back({defined, {std::move(*expr), {}}});
            continue;
        }
        auto metric = find_metric(
            project, index, name, extended,
            extended ? std::span<const Definition>(query.define) : std::span<const Definition>());
        if (!metric) return Fail(std::move(metric.error()));
        if (!extended && !out.metrics.empty() &&
            out.metrics.front().model->table.name != metric->model->table.name) {
            return Fail(QueryError{qe::MetricsSpanTables{
                {out.metrics.front().model->table.name, metric->model->table.name}}});
        }
        out.outputs.push_back({false, out.metrics.size()});
        out.metrics.push_back(*metric);
    }
    if (out.metrics.empty()) {
        return Fail(QueryError::bad_expression(out.derived.front().definition->expr,
                                               "a definition must name at least one metric"));
    }
    if (extended) {
        for (const std::string& text : query.having) {
            auto condition = expressions.read(text, out.having_refs.emplace_back(), text);
            if (!condition) return Fail(std::move(condition.error()));
            out.having.push_back({std::move(*condition), {}});
        }
    }
    out.periods = expressions.periods();
    return out;
}

}  // namespace tarvix::sql
