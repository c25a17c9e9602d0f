// The records of a model file and the spellings of their enumerations.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

// Each enumeration value has a spelling (files and JSON) and a print name (messages, Markdown).
struct EnumName {
    std::string_view spelling;
    std::string_view print;
};

// An optional value held on the heap: for records that files rarely give, so that the records
// holding them (there are hundreds of thousands of columns in a large project) stay small.
// Reads like `std::optional`; copies are deep.
template <class T>
class Boxed {
  public:
    using value_type = T;

    Boxed() = default;
    Boxed(std::nullopt_t) {}
    Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}
    Boxed(const Boxed& other) : value_(other ? std::make_unique<T>(*other) : nullptr) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& other) {
        if (this != &other) value_ = other ? std::make_unique<T>(*other) : nullptr;
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;

    explicit operator bool() const { return value_ != nullptr; }
    bool has_value() const { return value_ != nullptr; }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return value_.get(); }
    const T* operator->() const { return value_.get(); }

    template <class... Args>
    T& emplace(Args&&... args) {
        value_ = std::make_unique<T>(std::forward<Args>(args)...);
        return *value_;
    }
    void reset() { value_.reset(); }

  private:
    std::unique_ptr<T> value_;
};

// One byte each: they sit in every column and metric.
enum class SourceFormat : std::uint8_t {
    Delta,
    Iceberg,
    Parquet,
    Csv,
    Txt,
    Json,
    Postgres,
    Mysql,
    Snowflake,
    Bigquery,
    Databricks,
    Sqlserver,
    Duckdb,
};
enum class Status : std::uint8_t { Certified, Experimental, Deprecated };
enum class Cardinality : std::uint8_t { OneToOne, OneToMany, ManyToOne, ManyToMany };
enum class Classification : std::uint8_t { Public, Internal, Restricted, Pii };
// Declared from the finest grain to the coarsest. Model files write `hour` up (kFirstWritten):
// `second` and `minute` are grains of compile_query's questions only.
enum class TimeGrain : std::uint8_t { Second, Minute, Hour, Day, Week, Month, Quarter, Year };
enum class ConnectionKind : std::uint8_t {
    Postgres,
    Mysql,
    Snowflake,
    Bigquery,
    Databricks,
    Sqlserver,
    Duckdb
};

inline constexpr std::array<EnumName, 13> kSourceFormatNames{{
    {"delta", "Delta"},
    {"iceberg", "Iceberg"},
    {"parquet", "Parquet"},
    {"csv", "Csv"},
    {"txt", "Txt"},
    {"json", "Json"},
    {"postgres", "Postgres"},
    {"mysql", "Mysql"},
    {"snowflake", "Snowflake"},
    {"bigquery", "Bigquery"},
    {"databricks", "Databricks"},
    {"sqlserver", "Sqlserver"},
    {"duckdb", "Duckdb"},
}};
inline constexpr std::array<EnumName, 3> kStatusNames{{
    {"certified", "Certified"},
    {"experimental", "Experimental"},
    {"deprecated", "Deprecated"},
}};
inline constexpr std::array<EnumName, 4> kCardinalityNames{{
    {"one_to_one", "OneToOne"},
    {"one_to_many", "OneToMany"},
    {"many_to_one", "ManyToOne"},
    {"many_to_many", "ManyToMany"},
}};
inline constexpr std::array<EnumName, 4> kClassificationNames{{
    {"public", "Public"},
    {"internal", "Internal"},
    {"restricted", "Restricted"},
    {"pii", "Pii"},
}};
inline constexpr std::array<EnumName, 8> kTimeGrainNames{{
    {"second", "second"},
    {"minute", "minute"},
    {"hour", "hour"},
    {"day", "day"},
    {"week", "week"},
    {"month", "month"},
    {"quarter", "quarter"},
    {"year", "year"},
}};
inline constexpr std::array<EnumName, 7> kConnectionKindNames{{
    {"postgres", "Postgres"},
    {"mysql", "Mysql"},
    {"snowflake", "Snowflake"},
    {"bigquery", "Bigquery"},
    {"databricks", "Databricks"},
    {"sqlserver", "Sqlserver"},
    {"duckdb", "Duckdb"},
}};

