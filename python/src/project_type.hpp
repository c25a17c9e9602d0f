// `tarvix.Project`: a project loaded once and kept warm, answering as the module's functions do.
#pragma once

#include "convert.hpp"

namespace tarvix::python {

// The spec the module builds the `Project` type from.
PyType_Spec& project_type_spec();

}  // namespace tarvix::python
