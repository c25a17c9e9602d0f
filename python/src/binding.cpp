/*
 * Binds a call's positional and keyword arguments to a fixed list of parameter names, raising
 * TypeError in the interpreter's own wording when they do not fit, and reads str arguments as
 * UTF-8. `bind` checks the positional count first, then places keywords, then checks the required
 * parameters, so a call with several faults reports them in that order. The slots it returns
 * borrow from the call's tuple and dict and stay valid only while the call runs. `text_argument`
 * and `path_argument` build on it.
 */
#include "binding.hpp"

#include <array>
#include <string_view>

namespace tarvix::python {
namespace {

const char* plural(std::size_t n, const char* one, const char* many) {
    return n == 1 ? one : many;
}

// Joins names as the interpreter lists missing arguments: one name gives 'a', two give 'a' and
// 'b', and three give 'a', 'b', and 'c' (", " before the second, ", and " before the last).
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

constexpr std::array<const char*, 1> kPathOnly{"path"};

}  // namespace

std::optional<std::vector<PyObject*>> bind(const Signature& sig, PyObject* args, PyObject* kwargs) {
    const std::size_t count = sig.parameters.size();
    std::vector<PyObject*> slots(count, nullptr);
    const auto given = static_cast<std::size_t>(PyTuple_Size(args));
    // This check comes before any keyword is read, so for two parameters f(1, 2, 3, x=1) reports
    // the count and not the keyword. With every parameter required the text is "takes 2 positional
    // arguments"; otherwise it is "takes from 1 to 2 positional arguments".
    if (given > count) {
        if (sig.required == count) {
            raise(PyExc_TypeError, std::string(sig.function) + "() takes " + std::to_string(count) +
                                       " positional arguments but " + std::to_string(given) + " " +
                                       plural(given, "was", "were") + " given");
        } else {
            raise(PyExc_TypeError,
                  std::string(sig.function) + "() takes from " + std::to_string(sig.required) +
                      " to " + std::to_string(count) + " positional arguments but " +
                      std::to_string(given) + " " + plural(given, "was", "were") + " given");
        }
        return std::nullopt;
    }
    // PyTuple_GetItem gives borrowed references, which the caller's tuple keeps alive for the
    // call.
    for (std::size_t i = 0; i < given; ++i)
        slots[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));

    if (kwargs != nullptr) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // Each key is encoded so it can be compared byte for byte with the parameter names; if
            // the encoding fails, its Python error is left set.
            Ref utf8(PyUnicode_AsUTF8String(key));
            if (!utf8) return std::nullopt;
            const std::string_view name(PyBytes_AsString(utf8.get()),
                                        static_cast<std::size_t>(PyBytes_Size(utf8.get())));
            std::size_t index = 0;
            while (index < count && name != sig.parameters[index]) ++index;
            if (index == count) {
                raise(PyExc_TypeError, std::string(sig.function) +
                                           "() got an unexpected keyword argument '" +
                                           std::string(name) + "'");
                return std::nullopt;
            }
            // A slot already filled by a positional argument, as in f(p, path=p), gives the
            // "multiple values" error.
            if (slots[index] != nullptr) {
                raise(PyExc_TypeError, std::string(sig.function) +
                                           "() got multiple values for argument '" +
                                           std::string(name) + "'");
                return std::nullopt;
            }
            slots[index] = value;
        }
    }

    std::vector<const char*> missing;
    // All missing required parameters are gathered in order and named in one message, for example
    // "missing 2 required positional arguments: 'a' and 'b'".
    for (std::size_t i = 0; i < sig.required; ++i) {
        if (slots[i] == nullptr) missing.push_back(sig.parameters[i]);
    }
    if (!missing.empty()) {
        raise(PyExc_TypeError, std::string(sig.function) + "() missing " +
                                   std::to_string(missing.size()) + " required positional " +
                                   plural(missing.size(), "argument", "arguments") + ": " +
                                   quoted_names(missing));
        return std::nullopt;
    }
    return slots;
}

std::optional<std::string> text_argument(const char* parameter, PyObject* value) {
    if (!PyUnicode_Check(value)) {
        // The message names the type by its __qualname__, as in "argument 'path': 'int' object
        // cannot be converted to 'str'"; if the name cannot be read, that failure's exception is
        // raised instead.
        Ref qualname(
            PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__qualname__"));
        Ref qualname_utf8(qualname ? PyUnicode_AsUTF8String(qualname.get()) : nullptr);
        if (!qualname_utf8) return std::nullopt;
        raise(PyExc_TypeError, std::string("argument '") + parameter + "': '" +
                                   PyBytes_AsString(qualname_utf8.get()) +
                                   "' object cannot be converted to 'str'");
        return std::nullopt;
    }
    Ref utf8(PyUnicode_AsUTF8String(value));
    if (!utf8) return std::nullopt;
    // The length comes from PyBytes_Size rather than a NUL search, so embedded NUL characters are
    // kept.
    return std::string(PyBytes_AsString(utf8.get()),
                       static_cast<std::size_t>(PyBytes_Size(utf8.get())));
}

std::optional<std::string> path_argument(const char* function, PyObject* args, PyObject* kwargs) {
    // The signature has one parameter, and that parameter is required.
    auto slots = bind({function, kPathOnly, 1}, args, kwargs);
    if (!slots) return std::nullopt;
    return text_argument("path", (*slots)[0]);
}

}  // namespace tarvix::python
