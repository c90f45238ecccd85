// The event classes: read-only tables over the owned values. An event keeps its failure objects,
// made once, and hands out new lists of them.
#include "python/observations/session_events.h"

#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "python/binding/types.h"
#include "python/binding/values.h"

namespace tindervox::python::observations {

namespace {

using binding::PyRef;
using binding::PyResult;
using binding::read_only;

// Turns an owned event into a Python object: python_session_event wraps each failure in an object
// of its own, moves the rest of the event in beside them and makes one event instance from the
// two. Both getter tables come from the same helper, so the source fields carry the same names on
// an event and on a failure. Registration hands the two type pointers below to add_type;
// conversion reads them through kept_type and stops with its error if either class cannot be had.
PyTypeObject* session_failure_type = nullptr;
PyTypeObject* session_event_type = nullptr;

// A getter table: the class's own rows, the eleven source rows reached through `Root...`, the end.
template <auto... Root, std::size_t N>
constexpr std::array<PyGetSetDef, N + 12> with_source_rows(const std::array<PyGetSetDef, N>& own) {
    using S = OwnedSourceRuntimeEvent;
    // `Root...` is the member path in front of each field: with &F::source a row reads
    // failure.source.platform. The "source_" prefix keeps the source's own kind apart from the
    // class's "kind". With fewer than eleven rows here the rest would be zeroed, and CPython ends
    // a getter table at the first null name.
    const std::array<PyGetSetDef, 11> source = {
        read_only<Root..., &S::event_kind>("source_event_kind"),
        read_only<Root..., &S::platform>("source_platform"),
        read_only<Root..., &S::kind>("source_kind"),
        read_only<Root..., &S::stable_key>("source_stable_key"),
        read_only<Root..., &S::source_id>("source_source_id"),
        read_only<Root..., &S::generation>("source_generation"),
        read_only<Root..., &S::recovery_requirement>("source_recovery_requirement"),
        read_only<Root..., &S::failure_operation>("source_failure_operation"),
        read_only<Root..., &S::failure_class>("source_failure_class"),
        read_only<Root..., &S::platform_status_code>("source_platform_status_code"),
        read_only<Root..., &S::backend_class>("source_backend_class"),
    };
    // Room for the N own rows, eleven source rows and the end row: 14 + 12 = 26 for a failure, 8 +
    // 12 = 20 for an event.
    std::array<PyGetSetDef, N + 12> rows{};
    std::size_t next = 0;
    for (const PyGetSetDef& row : own) {
        rows[next++] = row;
    }
    for (const PyGetSetDef& row : source) {
        rows[next++] = row;
    }
    // `next` is N + 11 here, the last index, so the end row fills the table exactly.
    rows[next] = binding::end_of_getters;
    return rows;
}

// `format` filled with the Python reprs (%R) of the values.
template <class... Values>
PyResult<PyRef> repr_of(const char* format, const Values&... values) {
    // All values are converted first, left to right, and the first failure in argument order is
    // the one returned. The references already made are dropped with the array.
    std::array<PyResult<PyRef>, sizeof...(Values)> made{binding::to_python(values)...};
    for (const auto& value : made) {
        if (!value) {
            return std::unexpected(value.error());
        }
    }
    // %R only borrows its argument, so `made` must outlive this call. The format needs exactly one
    // %R per value, because the C call cannot check the count.
    return std::apply(
        [&](const auto&... value) { return binding::checked(PyUnicode_FromFormat(format, value->get()...)); }, made);
}

// --- _SessionFailure ---

using F = OwnedSessionFailure;

// Needs static storage: CPython's getter descriptors go on pointing at these rows while the class
// lives.
std::array<PyGetSetDef, 14 + 12> failure_getters = with_source_rows<&F::source>(std::array<PyGetSetDef, 14>{
    read_only<&F::kind>("kind"),
    read_only<&F::stage>("stage"),
    read_only<&F::operation>("operation"),
    read_only<&F::error_class>("error_class"),
    read_only<&F::error_code>("error_code"),
    read_only<&F::retryability>("retryability"),
    read_only<&F::component>("component"),
    read_only<&F::component_kind>("component_kind"),
    read_only<&F::message>("message"),
    read_only<&F::stem_id>("stem_id"),
    read_only<&F::route_id>("route_id"),
    read_only<&F::endpoint_id>("endpoint_id"),
    read_only<&F::operator_instance_id>("operator_instance_id"),
    read_only<&F::sidecar_id>("sidecar_id"),
});

// Values pass through %R, so texts appear quoted, as Python would write them.
PyObject* failure_repr(PyObject* self) {
    return binding::entry_object([&] {
        const F& failure = binding::value_of<F>(self);
        return repr_of("_SessionFailure(kind=%R, stage=%R, message=%R)", failure.kind, failure.stage,
                       failure.message);
    });
}

const binding::TypeDef session_failure_def{
    .spec_name = "tindervox._native._SessionFailure",
    .basicsize = sizeof(binding::Object<F>),
    .dealloc = binding::dealloc<F>,
    .getters = failure_getters.data(),
    .repr = failure_repr,
};

// --- SessionEvent ---

struct PythonSessionEvent {
    // Its failure list is empty: the failures live in `failures` as objects.
    OwnedSessionEvent event;
    // In the order of the event's own failure list; each entry is a strong reference.
    std::vector<PyRef> failures;
};

// Puts PythonSessionEvent::event in front of the field, so a row names only the OwnedSessionEvent
// member it reads.
template <auto Field>
constexpr PyGetSetDef event_field(const char* name) {
    return read_only<&PythonSessionEvent::event, Field>(name);
}

using E = OwnedSessionEvent;

// Two roots here, one more than for a failure: the path runs from the Python value to its event,
// then to the source, then to the field.
std::array<PyGetSetDef, 8 + 12> event_getters = with_source_rows<&PythonSessionEvent::event, &E::source>(
    std::array<PyGetSetDef, 8>{
        event_field<&E::kind>("kind"),
        event_field<&E::lifecycle_state>("lifecycle_state"),
        event_field<&E::session_id>("session_id"),
        event_field<&E::stem_id>("stem_id"),
        event_field<&E::endpoint_id>("endpoint_id"),
        event_field<&E::route_id>("route_id"),
        event_field<&E::failures_total>("failures_total"),
        event_field<&E::terminal_state>("terminal_state"),
    });

// A caller may change the returned list without touching the event, but the failure objects in it
// are shared with later calls.
PyObject* event_failures(PyObject* self, PyObject*) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        const auto& failures = binding::value_of<PythonSessionEvent>(self).failures;
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(failures.size())));
        if (!list) {
            return binding::pending();
        }
        // A new list starts with null slots, so each one has to be filled before the list is
        // handed out. Copying failures[i] first leaves the event its own reference.
        for (std::size_t i = 0; i < failures.size(); ++i) {
            // PyList_SetItem takes the new reference over.
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), PyRef(failures[i]).release());
        }
        return list;
    });
}

