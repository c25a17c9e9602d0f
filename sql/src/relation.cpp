#include "sql/src/relation.hpp"

#include "sql/src/dialect.hpp"

namespace tarvix::sql {
namespace {

// Table functions that read a file source, by format; empty for database formats.
std::string_view table_function(SourceFormat format) {
    switch (format) {
        case SourceFormat::Delta: return "delta_scan";
        case SourceFormat::Iceberg: return "iceberg_scan";
        case SourceFormat::Parquet: return "read_parquet";
        case SourceFormat::Csv:
        case SourceFormat::Txt: return "read_csv_auto";
        case SourceFormat::Json: return "read_json_auto";
        default: return {};
    }
}

}  // namespace

std::string render_relation(const Model& model, Dialect dialect, std::string_view alias) {
    const Source& source = model.source;
    const std::string_view function = table_function(source.format);
    if (dialect_info(dialect).statement.file_table_functions && !function.empty() &&
        source.location) {
        std::string out(function);
        out += '(';
        append_quoted(out, *source.location, '\'');
        out += ") AS ";
        out += quote(dialect, alias.empty() ? std::string_view(model.table.name) : alias);
        return out;
    }
    const std::string& relation = source.relation ? *source.relation : model.table.name;
    std::string out;
    if (source.schema) out += quote(dialect, *source.schema) + ".";
    out += quote(dialect, relation);
    if (!alias.empty()) {
        out += " AS " + quote(dialect, alias);
    } else if (relation != model.table.name) {
        out += " AS " + quote(dialect, model.table.name);
    }
    return out;
}

}  // namespace tarvix::sql
