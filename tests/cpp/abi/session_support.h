// A C-interface engine with the scripted source, operator and endpoint registered on it, and the
// pipeline configuration that names them: what the session tests drive through the exported
// functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "tests/cpp/abi/extension_support.h"
#include "include/tindervox/session.h"

namespace tindervox::abi::extension::testing {

inline TdvEngineConfig facade_engine_config() {
    TdvEngineConfig config{};
    config.header = {sizeof(TdvEngineConfig), 1, 1};
    config.source_queue_capacity_frames = 32;
    config.capture_frame_capacity_frames = 32;
    config.capture_runtime_event_capacity = 8;
    config.runtime_work_budget_frames = 64;
    config.runtime_idle_poll_interval_ms = 1;
    config.runtime_ready_timeout_ms = 1000;
    config.session_event_capacity = 32;
    config.polled_audio_queue_capacity_frames = 32;
    config.polled_audio_batch_capacity_frames = 8;
    config.polled_audio_lease_capacity = 4;
    return config;
}

inline void set_text(const char*& text, std::uint32_t& length, std::string_view value) {
    text = value.data();
    length = static_cast<std::uint32_t>(value.size());
}

inline TdvPipelineConfig pipeline_config() {
    TdvPipelineConfig config{};
    config.header = {sizeof(TdvPipelineConfig), 1, 2};
    set_text(config.source_id, config.source_id_len, source_id);
    set_text(config.source_output, config.source_output_len, "out");
    set_text(config.operator_id, config.operator_id_len, operator_id);
    set_text(config.operator_input, config.operator_input_len, "in");
    set_text(config.operator_output, config.operator_output_len, "out");
    set_text(config.endpoint_id, config.endpoint_id_len, endpoint_id);
    set_text(config.endpoint_input, config.endpoint_input_len, "in");
    return config;
}

inline TdvSessionStatus register_scripted(TdvHandle engine, std::uint32_t kind, Script& script) {
    const Description d = describe(kind, script);
    return tdv_session_engine_register_extension(&d.descriptor, d.ports.data(),
                                                 static_cast<std::uint32_t>(d.ports.size()), &d.callbacks, engine);
}

// The state, or 100 plus the status that refused to give it.
inline std::uint32_t state_of(TdvHandle engine, TdvHandle session) {
    std::uint32_t state = 0;
    const TdvSessionStatus status = tdv_session_get_state(&state, engine, session);
    return status == TDV_STATUS_OK ? state : 100 + static_cast<std::uint32_t>(status);
}

// Owns its engine (destroyed before the scripts it calls go).
struct ScriptedPipeline {
    Script source;
    Script op;
    Script endpoint;
    TdvHandle engine{};
    TdvHandle session{};

    explicit ScriptedPipeline(const TdvEngineConfig& config = facade_engine_config()) {
        // A source that paces itself instead of spinning.
        source.write = [](TdvExtensionOutput& out) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::memcpy(out.buffer, "abc", 3);
            out.length = 3;
        };
        (void)tdv_session_engine_create(&config, &engine);
    }
    ScriptedPipeline(const ScriptedPipeline&) = delete;
    ScriptedPipeline& operator=(const ScriptedPipeline&) = delete;
    ~ScriptedPipeline() { (void)tdv_session_engine_destroy(engine); }

    [[nodiscard]] bool register_all() {
        return register_scripted(engine, TDV_EXTENSION_KIND_SOURCE, source) == TDV_STATUS_OK &&
               register_scripted(engine, TDV_EXTENSION_KIND_OPERATOR, op) == TDV_STATUS_OK &&
               register_scripted(engine, TDV_EXTENSION_KIND_ENDPOINT, endpoint) == TDV_STATUS_OK;
    }
    // Registers all three and creates the session.
    [[nodiscard]] bool create(const TdvPipelineConfig& config = pipeline_config()) {
        return register_all() && tdv_session_create_extension_pipeline(&config, &session, engine) == TDV_STATUS_OK;
    }
    [[nodiscard]] bool compiled() { return create() && tdv_session_compile(engine, session) == TDV_STATUS_OK; }
    [[nodiscard]] std::uint32_t state() const { return state_of(engine, session); }
};

// Whether a stop of a scripted pipeline that ran, or a destroy that stopped it (`session_gone`),
// ended as it may. The source never pauses and the route into the endpoint must deliver: the stop
// owes the path everything the source wrote, so it succeeds, or it fails because something on the
// path gave up. That happens on a machine too busy to run the extension's threads during the stop:
// once the endpoint's reader has taken nothing for a while, the operator stops waiting for it and
// drops what it still emits; and the scripted source never ends on its own, so once the stop has
// waited its drain deadline for it, the stop no longer paces it into the operator's input, where
// what a slowed operator has no room for is dropped. Such a failure must show the loss: fewer items
// consumed than the source wrote, and, while the session can still be read, a drop counted on the
// path and no operator failure. A failure without a loss, or any other status, is a fault.
inline ::testing::AssertionResult stopped_or_failed_with_a_loss(TdvSessionStatus status, ScriptedPipeline& p,
                                                                 bool session_gone = false) {
    const std::uint32_t state = session_gone ? TDV_SESSION_STATE_STOPPED : p.state();
    if (status == TDV_STATUS_OK && state == TDV_SESSION_STATE_STOPPED) return ::testing::AssertionSuccess();
    const std::uint64_t written = p.source.count("next");
    const std::uint64_t processed = p.op.count("process");
    const std::uint64_t consumed = p.endpoint.consumed.load();
    const bool lost = status == TDV_STATUS_OPERATION_FAILED && consumed < written;
    ::testing::AssertionResult failed = ::testing::AssertionFailure()
                                        << "status " << status << ", state " << state << ", the source wrote "
                                        << written << " items, the operator processed " << processed
                                        << " and the endpoint consumed " << consumed;
    if (session_gone) return lost ? ::testing::AssertionSuccess() : failed;
    TdvExtensionMetrics m{};
    const TdvSessionStatus polled = tdv_session_extension_metrics_poll(&m, p.engine, p.session);
    const std::uint64_t dropped = m.external_source_dropped_total + m.operator_input_dropped_total +
                                  m.operator_output_dropped_total + m.derived_route_dropped_total +
                                  m.derived_route_endpoint_frames_dropped_total;
    if (lost && state == TDV_SESSION_STATE_FAILED && polled == TDV_STATUS_OK && dropped > 0 &&
        m.operator_process_failure_total == 0) {
        return ::testing::AssertionSuccess();
    }
    return failed << "; metrics poll " << polled << ": the source emitted " << m.external_source_emitted_total
                  << ", dropped " << m.external_source_dropped_total << ", failed " << m.external_source_failure_total
                  << " and was cancelled " << m.external_source_cancellation_total << "; the operator's input dropped "
                  << m.operator_input_dropped_total << ", its output " << m.operator_output_dropped_total
                  << ", its timeouts " << m.operator_timeout_total << " and failures "
                  << m.operator_process_failure_total << "; the route dropped " << m.derived_route_dropped_total
                  << " and the endpoint " << m.derived_route_endpoint_frames_dropped_total << " with "
                  << m.derived_route_endpoint_failures_total << " failures";
}

}  // namespace tindervox::abi::extension::testing
