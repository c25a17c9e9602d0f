/*
 * Renders a model's table expression for FROM and LEFT JOIN. Where the dialect reads files through
 * table functions and the source has both a file format with such a function and a location, the
 * result is a function call over the quoted location; otherwise it is the quoted relation,
 * optionally schema-qualified. is_relative_path uses is_uri to decide whether `files_under` is
 * prefixed.
 */
#include "sql/src/relation.hpp"

#include "sql/src/dialect.hpp"

namespace tarvix::sql {
namespace {

// Table functions that read a file source, by format; empty for database formats.
std::string_view table_function(SourceFormat format) {
    // Csv and Txt share one reader; any other format yields empty, which sends render_relation to
    // the relation branch.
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

// A location read against the working directory, which a statement that reads files under a
// given directory names from there instead.
bool is_relative_path(std::string_view location) {
    // An empty location is not relative, so it is never prefixed.
    return !location.empty() && location[0] != '/' && location[0] != '~' && !is_uri(location);
}

}  // namespace

bool is_uri(std::string_view location) {
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (location.empty() || !letter(location[0])) return false;
    std::size_t at = 1;
    while (at < location.size()) {
        const char c = location[at];
        if (!(letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-')) break;
        ++at;
    }
    return location.substr(at).starts_with("://");
}

std::string render_relation(const Model& model, Dialect dialect, std::string_view alias,
                            std::string_view files_under) {
    const Source& source = model.source;
    const std::string_view function = table_function(source.format);
    if (dialect_info(dialect).statement.file_table_functions && !function.empty() &&
        source.location) {
        std::string out(function);
        out += '(';
        // With files_under "proj" and location "data/a.csv", the quoted argument becomes
        // 'proj/data/a.csv'.
        if (!files_under.empty() && is_relative_path(*source.location)) {
            std::string located(files_under);
            if (!located.ends_with('/')) located += '/';
            append_quoted(out, located + *source.location, '\'');
        } else {
            append_quoted(out, *source.location, '\'');
        }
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