// The text up to "--" is the form from which CPython derives the method's signature for
// inspection.
PyMethodDef event_methods[] = {
    {"failures", event_failures, METH_NOARGS,
     "failures($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// failures_total is the event's stored number, not the length of the failure list.
PyObject* event_repr(PyObject* self) {
    return binding::entry_object([&] {
        const E& event = binding::value_of<PythonSessionEvent>(self).event;
        return repr_of("SessionEvent(kind=%R, lifecycle_state=%R, session_id=%R, failures_total=%R)", event.kind,
                       event.lifecycle_state, event.session_id, event.failures_total);
    });
}

// The size, the deallocator and every value_of call must name the same type, PythonSessionEvent,
// and not the OwnedSessionEvent inside it.
const binding::TypeDef session_event_def{
    .spec_name = "tindervox._native.SessionEvent",
    .basicsize = sizeof(binding::Object<PythonSessionEvent>),
    .dealloc = binding::dealloc<PythonSessionEvent>,
    .getters = event_getters.data(),
    .methods = event_methods,
    .repr = event_repr,
};

}  // namespace

// Both types are looked up before anything is moved, so a failed lookup leaves `event` as it was.
// If both fail, the failure class's error is the one returned.
PyResult<PyRef> python_session_event(OwnedSessionEvent&& event) {
    auto failure_type = binding::kept_type(session_failure_type, "_SessionFailure");
    auto event_type = binding::kept_type(session_event_type, "SessionEvent");
    if (!failure_type || !event_type) {
        return std::unexpected(!failure_type ? std::move(failure_type.error()) : std::move(event_type.error()));
    }
    PythonSessionEvent made;
    made.failures.reserve(event.failures.size());
    for (OwnedSessionFailure& failure : event.failures) {
        // The failure is moved into its object. If a later one cannot be made, `event` is left
        // partly moved from and must not be used again.
        auto object = binding::make_instance(*failure_type, std::move(failure));
        if (!object) {
            return std::unexpected(std::move(object.error()));
        }
        made.failures.push_back(std::move(*object));
    }
    // Only moved-from shells remain in the list; clearing them keeps them out of the stored event.
    // failures_total is a separate field and stays readable.
    event.failures.clear();
    made.event = std::move(event);
    return binding::make_instance(*event_type, std::move(made));
}

PyResult<void> register_session_failure_type(PyObject* module) {
    return binding::add_type(module, session_failure_def, session_failure_type);
}

PyResult<void> register_session_event_type(PyObject* module) {
    return binding::add_type(module, session_event_def, session_event_type);
}

}  // namespace tindervox::python::observations
