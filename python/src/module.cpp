// The `tarvix` extension module: its functions, their table and docstrings, and the module's
// initialisation. Each function binds its arguments (binding.hpp), loads the project, runs one
// operation of the components and converts its result (convert.hpp).
#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "binding.hpp"
#include "convert.hpp"
#include "core/src/bundle.hpp"
#include "core/src/column_type.hpp"
#include "core/src/issue.hpp"
#include "core/src/lint.hpp"
#include "core/src/loader.hpp"
#include "core/src/markdown.hpp"
#include "core/src/model_json.hpp"
#include "core/src/outline.hpp"
#include "core/src/parallel.hpp"
#include "core/src/schema.hpp"
#include "core/src/validate.hpp"
#include "core/src/warm_project.hpp"
#include "errors.hpp"
#include "sql/src/check/check.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/expr/printer.hpp"
#include "sql/src/place/place.hpp"
#include "sql/src/plan/query.hpp"
#include "sql/src/plan/resolve.hpp"
#include "sql/src/render/statement.hpp"
#include "sql/src/render/values.hpp"

using namespace tarvix::python;

namespace {

// Loads the project at `path`; a load error becomes a LoadError (a ValueError) carrying its
// text unchanged.
std::optional<tarvix::Project> load(const std::string& path, tarvix::LoadWatch* watch = nullptr) {
    auto project = tarvix::load(path, watch);
    if (!project) {
        raise_load_error(project.error().message);
        return std::nullopt;
    }
    return std::move(*project);
}

// A project is freed on a thread of its own (tarvix::FreedAside) while the calling thread
// builds the result from what it has taken out of it; the thread is joined before the call ends.
using tarvix::FreedAside;

// Python values by number, each a reference held until it is taken or this goes.
class HeldValues {
  public:
    HeldValues() = default;
    HeldValues(const HeldValues&) = delete;
    HeldValues& operator=(const HeldValues&) = delete;
    ~HeldValues() {
        for (PyObject* value : values_) Py_DecRef(value);
    }
    // Holds `value` (a reference handed over; null is nothing) as number `number`.
    void put(std::size_t number, PyObject* value) {
        if (number >= values_.size()) values_.resize(number + 1, nullptr);
        Py_DecRef(values_[number]);
        values_[number] = value;
    }
    // The value held as `number` (the reference goes with it), or null.
    PyObject* take(std::size_t number) {
        if (number >= values_.size()) return nullptr;
        PyObject* value = values_[number];
        values_[number] = nullptr;
        return value;
    }

  private:
    std::vector<PyObject*> values_;
};

// Whether the project validates; when it does not, the validation error is raised.
bool validates(const tarvix::Project& project, const tarvix::ProjectIndex& index) {
    const auto issues = tarvix::validate(project, index);
    if (issues.empty()) return true;
    raise_validation_error(issues);
    return false;
}

// The issues as a list of {file, message} dicts.
PyObject* issues_to_py(const std::vector<tarvix::Issue>& issues) {
    PyBuilder builder;
    tarvix::write_json(builder, issues);
    return builder.finish([&] { return tarvix::issues_to_json(issues); });
}

constexpr std::array<const char*, 3> kGenerateSqlParameters{"path", "query", "dialect"};

PyObject* validate(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto path = path_argument("validate", args, kwargs);
        if (!path) return nullptr;
        auto project = load(*path);
        if (!project) return nullptr;
        const auto issues = tarvix::validate(*project);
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
        watch.model_read = [&](std::size_t index, const tarvix::Model& model) {
            read.put(index, builder.apart(
                                [&](tarvix::JsonSink& sink) { tarvix::write_json(sink, model); }));
        };
        auto project = load(*path, &watch);
        if (!project) return nullptr;
        const tarvix::ProjectIndex index(*project);
        if (!validates(*project, index)) return nullptr;
        for (std::size_t at = 0; at < project->models.size(); ++at) {
            builder.offer(&project->models[at].model, read.take(watch.read_order[at]));
        }
        const tarvix::Bundle bundle = tarvix::compile_bundle(*project, index);
        tarvix::write_json(builder, bundle);
        return builder.finish([&] { return tarvix::to_json(bundle); });
    });
}

// Writes `query` as JSON text with the interpreter's own json.dumps and its defaults.
std::optional<std::string> dumps(PyObject* query) {
    Ref json_module(PyImport_ImportModule("json"));
    if (!json_module) return std::nullopt;
    Ref function(PyObject_GetAttrString(json_module.get(), "dumps"));
    if (!function) return std::nullopt;
    Ref text(PyObject_CallFunctionObjArgs(function.get(), query, nullptr));
    if (!text) return std::nullopt;
    Ref utf8(PyUnicode_AsUTF8String(text.get()));
    if (!utf8) return std::nullopt;
    return std::string(PyBytes_AsString(utf8.get()),
                       static_cast<std::size_t>(PyBytes_Size(utf8.get())));
}

// Arrays and objects nested deeper than this take the text road, which refuses the deepest.
constexpr std::size_t kDirectDepth = 100;

// Sets `out` to the JSON value that json.dumps and then the strict reader give for `object`, read
// straight from it (the mirror of PyBuilder), and returns true; false, with no Python error
// set, for anything whose text only that road answers exactly: a dict key that is not a str,
// an int beyond 64 bits, a float that is not finite, a str that is not UTF-8, a subclass of
// dict, list or tuple, another type, or nesting past kDirectDepth.
bool direct_value(PyObject* object, nlohmann::json& out, std::size_t depth) {
    if (depth > kDirectDepth) return false;
    if (object == Py_None) {
        out = nullptr;
        return true;
    }
    if (PyBool_Check(object) != 0) {
        out = object == Py_True;
        return true;
    }
    if (PyLong_Check(object) != 0) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow == 0 && !(value == -1 && PyErr_Occurred() != nullptr)) {
            // Non-negative numbers read as unsigned, as the reader reads them.
            if (value < 0) {
                out = static_cast<std::int64_t>(value);
            } else {
                out = static_cast<std::uint64_t>(value);
            }
            return true;
        }
        if (overflow > 0) {
            const unsigned long long value = PyLong_AsUnsignedLongLong(object);
            if (!(value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr)) {
                out = static_cast<std::uint64_t>(value);
                return true;
            }
        }
        PyErr_Clear();
        return false;
    }
    if (PyFloat_Check(object) != 0) {
        const double value = PyFloat_AsDouble(object);
        if (!std::isfinite(value)) return false;
        out = value;
        return true;
    }
    if (PyUnicode_Check(object) != 0) {
        Ref utf8(PyUnicode_AsUTF8String(object));
        if (!utf8) {
            PyErr_Clear();
            return false;
        }
        out = std::string(PyBytes_AsString(utf8.get()),
                          static_cast<std::size_t>(PyBytes_Size(utf8.get())));
        return true;
    }
    const bool list = Py_IS_TYPE(object, &PyList_Type) != 0;
    if (list || Py_IS_TYPE(object, &PyTuple_Type) != 0) {
        const Py_ssize_t size = list ? PyList_Size(object) : PyTuple_Size(object);
        out = nlohmann::json::array();
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* item = list ? PyList_GetItem(object, i) : PyTuple_GetItem(object, i);
            nlohmann::json value;
            if (item == nullptr || !direct_value(item, value, depth + 1)) return false;
            out.push_back(std::move(value));
        }
        return true;
    }
    if (Py_IS_TYPE(object, &PyDict_Type) != 0) {
        out = nlohmann::json::object();
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        Py_ssize_t at = 0;
        while (PyDict_Next(object, &at, &key, &item) != 0) {
            nlohmann::json name;
            nlohmann::json value;
            if (PyUnicode_Check(key) == 0 || !direct_value(key, name, depth + 1) ||
                !direct_value(item, value, depth + 1)) {
                return false;
            }
            out[name.get_ref<const std::string&>()] = std::move(value);
        }
        return true;
    }
    return false;
}

// A query argument: its JSON value read straight from the Python objects where that gives what
// json.dumps and the strict reader would, else the text json.dumps writes, read by that reader, so
// that every failure of the text keeps its exception and message.
struct QueryArgument {
    std::optional<nlohmann::json> value;
    std::string text;
};

std::optional<QueryArgument> query_argument(PyObject* query) {
    QueryArgument out;
    nlohmann::json value;
    if (direct_value(query, value, 0)) {
        out.value = std::move(value);
        return out;
    }
    auto text = dumps(query);
    if (!text) return std::nullopt;
    out.text = std::move(*text);
    return out;
}

