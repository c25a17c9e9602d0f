// The aggregate names and the tests on a call's name.
#include "sql/src/expr/aggregates.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core/src/base/text.hpp"

namespace tarvix::sql {
namespace {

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

bool is_aggregate_name(std::string_view last_part) {
    const std::string lowered = ascii_lower(last_part);
    return std::find(kAggregateNames.begin(), kAggregateNames.end(), lowered) !=
           kAggregateNames.end();
}

}  // namespace

bool is_aggregate(std::string_view function_name) {
    std::size_t dot = function_name.rfind('.');
    return is_aggregate_name(dot == std::string_view::npos ? function_name
                                                           : function_name.substr(dot + 1));
}

bool is_aggregate_call(const Node& call) {
    return call.kind == Kind::Function && !call.idents.empty() &&
           is_aggregate_name(call.idents.back().value);
}

}  // namespace tarvix::sql
