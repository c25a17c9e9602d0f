// Sets of dialects for case tables.
#pragma once

// Sets of dialects for case tables: one bit per Dialect.

#include "sql/src/dialect.hpp"

namespace tarvix::sql::dialect_sets {

constexpr unsigned bit(Dialect d) {
    return 1u << static_cast<unsigned>(d);
}
constexpr unsigned kAll = (1u << kAllDialects.size()) - 1;
constexpr unsigned kDuck = bit(Dialect::DuckDb), kPg = bit(Dialect::Postgres),
                   kDbx = bit(Dialect::Databricks), kSnow = bit(Dialect::Snowflake),
                   kMs = bit(Dialect::SqlServer);

}  // namespace tarvix::sql::dialect_sets
