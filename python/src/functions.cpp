// The module's functions: each binds its arguments, loads the project, runs one operation of the
// components and converts its result.
#include "functions.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "binding.hpp"
#include "core/src/base/parallel.hpp"
#include "core/src/check/lint.hpp"
#include "core/src/check/validate.hpp"
#include "core/src/emit/bundle.hpp"
#include "core/src/emit/markdown.hpp"
#include "core/src/emit/model_json.hpp"
#include "core/src/emit/outline.hpp"
#include "core/src/emit/schema.hpp"
#include "core/src/load/loader.hpp"
#include "core/src/model/column_type.hpp"
#include "core/src/report/issue.hpp"
#include "errors.hpp"
#include "results.hpp"
#include "sql/src/check/check.hpp"
#include "sql/src/compile/compile.hpp"
#include "sql/src/compile/values.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/expr/printer.hpp"
#include "sql/src/plan/dimensions.hpp"
#include "sql/src/plan/metrics.hpp"
#include "sql/src/plan/plan_query.hpp"
#include "sql/src/plan/project_definitions.hpp"
#include "sql/src/plan/reachable.hpp"
#include "sql/src/read/query.hpp"

namespace tarvix::python {
namespace {

// A project is freed on a thread of its own (tarvix::FreedAside) while the calling thread
// builds the result from what it has taken out of it; the thread is joined before the call ends.
using tarvix::FreedAside;

// Python values by number, each a reference held until it is taken or this goes.
class HeldValues {
  public:
    HeldValues() = default;
    // Copying is deleted because each held pointer is an owned reference; a copy would release
    // each one twice.
    HeldValues(const HeldValues&) = delete;
    HeldValues& operator=(const HeldValues&) = delete;
    ~HeldValues() {
        // Py_DecRef accepts null, so slots never filled or already taken cost nothing here.
        for (PyObject* value : values_) Py_DecRef(value);
    }
    // Holds `value` (a reference handed over; null is nothing) as number `number`.
    void put(std::size_t number, PyObject* value) {
        // Growing fills new slots with null: put(3, v) on an empty holder makes four slots, 0 to 2
        // null.
        if (number >= values_.size()) values_.resize(number + 1, nullptr);
        // A value already held at that number is released before being replaced, so putting twice
        // at one number keeps only the second.
        Py_DecRef(values_[number]);
        values_[number] = value;
    }
    // The value held as `number` (the reference goes with it), or null.
    PyObject* take(std::size_t number) {
        // A number never put gives null instead of failing, leaving the caller nothing to release.
        if (number >= values_.size()) return nullptr;
        PyObject* value = values_[number];
        // Clearing the slot hands ownership to the caller, so the destructor will not release it
        // again.
        values_[number] = nullptr;
        return value;
    }

  private:
    std::vector<PyObject*> values_;
};

constexpr std::array<const char*, 3> kGenerateSqlParameters{"path", "query", "dialect"};

PyObject* validate(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto path = path_argument("validate", args, kwargs);
        // Each step returns null on failure and that null is returned unchanged, so nothing after
        // a failed step runs.
        if (!path) return nullptr;
        auto project = load(*path);
        if (!project) return nullptr;
        const auto issues = tarvix::validate(*project);
        // The issues are computed before the project is moved away; freeing the project then
        // overlaps building the Python list.
        FreedAside aside(std::move(*project));
        return issues_to_py(issues);
    });
}

PyObject* lint(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto path = path_argument("lint", args, kwargs);
        if (!path) return nullptr;
        auto project = load(*path);
        if (!project) return nullptr;
        const auto issues = tarvix::lint(*project);
        // Same order as validate: lint runs over the project before it is moved into FreedAside.
        FreedAside aside(std::move(*project));
        return issues_to_py(issues);
    });
}

