#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/model.hpp"
#include "core/src/read_error.hpp"

namespace tarvix::sql {

// One sort key: the output name of a selected dimension or metric.
struct OrderBy {
    std::string field;
    bool desc = false;
    friend bool operator==(const OrderBy&, const OrderBy&) = default;
};

// The semantic query. Lists keep their order and their duplicates.
struct Query {
    std::vector<std::string> metrics;
    std::vector<std::string> dimensions;
    std::vector<std::string> filters;
    std::optional<TimeGrain> grain;
    std::vector<OrderBy> order_by;
    std::optional<std::uint64_t> limit;
    friend bool operator==(const Query&, const Query&) = default;
};

// Reads a Query from a JSON object (members visited in the value's order, which is byte order
// of their names) or positionally from an array. The first failure is returned; a missing
// `metrics` is reported only after every present member read cleanly.
std::expected<Query, ReadError> read_query(const nlohmann::json& value);

}  // namespace tarvix::sql