std::expected<tarvix::sql::Compiled, tarvix::sql::GenerateFailure> compile_argument(
    const tarvix::Project& project, const tarvix::ProjectIndex& index, const QueryArgument& query,
    tarvix::sql::Dialect dialect, const tarvix::sql::PlanOptions& options) {
    if (query.value) {
        return tarvix::sql::compile_from_value(project, index, *query.value, dialect, options);
    }
    return tarvix::sql::compile_from_json(project, index, query.text, dialect, options);
}

// Raises the exception for one failure of the query road: RuntimeError for text that is not
// strict JSON, QueryError "bad query: ..." for JSON that is not a query, and QueryError with
// the compact JSON of a query error (both ValueErrors).
PyObject* raise_generate_failure(const tarvix::sql::GenerateFailure& failure) {
    if (const auto* syntax = std::get_if<tarvix::sql::JsonSyntaxError>(&failure)) {
        return raise(PyExc_RuntimeError, syntax->display());
    }
    if (const auto* reading = std::get_if<tarvix::ReadError>(&failure)) {
        return raise_bad_query(*reading);
    }
    return raise_query_error(std::get<tarvix::sql::QueryError>(failure));
}

// The dialect a name stands for; UnknownDialectError (a ValueError) when none does. Every entry
// point that takes a dialect's name looks it up here.
std::optional<tarvix::sql::Dialect> dialect_named(const std::string& name) {
    const auto dialect = tarvix::sql::dialect_from_str_loose(name);
    if (!dialect) raise_unknown_dialect(name);
    return dialect;
}

// The name a query call without a dialect reads as.
std::string default_dialect_name() {
    return std::string(tarvix::sql::dialect_info(tarvix::sql::kDefaultDialect).names[0]);
}

// The arguments of a query function, taken in the order that decides which error a call with
// several faults raises: the path, the dialect's type, the project, the dialect's name, the query.
struct QueryCall {
    tarvix::Project project;
    tarvix::sql::Dialect dialect;
    QueryArgument query;
};

std::optional<QueryCall> query_call(const char* name, PyObject* args, PyObject* kwargs) {
    auto slots = bind({name, kGenerateSqlParameters, 2}, args, kwargs);
    if (!slots) return std::nullopt;
    auto path = text_argument("path", (*slots)[0]);
    if (!path) return std::nullopt;
    std::optional<std::string> dialect_name = default_dialect_name();
    if ((*slots)[2] != nullptr) dialect_name = text_argument("dialect", (*slots)[2]);
    if (!dialect_name) return std::nullopt;
    auto project = load(*path);
    if (!project) return std::nullopt;
    const auto dialect = dialect_named(*dialect_name);
    if (!dialect) return std::nullopt;
    auto query = query_argument((*slots)[1]);
    if (!query) return std::nullopt;
    return QueryCall{std::move(*project), *dialect, std::move(*query)};
}

PyObject* generate_sql(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto call = query_call("generate_sql", args, kwargs);
        if (!call) return nullptr;
        const tarvix::ProjectIndex index(call->project);
        const auto compiled = compile_argument(call->project, index, call->query, call->dialect,
                                               tarvix::sql::PlanOptions{});
        if (!compiled) return raise_generate_failure(compiled.error());
        return str_from(compiled->sql);
    });
}

// The name a dialect is known by in results: its print name in lower case.
std::string canonical_name(tarvix::sql::Dialect dialect) {
    std::string name(tarvix::sql::dialect_info(dialect).print_name);
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

constexpr std::array<std::string_view, 4> kColumnKinds{"time_bucket", "dimension", "metric",
                                                       "count"};

// The result of compile_query as JSON, handed to a sink: the statement, the dialect, the output
// columns and the tables read (members in the sink's order).
void write_compiled(tarvix::JsonSink& out, const tarvix::sql::Compiled& compiled,
                    tarvix::sql::Dialect dialect) {
    const auto text = [&](std::string_view key, std::string_view value) {
        out.key(key);
        out.string(value);
    };
    const auto optional = [&](std::string_view key, std::optional<std::string_view> value) {
        out.key(key);
        if (value) {
            out.string(*value);
        } else {
            out.null();
        }
    };
    const auto nonempty = [](std::string_view value) {
        return value.empty() ? std::nullopt : std::optional<std::string_view>(value);
    };
    const auto given = [](const std::optional<std::string>& value) {
        return value ? std::optional<std::string_view>(*value) : std::nullopt;
    };
    out.begin_object();
    out.key("columns");
    out.begin_array();
    for (const auto& column : compiled.columns) {
        out.begin_object();
        optional("column", nonempty(column.column));
        optional("grain", column.grain
                              ? std::optional<std::string_view>(tarvix::spelling(*column.grain))
                              : std::nullopt);
        text("kind", kColumnKinds[static_cast<std::size_t>(column.kind)]);
        optional("metric", nonempty(column.metric));
        text("name", column.name);
        optional("table", nonempty(column.table));
        optional("type", nonempty(column.type));
        out.end_object();
    }
    out.end_array();
    text("dialect", canonical_name(dialect));
    text("sql", compiled.sql);
    out.key("tables");
    out.begin_array();
    for (const tarvix::Model* model : compiled.tables) {
        const tarvix::Source& source = model->source;
        out.begin_object();
        optional("connection", given(source.connection));
        text("format", tarvix::spelling(source.format));
        optional("location", given(source.location));
        text("name", model->table.name);
        optional("relation", given(source.relation));
        optional("schema", given(source.schema));
        text("sql", tarvix::sql::render_relation(*model, dialect));
        out.end_object();
    }
    out.end_array();
    out.end_object();
}

PyObject* compiled_to_py(const tarvix::sql::Compiled& compiled, tarvix::sql::Dialect dialect) {
    PyBuilder builder;
    write_compiled(builder, compiled, dialect);
    return builder.finish([&] {
        tarvix::JsonTree tree;
        write_compiled(tree, compiled, dialect);
        return tree.take();
    });
}

PyObject* compile_query(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto call = query_call("compile_query", args, kwargs);
        if (!call) return nullptr;
        const tarvix::ProjectIndex index(call->project);
        const auto compiled = compile_argument(call->project, index, call->query, call->dialect,
                                               tarvix::sql::PlanOptions::all());
        if (!compiled) return raise_generate_failure(compiled.error());
        return compiled_to_py(*compiled, call->dialect);
    });
}

// The arguments of compile_values after the path, bound and typed; the dialect's name is
// looked up after the project loads, as the query functions do.
struct ValuesArguments {
    std::string dialect_name = "duckdb";
    tarvix::sql::ValuesQuery query;
};

// A count argument: an int from 0 up (bool is not a count).
std::optional<std::uint64_t> count_argument(const char* parameter, PyObject* value) {
    if (PyLong_Check(value) == 0 || PyBool_Check(value) != 0) {
        raise(PyExc_TypeError, std::string("argument '") + parameter + "' must be an int");
        return std::nullopt;
    }
    const unsigned long long count = PyLong_AsUnsignedLongLong(value);
    if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        raise(PyExc_ValueError,
              std::string("argument '") + parameter + "' must be an int from 0 to 2**64 - 1");
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(count);
}

// Reads dimension, dialect, limit and like from `slots` starting at `first`.
std::optional<ValuesArguments> values_arguments(const std::vector<PyObject*>& slots,
                                                std::size_t first) {
    ValuesArguments out;
    auto dimension = text_argument("dimension", slots[first]);
    if (!dimension) return std::nullopt;
    out.query.dimension = std::move(*dimension);
    if (PyObject* dialect = slots[first + 1]; dialect != nullptr) {
        auto name = text_argument("dialect", dialect);
        if (!name) return std::nullopt;
        out.dialect_name = std::move(*name);
    }
    if (PyObject* limit = slots[first + 2]; limit != nullptr) {
        auto count = count_argument("limit", limit);
        if (!count) return std::nullopt;
        out.query.limit = *count;
    }
    if (PyObject* like = slots[first + 3]; like != nullptr && like != Py_None) {
        auto pattern = text_argument("like", like);
        if (!pattern) return std::nullopt;
        out.query.like = std::move(*pattern);
    }
    return out;
}

