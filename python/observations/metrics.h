// A running session's metrics on their way to Python: copied from the engine on the session worker,
// without the interpreter lock, into a value that holds no engine reference (with the per-route
// values derived here), then made into the SessionMetrics object tree with the lock held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/runtime/endpoint/polled_audio/receipt.h"
#include "engine/session_engine/events/event_queue.h"
#include "engine/session_engine/running/session_metrics.h"
#include "engine/session_engine/session_engine_host.h"
#include "python/binding/error.h"
#include "python/binding/ref.h"
#include "python/observations/stage_names.h"

namespace tindervox {
class RunningSession;
}  // namespace tindervox

namespace tindervox::python::observations {

namespace running_metrics = ::tindervox::session::lifecycle::running;

inline constexpr std::string_view metrics_unavailable_text = "native running Session did not expose a metrics snapshot";

// The five counters of an endpoint's own observations; all 0 when the engine has none.
struct OwnedEndpointCounters {
    std::uint64_t frames_received_total = 0;
    std::uint64_t frames_delivered_total = 0;
    std::uint64_t frames_dropped_total = 0;
    std::uint64_t discontinuities_total = 0;
    std::uint64_t failures_total = 0;
    std::uint64_t finalization_failures_total = 0;
    std::string_view observation_stage{};
};

struct OwnedRouteMetrics {
    std::uint64_t route_id = 0;
    std::uint64_t endpoint_id = 0;
    runtime::plan::EdgeTelemetrySnapshot edge{};
    // enqueued + dropped, saturating.
    std::uint64_t frames_attempted_total = 0;
    std::uint64_t discarded_output_frames_total = 0;
    OwnedEndpointCounters endpoint{};
    // dropped ÷ attempted × 100, exactly 0.0 with nothing attempted.
    double drop_rate_pct = 0.0;
    runtime::plan::RouteFullSnapshot full{};
};

struct OwnedDerivedRouteMetrics {
    std::uint64_t route_id = 0;
    std::uint64_t endpoint_id = 0;
    running_metrics::SessionSignalQueueMetrics output{};
    OwnedEndpointCounters endpoint{};
};

struct OwnedSessionMetrics {
    ::tindervox::session::lifecycle::events::SessionEventQueueSnapshot event_queue{};
    endpoint::polled_audio::PolledAudioReceiptCounters polled_audio{};
    std::uint64_t audio_discarded_output_frames_total = 0;

    std::uint64_t source_count = 0;
    std::uint64_t route_count = 0;
    std::uint64_t external_source_count = 0;
    std::uint64_t operator_count = 0;
    std::uint64_t derived_route_count = 0;
    std::uint64_t audio_reentry_count = 0;

