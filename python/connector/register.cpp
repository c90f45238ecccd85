// The registration order of the connector unit's classes.
#include "python/connector/register.h"

#include "python/connector/classes.h"
#include "python/connector/values.h"

namespace tindervox::python::pyconnector {

// Adds the value classes to the module first, then the eight classes of the list in its order. The
// first failure ends the work and is returned unchanged; classes added before it are not taken out
// again here.
binding::PyResult<void> register_types(PyObject* module) {
    if (auto added = values::register_types(module); !added) return added;
    ClassSlot* const classes[] = {
        &error_snapshot_class,   &service_status_class, &connector_observations_class, &runtime_observations_class,
        &input_descriptor_class, &item_class,           &context_class,                &registered_connector_class,
    };
    for (ClassSlot* slot : classes) {
        if (auto added = slot->add_to(module); !added) return added;
    }
    return {};
}

}  // namespace tindervox::python::pyconnector