// The metrics argument of dimensions(): a list or tuple of str.
std::optional<std::vector<std::string>> metrics_argument(PyObject* value) {
    if (PyList_Check(value) == 0 && PyTuple_Check(value) == 0) {
        raise(PyExc_TypeError, "argument 'metrics' must be a list of str");
        return std::nullopt;
    }
    Ref items(PySequence_List(value));
    if (!items) return std::nullopt;
    std::vector<std::string> metrics;
    for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
        auto name = text_argument("metrics", PyList_GetItem(items.get(), i));
        if (!name) return std::nullopt;
        metrics.push_back(std::move(*name));
    }
    return metrics;
}

// The columns of dimensions() as a list of dicts, handed to a sink (members in name order).
void write_reachable(tarvix::JsonSink& out,
                     const std::vector<tarvix::sql::ReachableColumn>& columns) {
    const auto text = [&](std::string_view key, std::string_view value) {
        out.key(key);
        out.string(value);
    };
    out.begin_array();
    for (const auto& [model, column] : columns) {
        out.begin_object();
        text("column", column->name);
        out.key("description");
        if (column->description) {
            out.string(*column->description);
        } else {
            out.null();
        }
        text("name", model->table.name + "." + column->name);
        out.key("synonyms");
        out.begin_array();
        for (const std::string& synonym : column->synonyms) out.string(synonym);
        out.end_array();
        text("table", model->table.name);
        // A date or timestamp column: compile_query takes it as `table.column:grain`.
        out.key("takes_grain");
        out.boolean(tarvix::is_time_type(column->type));
        out.key("time");
        out.boolean(column->time_dimension);
        text("type", column->type);
        out.end_object();
    }
    out.end_array();
}

PyObject* reachable_to_py(const std::vector<tarvix::sql::ReachableColumn>& columns) {
    PyBuilder builder;
    write_reachable(builder, columns);
    return builder.finish([&] {
        tarvix::JsonTree tree;
        write_reachable(tree, columns);
        return tree.take();
    });
}

constexpr std::array<const char*, 2> kDimensionsParameters{"path", "metrics"};

PyObject* dimensions(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"dimensions", kDimensionsParameters, 2}, args, kwargs);
        if (!slots) return nullptr;
        auto path = text_argument("path", (*slots)[0]);
        if (!path) return nullptr;
        auto metrics = metrics_argument((*slots)[1]);
        if (!metrics) return nullptr;
        auto project = load(*path);
        if (!project) return nullptr;
        const tarvix::ProjectIndex index(*project);
        const auto columns = tarvix::sql::reachable_dimensions(*project, index, *metrics,
                                                               tarvix::sql::kDefaultDialect);
        if (!columns) return raise_query_error(columns.error());
        return reachable_to_py(*columns);
    });
}

// The Markdown section of `table` as context_markdown writes it, or why there is none: the
// project's validation issues, or the error naming an unknown table. Raises nothing, so that it
// can run with the interpreter released.
using TableSection =
    std::expected<std::string, std::variant<std::vector<tarvix::Issue>, tarvix::sql::QueryError>>;

TableSection table_section(const tarvix::Project& project, const tarvix::ProjectIndex& index,
                           const std::string& table) {
    auto issues = tarvix::validate(project, index);
    if (!issues.empty()) return std::unexpected(std::move(issues));
    auto model = tarvix::sql::find_table(project, index, table);
    if (!model) return std::unexpected(std::move(model.error()));
    std::string out;
    tarvix::write_model(out, project, index, *index.find_place(table));
    return out;
}

PyObject* table_section_to_py(const TableSection& section) {
    if (section) return str_from(*section);
    if (const auto* issues = std::get_if<std::vector<tarvix::Issue>>(&section.error())) {
        return raise_validation_error(*issues);
    }
    return raise_query_error(std::get<tarvix::sql::QueryError>(section.error()));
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
        auto slots = bind({"compile_values", kCompileValuesParameters, 2}, args, kwargs);
        if (!slots) return nullptr;
        auto path = text_argument("path", (*slots)[0]);
        if (!path) return nullptr;
        auto arguments = values_arguments(*slots, 1);
        if (!arguments) return nullptr;
        auto project = load(*path);
        if (!project) return nullptr;
        const auto dialect = dialect_named(arguments->dialect_name);
        if (!dialect) return nullptr;
        const tarvix::ProjectIndex index(*project);
        const auto compiled =
            tarvix::sql::compile_values(*project, index, arguments->query, *dialect);
        if (!compiled) return raise_query_error(compiled.error());
        return compiled_to_py(*compiled, *dialect);
    });
}

// Each metric of a valid project, by table name then declared order, with the grains a query
// of it may ask for (the planner's rule): {deprecated, description, filters, grains, name, table}.
void write_metrics(tarvix::JsonSink& out, const tarvix::Bundle& bundle) {
    out.begin_array();
    for (const auto& [table, model] : bundle.tables) {
        for (const tarvix::Metric& metric : model->metrics) {
            out.begin_object();
            out.key("deprecated");
            if (metric.deprecated) {
                out.string(metric.deprecated->note);
            } else {
                out.null();
            }
            out.key("description");
            if (metric.description) {
                out.string(*metric.description);
            } else {
                out.null();
            }
            out.key("filters");
            out.begin_array();
            for (const std::string& filter : metric.filters) out.string(filter);
            out.end_array();
            out.key("grains");
            out.begin_array();
            for (tarvix::TimeGrain grain : tarvix::sql::metric_grains(*model, metric)) {
                out.string(tarvix::spelling(grain));
            }
            out.end_array();
            out.key("name");
            out.string(metric.name);
            out.key("table");
            out.string(table);
            out.end_object();
        }
    }
    out.end_array();
}

// The metrics of a project that validates; the validation error otherwise.
PyObject* metrics_to_py(const tarvix::Project& project, const tarvix::ProjectIndex& index) {
    if (!validates(project, index)) return nullptr;
    const tarvix::Bundle bundle = tarvix::compile_bundle(project, index);
    PyBuilder builder;
    write_metrics(builder, bundle);
    return builder.finish([&] {
        tarvix::JsonTree tree;
        write_metrics(tree, bundle);
        return tree.take();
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
        const auto dialect = dialect_named(*name);
        if (!dialect) return nullptr;
        std::string literal;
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
        return PyBool_FromLong(tarvix::is_time_type(*type) ? 1 : 0);
    });
}

// The names the command and the server need, written once: every accepted dialect name with
// the name results use, the grains, and the codes a QueryError may carry.
bool add_constants(PyObject* module) {
    nlohmann::json dialects = nlohmann::json::object();
    for (tarvix::sql::Dialect dialect : tarvix::sql::kAllDialects) {
        for (std::string_view name : tarvix::sql::dialect_info(dialect).names) {
            if (!name.empty()) dialects[std::string(name)] = canonical_name(dialect);
        }
    }
    Ref dialect_map(json_to_py(dialects));
    Ref grains(PyTuple_New(static_cast<Py_ssize_t>(tarvix::kTimeGrainNames.size())));
    const auto codes = tarvix::sql::query_error_codes();
    Ref code_tuple(PyTuple_New(static_cast<Py_ssize_t>(codes.size() + 1)));
    if (!dialect_map || !grains || !code_tuple) return false;
    for (std::size_t i = 0; i < tarvix::kTimeGrainNames.size(); ++i) {
        PyObject* name = str_from(tarvix::kTimeGrainNames[i].spelling);
        if (name == nullptr || PyTuple_SetItem(grains.get(), static_cast<Py_ssize_t>(i), name) != 0)
            return false;
    }
    for (std::size_t i = 0; i <= codes.size(); ++i) {
        PyObject* code = str_from(i < codes.size() ? codes[i] : kBadQueryCode);
        if (code == nullptr ||
            PyTuple_SetItem(code_tuple.get(), static_cast<Py_ssize_t>(i), code) != 0)
            return false;
    }
    nlohmann::json rules = nlohmann::json::object();
    nlohmann::json load_rules = nlohmann::json::array();
    for (const tarvix::RuleInfo& rule : tarvix::check_rules()) {
        rules[std::string(rule.id)] = std::string(rule.about);
        if (rule.load) load_rules.push_back(std::string(rule.id));
    }
    Ref rule_map(json_to_py(rules));
    Ref load_rule_list(json_to_py(load_rules));
    if (!rule_map || !load_rule_list) return false;
    Ref load_rule_tuple(PySequence_Tuple(load_rule_list.get()));
    if (!load_rule_tuple) return false;
    nlohmann::json formats = nlohmann::json::array();
    nlohmann::json file_formats = nlohmann::json::array();
    for (std::size_t i = 0; i < tarvix::kSourceFormatNames.size(); ++i) {
        formats.push_back(std::string(tarvix::kSourceFormatNames[i].spelling));
        if (tarvix::is_file_based(static_cast<tarvix::SourceFormat>(i))) {
            file_formats.push_back(std::string(tarvix::kSourceFormatNames[i].spelling));
        }
    }
    nlohmann::json kinds = nlohmann::json::array();
    for (const tarvix::EnumName& kind : tarvix::kConnectionKindNames) {
        kinds.push_back(std::string(kind.spelling));
    }
    Ref format_list(json_to_py(formats));
    Ref file_format_list(json_to_py(file_formats));
    Ref kind_list(json_to_py(kinds));
    if (!format_list || !file_format_list || !kind_list) return false;
    Ref format_tuple(PySequence_Tuple(format_list.get()));
    Ref file_format_tuple(PySequence_Tuple(file_format_list.get()));
    Ref kind_tuple(PySequence_Tuple(kind_list.get()));
    if (!format_tuple || !file_format_tuple || !kind_tuple) return false;
    return PyObject_SetAttrString(module, "SOURCE_FORMATS", format_tuple.get()) == 0 &&
           PyObject_SetAttrString(module, "FILE_FORMATS", file_format_tuple.get()) == 0 &&
           PyObject_SetAttrString(module, "CONNECTION_KINDS", kind_tuple.get()) == 0 &&
           PyObject_SetAttrString(module, "CHECK_RULES", rule_map.get()) == 0 &&
           PyObject_SetAttrString(module, "CHECK_LOAD_RULES", load_rule_tuple.get()) == 0 &&
           PyObject_SetAttrString(module, "DIALECTS", dialect_map.get()) == 0 &&
           PyObject_SetAttrString(module, "GRAINS", grains.get()) == 0 &&
           PyObject_SetAttrString(module, "QUERY_ERROR_CODES", code_tuple.get()) == 0;
}

