/*
 * Builds the module's exception types once per module state and raises them with their attributes
 * filled in. add_error_types creates each type as a subclass of ValueError and tarvix.Error,
 * except JsonSyntaxError, which derives from QueryError and RuntimeError, and then exposes them as
 * module attributes. Each raise_ function formats the exception's text and attribute values and
 * hands them to raise_with, which builds one instance, sets the attributes on it and raises it.
 * Every raise_ function returns null, so a binding can return its result directly.
 */
#include "errors.hpp"

#include <algorithm>
#include <string>

#include "sql/src/dialect.hpp"

namespace tarvix::python {
namespace {

// A type deriving from `first` and then `second`; null when either is.
PyObject* create(const char* name, const char* doc, PyObject* first, PyObject* second) {
    // PyTuple_Pack is skipped when a base is null, so a failed earlier creation, such as a null
    // query_error, gives a null type here too rather than a tuple holding null.
    Ref bases(first != nullptr && second != nullptr ? PyTuple_Pack(2, first, second) : nullptr);
    return bases ? PyErr_NewExceptionWithDoc(name, doc, bases.get(), nullptr) : nullptr;
}

// A type deriving from ValueError, which callers have always caught, and from `tarvix.Error`.
PyObject* create(const char* name, const char* doc) {
    return create(name, doc, PyExc_ValueError, error_type());
}

// Raises `type(text)` after setting the attributes on the instance (references handed over).
PyObject* raise_with(PyObject* type, std::string_view text,
                     std::initializer_list<std::pair<const char*, PyObject*>> attributes) {
    // Any null, the type or an attribute value, skips building the instance; this function then
    // sets no exception of its own and leaves whatever the failing step set.
    bool ok = type != nullptr;
    for (const auto& [name, value] : attributes) ok = ok && value != nullptr;
    Ref argument(ok ? str_from(text) : nullptr);
    Ref instance(argument ? PyObject_CallFunctionObjArgs(type, argument.get(), nullptr) : nullptr);
    bool set = static_cast<bool>(instance);
    // The loop visits every attribute even after a failure, because each value is a reference
    // handed over and must be released; once `set` is false, later values are only released.
    for (const auto& [name, value] : attributes) {
        set = set && PyObject_SetAttrString(instance.get(), name, value) == 0;
        Py_DecRef(value);
    }
    if (set) PyErr_SetObject(type, instance.get());
    return nullptr;
}

}  // namespace

bool add_error_types(PyObject* module) {
    ModuleState& state = module_state();
    // Types are created only while the state has none; a later call reuses them and only sets the
    // module attributes again.
    if (state.query_error == nullptr) {
        state.query_error =
            create("tarvix.QueryError",
                   "A query that cannot be answered. `code` names the failure, `error` "
                   "holds its members as a dict and `message` says it in English.");
        state.load_error =
            create("tarvix.LoadError",
                   "A project that does not load; `message` is the load error's text.");
        state.validation_error = create("tarvix.ValidationError",
                                        "A project that fails validation; `issues` lists the "
                                        "{file, message} dicts.");
        state.unknown_dialect_error =
            create("tarvix.UnknownDialectError",
                   "A dialect name the module does not know; `name` is the name given and "
                   "`dialects` every accepted name.");
        state.placement_error = create("tarvix.PlacementError",
                                       "A statement whose tables do not live in one place it "
                                       "can run in; the message names each table's place.");
        // compile_query's door: text that is not strict JSON is a query error with the code
        // bad_query, and still the RuntimeError that generate_sql raises for it.
        state.json_syntax_error =
            create("tarvix.JsonSyntaxError",
                   "Query text that is not strict JSON: a QueryError with the code `bad_query` "
                   "whose message is the reader's, and a RuntimeError as generate_sql raises.",
                   state.query_error, PyExc_RuntimeError);
        // query_error must exist before json_syntax_error, which derives from it; if it is null,
        // create also returns null for json_syntax_error, and this check reports both.
        if (state.query_error == nullptr || state.load_error == nullptr ||
            state.validation_error == nullptr || state.unknown_dialect_error == nullptr ||
            state.placement_error == nullptr || state.json_syntax_error == nullptr) {
            return false;
        }
    }
    for (auto [name, type] :
         {std::pair{"Error", error_type()}, std::pair{"QueryError", state.query_error},
          std::pair{"JsonSyntaxError", state.json_syntax_error},
          std::pair{"LoadError", state.load_error},
          std::pair{"ValidationError", state.validation_error},
          std::pair{"UnknownDialectError", state.unknown_dialect_error},
          std::pair{"PlacementError", state.placement_error}}) {
        if (PyObject_SetAttrString(module, name, type) != 0) return false;
    }
    return true;
}

PyObject* raise_load_error(std::string_view text) {
    return raise_with(module_state().load_error, text, {{"message", str_from(text)}});
}

PyObject* raise_validation_error(const std::vector<tarvix::Issue>& issues) {
    std::string listed;
    for (const auto& issue : issues) {
        // Issues are joined with "; ", so two issues shown as A and B give "project has validation
        // errors: A; B".
        if (!listed.empty()) listed += "; ";
        listed += issue.display();
    }
    return raise_with(module_state().validation_error, "project has validation errors: " + listed,
                      {{"issues", json_to_py(tarvix::issues_to_json(issues))}});
}

PyObject* raise_query_error(const tarvix::sql::QueryError& error) {
    // The JSON text is parsed back so the `error` dict holds exactly the members the message
    // shows.
    const std::string json = error.to_json();
    return raise_with(module_state().query_error, json,
                      {{"code", str_from(error.code())},
                       {"error", json_to_py(nlohmann::json::parse(json))},
                       {"message", str_from(error.message())}});
}

PyObject* raise_unknown_dialect(std::string_view name) {
    nlohmann::json names = nlohmann::json::array();
    std::vector<std::string> accepted;
    for (tarvix::sql::Dialect dialect : tarvix::sql::kAllDialects) {
        for (std::string_view known : tarvix::sql::dialect_info(dialect).names) {
            if (!known.empty()) accepted.emplace_back(known);
        }
    }
    // Names of every dialect are merged and sorted together, empty ones left out, so `dialects` is
    // one alphabetical list whatever order kAllDialects has.
    std::sort(accepted.begin(), accepted.end());
    for (const auto& known : accepted) names.push_back(known);
    return raise_with(module_state().unknown_dialect_error,
                      "unknown dialect `" + std::string(name) + "`",
                      {{"name", str_from(name)}, {"dialects", json_to_py(names)}});
}

PyObject* raise_placement_error(std::string_view reason) {
    return raise_with(module_state().placement_error, reason, {{"message", str_from(reason)}});
}

PyObject* raise_json_syntax_error(std::string_view text) {
    // Unlike raise_bad_query, the text goes unprefixed into the exception's text, `message` and
    // the `error` dict alike.
    nlohmann::json value = {{"code", kBadQueryCode}, {"message", std::string(text)}};
    return raise_with(module_state().json_syntax_error, text,
                      {{"code", str_from(kBadQueryCode)},
                       {"error", json_to_py(value)},
                       {"message", str_from(text)}});
}

PyObject* raise_bad_query(const tarvix::ReadError& error) {
    // The prefix goes into the text and `message` but not the `error` dict: a reader message M
    // gives message "bad query: M" and error {"code": "bad_query", "message": M}.
    const std::string message = "bad query: " + error.message();
    nlohmann::json value = {{"code", kBadQueryCode}, {"message", error.message()}};
    return raise_with(module_state().query_error, message,
                      {{"code", str_from(kBadQueryCode)},
                       {"error", json_to_py(value)},
                       {"message", str_from(message)}});
}

}  // namespace tarvix::python
