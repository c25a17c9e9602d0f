/*
 * Describes each record of model and manifest files as a compile-time tuple of Field entries (key,
 * member pointer, required flag, description), one RecordFields specialization per record. Generic
 * code walks a record with for_each_field, which calls a visitor once per field in tuple order, or
 * reads the key and required arrays that FieldKeys builds at compile time. The order of each tuple
 * is the order every walker sees, and it need not follow the struct's member order. is_optional_v
 * and is_vector_v let a visitor tell a member's shape from its type, with Boxed counted as
 * optional like std::optional.
 */
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/src/model/manifest.hpp"
#include "core/src/model/model.hpp"

namespace tarvix {

// One key of a record, the single description of it that the YAML reader, the JSON writer and
// the JSON Schema all walk. The member's type gives the key's shape (text, optional, flag, list,
// enumeration, nested record, unsigned number). A key that is not required defaults to the
// member's value in a freshly made record; `description` is empty when the key has none.
template <class Record, class Member>
struct Field {
    using Value = Member;

    // The key as a file spells it. FieldKeys copies these into its `keys` array in tuple order.
    std::string_view key;
    // A pointer to member, so one Field reads or writes that member of any Record object through
    // `record.*field.member`. The Value alias names its type for visitors.
    Member Record::*member;
    // When false, an absent key leaves the default member initializer in place: Table::status
    // stays Experimental and Column::classification stays Internal.
    bool required;
    std::string_view description;
};

// Record and Member are deduced from the member pointer, so required("version", &Model::version)
// yields Field<Model, std::uint32_t>. The description defaults to an empty view.
template <class Record, class Member>
constexpr Field<Record, Member> required(std::string_view key, Member Record::*member,
                                         std::string_view description = {}) {
    return {key, member, true, description};
}

// The same as required(), but with the flag false.
template <class Record, class Member>
constexpr Field<Record, Member> defaulted(std::string_view key, Member Record::*member,
                                          std::string_view description = {}) {
    return {key, member, false, description};
}

// Each record's name, its description (empty when it has none) and its keys in declared order.
template <class Record>
struct RecordFields;

// Holds for each record that has a RecordFields specialization with a static `fields` member, such
// as all the records below.
template <class T>
concept FieldRecord = requires {
    RecordFields<T>::fields;
};

// remove_cvref strips the const that decltype sees on the constexpr tuple. For example, Model has
// 8 keys, Metric 9 and JoinColumns 2.
template <class T>
inline constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(RecordFields<T>::fields)>>;

// Calls `visit` with each field of `Record` in declared order.
template <FieldRecord Record, class Visit>
constexpr void for_each_field(Visit&& visit) {
    // std::apply unpacks the tuple and the comma fold calls `visit` left to right, so visits
    // follow declared order. Each call gets a differently typed Field, so `visit` must accept any
    // of them, as a generic lambda does.
    std::apply([&](const auto&... field) { (visit(field), ...); }, RecordFields<Record>::fields);
}

// The keys of `Record` in declared order and whether each is required, as arrays for the
// readers' lookups by key.
template <FieldRecord Record>
struct FieldKeys {
    static constexpr std::size_t size = field_count<Record>;

    template <std::size_t... I>
    static constexpr auto make_keys(std::index_sequence<I...>) {
        // get<I> expands over every index, so for View `keys` is {"name", "description", "sql"}.
        return std::array<std::string_view, size>{std::get<I>(RecordFields<Record>::fields).key...};
    }
    template <std::size_t... I>
    static constexpr auto make_required(std::index_sequence<I...>) {
        return std::array<bool, size>{std::get<I>(RecordFields<Record>::fields).required...};
    }