PyObject* model_json_schema(PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { return json_to_py(tarvix::model_json_schema()); });
}

PyObject* query_json_schema(PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { return json_to_py(tarvix::sql::query_json_schema()); });
}

PyMethodDef g_query_json_schema = {
    "query_json_schema", query_json_schema, METH_NOARGS,
    "query_json_schema()\n--\n\n"
    "JSON Schema of the query compile_query reads, as a dict: every member with its type\n"
    "and a one-line description. Tools publish their query arguments from it."};

PyObject* context_markdown(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto path = path_argument("context_markdown", args, kwargs);
        if (!path) return nullptr;
        auto project = load(*path);
        if (!project) return nullptr;
        std::string markdown;
        {
            const tarvix::ProjectIndex index(*project);
            if (!validates(*project, index)) return nullptr;
            markdown = tarvix::context_markdown(*project, index);
        }
        FreedAside aside(std::move(*project));
        return str_from(markdown);
    });
}

template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyCFunction with_keywords() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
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
            if (!validates(*project, index)) return nullptr;
            value = tarvix::to_json(tarvix::compile_bundle(*project, index));
        } else {
            return raise(PyExc_ValueError, "no JSON result for `" + std::string(function) + "`");
        }
        return str_from(value.dump());
    });
}

PyMethodDef g_json_text = {"_json_text", with_keywords<json_text>(), METH_VARARGS | METH_KEYWORDS,
                           "_json_text(name, path=None)\n--\n\nThe compact JSON text a result is "
                           "built from, for tests."};

// `overrides`: None, or a mapping of relative paths (str) to texts (str, or bytes of UTF-8).
std::optional<tarvix::Overrides> overrides_argument(PyObject* value) {
    tarvix::Overrides overrides;
    if (value == nullptr || value == Py_None) return overrides;
    if (PyDict_Check(value) == 0 && PyObject_HasAttrString(value, "items") == 0) {
        raise(PyExc_TypeError, "overrides must be a mapping of relative paths to texts");
        return std::nullopt;
    }
    Ref items(PyMapping_Items(value));
    if (!items) return std::nullopt;
    const Py_ssize_t count = PyList_Size(items.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GetItem(items.get(), i);
        PyObject* key = PyTuple_GetItem(item, 0);
        PyObject* text = PyTuple_GetItem(item, 1);
        if (key == nullptr || text == nullptr) return std::nullopt;
        if (PyUnicode_Check(key) == 0) {
            raise(PyExc_TypeError, "overrides keys must be str paths");
            return std::nullopt;
        }
        Ref key_bytes(PyUnicode_AsUTF8String(key));
        if (!key_bytes) {
            PyErr_Clear();
            raise(PyExc_ValueError, "an overrides path is not valid UTF-8");
            return std::nullopt;
        }
        std::string file(PyBytes_AsString(key_bytes.get()),
                         static_cast<std::size_t>(PyBytes_Size(key_bytes.get())));
        std::string body;
        if (PyBytes_Check(text) != 0) {
            body.assign(PyBytes_AsString(text), static_cast<std::size_t>(PyBytes_Size(text)));
        } else if (PyUnicode_Check(text) != 0) {
            Ref utf8(PyUnicode_AsUTF8String(text));
            if (!utf8) {
                PyErr_Clear();
                raise(PyExc_ValueError, "override for `" + file + "` is not valid UTF-8");
                return std::nullopt;
            }
            body.assign(PyBytes_AsString(utf8.get()),
                        static_cast<std::size_t>(PyBytes_Size(utf8.get())));
        } else {
            raise(PyExc_TypeError, "override for `" + file + "` must be str or bytes");
            return std::nullopt;
        }
        overrides.insert_or_assign(std::move(file), std::move(body));
    }
    return overrides;
}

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

// `data`: None, or a mapping of table names to what an engine says the table holds: a sequence
// of (column name, engine type name) pairs, or a str saying why it could not be described.
std::optional<tarvix::ObservedData> data_argument(PyObject* value) {
    tarvix::ObservedData data;
    if (value == nullptr || value == Py_None) return data;
    const auto fail = [](const std::string& message) -> std::optional<tarvix::ObservedData> {
        raise(PyExc_TypeError, message);
        return std::nullopt;
    };
    if (PyDict_Check(value) == 0) return fail("data must be a dict of table names to columns");
    PyObject* key = nullptr;
    PyObject* held = nullptr;
    Py_ssize_t at = 0;
    while (PyDict_Next(value, &at, &key, &held) != 0) {
        auto table = text_argument("data key", key);
        if (!table) return std::nullopt;
        tarvix::ObservedRelation relation;
        if (PyUnicode_Check(held) != 0) {
            auto reason = text_argument("data value", held);
            if (!reason) return std::nullopt;
            relation.unreadable = std::move(*reason);
        } else {
            Ref items(PySequence_Fast(
                held, "data values must be a str or a sequence of (name, type) pairs"));
            if (!items) return std::nullopt;
            const Py_ssize_t count = PySequence_Size(items.get());
            for (Py_ssize_t i = 0; i < count; ++i) {
                Ref pair(PySequence_GetItem(items.get(), i));
                if (!pair) return std::nullopt;
                if (PySequence_Check(pair.get()) == 0 || PyUnicode_Check(pair.get()) != 0 ||
                    PySequence_Size(pair.get()) != 2) {
                    PyErr_Clear();
                    return fail("the columns of `" + *table + "` must be (name, type) pairs");
                }
                Ref name_object(PySequence_GetItem(pair.get(), 0));
                Ref type_object(PySequence_GetItem(pair.get(), 1));
                if (!name_object || !type_object) return std::nullopt;
                auto name = text_argument("column name", name_object.get());
                if (!name) return std::nullopt;
                auto type = text_argument("column type", type_object.get());
                if (!type) return std::nullopt;
                relation.columns.emplace_back(std::move(*name), std::move(*type));
            }
        }
        data.insert_or_assign(std::move(*table), std::move(relation));
    }
    return data;
}

// The findings of `check` for the project at `path`, as Python objects.
PyObject* check_findings(const std::string& path, PyObject* overrides_object,
                         PyObject* data_object) {
    auto overrides = overrides_argument(overrides_object);
    if (!overrides) return nullptr;
    auto data = data_argument(data_object);
    if (!data) return nullptr;
    tarvix::CheckLoad loaded;
    std::optional<std::expected<std::vector<tarvix::Finding>, tarvix::LoadError>> findings;
    {
        const InterpreterLockReleased released;
        findings.emplace(tarvix::sql::check(path, *overrides, &loaded, &*data));
    }
    if (!*findings) return raise_load_error((*findings).error().message);
    FreedAside aside(std::move(loaded));
    PyBuilder builder;
    tarvix::write_json(builder, **findings);
    return builder.finish([&] { return tarvix::findings_to_json(**findings); });
}

