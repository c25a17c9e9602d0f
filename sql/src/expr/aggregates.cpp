// The aggregate names and the tests on a call's name.
#include "sql/src/expr/aggregates.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core/src/base/text.hpp"

namespace tarvix::sql {
namespace {

// The 17 names of the Standard reading, kept in lower case so that a case-folded name compares
// directly; lookup is a linear scan, so order does not matter.
constexpr std::array<std::string_view, 17> kAggregateNames{
    "sum",
    "avg",
    "min",
    "max",
    "count",
    "median",
    "stddev",
    "var_pop",
    "bool_or",
    "var_samp",
    "variance",
    "bool_and",
    "stddev_pop",
    "stddev_samp",
    "percentile_cont",
    "percentile_disc",
    "approx_count_distinct",
};

// The engines' aggregates beyond those: quantiles (exact and approximate) in each engine's
// spelling, and the most frequent value.
constexpr std::array<std::string_view, 9> kEngineAggregateNames{
    "quantile_cont",     "quantile_disc",          "quantile",
    "approx_quantile",   "approx_percentile",      "percentile",
    "percentile_approx", "approx_percentile_cont", "mode",
};

// Folds ASCII case, so "SUM" and "Sum" both match "sum"; the engine list is consulted only under
// AggregateNames::Engine, so "mode" is an aggregate there but not under Standard.
bool is_aggregate_name(std::string_view last_part, AggregateNames names) {
    const std::string lowered = ascii_lower(last_part);
    const auto in = [&](const auto& list) {
        return std::find(list.begin(), list.end(), lowered) != list.end();
    };
    return in(kAggregateNames) || (names == AggregateNames::Engine && in(kEngineAggregateNames));
}

}  // namespace

bool is_aggregate(std::string_view function_name, AggregateNames names) {
    // rfind takes the last segment: "pg_catalog.sum" checks "sum"; a name without a dot is checked
    // whole, and a trailing dot leaves an empty part that matches nothing.
    std::size_t dot = function_name.rfind('.');
    return is_aggregate_name(
        dot == std::string_view::npos ? function_name : function_name.substr(dot + 1), names);
}

// Only Function nodes qualify; their last identifier is the unqualified name, and a call with no
// identifiers is never an aggregate.
bool is_aggregate_call(const Node& call, AggregateNames names) {
    return call.kind == Kind::Function && !call.idents.empty() &&
           is_aggregate_name(call.idents.back().value, names);
}

}  // namespace tarvix::sql
