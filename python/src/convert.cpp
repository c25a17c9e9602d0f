/*
 * Creates the module's root and internal exception types on first need, raises Python exceptions
 * with C++ text, and turns JSON results into Python objects. PyBuilder receives a value either as
 * a stream of sink calls or as a whole tree. It keeps a stack of open lists and dicts: each
 * finished item goes into the innermost one, or becomes the root when none is open. Repeated
 * member names and short values share str objects through tables indexed by a hash of their text.
 * Its CollectorPause member keeps the collector off while the result is built. When a text is not
 * UTF-8, `finish` falls back to `json_text_to_py`, which goes through `json.loads`.
 */
#include "convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace tarvix::python {

ModuleState& module_state() {
    // A function-local static built on the first call. It holds raw pointers, so destroying it
    // releases none of them.
    static ModuleState state;
    return state;
}

PyObject* error_type() {
    ModuleState& state = module_state();
    // Once created, the type is kept. If creation fails the field stays null, so the next call
    // tries again.
    if (state.error == nullptr) {
        state.error = PyErr_NewExceptionWithDoc("tarvix.Error",
                                                "The root of every exception type tarvix defines.",
                                                PyExc_BaseException, nullptr);
    }
    return state.error;
}

PyObject* internal_error_type() {
    ModuleState& state = module_state();
    PyObject* root = error_type();
    // The internal type is made only after the root exists. If the root could not be made, this
    // returns null with the root's exception left set.
    if (state.internal_error == nullptr && root != nullptr) {
        state.internal_error = PyErr_NewExceptionWithDoc(
            "tarvix.InternalError", "An internal invariant of tarvix was broken; please report it.",
            root, nullptr);
    }
    return state.internal_error;
}

PyObject* str_from(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* raise(PyObject* type, std::string_view message) {
    // If `message` is not UTF-8, str_from fails and its UnicodeDecodeError stays set instead of
    // `type`.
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
    // dump throws on a string that is not UTF-8, and that throw becomes a RuntimeError carrying
    // the library's message.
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
    // A negative result means the truth test itself failed, which counts as false.
    const int truth = PyObject_IsTrue(result.get());
    if (truth < 0) PyErr_Clear();
    return truth > 0;
}

}  // namespace

CollectorPause::CollectorPause() {
    Ref gc(PyImport_ImportModule("gc"));
    // If gc cannot be imported, or the collector was already off, `gc_` stays null; the destructor
    // and `age_result` then do nothing.
    if (!gc) {
        PyErr_Clear();
        return;
    }
    if (!call_gc(gc.get(), "isenabled")) return;
    // If the freeze count cannot be read, `nothing_frozen_` stays false, so `age_result` will not
    // freeze anything.
    Ref frozen(PyObject_CallMethod(gc.get(), "get_freeze_count", nullptr));
    if (frozen) {
        const long count = PyLong_AsLong(frozen.get());
        if (count == -1 && PyErr_Occurred() != nullptr) {
            PyErr_Clear();
        } else {
            nothing_frozen_ = count == 0;
        }
    } else {
        PyErr_Clear();
    }
    call_gc(gc.get(), "disable");
    // The reference to gc is kept until the destructor turns the collector back on.
    gc_ = gc.release();
}

void CollectorPause::age_result() {
    if (gc_ == nullptr || !nothing_frozen_) return;
    // While a Python exception is pending, nothing is called into gc, so the pending failure is
    // left as it is.
    if (PyErr_Occurred() != nullptr) return;
    // Unfreezing runs even when freezing reported a failure: nothing may stay frozen.
    call_gc(gc_, "freeze");
    call_gc(gc_, "unfreeze");
    // Cleared so that a second call does not freeze and unfreeze again.
    nothing_frozen_ = false;
}

CollectorPause::~CollectorPause() {
    if (gc_ == nullptr) return;
    // The result's failure, if any, is set while the collector is turned back on.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // The exception is fetched because call_gc runs Python code and clears any failure of its own;
    // restoring it afterwards keeps the result's error.
    PyErr_Fetch(&type, &value, &traceback);
    call_gc(gc_, "enable");
    Py_DecRef(gc_);
    PyErr_Restore(type, value, traceback);
}

PyBuilder::~PyBuilder() {
    // Releases every reference still held: cached value strs, offered values that were never
    // placed, the key strs, open containers and their keys, and a root no one took. `recent_keys_`
    // is skipped because it borrows from `keys_`.
    for (const Recent& recent : recent_values_) Py_DecRef(recent.object);
    for (auto& [model, value] : offered_) Py_DecRef(value);
    for (auto& [name, key] : keys_) Py_DecRef(key);
    for (const Open& open : open_) {
        Py_DecRef(open.container);
        Py_DecRef(open.key);
    }
    Py_DecRef(root_);
}

