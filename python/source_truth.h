// What a capture source really delivers, as Python sees it: activity, signal levels and exact
// silence, the opened native format and microphone replacements. The objects are plain copies of
// the engine's observation records, made by the metrics snapshot and by microphone replacement.
#pragma once

#include <Python.h>

#include "engine/capture/owner/capture_backend.h"
#include "engine/session_engine/observations/source_signal_observations.h"
#include "engine/session_engine/running/session_metrics.h"
#include "engine/session_engine/runtime_worker/runtime_worker.h"
#include "python/binding/error.h"
#include "python/binding/ref.h"

namespace tindervox::python::source_truth {

using binding::PyRef;
using binding::PyResult;

// Each makes a new object of its class from a copy of the record; the interpreter lock held.
[[nodiscard]] PyResult<PyRef> opened_native_format(const capture::capture_owner::CaptureNativeFormat& format);
[[nodiscard]] PyResult<PyRef> native_format_observation(
    const ::tindervox::session::lifecycle::running::SessionSourceNativeFormatObservation& observation);
[[nodiscard]] PyResult<PyRef> replacement_observation(
    const ::tindervox::session::lifecycle::running::SessionSourceReplacementObservation& observation);
[[nodiscard]] PyResult<PyRef> replacement(const ::tindervox::session::lifecycle::running::SessionSourceReplacement& replacement);
[[nodiscard]] PyResult<PyRef> activity_observation(
    const ::tindervox::session::lifecycle::running::SessionSourceActivityObservation& observation);
[[nodiscard]] PyResult<PyRef> signal_observation(
    const ::tindervox::session::lifecycle::observations::SessionSourceSignalObservations& observation);

// Adds the eight classes, in their fixed order.
[[nodiscard]] PyResult<void> register_types(PyObject* module);

}  // namespace tindervox::python::source_truth
