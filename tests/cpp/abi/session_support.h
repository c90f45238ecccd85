// A C-interface engine with the scripted source, operator and endpoint registered on it, and the
// pipeline configuration that names them: what the session tests drive through the exported
// functions.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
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
        // A source that paces itself instead of spinning, and ends when the stop asks it to.
        source.write = [this](TdvExtensionOutput& out) {
            if (source.asked_to_end.load()) {
                out.flags = TDV_EXTENSION_OUTPUT_END_OF_STREAM;
                return;
            }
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

// Waits, up to ten seconds, until no call of `script` runs: a call the stop gave up on goes on on
// its own thread, and what it wrote or took counts once it has returned.
inline bool settled(const Script& script) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (script.in_progress.load() != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What the session counted as dropped at each place on the path from the source to the endpoint.
inline std::array<std::uint64_t, 5> path_drops(const TdvExtensionMetrics& m) {
    return {m.external_source_dropped_total, m.operator_input_dropped_total, m.operator_output_dropped_total,
            m.derived_route_dropped_total, m.derived_route_endpoint_frames_dropped_total};
}

// Whether the drops counted on the path account for `lost` items: an item dropped on the route
// counts at the operator's output that published into it too, so together the places count every
// lost item at least once, and no place counts more than were lost.
inline bool accounts_for(const std::array<std::uint64_t, 5>& drops, std::uint64_t lost) {
    std::uint64_t total = 0;
    for (const std::uint64_t at : drops) {
        if (at > lost) return false;
        total += at;
    }
    return total >= lost;
}

// A stop (or a destroy that stops) as the test saw it: its status, how long it took, and the drops
// the session had counted when it began (none while no metrics could be read).
struct SeenStop {
    TdvSessionStatus status = 99;
    std::chrono::nanoseconds took{};
    std::optional<std::uint64_t> dropped_before;
};

inline SeenStop seen_stop(ScriptedPipeline& p, const std::function<TdvSessionStatus()>& stop) {
    SeenStop seen;
    TdvExtensionMetrics before{};
    if (tdv_session_extension_metrics_poll(&before, p.engine, p.session) == TDV_STATUS_OK) {
        const auto drops = path_drops(before);
        seen.dropped_before = std::accumulate(drops.begin(), drops.end(), std::uint64_t{0});
    }
    const auto began = std::chrono::steady_clock::now();
    seen.status = stop();
    seen.took = std::chrono::steady_clock::now() - began;
    return seen;
}

// Whether a stop of a scripted pipeline that ran, or a destroy that stopped it (`session_gone`),
// ended as it must. The route into the endpoint must deliver and the scripted source ends when the
// stop asks it to, so the stop owes the path everything the source wrote and waits for what that
// work takes: it succeeds with every item consumed and nothing dropped anywhere, before or during
// it, however busy the machine. (A stop gives up on a path only past its deadlines, which only a
// test that slowed the machine itself could reach; none of these does.) Anything else (a failed
// stop, a loss counted or not, another status) is a fault.
inline ::testing::AssertionResult stopped_with_everything_consumed(const SeenStop& stop, ScriptedPipeline& p,
                                                                    bool session_gone = false) {
    const std::uint32_t state = session_gone ? TDV_SESSION_STATE_STOPPED : p.state();
    const bool calls_ended = settled(p.source) && settled(p.op) && settled(p.endpoint);
    const std::uint64_t written = p.source.count("next");
    const std::uint64_t processed = p.op.count("process");
    const std::uint64_t consumed = p.endpoint.consumed.load();
    TdvExtensionMetrics m{};
    const TdvSessionStatus polled =
        session_gone ? TDV_STATUS_OK : tdv_session_extension_metrics_poll(&m, p.engine, p.session);
    const auto drops = path_drops(m);
    const bool nothing_dropped = polled == TDV_STATUS_OK && std::ranges::all_of(drops, [](auto at) { return at == 0; });
    // Every `next` call wrote an item but the one that ended the stream.
    const bool ended = p.source.asked_to_end.load();
    const std::uint64_t items = written - (ended && written > 0 ? 1 : 0);
    if (stop.status == TDV_STATUS_OK && state == TDV_SESSION_STATE_STOPPED && calls_ended && consumed == items &&
        processed == items && stop.dropped_before == std::uint64_t{0} && nothing_dropped) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "status " << stop.status << " after "
           << std::chrono::duration_cast<std::chrono::milliseconds>(stop.took).count() << " ms, state " << state
           << ", the source was called " << written << " times" << (ended ? " and ended" : " and never ended")
           << ", the operator processed " << processed << " and the endpoint consumed " << consumed
           << (calls_ended ? "" : " (a call still runs)") << "; "
           << (stop.dropped_before ? std::to_string(*stop.dropped_before) : std::string("unknown"))
           << " drops counted before the stop; metrics poll " << polled << ": the source emitted "
           << m.external_source_emitted_total << ", dropped " << m.external_source_dropped_total << ", failed "
           << m.external_source_failure_total << " and was cancelled " << m.external_source_cancellation_total
           << "; the operator's input dropped " << m.operator_input_dropped_total << ", its output "
           << m.operator_output_dropped_total << ", its timeouts " << m.operator_timeout_total << " and failures "
           << m.operator_process_failure_total << "; the route dropped " << m.derived_route_dropped_total
           << " and the endpoint " << m.derived_route_endpoint_frames_dropped_total << " with "
           << m.derived_route_endpoint_failures_total << " failures";
}

// The same for a stop (or destroy) the helper makes and watches itself.
inline ::testing::AssertionResult stopped_with_everything_consumed(const std::function<TdvSessionStatus()>& stop,
                                                                    ScriptedPipeline& p, bool session_gone = false) {
    return stopped_with_everything_consumed(seen_stop(p, stop), p, session_gone);
}

}  // namespace tindervox::abi::extension::testing