void PyBuilder::null() {
    // place takes over a reference, so None needs one of its own.
    Py_IncRef(Py_None);
    place(Py_None);
}

void PyBuilder::boolean(bool value) {
    place(PyBool_FromLong(value ? 1 : 0));
}

void PyBuilder::number(std::uint64_t value) {
    place(PyLong_FromUnsignedLongLong(value));
}

void PyBuilder::string(std::string_view value) {
    place(shared_text(value));
}

void PyBuilder::begin_array() {
    open(PyList_New(0));
}

void PyBuilder::end_array() {
    close();
}

void PyBuilder::begin_object() {
    open(PyDict_New());
}

void PyBuilder::key(std::string_view name) {
    if (failed_) return;
    // key_object returns a str borrowed from `keys_`, so the open dict takes its own reference
    // here and drops the one for the previous member. A dict must already be open.
    PyObject* key = key_object(name);
    if (key == nullptr) {
        failed_ = true;
        return;
    }
    Py_IncRef(key);
    Py_DecRef(open_.back().key);
    open_.back().key = key;
}

void PyBuilder::end_object() {
    close();
}

void PyBuilder::offer(const tarvix::Model* model, PyObject* value) {
    if (value == nullptr) return;
    auto [at, added] = offered_.try_emplace(model, value);
    // A second offer for the same model replaces the first and releases the older value.
    if (!added) {
        Py_DecRef(at->second);
        at->second = value;
    }
}

bool PyBuilder::place_model(const tarvix::Model& model) {
    if (failed_) return false;
    // An offered value is used at most once, because it is erased as it is placed. False means
    // nothing was offered, and the caller writes the model's value itself.
    const auto found = offered_.find(&model);
    if (found == offered_.end()) return false;
    PyObject* value = found->second;
    offered_.erase(found);
    place(value);  // takes the reference over
    return true;
}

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
            // NaN and infinities become None, matching the null the JSON text writes for them.
            if (std::isfinite(number)) return PyFloat_FromDouble(number);
            Py_IncRef(Py_None);
            return Py_None;
        }
        case Type::string: return shared_text(value.get_ref<const std::string&>());
        case Type::array: {
            // The list is created at its final size. PyList_SetItem takes over `item` even when it
            // fails, and the Ref frees the partly filled list on any early return.
            Ref list(PyList_New(static_cast<Py_ssize_t>(value.size())));
            if (!list) return nullptr;
            ++containers_;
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
            ++containers_;
            for (const auto& [name, member] : value.items()) {
                PyObject* key = key_object(name);
                // The key is borrowed from `keys_`. PyDict_SetItem adds its own references, and
                // the Ref releases the member's.
                if (key == nullptr) return nullptr;
                Ref item(convert(member));
                if (!item || PyDict_SetItem(dict.get(), key, item.get()) != 0) return nullptr;
            }
            return dict.release();
        }
        // The types left over (binary and discarded values) have no JSON text.
        default: return raise_internal("a JSON result holds a value that has no JSON text");
    }
}

PyObject* PyBuilder::text(std::string_view utf8) {
    PyObject* out = str_from(utf8);
    // The failure is marked as a text failure so that `finish` can rebuild the whole value through
    // its JSON text, which reports it the way that road does.
    if (out == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) failed_on_text_ = true;
    return out;
}

// Mixes the first, middle and last bytes of a text of up to `kShareUpTo` bytes: equal texts
// land in the same slot, and texts that differ only elsewhere merely share one.
std::size_t PyBuilder::slot_of(std::string_view text, std::size_t slots) {
    // memcpy reads `width` bytes into a zeroed word without an aligned load. For 8 bytes or more
    // it takes the first 8, the 8 around the middle (from n/2 - 4) and the last 8; for a 10-byte
    // text that is bytes 0–7, 1–8 and 2–9.
    const auto load = [&](std::size_t at, std::size_t width) {
        std::uint64_t value = 0;
        std::memcpy(&value, text.data() + at, width);
        return value;
    };
    const std::size_t n = text.size();
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (n >= 8) {
        a = load(0, 8) ^ (load(n / 2 - 4, 8) << 1);
        b = load(n - 8, 8);
    } else if (n >= 4) {
        // For 4 to 7 bytes, the first 4 and the last 4 bytes are taken; they overlap below 8.
        a = load(0, 4);
        b = load(n - 4, 4);
    } else if (n > 0) {
        a = static_cast<unsigned char>(text[0]) | static_cast<unsigned char>(text[n / 2]) << 8 |
            static_cast<unsigned char>(text[n - 1]) << 16;
    }
    // The length is mixed in so that texts whose sampled bytes agree but whose lengths differ land
    // apart. The mask is a valid modulo only because `slots` is a power of two.
    std::uint64_t hash = (a ^ (b * 0x9e3779b97f4a7c15ULL) ^ n) * 0xbf58476d1ce4e5b9ULL;
    hash ^= hash >> 31;
    return static_cast<std::size_t>(hash) & (slots - 1);
}