PyObject* compile_bundle(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto path = path_argument("compile_bundle", args, kwargs);
        if (!path) return nullptr;
        // Each model's value is built while the other threads read the rest of the files, so
        // that building the result overlaps reading; the values are used only if the project
        // loads and validates. Table by table into Python objects: the bundle never exists
        // whole as a JSON tree.
        PyBuilder builder;
        HeldValues read;  // by read index
        tarvix::LoadWatch watch;
        // Called during load with each model's read index; its value is built apart from the
        // result and held until the project's model order is known.
        watch.model_read = [&](std::size_t index, const tarvix::Model& model) {
            read.put(index, builder.apart(
                                [&](tarvix::JsonSink& sink) { tarvix::write_json(sink, model); }));
        };
        auto project = load(*path, &watch);
        // On a failed load or validation the early return lets `read` release every value built so
        // far.
        if (!project) return nullptr;
        // The index is built only after a successful load and serves both validation and compiling
        // the bundle.
        const tarvix::ProjectIndex index(*project);
        if (!validates(*project, index)) return nullptr;
        // read_order maps a model's position in the project to the index it was read at: with
        // read_order {1, 0}, model 0 takes the value put at 1. A slot never filled gives offer a
        // null.
        for (std::size_t at = 0; at < project->models.size(); ++at) {
            builder.offer(&project->models[at].model, read.take(watch.read_order[at]));
        }
        // Every prebuilt model value is offered before the bundle is written into the builder.
        const tarvix::Bundle bundle = tarvix::compile_bundle(*project, index);
        tarvix::write_json(builder, bundle);
        // finish is handed a lambda producing the bundle's full JSON tree; that tree is built only
        // if finish calls it.
        return builder.finish([&] { return tarvix::to_json(bundle); });
    });
}

PyObject* generate_sql(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // query_call yields the loaded project, the query and the dialect together; an empty
        // result means it failed and null is returned.
        const auto call = query_call("generate_sql", args, kwargs, true);
        if (!call) return nullptr;
        const tarvix::ProjectIndex index(*call->project);
        // Default PlanOptions and no definitions keep generate_sql to the narrower query form;
        // compile_query passes extended options and the project's metric definitions.
        const auto compiled = tarvix::sql::compile_input(*call->project, index, call->query,
                                                         call->dialect, tarvix::sql::PlanOptions{});
        // Failures go through raise_generate_failure, where compile_query uses raise_query_failure
        // for the same error type.
        if (!compiled) return raise_generate_failure(compiled.error());
        // On success only the SQL text is returned, as a str.
        return str_from(compiled->sql);
    });
}

PyObject* compile_query(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto call = query_call("compile_query", args, kwargs, true);
        if (!call) return nullptr;
        // The definitions are read from the project's root and kept alive in this scope, since
        // compile_input receives them by pointer.
        const auto definitions = tarvix::sql::load_project_definitions(call->project->root);
        const tarvix::ProjectIndex index(*call->project);
        const auto compiled =
            tarvix::sql::compile_input(*call->project, index, call->query, call->dialect,
                                       tarvix::sql::PlanOptions::extended(), &definitions);
        if (!compiled) return raise_query_failure(compiled.error());
        // The dialect is passed along so the dict can give its canonical name.
        return compiled_to_py(*compiled, call->dialect);
    });
}

constexpr std::array<const char*, 2> kDimensionsParameters{"path", "metrics"};

PyObject* dimensions(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // The trailing 2 agrees with the docstrings: it is how many leading parameters a call must
        // give; later slots are null when omitted.
        auto slots = bind({"dimensions", kDimensionsParameters, 2}, args, kwargs);
        // (*slots)[n] holds the argument bound to the nth parameter name, whether given by
        // position or keyword.
        if (!slots) return nullptr;
        auto path = text_argument("path", (*slots)[0]);
        if (!path) return nullptr;
        // The metrics argument is checked before any project is loaded, so a malformed argument
        // fails without reading files.
        auto metrics = metrics_argument((*slots)[1]);
        if (!metrics) return nullptr;
        auto project = load(*path);
        if (!project) return nullptr;
        const tarvix::ProjectIndex index(*project);
        // No dialect is taken, so reachability is worked out for kDefaultDialect.
        const auto columns = tarvix::sql::reachable_dimensions(*project, index, *metrics,
                                                               tarvix::sql::kDefaultDialect);
        // Errors in the metrics raise QueryError, as compile_query raises them.
        if (!columns) return raise_query_error(columns.error());
        return reachable_to_py(*columns);
    });
}

constexpr std::array<const char*, 2> kTableMarkdownParameters{"path", "table"};

PyObject* table_markdown(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"table_markdown", kTableMarkdownParameters, 2}, args, kwargs);
        if (!slots) return nullptr;
        auto path = text_argument("path", (*slots)[0]);
        if (!path) return nullptr;
        auto table = text_argument("table", (*slots)[1]);
        if (!table) return nullptr;
        // Both text arguments are read before loading, so a wrong argument type fails without
        // touching the files.
        auto project = load(*path);
        if (!project) return nullptr;
        const tarvix::ProjectIndex index(*project);
        return table_section_to_py(table_section(*project, index, *table));
    });
}

