// What the module's functions and the Project's methods read from their arguments.
#include "arguments.hpp"

#include <array>
#include <cmath>
#include <span>
#include <utility>

#include "binding.hpp"
#include "core/src/load/definitions_file.hpp"
#include "errors.hpp"
#include "sql/src/plan/project_definitions.hpp"

namespace tarvix::python {
namespace {

// Writes `query` as JSON text with the interpreter's own json.dumps and its defaults.
std::optional<std::string> dumps(PyObject* query) {
    // Each step that fails returns nullopt and leaves set the Python error raised by the failing
    // call. Only query is passed, so json.dumps runs with its default settings.
    Ref json_module(PyImport_ImportModule("json"));
    if (!json_module) return std::nullopt;
    Ref function(PyObject_GetAttrString(json_module.get(), "dumps"));
    if (!function) return std::nullopt;
    Ref text(PyObject_CallFunctionObjArgs(function.get(), query, nullptr));
    if (!text) return std::nullopt;
    Ref utf8(PyUnicode_AsUTF8String(text.get()));
    if (!utf8) return std::nullopt;
    // The length comes from PyBytes_Size, not a terminator, so the whole encoded text is kept.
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
    // The root is depth 0, and each list, tuple or dict level adds one, dict keys included. A
    // value reached at depth 101 sends the whole object to the text road.
    if (depth > kDirectDepth) return false;
    if (object == Py_None) {
        out = nullptr;
        return true;
    }
    // bool is tested before int because Python's bool is a subclass of int; otherwise True would
    // be read as the number 1.
    if (PyBool_Check(object) != 0) {
        out = object == Py_True;
        return true;
    }
    if (PyLong_Check(object) != 0) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
        // A successful conversion can legitimately return -1, so only -1 together with a set error
        // counts as failure.
        if (overflow == 0 && !(value == -1 && PyErr_Occurred() != nullptr)) {
            // Non-negative numbers read as unsigned, as the reader reads them.
            if (value < 0) {
                out = static_cast<std::int64_t>(value);
            } else {
                out = static_cast<std::uint64_t>(value);
            }
            return true;
        }
        // A positive overflow means the value is above the long long range, but it may still fit
        // 64 unsigned bits. For example, 2**63 reads as 9223372036854775808.
        if (overflow > 0) {
            const unsigned long long value = PyLong_AsUnsignedLongLong(object);
            if (!(value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr)) {
                out = static_cast<std::uint64_t>(value);
                return true;
            }
        }
        // Clearing keeps the promise of no Python error on false. Ints wider than 64 bits, or
        // below the long long range, go to json.dumps, which writes all their digits.
        PyErr_Clear();
        return false;
    }
    if (PyFloat_Check(object) != 0) {
        const double value = PyFloat_AsDouble(object);
        // NaN and the infinities have no plain JSON number form. json.dumps writes them under its
        // defaults, and the strict reader then decides.
        if (!std::isfinite(value)) return false;
        out = value;
        return true;
    }
    if (PyUnicode_Check(object) != 0) {
        // Encoding fails for a str holding lone surrogates. The error is cleared so that
        // json.dumps, which escapes them, can take over.
        Ref utf8(PyUnicode_AsUTF8String(object));
        if (!utf8) {
            PyErr_Clear();
            return false;
        }
        out = std::string(PyBytes_AsString(utf8.get()),
                          static_cast<std::size_t>(PyBytes_Size(utf8.get())));
        return true;
    }
    // Exact type checks, rather than PyList_Check or PyTuple_Check, send subclasses to the text
    // road, as the contract above lists.
    const bool list = Py_IS_TYPE(object, &PyList_Type) != 0;
    if (list || Py_IS_TYPE(object, &PyTuple_Type) != 0) {
        const Py_ssize_t size = list ? PyList_Size(object) : PyTuple_Size(object);
        out = nlohmann::json::array();
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* item = list ? PyList_GetItem(object, i) : PyTuple_GetItem(object, i);
            nlohmann::json value;
            // One child that cannot be read directly abandons the whole value. The caller then
            // ignores the partly built out.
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
            // Non-str keys are refused before any conversion, because json.dumps turns int, float,
            // bool and None keys into strings by its own rules.
            if (PyUnicode_Check(key) == 0 || !direct_value(key, name, depth + 1) ||
                !direct_value(item, value, depth + 1)) {
                return false;
            }
            // PyDict_Next hands out borrowed references, so nothing is released here. Distinct str
            // keys encode to distinct UTF-8 strings, so no entry overwrites another.
            out[name.get_ref<const std::string&>()] = std::move(value);
        }
        return true;
    }
    return false;
}

}  // namespace

