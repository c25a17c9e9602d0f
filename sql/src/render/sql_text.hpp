// Small pieces of statement text the renderers share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sql/src/dialect.hpp"
#include "sql/src/plan/plan.hpp"

namespace tarvix::sql {

// "table"."column" in the dialect's quotes.
std::string column_ref(Dialect dialect, std::string_view table, std::string_view column);

// "1, 2, ..., count".
std::string positions(std::size_t count);

template <class Items>
std::string joined(const Items& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

// The terms joined with AND, a disjunction parenthesised where there are several.
std::string conjunction(const std::vector<FilterTerm>& terms);

// a = b where NULL equals NULL, in the dialect's form.
std::string null_safe_equal(Dialect dialect, const std::string& a, const std::string& b);

// What follows AS in a common table expression read more than once, so that the engine
// computes it once: " MATERIALIZED", or nothing where the engine keeps it on its own.
std::string cte_materialized(Dialect dialect);

// The integer `part` of `column`: the dialect's form with the column in place of each `{}`.
std::string date_part_value(DatePart part, std::string_view column, Dialect dialect);

// `expr` cast to the dialect's timestamp type.
std::string cast_to_timestamp(const std::string& expr, Dialect dialect);

// A time-range bound as a typed literal, or a cast where the dialect has no typed literals.
std::string bound_literal(std::string_view bound, Dialect dialect);

}  // namespace tarvix::sql
