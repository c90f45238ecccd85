// Registers the endpoint authoring classes: the manifest unit's two, then the port objects.
#include "python/endpoint_authoring/register.h"

#include "python/endpoint_authoring/manifest.h"
#include "python/endpoint_authoring/port_objects.h"

namespace tindervox::python::endpoint_authoring {

binding::PyResult<void> register_types(PyObject* module) {
    if (auto added = register_manifest_types(module); !added) {
        return added;
    }
    return register_port_types(module);
}

}  // namespace tindervox::python::endpoint_authoring
