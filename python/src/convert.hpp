// Results to Python objects and failures to Python exceptions: the owning reference type, text
// conversion, the module's exception types and the guard that keeps C++ exceptions out of the
// interpreter. Every source of the module includes this header first, so Python.h comes before
// any standard header and always with the limited API.
#pragma once

#define Py_LIMITED_API 0x03090000
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/report/json_sink.hpp"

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
    PyObject* error = nullptr;           // `tarvix.Error`, the root of every type below
    PyObject* internal_error = nullptr;  // `tarvix.InternalError`
    // The typed errors, `tarvix.QueryError`, `tarvix.LoadError` and `tarvix.ValidationError`,
    // created with the module (errors.hpp).
    PyObject* query_error = nullptr;
    PyObject* json_syntax_error = nullptr;
    PyObject* load_error = nullptr;
    PyObject* validation_error = nullptr;
    PyObject* unknown_dialect_error = nullptr;
    PyObject* placement_error = nullptr;
};

ModuleState& module_state();

// The root of the module's exception types, `tarvix.Error`, created on first need. It derives
// from BaseException alone, so that InternalError can derive from it and still escape
// `except Exception`; every other type also derives from the built-in exception it has always
// been. Borrowed; null with a Python exception set if it could not be created.
PyObject* error_type();

// The exception type for broken internal invariants, `tarvix.InternalError`, created on first
// need (the module's initialisation needs it first). It derives from `tarvix.Error` and so from
// BaseException, so that ordinary `except Exception` handlers do not swallow it. Borrowed; null
// with a Python exception set if it could not be created.
PyObject* internal_error_type();

// A new `str` holding `text`, which must be UTF-8.
PyObject* str_from(std::string_view text);

// Sets `type` with `message` as its single argument; always returns null, for `return raise(...)`.
PyObject* raise(PyObject* type, std::string_view message);
PyObject* raise_internal(std::string_view message);

// Converts a JSON value to Python objects by way of compact JSON text and `json.loads`.
PyObject* json_text_to_py(const nlohmann::json& value);

// Keeps the cyclic garbage collector off for its lifetime when it was on, and leaves it as it
// found it. A large result is built of hundreds of thousands of fresh lists and dicts that hold
// only strings, numbers and each other, so they can never form a cycle; with the collector on,
// its generations walk the growing tree again and again while it is built (more than a third of
// the time of a 10,000-model bundle). Any failure of `gc` itself leaves the collector alone; an
// exception already set survives.
class CollectorPause {
  public:
    CollectorPause();
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;
    ~CollectorPause();

    // For a large result just built: hands everything the collector tracks to its oldest
    // generation at once (`gc.freeze()` then `gc.unfreeze()`, two splices of its lists).
    // Otherwise the young generations would walk the whole result twice soon after the call,
    // taking half as long again as building it, only to find nothing to free. Done only when
    // the collector was on and nothing was frozen before, so no object the caller froze is let go.
    void age_result();

  private:
    PyObject* gc_ = nullptr;  // the `gc` module while the collector is paused, else null
    bool nothing_frozen_ = false;
};

// Builds the Python objects that `json.loads` would give for the compact JSON text of a value,
// straight from the value handed over piece by piece: None, bool, int, float (a non-finite
// number as None, as the text writes it null), str, list, and dict with the members in the
// order they come. Like `json.loads`, it makes one str per distinct member name and shares it;
// short texts that come again soon (types, classifications, names, the file of each issue of a
// model) share one str too, which equals the many `json.loads` would make.
class PyBuilder final : public tarvix::JsonSink {
  public:
    PyBuilder() = default;
    PyBuilder(const PyBuilder&) = delete;
    PyBuilder& operator=(const PyBuilder&) = delete;
    ~PyBuilder() override;

    void null() override;
    void boolean(bool value) override;
    void number(std::uint64_t value) override;
    void string(std::string_view value) override;
    void begin_array() override;
    void end_array() override;
    void begin_object() override;
    void key(std::string_view name) override;
    void end_object() override;
    // A whole JSON value at once.
    void tree(const nlohmann::json& value);

    // Builds a value of its own with `write(sink)` while nothing else is being built, and
    // returns it (a new reference). Any failure is dropped, leaving the builder as it was, and
    // gives null: the value is then written again where it is needed, failing there as it must.
    template <class Write>
    PyObject* apart(Write&& write) {
        if (failed_ || !open_.empty() || root_ != nullptr) return nullptr;
        write(static_cast<tarvix::JsonSink&>(*this));
        PyObject* built = failed_ ? nullptr : root_;
        if (failed_) {
            Py_DecRef(root_);
            for (const Open& open : open_) {
                Py_DecRef(open.container);
                Py_DecRef(open.key);
            }
            open_.clear();
            PyErr_Clear();
            failed_ = false;
            failed_on_text_ = false;
        }
        root_ = nullptr;
        return built;
    }

    // `value` (a reference handed over) is the value of `model`, to be put in place where the
    // model's value comes (see `place_model`). Null is ignored.
    void offer(const tarvix::Model* model, PyObject* value);
    bool place_model(const tarvix::Model& model) override;

    // The value built, or null with the Python exception set. A text that is not UTF-8, which
    // the JSON writer refuses, is reported as the text road reports it: on the value that
    // `as_tree` returns.
    template <class AsTree>
    PyObject* finish(AsTree&& as_tree) {
        if (!failed_) {
            if (containers_ >= kLargeResult) pause_.age_result();
            PyObject* root = root_;
            root_ = nullptr;
            return root;
        }
        if (!failed_on_text_) return nullptr;
        PyErr_Clear();
        return json_text_to_py(as_tree());
    }

  private:
    // An open list or dict, and the name its next member goes under.
    struct Open {
        PyObject* container;
        PyObject* key;
    };

    PyObject* convert(const nlohmann::json& value);
    PyObject* text(std::string_view utf8);
    PyObject* shared_text(std::string_view utf8);
    PyObject* key_object(std::string_view name);
    void place(PyObject* item);
    void open(PyObject* container);
    void close();

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    // Lists and dicts from this many up make a result large (see `CollectorPause::age_result`);
    // below, the young generations' walk after the call takes a few milliseconds at most.
    static constexpr std::size_t kLargeResult = 20000;

    // A short text and the str made of it, in a small table indexed by a hash of the text.
    struct Recent {
        std::string text;
        PyObject* object = nullptr;
    };
    static constexpr std::size_t kShareUpTo = 64;           // bytes of the texts shared
    static constexpr std::size_t kRecentValues = 4096;      // slots; a power of two
    static constexpr std::size_t kFirstRecentValues = 128;  // slots at first; a power of two
    static constexpr std::size_t kRecentKeys = 256;         // slots; a power of two
    static std::size_t slot_of(std::string_view text, std::size_t slots);

    CollectorPause pause_;
    std::size_t containers_ = 0;
    std::size_t texts_made_ = 0;  // shared texts made, to size their table
    std::unordered_map<std::string, PyObject*, Hash, std::equal_to<>> keys_;
    std::vector<Recent> recent_values_;  // each holds a reference to its str
    std::unordered_map<const tarvix::Model*, PyObject*> offered_;  // references held
    std::vector<Recent> recent_keys_;                              // borrowed from `keys_`
    std::vector<Open> open_;
    PyObject* root_ = nullptr;
    bool failed_ = false;
    bool failed_on_text_ = false;
};

// The Python objects `json.loads` would give for the compact JSON text of `value`.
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
