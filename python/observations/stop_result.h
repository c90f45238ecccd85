// StopResult: how a stop or cancel ended, with the session's last metrics, its recording and trace
// outcomes, the events still queued and the relay and sidecar results. The session worker's caller
// fills it, with the interpreter lock held, from objects already made by their own conversions.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/binding/error.h"
#include "python/binding/ref.h"

namespace tindervox::python::observations {

struct StopResultFields {
    bool success = false;
    bool already_stopped = false;
    // "stopped", "already-stopped" or "cancelled".
    std::string_view disposition{};
    // A lifecycle state text (stage_names.h).
    std::string_view session_state{};
    bool runtime_worker_panicked = false;
    std::uint64_t capture_finalization_failures_total = 0;
    std::uint64_t operator_finalization_failures_total = 0;
    std::uint64_t endpoint_finalization_failures_total = 0;
    std::uint64_t runtime_failures_total = 0;
    std::uint64_t lineage_failures_total = 0;
    std::uint64_t source_send_rejections_total = 0;
    std::uint64_t runtime_events_total = 0;
    // Accepted frames the ending discarded: a cancel's, or a stop's that gave up.
    std::uint64_t frames_discarded_total = 0;
    // Each an object of its class, or empty for None.
    binding::PyRef recording{};  // RecordingOutcome
    binding::PyRef trace{};  // SessionTraceRecorderOutcome
    std::optional<std::string> trace_error{};
    binding::PyRef terminal_event{};  // SessionEvent
    binding::PyRef metrics{};  // SessionMetrics
    std::optional<std::string> metrics_unavailable_reason{};
    std::vector<binding::PyRef> remaining_events{};  // SessionEvent, in queue order
    std::vector<binding::PyRef> relay_outcomes{};    // RelayPublishOutcome, in relay route order
    std::vector<binding::PyRef> sidecar_outcomes{};  // _SidecarSnapshot, one per sidecar
};

// A new StopResult holding the fields; the interpreter lock held.
[[nodiscard]] binding::PyResult<binding::PyRef> python_stop_result(StopResultFields&& fields);

[[nodiscard]] binding::PyResult<void> register_stop_result_type(PyObject* module);

}  // namespace tindervox::python::observations
