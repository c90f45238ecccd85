// The observation classes in the module's order.
#include "python/observations/observations.h"

#include "python/observations/session_events.h"

namespace tindervox::python::observations {

namespace {

// One entry per class, in registration order: the recording outcomes and the stop result come
// before the event classes, the metrics and the trace classes after them.
constexpr binding::PyResult<void> (*registrations[])(PyObject*) = {
    register_session_failure_type,
    register_session_event_type,
};

}  // namespace

binding::PyResult<void> register_types(PyObject* module) {
    for (const auto add : registrations) {
        if (auto added = add(module); !added) {
            return added;
        }
    }
    return {};
}

}  // namespace tindervox::python::observations
