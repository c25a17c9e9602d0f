// The `tarvix` extension module: binds arguments, loads the project, runs one operation and
// converts its result. Written against the limited C API so one abi3 build serves 3.9 and up.
#define Py_LIMITED_API 0x03090000
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/bundle.hpp"
#include "core/src/issue.hpp"
#include "core/src/lint.hpp"
#include "core/src/loader.hpp"
#include "core/src/markdown.hpp"
#include "core/src/schema.hpp"
#include "core/src/validate.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/render/statement.hpp"

namespace {

// An owned reference: calls Py_DecRef when it goes out of scope.
class Ref {
public:
    explicit Ref(PyObject* object) : object_(object) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_DecRef(object_); }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    PyObject* release() {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }

private:
    PyObject* object_ = nullptr;
};

PyObject* g_internal_error = nullptr;  // created once, on first need
PyObject* g_module = nullptr;          // created on the first import, then reused
std::int64_t g_interpreter_id = -1;

// Raised for broken internal invariants. Derives from BaseException so that ordinary
// `except Exception` handlers do not swallow it.
PyObject* internal_error_type() {
    if (g_internal_error == nullptr) {
        g_internal_error = PyErr_NewExceptionWithDoc(
            "tarvix.InternalError", "An internal invariant of tarvix was broken; please report it.",
            PyExc_BaseException, nullptr);
    }
    return g_internal_error;
}

PyObject* str_from(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* raise(PyObject* type, std::string_view message) {
    Ref text(str_from(message));
    if (text) PyErr_SetObject(type, text.get());
    return nullptr;
}

PyObject* raise_internal(std::string_view message) {
    PyObject* type = internal_error_type();
    return type ? raise(type, message) : nullptr;
}

// -- Argument binding ------------------------------------------------------------------------

struct Signature {
    const char* function;                    // "validate"
    std::span<const char* const> parameters;  // positional-or-keyword, in order
    std::size_t required;                    // the first `required` parameters have no default
};

const char* plural(std::size_t n, const char* one, const char* many) { return n == 1 ? one : many; }

std::string quoted_names(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

// Fills one slot per parameter from positional then keyword arguments, with the interpreter's
// own messages for arguments that do not bind. Slots hold borrowed references.
std::optional<std::vector<PyObject*>> bind(const Signature& sig, PyObject* args, PyObject* kwargs) {
    const std::size_t count = sig.parameters.size();
    std::vector<PyObject*> slots(count, nullptr);
    const auto given = static_cast<std::size_t>(PyTuple_Size(args));
    if (given > count) {
        if (sig.required == count) {
            raise(PyExc_TypeError, std::string(sig.function) + "() takes " + std::to_string(count) +
                                      " positional arguments but " + std::to_string(given) + " " +
                                      plural(given, "was", "were") + " given");
        } else {
            raise(PyExc_TypeError, std::string(sig.function) + "() takes from " + std::to_string(sig.required) +
                                      " to " + std::to_string(count) + " positional arguments but " +
                                      std::to_string(given) + " " + plural(given, "was", "were") + " given");
        }
        return std::nullopt;
    }
    for (std::size_t i = 0; i < given; ++i) slots[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));

    if (kwargs != nullptr) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Ref utf8(PyUnicode_AsUTF8String(key));
            if (!utf8) return std::nullopt;
            const std::string_view name(PyBytes_AsString(utf8.get()),
                                        static_cast<std::size_t>(PyBytes_Size(utf8.get())));
            std::size_t index = 0;
            while (index < count && name != sig.parameters[index]) ++index;
            if (index == count) {
                raise(PyExc_TypeError,
                      std::string(sig.function) + "() got an unexpected keyword argument '" + std::string(name) + "'");
                return std::nullopt;
            }
            if (slots[index] != nullptr) {
                raise(PyExc_TypeError,
                      std::string(sig.function) + "() got multiple values for argument '" + std::string(name) + "'");
                return std::nullopt;
            }
            slots[index] = value;
        }
    }

    std::vector<const char*> missing;
    for (std::size_t i = 0; i < sig.required; ++i) {
        if (slots[i] == nullptr) missing.push_back(sig.parameters[i]);
    }
    if (!missing.empty()) {
        raise(PyExc_TypeError, std::string(sig.function) + "() missing " + std::to_string(missing.size()) +
                                  " required positional " + plural(missing.size(), "argument", "arguments") +
                                  ": " + quoted_names(missing));
        return std::nullopt;
    }
    return slots;
}