template <class E>
constexpr std::span<const EnumName> enum_names();
template <>
constexpr std::span<const EnumName> enum_names<SourceFormat>() {
    return kSourceFormatNames;
}
template <>
constexpr std::span<const EnumName> enum_names<Status>() {
    return kStatusNames;
}
template <>
constexpr std::span<const EnumName> enum_names<Cardinality>() {
    return kCardinalityNames;
}
template <>
constexpr std::span<const EnumName> enum_names<Classification>() {
    return kClassificationNames;
}
template <>
constexpr std::span<const EnumName> enum_names<TimeGrain>() {
    return kTimeGrainNames;
}
template <>
constexpr std::span<const EnumName> enum_names<ConnectionKind>() {
    return kConnectionKindNames;
}

// The first value of an enumeration that model files (and generate_sql's queries) may write;
// the values before it are read only where a reader says so.
template <class E>
inline constexpr std::size_t kFirstWritten = 0;
template <>
inline constexpr std::size_t kFirstWritten<TimeGrain> = 2;

// The spellings model files may write.
template <class E>
constexpr std::span<const EnumName> written_names() {
    return enum_names<E>().subspan(kFirstWritten<E>);
}

template <class E>
constexpr std::string_view spelling(E value) {
    return enum_names<E>()[static_cast<std::size_t>(value)].spelling;
}
template <class E>
constexpr std::string_view print_name(E value) {
    return enum_names<E>()[static_cast<std::size_t>(value)].print;
}
// Exact, case-sensitive lookup of a spelling.
template <class E>
constexpr std::optional<E> from_spelling(std::string_view text) {
    auto names = enum_names<E>();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].spelling == text) return static_cast<E>(i);
    }
    return std::nullopt;
}
// The same lookup among the spellings model files may write.
template <class E>
constexpr std::optional<E> from_written_spelling(std::string_view text) {
    const auto value = from_spelling<E>(text);
    if (!value || static_cast<std::size_t>(*value) < kFirstWritten<E>) return std::nullopt;
    return value;
}

// The first six formats are file-based; the other seven name a database engine.
constexpr bool is_file_based(SourceFormat f) {
    return f <= SourceFormat::Json;
}
constexpr std::optional<ConnectionKind> connection_kind_for(SourceFormat f) {
    if (is_file_based(f)) return std::nullopt;
    return static_cast<ConnectionKind>(static_cast<int>(f) -
                                       static_cast<int>(SourceFormat::Postgres));
}

struct Deprecation {
    std::string note;
    std::optional<std::string> replaced_by;
};

struct Source {
    SourceFormat format = SourceFormat::Delta;
    std::optional<std::string> location;
    std::optional<std::string> connection;
    std::optional<std::string> schema;
    std::optional<std::string> relation;
};

struct Table {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> grain;
    std::optional<std::string> owner;
    Status status = Status::Experimental;
    Boxed<Deprecation> deprecation;
    std::vector<std::string> tags;
};

struct Column {
    std::string name;
    std::string type;
    std::optional<std::string> description;
    std::vector<std::string> synonyms;
    Classification classification = Classification::Internal;
    bool primary_key = false;
    bool time_dimension = false;
    Boxed<Deprecation> deprecated;
};

struct Metric {
    std::string name;
    std::string expr;
    std::optional<std::string> description;
    std::optional<std::string> context;
    std::vector<std::string> example_queries;
    std::vector<std::string> filters;
    std::optional<std::string> time_dimension;
    std::vector<TimeGrain> valid_grains;
    Boxed<Deprecation> deprecated;
};

struct JoinColumns {
    std::string local;
    std::string remote;
};

struct Relationship {
    std::string to;
    Cardinality type = Cardinality::OneToOne;
    std::optional<std::string> on;
    std::optional<JoinColumns> columns;
};

// The column a relationship joins on in its own table and the one in its target: `on` names
// one column on both sides and wins over `columns`; nullopt when neither is set.
struct JoinColumnNames {
    std::string_view local;
    std::string_view remote;
};
inline std::optional<JoinColumnNames> join_columns(const Relationship& relationship) {
    if (relationship.on) return JoinColumnNames{*relationship.on, *relationship.on};
    if (relationship.columns)
        return JoinColumnNames{relationship.columns->local, relationship.columns->remote};
    return std::nullopt;
}

struct View {
    std::string name;
    std::optional<std::string> description;
    std::string sql;
};

// One model file: a single table with its semantics.
struct Model {
    std::uint32_t version = 0;
    Source source;
    Table table;
    std::vector<Column> columns;
    std::vector<Metric> metrics;
    std::vector<Relationship> relationships;
    std::vector<View> views;
    std::optional<std::string> context;
};

}  // namespace tarvix