constexpr std::array<const char*, 3> kCheckParameters{"path", "overrides", "data"};

// Not in `__all__`: `check(path, overrides=None, data=None)`, every finding with its place and
// rule.
PyObject* check(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"check", kCheckParameters, 1}, args, kwargs);
        if (!slots) return nullptr;
        auto path = text_argument("path", (*slots)[0]);
        if (!path) return nullptr;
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
        auto overrides = overrides_argument((*slots)[1]);
        if (!overrides) return nullptr;
        std::optional<std::expected<tarvix::CheckLoad, tarvix::LoadError>> loaded;
        {
            const InterpreterLockReleased released;
            loaded.emplace(tarvix::load_for_check(*path, *overrides));
        }
        if (!*loaded) return raise_load_error((*loaded).error().message);
        return json_to_py(tarvix::outline_to_json(**loaded));
    });
}

constexpr std::array<const char*, 3> kKeyPathParameters{"text", "line", "column"};

// A 1-based line or column: a positive int that fits in 32 bits.
std::optional<std::uint32_t> place_argument(const char* name, PyObject* value) {
    if (PyLong_Check(value) == 0 || PyBool_Check(value) != 0) {
        raise(PyExc_TypeError, std::string(name) + " must be an int");
        return std::nullopt;
    }
    const long long number = PyLong_AsLongLong(value);
    if (number == -1 && PyErr_Occurred() != nullptr) PyErr_Clear();
    if (number < 1 || number > static_cast<long long>(UINT32_MAX)) {
        raise(PyExc_ValueError,
              std::string(name) + " must be from 1 to " + std::to_string(UINT32_MAX));
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(number);
}

// Not in `__all__`: `key_path_at(text, line, column)`, the key path at a place of a YAML text.
PyObject* key_path_at(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"key_path_at", kKeyPathParameters, 3}, args, kwargs);
        if (!slots) return nullptr;
        auto text = text_argument("text", (*slots)[0]);
        if (!text) return nullptr;
        const auto line = place_argument("line", (*slots)[1]);
        if (!line) return nullptr;
        const auto column = place_argument("column", (*slots)[2]);
        if (!column) return nullptr;
        return json_to_py(tarvix::key_path_at(*text, *line, *column));
    });
}

PyMethodDef g_outline = {
    "outline", with_keywords<outline>(), METH_VARARGS | METH_KEYWORDS,
    "outline(path, overrides=None)\n--\n\nWhere each declared name of a project stands, for "
    "editors:\n"
    "{\"models\": [{file, table, description, at, columns, metrics, relationships}]}, each\n"
    "column and metric with its name's span `at` (line, column, end_line, end_column; 1-based),\n"
    "each relationship with its `to` and that value's span. Files that do not read are left out."};

PyMethodDef g_key_path_at = {
    "key_path_at", with_keywords<key_path_at>(), METH_VARARGS | METH_KEYWORDS,
    "key_path_at(text, line, column)\n--\n\nThe key path (keys as str, item places as int) of the\n"
    "innermost entry whose key or value holds the 1-based place in the YAML `text`; None when the\n"
    "text does not parse."};

PyMethodDef g_check = {
    "check", with_keywords<check>(), METH_VARARGS | METH_KEYWORDS,
    "check(path, overrides=None, data=None)\n--\n\nEvery finding about a project, each a dict with "
    "file, line,\n"
    "column, end_line, end_column, rule, severity and message, sorted by file and place.\n"
    "`overrides` maps relative paths to texts used instead of the files on disk. `data` maps\n"
    "table names to what an engine says each holds ((column, engine type) pairs, or a str\n"
    "saying why it could not be described); the declared columns are compared with it."};

PyMethodDef g_compile_query = {
    "compile_query", with_keywords<compile_query>(), METH_VARARGS | METH_KEYWORDS,
    "compile_query(path, query, dialect=\"duckdb\")\n--\n\n"
    "Compile a semantic query into a dict: `sql`, `dialect` (its canonical name),\n"
    "`columns` (the output columns in order: name, kind, table, column or metric,\n"
    "grain, type) and `tables` (every table read, with how its source is named).\n"
    "Beyond generate_sql it answers metrics of several tables, `table.metric`\n"
    "names, checked filters on any table, `time_range` and synonyms. Raises\n"
    "QueryError (a ValueError) whose message is generate_sql's."};

PyMethodDef g_compile_values = {
    "compile_values", with_keywords<compile_values>(), METH_VARARGS | METH_KEYWORDS,
    "compile_values(path, dimension, dialect=\"duckdb\", limit=100, like=None)\n--\n\n"
    "Compile the question \"which values does this dimension take?\" into a dict shaped as\n"
    "compile_query's: one SELECT over the dimension's own table giving each distinct value\n"
    "(the column's name) and its row count (`count`), most frequent first, ties by value,\n"
    "at most `limit` rows; with `like`, only values matching that LIKE pattern. The dimension\n"
    "is named as in compile_query. Raises QueryError (a ValueError)."};

PyMethodDef g_dimensions = {
    "dimensions", with_keywords<dimensions>(), METH_VARARGS | METH_KEYWORDS,
    "dimensions(path, metrics)\n--\n\n"
    "The dimensions a compile_query query with these metrics can use: every column of\n"
    "every table reached from the metrics' tables without fan-out (and across it for\n"
    "metrics whose aggregates ignore duplicated rows), reachable from every one of\n"
    "them. A list of {name (\"table.column\"), table, column, type, description,\n"
    "synonyms, time} dicts. Raises QueryError as compile_query does for the metrics."};

PyMethodDef g_metrics = {
    "metrics", with_keywords<metrics>(), METH_VARARGS | METH_KEYWORDS,
    "metrics(path)\n--\n\n"
    "Every metric of a project that validates, by table then as declared: a list of {name,\n"
    "table, description, grains, filters, deprecated} dicts, `grains` being the grains a\n"
    "query of the metric may ask for (its valid grains, every grain when it declares none,\n"
    "and none without a time dimension). Raises ValidationError as compile_bundle does."};

PyMethodDef g_sql_literal = {
    "sql_literal", with_keywords<sql_literal>(), METH_VARARGS | METH_KEYWORDS,
    "sql_literal(text, dialect)\n--\n\n"
    "`text` as a string literal that the dialect reads back unchanged. Raises\n"
    "UnknownDialectError (a ValueError) for a dialect it does not know."};

PyMethodDef g_dialect_name = {
    "dialect_name", with_keywords<dialect_name>(), METH_VARARGS | METH_KEYWORDS,
    "dialect_name(name)\n--\n\n"
    "The name results give the dialect `name` stands for (`spark` is `databricks`). Raises\n"
    "UnknownDialectError (a ValueError) for a name it does not know."};

PyMethodDef g_takes_grain = {
    "takes_grain", with_keywords<takes_grain>(), METH_VARARGS | METH_KEYWORDS,
    "takes_grain(type)\n--\n\n"
    "Whether a column of this declared type is a date or timestamp, which compile_query takes\n"
    "as a dimension `table.column:grain`."};

PyMethodDef g_table_markdown = {
    "table_markdown", with_keywords<table_markdown>(), METH_VARARGS | METH_KEYWORDS,
    "table_markdown(path, table)\n--\n\n"
    "The Markdown section of one table exactly as context_markdown writes it. Raises\n"
    "QueryError `unknown_table` with suggestions for a table the project does not have."};

// Registration order is also the order of `__all__`.
PyMethodDef g_methods[] = {
    {"validate", with_keywords<validate>(), METH_VARARGS | METH_KEYWORDS,
     "validate(path)\n--\n\nValidate a project. Returns a list of {file, message} dicts; empty = "
     "valid."},
    {"lint", with_keywords<lint>(), METH_VARARGS | METH_KEYWORDS,
     "lint(path)\n--\n\nLint a project. Returns a list of {file, message} warning dicts."},
    {"compile_bundle", with_keywords<compile_bundle>(), METH_VARARGS | METH_KEYWORDS,
     "compile_bundle(path)\n--\n\nCompile a project into a context bundle, returned as a dict."},
    {"generate_sql", with_keywords<generate_sql>(), METH_VARARGS | METH_KEYWORDS,
     "generate_sql(path, query, dialect=\"duckdb\")\n--\n\n"
     "Generate SQL for a semantic query.\n"
     "\n"
     "`query` is a dict: {\"metrics\": [...], \"dimensions\": [...], \"filters\":\n"
     "[...], \"grain\": \"day\", \"limit\": 100}. Raises ValueError whose message is\n"
     "a JSON object with a `code` field agents can branch on."},
    {"model_json_schema", model_json_schema, METH_NOARGS,
     "model_json_schema()\n--\n\nJSON Schema for model files, as a dict."},
    {"context_markdown", with_keywords<context_markdown>(), METH_VARARGS | METH_KEYWORDS,
     "context_markdown(path)\n--\n\nRender the project as agent-ready markdown."},
};

