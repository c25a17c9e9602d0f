#include "sql/src/read/query.hpp"

#include <array>
#include <cmath>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/src/model/record_fields.hpp"
#include "sql/src/read/definition.hpp"
#include "sql/src/read/json_values.hpp"

namespace tarvix {

// The query's records as field tables, read below as every model record is read: by key from
// an object, or by position from an array where the record allows it.
template <>
struct RecordFields<sql::Query> {
    static constexpr std::string_view name = "Query";
    static constexpr std::string_view description =
        "A semantic query: governed metrics, grouped by dimensions, over filtered rows.";
    static constexpr std::tuple fields{
        required("metrics", &sql::Query::metrics,
                 "Governed metric names, e.g. [\"revenue\"]; `table.metric` when several tables "
                 "declare the name. Left out or empty (compile_query), the query lists the "
                 "distinct combinations of its dimensions."),
        defaulted("dimensions", &sql::Query::dimensions,
                  "Columns to group by: `column` of the base table, `table.column` of any table "
                  "reached by joins, or a declared synonym, e.g. [\"customers.region\"]; "
                  "`column:grain` buckets a date or timestamp column, e.g. "
                  "[\"accounts.created_at:month\"]; `column:day_of_week` (ISO, 1 = Monday), "
                  "`:day_of_month`, `:day_of_year`, `:week_of_year` (ISO), `:month_of_year`, "
                  "`:quarter_of_year` or `:hour_of_day` groups by that integer."),
        defaulted("filters", &sql::Query::filters,
                  "SQL boolean expressions over the columns of any table (`column` of the base "
                  "table, `table.column` of another), combined with AND, e.g. [\"amount > 0\"]."),
        defaulted("grain", &sql::Query::grain,
                  "Bucket each metric's time dimension by this grain."),
        defaulted("order_by", &sql::Query::order_by, "Sort keys, in order."),
        defaulted("limit", &sql::Query::limit, "Return at most this many rows."),
        // Last: only the extended members include them.
        defaulted("time_range", &sql::Query::time_range,
                  "Keep the rows whose time dimension (each metric's own) lies in [start, end); "
                  "either bound may be left out. No grain is needed."),
        defaulted("having", &sql::Query::having,
                  "SQL boolean expressions over metric names (requested or not, definitions "
                  "too), applied after aggregation and after the tables are combined, e.g. "
                  "[\"revenue > 100\"]."),
        defaulted("define", &sql::Query::define,
                  "New metric names for this query, each {\"expr\": ...} over metric names "
                  "(no aggregate inside), or a model metric over time around each bucket (with "
                  "a grain): {\"metric\": m, \"offset\": \"1 year\"}, \"window\": \"7 days\", "
                  "\"to_grain\": \"year\" or \"cumulative\": true; each optionally with "
                  "\"fill_nulls_with\": a number, e.g. {\"aov\": {\"expr\": \"revenue / "
                  "NULLIF(order_count, 0)\"}}; or a dimension's smallest or largest value, "
                  "{\"min\": d} or {\"max\": d}: the first and last order date are "
                  "{\"first_order\": {\"min\": \"orders.order_date\"}}."),
    };
};

template <>
struct RecordFields<sql::OrderBy> {
    static constexpr std::string_view name = "OrderBy";
    static constexpr std::string_view description = {};
    static constexpr std::tuple fields{
        required("field", &sql::OrderBy::field,
                 "An output column: a metric name, a dimension's column name, or the time "
                 "bucket `<time column>_<grain>`, e.g. created_at_month."),
        defaulted("desc", &sql::OrderBy::desc, "Sort descending."),
        // Last: only the extended members include it.
        defaulted("nulls", &sql::OrderBy::nulls,
                  "Where NULLs sort, \"first\" or \"last\"; without it, where the engine puts "
                  "them by default, which differs between engines."),
    };
};

template <>
struct RecordFields<sql::TimeRange> {
    static constexpr std::string_view name = "TimeRange";
    static constexpr std::string_view description = {};
    static constexpr std::tuple fields{
        defaulted("start", &sql::TimeRange::start,
                  "First time kept: an ISO 8601 date (2024-01-01) or timestamp "
                  "(2024-01-01T10:30:00)."),
        defaulted("end", &sql::TimeRange::end,
                  "First time no longer kept (exclusive), written as `start` is."),
    };
};

}  // namespace tarvix