// On failure the core load error's message is raised as a Python exception, and nullopt is
// returned with that exception set.
std::optional<tarvix::Project> load(const std::string& path, tarvix::LoadWatch* watch) {
    auto project = tarvix::load(path, watch);
    if (!project) {
        raise_load_error(project.error().message);
        return std::nullopt;
    }
    return std::move(*project);
}

// The direct conversion is tried first. Only when it declines does the query go through
// json.dumps, so out gets either value or text set.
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

// A JSON syntax failure raises RuntimeError with its display text, and a read error goes through
// raise_bad_query. Any other alternative is taken as a QueryError with std::get.
PyObject* raise_generate_failure(const tarvix::sql::GenerateFailure& failure) {
    if (const auto* syntax = std::get_if<tarvix::sql::JsonSyntaxError>(&failure)) {
        return raise(PyExc_RuntimeError, syntax->display());
    }
    if (const auto* reading = std::get_if<tarvix::ReadError>(&failure)) {
        return raise_bad_query(*reading);
    }
    return raise_query_error(std::get<tarvix::sql::QueryError>(failure));
}

// Differs from raise_generate_failure only for JSON syntax failures, which raise through
// raise_json_syntax_error instead of RuntimeError.
PyObject* raise_query_failure(const tarvix::sql::GenerateFailure& failure) {
    if (const auto* syntax = std::get_if<tarvix::sql::JsonSyntaxError>(&failure)) {
        return raise_json_syntax_error(syntax->display());
    }
    return raise_generate_failure(failure);
}

// On no match the unknown-dialect error is raised, and the empty optional is passed on for the
// caller to return.
std::optional<tarvix::sql::Dialect> dialect_named(const std::string& name) {
    const auto dialect = tarvix::sql::dialect_from_str_loose(name);
    if (!dialect) raise_unknown_dialect(name);
    return dialect;
}

std::string default_dialect_name() {
    return std::string(tarvix::sql::dialect_info(tarvix::sql::kDefaultDialect).names[0]);
}

// Lowercases ASCII letters only, so "ABC" becomes "abc" and other bytes stay as they are.
std::string canonical_name(tarvix::sql::Dialect dialect) {
    std::string name(tarvix::sql::dialect_info(dialect).print_name);
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

// bind fills slots in this order. Leaving out path starts the span at "query".
constexpr std::array<const char*, 3> kQueryParameters{"path", "query", "dialect"};

std::optional<QueryCall> query_call(const char* name, PyObject* args, PyObject* kwargs,
                                    bool with_path) {
    // skip shifts every slot index. With a path, the slots are path 0, query 1 and dialect 2.
    // Without one, they are query 0 and dialect 1.
    const std::size_t skip = with_path ? 0 : 1;
    const std::span<const char* const> parameters(kQueryParameters.data() + skip,
                                                  kQueryParameters.size() - skip);
    auto slots = bind({name, parameters, 2 - skip}, args, kwargs);
    if (!slots) return std::nullopt;
    std::optional<std::string> path;
    if (with_path) {
        path = text_argument("path", (*slots)[0]);
        if (!path) return std::nullopt;
    }
    // Starts from the default name. A given dialect argument replaces it, and a failed text read
    // leaves nullopt, which is checked below.
    std::optional<std::string> dialect_name = default_dialect_name();
    if (PyObject* given = (*slots)[2 - skip]; given != nullptr) {
        dialect_name = text_argument("dialect", given);
    }
    if (!dialect_name) return std::nullopt;
    // The project is loaded before the dialect name is matched. With both a bad path and an
    // unknown dialect, the load error is the one raised.
    std::optional<tarvix::Project> project;
    if (path) {
        project = load(*path);
        if (!project) return std::nullopt;
    }
    const auto dialect = dialect_named(*dialect_name);
    if (!dialect) return std::nullopt;
    // The query is converted last, after the project and dialect are known to be good.
    auto query = query_argument((*slots)[1 - skip]);
    if (!query) return std::nullopt;
    return QueryCall{std::move(project), *dialect, std::move(*query)};
}

std::optional<std::uint64_t> count_argument(const char* parameter, PyObject* value) {
    // bool is refused explicitly because it is an int subclass. Negative ints and those of 2**64
    // or more fail the unsigned conversion and become the ValueError below.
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

std::optional<ValuesArguments> values_arguments(const std::vector<PyObject*>& slots,
                                                std::size_t first) {
    // Slots from first onward are dimension, dialect, limit and like, in that order. Only
    // dimension is read unconditionally.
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
    // None for like counts as not given. A None for dialect or limit reaches its reader instead,
    // and count_argument refuses it as not an int.
    if (PyObject* like = slots[first + 3]; like != nullptr && like != Py_None) {
        auto pattern = text_argument("like", like);
        if (!pattern) return std::nullopt;
        out.query.like = std::move(*pattern);
    }
    return out;
}

std::optional<std::vector<std::string>> metrics_argument(PyObject* value) {
    // These checks are not exact, so list and tuple subclasses pass. PySequence_List copies either
    // into a new list, so one loop handles both.
    if (PyList_Check(value) == 0 && PyTuple_Check(value) == 0) {
        raise(PyExc_TypeError, "argument 'metrics' must be a list of str");
        return std::nullopt;
    }
    Ref items(PySequence_List(value));
    if (!items) return std::nullopt;
    std::vector<std::string> metrics;
    // The first item that is not valid text stops the loop with that error raised.
    for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
        auto name = text_argument("metrics", PyList_GetItem(items.get(), i));
        if (!name) return std::nullopt;
        metrics.push_back(std::move(*name));
    }
    return metrics;
}

std::optional<tarvix::Overrides> overrides_argument(PyObject* value) {
    tarvix::Overrides overrides;
    if (value == nullptr || value == Py_None) return overrides;
    // A dict, or any object with an items attribute, counts as a mapping. PyMapping_Items returns
    // its pairs as a list.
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
        // If an item is not a tuple, PyTuple_GetItem sets a Python error and returns null, and
        // that error is passed on.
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
        // Bytes bodies are taken as they are. Str bodies must encode to UTF-8, so lone surrogates
        // are refused.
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
        // A later pair with the same path replaces an earlier one.
        overrides.insert_or_assign(std::move(file), std::move(body));
    }
    return overrides;
}

