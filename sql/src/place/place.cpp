/*
 * Decides where a statement over a set of tables runs, writes the refusal when it cannot run in
 * one place, and builds the query that asks an engine for a table's columns. table_place sorts a
 * table's source into local file, connection, remote file or unplaced; place_statement uses it to
 * choose the local session (an empty StatementPlace) or a single manifest connection through
 * connection_place, which also checks that the connection's kind has a dialect. describe_statement
 * chooses per dialect between a DESCRIBE form and an information_schema query.
 */
#include "sql/src/place/place.hpp"

#include <algorithm>
#include <set>

#include "sql/src/compile/compile.hpp"
#include "sql/src/expr/printer.hpp"
#include "sql/src/relation.hpp"

namespace tarvix::sql {
namespace {

std::string ticked(std::string_view text) {
    return "`" + std::string(text) + "`";
}

// Where one table's rows live, as a refusal names it.
std::string place_phrase(const Source& source) {
    // The location or connection is dereferenced only in the case where table_place found it set
    // and non-empty.
    const std::string format = ticked(spelling(source.format));
    switch (table_place(source)) {
        case TablePlace::LocalFile: return "local file " + ticked(*source.location);
        case TablePlace::Connection: return "connection " + ticked(*source.connection);
        case TablePlace::RemoteFile:
            return format + " at " + ticked(*source.location) + " (not a local file)";
        case TablePlace::Unplaced: break;
    }
    return format + " with no connection";
}

// A table's source as the refusal of a non-local table names it.
std::string source_phrase(const Source& source) {
    // Checks each field itself, so it works for any source.
    const std::string format = ticked(spelling(source.format));
    if (source.location && !source.location->empty()) {
        return format + " at " + ticked(*source.location);
    }
    if (source.connection && !source.connection->empty()) {
        return format + " via connection " + ticked(*source.connection);
    }
    return format;
}

std::vector<const Model*> by_name(const std::vector<const Model*>& tables) {
    std::vector<const Model*> sorted(tables);
    // Sorted by table name so refusals list tables in a stable order; stable_sort keeps the given
    // order among equal names.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Model* a, const Model* b) { return a->table.name < b->table.name; });
    return sorted;
}

std::expected<StatementPlace, std::string> connection_place(const Manifest& manifest,
                                                            const std::string& name) {
    const auto found = manifest.connections.find(name);
    if (found == manifest.connections.end()) {
        // Lists every connection name, comma separated, or "none" when the manifest has none.
        std::string known;
        for (const auto& [connection, _] : manifest.connections) {
            known += (known.empty() ? "" : ", ") + ticked(connection);
        }
        return std::unexpected("unknown connection " + ticked(name) +
                               "; the manifest's connections: " + (known.empty() ? "none" : known));
    }
    const auto dialect = dialect_of(found->second.kind);
    if (!dialect) {
        // The set drops duplicate spellings and lists the kinds that parse as a dialect in sorted
        // order.
        std::set<std::string_view> kinds;
        for (const EnumName& kind : kConnectionKindNames) {
            if (dialect_from_str_loose(kind.spelling)) kinds.insert(kind.spelling);
        }
        std::string listed;
        for (std::string_view kind : kinds)
            listed += (listed.empty() ? "" : ", ") + std::string(kind);
        return std::unexpected(
            "connection " + ticked(name) + " is of kind " + ticked(spelling(found->second.kind)) +
            ", where statements cannot run from here; kinds that can: " + listed);
    }
    // The place holds pointers into manifest.connections, so it is valid only while the manifest
    // is.
    return StatementPlace{*dialect, &found->first, &found->second};
}

// An empty table list counts as all local.
bool all_local(const std::vector<const Model*>& tables) {
    return std::all_of(tables.begin(), tables.end(), [](const Model* model) {
        return table_place(model->source) == TablePlace::LocalFile;
    });
}

// How a dialect's engine is asked for a relation's columns.
enum class DescribeForm : std::uint8_t { Describe, DescribeQuery, InformationSchema };

struct DescribeRow {
    DescribeForm form;
    std::string_view current_schema;  // the schema of a relation named without one
};

// Indexed by Dialect.
constexpr std::array<DescribeRow, 5> kDescribe{{
    {DescribeForm::Describe, ""},
    {DescribeForm::InformationSchema, "current_schema()"},
    {DescribeForm::DescribeQuery, ""},
    {DescribeForm::InformationSchema, "CURRENT_SCHEMA()"},
    {DescribeForm::InformationSchema, "SCHEMA_NAME()"},
}};
// kDescribe is read by a dialect's underlying value, so its rows follow the Dialect order.
static_assert(kDescribe.size() == kAllDialects.size(), "one describe form per Dialect");

}  // namespace

// A file-based format at a non-URI location is local even when a connection is also set; otherwise
// a connection beats a location, and a URI location alone is remote.
TablePlace table_place(const Source& source) {
    const bool located = source.location && !source.location->empty();
    if (is_file_based(source.format) && located && !is_uri(*source.location)) {
        return TablePlace::LocalFile;
    }
    if (source.connection && !source.connection->empty()) return TablePlace::Connection;
    return located ? TablePlace::RemoteFile : TablePlace::Unplaced;
}

bool needs_connections(const std::vector<const Model*>& tables,
                       const std::optional<std::string>& forced, bool local_only) {
    // Follows the same early returns as place_statement: connections are needed unless local_only,
    // and then when one is forced or any table is not a local file.
    return !local_only && (forced || !all_local(tables));
}

std::expected<StatementPlace, std::string> place_statement(const Manifest& manifest,
                                                           const std::vector<const Model*>& tables,
                                                           const std::optional<std::string>& forced,
                                                           bool local_only) {
    // local_only wins over a forced connection, and a forced connection over where the tables are.
    if (local_only) return StatementPlace{};
    if (forced) return connection_place(manifest, *forced);
    if (all_local(tables)) return StatementPlace{};
    std::set<std::string_view> on;
    bool all_on_connections = true;
    for (const Model* model : tables) {
        if (table_place(model->source) == TablePlace::Connection) {
            on.insert(*model->source.connection);
        } else {
            all_on_connections = false;
        }
    }
    // E.g. two tables both on connection a run there; one table on a and one local file give on
    // size 1 but not all on connections, so this fails to the refusal below.
    if (on.size() == 1 && all_on_connections)
        return connection_place(manifest, std::string(*on.begin()));
    const auto sorted = by_name(tables);
    // With no table on a connection, the first non-local table by name is refused; all_local was
    // false, so one exists.
    if (on.empty()) {
        for (const Model* model : sorted) {
            if (table_place(model->source) == TablePlace::LocalFile) continue;
            return std::unexpected(
                "table " + ticked(model->table.name) + " is not a local file (source " +
                source_phrase(model->source) +
                "); queries run here only on local data files: generate the SQL with `tarvix sql` "
                "and run it where the data lives");
        }
    }
    // Otherwise every table is listed with where it lives, separated by "; ".
    std::string listed;
    for (const Model* model : sorted) {
        listed += (listed.empty() ? "" : "; ") + ticked(model->table.name) + ": " +
                  place_phrase(model->source);
    }
    return std::unexpected(
        "the statement reads tables that live in different places, and one statement runs in one "
        "place (" +
        listed +
        "); choose one with --connection NAME, or stand in for the connection's tables in the "
        "local DuckDB session with --setup FILE");
}

std::string describe_statement(const Model& model, Dialect dialect, std::string_view files_under) {
    const DescribeRow& row = kDescribe[static_cast<std::size_t>(dialect)];
    switch (row.form) {
        case DescribeForm::Describe:
            return "SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM " +
                   render_relation(model, dialect, {}, files_under) + ")";
        case DescribeForm::DescribeQuery:
            return "DESCRIBE QUERY SELECT * FROM " +
                   render_relation(model, dialect, {}, files_under);
        case DescribeForm::InformationSchema: break;
    }
    const Source& source = model.source;
    std::string schema;
    // A given schema is quoted as a string literal, while the current-schema expression is put
    // into the SQL as written.
    if (source.schema && !source.schema->empty()) {
        append_string_literal(schema, *source.schema, dialect);
    } else {
        schema = row.current_schema;
    }
    std::string relation;
    // The relation name falls back to the table's own name.
    append_string_literal(
        relation,
        source.relation && !source.relation->empty() ? *source.relation : model.table.name,
        dialect);
    return "SELECT column_name, data_type FROM information_schema.columns WHERE table_schema = " +
           schema + " AND table_name = " + relation + " ORDER BY ordinal_position";
}

}  // namespace tarvix::sql
