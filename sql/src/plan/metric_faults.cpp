/*
 * Checks a metric's expression and filters. Each text is parsed in every dialect asked; from the
 * first tree the bare column references are read, along with whether an aggregate is called.
 * Faults are then reported for a text that does not parse, an expression with no aggregate, a
 * filter with one, and unknown or deprecated columns. DeclaredColumns builds a name map and a
 * sorted name list only on first need, and did_you_mean uses the sorted list. first_metric_error
 * takes the first error in check order, then re-reads the model's YAML file to place it, narrowing
 * the place to the offending word.
 */
#include "sql/src/plan/metric_faults.hpp"

#include <algorithm>
#include <set>

#include "core/src/base/os_file.hpp"
#include "core/src/base/text.hpp"
#include "core/src/yaml/read_error.hpp"
#include "core/src/yaml/yaml_events.hpp"
#include "sql/src/expr/aggregates.hpp"
#include "sql/src/expr/lambda_scope.hpp"
#include "sql/src/expr/parser.hpp"
#include "sql/src/plan/road.hpp"
#include "sql/src/plan/suggest.hpp"

namespace tarvix::sql {
namespace {

// The bare column references of an expression (outside sub-queries with their own FROM and
// lambda parameters), in the order they are written, and whether it calls an aggregate.
struct Reading {
    std::vector<std::string> columns;
    bool aggregate = false;
};

Reading read_expression(Node& root, AggregateNames names) {
    Reading reading;
    walk_in_scope(
        root,
        [](Node& n) {
            // Sub-queries read tables of their own.
            return n.kind != Kind::Select;
        },
        [&](Node& n, const LambdaScope& scope) {
            // Set for any aggregate call in the tree; columns inside its arguments are still
            // collected.
            if (is_aggregate_call(n, names)) reading.aggregate = true;
            // Lambda parameters are skipped. Repeats are kept here and dropped when faults are
            // reported.
            if (n.kind == Kind::Identifier && !n.idents.empty() &&
                !scope.binds(n.idents[0].value)) {
                reading.columns.push_back(n.idents[0].value);
            }
        });
    return reading;
}

}  // namespace

std::string did_you_mean(std::string_view name, std::span<const std::string_view> sorted_columns) {
    const std::vector<std::string> near = nearest(name, sorted_columns);
    // An empty result when nothing is near, so callers can append it unconditionally.
    if (near.empty()) return {};
    std::vector<std::string_view> views(near.begin(), near.end());
    return "; did you mean " + key_list(views) + "?";
}

const Column* DeclaredColumns::find(std::string_view name) const {
    const std::vector<Column>& columns = model_->columns;
    // Small models are searched linearly. Larger ones fill the name map on the first lookup and
    // reuse it. The map holds pointers into the model's columns, so those must not change
    // afterwards.
    if (columns.size() <= kLookThroughUpTo) {
        for (const Column& column : columns) {
            if (column.name == name) return &column;
        }
        return nullptr;
    }
    if (by_name_.empty()) {
        for (const Column& column : columns) by_name_.emplace(column.name, &column);
    }
    const auto found = by_name_.find(name);
    return found == by_name_.end() ? nullptr : found->second;
}

std::span<const std::string_view> DeclaredColumns::sorted() const {
    // Built once. A model with no columns finds the list empty on every call and rebuilds nothing.
    if (sorted_.empty()) {
        for (const Column& column : model_->columns) sorted_.push_back(column.name);
        std::sort(sorted_.begin(), sorted_.end());
    }
    return sorted_;
}

// Narrows a value's span to `word` inside it when the value is written on one line exactly as
// read (plain) or inside quotes with nothing escaped, so that the column is the word's.
TextSpan narrow_to(TextSpan span, std::string_view value, std::string_view word) {
    // A span over several lines, or no word to find, is returned whole.
    if (span.line != span.end_line || word.empty()) return span;
    const std::size_t width = code_points(value).size();
    const std::size_t shown = span.end_column - span.column;
    std::size_t lead = 0;
    // Two extra code points mean one pair of quotes around an unescaped value; `lead` skips the
    // opening quote. Any other width, as with escapes, keeps the whole span.
    if (shown == width + 2) {
        lead = 1;
    } else if (shown != width) {
        return span;
    }
    std::size_t at = 0;
    // Finds the first whole-word occurrence. A neighbour counts as a boundary unless it is an
    // ASCII letter, digit, underscore or any byte at or above 0x80. Looking for `id` in `paid +
    // id`, the match at 2 follows `a` and is skipped; the one at 7 sits between a space and the
    // end, so the search stops there.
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
    // Start plus lead plus the code points before the match: for `paid + id` written plain at
    // column 5, the word spans 12 to 14.
    const auto column =
        static_cast<std::uint32_t>(span.column + lead + code_points(value.substr(0, at)).size());
    return {span.line, column, span.line,
            static_cast<std::uint32_t>(column + code_points(word).size())};
}

std::vector<ExpressionFault> expression_faults(const ProjectIndex& index, const Model& model,
                                               const DeclaredColumns& columns, const Metric& metric,
                                               std::string_view text, bool filter,
                                               std::span<const Dialect> dialects,
                                               AggregateNames names) {
    std::vector<ExpressionFault> faults;
    const std::string what = "metric " + backticked(metric.name) + (filter ? " filter" : "");
    // Parsing and column reading use the text with roads taken out; the messages quote the text as
    // written.
    const std::string read = without_roads(index, text);
    std::optional<Expr> first;
    // The first dialect that fails to parse ends the check with that fault alone; the reading uses
    // the first dialect's tree.
    for (const Dialect dialect : dialects) {
        auto parsed = parse_expression(read, dialect);
        if (!parsed) {
            faults.push_back({"bad-expression",
                              Severity::Error,
                              what + " does not parse in " +
                                  std::string(dialect_info(dialect).display_name) + ": " +
                                  parsed.error().message,
                              {}});
            return faults;
        }
        if (!first) first = std::move(*parsed);
    }
    // No dialects, or an empty parse, leaves nothing to check.
    if (!first || !*first) return faults;
    const Reading reading = read_expression(**first, names);
    if (!filter && !reading.aggregate) {
        faults.push_back({"not-aggregate",
                          Severity::Error,
                          what + " expression " + backticked(text) +
                              " calls no aggregate, so it would give one value per row",
                          {}});
    }
    if (filter && reading.aggregate) {
        faults.push_back({"aggregate-in-filter",
                          Severity::Error,
                          what + " " + backticked(text) +
                              " calls an aggregate; a filter is a condition on each row",
                          {}});
    }
    // Each column is reported once, at its first mention; the views point into `reading`, which
    // outlives the set.
    std::set<std::string_view> told;
    for (const std::string& name : reading.columns) {
        if (!told.insert(name).second) continue;
        const Column* column = columns.find(name);
        if (column == nullptr) {
            faults.push_back({"unknown-column", Severity::Error,
                              what + " references unknown column " + backticked(name) +
                                  " of table " + backticked(model.table.name) +
                                  did_you_mean(name, columns.sorted()),
                              name});
            continue;
        }
        // Deprecation is only a warning, with the column's note and replacement added when given.
        if (column->deprecated) {
            std::string message = what + " uses deprecated column " + backticked(name);
            if (!column->deprecated->note.empty()) message += ": " + column->deprecated->note;
            if (column->deprecated->replaced_by) {
                message += " (use " + backticked(*column->deprecated->replaced_by) + ")";
            }
            faults.push_back({"deprecated-reference", Severity::Warning, std::move(message), name});
        }
    }
    return faults;
}

std::optional<MetricFault> first_metric_error(const Project& project,
                                              const ProjectIndex& project_index,
                                              const ModelEntry& entry, const Metric& metric,
                                              Dialect dialect) {
    const Model& model = entry.model;
    const DeclaredColumns columns(model);
    const Dialect dialects[] = {dialect};
    // The metric's position in the model, which requires `metric` to be an element of
    // model.metrics.
    const auto index = static_cast<std::uint32_t>(&metric - model.metrics.data());
    // The texts in the order check reports them, each with its key path.
    auto fault_in = [&](std::string_view text, bool filter) -> std::optional<ExpressionFault> {
        // An empty expression is skipped here, while every filter is checked even when empty.
        if (!filter && trim_unicode_whitespace(text).empty()) return std::nullopt;
        for (ExpressionFault& fault : expression_faults(project_index, model, columns, metric, text,
                                                        filter, dialects, AggregateNames::Engine)) {
            // Warnings are passed over; the first error in expression_faults' order is the one
            // reported.
            if (fault.severity == Severity::Error) return std::move(fault);
        }
        return std::nullopt;
    };
    std::optional<ExpressionFault> fault;
    std::string_view text;
    std::string_view pattern = "metrics.#.expr";
    std::uint32_t second = 0;
    // The expression is checked before the filters, and the filters in order. `pattern` and
    // `second` name the key path, such as the third filter of the metric.
    if ((fault = fault_in(metric.expr, false))) {
        text = metric.expr;
    } else {
        for (std::size_t f = 0; f < metric.filters.size() && !fault; ++f) {
            if ((fault = fault_in(metric.filters[f], true))) {
                text = metric.filters[f];
                pattern = "metrics.#.filters.#";
                second = static_cast<std::uint32_t>(f);
            }
        }
    }
    if (!fault) return std::nullopt;
    MetricFault out{std::move(*fault), std::nullopt};
    const std::string file = lossy_utf8((project.root / entry.path).native());
    auto contents = read_whole_file(file);
    // When the file cannot be read or parsed again, the fault is still returned, only without a
    // place.
    if (!contents) return out;
    auto events = read_yaml_events(*contents);
    if (!events) return out;
    const PositionIndex positions = PositionIndex::build(*events, *contents);
    // Faults with no word, such as a parse failure, keep the span of the whole value.
    out.place = narrow_to(positions.find(pattern, index, second), text, out.fault.word);
    return out;
}

}  // namespace tarvix::sql
