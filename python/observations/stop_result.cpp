// The StopResult class: a getter table over the fields; the nested objects are handed out as the
// same objects, the lists as new lists of them.
#include "python/observations/stop_result.h"

#include <utility>

#include "python/binding/types.h"
#include "python/binding/values.h"
#include "python/observations/object_list.h"

namespace tindervox::python::observations {

namespace {

using binding::computed_read_only;
using binding::PyRef;
using binding::PyResult;
using binding::read_only;
using F = StopResultFields;

// Wraps a filled StopResultFields in a Python object without converting it up front. Plain fields
// become Python values when they are read, while nested objects and lists were made earlier and
// are only referenced here. The type pointer is handed to add_type at registration and read
// through kept_type when a result is made.
PyTypeObject* stop_result_type = nullptr;

// The member pointer is a template argument, so each PyRef field gets a plain function of its own
// for computed_read_only.
template <PyRef F::*Field>
PyResult<PyRef> object_or_none(const F& fields) {
    const PyRef& object = fields.*Field;
    // Copying the reference leaves the result its own. An empty one is a normal state, such as no
    // recording, and must become None, since a getter may not return null without an exception
    // set.
    return object ? PyRef(object) : PyRef::borrow(Py_None);
}

PyGetSetDef stop_result_getters[] = {
    read_only<&F::success>("success"),
    read_only<&F::already_stopped>("already_stopped"),
    read_only<&F::disposition>("disposition"),
    read_only<&F::session_state>("session_state"),
    read_only<&F::runtime_worker_panicked>("runtime_worker_panicked"),
    read_only<&F::capture_finalization_failures_total>("capture_finalization_failures_total"),
    read_only<&F::operator_finalization_failures_total>("operator_finalization_failures_total"),
    read_only<&F::endpoint_finalization_failures_total>("endpoint_finalization_failures_total"),
    read_only<&F::runtime_failures_total>("runtime_failures_total"),
    read_only<&F::lineage_failures_total>("lineage_failures_total"),
    read_only<&F::source_send_rejections_total>("source_send_rejections_total"),
    read_only<&F::runtime_events_total>("runtime_events_total"),
    read_only<&F::frames_discarded_total>("frames_discarded_total"),
    computed_read_only<F, object_or_none<&F::recording>>("recording"),
    computed_read_only<F, object_or_none<&F::trace>>("trace"),
    read_only<&F::trace_error>("trace_error"),
    computed_read_only<F, object_or_none<&F::terminal_event>>("terminal_event"),
    computed_read_only<F, object_or_none<&F::metrics>>("metrics"),
    read_only<&F::metrics_unavailable_reason>("metrics_unavailable_reason"),
    binding::end_of_getters,
};

// One instance per list member, each with the plain C signature the method table needs. The list
// is new, its items are the stored objects.
template <std::vector<PyRef> F::*List>
PyObject* list_method(PyObject* self, PyObject*) {
    return binding::entry_object([&] { return new_list(binding::value_of<F>(self).*List); });
}

// CPython reads the table up to the null name, so new methods go above the last row.
PyMethodDef stop_result_methods[] = {
    {"remaining_events", list_method<&F::remaining_events>, METH_NOARGS,
     "remaining_events($self, /)\n--\n\n"},
    {"relay_outcomes", list_method<&F::relay_outcomes>, METH_NOARGS,
     "relay_outcomes($self, /)\n--\n\n"},
    {"sidecar_outcomes", list_method<&F::sidecar_outcomes>, METH_NOARGS,
     "sidecar_outcomes($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// For example StopResult(disposition='stopped', success=True, session_state='stopped'). The two
// texts become Python objects so that %R can quote them; success is written directly as True or
// False.
PyObject* stop_result_repr(PyObject* self) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        const F& fields = binding::value_of<F>(self);
        auto disposition = binding::to_python(fields.disposition);
        if (!disposition) return disposition;
        auto state = binding::to_python(fields.session_state);
        // Returning here also releases the disposition object made above.
        if (!state) return state;
        return binding::checked(PyUnicode_FromFormat("StopResult(disposition=%R, success=%s, session_state=%R)",
                                                     disposition->get(), fields.success ? "True" : "False",
                                                     state->get()));
    });
}

const binding::TypeDef stop_result_def{
    .spec_name = "tindervox._native.StopResult",
    .basicsize = sizeof(binding::Object<F>),
    .dealloc = binding::dealloc<F>,
    .getters = stop_result_getters,
    .methods = stop_result_methods,
    .repr = stop_result_repr,
};

}  // namespace

// The fields are moved only once the type is found, so after a failed lookup the caller still
// holds its references. Moving passes the nested references on without counting them again.
PyResult<PyRef> python_stop_result(StopResultFields&& fields) {
    auto type = binding::kept_type(stop_result_type, "StopResult");
    if (!type) return std::unexpected(std::move(type.error()));
    return binding::make_instance(*type, std::move(fields));
}

PyResult<void> register_stop_result_type(PyObject* module) {
    return binding::add_type(module, stop_result_def, stop_result_type);
}

}  // namespace tindervox::python::observations
