// Argument binding and conversion with the interpreter's own TypeError messages, for functions
// whose parameters are all positional-or-keyword.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "convert.hpp"

namespace tarvix::python {

struct Signature {
    const char* function;                     // "validate"
    std::span<const char* const> parameters;  // positional-or-keyword, in order
    std::size_t required;                     // the first `required` parameters have no default
};

// Fills one slot per parameter from positional then keyword arguments. Slots hold borrowed
// references; an optional parameter that was not given stays null. Nothing, with the TypeError
// set, when the arguments do not bind.
std::optional<std::vector<PyObject*>> bind(const Signature& signature, PyObject* args,
                                           PyObject* kwargs);

// Converts a `str` (or subclass) argument to UTF-8 bytes, strictly: a lone surrogate raises the
// interpreter's UnicodeEncodeError. Embedded NUL characters are kept.
std::optional<std::string> text_argument(const char* parameter, PyObject* value);

// Binds the single `path` parameter of `function` and returns it as text.
std::optional<std::string> path_argument(const char* function, PyObject* args, PyObject* kwargs);

}  // namespace tarvix::python
