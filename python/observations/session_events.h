// Session events as Python sees them: the classes SessionEvent and _SessionFailure, made from the
// owned event copies (python/observations/event_copy.h) with the interpreter lock held.
#pragma once

#include <Python.h>

#include "python/binding/error.h"
#include "python/observations/event_copy.h"

namespace tindervox::python::observations {

// A new SessionEvent with one new _SessionFailure per failure, in order; the first error is
// returned and the objects made before it are released.
[[nodiscard]] binding::PyResult<binding::PyRef> python_session_event(OwnedSessionEvent&& event);

// Each adds its class; the observations step places them in the module's order.
[[nodiscard]] binding::PyResult<void> register_session_failure_type(PyObject* module);
[[nodiscard]] binding::PyResult<void> register_session_event_type(PyObject* module);

}  // namespace tindervox::python::observations
