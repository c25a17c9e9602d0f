// Qualifying an expression's column names and applying metric filters.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/model/model.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/expr/aggregates.hpp"
#include "sql/src/expr/tree.hpp"
#include "sql/src/query_error.hpp"

namespace tarvix::sql {

// Parses `text` as one expression in the dialect and rewrites every bare identifier naming a
// column of `model` into "table"."column" with the dialect's quotes; where double quotes make a
// string (Databricks), a double-quoted string naming a column exactly is rewritten the same way,
// and any other stays a string. Names inside a sub-query with its own FROM and lambda parameters
// are left as written.
// Failure: bad_expression with `expr` = text and the parser's message.
std::expected<Expr, QueryError> qualify_expr(std::string_view text, const tarvix::Model& model,
                                             Dialect dialect);

// A call with an OVER clause whose arguments hold an aggregate call: SUM(SUM(x)) OVER ().
bool is_window_over_aggregates(Node& call);

// CASE WHEN condition THEN result END.
Expr case_when(Expr condition, Expr result);

// Wraps each unnamed argument e of `call` as CASE WHEN condition THEN e END (a bare * as
// THEN 1); t.*, named arguments and the rest of the call are kept.
void case_wrap_arguments(Node& call, const Node& condition);

// Joins qualified filters with AND, parenthesising a filter whose outermost operator is OR when
// there is more than one. Null for an empty list.
Expr combine_filters(std::vector<Expr> filters);

// Makes every aggregate call outside sub-queries and windows count only rows satisfying
// `condition`: FILTER (WHERE ...) where the dialect has it (an existing FILTER wins), CASE WHEN
// inside the arguments otherwise (inside WITHIN GROUP's ordering when the call has one, inside
// the first argument of a quantile call). `names` are the calls read as aggregates.
void apply_filter_condition(Node& metric_expr, const Node& condition, Dialect dialect,
                            AggregateNames names = AggregateNames::Standard);

// Qualifies `filters` in order (the first failure is returned), combines them and applies them
// to `metric_expr`. No filters: nothing changes.
std::expected<void, QueryError> apply_metric_filters(
    Node& metric_expr, const std::vector<std::string>& filters, const tarvix::Model& model,
    Dialect dialect, AggregateNames names = AggregateNames::Standard);

// Prints query filters joined by " AND ", with the same OR-parenthesising rule.
std::string print_conjunction(const std::vector<Expr>& filters, Dialect dialect);

}  // namespace tarvix::sql