// Converts a `str` (or subclass) argument to UTF-8 bytes, strictly: a lone surrogate raises the
// interpreter's UnicodeEncodeError. Embedded NUL characters are kept.
std::optional<std::string> text_argument(const char* parameter, PyObject* value) {
    if (!PyUnicode_Check(value)) {
        Ref qualname(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__qualname__"));
        Ref qualname_utf8(qualname ? PyUnicode_AsUTF8String(qualname.get()) : nullptr);
        if (!qualname_utf8) return std::nullopt;
        raise(PyExc_TypeError, std::string("argument '") + parameter + "': '" + PyBytes_AsString(qualname_utf8.get()) +
                                  "' object cannot be converted to 'str'");
        return std::nullopt;
    }
    Ref utf8(PyUnicode_AsUTF8String(value));
    if (!utf8) return std::nullopt;
    return std::string(PyBytes_AsString(utf8.get()), static_cast<std::size_t>(PyBytes_Size(utf8.get())));
}

// -- Shared steps ----------------------------------------------------------------------------

std::optional<tarvix::Project> load(const std::string& path) {
    auto project = tarvix::load(path);
    if (!project) {
        raise(PyExc_ValueError, project.error().message);
        return std::nullopt;
    }
    return std::move(*project);
}

// Converts a JSON value to Python objects by way of compact JSON text and `json.loads`.
PyObject* json_to_py(const nlohmann::json& value) {
    Ref json_module(PyImport_ImportModule("json"));
    if (!json_module) return nullptr;
    std::string text;
    try {
        text = value.dump();
    } catch (const nlohmann::json::exception& e) {
        return raise(PyExc_RuntimeError, e.what());
    }
    Ref loads(PyObject_GetAttrString(json_module.get(), "loads"));
    if (!loads) return nullptr;
    Ref argument(str_from(text));
    if (!argument) return nullptr;
    return PyObject_CallFunctionObjArgs(loads.get(), argument.get(), nullptr);
}

// Loads the project and refuses it when validation reports anything.
std::optional<tarvix::Project> load_valid(const std::string& path) {
    auto project = load(path);
    if (!project) return std::nullopt;
    const auto issues = tarvix::validate(*project);
    if (!issues.empty()) {
        std::string listed;
        for (const auto& issue : issues) {
            if (!listed.empty()) listed += "; ";
            listed += issue.display();
        }
        raise(PyExc_ValueError, "project has validation errors: " + listed);
        return std::nullopt;
    }
    return project;
}

// Runs `body`, turning any C++ exception into a Python exception so none crosses into the
// interpreter.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        return raise_internal(e.what());
    } catch (...) {
        return raise_internal("unknown internal failure");
    }
}

// -- The functions ---------------------------------------------------------------------------

constexpr std::array<const char*, 1> kPathOnly{"path"};
constexpr std::array<const char*, 3> kGenerateSqlParameters{"path", "query", "dialect"};

// Binds the single `path` parameter of `function` and returns it as text.
std::optional<std::string> path_argument(const char* function, PyObject* args, PyObject* kwargs) {
    auto slots = bind({function, kPathOnly, 1}, args, kwargs);
    if (!slots) return std::nullopt;
    return text_argument("path", (*slots)[0]);
}

PyObject* validate(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto path = path_argument("validate", args, kwargs);
        if (!path) return nullptr;
        auto project = load(*path);
        if (!project) return nullptr;
        return json_to_py(tarvix::issues_to_json(tarvix::validate(*project)));
    });
}

