// Session trace files as Python sees them: SessionTrace (a file read back and validated by the
// engine), its records, its footer as SessionTraceRecorderOutcome (also the trace writer's outcome
// at stop) and the validation summary, with the trace errors mapped to coded RuntimeErrors.
#pragma once

#include <Python.h>

#include "engine/session_engine/trace/session_trace.h"
#include "engine/session_engine/trace/trace_recorder.h"
#include "python/binding/error.h"
#include "python/binding/ref.h"

namespace tindervox::python::observations {

namespace engine_trace = tindervox::session::lifecycle::trace;

// RuntimeError "[trace.io] Session trace I/O failed: ...", one code for each engine error kind.
[[nodiscard]] binding::PyError session_trace_validation_error(const engine_trace::SessionTraceValidationError& error);

// `complete` holds when nothing was dropped and every attempted record was enqueued and written.
[[nodiscard]] constexpr bool trace_complete(std::uint64_t attempted, std::uint64_t enqueued, std::uint64_t dropped,
                                            std::uint64_t written) noexcept {
    return dropped == 0 && enqueued == written && attempted == enqueued;
}

// With the interpreter lock held; each a new object.
[[nodiscard]] binding::PyResult<binding::PyRef> python_trace_recorder_outcome(
    const engine_trace::SessionTraceRecorderOutcome& outcome);
[[nodiscard]] binding::PyResult<binding::PyRef> python_trace_record(const engine_trace::SessionTraceRecord& record);
// A SessionTrace holding `trace`, as `SessionTrace.read` returns it.
[[nodiscard]] binding::PyResult<binding::PyRef> python_session_trace(engine_trace::SessionTrace&& trace);

[[nodiscard]] binding::PyResult<void> register_trace_recorder_outcome_type(PyObject* module);
[[nodiscard]] binding::PyResult<void> register_trace_validation_type(PyObject* module);
[[nodiscard]] binding::PyResult<void> register_trace_record_type(PyObject* module);
[[nodiscard]] binding::PyResult<void> register_session_trace_type(PyObject* module);

}  // namespace tindervox::python::observations
