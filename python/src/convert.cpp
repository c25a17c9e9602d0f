#include "convert.hpp"

#include <cmath>
#include <cstdint>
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

PyObject* json_text_to_py(const nlohmann::json& value) {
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

namespace {

// Calls `gc.<name>()`; true when the call returned a true value. Failures are cleared.
bool call_gc(PyObject* gc, const char* name) {
    Ref result(PyObject_CallMethod(gc, name, nullptr));
    if (!result) {
        PyErr_Clear();
        return false;
    }
    const int truth = PyObject_IsTrue(result.get());
    if (truth < 0) PyErr_Clear();
    return truth > 0;
}

}  // namespace

CollectorPause::CollectorPause() {
    Ref gc(PyImport_ImportModule("gc"));
    if (!gc) {
        PyErr_Clear();
        return;
    }
    if (!call_gc(gc.get(), "isenabled")) return;
    call_gc(gc.get(), "disable");
    gc_ = gc.release();
}

CollectorPause::~CollectorPause() {
    if (gc_ == nullptr) return;
    // The result's failure, if any, is set while the collector is turned back on.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    call_gc(gc_, "enable");
    Py_DecRef(gc_);
    PyErr_Restore(type, value, traceback);
}

PyBuilder::~PyBuilder() {
    for (auto& [name, key] : keys_) Py_DecRef(key);
    for (const Open& open : open_) {
        Py_DecRef(open.container);
        Py_DecRef(open.key);
    }
    Py_DecRef(root_);
}

void PyBuilder::null() {
    Py_IncRef(Py_None);
    place(Py_None);
}

void PyBuilder::boolean(bool value) { place(PyBool_FromLong(value ? 1 : 0)); }

void PyBuilder::number(std::uint64_t value) { place(PyLong_FromUnsignedLongLong(value)); }

void PyBuilder::string(std::string_view value) { place(text(value)); }

void PyBuilder::begin_array() { open(PyList_New(0)); }

void PyBuilder::end_array() { close(); }

void PyBuilder::begin_object() { open(PyDict_New()); }

void PyBuilder::key(std::string_view name) {
    if (failed_) return;
    PyObject* key = key_object(name);
    if (key == nullptr) {
        failed_ = true;
        return;
    }
    Py_IncRef(key);
    Py_DecRef(open_.back().key);
    open_.back().key = key;
}

void PyBuilder::end_object() { close(); }

void PyBuilder::tree(const nlohmann::json& value) {
    if (!failed_) place(convert(value));
}

PyObject* PyBuilder::convert(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null: Py_IncRef(Py_None); return Py_None;
        case Type::boolean: return PyBool_FromLong(value.get<bool>() ? 1 : 0);
        case Type::number_integer: return PyLong_FromLongLong(value.get<std::int64_t>());
        case Type::number_unsigned: return PyLong_FromUnsignedLongLong(value.get<std::uint64_t>());
        case Type::number_float: {
            const double number = value.get<double>();
            if (std::isfinite(number)) return PyFloat_FromDouble(number);
            Py_IncRef(Py_None);
            return Py_None;
        }
        case Type::string: return text(value.get_ref<const std::string&>());
        case Type::array: {
            Ref list(PyList_New(static_cast<Py_ssize_t>(value.size())));
            if (!list) return nullptr;
            Py_ssize_t index = 0;
            for (const auto& element : value) {
                PyObject* item = convert(element);
                if (item == nullptr || PyList_SetItem(list.get(), index++, item) != 0) {
                    return nullptr;
                }
            }
            return list.release();
        }
        case Type::object: {
            Ref dict(PyDict_New());
            if (!dict) return nullptr;
            for (const auto& [name, member] : value.items()) {
                PyObject* key = key_object(name);
                if (key == nullptr) return nullptr;
                Ref item(convert(member));
                if (!item || PyDict_SetItem(dict.get(), key, item.get()) != 0) return nullptr;
            }
            return dict.release();
        }
        default: return raise_internal("a JSON result holds a value that has no JSON text");
    }
}

PyObject* PyBuilder::text(std::string_view utf8) {
    PyObject* out = str_from(utf8);
    if (out == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) failed_on_text_ = true;
    return out;
}

PyObject* PyBuilder::key_object(std::string_view name) {
    if (auto found = keys_.find(name); found != keys_.end()) return found->second;
    PyObject* key = text(name);
    if (key != nullptr) keys_.emplace(std::string(name), key);
    return key;
}

void PyBuilder::place(PyObject* item) {
    if (item == nullptr) {
        failed_ = true;
        return;
    }
    Ref owned(item);
    if (open_.empty()) {
        Py_DecRef(root_);
        root_ = owned.release();
    } else if (PyList_Check(open_.back().container)) {
        if (PyList_Append(open_.back().container, item) != 0) failed_ = true;
    } else if (PyDict_SetItem(open_.back().container, open_.back().key, item) != 0) {
        failed_ = true;
    }
}

void PyBuilder::open(PyObject* container) {
    if (failed_) {
        Py_DecRef(container);
        return;
    }
    if (container == nullptr) {
        failed_ = true;
        return;
    }
    open_.push_back({container, nullptr});
}

void PyBuilder::close() {
    if (failed_) return;
    const Open done = open_.back();
    open_.pop_back();
    Py_DecRef(done.key);
    place(done.container);
}

PyObject* json_to_py(const nlohmann::json& value) {
    PyBuilder builder;
    builder.tree(value);
    return builder.finish([&]() -> const nlohmann::json& { return value; });
}

}  // namespace tarvix::python