PyObject* lint(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto path = path_argument("lint", args, kwargs);
        if (!path) return nullptr;
        auto project = load(*path);
        if (!project) return nullptr;
        return json_to_py(tarvix::issues_to_json(tarvix::lint(*project)));
    });
}

PyObject* compile_bundle(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto path = path_argument("compile_bundle", args, kwargs);
        if (!path) return nullptr;
        auto project = load_valid(*path);
        if (!project) return nullptr;
        return json_to_py(tarvix::to_json(tarvix::compile(*project)));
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
    return std::string(PyBytes_AsString(utf8.get()), static_cast<std::size_t>(PyBytes_Size(utf8.get())));
}

// Raises the exception for one failure of the query road: RuntimeError for text that is not
// strict JSON, ValueError "bad query: ..." for JSON that is not a query, and ValueError with
// the compact JSON of a query error.
PyObject* raise_generate_failure(const tarvix::sql::GenerateFailure& failure) {
    if (const auto* syntax = std::get_if<tarvix::sql::JsonSyntaxError>(&failure)) {
        return raise(PyExc_RuntimeError, syntax->display());
    }
    if (const auto* reading = std::get_if<tarvix::ReadError>(&failure)) {
        return raise(PyExc_ValueError, "bad query: " + reading->message());
    }
    return raise(PyExc_ValueError, std::get<tarvix::sql::QueryError>(failure).to_json());
}

PyObject* generate_sql(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"generate_sql", kGenerateSqlParameters, 2}, args, kwargs);
        if (!slots) return nullptr;
        auto path = text_argument("path", (*slots)[0]);
        if (!path) return nullptr;
        std::optional<std::string> dialect_name = "duckdb";
        if ((*slots)[2] != nullptr) dialect_name = text_argument("dialect", (*slots)[2]);
        if (!dialect_name) return nullptr;
        auto project = load(*path);
        if (!project) return nullptr;
        const auto dialect = tarvix::sql::dialect_from_str_loose(*dialect_name);
        if (!dialect) return raise(PyExc_ValueError, "unknown dialect `" + *dialect_name + "`");
        const auto text = dumps((*slots)[1]);
        if (!text) return nullptr;
        const auto sql = tarvix::sql::generate_sql_from_json(*project, *text, *dialect);
        if (!sql) return raise_generate_failure(sql.error());
        return str_from(*sql);
    });
}

PyObject* model_json_schema(PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { return json_to_py(tarvix::model_json_schema()); });
}

PyObject* context_markdown(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto path = path_argument("context_markdown", args, kwargs);
        if (!path) return nullptr;
        auto project = load_valid(*path);
        if (!project) return nullptr;
        return str_from(tarvix::context_markdown(*project));
    });
}

// -- Module definition -----------------------------------------------------------------------

template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyCFunction with_keywords() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// Registration order is also the order of `__all__`.
PyMethodDef g_methods[] = {
    {"validate", with_keywords<validate>(), METH_VARARGS | METH_KEYWORDS,
     "validate(path)\n--\n\nValidate a project. Returns a list of {file, message} dicts; empty = valid."},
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
        if (PyObject_SetAttrString(module.get(), method.ml_name, function.get()) != 0) return nullptr;
        Ref function_name(PyUnicode_FromString(method.ml_name));
        if (!function_name || PyList_Append(all.get(), function_name.get()) != 0) return nullptr;
    }
    if (PyObject_SetAttrString(module.get(), "__all__", all.get()) != 0) return nullptr;
    return module.release();
}

}  // namespace

PyMODINIT_FUNC PyInit_tarvix() {
    return guarded([]() -> PyObject* {
        const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (g_module != nullptr) {
            if (interpreter != g_interpreter_id) {
                return raise(PyExc_ImportError, "tarvix does not support sub-interpreters");
            }
            Py_IncRef(g_module);
            return g_module;
        }
        PyObject* module = create_module();
        if (module == nullptr) return nullptr;
        g_module = module;
        g_interpreter_id = interpreter;
        Py_IncRef(g_module);
        return module;
    });
}
