// Reading the values of a query's JSON members: strings, booleans, lists, grains, limits and
// time-range bounds, each refusal worded as the record reader words it. The query reader and the
// definition reader share them.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/model/model.hpp"
#include "core/src/yaml/read_error.hpp"

namespace tarvix::sql::json_read {

template <class T>
using Read = std::expected<T, ReadError>;

// What the value is, as "invalid type" and "invalid value" messages quote it.
Unexpected found(const nlohmann::json& value);

Read<std::string> read_string(const nlohmann::json& value);
Read<bool> read_bool(const nlohmann::json& value);

// A sequence, each element read by `element`; the first element that does not read fails it.
template <class T, class Element>
Read<std::vector<T>> read_list(const nlohmann::json& value, Element element) {
    if (!value.is_array())
        return std::unexpected(ReadError::invalid_type(found(value), "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const nlohmann::json& item : value) {
        auto read = element(item);
        if (!read) return std::unexpected(std::move(read.error()));
        out.push_back(std::move(*read));
    }
    return out;
}

Read<std::vector<std::string>> read_strings(const nlohmann::json& value);

// A row count: an unsigned integer, or null for none.
Read<std::optional<std::uint64_t>> read_limit(const nlohmann::json& value);

// Which grains a reader takes: those model files write (generate_sql's, `hour` up), or all.
enum class GrainNames { Written, All };

// A grain is its name, or an object with the name as its single key and a null value.
Read<std::optional<TimeGrain>> read_grain(const nlohmann::json& value,
                                          GrainNames names = GrainNames::All);

// A time-range bound: an ISO 8601 date or timestamp, or null for none.
Read<std::optional<std::string>> read_bound(const nlohmann::json& value);

}  // namespace tarvix::sql::json_read
