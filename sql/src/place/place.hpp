// Where a table's rows live, where a statement that reads tables runs, and how the engine there
// is asked what a table holds.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/model/manifest.hpp"
#include "core/src/model/model.hpp"
#include "sql/src/dialect.hpp"

namespace tarvix::sql {

// Where one table's rows live.
enum class TablePlace : std::uint8_t {
    LocalFile,   // a file format at a location on this machine (a path, not a URI)
    Connection,  // a relation on one of the manifest's connections
    RemoteFile,  // a location that is not a local file, with no connection
    Unplaced,    // neither a location nor a connection
};
inline constexpr std::array<std::string_view, 4> kTablePlaceNames{"local_file", "connection",
                                                                  "remote_file", "unplaced"};

TablePlace table_place(const Source& source);

// Where a statement runs: the local DuckDB session (no connection), or a connection.
struct StatementPlace {
    Dialect dialect = Dialect::DuckDb;
    const std::string* connection_name = nullptr;  // null for the local session
    const Connection* connection = nullptr;
};

// The local session when `local_only` or every table is a local file; the connection `forced`
// names; else the one connection every table lives on. Refused with the reason otherwise:
// tables in several places (each named with its place), a connection the manifest lacks, a
// connection of a kind no dialect runs.
std::expected<StatementPlace, std::string> place_statement(const Manifest& manifest,
                                                           const std::vector<const Model*>& tables,
                                                           const std::optional<std::string>& forced,
                                                           bool local_only);

// Whether a placement of these tables reads the manifest's connections (rather than being
// decided by the tables alone as the local session).
bool needs_connections(const std::vector<const Model*>& tables,
                       const std::optional<std::string>& forced, bool local_only);

// The SELECT that lists the columns of `model`'s relation, name then type, in the dialect's
// own way: DuckDB describes the relation, Spark the query, the others answer from their
// information schema. Relative file locations are read under `files_under` where given.
std::string describe_statement(const Model& model, Dialect dialect,
                               std::string_view files_under = {});

}  // namespace tarvix::sql
