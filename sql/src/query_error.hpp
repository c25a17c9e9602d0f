// The closed set of query failures and their messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/src/model/model.hpp"

namespace tarvix::sql {

// How the expression parser's two kinds of message begin: a bad_expression whose message
// begins so is worded as a failure to parse.
inline constexpr std::string_view kParserErrorPrefix = "sql parser error: ";
inline constexpr std::string_view kTrailingInputPrefix = "unexpected trailing input";

// Whether `message` is a parse failure's text, rather than a reason an expression that parsed
// is refused for.
bool is_parse_failure(std::string_view message);

// The closed set of query failures. Each carries its machine code, and its fields as its JSON
// form names them, in declared order.
namespace query_errors {

template <class Error, class Member>
struct ErrorField {
    std::string_view key;
    Member Error::*member;
};
template <class Error, class Member>
constexpr ErrorField<Error, Member> field(std::string_view key, Member Error::*member) {
    return {key, member};
}

struct NoMetrics {
    static constexpr std::string_view code = "no_metrics";
    static constexpr auto fields() { return std::tuple{}; }
    friend bool operator==(const NoMetrics&, const NoMetrics&) = default;
};
struct UnknownMetric {
    static constexpr std::string_view code = "unknown_metric";
    std::string name;
    std::vector<std::string> suggestions;
    static constexpr auto fields() {
        return std::tuple{field("name", &UnknownMetric::name),
                          field("suggestions", &UnknownMetric::suggestions)};
    }
    friend bool operator==(const UnknownMetric&, const UnknownMetric&) = default;
};
struct MetricsSpanTables {
    static constexpr std::string_view code = "metrics_span_tables";
    std::vector<std::string> tables;
    static constexpr auto fields() {
        return std::tuple{field("tables", &MetricsSpanTables::tables)};
    }
    friend bool operator==(const MetricsSpanTables&, const MetricsSpanTables&) = default;
};
struct UnknownDimension {
    static constexpr std::string_view code = "unknown_dimension";
    std::string name;
    std::vector<std::string> suggestions;
    static constexpr auto fields() {
        return std::tuple{field("name", &UnknownDimension::name),
                          field("suggestions", &UnknownDimension::suggestions)};
    }
    friend bool operator==(const UnknownDimension&, const UnknownDimension&) = default;
};
struct AmbiguousDimension {
    static constexpr std::string_view code = "ambiguous_dimension";
    std::string name;
    std::vector<std::string> candidates;
    static constexpr auto fields() {
        return std::tuple{field("name", &AmbiguousDimension::name),
                          field("candidates", &AmbiguousDimension::candidates)};
    }
    friend bool operator==(const AmbiguousDimension&, const AmbiguousDimension&) = default;
};
struct NoJoinPath {
    static constexpr std::string_view code = "no_join_path";
    std::string from;
    std::string to;
    static constexpr auto fields() {
        return std::tuple{field("from", &NoJoinPath::from), field("to", &NoJoinPath::to)};
    }
    friend bool operator==(const NoJoinPath&, const NoJoinPath&) = default;
};
struct FanOutJoin {
    static constexpr std::string_view code = "fan_out_join";
    std::string from;
    std::string to;
    static constexpr auto fields() {
        return std::tuple{field("from", &FanOutJoin::from), field("to", &FanOutJoin::to)};
    }
    friend bool operator==(const FanOutJoin&, const FanOutJoin&) = default;
};
struct UnknownSortField {
    static constexpr std::string_view code = "unknown_sort_field";
    std::string name;
    std::vector<std::string> available;
    static constexpr auto fields() {
        return std::tuple{field("name", &UnknownSortField::name),
                          field("available", &UnknownSortField::available)};
    }
    friend bool operator==(const UnknownSortField&, const UnknownSortField&) = default;
};
struct IncompatibleGrain {
    static constexpr std::string_view code = "incompatible_grain";
    std::string metric;
    TimeGrain grain = TimeGrain::Day;
    std::vector<TimeGrain> valid;
    static constexpr auto fields() {
        return std::tuple{field("metric", &IncompatibleGrain::metric),
                          field("grain", &IncompatibleGrain::grain),
                          field("valid", &IncompatibleGrain::valid)};
    }
    friend bool operator==(const IncompatibleGrain&, const IncompatibleGrain&) = default;
};
struct NoTimeDimension {
    static constexpr std::string_view code = "no_time_dimension";
    std::string table;
    static constexpr auto fields() { return std::tuple{field("table", &NoTimeDimension::table)}; }
    friend bool operator==(const NoTimeDimension&, const NoTimeDimension&) = default;
};
struct BadExpression {
    static constexpr std::string_view code = "bad_expression";
    std::string expr;
    std::string message;
    static constexpr auto fields() {
        return std::tuple{field("expr", &BadExpression::expr),
                          field("message", &BadExpression::message)};
    }
    friend bool operator==(const BadExpression&, const BadExpression&) = default;
};
struct UnknownColumn {
    static constexpr std::string_view code = "unknown_column";
    std::string name;
    std::vector<std::string> suggestions;
    std::string table;  // the table searched
    static constexpr auto fields() {
        return std::tuple{field("name", &UnknownColumn::name),
                          field("suggestions", &UnknownColumn::suggestions),
                          field("table", &UnknownColumn::table)};
    }
    friend bool operator==(const UnknownColumn&, const UnknownColumn&) = default;
};
struct AmbiguousMetric {
    static constexpr std::string_view code = "ambiguous_metric";
    std::string name;
    std::vector<std::string> candidates;  // table.metric, in project order
    static constexpr auto fields() {
        return std::tuple{field("name", &AmbiguousMetric::name),
                          field("candidates", &AmbiguousMetric::candidates)};
    }
    friend bool operator==(const AmbiguousMetric&, const AmbiguousMetric&) = default;
};
struct UnknownTable {
    static constexpr std::string_view code = "unknown_table";
    std::string name;
    std::vector<std::string> suggestions;
    static constexpr auto fields() {
        return std::tuple{field("name", &UnknownTable::name),
                          field("suggestions", &UnknownTable::suggestions)};
    }
    friend bool operator==(const UnknownTable&, const UnknownTable&) = default;
};
// A query filter that calls an aggregate: filters are conditions on rows.
struct AggregateInFilter {
    static constexpr std::string_view code = "aggregate_in_filter";
    std::string filter;
    static constexpr auto fields() {
        return std::tuple{field("filter", &AggregateInFilter::filter)};
    }
    friend bool operator==(const AggregateInFilter&, const AggregateInFilter&) = default;
};
// A requested metric whose declaration the project's check reports as an error, with the place
// of the declaration (1-based; 0 when the file could not be read again).
struct InvalidMetric {
    static constexpr std::string_view code = "invalid_metric";
    std::string metric;
    std::string table;
    std::string rule;
    std::string problem;
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    static constexpr auto fields() {
        return std::tuple{
            field("metric", &InvalidMetric::metric), field("table", &InvalidMetric::table),
            field("rule", &InvalidMetric::rule),     field("problem", &InvalidMetric::problem),
            field("file", &InvalidMetric::file),     field("line", &InvalidMetric::line),
            field("column", &InvalidMetric::column)};
    }
    friend bool operator==(const InvalidMetric&, const InvalidMetric&) = default;
};
// A project definition (metrics.yml) that cannot be queried, named by the query or by a definition
// it reads: it does not read, its expression does not parse or calls an aggregate, or it reads
// such a definition. The place is the file's, 1-based.
struct InvalidDefinition {
    static constexpr std::string_view code = "invalid_definition";
    std::string name;
    std::string problem;
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    static constexpr auto fields() {
        return std::tuple{
            field("name", &InvalidDefinition::name), field("problem", &InvalidDefinition::problem),
            field("file", &InvalidDefinition::file), field("line", &InvalidDefinition::line),
            field("column", &InvalidDefinition::column)};
    }
    friend bool operator==(const InvalidDefinition&, const InvalidDefinition&) = default;
};
// A sort field that names several output columns.
struct AmbiguousSortField {
    static constexpr std::string_view code = "ambiguous_sort_field";
    std::string name;
    std::vector<std::string> candidates;  // their output names
    static constexpr auto fields() {
        return std::tuple{field("name", &AmbiguousSortField::name),
                          field("candidates", &AmbiguousSortField::candidates)};
    }
    friend bool operator==(const AmbiguousSortField&, const AmbiguousSortField&) = default;
};
// A dimension `column:grain` whose grain is no grain.
struct UnknownGrain {
    static constexpr std::string_view code = "unknown_grain";
    std::string name;  // the dimension as written
    std::string grain;
    std::vector<std::string> suggestions;
    static constexpr auto fields() {
        return std::tuple{field("name", &UnknownGrain::name), field("grain", &UnknownGrain::grain),
                          field("suggestions", &UnknownGrain::suggestions)};
    }
    friend bool operator==(const UnknownGrain&, const UnknownGrain&) = default;
};
// A dimension `column:grain` or `column:part` on a column that is not a date or timestamp.
struct NotTimeColumn {
    static constexpr std::string_view code = "not_a_time_column";
    std::string name;  // the dimension as written
    std::string table;
    std::string column;
    std::string type;
    static constexpr auto fields() {
        return std::tuple{
            field("name", &NotTimeColumn::name), field("table", &NotTimeColumn::table),
            field("column", &NotTimeColumn::column), field("type", &NotTimeColumn::type)};
    }
    friend bool operator==(const NotTimeColumn&, const NotTimeColumn&) = default;
};
// Query definitions that name each other in a circle: the names along it, the first again last.
struct DefinitionCycle {
    static constexpr std::string_view code = "definition_cycle";
    std::vector<std::string> names;
    static constexpr auto fields() { return std::tuple{field("names", &DefinitionCycle::names)}; }
    friend bool operator==(const DefinitionCycle&, const DefinitionCycle&) = default;
};
// A query definition named as a metric of the project already is.
struct DefinitionShadowsMetric {
    static constexpr std::string_view code = "definition_shadows_metric";
    std::string name;
    std::string metric;  // table.metric
    static constexpr auto fields() {
        return std::tuple{field("name", &DefinitionShadowsMetric::name),
                          field("metric", &DefinitionShadowsMetric::metric)};
    }
    friend bool operator==(const DefinitionShadowsMetric&,
                           const DefinitionShadowsMetric&) = default;
};
// A road written in a dimension or filter that does not read, with the 1-based character where
// it stops.
struct BadRoad {
    static constexpr std::string_view code = "bad_road";
    std::string name;
    std::uint64_t position = 0;
    static constexpr auto fields() {
        return std::tuple{field("name", &BadRoad::name), field("position", &BadRoad::position)};
    }
    friend bool operator==(const BadRoad&, const BadRoad&) = default;
};
// A hop of a written road that no relationship of `from` leads to.
struct UnknownRoad {
    static constexpr std::string_view code = "unknown_road";
    std::string name;  // the dimension or reference as written
    std::string from;
    std::string hop;
    std::vector<std::string> suggestions;
    static constexpr auto fields() {
        return std::tuple{field("name", &UnknownRoad::name), field("from", &UnknownRoad::from),
                          field("hop", &UnknownRoad::hop),
                          field("suggestions", &UnknownRoad::suggestions)};
    }
    friend bool operator==(const UnknownRoad&, const UnknownRoad&) = default;
};
// A table reached by several roads of the same length, none of which the query names; or a
// written hop that several relationships fit.
struct AmbiguousRoad {
    static constexpr std::string_view code = "ambiguous_road";
    std::string name;
    std::vector<std::string> roads;  // each in the written form, with the column
    static constexpr auto fields() {
        return std::tuple{field("name", &AmbiguousRoad::name),
                          field("roads", &AmbiguousRoad::roads)};
    }
    friend bool operator==(const AmbiguousRoad&, const AmbiguousRoad&) = default;
};
// A definition over time around each bucket (offset, window, to_grain, cumulative) in a query
// without a grain.
struct DefinitionNeedsGrain {
    static constexpr std::string_view code = "definition_needs_grain";
    std::string name;
    static constexpr auto fields() {
        return std::tuple{field("name", &DefinitionNeedsGrain::name)};
    }
    friend bool operator==(const DefinitionNeedsGrain&, const DefinitionNeedsGrain&) = default;
};
// An offset or window shorter than one bucket of the query's grain; `grains` are the grains the
// definition can be asked at.
struct PeriodFinerThanGrain {
    static constexpr std::string_view code = "period_finer_than_grain";
    std::string name;
    std::string length;  // as written, e.g. "7 days"
    TimeGrain grain = TimeGrain::Day;
    std::vector<TimeGrain> grains;
    static constexpr auto fields() {
        return std::tuple{field("name", &PeriodFinerThanGrain::name),
                          field("length", &PeriodFinerThanGrain::length),
                          field("grain", &PeriodFinerThanGrain::grain),
                          field("grains", &PeriodFinerThanGrain::grains)};
    }
    friend bool operator==(const PeriodFinerThanGrain&, const PeriodFinerThanGrain&) = default;
};
// A grain-to-date definition whose grain is finer than the query's.
struct ToGrainFinerThanGrain {
    static constexpr std::string_view code = "to_grain_finer_than_grain";
    std::string name;
    TimeGrain to_grain = TimeGrain::Day;
    TimeGrain grain = TimeGrain::Day;
    std::vector<TimeGrain> grains;
    static constexpr auto fields() {
        return std::tuple{field("name", &ToGrainFinerThanGrain::name),
                          field("to_grain", &ToGrainFinerThanGrain::to_grain),
                          field("grain", &ToGrainFinerThanGrain::grain),
                          field("grains", &ToGrainFinerThanGrain::grains)};
    }
    friend bool operator==(const ToGrainFinerThanGrain&, const ToGrainFinerThanGrain&) = default;
};
// NONE(...) or EVERY(...) in a query filter over a condition that reads no table across a
// one-to-many road: there are no related rows to quantify over.
struct QuantifierWithoutFanOut {
    static constexpr std::string_view code = "quantifier_without_fan_out";
    std::string filter;
    std::string quantifier;  // NONE or EVERY
    static constexpr auto fields() {
        return std::tuple{field("filter", &QuantifierWithoutFanOut::filter),
                          field("quantifier", &QuantifierWithoutFanOut::quantifier)};
    }
    friend bool operator==(const QuantifierWithoutFanOut&,
                           const QuantifierWithoutFanOut&) = default;
};
// A name in an expression over metrics (a definition's, a `having` condition) that is no metric
// but a column: those expressions combine metric values.
struct ColumnNotMetric {
    static constexpr std::string_view code = "column_not_metric";
    std::string name;
    std::string table;                     // the table the column was found on
    std::vector<std::string> suggestions;  // that table's metrics that read the column
    static constexpr auto fields() {
        return std::tuple{field("name", &ColumnNotMetric::name),
                          field("table", &ColumnNotMetric::table),
                          field("suggestions", &ColumnNotMetric::suggestions)};
    }
    friend bool operator==(const ColumnNotMetric&, const ColumnNotMetric&) = default;
};
// A query without metrics whose dimensions no one table reaches, each by one road without
// fan-out (`tables` empty), or several such tables do, whose rows may hold different
// combinations (`tables` lists them).
struct UnjoinedDimensions {
    static constexpr std::string_view code = "unjoined_dimensions";
    std::vector<std::string> dimensions;  // as the query names them
    std::vector<std::string> tables;
    static constexpr auto fields() {
        return std::tuple{field("dimensions", &UnjoinedDimensions::dimensions),
                          field("tables", &UnjoinedDimensions::tables)};
    }
    friend bool operator==(const UnjoinedDimensions&, const UnjoinedDimensions&) = default;
};
// A metric calling an aggregate that the dialect's engine has no form of giving the same value.
struct AggregateNotInDialect {
    static constexpr std::string_view code = "aggregate_not_in_dialect";
    std::string metric;
    std::string aggregate;  // as the metric writes it
    std::string dialect;    // the engine as messages name it
    static constexpr auto fields() {
        return std::tuple{field("metric", &AggregateNotInDialect::metric),
                          field("aggregate", &AggregateNotInDialect::aggregate),
                          field("dialect", &AggregateNotInDialect::dialect)};
    }
    friend bool operator==(const AggregateNotInDialect&, const AggregateNotInDialect&) = default;
};
// A grain finer than an hour, or the hour of the day, asked of a column declared `date`: every
// row would read midnight. `valid` is what the column can answer.
struct FinerThanDate {
    static constexpr std::string_view code = "finer_than_date";
    std::string name;  // the dimension as written, or the query's grain
    std::string table;
    std::string column;
    std::vector<std::string> valid;
    static constexpr auto fields() {
        return std::tuple{
            field("name", &FinerThanDate::name), field("table", &FinerThanDate::table),
            field("column", &FinerThanDate::column), field("valid", &FinerThanDate::valid)};
    }
    friend bool operator==(const FinerThanDate&, const FinerThanDate&) = default;
};
}  // namespace query_errors

struct QueryError {
    using Variant = std::variant<
        query_errors::NoMetrics, query_errors::UnknownMetric, query_errors::MetricsSpanTables,
        query_errors::UnknownDimension, query_errors::AmbiguousDimension, query_errors::NoJoinPath,
        query_errors::FanOutJoin, query_errors::UnknownSortField, query_errors::IncompatibleGrain,
        query_errors::NoTimeDimension, query_errors::BadExpression, query_errors::UnknownColumn,
        query_errors::AmbiguousMetric, query_errors::UnknownTable, query_errors::AggregateInFilter,
        query_errors::InvalidMetric, query_errors::AmbiguousSortField, query_errors::UnknownGrain,
        query_errors::NotTimeColumn, query_errors::DefinitionCycle,
        query_errors::DefinitionShadowsMetric, query_errors::BadRoad, query_errors::UnknownRoad,
        query_errors::AmbiguousRoad, query_errors::DefinitionNeedsGrain,
        query_errors::PeriodFinerThanGrain, query_errors::ToGrainFinerThanGrain,
        query_errors::QuantifierWithoutFanOut, query_errors::InvalidDefinition,
        query_errors::ColumnNotMetric, query_errors::UnjoinedDimensions,
        query_errors::AggregateNotInDialect, query_errors::FinerThanDate>;
    Variant value;

    static QueryError bad_expression(std::string expr, std::string message) {
        return {query_errors::BadExpression{std::move(expr), std::move(message)}};
    }

    // Snake-case machine code, e.g. "fan_out_join".
    std::string_view code() const;
    // The English message.
    std::string message() const;
    // Compact JSON: "code" first, then the fields in declared order.
    std::string to_json() const;

    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value);
    }
    friend bool operator==(const QueryError&, const QueryError&) = default;
};

// Every code, in the order of the variants.
std::span<const std::string_view> query_error_codes();

// ["a", "b"]: each element double-quoted with \" \\ and control characters escaped.
std::string bracketed_list(const std::vector<std::string>& items);

}  // namespace tarvix::sql
