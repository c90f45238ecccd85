// The observation classes in the module's order.
#include "python/observations/observations.h"

#include "python/observations/metrics.h"
#include "python/observations/recording.h"
#include "python/observations/session_events.h"
#include "python/observations/stop_result.h"
#include "python/observations/trace.h"

namespace tindervox::python::observations {

namespace {

// One entry per class, in registration order: the recording outcomes and the stop result come
// before the event classes, the metrics and the trace classes after them.
constexpr binding::PyResult<void> (*registrations[])(PyObject*) = {
    register_recording_discontinuity_type,
    register_recording_stem_outcome_type,
    register_recording_outcome_type,
    register_stop_result_type,
    register_session_failure_type,
    register_session_event_type,
    register_session_metrics_type,
    register_route_metrics_type,
    register_session_source_metrics_type,
    register_external_source_metrics_type,
    register_route_delivery_metrics_type,
    register_operator_input_metrics_type,
    register_operator_worker_metrics_type,
    register_operator_metrics_type,
    register_signal_queue_metrics_type,
    register_derived_route_metrics_type,
    register_audio_reentry_metrics_type,
    register_trace_recorder_outcome_type,
    register_trace_validation_type,
    register_trace_record_type,
    register_session_trace_type,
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