constexpr std::array<const char*, 5> kCompileValuesParameters{"path", "dimension", "dialect",
                                                              "limit", "like"};

PyObject* compile_values(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // Only path and dimension are required; dialect, limit and like may be null and are left
        // to values_arguments.
        auto slots = bind({"compile_values", kCompileValuesParameters, 2}, args, kwargs);
        if (!slots) return nullptr;
        auto path = text_argument("path", (*slots)[0]);
        if (!path) return nullptr;
        // values_arguments reads from slot 1 on: the dimension and the three optional slots.
        auto arguments = values_arguments(*slots, 1);
        if (!arguments) return nullptr;
        auto project = load(*path);
        if (!project) return nullptr;
        // The dialect name is resolved only after the project loads, so a load error is raised
        // ahead of an unknown dialect.
        const auto dialect = dialect_named(arguments->dialect_name);
        if (!dialect) return nullptr;
        const tarvix::ProjectIndex index(*project);
        const auto compiled =
            tarvix::sql::compile_values(*project, index, arguments->query, *dialect);
        // Errors raise QueryError directly, not through raise_query_failure as in compile_query.
        if (!compiled) return raise_query_error(compiled.error());
        return compiled_to_py(*compiled, *dialect);
    });
}

PyObject* metrics(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto path = path_argument("metrics", args, kwargs);
        if (!path) return nullptr;
        auto project = load(*path);
        if (!project) return nullptr;
        const tarvix::ProjectIndex index(*project);
        return metrics_to_py(*project, index);
    });
}

PyObject* definitions(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto path = path_argument("definitions", args, kwargs);
        if (!path) return nullptr;
        auto project = load(*path);
        if (!project) return nullptr;
        return definitions_to_py(project->root);
    });
}

constexpr std::array<const char*, 2> kSqlLiteralParameters{"text", "dialect"};

// Not in `__all__`: `sql_literal(text, dialect)`, `text` as a string literal the dialect reads
// back unchanged.
PyObject* sql_literal(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"sql_literal", kSqlLiteralParameters, 2}, args, kwargs);
        if (!slots) return nullptr;
        auto text = text_argument("text", (*slots)[0]);
        if (!text) return nullptr;
        auto name = text_argument("dialect", (*slots)[1]);
        if (!name) return nullptr;
        // Per the docstring, an unknown name raises UnknownDialectError here and the empty result
        // returns null.
        const auto dialect = dialect_named(*name);
        if (!dialect) return nullptr;
        std::string literal;
        // append_string_literal appends to `literal`, which starts empty, so the result is the
        // literal alone.
        tarvix::sql::append_string_literal(literal, *text, *dialect);
        return str_from(literal);
    });
}

constexpr std::array<const char*, 1> kDialectNameParameters{"name"};

// Not in `__all__`: `dialect_name(name)`, the name results give the dialect `name` stands for.
PyObject* dialect_name(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"dialect_name", kDialectNameParameters, 1}, args, kwargs);
        if (!slots) return nullptr;
        auto name = text_argument("name", (*slots)[0]);
        if (!name) return nullptr;
        const auto dialect = dialect_named(*name);
        if (!dialect) return nullptr;
        // canonical_name maps any accepted name to the one results use; the docstring's example
        // maps `spark` to `databricks`.
        return str_from(canonical_name(*dialect));
    });
}

constexpr std::array<const char*, 1> kTakesGrainParameters{"type"};

PyObject* takes_grain(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"takes_grain", kTakesGrainParameters, 1}, args, kwargs);
        if (!slots) return nullptr;
        auto type = text_argument("type", (*slots)[0]);
        if (!type) return nullptr;
        // is_time_type decides from the declared type text alone; no project is loaded.
        return PyBool_FromLong(tarvix::is_time_type(*type) ? 1 : 0);
    });
}

// METH_NOARGS passes null as the second parameter, so it is unused.
PyObject* model_json_schema(PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { return json_to_py(tarvix::model_json_schema()); });
}

PyObject* query_json_schema(PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { return json_to_py(tarvix::sql::query_json_schema()); });
}

PyObject* definitions_json_schema(PyObject*, PyObject*) {
    return guarded(
        [&]() -> PyObject* { return json_to_py(tarvix::sql::definitions_json_schema()); });
}

