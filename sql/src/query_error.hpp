// The closed set of query failures and their messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/model/model.hpp"

namespace tarvix::sql {

// The closed set of query failures; each variant's fields are in their declared order.
namespace query_errors {
struct NoMetrics {
    friend bool operator==(const NoMetrics&, const NoMetrics&) = default;
};
struct UnknownMetric {
    std::string name;
    std::vector<std::string> suggestions;
    friend bool operator==(const UnknownMetric&, const UnknownMetric&) = default;
};
struct MetricsSpanTables {
    std::vector<std::string> tables;
    friend bool operator==(const MetricsSpanTables&, const MetricsSpanTables&) = default;
};
struct UnknownDimension {
    std::string name;
    std::vector<std::string> suggestions;
    friend bool operator==(const UnknownDimension&, const UnknownDimension&) = default;
};
struct AmbiguousDimension {
    std::string name;
    std::vector<std::string> candidates;
    friend bool operator==(const AmbiguousDimension&, const AmbiguousDimension&) = default;
};
struct NoJoinPath {
    std::string from;
    std::string to;
    friend bool operator==(const NoJoinPath&, const NoJoinPath&) = default;
};
struct FanOutJoin {
    std::string from;
    std::string to;
    friend bool operator==(const FanOutJoin&, const FanOutJoin&) = default;
};
struct UnknownSortField {
    std::string name;
    std::vector<std::string> available;
    friend bool operator==(const UnknownSortField&, const UnknownSortField&) = default;
};
struct IncompatibleGrain {
    std::string metric;
    TimeGrain grain = TimeGrain::Day;
    std::vector<TimeGrain> valid;
    friend bool operator==(const IncompatibleGrain&, const IncompatibleGrain&) = default;
};
struct NoTimeDimension {
    std::string table;
    friend bool operator==(const NoTimeDimension&, const NoTimeDimension&) = default;
};
struct BadExpression {
    std::string expr;
    std::string message;
    friend bool operator==(const BadExpression&, const BadExpression&) = default;
};
struct UnknownColumn {
    std::string name;
    std::vector<std::string> suggestions;
    std::string table;  // the table searched
    friend bool operator==(const UnknownColumn&, const UnknownColumn&) = default;
};
struct AmbiguousMetric {
    std::string name;
    std::vector<std::string> candidates;  // table.metric, in project order
    friend bool operator==(const AmbiguousMetric&, const AmbiguousMetric&) = default;
};
struct UnknownTable {
    std::string name;
    std::vector<std::string> suggestions;
    friend bool operator==(const UnknownTable&, const UnknownTable&) = default;
};
// A query filter that calls an aggregate: filters are conditions on rows.
struct AggregateInFilter {
    std::string filter;
    friend bool operator==(const AggregateInFilter&, const AggregateInFilter&) = default;
};
// A requested metric whose declaration the project's check reports as an error, with the place
// of the declaration (1-based; 0 when the file could not be read again).
struct InvalidMetric {
    std::string metric;
    std::string table;
    std::string rule;
    std::string problem;
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    friend bool operator==(const InvalidMetric&, const InvalidMetric&) = default;
};
// A project definition (metrics.yml) that cannot be queried, named by the query or by a definition
// it reads: it does not read, its expression does not parse or calls an aggregate, or it reads
// such a definition. The place is the file's, 1-based.
struct InvalidDefinition {
    std::string name;
    std::string problem;
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    friend bool operator==(const InvalidDefinition&, const InvalidDefinition&) = default;
};
// A sort field that names several output columns.
struct AmbiguousSortField {
    std::string name;
    std::vector<std::string> candidates;  // their output names
    friend bool operator==(const AmbiguousSortField&, const AmbiguousSortField&) = default;
};
// A dimension `column:grain` whose grain is no grain.
struct UnknownGrain {
    std::string name;  // the dimension as written
    std::string grain;
    std::vector<std::string> suggestions;
    friend bool operator==(const UnknownGrain&, const UnknownGrain&) = default;
};
// A dimension `column:grain` on a column that is not a date or timestamp.
struct NotTimeColumn {
    std::string name;  // the dimension as written
    std::string table;
    std::string column;
    std::string type;
    friend bool operator==(const NotTimeColumn&, const NotTimeColumn&) = default;
};
// Query definitions that name each other in a circle: the names along it, the first again last.
struct DefinitionCycle {
    std::vector<std::string> names;
    friend bool operator==(const DefinitionCycle&, const DefinitionCycle&) = default;
};
// A query definition named as a metric of the project already is.
struct DefinitionShadowsMetric {
    std::string name;
    std::string metric;  // table.metric
    friend bool operator==(const DefinitionShadowsMetric&,
                           const DefinitionShadowsMetric&) = default;
};
// A road written in a dimension or filter that does not read, with the 1-based character where
// it stops.
struct BadRoad {
    std::string name;
    std::uint64_t position = 0;
    friend bool operator==(const BadRoad&, const BadRoad&) = default;
};
// A hop of a written road that no relationship of `from` leads to.
struct UnknownRoad {
    std::string name;  // the dimension or reference as written
    std::string from;
    std::string hop;
    std::vector<std::string> suggestions;
    friend bool operator==(const UnknownRoad&, const UnknownRoad&) = default;
};
// A table reached by several roads of the same length, none of which the query names; or a
// written hop that several relationships fit.
struct AmbiguousRoad {
    std::string name;
    std::vector<std::string> roads;  // each in the written form, with the column
    friend bool operator==(const AmbiguousRoad&, const AmbiguousRoad&) = default;
};
// A definition over time around each bucket (offset, window, to_grain, cumulative) in a query
// without a grain.
struct DefinitionNeedsGrain {
    std::string name;
    friend bool operator==(const DefinitionNeedsGrain&, const DefinitionNeedsGrain&) = default;
};
// An offset or window shorter than one bucket of the query's grain; `grains` are the grains the
// definition can be asked at.
struct PeriodFinerThanGrain {
    std::string name;
    std::string length;  // as written, e.g. "7 days"
    TimeGrain grain = TimeGrain::Day;
    std::vector<TimeGrain> grains;
    friend bool operator==(const PeriodFinerThanGrain&, const PeriodFinerThanGrain&) = default;
};
// A grain-to-date definition whose grain is finer than the query's.
struct ToGrainFinerThanGrain {
    std::string name;
    TimeGrain to_grain = TimeGrain::Day;
    TimeGrain grain = TimeGrain::Day;
    std::vector<TimeGrain> grains;
    friend bool operator==(const ToGrainFinerThanGrain&, const ToGrainFinerThanGrain&) = default;
};
// NONE(...) or EVERY(...) in a query filter over a condition that reads no table across a
// one-to-many road: there are no related rows to quantify over.
struct QuantifierWithoutFanOut {
    std::string filter;
    std::string quantifier;  // NONE or EVERY
    friend bool operator==(const QuantifierWithoutFanOut&,
                           const QuantifierWithoutFanOut&) = default;
};
// A name in an expression over metrics (a definition's, a `having` condition) that is no metric
// but a column: those expressions combine metric values.
struct ColumnNotMetric {
    std::string name;
    std::string table;                     // the table the column was found on
    std::vector<std::string> suggestions;  // that table's metrics that read the column
    friend bool operator==(const ColumnNotMetric&, const ColumnNotMetric&) = default;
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
        query_errors::ColumnNotMetric>;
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
