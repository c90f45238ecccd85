// Sidecar processes from Python: the process-description and message classes an application builds, the
// read and snapshot classes a running session hands back, and the engine-side steps the session
// worker runs for them (the waiting read, the snapshot lookup, the error texts).
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "engine/runtime/sidecar/sidecar_host.h"
#include "engine/session_engine/running/session_metrics.h"
#include "engine/session_engine/session.h"
#include "python/binding/error.h"

namespace tindervox::python::sidecar {

using binding::PyError;
using binding::PyRef;
using binding::PyResult;
using SidecarMetrics = ::tindervox::session::lifecycle::running::SessionSidecarMetrics;

// What one read of a sidecar's inbound queue gave.
struct SidecarRead {
    enum class Status : std::uint8_t { Item, Empty, Closed };
    Status status = Status::Empty;
    std::optional<runtime::sidecar::SidecarMessage> message;
};

// The coded text of an engine sidecar error: "[sidecar.closed] sidecar channel is closed".
[[nodiscard]] std::string sidecar_error_message(runtime::sidecar::SidecarHostError error);

// A RuntimeError carrying `text` unchanged.
[[nodiscard]] PyError runtime_error(std::string text);

// Tries to receive one message of the sidecar until one arrives, its channel closes or `timeout`
// passes (at least one try, every millisecond). Any other engine error is its coded text.
[[nodiscard]] std::expected<SidecarRead, std::string> wait_sidecar(RunningSession& session, std::uint64_t sidecar_id,
                                                                   std::chrono::milliseconds timeout);

// A copy of the sidecar's metrics entry, or the coded "not owned" text.
[[nodiscard]] std::expected<SidecarMetrics, std::string> sidecar_snapshot(
    const RunningSession& session, std::uint64_t sidecar_id);

// The engine's process description of a `_SidecarProcessSpec` object (whose type the caller checked).
[[nodiscard]] runtime::sidecar::SidecarProcessSpec to_core(PyObject* spec);
// The message of a `_SidecarMessage` object (whose type the caller checked).
[[nodiscard]] runtime::sidecar::SidecarMessage message_of(PyObject* message);

// The classes once registered (null before).
[[nodiscard]] PyTypeObject* process_spec_type() noexcept;
[[nodiscard]] PyTypeObject* message_type() noexcept;

// New Python objects, the interpreter lock held.
[[nodiscard]] PyResult<PyRef> python_message(runtime::sidecar::SidecarMessage message);
[[nodiscard]] PyResult<PyRef> python_read(SidecarRead read);
[[nodiscard]] PyResult<PyRef> python_snapshot(const SidecarMetrics& metrics);

// `Session.register_sidecar(spec)`.
PyObject* register_sidecar(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

// Adds `_SidecarProcessSpec`, `_SidecarMessage`, `_SidecarRead` and `_SidecarSnapshot`, in order.
[[nodiscard]] PyResult<void> register_types(PyObject* module);

}  // namespace tindervox::python::sidecar