PyObject* context_markdown(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto path = path_argument("context_markdown", args, kwargs);
        if (!path) return nullptr;
        auto project = load(*path);
        if (!project) return nullptr;
        std::string markdown;
        {
            // The index lives in this inner scope so it is destroyed before the project it was
            // built over is moved into FreedAside.
            const tarvix::ProjectIndex index(*project);
            if (!validates(*project, index)) return nullptr;
            // The markdown is taken out as a string, so nothing of the project is needed once the
            // scope ends.
            markdown = tarvix::context_markdown(*project, index);
        }
        FreedAside aside(std::move(*project));
        return str_from(markdown);
    });
}

// Not part of the interface: `_json_text(name, path)` is the compact JSON text that the result
// of function `name` on the project at `path` is built from, so that tests can hold the Python
// objects against `json.loads` of it.
constexpr std::array<const char*, 2> kJsonTextParameters{"name", "path"};

PyObject* json_text(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"_json_text", kJsonTextParameters, 1}, args, kwargs);
        if (!slots) return nullptr;
        const auto name = text_argument("name", (*slots)[0]);
        if (!name) return nullptr;
        std::optional<std::string> path;
        // Path is optional here because model_json_schema needs no project; the other names need
        // one.
        if ((*slots)[1] != nullptr) {
            path = text_argument("path", (*slots)[1]);
            if (!path) return nullptr;
        }
        const std::string_view function = *name;
        nlohmann::json value;
        if (function == "model_json_schema") {
            value = tarvix::model_json_schema();
        } else if (path && (function == "validate" || function == "lint")) {
            auto project = load(*path);
            if (!project) return nullptr;
            value = tarvix::issues_to_json(function == "validate" ? tarvix::validate(*project)
                                                                  : tarvix::lint(*project));
        } else if (path && function == "compile_bundle") {
            auto project = load(*path);
            if (!project) return nullptr;
            const tarvix::ProjectIndex index(*project);
            // A project that does not validate returns null here, as in compile_bundle.
            if (!validates(*project, index)) return nullptr;
            value = tarvix::to_json(tarvix::compile_bundle(*project, index));
        } else {
            // Any other name, and validate, lint or compile_bundle without a path, lands here:
            // _json_text("lint") alone raises ValueError "no JSON result for `lint`".
            return raise(PyExc_ValueError, "no JSON result for `" + std::string(function) + "`");
        }
        // dump() with no indent gives the compact text that tests compare against json.loads.
        return str_from(value.dump());
    });
}

constexpr std::array<const char*, 3> kCheckParameters{"path", "overrides", "data"};

// Not in `__all__`: `check(path, overrides=None, data=None)`, every finding with its place and
// rule.
PyObject* check(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // Only path is required; overrides and data may be omitted.
        auto slots = bind({"check", kCheckParameters, 1}, args, kwargs);
        if (!slots) return nullptr;
        auto path = text_argument("path", (*slots)[0]);
        if (!path) return nullptr;
        // The optional slots go to check_findings as they are, null when omitted.
        return check_findings(*path, (*slots)[1], (*slots)[2]);
    });
}

constexpr std::array<const char*, 2> kOutlineParameters{"path", "overrides"};

// Not in `__all__`: `outline(path, overrides=None)`, where each declared name stands.
PyObject* outline(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"outline", kOutlineParameters, 1}, args, kwargs);
        if (!slots) return nullptr;
        auto path = text_argument("path", (*slots)[0]);
        if (!path) return nullptr;
        // Overrides are converted before the interpreter lock is released, since reading a Python
        // argument needs the lock.
        auto overrides = overrides_argument((*slots)[1]);
        if (!overrides) return nullptr;
        // The optional lets the expected be built inside the inner scope and used after it.
        std::optional<std::expected<tarvix::CheckLoad, tarvix::LoadError>> loaded;
        {
            // The lock is released only while files load; the result becomes Python objects after
            // the scope ends and the lock is held again, which the Python API requires.
            const InterpreterLockReleased released;
            loaded.emplace(tarvix::load_for_check(*path, *overrides));
        }
        // A load failure raises LoadError carrying the load error's message.
        if (!*loaded) return raise_load_error((*loaded).error().message);
        return json_to_py(tarvix::outline_to_json(**loaded));
    });
}

constexpr std::array<const char*, 3> kKeyPathParameters{"text", "line", "column"};

