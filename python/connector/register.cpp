// The registration order of the connector unit's classes.
#include "python/connector/register.h"

#include "python/connector/values.h"

namespace tindervox::python::pyconnector {

binding::PyResult<void> register_types(PyObject* module) {
    return values::register_types(module);
}

}  // namespace tindervox::python::pyconnector
