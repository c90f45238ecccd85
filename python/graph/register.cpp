// The registration order of this unit's classes.
#include "python/graph/register.h"

#include "python/graph/classes.h"

namespace tindervox::python::pygraph {

// Walks a fixed array of pointers to this unit's shared class slots and lets each add itself to
// the module. A failure goes back to the caller unchanged, with the slots before it already added.
binding::PyResult<void> register_types(PyObject* module) {
    ClassSlot* const classes[] = {
        &signal_spec_class,       &media_caps_class, &port_spec_class,      &route_settings_class,
        &endpoint_descriptor_class, &endpoint_class, &operator_input_class, &operator_instance_class,
        &stem_class,              &derived_stream_class, &source_instance_class, &source_output_class,
    };
    for (ClassSlot* slot : classes) {
        if (auto added = slot->add_to(module); !added) return added;
    }
    return {};
}

}  // namespace tindervox::python::pygraph
