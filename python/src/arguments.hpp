// What the module's functions and the Project's methods read from their arguments: the project
// at a path, the query (read straight from Python objects where that is exact), the dialect,
// the other typed arguments, and the lock let go while the components work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "convert.hpp"
#include "core/src/check/data_check.hpp"
#include "core/src/load/loader.hpp"
#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"
#include "sql/src/compile/compile.hpp"
#include "sql/src/compile/values.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/plan/dimensions.hpp"
#include "sql/src/plan/metrics.hpp"
#include "sql/src/plan/plan_query.hpp"
#include "sql/src/plan/project_definitions.hpp"
#include "sql/src/plan/reachable.hpp"
#include "sql/src/read/query.hpp"
#include "sql/src/session/query_input.hpp"

namespace tarvix::python {

// Loads the project at `path`; a load error becomes a LoadError (a ValueError) carrying its
// text unchanged.
std::optional<tarvix::Project> load(const std::string& path, tarvix::LoadWatch* watch = nullptr);

// A query argument: its JSON value read straight from the Python objects where that gives what
// json.dumps and the strict reader would, else the text json.dumps writes, for the strict reader
// to read, so that every failure of the text keeps its exception and message.
using QueryArgument = tarvix::sql::QueryInput;

// The query argument: its JSON value read from the Python objects, or the text json.dumps writes.
std::optional<QueryArgument> query_argument(PyObject* query);

// Raises the exception for one failure of the query road: RuntimeError for text that is not
// strict JSON, QueryError "bad query: ..." for JSON that is not a query, and QueryError with
// the compact JSON of a query error (both ValueErrors).
PyObject* raise_generate_failure(const tarvix::sql::GenerateFailure& failure);

// The same on compile_query's door, where text that is not strict JSON is JsonSyntaxError (a
// QueryError with code `bad_query` that is also that RuntimeError), so that callers catch every
// refusal of a query by one type.
PyObject* raise_query_failure(const tarvix::sql::GenerateFailure& failure);

// The dialect a name stands for; UnknownDialectError (a ValueError) when none does. Every entry
// point that takes a dialect's name looks it up here.
std::optional<tarvix::sql::Dialect> dialect_named(const std::string& name);

// The name a query call without a dialect reads as.
std::string default_dialect_name();

// The name a dialect is known by in results: its print name in lower case.
std::string canonical_name(tarvix::sql::Dialect dialect);

// The arguments of a query call, read in the order that decides which error a call with several
// faults raises: the path, the dialect's type, the project, the dialect's name, the query. A
// Project's method has no path and loads nothing.
struct QueryCall {
    std::optional<tarvix::Project> project;  // a function's call only
    tarvix::sql::Dialect dialect;
    QueryArgument query;
};

std::optional<QueryCall> query_call(const char* name, PyObject* args, PyObject* kwargs,
                                    bool with_path);

// The arguments of compile_values after the path, bound and typed; the dialect's name is
// looked up after the project loads, as the query functions do.
struct ValuesArguments {
    std::string dialect_name = "duckdb";
    tarvix::sql::ValuesQuery query;
};

// A count argument: an int from 0 up (bool is not a count).
std::optional<std::uint64_t> count_argument(const char* parameter, PyObject* value);

// Reads dimension, dialect, limit and like from `slots` starting at `first`.
std::optional<ValuesArguments> values_arguments(const std::vector<PyObject*>& slots,
                                                std::size_t first);

// The metrics argument of dimensions(): a list or tuple of str.
std::optional<std::vector<std::string>> metrics_argument(PyObject* value);

// `overrides`: None, or a mapping of relative paths (str) to texts (str, or bytes of UTF-8).
std::optional<tarvix::Overrides> overrides_argument(PyObject* value);

// `data`: None, or a mapping of table names to what an engine says the table holds: a sequence
// of (column name, engine type name) pairs, or a str saying why it could not be described.
std::optional<tarvix::ObservedData> data_argument(PyObject* value);

// A 1-based line or column: a positive int that fits in 32 bits.
std::optional<std::uint32_t> place_argument(const char* name, PyObject* value);

// The `connection` (None or str) and `local` (truth) arguments of the placing methods.
bool place_arguments(PyObject* connection_object, PyObject* local_object,
                     std::optional<std::string>& connection, bool& local_only);

// Lets other threads run Python while the calling thread works without touching the interpreter;
// takes the lock back when it goes, also on the way out of an exception.
class InterpreterLockReleased {
  public:
    InterpreterLockReleased() : saved_(PyEval_SaveThread()) {}
    InterpreterLockReleased(const InterpreterLockReleased&) = delete;
    InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;
    ~InterpreterLockReleased() { PyEval_RestoreThread(saved_); }

  private:
    PyThreadState* saved_;
};

// A function taking keywords, as the method table stores it.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyCFunction with_keywords() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

}  // namespace tarvix::python
