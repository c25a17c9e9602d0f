// Which calls in an expression are aggregates.
#pragma once

#include <cstdint>
#include <string_view>

#include "sql/src/expr/tree.hpp"

namespace tarvix::sql {

// The aggregate names a reading knows: the 17 of generate_sql's rules, or those and the
// engines' own (ordered-set and approximate aggregates), which compile_query reads as
// aggregates too.
enum class AggregateNames : std::uint8_t { Standard, Engine };

// True for an aggregate name, matched on the last part of a dotted name, ASCII case-folded.
bool is_aggregate(std::string_view function_name, AggregateNames names = AggregateNames::Standard);
bool is_aggregate_call(const Node& call, AggregateNames names = AggregateNames::Standard);

}  // namespace tarvix::sql