PyObject* PyBuilder::shared_text(std::string_view utf8) {
    // A text longer than 64 bytes always gets a fresh str.
    if (utf8.size() > kShareUpTo) return text(utf8);
    // A small result (a query's answer) fills a small table; one that makes many texts moves to
    // the large one, whose setting up would otherwise cost a small result more than its texts.
    if (recent_values_.empty()) recent_values_.resize(kFirstRecentValues);
    // After more than 512 texts (4 × 128) have been made, the table grows once to 4096 slots. The
    // old entries are released, so later repeats are made again.
    if (recent_values_.size() < kRecentValues && texts_made_ > 4 * kFirstRecentValues) {
        for (Recent& recent : recent_values_) Py_DecRef(recent.object);
        recent_values_.clear();
        recent_values_.resize(kRecentValues);
    }
    // Each slot keeps one text. On a collision the newer text replaces the older, which the result
    // still holds; on a hit, another reference to the same str is returned.
    Recent& recent = recent_values_[slot_of(utf8, recent_values_.size())];
    if (recent.object == nullptr || recent.text != utf8) {
        PyObject* made = text(utf8);
        if (made == nullptr) return nullptr;
        ++texts_made_;
        Py_DecRef(recent.object);
        recent.object = made;
        // The text is copied into the slot, because `utf8` may not outlive this call.
        recent.text = utf8;
    }
    Py_IncRef(recent.object);
    return recent.object;
}

PyObject* PyBuilder::key_object(std::string_view name) {
    const bool short_name = name.size() <= kShareUpTo;
    Recent* recent = nullptr;
    // Short names are looked up first in the 256-slot table, which borrows from `keys_`. `keys_`
    // holds one reference per distinct name for the builder's whole life, so a borrowed pointer
    // never dangles.
    if (short_name) {
        if (recent_keys_.empty()) recent_keys_.resize(kRecentKeys);
        recent = &recent_keys_[slot_of(name, kRecentKeys)];
        if (recent->object != nullptr && recent->text == name) return recent->object;
    }
    PyObject* key = nullptr;
    if (auto found = keys_.find(name); found != keys_.end()) {
        key = found->second;
    } else {
        key = text(name);
        if (key == nullptr) return nullptr;
        keys_.emplace(std::string(name), key);
    }
    if (recent != nullptr) {
        recent->object = key;
        recent->text = name;
    }
    return key;
}

void PyBuilder::place(PyObject* item) {
    // A null item means creating it failed; the builder is marked failed, and later opens, closes
    // and keys do nothing.
    if (item == nullptr) {
        failed_ = true;
        return;
    }
    Ref owned(item);
    // With nothing open, the item becomes the root and releases any earlier root.
    if (open_.empty()) {
        Py_DecRef(root_);
        root_ = owned.release();
    } else if (PyList_Check(open_.back().container)) {
        // PyList_Append and PyDict_SetItem take their own references, and `owned` drops the
        // builder's when it goes out of scope.
        if (PyList_Append(open_.back().container, item) != 0) failed_ = true;
    } else if (PyDict_SetItem(open_.back().container, open_.back().key, item) != 0) {
        failed_ = true;
    }
}

void PyBuilder::open(PyObject* container) {
    if (failed_) {
        // After a failure, a new container is released at once, so nothing more is built.
        Py_DecRef(container);
        return;
    }
    if (container == nullptr) {
        failed_ = true;
        return;
    }
    open_.push_back({container, nullptr});
    ++containers_;
}

void PyBuilder::close() {
    if (failed_) return;
    const Open done = open_.back();
    // The finished container moves from the stack into its parent, or becomes the root; the key it
    // held for its last member is released.
    open_.pop_back();
    Py_DecRef(done.key);
    place(done.container);
}

PyObject* json_to_py(const nlohmann::json& value) {
    PyBuilder builder;
    builder.tree(value);
    // The tree is passed again so that, on a text failure, `finish` can convert it through
    // `json.loads`.
    return builder.finish([&]() -> const nlohmann::json& { return value; });
}

}  // namespace tarvix::python
