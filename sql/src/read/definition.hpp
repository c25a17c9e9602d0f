// Reading a definition of a new metric (a query's `define`, a project's definitions file): an
// expression over metrics, or a model metric over time (its period kinds one table), and the
// definition's JSON Schema.
#pragma once

#include <nlohmann/json.hpp>

namespace tarvix::sql {

// The schema of one definition: either kind, the members each may hold.
nlohmann::json definition_schema();

}  // namespace tarvix::sql