namespace tarvix::sql {
namespace {

using nlohmann::json;
using namespace json_read;

// The members of generate_sql's queries: all but `time_range`, `having` and `define`.
constexpr std::size_t kBasicFields = field_count<Query> - 3;

template <class Record>
Read<Record> read_record(const json& value, std::size_t fields, bool positional,
                         std::string_view optional = {});

// One reader per member type of the field tables above.
Read<std::string> read_member(const json& value, const std::string*) {
    return read_string(value);
}
Read<bool> read_member(const json& value, const bool*) {
    return read_bool(value);
}
Read<std::vector<std::string>> read_member(const json& value, const std::vector<std::string>*) {
    return read_strings(value);
}
// The grains the query being read may name: `second` and `minute` only under the extended
// members (set by read_query, as t_order_fields below).
thread_local GrainNames t_grain_names = GrainNames::All;

Read<std::optional<TimeGrain>> read_member(const json& value, const std::optional<TimeGrain>*) {
    return read_grain(value, t_grain_names);
}
Read<std::optional<std::uint64_t>> read_member(const json& value,
                                               const std::optional<std::uint64_t>*) {
    return read_limit(value);
}
Read<std::optional<std::string>> read_member(const json& value, const std::optional<std::string>*) {
    return read_bound(value);  // the only optional text of a query is a time-range bound
}
Read<std::optional<NullsOrder>> read_member(const json& value, const std::optional<NullsOrder>*) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string())
        return std::unexpected(ReadError::invalid_type(found(value), "a string"));
    const std::string& name = value.get_ref<const std::string&>();
    if (auto nulls = from_spelling<NullsOrder>(name)) return *nulls;
    return std::unexpected(ReadError::unknown_variant(name, kNullsOrderNames));
}
// The sort key fields the query being read may give: `nulls` only under the extended members.
// The record reader's member functions take no arguments beyond the value, so read_query sets
// this for the reading on its thread.
thread_local std::size_t t_order_fields = field_count<OrderBy>;

Read<std::vector<OrderBy>> read_member(const json& value, const std::vector<OrderBy>*) {
    return read_list<OrderBy>(
        value, [](const json& item) { return read_record<OrderBy>(item, t_order_fields, true); });
}
Read<std::optional<TimeRange>> read_member(const json& value, const std::optional<TimeRange>*) {
    if (value.is_null()) return std::nullopt;
    auto range = read_record<TimeRange>(value, field_count<TimeRange>, false);
    if (!range) return std::unexpected(std::move(range.error()));
    return std::move(*range);
}

// `define`: an object from each new metric name to its definition.
Read<std::vector<Definition>> read_member(const json& value, const std::vector<Definition>*) {
    if (!value.is_object()) return std::unexpected(ReadError::invalid_type(found(value), "a map"));
    std::vector<Definition> out;
    for (const auto& [name, body] : value.items()) {
        auto definition = read_definition(name, body);
        if (!definition) return std::unexpected(std::move(definition.error()));
        out.push_back(std::move(*definition));
    }
    return out;
}

// What reading a record needs from its field table: its keys (FieldKeys) and one read function
// per key.
template <class Record>
struct JsonRecord {
    using ReadField = Read<void> (*)(const json&, Record&);
    static constexpr std::size_t size = field_count<Record>;

    template <std::size_t I>
    static Read<void> read_field(const json& value, Record& record) {
        auto& target = record.*std::get<I>(RecordFields<Record>::fields).member;
        auto read = read_member(value, &target);
        if (!read) return std::unexpected(std::move(read.error()));
        target = std::move(*read);
        return {};
    }
    template <std::size_t... I>
    static constexpr auto make_reads(std::index_sequence<I...>) {
        return std::array<ReadField, size>{&read_field<I>...};
    }

    static constexpr auto keys = FieldKeys<Record>::keys;
    static constexpr auto required = FieldKeys<Record>::required;
    static constexpr auto reads = make_reads(std::make_index_sequence<size>{});
};

// Reads a record of the first `fields` keys of its table: from an object key by key (an
// unknown key fails at once, a missing required one once every present key read cleanly), or,
// where `positional`, from a non-empty array element by element. A required key named
// `optional` may be missing.
template <class Record>
Read<Record> read_record(const json& value, std::size_t fields, bool positional,
                         std::string_view optional) {
    using Reading = JsonRecord<Record>;
    const std::string expected = "struct " + std::string(RecordFields<Record>::name);
    Record record;
    if (positional && value.is_array()) {
        if (value.empty()) {
            return std::unexpected(ReadError::invalid_length(
                0, expected + " with " + std::to_string(fields) + " elements"));
        }
        if (value.size() > fields) {
            return std::unexpected(
                ReadError::invalid_length(value.size(), "fewer elements in array"));
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto read = Reading::reads[i](value[i], record); !read) {
                return std::unexpected(std::move(read.error()));
            }
        }
        return record;
    }
    if (!value.is_object()) return std::unexpected(ReadError::invalid_type(found(value), expected));
    const std::span<const std::string_view> keys(Reading::keys.data(), fields);
    std::array<bool, Reading::size> seen{};
    for (const auto& [key, member] : value.items()) {
        std::size_t index = 0;
        while (index < keys.size() && keys[index] != key) ++index;
        if (index == keys.size()) return std::unexpected(ReadError::unknown_field(key, keys));
        if (auto read = Reading::reads[index](member, record); !read) {
            return std::unexpected(std::move(read.error()));
        }
        seen[index] = true;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (Reading::required[i] && !seen[i] && keys[i] != optional)
            return std::unexpected(ReadError::missing_field(keys[i]));
    }
    return record;
}

