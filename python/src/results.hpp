// The module's results as Python objects: issues, compiled statements, reachable dimensions,
// metrics, table sections, findings, placed statements and refresh changes, each written once
// to a JSON sink that builds either Python objects or a JSON tree.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "convert.hpp"
#include "core/src/check/validate.hpp"
#include "core/src/emit/bundle.hpp"
#include "core/src/load/warm_project.hpp"
#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"
#include "core/src/report/issue.hpp"
#include "errors.hpp"
#include "sql/src/compile/compile.hpp"
#include "sql/src/place/place.hpp"
#include "sql/src/plan/dimensions.hpp"
#include "sql/src/plan/metrics.hpp"
#include "sql/src/plan/plan_query.hpp"
#include "sql/src/plan/reachable.hpp"
#include "sql/src/query_error.hpp"
#include "sql/src/relation.hpp"
#include "sql/src/session/placed.hpp"

namespace tarvix::python {

// Whether the project validates; when it does not, the validation error is raised.
bool validates(const tarvix::Project& project, const tarvix::ProjectIndex& index);

// The issues as a list of {file, message} dicts.
PyObject* issues_to_py(const std::vector<tarvix::Issue>& issues);

// The result of compile_query as JSON, handed to a sink: the statement, the dialect, the output
// columns and the tables read (members in the sink's order).
void write_compiled(tarvix::JsonSink& out, const tarvix::sql::Compiled& compiled,
                    tarvix::sql::Dialect dialect);

PyObject* compiled_to_py(const tarvix::sql::Compiled& compiled, tarvix::sql::Dialect dialect);

// The columns of dimensions() as a list of dicts, handed to a sink (members in name order).
void write_reachable(tarvix::JsonSink& out,
                     const std::vector<tarvix::sql::ReachableColumn>& columns);

PyObject* reachable_to_py(const std::vector<tarvix::sql::ReachableColumn>& columns);

// The Markdown section of `table` as context_markdown writes it, or why there is none: the
// project's validation issues, or the error naming an unknown table. Raises nothing, so that it
// can run with the interpreter released.
using TableSection =
    std::expected<std::string, std::variant<std::vector<tarvix::Issue>, tarvix::sql::QueryError>>;

TableSection table_section(const tarvix::Project& project, const tarvix::ProjectIndex& index,
                           const std::string& table);

PyObject* table_section_to_py(const TableSection& section);

// Each metric of a valid project, by table name then declared order, with the grains a query
// of it may ask for (the planner's rule): {deprecated, description, filters, grains, name, table}.
void write_metrics(tarvix::JsonSink& out, const tarvix::Bundle& bundle);

// The metrics of a project that validates; the validation error otherwise.
PyObject* metrics_to_py(const tarvix::Project& project, const tarvix::ProjectIndex& index);

// The findings of `check` for the project at `path`, as Python objects.
PyObject* check_findings(const std::string& path, PyObject* overrides_object,
                         PyObject* data_object);

// {compiled, connection, dialect, engine, local_sql, places, settings}: `engine` is the
// connection's kind, or duckdb for the local session, where `connection` and `settings` are null
// and `local_sql` is the statement it runs (null elsewhere); `places` says where each table read
// lives (local_file, connection, remote_file or unplaced).
void write_placed(tarvix::JsonSink& out, const tarvix::sql::Compiled& compiled,
                  const tarvix::sql::StatementPlace& place, std::string_view local_sql);

template <class Failure, class RaiseFailure>
PyObject* placed_to_py(const tarvix::sql::Placed<Failure>& placed, RaiseFailure&& raise_failure) {
    if (!placed.compiled) return raise_failure(placed.compiled.error());
    if (!placed.issues.empty()) return raise_validation_error(placed.issues);
    if (!placed.place) return raise_placement_error(placed.refused);
    PyBuilder builder;
    write_placed(builder, *placed.compiled, *placed.place, placed.local_sql);
    return builder.finish([&] {
        tarvix::JsonTree tree;
        write_placed(tree, *placed.compiled, *placed.place, placed.local_sql);
        return tree.take();
    });
}

// What a refresh found, as {"manifest": bool, "added": [...], "changed": [...], "removed": [...]}.
void write_changes(tarvix::JsonSink& out, const tarvix::ReloadChanges& changes);

// The definitions of the project whose manifest lies in `root`, in the order written:
// {column, definition, description, file, line, name}, `definition` holding every member but
// the description; LoadError when the file does not read.
PyObject* definitions_to_py(const std::filesystem::path& root);

}  // namespace tarvix::python