// `tarvix.Project(path)`: a warm project. It loads once and answers from the state of its last
// load or refresh; each method gives what the function of the same name gives for the files as
// they were then. The interpreter's lock is let go while a method plans and renders, so threads
// answer side by side, each from the state it took when it started.
struct ProjectObject {
    PyObject_HEAD tarvix::WarmProject* warm;  // owned
};

tarvix::WarmProject& warm_of(PyObject* self) {
    return *reinterpret_cast<ProjectObject*>(self)->warm;
}

// The current state, held until what was computed from it has been converted (a bundle refers
// into its project). Taken and let go without the interpreter's lock: taking it may wait for a
// refresh, and letting go of the last hold on a replaced state frees its models.
class HeldState {
  public:
    explicit HeldState(PyObject* self) {
        const InterpreterLockReleased released;
        state_ = warm_of(self).state();
    }
    HeldState(const HeldState&) = delete;
    HeldState& operator=(const HeldState&) = delete;
    ~HeldState() {
        const InterpreterLockReleased released;
        state_.reset();
    }

    // Runs `work(project)` with the interpreter's lock let go.
    template <class Work>
    auto run(Work&& work) const {
        const InterpreterLockReleased released;
        return work(state_->tracked.project);
    }

    const tarvix::ProjectIndex& index() const { return state_->index; }
    const tarvix::Project& project() const { return state_->tracked.project; }

  private:
    std::shared_ptr<const tarvix::WarmState> state_;
};

PyObject* project_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto path = path_argument("Project", args, kwargs);
        if (!path) return nullptr;
        std::optional<std::expected<tarvix::WarmProject, tarvix::LoadError>> opened;
        {
            const InterpreterLockReleased released;
            opened.emplace(tarvix::WarmProject::open(*path));
        }
        if (!*opened) return raise_load_error(opened->error().message);
        auto warm = std::make_unique<tarvix::WarmProject>(std::move(**opened));
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* self = alloc(type, 0);
        if (self == nullptr) return nullptr;
        reinterpret_cast<ProjectObject*>(self)->warm = warm.release();
        return self;
    });
}

void project_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    std::unique_ptr<tarvix::WarmProject> gone(reinterpret_cast<ProjectObject*>(self)->warm);
    gone.reset();
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DecRef(reinterpret_cast<PyObject*>(type));
}

PyObject* project_validate(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const HeldState state(self);
        const auto issues = state.run([&](const tarvix::Project& project) {
            return tarvix::validate(project, state.index());
        });
        return issues_to_py(issues);
    });
}

PyObject* project_lint(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const HeldState state(self);
        const auto issues =
            state.run([](const tarvix::Project& project) { return tarvix::lint(project); });
        return issues_to_py(issues);
    });
}

PyObject* project_compile_bundle(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const HeldState state(self);
        std::vector<tarvix::Issue> issues;
        std::optional<tarvix::Bundle> bundle;
        state.run([&](const tarvix::Project& project) {
            issues = tarvix::validate(project, state.index());
            if (issues.empty()) bundle = tarvix::compile_bundle(project, state.index());
        });
        if (!bundle) return raise_validation_error(issues);
        PyBuilder builder;
        tarvix::write_json(builder, *bundle);
        return builder.finish([&] { return tarvix::to_json(*bundle); });
    });
}

PyObject* project_context_markdown(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const HeldState state(self);
        std::vector<tarvix::Issue> issues;
        std::optional<std::string> markdown;
        state.run([&](const tarvix::Project& project) {
            issues = tarvix::validate(project, state.index());
            if (issues.empty()) markdown = tarvix::context_markdown(project, state.index());
        });
        if (!markdown) return raise_validation_error(issues);
        return str_from(*markdown);
    });
}

constexpr std::array<const char*, 2> kProjectGenerateSqlParameters{"query", "dialect"};

// The query and the dialect of a query method, bound and checked as the functions check them.
std::optional<std::pair<tarvix::sql::Dialect, QueryArgument>> project_query_call(const char* name,
                                                                                 PyObject* args,
                                                                                 PyObject* kwargs) {
    auto slots = bind({name, kProjectGenerateSqlParameters, 1}, args, kwargs);
    if (!slots) return std::nullopt;
    std::optional<std::string> dialect_name = default_dialect_name();
    if ((*slots)[1] != nullptr) dialect_name = text_argument("dialect", (*slots)[1]);
    if (!dialect_name) return std::nullopt;
    const auto dialect = dialect_named(*dialect_name);
    if (!dialect) return std::nullopt;
    auto query = query_argument((*slots)[0]);
    if (!query) return std::nullopt;
    return std::pair{*dialect, std::move(*query)};
}

PyObject* project_generate_sql(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto call = project_query_call("generate_sql", args, kwargs);
        if (!call) return nullptr;
        const auto& [dialect, query] = *call;
        const HeldState state(self);
        const auto compiled = state.run([&](const tarvix::Project& project) {
            return compile_argument(project, state.index(), query, dialect,
                                    tarvix::sql::PlanOptions{});
        });
        if (!compiled) return raise_generate_failure(compiled.error());
        return str_from(compiled->sql);
    });
}

PyObject* project_compile_query(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto call = project_query_call("compile_query", args, kwargs);
        if (!call) return nullptr;
        const auto& [dialect, query] = *call;
        const HeldState state(self);
        const auto compiled = state.run([&](const tarvix::Project& project) {
            return compile_argument(project, state.index(), query, dialect,
                                    tarvix::sql::PlanOptions::all());
        });
        if (!compiled) return raise_generate_failure(compiled.error());
        return compiled_to_py(*compiled, dialect);
    });
}

constexpr std::array<const char*, 2> kProjectCheckParameters{"overrides", "data"};

// The project's findings. Positions need the files' text, which a warm state does not keep, so
// this reads the files as they stand now: call refresh() first to keep answers in step.
PyObject* project_check(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"check", kProjectCheckParameters, 0}, args, kwargs);
        if (!slots) return nullptr;
        return check_findings(warm_of(self).path(), (*slots)[0], (*slots)[1]);
    });
}

constexpr std::array<const char*, 4> kProjectCompileValuesParameters{"dimension", "dialect",
                                                                     "limit", "like"};

PyObject* project_compile_values(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"compile_values", kProjectCompileValuesParameters, 1}, args, kwargs);
        if (!slots) return nullptr;
        auto arguments = values_arguments(*slots, 0);
        if (!arguments) return nullptr;
        const auto dialect = dialect_named(arguments->dialect_name);
        if (!dialect) return nullptr;
        const HeldState state(self);
        const auto compiled = state.run([&](const tarvix::Project& project) {
            return tarvix::sql::compile_values(project, state.index(), arguments->query, *dialect);
        });
        if (!compiled) return raise_query_error(compiled.error());
        return compiled_to_py(*compiled, *dialect);
    });
}

constexpr std::array<const char*, 1> kProjectDimensionsParameters{"metrics"};

PyObject* project_dimensions(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"dimensions", kProjectDimensionsParameters, 1}, args, kwargs);
        if (!slots) return nullptr;
        auto metrics = metrics_argument((*slots)[0]);
        if (!metrics) return nullptr;
        const HeldState state(self);
        const auto columns = state.run([&](const tarvix::Project& project) {
            return tarvix::sql::reachable_dimensions(project, state.index(), *metrics,
                                                     tarvix::sql::kDefaultDialect);
        });
        if (!columns) return raise_query_error(columns.error());
        return reachable_to_py(*columns);
    });
}

constexpr std::array<const char*, 1> kProjectTableMarkdownParameters{"table"};

PyObject* project_table_markdown(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"table_markdown", kProjectTableMarkdownParameters, 1}, args, kwargs);
        if (!slots) return nullptr;
        auto table = text_argument("table", (*slots)[0]);
        if (!table) return nullptr;
        const HeldState state(self);
        return table_section_to_py(state.run([&](const tarvix::Project& project) {
            return table_section(project, state.index(), *table);
        }));
    });
}