    std::vector<OwnedRouteMetrics> routes{};
    std::vector<running_metrics::SessionSourceMetrics> sources{};
    std::vector<running_metrics::SessionSourceNativeFormatObservation> source_native_formats{};
    std::vector<running_metrics::SessionSourceReplacementObservation> source_replacements{};
    std::vector<running_metrics::SessionSourceActivityObservation> source_activities{};
    std::vector<running_metrics::SessionSourceSignalObservation> source_signals{};
    std::vector<running_metrics::SessionExternalSourceMetrics> external_sources{};
    std::vector<running_metrics::SessionOperatorMetrics> operators{};
    std::vector<OwnedDerivedRouteMetrics> derived_routes{};
    std::vector<running_metrics::SessionAudioReentryMetrics> audio_reentries{};
};

// The derived values of one route.
[[nodiscard]] constexpr std::uint64_t frames_attempted(std::uint64_t enqueued, std::uint64_t dropped) noexcept {
    const std::uint64_t sum = enqueued + dropped;
    return sum < enqueued ? std::numeric_limits<std::uint64_t>::max() : sum;
}
[[nodiscard]] constexpr double drop_rate_pct(std::uint64_t dropped, std::uint64_t attempted) noexcept {
    if (attempted == 0) return 0.0;
    return static_cast<double>(dropped) / static_cast<double>(attempted) * 100.0;
}

[[nodiscard]] OwnedEndpointCounters owned_endpoint_counters(const running_metrics::SessionEndpointMetrics& endpoint);
[[nodiscard]] OwnedRouteMetrics owned_route_metrics(const running_metrics::SessionRouteMetrics& route,
                                                    std::optional<std::uint64_t> discarded_output_frames_total);
[[nodiscard]] OwnedDerivedRouteMetrics owned_derived_route_metrics(
    const running_metrics::SessionDerivedRouteMetrics& route);

// The copy from anything with the engine running session's metrics calls, made in their fixed
// order: the snapshot (none ends the copy with the unavailable text), the six lists taken out of
// it (each route with its own discarded-output count), the external sources, operators, derived
// routes and audio re-entries, then the polled-audio discarded-output count.
template <class Running>
[[nodiscard]] std::expected<OwnedSessionMetrics, std::string> copy_metrics_of(const Running& running) {
    std::optional<::tindervox::session::lifecycle::SessionMetricsSnapshot> snapshot = running.metrics_snapshot();
    if (!snapshot) {
        return std::unexpected(std::string(metrics_unavailable_text));
    }
    OwnedSessionMetrics owned;
    owned.event_queue = snapshot->event_queue;
    owned.polled_audio = snapshot->polled_audio;
    owned.source_count = snapshot->sources.size();
    owned.route_count = snapshot->routes.size();

    owned.routes.reserve(snapshot->routes.size());
    for (const auto& route : snapshot->routes) {
        owned.routes.push_back(owned_route_metrics(route, running.route_discarded_output_frames_total(route.route_id)));
    }
    owned.sources = std::move(snapshot->sources);
    owned.source_native_formats = std::move(snapshot->source_native_formats);
    owned.source_replacements = std::move(snapshot->source_replacements);
    owned.source_activities = std::move(snapshot->source_activities);
    owned.source_signals = std::move(snapshot->source_signals);

    owned.external_sources = running.external_source_metrics();
    owned.operators = running.operator_metrics();
    for (const auto& route : running.derived_route_metrics()) {
        owned.derived_routes.push_back(owned_derived_route_metrics(route));
    }
    owned.audio_reentries = running.audio_reentry_metrics();
    owned.audio_discarded_output_frames_total = running.audio_discarded_output_frames_total();

    owned.external_source_count = owned.external_sources.size();
    owned.operator_count = owned.operators.size();
    owned.derived_route_count = owned.derived_routes.size();
    owned.audio_reentry_count = owned.audio_reentries.size();
    return owned;
}

// Session worker.
[[nodiscard]] std::expected<OwnedSessionMetrics, std::string> copy_metrics(const tindervox::RunningSession& session);

// With the interpreter lock held. The first failure releases what was made and is returned.
[[nodiscard]] binding::PyResult<binding::PyRef> python_session_metrics(OwnedSessionMetrics&& metrics);
[[nodiscard]] binding::PyResult<binding::PyRef> python_operator_metrics(
    const running_metrics::SessionOperatorMetrics& metrics);
[[nodiscard]] binding::PyResult<binding::PyRef> python_derived_route_metrics(const OwnedDerivedRouteMetrics& metrics);

// Each adds its classes; the observations step places them in the module's order.
[[nodiscard]] binding::PyResult<void> register_session_metrics_type(PyObject* module);
[[nodiscard]] binding::PyResult<void> register_route_metrics_type(PyObject* module);
[[nodiscard]] binding::PyResult<void> register_session_source_metrics_type(PyObject* module);
[[nodiscard]] binding::PyResult<void> register_external_source_metrics_type(PyObject* module);
[[nodiscard]] binding::PyResult<void> register_route_delivery_metrics_type(PyObject* module);
[[nodiscard]] binding::PyResult<void> register_operator_input_metrics_type(PyObject* module);
[[nodiscard]] binding::PyResult<void> register_operator_worker_metrics_type(PyObject* module);
[[nodiscard]] binding::PyResult<void> register_operator_metrics_type(PyObject* module);
[[nodiscard]] binding::PyResult<void> register_signal_queue_metrics_type(PyObject* module);
[[nodiscard]] binding::PyResult<void> register_derived_route_metrics_type(PyObject* module);
[[nodiscard]] binding::PyResult<void> register_audio_reentry_metrics_type(PyObject* module);

}  // namespace tindervox::python::observations
