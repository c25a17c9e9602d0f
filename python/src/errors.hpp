// The module's typed exceptions, `tarvix.QueryError`, `tarvix.LoadError` and
// `tarvix.ValidationError`: subclasses of ValueError whose messages are the texts the functions
// raise, with the failure's parts as attributes; each also derives from `tarvix.Error`, the root
// of every type the module defines. Every function raises them through these helpers.
#pragma once

#include <string_view>
#include <vector>

#include "convert.hpp"
#include "core/src/report/issue.hpp"
#include "core/src/yaml/read_error.hpp"
#include "sql/src/query_error.hpp"

namespace tarvix::python {

// Adds the types to `module`; false with the Python exception set on failure.
bool add_error_types(PyObject* module);

// LoadError(text), with `message` the load error's text. Always returns null.
PyObject* raise_load_error(std::string_view text);

// ValidationError("project has validation errors: ..."), with `issues` the list of
// {file, message} dicts. Always returns null.
PyObject* raise_validation_error(const std::vector<tarvix::Issue>& issues);

// QueryError with the compact JSON as its text, `code`, `error` (the JSON as a dict) and
// `message` (the English message). Always returns null.
PyObject* raise_query_error(const tarvix::sql::QueryError& error);

// QueryError("bad query: ...") for JSON that is not a query: code `bad_query`, error
// {"code": "bad_query", "message": ...}. Always returns null.
PyObject* raise_bad_query(const tarvix::ReadError& error);

// JsonSyntaxError(text) for query text that is not strict JSON, on compile_query's door: a
// QueryError with code `bad_query`, error {"code": "bad_query", "message": text} and `message`
// the text, that is also a RuntimeError. Always returns null.
PyObject* raise_json_syntax_error(std::string_view text);

// UnknownDialectError("unknown dialect `name`"), with `name` and `dialects` (every accepted
// name, sorted). Always returns null.
PyObject* raise_unknown_dialect(std::string_view name);

// PlacementError(reason) for a statement that cannot run in one place. Always returns null.
PyObject* raise_placement_error(std::string_view reason);

// The code of raise_bad_query.
inline constexpr std::string_view kBadQueryCode = "bad_query";

}  // namespace tarvix::python