PyObject* project_metrics(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const HeldState state(self);
        return metrics_to_py(state.project(), state.index());
    });
}

constexpr std::array<const char*, 2> kProjectDescribeParameters{"table", "dialect"};

PyObject* project_describe_table(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"describe_table", kProjectDescribeParameters, 2}, args, kwargs);
        if (!slots) return nullptr;
        auto table = text_argument("table", (*slots)[0]);
        if (!table) return nullptr;
        auto name = text_argument("dialect", (*slots)[1]);
        if (!name) return nullptr;
        const auto dialect = dialect_named(*name);
        if (!dialect) return nullptr;
        const HeldState state(self);
        const auto model = tarvix::sql::find_table(state.project(), state.index(), *table);
        if (!model) return raise_query_error(model.error());
        return str_from(tarvix::sql::describe_statement(**model, *dialect));
    });
}

// Where a statement runs and the statement written for that place, from one state: the
// statement is planned in the default dialect, its tables decide the place (the manifest's
// connections are read, and so the project must validate, only when they do not all live in
// local files or a connection is named), and it is written again in the place's dialect.
template <class Failure>
struct Placed {
    std::expected<tarvix::sql::Compiled, Failure> compiled;
    std::optional<tarvix::sql::StatementPlace> place;
    std::string refused;
    std::vector<tarvix::Issue> issues;
};

template <class Failure, class Compile>
Placed<Failure> place_compiled(const tarvix::Project& project, const tarvix::ProjectIndex& index,
                               const std::optional<std::string>& connection, bool local_only,
                               Compile&& compile_in) {
    Placed<Failure> out{compile_in(tarvix::sql::kDefaultDialect), std::nullopt, {}, {}};
    if (!out.compiled) return out;
    if (tarvix::sql::needs_connections(out.compiled->tables, connection, local_only)) {
        out.issues = tarvix::validate(project, index);
        if (!out.issues.empty()) return out;
    }
    auto place = tarvix::sql::place_statement(project.manifest, out.compiled->tables, connection,
                                              local_only);
    if (!place) {
        out.refused = std::move(place.error());
        return out;
    }
    out.place = *place;
    if (place->dialect != tarvix::sql::kDefaultDialect) out.compiled = compile_in(place->dialect);
    return out;
}

// {compiled, connection, dialect, engine, places, settings}: `engine` is the connection's kind,
// or duckdb for the local session, where `connection` and `settings` are null; `places` says
// where each table read lives (local_file, connection, remote_file or unplaced).
void write_placed(tarvix::JsonSink& out, const tarvix::sql::Compiled& compiled,
                  const tarvix::sql::StatementPlace& place) {
    out.begin_object();
    out.key("compiled");
    write_compiled(out, compiled, place.dialect);
    out.key("connection");
    if (place.connection_name != nullptr) {
        out.string(*place.connection_name);
    } else {
        out.null();
    }
    out.key("dialect");
    out.string(canonical_name(place.dialect));
    out.key("engine");
    out.string(place.connection != nullptr ? std::string(tarvix::spelling(place.connection->kind))
                                           : canonical_name(place.dialect));
    out.key("places");
    out.begin_object();
    for (const tarvix::Model* model : compiled.tables) {
        out.key(model->table.name);
        out.string(tarvix::sql::kTablePlaceNames[static_cast<std::size_t>(
            tarvix::sql::table_place(model->source))]);
    }
    out.end_object();
    out.key("settings");
    if (place.connection != nullptr) {
        tarvix::write_json(out, *place.connection);
    } else {
        out.null();
    }
    out.end_object();
}

template <class Failure, class RaiseFailure>
PyObject* placed_to_py(const Placed<Failure>& placed, RaiseFailure&& raise_failure) {
    if (!placed.compiled) return raise_failure(placed.compiled.error());
    if (!placed.issues.empty()) return raise_validation_error(placed.issues);
    if (!placed.place) return raise_placement_error(placed.refused);
    PyBuilder builder;
    write_placed(builder, *placed.compiled, *placed.place);
    return builder.finish([&] {
        tarvix::JsonTree tree;
        write_placed(tree, *placed.compiled, *placed.place);
        return tree.take();
    });
}

// The `connection` (None or str) and `local` (truth) arguments of the placing methods.
bool place_arguments(PyObject* connection_object, PyObject* local_object,
                     std::optional<std::string>& connection, bool& local_only) {
    if (connection_object != nullptr && connection_object != Py_None) {
        auto name = text_argument("connection", connection_object);
        if (!name) return false;
        connection = std::move(*name);
    }
    if (local_object != nullptr) {
        const int truth = PyObject_IsTrue(local_object);
        if (truth < 0) return false;
        local_only = truth != 0;
    }
    return true;
}

constexpr std::array<const char*, 3> kProjectPlaceQueryParameters{"query", "connection", "local"};

PyObject* project_place_query(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"place_query", kProjectPlaceQueryParameters, 1}, args, kwargs);
        if (!slots) return nullptr;
        std::optional<std::string> connection;
        bool local_only = false;
        if (!place_arguments((*slots)[1], (*slots)[2], connection, local_only)) return nullptr;
        auto query = query_argument((*slots)[0]);
        if (!query) return nullptr;
        const HeldState state(self);
        const auto placed = state.run([&](const tarvix::Project& project) {
            return place_compiled<tarvix::sql::GenerateFailure>(
                project, state.index(), connection, local_only, [&](tarvix::sql::Dialect dialect) {
                    return compile_argument(project, state.index(), *query, dialect,
                                            tarvix::sql::PlanOptions::all());
                });
        });
        return placed_to_py(placed, raise_generate_failure);
    });
}

constexpr std::array<const char*, 5> kProjectPlaceValuesParameters{"dimension", "limit", "like",
                                                                   "connection", "local"};

PyObject* project_place_values(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"place_values", kProjectPlaceValuesParameters, 1}, args, kwargs);
        if (!slots) return nullptr;
        // values_arguments reads dimension, dialect, limit and like in that order.
        std::vector<PyObject*> values{(*slots)[0], nullptr, (*slots)[1], (*slots)[2]};
        auto arguments = values_arguments(values, 0);
        if (!arguments) return nullptr;
        std::optional<std::string> connection;
        bool local_only = false;
        if (!place_arguments((*slots)[3], (*slots)[4], connection, local_only)) return nullptr;
        const HeldState state(self);
        const auto placed = state.run([&](const tarvix::Project& project) {
            return place_compiled<tarvix::sql::QueryError>(
                project, state.index(), connection, local_only, [&](tarvix::sql::Dialect dialect) {
                    return tarvix::sql::compile_values(project, state.index(), arguments->query,
                                                       dialect);
                });
        });
        return placed_to_py(placed, raise_query_error);
    });
}

// What a refresh found, as {"manifest": bool, "added": [...], "changed": [...], "removed": [...]}.
void write_changes(tarvix::JsonSink& out, const tarvix::ReloadChanges& changes) {
    const auto names = [&](std::string_view key, const std::vector<std::string>& files) {
        out.key(key);
        out.begin_array();
        for (const auto& file : files) out.string(file);
        out.end_array();
    };
    out.begin_object();
    out.key("manifest");
    out.boolean(changes.manifest);
    names("added", changes.added);
    names("changed", changes.changed);
    names("removed", changes.removed);
    out.end_object();
}

PyObject* project_refresh(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        std::optional<std::expected<tarvix::ReloadChanges, tarvix::LoadError>> refreshed;
        {
            const InterpreterLockReleased released;
            refreshed.emplace(warm_of(self).refresh());
        }
        if (!*refreshed) return raise_load_error(refreshed->error().message);
        PyBuilder builder;
        write_changes(builder, **refreshed);
        return builder.finish([] { return nlohmann::json(); });
    });
}

PyObject* project_path(PyObject* self, void*) {
    return guarded([&]() -> PyObject* { return str_from(warm_of(self).path()); });
}

PyObject* project_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        Ref path(project_path(self, nullptr));
        if (!path) return nullptr;
        return PyUnicode_FromFormat("tarvix.Project(%R)", path.get());
    });
}

