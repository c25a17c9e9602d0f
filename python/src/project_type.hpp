// `tarvix.Project`: a project loaded once and kept warm, answering as the module's functions do.
#pragma once

#include "convert.hpp"

namespace tarvix::python {

// The description of the `Project` type that the module creates it from.
PyType_Spec& project_type_spec();

}  // namespace tarvix::python
