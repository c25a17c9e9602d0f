// The module's functions, as one table: each with its docstring and whether `__all__` names it.
#pragma once

#include <span>

#include "convert.hpp"

namespace tarvix::python {

// One function of the module; the exported ones make up `__all__`, in the table's order.
struct ModuleFunction {
    PyMethodDef method;
    bool exported;
};

std::span<ModuleFunction> module_functions();

}  // namespace tarvix::python