std::optional<tarvix::ObservedData> data_argument(PyObject* value) {
    tarvix::ObservedData data;
    // An absent or None argument gives empty data, not an error.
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
        // A str value is kept as the table's unreadable reason. Anything else must be a sequence
        // of (name, type) pairs that become the table's columns.
        if (PyUnicode_Check(held) != 0) {
            auto reason = text_argument("data value", held);
            if (!reason) return std::nullopt;
            relation.unreadable = std::move(*reason);
        } else {
            // PySequence_Fast raises TypeError with this message when the value cannot be
            // iterated.
            Ref items(PySequence_Fast(
                held, "data values must be a str or a sequence of (name, type) pairs"));
            if (!items) return std::nullopt;
            const Py_ssize_t count = PySequence_Size(items.get());
            for (Py_ssize_t i = 0; i < count; ++i) {
                Ref pair(PySequence_GetItem(items.get(), i));
                if (!pair) return std::nullopt;
                // A str is itself a sequence, so it is excluded explicitly. Each pair must be a
                // non-str sequence of length exactly 2. Any error PySequence_Size set is cleared
                // before the TypeError is raised.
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

std::optional<std::uint32_t> place_argument(const char* name, PyObject* value) {
    if (PyLong_Check(value) == 0 || PyBool_Check(value) != 0) {
        raise(PyExc_TypeError, std::string(name) + " must be an int");
        return std::nullopt;
    }
    // An int outside the long long range returns -1 with an error set. The error is cleared, and
    // the -1 then fails the range check, so a huge value gives the same ValueError as 0.
    const long long number = PyLong_AsLongLong(value);
    if (number == -1 && PyErr_Occurred() != nullptr) PyErr_Clear();
    // Accepted values run from 1 to UINT32_MAX. Zero, negatives and anything of 2**32 or more are
    // refused.
    if (number < 1 || number > static_cast<long long>(UINT32_MAX)) {
        raise(PyExc_ValueError,
              std::string(name) + " must be from 1 to " + std::to_string(UINT32_MAX));
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(number);
}

bool place_arguments(PyObject* connection_object, PyObject* local_object,
                     std::optional<std::string>& connection, bool& local_only) {
    // An absent or None connection leaves connection as the caller set it. Otherwise it must be
    // text.
    if (connection_object != nullptr && connection_object != Py_None) {
        auto name = text_argument("connection", connection_object);
        if (!name) return false;
        connection = std::move(*name);
    }
    if (local_object != nullptr) {
        // local_only follows Python truthiness, so any object is accepted. PyObject_IsTrue returns
        // -1 when the object's truth test raises, and false is returned then. An absent argument
        // leaves local_only unchanged.
        const int truth = PyObject_IsTrue(local_object);
        if (truth < 0) return false;
        local_only = truth != 0;
    }
    return true;
}

}  // namespace tarvix::python