PyMethodDef g_project_methods[] = {
    {"validate", project_validate, METH_NOARGS,
     "validate($self, /)\n--\n\nWhat `tarvix.validate(path)` gives for the project as last "
     "loaded."},
    {"lint", project_lint, METH_NOARGS,
     "lint($self, /)\n--\n\nWhat `tarvix.lint(path)` gives for the project as last loaded."},
    {"compile_bundle", project_compile_bundle, METH_NOARGS,
     "compile_bundle($self, /)\n--\n\nWhat `tarvix.compile_bundle(path)` gives for the project as "
     "last loaded."},
    {"context_markdown", project_context_markdown, METH_NOARGS,
     "context_markdown($self, /)\n--\n\nWhat `tarvix.context_markdown(path)` gives for the project "
     "as last loaded."},
    {"generate_sql", with_keywords<project_generate_sql>(), METH_VARARGS | METH_KEYWORDS,
     "generate_sql($self, query, dialect=\"duckdb\")\n--\n\n"
     "What `tarvix.generate_sql(path, query, dialect)` gives for the project as last loaded."},
    {"compile_query", with_keywords<project_compile_query>(), METH_VARARGS | METH_KEYWORDS,
     "compile_query($self, query, dialect=\"duckdb\")\n--\n\n"
     "What `tarvix.compile_query(path, query, dialect)` gives for the project as last loaded."},
    {"check", with_keywords<project_check>(), METH_VARARGS | METH_KEYWORDS,
     "check($self, overrides=None, data=None)\n--\n\n"
     "What `tarvix.check(path, overrides, data)` gives for the project's files as they stand now\n"
     "(positions are read from the files' text, which the loaded state does not keep)."},
    {"compile_values", with_keywords<project_compile_values>(), METH_VARARGS | METH_KEYWORDS,
     "compile_values($self, dimension, dialect=\"duckdb\", limit=100, like=None)\n--\n\n"
     "What `tarvix.compile_values(path, ...)` gives for the project as last loaded."},
    {"dimensions", with_keywords<project_dimensions>(), METH_VARARGS | METH_KEYWORDS,
     "dimensions($self, metrics)\n--\n\n"
     "What `tarvix.dimensions(path, metrics)` gives for the project as last loaded."},
    {"table_markdown", with_keywords<project_table_markdown>(), METH_VARARGS | METH_KEYWORDS,
     "table_markdown($self, table)\n--\n\n"
     "What `tarvix.table_markdown(path, table)` gives for the project as last loaded."},
    {"metrics", project_metrics, METH_NOARGS,
     "metrics($self, /)\n--\n\nWhat `tarvix.metrics(path)` gives for the project as last loaded."},
    {"describe_table", with_keywords<project_describe_table>(), METH_VARARGS | METH_KEYWORDS,
     "describe_table($self, table, dialect)\n--\n\n"
     "The SELECT that lists the columns of the table's relation (name, then the engine's type)\n"
     "in the dialect's own way. Raises QueryError `unknown_table` for a table the project does\n"
     "not have."},
    {"place_query", with_keywords<project_place_query>(), METH_VARARGS | METH_KEYWORDS,
     "place_query($self, query, connection=None, local=False)\n--\n\n"
     "Where a compile_query query runs and its statement there, from one state:\n"
     "{compiled, connection, dialect, engine, places, settings}. The local DuckDB session "
     "(`engine`\n"
     "duckdb, no connection) when `local` or every table is a local file; the connection\n"
     "named, or the one every table lives on, with its manifest settings, otherwise.\n"
     "`compiled` is compile_query's answer in the place's dialect. Raises QueryError as\n"
     "compile_query does, ValidationError when the place needs the connections of a project\n"
     "that does not validate, and PlacementError (a ValueError) when there is no one place."},
    {"place_values", with_keywords<project_place_values>(), METH_VARARGS | METH_KEYWORDS,
     "place_values($self, dimension, limit=100, like=None, connection=None, local=False)\n--\n\n"
     "place_query for compile_values' statement."},
    {"refresh", project_refresh, METH_NOARGS,
     "refresh($self, /)\n--\n\n"
     "Look at the files again and read only what changed. Returns {\"manifest\": bool, \"added\":\n"
     "[...], \"changed\": [...], \"removed\": [...]}. When the files no longer load, raises the "
     "load\n"
     "error and keeps answering from the last state that loaded."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_project_getset[] = {
    {"path", project_path, nullptr, "The path the project was opened with.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_project_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(project_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(project_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(project_repr)},
    {Py_tp_methods, g_project_methods},
    {Py_tp_getset, g_project_getset},
    {Py_tp_doc, const_cast<char*>(
                    "Project(path)\n--\n\n"
                    "A project loaded once and kept in memory: its methods answer as the module's\n"
                    "functions do for the files as they were at the last load or refresh().")},
    {0, nullptr},
};

PyType_Spec g_project_spec = {
    "tarvix.Project", sizeof(ProjectObject), 0, Py_TPFLAGS_DEFAULT, g_project_slots,
};

// A size of 0 (not -1) makes the interpreter call PyInit_tarvix again on every later import
// instead of copying the first module's dictionary, so a sub-interpreter is refused there and
// the same interpreter gets the module object created first.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "tarvix", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* create_module() {
    Ref module(PyModule_Create(&g_module_def));
    if (!module) return nullptr;
    Ref name(PyUnicode_FromString("tarvix"));
    Ref all(PyList_New(0));
    if (!name || !all) return nullptr;
    for (auto& method : g_methods) {
        Ref function(PyCFunction_NewEx(&method, module.get(), name.get()));
        if (!function) return nullptr;
        if (PyObject_SetAttrString(module.get(), method.ml_name, function.get()) != 0)
            return nullptr;
        Ref function_name(PyUnicode_FromString(method.ml_name));
        if (!function_name || PyList_Append(all.get(), function_name.get()) != 0) return nullptr;
    }
    if (PyObject_SetAttrString(module.get(), "__all__", all.get()) != 0) return nullptr;
    Ref json_text_function(PyCFunction_NewEx(&g_json_text, module.get(), name.get()));
    if (!json_text_function ||
        PyObject_SetAttrString(module.get(), g_json_text.ml_name, json_text_function.get()) != 0) {
        return nullptr;
    }
    Ref project_type(PyType_FromSpec(&g_project_spec));
    if (!project_type || PyObject_SetAttrString(module.get(), "Project", project_type.get()) != 0)
        return nullptr;
    Ref check_function(PyCFunction_NewEx(&g_check, module.get(), name.get()));
    if (!check_function ||
        PyObject_SetAttrString(module.get(), g_check.ml_name, check_function.get()) != 0) {
        return nullptr;
    }
    for (PyMethodDef* extra : {&g_outline, &g_key_path_at}) {
        Ref function(PyCFunction_NewEx(extra, module.get(), name.get()));
        if (!function ||
            PyObject_SetAttrString(module.get(), extra->ml_name, function.get()) != 0) {
            return nullptr;
        }
    }
    Ref compile_query_function(PyCFunction_NewEx(&g_compile_query, module.get(), name.get()));
    if (!compile_query_function ||
        PyObject_SetAttrString(module.get(), g_compile_query.ml_name,
                               compile_query_function.get()) != 0 ||
        !add_error_types(module.get()) || !add_constants(module.get())) {
        return nullptr;
    }
    for (PyMethodDef* extra :
         {&g_compile_values, &g_dimensions, &g_table_markdown, &g_metrics, &g_sql_literal,
          &g_dialect_name, &g_query_json_schema, &g_takes_grain}) {
        Ref function(PyCFunction_NewEx(extra, module.get(), name.get()));
        if (!function ||
            PyObject_SetAttrString(module.get(), extra->ml_name, function.get()) != 0) {
            return nullptr;
        }
    }
    // The one version, from the project() call of CMakeLists.txt.
    Ref version(PyUnicode_FromString(TARVIX_VERSION));
    if (!version || PyObject_SetAttrString(module.get(), "__version__", version.get()) != 0)
        return nullptr;
    PyObject* internal_error = internal_error_type();
    if (internal_error == nullptr ||
        PyObject_SetAttrString(module.get(), "InternalError", internal_error) != 0) {
        return nullptr;
    }
    return module.release();
}

}  // namespace

PyMODINIT_FUNC PyInit_tarvix() {
    return guarded([]() -> PyObject* {
        ModuleState& state = module_state();
        const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (state.module != nullptr) {
            if (interpreter != state.interpreter_id) {
                return raise(PyExc_ImportError, "tarvix does not support sub-interpreters");
            }
            Py_IncRef(state.module);
            return state.module;
        }
        PyObject* module = create_module();
        if (module == nullptr) return nullptr;
        state.module = module;
        state.interpreter_id = interpreter;
        Py_IncRef(state.module);
        return module;
    });
}