    // Built once at compile time, so lookups by key read a fixed array.
    static constexpr auto keys = make_keys(std::make_index_sequence<size>{});
    // Required and defaulted keys may interleave: for View this is {true, false, true}.
    static constexpr auto required = make_required(std::make_index_sequence<size>{});
};

// Boxed counts as optional, so a visitor can treat Table::deprecation and Column::deprecated like
// any std::optional member.
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
template <class T>
inline constexpr bool is_optional_v<Boxed<T>> = true;

// Picks out list-shaped members such as Table::tags and Metric::valid_grains.
template <class T>
inline constexpr bool is_vector_v = false;
template <class T>
inline constexpr bool is_vector_v<std::vector<T>> = true;

// Only version, source and table are marked required. Lists default to empty and context to
// nullopt.
template <>
struct RecordFields<Model> {
    static constexpr std::string_view name = "Model";
    static constexpr std::string_view description =
        "One model file: a single table with its semantics.";
    static constexpr std::tuple fields{
        required("version", &Model::version, "Model file format version."),
        required("source", &Model::source),
        required("table", &Model::table),
        defaulted("columns", &Model::columns),
        defaulted("metrics", &Model::metrics),
        defaulted("relationships", &Model::relationships),
        defaulted("views", &Model::views),
        defaulted("context", &Model::context,
                  "Free-text business context aimed at AI agents: caveats, history, what this "
                  "data is and is not good for."),
    };
};

// Only format is required. The other four keys default to nullopt.
template <>
struct RecordFields<Source> {
    static constexpr std::string_view name = "Source";
    static constexpr std::string_view description =
        "Where and in what physical format the data lives.";
    static constexpr std::tuple fields{
        required("format", &Source::format),
        defaulted("location", &Source::location,
                  "URI for file-based formats (s3://, gs://, abfss://, file paths)."),
        defaulted("connection", &Source::connection,
                  "Name of a connection from the manifest, for database formats."),
        defaulted("schema", &Source::schema, "Database schema (database formats only)."),
        defaulted("relation", &Source::relation,
                  "Physical relation name if it differs from `table.name`."),
    };
};

// The `deprecation` key here is spelled differently from the `deprecated` key of Column and
// Metric, though both hold a Boxed<Deprecation>.
template <>
struct RecordFields<Table> {
    static constexpr std::string_view name = "Table";
    static constexpr std::string_view description = {};
    static constexpr std::tuple fields{
        required("name", &Table::name),
        defaulted("description", &Table::description),
        defaulted("grain", &Table::grain, "What one row represents, e.g. \"one order line item\"."),
        defaulted("owner", &Table::owner),
        defaulted("status", &Table::status),
        defaulted("deprecation", &Table::deprecation, "Required when status is `deprecated`."),
        defaulted("tags", &Table::tags),
    };
};

// The key order puts classification before synonyms, unlike the struct's member order. Walkers see
// the key order.
template <>
struct RecordFields<Column> {
    static constexpr std::string_view name = "Column";
    static constexpr std::string_view description = {};
    static constexpr std::tuple fields{
        required("name", &Column::name),
        required("type", &Column::type,
                 "Arrow-style type name: int8..int64, uint8..uint64, float32, float64, "
                 "decimal(p,s), string, bool, date, timestamp, time, binary."),
        defaulted("description", &Column::description),
        defaulted("classification", &Column::classification),
        defaulted("synonyms", &Column::synonyms),
        defaulted("primary_key", &Column::primary_key),
        defaulted("time_dimension", &Column::time_dimension,
                  "Marks the column agents should treat as the default time axis."),
        defaulted("deprecated", &Column::deprecated),
    };
};

// valid_grains is a list of TimeGrain, so each element is an enumeration whose spellings come from
// enum_names<TimeGrain>.
template <>
struct RecordFields<Metric> {
    static constexpr std::string_view name = "Metric";
    static constexpr std::string_view description = {};
    static constexpr std::tuple fields{
        required("name", &Metric::name),
        required("expr", &Metric::expr,
                 "SQL aggregate expression over this table's columns, e.g. `SUM(amount)` or "
                 "`SUM(amount) / COUNT(DISTINCT order_id)` for ratios."),
        defaulted("description", &Metric::description),
        defaulted("context", &Metric::context,
                  "Agent-facing context: pitfalls, valid comparisons, what to watch for."),
        defaulted("example_queries", &Metric::example_queries,
                  "Natural-language questions this metric answers; few-shot fuel for agents."),
        defaulted("filters", &Metric::filters,
                  "SQL boolean expressions always applied when computing this metric."),
        defaulted("time_dimension", &Metric::time_dimension,
                  "Column to use as the time axis; defaults to the table's time dimension."),
        defaulted("valid_grains", &Metric::valid_grains,
                  "Grains at which this metric is meaningful. Empty = all grains."),
        defaulted("deprecated", &Metric::deprecated),
    };
};

// The type key is required even though the member starts as OneToOne. Both `on` and `columns` are
// optional here, but DeclaredJoin::usable counts a relationship as a graph edge only when exactly
// one of them is set.
template <>
struct RecordFields<Relationship> {
    static constexpr std::string_view name = "Relationship";
    static constexpr std::string_view description = {};
    static constexpr std::tuple fields{
        required("to", &Relationship::to, "Target table name (must exist in the project)."),
        required("type", &Relationship::type),
        defaulted("on", &Relationship::on, "Join column when it has the same name on both sides."),
        defaulted("columns", &Relationship::columns, "Explicit column pair when names differ."),
    };
};

// Reached through Relationship::columns, a std::optional<JoinColumns>. Both of its keys are marked
// required.
template <>
struct RecordFields<JoinColumns> {
    static constexpr std::string_view name = "JoinColumns";
    static constexpr std::string_view description = {};
    static constexpr std::tuple fields{
        required("local", &JoinColumns::local),
        required("remote", &JoinColumns::remote),
    };
};

// sql is required and comes after the optional description.
template <>
struct RecordFields<View> {
    static constexpr std::string_view name = "View";
    static constexpr std::string_view description =
        "A named, reusable SQL view over the project's tables.";
    static constexpr std::tuple fields{
        required("name", &View::name),
        defaulted("description", &View::description),
        required("sql", &View::sql),
    };
};

// Held through Boxed by Table, Column and Metric. Only note is required.
template <>
struct RecordFields<Deprecation> {
    static constexpr std::string_view name = "Deprecation";
    static constexpr std::string_view description = {};
    static constexpr std::tuple fields{
        required("note", &Deprecation::note),
        defaulted("replaced_by", &Deprecation::replaced_by),
    };
};

// tarvix, project and models are required, and connections is optional.
template <>
struct RecordFields<Manifest> {
    static constexpr std::string_view name = "Manifest";
    static constexpr std::string_view description = {};
    static constexpr std::tuple fields{
        required("tarvix", &Manifest::tarvix),
        required("project", &Manifest::project),
        required("models", &Manifest::models),
        defaulted("connections", &Manifest::connections),
    };
};

// Only name is required.
template <>
struct RecordFields<ProjectInfo> {
    static constexpr std::string_view name = "ProjectInfo";
    static constexpr std::string_view description = {};
    static constexpr std::tuple fields{
        required("name", &ProjectInfo::name),
        defaulted("description", &ProjectInfo::description),
        defaulted("owner", &ProjectInfo::owner),
    };
};

// The formatting puts two keys on a line, but the tuple order is kind, dsn_env, host, port,
// database. Only kind is required.
template <>
struct RecordFields<Connection> {
    static constexpr std::string_view name = "Connection";
    static constexpr std::string_view description = {};
    static constexpr std::tuple fields{
        required("kind", &Connection::kind),          defaulted("dsn_env", &Connection::dsn_env),
        defaulted("host", &Connection::host),         defaulted("port", &Connection::port),
        defaulted("database", &Connection::database),
    };
};

}  // namespace tarvix
