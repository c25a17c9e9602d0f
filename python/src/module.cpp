// The `tarvix` extension module's initialisation: its functions from one table, the `Project`
// type, the error types, the names it publishes and its version.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "arguments.hpp"
#include "convert.hpp"
#include "core/src/check/rules.hpp"
#include "core/src/model/column_type.hpp"
#include "core/src/model/manifest.hpp"
#include "core/src/model/model.hpp"
#include "errors.hpp"
#include "functions.hpp"
#include "project_type.hpp"
#include "sql/src/check/check.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/query_error.hpp"

using namespace tarvix::python;

namespace {

// One object per dialect, in the table's order: the name results use, the names it is accepted
// by, the engine's name in messages, the alias help texts show, its connection kind, and whether
// it is the default.
nlohmann::json dialect_rows() {
    nlohmann::json rows = nlohmann::json::array();
    for (tarvix::sql::Dialect dialect : tarvix::sql::kAllDialects) {
        const tarvix::sql::DialectInfo& info = tarvix::sql::dialect_info(dialect);
        nlohmann::json names = nlohmann::json::array();
        for (std::string_view name : info.names) {
            // Empty entries in `info.names` are skipped, so `names` holds only names that can
            // actually be given.
            if (!name.empty()) names.push_back(std::string(name));
        }
        // `default` is true only for the dialect equal to kDefaultDialect.
        rows.push_back(nlohmann::json::object({
            {"name", canonical_name(dialect)},
            {"names", std::move(names)},
            {"display_name", std::string(info.display_name)},
            {"help_alias", std::string(info.help_alias)},
            {"connection_kind", std::string(tarvix::spelling(info.connection_kind))},
            {"default", dialect == tarvix::sql::kDefaultDialect},
        }));
    }
    return rows;
}

// The names the command and the server need, written once: every accepted dialect name with
// the name results use, the dialects' rows, the grains and date parts, and the codes a QueryError
// may carry.
bool add_constants(PyObject* module) {
    // Maps every accepted name to its canonical name. A name listed by two dialects keeps the
    // later dialect's canonical name, because the assignment overwrites.
    nlohmann::json dialects = nlohmann::json::object();
    for (tarvix::sql::Dialect dialect : tarvix::sql::kAllDialects) {
        for (std::string_view name : tarvix::sql::dialect_info(dialect).names) {
            if (!name.empty()) dialects[std::string(name)] = canonical_name(dialect);
        }
    }
    // A failed dialect_map is not checked here; it is tested at the check below, together with
    // grains and code_tuple.
    Ref dialect_map(json_to_py(dialects));
    Ref dialect_list(json_to_py(dialect_rows()));
    if (!dialect_list) return false;
    // The list becomes a tuple, so the published table is an immutable sequence.
    Ref dialect_table(PySequence_Tuple(dialect_list.get()));
    if (!dialect_table) return false;
    Ref grains(PyTuple_New(static_cast<Py_ssize_t>(tarvix::kTimeGrainNames.size())));
    const auto codes = tarvix::sql::query_error_codes();
    // There is one slot more than the codes, for kBadQueryCode at the end. With 5 codes the tuple
    // has 6 slots, and index 5 holds kBadQueryCode.
    Ref code_tuple(PyTuple_New(static_cast<Py_ssize_t>(codes.size() + 1)));
    if (!dialect_map || !grains || !code_tuple) return false;
    for (std::size_t i = 0; i < tarvix::kTimeGrainNames.size(); ++i) {
        PyObject* name = str_from(tarvix::kTimeGrainNames[i].spelling);
        // PyTuple_SetItem steals the reference to `name` whether or not it succeeds, so nothing is
        // released on either path.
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
    // `rules` maps each rule id to its description. `load_rules` keeps, in check_rules order, only
    // the ids whose `load` flag is set.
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
        // The index is cast to SourceFormat, so entry i of kSourceFormatNames must name the enum
        // value i.
        if (tarvix::is_file_based(static_cast<tarvix::SourceFormat>(i))) {
            file_formats.push_back(std::string(tarvix::kSourceFormatNames[i].spelling));
        }
    }
    nlohmann::json kinds = nlohmann::json::array();
    for (const tarvix::EnumName& kind : tarvix::kConnectionKindNames) {
        kinds.push_back(std::string(kind.spelling));
    }
    nlohmann::json parts = nlohmann::json::array();
    for (const tarvix::EnumName& name : tarvix::sql::kDatePartNames)
        parts.push_back(std::string(name.spelling));
    Ref part_list(json_to_py(parts));
    if (!part_list) return false;
    Ref part_tuple(PySequence_Tuple(part_list.get()));
    if (!part_tuple) return false;
    Ref format_list(json_to_py(formats));
    Ref file_format_list(json_to_py(file_formats));
    Ref kind_list(json_to_py(kinds));
    if (!format_list || !file_format_list || !kind_list) return false;
    Ref format_tuple(PySequence_Tuple(format_list.get()));
    Ref file_format_tuple(PySequence_Tuple(file_format_list.get()));
    Ref kind_tuple(PySequence_Tuple(kind_list.get()));
    if (!format_tuple || !file_format_tuple || !kind_tuple) return false;
    // The && chain stops at the first attribute that fails to set, leaving its Python error in
    // place and returning false.
    return PyObject_SetAttrString(module, "SOURCE_FORMATS", format_tuple.get()) == 0 &&
           PyObject_SetAttrString(module, "FILE_FORMATS", file_format_tuple.get()) == 0 &&
           PyObject_SetAttrString(module, "CONNECTION_KINDS", kind_tuple.get()) == 0 &&
           PyObject_SetAttrString(module, "CHECK_RULES", rule_map.get()) == 0 &&
           PyObject_SetAttrString(module, "CHECK_LOAD_RULES", load_rule_tuple.get()) == 0 &&
           PyObject_SetAttrString(module, "DIALECTS", dialect_map.get()) == 0 &&
           PyObject_SetAttrString(module, "DIALECT_TABLE", dialect_table.get()) == 0 &&
           PyObject_SetAttrString(module, "GRAINS", grains.get()) == 0 &&
           PyObject_SetAttrString(module, "DATE_PARTS", part_tuple.get()) == 0 &&
           PyObject_SetAttrString(module, "QUERY_ERROR_CODES", code_tuple.get()) == 0;
}

// A size of 0 (not -1) makes the interpreter call PyInit_tarvix again on every later import
// instead of copying the first module's dictionary, so a sub-interpreter is refused there and
// the same interpreter gets the module object created first.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "tarvix", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* create_module() {
    // Held in a Ref, the new module is dropped on any early return below.
    Ref module(PyModule_Create(&g_module_def));
    if (!module) return nullptr;
    Ref name(PyUnicode_FromString("tarvix"));
    Ref all(PyList_New(0));
    if (!name || !all) return nullptr;
    for (ModuleFunction& function : module_functions()) {
        PyMethodDef& method = function.method;
        // The function object binds the module as its self and `name` as its `__module__`. It
        // keeps a pointer to `method`, so the table entry must outlive it.
        Ref object(PyCFunction_NewEx(&method, module.get(), name.get()));
        if (!object || PyObject_SetAttrString(module.get(), method.ml_name, object.get()) != 0)
            return nullptr;
        // Every function becomes a module attribute, but only the exported ones go into `__all__`,
        // in table order.
        if (!function.exported) continue;
        Ref function_name(PyUnicode_FromString(method.ml_name));
        if (!function_name || PyList_Append(all.get(), function_name.get()) != 0) return nullptr;
    }
    if (PyObject_SetAttrString(module.get(), "__all__", all.get()) != 0) return nullptr;
    // The type is created from the spec on each module creation; setting it as an attribute gives
    // the module its own reference.
    Ref project_type(PyType_FromSpec(&project_type_spec()));
    if (!project_type || PyObject_SetAttrString(module.get(), "Project", project_type.get()) != 0)
        return nullptr;
    if (!add_error_types(module.get()) || !add_constants(module.get())) return nullptr;
    // The one version, from the project() call of CMakeLists.txt.
    Ref version(PyUnicode_FromString(TARVIX_VERSION));
    if (!version || PyObject_SetAttrString(module.get(), "__version__", version.get()) != 0)
        return nullptr;
    // internal_error_type()'s result is not wrapped in a Ref, so no reference to it is released
    // here.
    PyObject* internal_error = internal_error_type();
    if (internal_error == nullptr ||
        PyObject_SetAttrString(module.get(), "InternalError", internal_error) != 0) {
        return nullptr;
    }
    // The caller gets the module's creation reference.
    return module.release();
}

}  // namespace

PyMODINIT_FUNC PyInit_tarvix() {
    return guarded([]() -> PyObject* {
        ModuleState& state = module_state();
        // The current interpreter's id; it is compared with the one recorded at the first
        // successful creation.
        const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
        // A later import in the same interpreter gets the cached module with a fresh reference.
        // Any other interpreter gets ImportError.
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
        // state.module keeps one reference of its own, so the cached module outlives the reference
        // returned to the importer.
        Py_IncRef(state.module);
        return module;
    });
}