// The JSON Schema of a member type, derived from the same field tables the reader walks. A new
// member type without a shape here fails to compile rather than being described wrongly.
template <class M>
inline constexpr bool is_string_map_v = false;
template <class V, class... Rest>
inline constexpr bool is_string_map_v<std::map<std::string, V, Rest...>> = true;

template <class M>
json member_schema();

template <class Record>
json record_schema() {
    json properties = json::object();
    json required = json::array();
    for_each_field<Record>([&](const auto& field) {
        json property = member_schema<typename std::remove_cvref_t<decltype(field)>::Value>();
        if (!field.description.empty()) property["description"] = std::string(field.description);
        properties[std::string(field.key)] = std::move(property);
        if (field.required) required.push_back(std::string(field.key));
    });
    json out = json::object();
    if (!RecordFields<Record>::description.empty())
        out["description"] = std::string(RecordFields<Record>::description);
    out["type"] = "object";
    out["properties"] = std::move(properties);
    out["required"] = std::move(required);
    out["additionalProperties"] = false;
    return out;
}

template <class M>
json member_schema() {
    if constexpr (std::is_same_v<M, std::vector<Definition>>) {
        // `define` is read by name, as an object from each new metric name to its definition.
        return json{{"type", "object"}, {"additionalProperties", definition_schema()}};
    } else if constexpr (std::is_same_v<M, std::string>) {
        return json{{"type", "string"}};
    } else if constexpr (std::is_same_v<M, bool>) {
        return json{{"type", "boolean"}};
    } else if constexpr (std::is_integral_v<M> && std::is_unsigned_v<M>) {
        return json{{"type", "integer"}, {"minimum", 0}};
    } else if constexpr (std::is_enum_v<M>) {
        json spellings = json::array();
        for (const EnumName& name : enum_names<M>())
            spellings.push_back(std::string(name.spelling));
        return json{{"type", "string"}, {"enum", std::move(spellings)}};
    } else if constexpr (is_optional_v<M>) {
        // Absent and null read alike.
        json inner = member_schema<typename M::value_type>();
        if (inner.contains("enum")) inner["enum"].push_back(nullptr);
        if (inner.contains("type")) {
            inner["type"] = json::array({inner["type"], "null"});
            return inner;
        }
        return json{{"anyOf", json::array({std::move(inner), json{{"type", "null"}}})}};
    } else if constexpr (is_vector_v<M>) {
        return json{{"type", "array"}, {"items", member_schema<typename M::value_type>()}};
    } else if constexpr (is_string_map_v<M>) {
        return json{{"type", "object"},
                    {"additionalProperties", member_schema<typename M::mapped_type>()}};
    } else {
        static_assert(FieldRecord<M>, "a query member type needs a schema here");
        return record_schema<M>();
    }
}

}  // namespace

std::expected<Query, ReadError> read_query(const nlohmann::json& value, QueryMembers members) {
    const std::size_t order_fields = t_order_fields;
    const GrainNames grain_names = t_grain_names;
    const bool basic = members == QueryMembers::Basic;
    t_order_fields = basic ? field_count<OrderBy> - 1 : field_count<OrderBy>;
    t_grain_names = basic ? GrainNames::Written : GrainNames::All;
    // compile_query answers a query without metrics: the combinations of its dimensions.
    auto query = basic ? read_record<Query>(value, kBasicFields, true)
                       : read_record<Query>(value, field_count<Query>, true, "metrics");
    t_order_fields = order_fields;
    t_grain_names = grain_names;
    if (basic) return query;
    // Engines count rows in signed 64 bits, so a larger limit is refused here rather than by
    // the engine; a limit too large for the reader's integers arrives as a floating point.
    const json* limit = nullptr;
    if (value.is_object()) {
        const auto found_limit = value.find("limit");
        if (found_limit != value.end()) limit = &*found_limit;
    } else if (value.is_array() && value.size() > 5) {
        limit = &value[5];
    }
    if (limit == nullptr) return query;
    const bool too_large =
        (limit->is_number_unsigned() && limit->get<std::uint64_t>() > kMaxLimit) ||
        (limit->is_number_float() && limit->get<double>() >= 0 &&
         std::floor(limit->get<double>()) == limit->get<double>());
    if (!too_large) return query;
    if (!query &&
        query.error().message() != ReadError::invalid_type(found(*limit), "u64").message()) {
        return query;
    }
    return std::unexpected(
        ReadError::invalid_value(found(*limit), "a limit from 0 to " + std::to_string(kMaxLimit)));
}

nlohmann::json query_json_schema() {
    json out = record_schema<Query>();
    // The range read_query holds a limit to, beyond what its type says.
    out["properties"]["limit"]["maximum"] = kMaxLimit;
    // As read_query reads the extended members: without metrics, the dimensions' combinations.
    out["required"] = json::array();
    out["$schema"] = "http://json-schema.org/draft-07/schema#";
    out["title"] = std::string(RecordFields<Query>::name);
    return out;
}

}  // namespace tarvix::sql
