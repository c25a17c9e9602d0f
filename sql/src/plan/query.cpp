#include "plan/query.hpp"

#include <array>
#include <string_view>

namespace tarvix::sql {
namespace {

using nlohmann::json;

template <class T>
using Read = std::expected<T, ReadError>;

constexpr std::array<std::string_view, 6> kQueryFields{
    "metrics", "dimensions", "filters", "grain", "order_by", "limit",
};
constexpr std::array<std::string_view, 2> kOrderByFields{"field", "desc"};

// What the value is, as "invalid type" and "invalid value" messages quote it.
Unexpected found(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return Unexpected::null();
        case json::value_t::boolean: return Unexpected::of_bool(value.get<bool>());
        case json::value_t::number_unsigned:
            return Unexpected::of_unsigned(value.get<std::uint64_t>());
        case json::value_t::number_integer: return Unexpected::of_signed(value.get<std::int64_t>());
        case json::value_t::number_float: return Unexpected::of_float(value.get<double>());
        case json::value_t::string: return Unexpected::of_str(value.get_ref<const std::string&>());
        case json::value_t::array: return Unexpected::sequence();
        default: return Unexpected::map();
    }
}

Read<std::string> read_string(const json& value) {
    if (!value.is_string()) return std::unexpected(ReadError::invalid_type(found(value), "a string"));
    return value.get<std::string>();
}

Read<bool> read_bool(const json& value) {
    if (!value.is_boolean()) return std::unexpected(ReadError::invalid_type(found(value), "a boolean"));
    return value.get<bool>();
}

template <class T, class Element>
Read<std::vector<T>> read_list(const json& value, Element element) {
    if (!value.is_array()) return std::unexpected(ReadError::invalid_type(found(value), "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const json& item : value) {
        auto read = element(item);
        if (!read) return std::unexpected(std::move(read.error()));
        out.push_back(std::move(*read));
    }
    return out;
}

Read<std::vector<std::string>> read_strings(const json& value) {
    return read_list<std::string>(value, read_string);
}

Read<std::optional<std::uint64_t>> read_limit(const json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) return std::unexpected(ReadError::invalid_value(found(value), "u64"));
    return std::unexpected(ReadError::invalid_type(found(value), "u64"));
}

Read<TimeGrain> grain_from_name(const std::string& name) {
    if (auto grain = from_spelling<TimeGrain>(name)) return *grain;
    return std::unexpected(ReadError::unknown_variant(name, kTimeGrainNames));
}

// A grain is its name, or an object with the name as its single key and a null value.
Read<std::optional<TimeGrain>> read_grain(const json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) {
        auto grain = grain_from_name(value.get_ref<const std::string&>());
        if (!grain) return std::unexpected(std::move(grain.error()));
        return *grain;
    }
    if (value.is_object()) {
        if (value.size() != 1) {
            return std::unexpected(
                ReadError::invalid_value(Unexpected::map(), "map with a single key"));
        }
        auto grain = grain_from_name(value.begin().key());
        if (!grain) return std::unexpected(std::move(grain.error()));
        if (!value.begin().value().is_null()) {
            return std::unexpected(ReadError::invalid_type(found(value.begin().value()), "unit"));
        }
        return *grain;
    }
    return std::unexpected(ReadError::invalid_type(found(value), "string or map"));
}

// Element `index` of a positional record, or nothing when the array is shorter.
const json* element(const json& array, std::size_t index) {
    return index < array.size() ? &array[index] : nullptr;
}

Read<OrderBy> read_order_by(const json& value) {
    OrderBy item;
    if (value.is_array()) {
        if (value.empty()) {
            return std::unexpected(ReadError::invalid_length(0, "struct OrderBy with 2 elements"));
        }
        if (value.size() > 2) {
            return std::unexpected(
                ReadError::invalid_length(value.size(), "fewer elements in array"));
        }
        auto field = read_string(value[0]);
        if (!field) return std::unexpected(std::move(field.error()));
        item.field = std::move(*field);
        if (const json* desc = element(value, 1)) {
            auto read = read_bool(*desc);
            if (!read) return std::unexpected(std::move(read.error()));
            item.desc = *read;
        }
        return item;
    }
    if (!value.is_object()) {
        return std::unexpected(ReadError::invalid_type(found(value), "struct OrderBy"));
    }
    bool has_field = false;
    for (const auto& [key, member] : value.items()) {
        if (key == "field") {
            auto read = read_string(member);
            if (!read) return std::unexpected(std::move(read.error()));
            item.field = std::move(*read);
            has_field = true;
        } else if (key == "desc") {
            auto read = read_bool(member);
            if (!read) return std::unexpected(std::move(read.error()));
            item.desc = *read;
        } else {
            return std::unexpected(ReadError::unknown_field(key, kOrderByFields));
        }
    }
    if (!has_field) return std::unexpected(ReadError::missing_field("field"));
    return item;
}

// Reads field number `index` of kQueryFields from `value` into `query`.
Read<void> read_query_field(std::size_t index, const json& value, Query& query) {
    auto store = [](auto read, auto& target) -> Read<void> {
        if (!read) return std::unexpected(std::move(read.error()));
        target = std::move(*read);
        return {};
    };
    switch (index) {
        case 0: return store(read_strings(value), query.metrics);
        case 1: return store(read_strings(value), query.dimensions);
        case 2: return store(read_strings(value), query.filters);
        case 3: return store(read_grain(value), query.grain);
        case 4: return store(read_list<OrderBy>(value, read_order_by), query.order_by);
        default: return store(read_limit(value), query.limit);
    }
}

}  // namespace

std::expected<Query, ReadError> read_query(const nlohmann::json& value) {
    Query query;
    if (value.is_array()) {
        if (value.empty()) {
            return std::unexpected(ReadError::invalid_length(0, "struct Query with 6 elements"));
        }
        if (value.size() > kQueryFields.size()) {
            return std::unexpected(
                ReadError::invalid_length(value.size(), "fewer elements in array"));
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto read = read_query_field(i, value[i], query); !read) {
                return std::unexpected(std::move(read.error()));
            }
        }
        return query;
    }
    if (!value.is_object()) {
        return std::unexpected(ReadError::invalid_type(found(value), "struct Query"));
    }
    bool has_metrics = false;
    for (const auto& [key, member] : value.items()) {
        std::size_t index = 0;
        while (index < kQueryFields.size() && kQueryFields[index] != key) ++index;
        if (index == kQueryFields.size()) {
            return std::unexpected(ReadError::unknown_field(key, kQueryFields));
        }
        if (auto read = read_query_field(index, member, query); !read) {
            return std::unexpected(std::move(read.error()));
        }
        has_metrics = has_metrics || index == 0;
    }
    if (!has_metrics) return std::unexpected(ReadError::missing_field("metrics"));
    return query;
}

}  // namespace tarvix::sql
