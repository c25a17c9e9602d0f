#include "convert.hpp"

#include <string>

namespace tarvix::python {

ModuleState& module_state() {
    static ModuleState state;
    return state;
}

PyObject* internal_error_type() {
    ModuleState& state = module_state();
    if (state.internal_error == nullptr) {
        state.internal_error = PyErr_NewExceptionWithDoc(
            "tarvix.InternalError", "An internal invariant of tarvix was broken; please report it.",
            PyExc_BaseException, nullptr);
    }
    return state.internal_error;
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

}  // namespace tarvix::python
