/*
 * Compares each model's declared columns with the columns an engine reports for the model's data,
 * and adds issues and warnings. Types are compared only by `Family`. The declared type is parsed
 * and mapped with `family_of`, the engine's type name is matched against `kEngineTypes` by
 * `engine_family`, and `carries` decides whether the pair agrees. When either side's type cannot
 * be named, there is no verdict, so only known pairs that disagree become issues. Declared columns
 * missing from the data are issues, while data columns the model does not declare are only
 * warnings.
 */
#include "core/src/check/data_check.hpp"

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/src/base/text.hpp"
#include "core/src/model/column_type.hpp"

namespace tarvix {
namespace {

// What a value of a type is, whatever its width: the level at which declared and engine types
// are compared.
enum class Family : std::uint8_t {
    Boolean,
    Integer,
    Float,
    Decimal,
    String,
    Binary,
    Date,
    Time,
    Timestamp
};

Family family_of(const DataType& type) {
    switch (type.kind) {
        case TypeKind::Boolean: return Family::Boolean;
        case TypeKind::Int8:
        case TypeKind::Int16:
        case TypeKind::Int32:
        case TypeKind::Int64:
        case TypeKind::UInt8:
        case TypeKind::UInt16:
        case TypeKind::UInt32:
        case TypeKind::UInt64: return Family::Integer;
        case TypeKind::Float32:
        case TypeKind::Float64: return Family::Float;
        // A decimal with scale 0 holds whole numbers, so it is compared as an integer.
        case TypeKind::Decimal128: return type.scale == 0 ? Family::Integer : Family::Decimal;
        case TypeKind::Utf8: return Family::String;
        case TypeKind::Binary: return Family::Binary;
        case TypeKind::Date32: return Family::Date;
        case TypeKind::Time64Microsecond: return Family::Time;
        case TypeKind::TimestampMicrosecond: return Family::Timestamp;
    }
    // Reached only for a kind that none of the cases names.
    return Family::String;
}

struct EngineType {
    std::string_view name;
    Family family;
};

// Engine type names (upper case, without parameters) as DuckDB, PostgreSQL, Spark, Snowflake and
// SQL Server write them. A name not here gets no verdict: nested, JSON, interval and the like.
constexpr EngineType kEngineTypes[] = {
    {"BOOLEAN", Family::Boolean},
    {"BOOL", Family::Boolean},
    {"BIT", Family::Boolean},
    {"TINYINT", Family::Integer},
    {"SMALLINT", Family::Integer},
    {"INTEGER", Family::Integer},
    {"INT", Family::Integer},
    {"BIGINT", Family::Integer},
    {"HUGEINT", Family::Integer},
    {"UTINYINT", Family::Integer},
    {"USMALLINT", Family::Integer},
    {"UINTEGER", Family::Integer},
    {"UBIGINT", Family::Integer},
    {"UHUGEINT", Family::Integer},
    {"INT2", Family::Integer},
    {"INT4", Family::Integer},
    {"INT8", Family::Integer},
    {"LONG", Family::Integer},
    {"SHORT", Family::Integer},
    {"BYTE", Family::Integer},
    {"REAL", Family::Float},
    {"FLOAT", Family::Float},
    {"FLOAT4", Family::Float},
    {"FLOAT8", Family::Float},
    {"DOUBLE", Family::Float},
    {"DOUBLE PRECISION", Family::Float},
    {"DECIMAL", Family::Decimal},
    {"NUMERIC", Family::Decimal},
    {"NUMBER", Family::Decimal},
    {"VARCHAR", Family::String},
    {"TEXT", Family::String},
    {"STRING", Family::String},
    {"CHAR", Family::String},
    {"CHARACTER", Family::String},
    {"CHARACTER VARYING", Family::String},
    {"BPCHAR", Family::String},
    {"NVARCHAR", Family::String},
    {"NCHAR", Family::String},
    {"BLOB", Family::Binary},
    {"BYTEA", Family::Binary},
    {"BINARY", Family::Binary},
    {"VARBINARY", Family::Binary},
    {"DATE", Family::Date},
    {"TIME", Family::Time},
    {"TIME WITHOUT TIME ZONE", Family::Time},
    {"TIMESTAMP", Family::Timestamp},
    {"TIMESTAMPTZ", Family::Timestamp},
    {"TIMESTAMP WITH TIME ZONE", Family::Timestamp},
    {"TIMESTAMP WITHOUT TIME ZONE", Family::Timestamp},
    {"DATETIME", Family::Timestamp},
    {"DATETIME2", Family::Timestamp},
    {"TIMESTAMP_NTZ", Family::Timestamp},
    {"TIMESTAMP_LTZ", Family::Timestamp},
    {"TIMESTAMP_TZ", Family::Timestamp},
};

// The family of an engine's type name, or none when the name is not one this check knows.
// DECIMAL(p,0) and NUMERIC(p,0) hold whole numbers, as a declared decimal(p,0) does.
std::optional<Family> engine_family(std::string_view text) {
    std::string name;
    std::string_view parameters;
    // When there is no '(' the whole text is the name; with a '(' but no ')' everything from the
    // '(' on is dropped.
    const std::size_t open = text.find('(');
    const std::size_t close = open == std::string_view::npos ? open : text.find(')', open);
    std::string_view head = text.substr(0, open);
    if (open != std::string_view::npos && close != std::string_view::npos) {
        parameters = text.substr(open + 1, close - open - 1);
        std::string_view tail = trim_unicode_whitespace(text.substr(close + 1));
        // "TIMESTAMP(3) WITH TIME ZONE"
        if (!tail.empty()) {
            name.append(trim_unicode_whitespace(head));
            name.push_back(' ');
            head = tail;
        }
    }
    name.append(trim_unicode_whitespace(head));
    // Engine names are matched in upper case, so "varchar" and "VarChar" both match "VARCHAR".
    for (char& c : name) c = ascii_upper(c);
    for (const EngineType& known : kEngineTypes) {
        if (known.name != name) continue;
        if (known.family == Family::Decimal) {
            // "DECIMAL(18, 0)" has parameters "18, 0", and the text after the comma trims to "0",
            // so it counts as Integer; "DECIMAL(18)" has no comma and stays Decimal.
            const std::size_t comma = parameters.find(',');
            if (comma != std::string_view::npos &&
                trim_unicode_whitespace(parameters.substr(comma + 1)) == "0") {
                return Family::Integer;
            }
        }
        return known.family;
    }
    return std::nullopt;
}

// Whether data of family `held` answers a column declared as `declared` without losing what
// the declaration promises: the same family, or a wider number for a narrower one.
bool carries(Family declared, Family held) {
    // A narrower number may stand in for a wider declared one: a Float column accepts Integer or
    // Decimal data, but an Integer column rejects Decimal data, and Timestamp rejects Date.
    if (declared == held) return true;
    switch (declared) {
        case Family::Decimal: return held == Family::Integer;
        case Family::Float: return held == Family::Integer || held == Family::Decimal;
        default: return false;
    }
}

}  // namespace

void data_issues(const Project& project, const ObservedData& observed, std::vector<Issue>& issues,
                 std::vector<Issue>& warnings) {
    for (const ModelEntry& entry : project.models) {
        const Model& model = entry.model;
        const auto found = observed.find(model.table.name);
        // Models whose table has no observed data are not checked.
        if (found == observed.end()) continue;
        const ObservedRelation& relation = found->second;
        const std::string table = backticked(model.table.name);
        // Data that could not be described gives one issue for the table, and its columns are not
        // compared.
        if (relation.unreadable) {
            issues.push_back(
                {entry.file(),
                 "the data of table " + table + " could not be described: " + *relation.unreadable,
                 {"data-unreadable", "source"}});
            continue;
        }
        // The views point into `relation`, which outlives this loop body.
        std::unordered_map<std::string_view, std::string_view> held;
        for (const auto& [name, type] : relation.columns) held.emplace(name, type);
        for (std::size_t c = 0; c < model.columns.size(); ++c) {
            const Column& column = model.columns[c];
            const auto at = static_cast<std::uint32_t>(c);
            const auto type = held.find(column.name);
            // A missing column gets no type check, and the issue carries the column's index for
            // the `columns.#.name` path.
            if (type == held.end()) {
                issues.push_back({entry.file(),
                                  "column " + backticked(column.name) + " of table " + table +
                                      " is not in its data",
                                  {"data-missing-column", "columns.#.name", at}});
                continue;
            }
            const auto declared = parse_column_type(column.type);
            const auto engine = engine_family(type->second);
            // An unparsable declared type or an unknown engine name skips the column rather than
            // reporting a mismatch.
            if (!declared || !engine || carries(family_of(*declared), *engine)) continue;
            issues.push_back({entry.file(),
                              "column " + backticked(column.name) + " of table " + table +
                                  " is declared " + backticked(column.type) + " but its data is " +
                                  backticked(type->second),
                              {"data-type-mismatch", "columns.#.type", at}});
        }
        std::unordered_set<std::string_view> declared;
        for (const Column& column : model.columns) declared.insert(column.name);
        // Every data column the model does not declare is reported as a warning, with its engine
        // type in the message.
        for (const auto& [name, type] : relation.columns) {
            if (declared.contains(name)) continue;
            warnings.push_back({entry.file(),
                                "table " + table + " does not declare column " + backticked(name) +
                                    " (" + type + ") of its data",
                                {"data-undeclared-column", "columns"}});
        }
    }
}

}  // namespace tarvix