// Not in `__all__`: `key_path_at(text, line, column)`, the key path at a place of a YAML text.
PyObject* key_path_at(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"key_path_at", kKeyPathParameters, 3}, args, kwargs);
        if (!slots) return nullptr;
        auto text = text_argument("text", (*slots)[0]);
        if (!text) return nullptr;
        // Line and column are both required; the docstring takes them as 1-based places in the
        // text.
        const auto line = place_argument("line", (*slots)[1]);
        if (!line) return nullptr;
        const auto column = place_argument("column", (*slots)[2]);
        if (!column) return nullptr;
        // key_path_at parses the given text itself; no project or file is read.
        return json_to_py(tarvix::key_path_at(*text, *line, *column));
    });
}

// The functions of `__all__` first, in its order, then the others.
ModuleFunction g_functions[] = {
    {{"validate", with_keywords<validate>(), METH_VARARGS | METH_KEYWORDS,
      "validate(path)\n--\n\nValidate a project. Returns a list of {file, message} dicts; empty = "
      "valid."},
     true},
    {{"lint", with_keywords<lint>(), METH_VARARGS | METH_KEYWORDS,
      "lint(path)\n--\n\nLint a project. Returns a list of {file, message} warning dicts."},
     true},
    {{"compile_bundle", with_keywords<compile_bundle>(), METH_VARARGS | METH_KEYWORDS,
      "compile_bundle(path)\n--\n\nCompile a project into a context bundle, returned as a dict."},
     true},
    {{"generate_sql", with_keywords<generate_sql>(), METH_VARARGS | METH_KEYWORDS,
      "generate_sql(path, query, dialect=\"duckdb\")\n--\n\n"
      "Generate SQL for a semantic query.\n"
      "\n"
      "`query` is a dict: {\"metrics\": [...], \"dimensions\": [...], \"filters\":\n"
      "[...], \"grain\": \"day\", \"limit\": 100}. Raises ValueError whose message is\n"
      "a JSON object with a `code` field agents can branch on."},
     true},
    {{"model_json_schema", model_json_schema, METH_NOARGS,
      "model_json_schema()\n--\n\nJSON Schema for model files, as a dict."},
     true},
    {{"context_markdown", with_keywords<context_markdown>(), METH_VARARGS | METH_KEYWORDS,
      "context_markdown(path)\n--\n\nRender the project as agent-ready markdown."},
     true},
    {"_json_text", with_keywords<json_text>(), METH_VARARGS | METH_KEYWORDS,
     "_json_text(name, path=None)\n--\n\nThe compact JSON text a result is "
     "built from, for tests.",
     false},
    {"check", with_keywords<check>(), METH_VARARGS | METH_KEYWORDS,
     "check(path, overrides=None, data=None)\n--\n\nEvery finding about a project, each a dict "
     "with "
     "file, line,\n"
     "column, end_line, end_column, rule, severity and message, sorted by file and place.\n"
     "`overrides` maps relative paths to texts used instead of the files on disk. `data` maps\n"
     "table names to what an engine says each holds ((column, engine type) pairs, or a str\n"
     "saying why it could not be described); the declared columns are compared with it.",
     false},
    {"outline", with_keywords<outline>(), METH_VARARGS | METH_KEYWORDS,
     "outline(path, overrides=None)\n--\n\nWhere each declared name of a project stands, for "
     "editors:\n"
     "{\"models\": [{file, table, description, at, columns, metrics, relationships}]}, each\n"
     "column and metric with its name's span `at` (line, column, end_line, end_column; 1-based),\n"
     "each relationship with its `to` and that value's span. Files that do not read are left out.",
     false},
    {"key_path_at", with_keywords<key_path_at>(), METH_VARARGS | METH_KEYWORDS,
     "key_path_at(text, line, column)\n--\n\nThe key path (keys as str, item places as int) of "
     "the\n"
     "innermost entry whose key or value holds the 1-based place in the YAML `text`; None when "
     "the\n"
     "text does not parse.",
     false},
    {"compile_query", with_keywords<compile_query>(), METH_VARARGS | METH_KEYWORDS,
     "compile_query(path, query, dialect=\"duckdb\")\n--\n\n"
     "Compile a semantic query into a dict: `sql`, `dialect` (its canonical name),\n"
     "`columns` (the output columns in order: name, kind, table, column or metric,\n"
     "grain, type) and `tables` (every table read, with how its source is named).\n"
     "Beyond generate_sql it answers metrics of several tables, `table.metric`\n"
     "names, checked filters on any table, `time_range` and synonyms. Raises\n"
     "QueryError (a ValueError) whose message is generate_sql's.",
     false},
    {"compile_values", with_keywords<compile_values>(), METH_VARARGS | METH_KEYWORDS,
     "compile_values(path, dimension, dialect=\"duckdb\", limit=100, like=None)\n--\n\n"
     "Compile the question \"which values does this dimension take?\" into a dict shaped as\n"
     "compile_query's: one SELECT over the dimension's own table giving each distinct value\n"
     "(the column's name) and its row count (`count`), most frequent first, ties by value,\n"
     "at most `limit` rows; with `like`, only values matching that LIKE pattern. The dimension\n"
     "is named as in compile_query. Raises QueryError (a ValueError).",
     false},
    {"dimensions", with_keywords<dimensions>(), METH_VARARGS | METH_KEYWORDS,
     "dimensions(path, metrics)\n--\n\n"
     "The dimensions a compile_query query with these metrics can use: every column of\n"
     "every table reached from the metrics' tables without fan-out (and across it for\n"
     "metrics whose aggregates ignore duplicated rows), reachable from every one of\n"
     "them. A list of {name (\"table.column\"), table, column, type, description,\n"
     "synonyms, time} dicts. Raises QueryError as compile_query does for the metrics.",
     false},
    {"table_markdown", with_keywords<table_markdown>(), METH_VARARGS | METH_KEYWORDS,
     "table_markdown(path, table)\n--\n\n"
     "The Markdown section of one table exactly as context_markdown writes it. Raises\n"
     "QueryError `unknown_table` with suggestions for a table the project does not have.",
     false},
    {"metrics", with_keywords<metrics>(), METH_VARARGS | METH_KEYWORDS,
     "metrics(path)\n--\n\n"
     "Every metric of a project that validates, by table then as declared: a list of {name,\n"
     "table, description, grains, filters, deprecated} dicts, `grains` being the grains a\n"
     "query of the metric may ask for (its valid grains, every grain when it declares none,\n"
     "and none without a time dimension). Raises ValidationError as compile_bundle does.",
     false},
    {"definitions", with_keywords<definitions>(), METH_VARARGS | METH_KEYWORDS,
     "definitions(path)\n--\n\n"
     "The metric definitions of the project's metrics.yml, in the order written: a list of\n"
     "{name, description, definition, file, line, column, broken} dicts, `definition` holding\n"
     "its members (expr, fill_nulls_with, ...), line and column where its name stands, and\n"
     "`broken` None or why a query cannot name it. compile_query reads these names as\n"
     "metrics. Raises LoadError when the file does not read.",
     false},
    {"sql_literal", with_keywords<sql_literal>(), METH_VARARGS | METH_KEYWORDS,
     "sql_literal(text, dialect)\n--\n\n"
     "`text` as a string literal that the dialect reads back unchanged. Raises\n"
     "UnknownDialectError (a ValueError) for a dialect it does not know.",
     false},
    {"dialect_name", with_keywords<dialect_name>(), METH_VARARGS | METH_KEYWORDS,
     "dialect_name(name)\n--\n\n"
     "The name results give the dialect `name` stands for (`spark` is `databricks`). Raises\n"
     "UnknownDialectError (a ValueError) for a name it does not know.",
     false},
    {"query_json_schema", query_json_schema, METH_NOARGS,
     "query_json_schema()\n--\n\n"
     "JSON Schema of the query compile_query reads, as a dict: every member with its type\n"
     "and a one-line description. Tools publish their query arguments from it.",
     false},
    {"definitions_json_schema", definitions_json_schema, METH_NOARGS,
     "definitions_json_schema()\n--\n\n"
     "JSON Schema of the project's metrics.yml, as a dict: each definition with the members a\n"
     "query's `define` takes and a description.",
     false},
    {"takes_grain", with_keywords<takes_grain>(), METH_VARARGS | METH_KEYWORDS,
     "takes_grain(type)\n--\n\n"
     "Whether a column of this declared type is a date or timestamp, which compile_query takes\n"
     "as a dimension `table.column:grain`.",
     false},
};

}  // namespace

// The span views the static array, so it stays valid for the module's life; the bool of each entry
// is true for exactly the first six, the functions the array's comment puts in `__all__`.
std::span<ModuleFunction> module_functions() {
    return g_functions;
}

}  // namespace tarvix::python
