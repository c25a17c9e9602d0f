// Which calls in an expression are aggregates.
#pragma once

#include <string_view>

#include "sql/src/expr/tree.hpp"

namespace tarvix::sql {

// True for the 17 aggregate names, matched on the last part of a dotted name, ASCII case-folded.
bool is_aggregate(std::string_view function_name);
bool is_aggregate_call(const Node& call);

}  // namespace tarvix::sql
