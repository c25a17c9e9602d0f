// What a period's length means against a query's grain: the grain checks of period definitions
// and whether a shift keeps bucket starts.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/src/model/model.hpp"
#include "sql/src/query_error.hpp"
#include "sql/src/read/query.hpp"

namespace tarvix::sql {

// "7 days", "1 year": the count and the grain, plural past one.
std::string duration_text(const Duration& duration);

// Refuses a period definition that the query's grain cannot answer: no grain, an offset or
// window shorter than one bucket, a grain-to-date finer than the grain. Nothing for `expr`.
std::expected<void, QueryError> check_period_grain(const Definition& definition,
                                                   std::optional<TimeGrain> grain);

// Whether moving any bucket start of `grain` by `duration` gives a bucket start again.
bool keeps_bucket_starts(const Duration& duration, TimeGrain grain);

}  // namespace tarvix::sql
