// Results to Python objects and failures to Python exceptions: the owning reference type, text
// conversion, the module's exception types and the guard that keeps C++ exceptions out of the
// interpreter. Every source of the module includes this header first, so Python.h comes before
// any standard header and always with the limited API.
#pragma once

#define Py_LIMITED_API 0x03090000
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <new>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvix::python {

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

// Everything the module keeps for the life of the process. Created once, under the
// interpreter's lock, and never freed: the module cannot be unloaded.
struct ModuleState {
    PyObject* module = nullptr;          // created on the first import, then reused
    std::int64_t interpreter_id = -1;    // the interpreter that imported the module first
    PyObject* internal_error = nullptr;  // `tarvix.InternalError`
};

ModuleState& module_state();

// The exception type for broken internal invariants, `tarvix.InternalError`, created on first
// need (the module's initialisation needs it first). It derives from BaseException so that
// ordinary `except Exception` handlers do not swallow it. Borrowed; null with a Python exception
// set if it could not be created.
PyObject* internal_error_type();

// A new `str` holding `text`, which must be UTF-8.
PyObject* str_from(std::string_view text);

// Sets `type` with `message` as its single argument; always returns null, for `return raise(...)`.
PyObject* raise(PyObject* type, std::string_view message);
PyObject* raise_internal(std::string_view message);

// Converts a JSON value to Python objects by way of compact JSON text and `json.loads`.
PyObject* json_to_py(const nlohmann::json& value);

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

}  // namespace tarvix::python
