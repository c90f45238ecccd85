// The session functions of the C interface from a host's side, on pipelines of scripted
// extensions: the event records, polling in each form a session can be in, and the argument checks
// of creation and registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/abi/records.h"
#include "tests/cpp/abi/session_support.h"

namespace tindervox::abi::extension::testing {
namespace {

namespace events = session::lifecycle::events;

constexpr unsigned char sentinel = 0xA5;

template <class T>
bool untouched(const T& value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    for (std::size_t i = 0; i < sizeof value; ++i) {
        if (bytes[i] != sentinel) return false;
    }
    return true;
}

template <class T>
T filled() {
    T value;
    std::memset(&value, sentinel, sizeof value);
    return value;
}

TEST(CSessionEventRecord, EachKindBecomesItsRecord) {
    const auto control = [](std::string message) {
        return events::SessionControlFailure(events::SessionComponentId(events::session_component::Runtime{}),
                                             "join_runtime_worker", std::move(message));
    };
    const events::SessionSourceFailure source_failure{graph::StemId(4), capture::events::SourceRuntimeEvent{}};
    const events::SessionEndpointFailure endpoint_failure{
        graph::RouteId(7), graph::EndpointId(9),
        endpoint::EndpointFailure(endpoint::EndpointFailureStage::Prepare, "x")};
    const events::SessionRollbackFailure rollback{control("r"), events::SessionRollbackStage::CancelOperator};
    const events::SessionFinalizationFailure finalization{control("f"), events::SessionFinalizationStage::StopCapture};
    struct Case {
        events::SessionEventPayload payload;
        std::uint32_t kind;
        std::uint32_t state;
        std::array<std::uint64_t, 4> ids_and_failures;  // stem, endpoint, route, failures_total
    };
    const std::vector<Case> cases = {
        {events::SessionLifecycleState::Starting, 0, 5, {0, 0, 0, 0}},
        {events::SessionLifecycleState::Running, 0, 2, {0, 0, 0, 0}},
        {events::SessionLifecycleState::Stopping, 0, 6, {0, 0, 0, 0}},
        {events::SessionLifecycleState::Stopped, 0, 3, {0, 0, 0, 0}},
        {events::SessionLifecycleState::Failed, 0, 4, {0, 0, 0, 0}},
        {source_failure, 1, 4, {4, 0, 0, 1}},
        {endpoint_failure, 2, 4, {0, 9, 7, 1}},
        {rollback, 3, 4, {0, 0, 0, 1}},
        {finalization, 4, 4, {0, 0, 0, 1}},
        {events::SessionTerminalOutcome(12, {}, {}, {}, {}), 5, 3, {0, 0, 0, 0}},
        {events::SessionTerminalOutcome(12, {source_failure}, {endpoint_failure, endpoint_failure}, {rollback},
                                        {finalization}),
         5, 4, {0, 0, 0, 5}},
        // A cancelled start fails with nothing to list.
        {events::SessionTerminalOutcome::with_failed_flag(12, true, {}, {}, {}, {}), 5, 4, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const TdvSessionEvent record = event_record(events::SessionEvent{12, c.payload});
        SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " state " << c.state);
        EXPECT_EQ(record.header.struct_size, 64U);
        EXPECT_EQ(record.header.abi_major, 1U);
        EXPECT_EQ(record.header.abi_minor, 1U);
        EXPECT_EQ(record.kind, c.kind);
        EXPECT_EQ(record.state, c.state);
        EXPECT_EQ(record.reserved, 0U);
        EXPECT_EQ(record.padding0, 0U);
        EXPECT_EQ(record.session_id, 12U);
        EXPECT_EQ((std::array<std::uint64_t, 4>{record.stem_id, record.endpoint_id, record.route_id,
                                                record.failures_total}),
                  c.ids_and_failures);
    }
}

TEST(CSessionPolling, NothingButStateIsReadableBeforeTheStart) {
    ScriptedPipeline p;
    ASSERT_TRUE(p.compiled());
    auto event = filled<TdvSessionEvent>();
    auto metrics = filled<TdvSessionMetrics>();
    auto batch = filled<TdvAudioBatch>();
    std::uint32_t count = 7;
    EXPECT_EQ(tdv_session_event_poll(&event, p.engine, p.session), TDV_STATUS_INVALID_STATE);
    EXPECT_EQ(tdv_session_metrics_poll(&metrics, p.engine, p.session), TDV_STATUS_INVALID_STATE);
    EXPECT_EQ(tdv_session_route_metrics_count(&count, p.engine, p.session), TDV_STATUS_INVALID_STATE);
    EXPECT_EQ(tdv_session_audio_poll(&batch, p.engine, p.session), TDV_STATUS_INVALID_STATE);
    EXPECT_TRUE(untouched(event) && untouched(metrics) && untouched(batch));
    EXPECT_EQ(count, 7U);
    EXPECT_EQ(p.state(), TDV_SESSION_STATE_COMPILED);
}

TEST(CSessionPolling, AStartFailingAtAnEndpointsPrepareKeepsItsEventsReadable) {
    ScriptedPipeline p;
    p.endpoint.on_prepare = [] { return TDV_EXTENSION_RESULT(5, 1); };
    ASSERT_TRUE(p.compiled());
    EXPECT_EQ(tdv_session_start(p.engine, p.session), TDV_STATUS_OPERATION_FAILED);
    EXPECT_EQ(p.state(), TDV_SESSION_STATE_FAILED);

    std::vector<TdvSessionEvent> seen;
    TdvSessionEvent event{};
    TdvSessionStatus status = TDV_STATUS_OK;
    while ((status = tdv_session_event_poll(&event, p.engine, p.session)) == TDV_STATUS_OK) seen.push_back(event);
    EXPECT_TRUE(status == TDV_STATUS_NOT_READY || status == TDV_STATUS_CLOSED) << status;
    ASSERT_GE(seen.size(), 3U);
    EXPECT_EQ(seen.front().kind, TDV_SESSION_EVENT_LIFECYCLE);
    EXPECT_EQ(seen.front().state, TDV_SESSION_STATE_STARTING);
    const TdvSessionEvent& failed = seen[seen.size() - 2];
    EXPECT_EQ(failed.kind, TDV_SESSION_EVENT_LIFECYCLE);
    EXPECT_EQ(failed.state, TDV_SESSION_STATE_FAILED);
    const TdvSessionEvent& terminal = seen.back();
    EXPECT_EQ(terminal.kind, TDV_SESSION_EVENT_TERMINAL);
    EXPECT_EQ(terminal.state, TDV_SESSION_STATE_FAILED);
    // Each failure event between them is one entry of the terminal's lists.
    std::uint64_t failure_events = 0;
    for (const auto& e : seen) {
        if (e.kind != TDV_SESSION_EVENT_LIFECYCLE && e.kind != TDV_SESSION_EVENT_TERMINAL) {
            EXPECT_EQ(e.state, TDV_SESSION_STATE_FAILED);
            EXPECT_EQ(e.failures_total, 1U);
            ++failure_events;
        }
    }
    EXPECT_EQ(terminal.failures_total, failure_events);

    TdvSessionMetrics metrics{};
    ASSERT_EQ(tdv_session_metrics_poll(&metrics, p.engine, p.session), TDV_STATUS_OK);
    EXPECT_EQ(metrics.event_capacity_count, 32U);
    EXPECT_EQ(metrics.events_enqueued_total, seen.size());
    EXPECT_EQ(metrics.event_depth_count, 0U);
    TdvExtensionMetrics extension{};
    ASSERT_EQ(tdv_session_extension_metrics_poll(&extension, p.engine, p.session), TDV_STATUS_OK);
    EXPECT_EQ(extension.external_source_count + extension.operator_count + extension.derived_route_count, 0U);
    auto batch = filled<TdvAudioBatch>();
    EXPECT_EQ(tdv_session_audio_poll(&batch, p.engine, p.session), TDV_STATUS_INVALID_STATE);
    EXPECT_TRUE(untouched(batch));
    EXPECT_EQ(tdv_session_stop(p.engine, p.session), TDV_STATUS_INVALID_STATE);
}

TEST(CSessionPolling, RecordsAreWrittenWholeAndFailuresLeaveTheOutAlone) {
    ScriptedPipeline p;
    ASSERT_TRUE(p.compiled());
    ASSERT_EQ(tdv_session_start(p.engine, p.session), TDV_STATUS_OK);

    auto event = filled<TdvSessionEvent>();
    ASSERT_EQ(tdv_session_event_poll(&event, p.engine, p.session), TDV_STATUS_OK);
    EXPECT_EQ(event.reserved, 0U);
    EXPECT_EQ(event.padding0, 0U);
    EXPECT_EQ(event.stem_id + event.endpoint_id + event.route_id + event.failures_total, 0U);
    auto metrics = filled<TdvSessionMetrics>();
    ASSERT_EQ(tdv_session_metrics_poll(&metrics, p.engine, p.session), TDV_STATUS_OK);
    EXPECT_EQ(metrics.header.struct_size, 160U);
    EXPECT_EQ(metrics.reserved, 0U);
    EXPECT_EQ(metrics.padding0, 0U);
    // The pipeline's host has no polled-audio endpoint: its counters read 0.
    EXPECT_EQ(metrics.audio_lease_capacity_count, 0U);
    auto extension = filled<TdvExtensionMetrics>();
    ASSERT_EQ(tdv_session_extension_metrics_poll(&extension, p.engine, p.session), TDV_STATUS_OK);
    EXPECT_EQ(extension.reserved, 0U);
    EXPECT_EQ(extension.external_source_count, 1U);
    EXPECT_EQ(extension.operator_count, 1U);
    EXPECT_EQ(extension.derived_route_count, 1U);

    // No realtime route: every index is out of range.
    std::uint32_t routes = 7;
    ASSERT_EQ(tdv_session_route_metrics_count(&routes, p.engine, p.session), TDV_STATUS_OK);
    EXPECT_EQ(routes, 0U);
    for (std::uint32_t index : {0U, 1U, 0xFFFFFFFFU}) {
        auto route = filled<TdvRouteMetrics>();
        EXPECT_EQ(tdv_session_route_metrics_at(index, &route, p.engine, p.session), TDV_STATUS_OUT_OF_RANGE);
        EXPECT_TRUE(untouched(route));
        auto source = filled<TdvSourceMetrics>();
        EXPECT_EQ(tdv_session_source_metrics_at(index, &source, p.engine, p.session), TDV_STATUS_OUT_OF_RANGE);
        EXPECT_TRUE(untouched(source));
    }
    auto batch = filled<TdvAudioBatch>();
    EXPECT_EQ(tdv_session_audio_poll(&batch, p.engine, p.session), TDV_STATUS_OPERATION_FAILED);
    EXPECT_TRUE(untouched(batch));

    // Outs first, whatever the handles; then alignment.
    const TdvHandle zero{};
    EXPECT_EQ(tdv_session_event_poll(nullptr, zero, zero), TDV_STATUS_NULL_POINTER);
    alignas(8) std::array<unsigned char, 400> scratch{};
    EXPECT_EQ(tdv_session_metrics_poll(reinterpret_cast<TdvSessionMetrics*>(scratch.data() + 4), p.engine, p.session),
              TDV_STATUS_MISALIGNED_POINTER);
    EXPECT_EQ(tdv_session_route_metrics_count(reinterpret_cast<std::uint32_t*>(scratch.data() + 2), p.engine,
                                              p.session),
              TDV_STATUS_MISALIGNED_POINTER);
    EXPECT_EQ(tdv_session_route_metrics_count(reinterpret_cast<std::uint32_t*>(scratch.data() + 4), p.engine,
                                              p.session),
              TDV_STATUS_OK);
    // A session handle of another engine.
    ScriptedPipeline other;
    ASSERT_TRUE(other.create());
    EXPECT_EQ(tdv_session_event_poll(&event, p.engine, other.session), TDV_STATUS_FOREIGN_EPOCH);

    ASSERT_TRUE(stopped_with_everything_consumed([&] { return tdv_session_stop(p.engine, p.session); }, p));
    EXPECT_EQ(tdv_session_metrics_poll(&metrics, p.engine, p.session), TDV_STATUS_OK);
}

// A ready timeout too long to count in nanoseconds means practically forever: every start waits
// for its worker as with any other timeout. (An ordinary timeout of a second stands for the small
// ones: a one-millisecond wait for a new thread is a race on a loaded machine.)
TEST(CSessionTimeouts, EveryReadyTimeoutUpToTheLargestStartsTheSession) {
    for (const std::uint64_t timeout_ms : {std::uint64_t{1000}, std::uint64_t{9'223'372'036'854},
                                           std::uint64_t{9'223'372'036'855}, UINT64_MAX}) {
        SCOPED_TRACE(timeout_ms);
        TdvEngineConfig config = facade_engine_config();
        config.runtime_ready_timeout_ms = timeout_ms;
        ScriptedPipeline p(config);
        ASSERT_TRUE(p.compiled());
        ASSERT_EQ(tdv_session_start(p.engine, p.session), TDV_STATUS_OK);
        EXPECT_EQ(p.state(), TDV_SESSION_STATE_RUNNING);
        EXPECT_TRUE(stopped_with_everything_consumed([&] { return tdv_session_stop(p.engine, p.session); }, p));
    }
}

// ---- argument checks ----

using Mutation = void (*)(TdvPipelineConfig&);

TEST(CSessionArguments, PipelineConfigurationsAreCheckedInFieldOrder) {
    ScriptedPipeline p;
    ASSERT_TRUE(p.register_all());
    struct Case {
        const char* what;
        Mutation mutate;
        TdvSessionStatus expected;
    };
    const Case cases[] = {
        {"size 112", [](TdvPipelineConfig& c) { c.header.struct_size = 112; }, TDV_STATUS_INVALID_STRUCT_SIZE},
        {"minor 3", [](TdvPipelineConfig& c) { c.header.abi_minor = 3; }, TDV_STATUS_UNSUPPORTED_ABI_MINOR},
        {"major 2", [](TdvPipelineConfig& c) { c.header.abi_major = 2; }, TDV_STATUS_UNSUPPORTED_ABI_MAJOR},
        {"empty operator input", [](TdvPipelineConfig& c) { c.operator_input_len = 0; }, TDV_STATUS_INVALID_ARGUMENT},
        {"endpoint input NULL", [](TdvPipelineConfig& c) { c.endpoint_input = nullptr; }, TDV_STATUS_NULL_POINTER},
        {"two spaces", [](TdvPipelineConfig& c) { set_text(c.source_output, c.source_output_len, "  "); },
         TDV_STATUS_INVALID_ARGUMENT},
        {"not UTF-8", [](TdvPipelineConfig& c) { set_text(c.operator_output, c.operator_output_len, "\xff"); },
         TDV_STATUS_INVALID_ARGUMENT},
        {"1025 bytes", [](TdvPipelineConfig& c) { c.endpoint_id_len = 1025; }, TDV_STATUS_INVALID_ARGUMENT},
        // The first failing text decides, whatever comes after it.
        {"blank source id before a NULL port",
         [](TdvPipelineConfig& c) {
             set_text(c.source_id, c.source_id_len, " ");
             c.endpoint_input = nullptr;
         },
         TDV_STATUS_INVALID_ARGUMENT},
        {"source id naming the operator",
         [](TdvPipelineConfig& c) { set_text(c.source_id, c.source_id_len, operator_id); },
         TDV_STATUS_INVALID_ARGUMENT},
        {"unknown endpoint", [](TdvPipelineConfig& c) { set_text(c.endpoint_id, c.endpoint_id_len, "org.test.none"); },
         TDV_STATUS_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        TdvPipelineConfig config = pipeline_config();
        c.mutate(config);
        auto out = filled<TdvHandle>();
        EXPECT_EQ(tdv_session_create_extension_pipeline(&config, &out, p.engine), c.expected) << c.what;
        EXPECT_TRUE(untouched(out)) << c.what;
    }

    // The out pointer is checked before the configuration, as by every function.
    alignas(8) std::array<unsigned char, 32> scratch{};
    auto* misaligned = reinterpret_cast<TdvHandle*>(scratch.data() + 4);
    const TdvPipelineConfig good = pipeline_config();
    EXPECT_EQ(tdv_session_create_extension_pipeline(nullptr, misaligned, p.engine), TDV_STATUS_MISALIGNED_POINTER);
    EXPECT_EQ(tdv_session_create_extension_pipeline(nullptr, nullptr, p.engine), TDV_STATUS_NULL_POINTER);
    EXPECT_EQ(tdv_session_create_extension_pipeline(&good, misaligned, p.engine), TDV_STATUS_MISALIGNED_POINTER);
    EXPECT_EQ(tdv_session_create_extension_pipeline(&good, nullptr, p.engine), TDV_STATUS_NULL_POINTER);

    // Nothing above touched the engine: the corrected call succeeds, once.
    TdvPipelineConfig minor_2 = pipeline_config();
    ASSERT_EQ(minor_2.header.abi_minor, 2U);
    ASSERT_EQ(tdv_session_create_extension_pipeline(&minor_2, &p.session, p.engine), TDV_STATUS_OK);
    EXPECT_EQ(p.session.tag, TDV_HANDLE_TAG_SESSION);
    EXPECT_EQ(p.state(), TDV_SESSION_STATE_CREATED);
    TdvHandle second{};
    EXPECT_EQ(tdv_session_create_extension_pipeline(&minor_2, &second, p.engine), TDV_STATUS_HANDLE_TABLE_FULL);
}

TEST(CSessionArguments, APortNameIsCheckedByTheCompileNotTheCreation) {
    ScriptedPipeline p;
    TdvPipelineConfig config = pipeline_config();
    set_text(config.endpoint_input, config.endpoint_input_len, "input");
    ASSERT_TRUE(p.create(config));
    EXPECT_EQ(tdv_session_compile(p.engine, p.session), TDV_STATUS_OPERATION_FAILED);
    EXPECT_EQ(p.state(), TDV_SESSION_STATE_FAILED);
}

TEST(CSessionArguments, ApplicationNamesAreCheckedBeforeTheEngine) {
    struct Case {
        const char* what;
        const char* name;
        std::uint32_t length;
        TdvAbiVersion header;
        TdvSessionStatus expected;
    };
    constexpr TdvAbiVersion good{sizeof(TdvAppMicConfig), 1, 1};
    const Case cases[] = {
        {"length 0 with NULL", nullptr, 0, good, TDV_STATUS_INVALID_ARGUMENT},
        {"length 0", "Player", 0, good, TDV_STATUS_INVALID_ARGUMENT},
        {"NULL with length 4", nullptr, 4, good, TDV_STATUS_NULL_POINTER},
        {"blanks", " \t  ", 4, good, TDV_STATUS_INVALID_ARGUMENT},
        {"not UTF-8", "Pl\xc3\x28", 4, good, TDV_STATUS_INVALID_ARGUMENT},
        {"size 16", "Player", 6, {16, 1, 1}, TDV_STATUS_INVALID_STRUCT_SIZE},
        {"minor 2", "Player", 6, {24, 1, 2}, TDV_STATUS_UNSUPPORTED_ABI_MINOR},
        {"major 0", "Player", 6, {24, 0, 1}, TDV_STATUS_UNSUPPORTED_ABI_MAJOR},
        // Checked, then refused by the engine handle only.
        {"valid", "Player", 6, {24, 1, 0}, TDV_STATUS_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        TdvAppMicConfig config{};
        config.header = c.header;
        config.application_name = c.name;
        config.application_name_len = c.length;
        auto out = filled<TdvHandle>();
        EXPECT_EQ(tdv_session_create_app_mic(&config, &out, TdvHandle{}), c.expected) << c.what;
        EXPECT_TRUE(untouched(out)) << c.what;
    }
}

// A source that emits ten items and ends, an endpoint that takes 20 ms an item, and a stop 50 ms
// after the start, while most items still wait in the endpoint's input: the stop hands the endpoint
// all ten before it tells the extension to stop, and succeeds.
TEST(CSessionStop, AStopHandsAnExtensionEndpointEverythingQueued) {
    ScriptedPipeline p;
    std::atomic<int> emitted{0};
    p.source.write = [&](TdvExtensionOutput& out) {
        if (emitted.load() == 10) {
            out.flags = 1;
            return;
        }
        emitted.fetch_add(1);
        std::memcpy(out.buffer, "abc", 3);
        out.length = 3;
    };
    p.endpoint.during = [&](std::string_view name) {
        if (name == "consume") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    ASSERT_TRUE(p.compiled());
    ASSERT_EQ(tdv_session_start(p.engine, p.session), TDV_STATUS_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(tdv_session_stop(p.engine, p.session), TDV_STATUS_OK);
    EXPECT_EQ(p.endpoint.consumed.load(), 10U);
    const std::vector<std::string> calls = p.endpoint.calls();
    // The extension hears of the stop once it has been handed what it gets.
    const auto stop_call = std::find(calls.begin(), calls.end(), "stop");
    ASSERT_NE(stop_call, calls.end());
    EXPECT_EQ(std::count(stop_call, calls.end(), "consume"), 0);

    TdvExtensionMetrics extension{};
    ASSERT_EQ(tdv_session_extension_metrics_poll(&extension, p.engine, p.session), TDV_STATUS_OK);
    EXPECT_EQ(extension.derived_route_endpoint_frames_delivered_total, 10U);
    EXPECT_EQ(extension.derived_route_endpoint_frames_dropped_total, 0U);
    for (;;) {
        TdvSessionEvent event{};
        if (tdv_session_event_poll(&event, p.engine, p.session) != TDV_STATUS_OK) break;
        EXPECT_NE(event.kind, TDV_SESSION_EVENT_ENDPOINT_FAILURE);
    }
}

// An endpoint whose first call of endpoint_consume fails, after the source's ten items have all
// been written: the stop fails, and every item the endpoint never consumed is counted as dropped
// somewhere on the path. What was left in the route's queue is dropped on the route, not left
// there or counted as received.
TEST(CSessionStop, WhatAFailedExtensionEndpointLeftQueuedIsDroppedOnItsRoute) {
    ScriptedPipeline p;
    std::atomic<int> emitted{0};
    p.source.write = [&](TdvExtensionOutput& out) {
        if (emitted.load() == 10) {
            out.flags = 1;
            return;
        }
        emitted.fetch_add(1);
        std::memcpy(out.buffer, "abc", 3);
        out.length = 3;
    };
    p.endpoint.consume_result = TDV_EXTENSION_RESULT(3, 9);
    p.endpoint.during = [&](std::string_view name) {
        if (name != "consume") return;
        // Fails once what the operator could pass on is queued behind this call (all ten, unless the
        // route holds fewer and the operator waits for room).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (p.op.count("process") < 10 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    ASSERT_TRUE(p.compiled());
    ASSERT_EQ(tdv_session_start(p.engine, p.session), TDV_STATUS_OK);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (p.endpoint.count("consume") == 0 || p.endpoint.in_progress.load() != 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(tdv_session_stop(p.engine, p.session), TDV_STATUS_OPERATION_FAILED);
    ASSERT_TRUE(settled(p.endpoint));
    EXPECT_EQ(p.endpoint.count("consume"), 1U);

    TdvExtensionMetrics m{};
    ASSERT_EQ(tdv_session_extension_metrics_poll(&m, p.engine, p.session), TDV_STATUS_OK);
    const auto written = static_cast<std::uint64_t>(emitted.load());
    EXPECT_EQ(written, 10U);
    EXPECT_EQ(m.derived_route_depth_signals, 0U);
    EXPECT_EQ(m.derived_route_received_total, 1U);
    EXPECT_GT(m.derived_route_dropped_total, 0U);
    EXPECT_TRUE(accounts_for(path_drops(m), written - 1))
        << "route " << m.derived_route_dropped_total << ", endpoint " << m.derived_route_endpoint_frames_dropped_total
        << ", operator output " << m.operator_output_dropped_total << ", operator input "
        << m.operator_input_dropped_total << ", source " << m.external_source_dropped_total;
}

// The endpoint's third call of endpoint_consume does not return for 4 s, or until the test lets it
// (at the latest 8 s after it began, so that a stop that waits for it cannot hang the test). A stop
// made while that call runs gives up once the endpoint has taken nothing for the drain deadline
// (1000 ms from the endpoint's turn in the stop, so no sooner; the margin for the stages before it
// and a loaded machine is 1500 ms), fails, and counts the seven items still queued as dropped and
// the two that returned as delivered. The call goes on on the endpoint's thread; the extension's
// stop and finish come only after it returned, no two calls of the registration ever overlap,
// and the engine's destruction waits for it, then destroys and releases the registration once.
TEST(CSessionStop, AStopGivesUpOnAConsumeThatDoesNotReturnAndTheCallEndsOnItsOwnThread) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    constexpr auto drain_deadline = milliseconds(1000);
    constexpr auto margin = milliseconds(1500);
    struct Case {
        const char* what;
        milliseconds stuck;  // 0: until the test lets it return
    };
    for (const Case& c : {Case{"stuck for 4 s", milliseconds(4000)}, Case{"stuck until let go", milliseconds(0)}}) {
        ScriptedPipeline p;
        std::atomic<int> emitted{0};
        std::atomic<int> calls_begun{0};
        std::atomic<int> calls_returned{0};
        std::atomic<bool> stuck_began{false};
        std::atomic<bool> let_go{false};
        p.source.write = [&](TdvExtensionOutput& out) {
            if (emitted.load() == 10) {
                out.flags = 1;
                return;
            }
            emitted.fetch_add(1);
            std::memcpy(out.buffer, "abc", 3);
            out.length = 3;
        };
        p.endpoint.during = [&](std::string_view name) {
            if (name != "consume") return;
            if (calls_begun.fetch_add(1) + 1 != 3) {
                std::this_thread::sleep_for(milliseconds(20));
                calls_returned.fetch_add(1);
                return;
            }
            stuck_began.store(true);
            const auto began = Clock::now();
            if (c.stuck.count() > 0) {
                std::this_thread::sleep_for(c.stuck);
            } else {
                while (!let_go.load() && Clock::now() - began < std::chrono::seconds(8)) {
                    std::this_thread::sleep_for(milliseconds(1));
                }
            }
            std::lock_guard lock(p.endpoint.log_mutex);
            p.endpoint.log.emplace_back("consume returned");
            calls_returned.fetch_add(1);
        };
        ASSERT_TRUE(p.compiled()) << c.what;
        ASSERT_EQ(tdv_session_start(p.engine, p.session), TDV_STATUS_OK) << c.what;
        const auto waited_from = Clock::now();
        while (!(stuck_began.load() && p.op.count("process") == 10) && Clock::now() - waited_from < std::chrono::seconds(10)) {
            std::this_thread::sleep_for(milliseconds(1));
        }
        ASSERT_TRUE(stuck_began.load()) << c.what;
        ASSERT_EQ(p.op.count("process"), 10U) << c.what;
        // The operator's last output reaches the endpoint's input just after its call returned.
        std::this_thread::sleep_for(milliseconds(50));

        const auto stop_began = Clock::now();
        EXPECT_EQ(tdv_session_stop(p.engine, p.session), TDV_STATUS_OPERATION_FAILED) << c.what;
        const auto stopped_after = Clock::now() - stop_began;
        EXPECT_GE(stopped_after, drain_deadline) << c.what;
        EXPECT_LT(stopped_after, drain_deadline + margin) << c.what;
        const int returned_at_stop = calls_returned.load();
        EXPECT_EQ(returned_at_stop, 2) << c.what;
        EXPECT_EQ(p.endpoint.count("stop"), 0U) << c.what;

        TdvExtensionMetrics extension{};
        ASSERT_EQ(tdv_session_extension_metrics_poll(&extension, p.engine, p.session), TDV_STATUS_OK) << c.what;
        EXPECT_EQ(extension.derived_route_endpoint_frames_delivered_total, static_cast<std::uint64_t>(returned_at_stop))
            << c.what;
        EXPECT_EQ(extension.derived_route_endpoint_frames_dropped_total, static_cast<std::uint64_t>(10 - calls_begun.load()))
            << c.what;
        std::uint64_t endpoint_failures_with_route = 0;
        for (;;) {
            TdvSessionEvent event{};
            if (tdv_session_event_poll(&event, p.engine, p.session) != TDV_STATUS_OK) break;
            if (event.kind == TDV_SESSION_EVENT_ENDPOINT_FAILURE && event.route_id != 0) ++endpoint_failures_with_route;
        }
        EXPECT_EQ(endpoint_failures_with_route, 1U) << c.what;

        // The engine's destruction waits for the call: let go (when the case lets it) only once the
        // destruction has begun, and it has not returned meanwhile.
        std::atomic<bool> destroyed{false};
        std::size_t released_when_destroyed = 99;
        std::thread destroyer([&] {
            EXPECT_EQ(tdv_session_engine_destroy(p.engine), TDV_STATUS_OK) << c.what;
            released_when_destroyed = p.endpoint.count("release");
            destroyed.store(true);
        });
        std::this_thread::sleep_for(milliseconds(200));
        EXPECT_FALSE(destroyed.load()) << c.what;
        let_go.store(true);
        destroyer.join();
        EXPECT_EQ(released_when_destroyed, 1U) << c.what;
        EXPECT_EQ(calls_begun.load(), 3) << c.what;

        const std::vector<std::string> calls = p.endpoint.calls();
        const auto at = [&](const char* name) { return std::find(calls.begin(), calls.end(), name) - calls.begin(); };
        const auto returned = at("consume returned");
        ASSERT_LT(returned, static_cast<std::ptrdiff_t>(calls.size())) << c.what;
        EXPECT_LT(returned, at("stop")) << c.what;
        EXPECT_LT(at("stop"), at("finish")) << c.what;
        EXPECT_LT(at("finish"), at("destroy")) << c.what;
        EXPECT_LT(at("destroy"), at("release")) << c.what;
        EXPECT_LT(at("release"), static_cast<std::ptrdiff_t>(calls.size())) << c.what;
        for (const char* once : {"stop", "finish", "destroy", "release"}) {
            EXPECT_EQ(p.endpoint.count(once), 1U) << c.what << ": " << once;
        }
        EXPECT_EQ(p.endpoint.most_in_progress.load(), 1) << c.what;
    }
}

// The operator's third call of operator_process does not return until the test lets it (at the
// latest 30 s after it began, far past any stop that gives up, so that a stop that waits for it
// cannot hang the test), while the source's ten items wait in the operator's input. A stop gives
// up on the operator after its lifecycle timeout (the shortest there is: an extension operator's
// process timeout of 1000 ms, plus the engine's margin) and fails; what the operator never processed
// counts as its input's drops at once: the items still queued and the one of the call it gave up
// on, so that the two it processed and the drops add up to the ten the source emitted. The call
// returns on its own thread later: nothing it made leaves, no further call begins, and the counts
// stand.
TEST(CSessionStop, AStopGivesUpOnAProcessCallThatDoesNotReturnAndCountsWhatTheOperatorLost) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    constexpr std::uint64_t items = 10;
    ScriptedPipeline p;
    std::atomic<std::uint64_t> emitted{0};
    std::atomic<int> calls_begun{0};
    std::atomic<int> calls_returned{0};
    std::atomic<bool> stuck_began{false};
    std::atomic<bool> let_go{false};
    p.source.write = [&](TdvExtensionOutput& out) {
        if (emitted.load() == items) {
            out.flags = TDV_EXTENSION_OUTPUT_END_OF_STREAM;
            return;
        }
        emitted.fetch_add(1);
        std::memcpy(out.buffer, "abc", 3);
        out.length = 3;
    };
    p.op.during = [&](std::string_view name) {
        if (name != "process") return;
        if (calls_begun.fetch_add(1) + 1 == 3) {
            stuck_began.store(true);
            const auto began = Clock::now();
            while (!let_go.load() && Clock::now() - began < std::chrono::seconds(30)) {
                std::this_thread::sleep_for(milliseconds(1));
            }
        }
        calls_returned.fetch_add(1);
    };
    ASSERT_TRUE(p.compiled());
    ASSERT_EQ(tdv_session_start(p.engine, p.session), TDV_STATUS_OK);
    // Until the call is stuck and every item the source emitted is queued for the operator.
    TdvExtensionMetrics live{};
    const auto waited_from = Clock::now();
    while (Clock::now() - waited_from < std::chrono::seconds(10)) {
        ASSERT_EQ(tdv_session_extension_metrics_poll(&live, p.engine, p.session), TDV_STATUS_OK);
        if (stuck_began.load() && emitted.load() == items && live.operator_input_enqueued_total == items) break;
        std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_TRUE(stuck_began.load());
    ASSERT_EQ(live.operator_input_enqueued_total, items);

    const auto stop_began = Clock::now();
    EXPECT_EQ(tdv_session_stop(p.engine, p.session), TDV_STATUS_OPERATION_FAILED);
    const int returned_at_stop = calls_returned.load();
    EXPECT_EQ(returned_at_stop, 2) << "the stop waited for the call: it took "
                                   << std::chrono::duration_cast<milliseconds>(Clock::now() - stop_began).count()
                                   << " ms, begun "
                                   << std::chrono::duration_cast<milliseconds>(stop_began - waited_from).count()
                                   << " ms after the start";
    const auto processed = static_cast<std::uint64_t>(returned_at_stop);
    TdvExtensionMetrics stopped{};
    ASSERT_EQ(tdv_session_extension_metrics_poll(&stopped, p.engine, p.session), TDV_STATUS_OK);
    EXPECT_EQ(stopped.operator_input_enqueued_total, emitted.load());
    EXPECT_EQ(stopped.operator_processed_total, processed);
    EXPECT_EQ(stopped.operator_input_dropped_total, emitted.load() - processed);
    EXPECT_EQ(stopped.operator_input_queue_depth, 0U);

    let_go.store(true);
    const auto let_go_at = Clock::now();
    while (p.op.count("finish") == 0 && Clock::now() - let_go_at < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_EQ(calls_returned.load(), 3);
    EXPECT_EQ(p.op.count("process"), 3U);
    EXPECT_EQ(p.op.count("finish"), 1U) << "the operator is closed once its call returned";
    TdvExtensionMetrics after{};
    ASSERT_EQ(tdv_session_extension_metrics_poll(&after, p.engine, p.session), TDV_STATUS_OK);
    EXPECT_EQ(after.operator_processed_total, processed);
    EXPECT_EQ(after.operator_input_dropped_total, emitted.load() - processed);
    EXPECT_EQ(p.endpoint.consumed.load(), processed);
    EXPECT_EQ(tdv_session_engine_destroy(p.engine), TDV_STATUS_OK);
    EXPECT_EQ(p.op.count("release"), 1U);
}

TEST(CSessionArguments, RegistrationsAreRefusedByStateAndIdAndReleasedOnceWhenOpened) {
    ScriptedPipeline p;
    ASSERT_TRUE(p.register_all());
    struct Case {
        const char* what;
        std::uint32_t kind;
        void (*mutate)(TdvExtensionCallbacks&);
        bool after_session;
        bool zero_engine;
        TdvSessionStatus expected;
        std::size_t opened_and_released;
    };
    const auto keep = [](TdvExtensionCallbacks&) {};
    const Case cases[] = {
        {"duplicate id", TDV_EXTENSION_KIND_OPERATOR, keep, false, false, TDV_STATUS_INVALID_ARGUMENT, 1},
        {"no open function", TDV_EXTENSION_KIND_OPERATOR, [](TdvExtensionCallbacks& c) { c.open = nullptr; }, false,
         false, TDV_STATUS_INVALID_ARGUMENT, 0},
        {"callbacks of 96 bytes", TDV_EXTENSION_KIND_OPERATOR,
         [](TdvExtensionCallbacks& c) { c.header.struct_size = 96; }, false, false, TDV_STATUS_INVALID_STRUCT_SIZE, 0},
        // Looked up before anything of the extension is called.
        {"no engine", TDV_EXTENSION_KIND_ENDPOINT, keep, false, true, TDV_STATUS_INVALID_HANDLE, 0},
        {"after the session", TDV_EXTENSION_KIND_SOURCE, keep, true, false, TDV_STATUS_INVALID_STATE, 1},
    };
    for (const Case& c : cases) {
        if (c.after_session && p.session.tag == 0) {
            const TdvPipelineConfig config = pipeline_config();
            ASSERT_EQ(tdv_session_create_extension_pipeline(&config, &p.session, p.engine), TDV_STATUS_OK);
        }
        Script script;
        Description d = describe(c.kind, script);
        c.mutate(d.callbacks);
        const TdvSessionStatus status = tdv_session_engine_register_extension(
            &d.descriptor, d.ports.data(), static_cast<std::uint32_t>(d.ports.size()), &d.callbacks,
            c.zero_engine ? TdvHandle{} : p.engine);
        EXPECT_EQ(status, c.expected) << c.what;
        EXPECT_EQ(script.count("open"), c.opened_and_released) << c.what;
        EXPECT_EQ(script.count("release"), c.opened_and_released) << c.what;
    }

    Script script;
    const Description d = describe(TDV_EXTENSION_KIND_SOURCE, script);
    alignas(8) std::array<unsigned char, sizeof(TdvExtensionCallbacks) + 8> scratch{};
    EXPECT_EQ(tdv_session_engine_register_extension(nullptr, d.ports.data(), 1, &d.callbacks, p.engine),
              TDV_STATUS_NULL_POINTER);
    EXPECT_EQ(tdv_session_engine_register_extension(&d.descriptor, d.ports.data(), 1, nullptr, p.engine),
              TDV_STATUS_NULL_POINTER);
    EXPECT_EQ(tdv_session_engine_register_extension(&d.descriptor, d.ports.data(), 1,
                                                    reinterpret_cast<const TdvExtensionCallbacks*>(scratch.data() + 4),
                                                    p.engine),
              TDV_STATUS_MISALIGNED_POINTER);
    EXPECT_EQ(script.count("open"), 0U);

    // The engine's own registrations are released once, with the engine.
    ASSERT_EQ(tdv_session_engine_destroy(p.engine), TDV_STATUS_OK);
    for (Script* s : {&p.source, &p.op, &p.endpoint}) {
        EXPECT_EQ(s->count("release"), 1U);
        EXPECT_EQ(s->count("destroy"), 1U);
    }
}

// open and create run on the registering thread, which is the engine's own while they do: they can
// neither destroy the engine nor register another extension on it, and the registration goes on.
TEST(CSessionArguments, OpenAndCreateCanNeitherDestroyTheirEngineNorRegisterAnother) {
    for (const std::string_view call : {"open", "create"}) {
        ScriptedPipeline p;
        Script other;
        TdvSessionStatus destroyed = 99;
        TdvSessionStatus registered = 99;
        p.source.during = [&](std::string_view name) {
            if (name != call) return;
            destroyed = tdv_session_engine_destroy(p.engine);
            registered = register_scripted(p.engine, TDV_EXTENSION_KIND_SOURCE, other);
        };
        ASSERT_TRUE(p.create()) << call;
        EXPECT_EQ(destroyed, TDV_STATUS_INVALID_STATE) << call;
        EXPECT_EQ(registered, TDV_STATUS_INVALID_STATE) << call;
        EXPECT_EQ(other.count("open"), 0U) << call;
        std::uint32_t live = 0;
        EXPECT_EQ(tdv_session_engine_is_live(&live, p.engine), TDV_STATUS_OK) << call;
        EXPECT_EQ(live, 1U) << call;
        // The engine runs the registration that was being opened.
        EXPECT_EQ(tdv_session_compile(p.engine, p.session), TDV_STATUS_OK) << call;
        EXPECT_EQ(tdv_session_start(p.engine, p.session), TDV_STATUS_OK) << call;
        EXPECT_TRUE(stopped_with_everything_consumed([&] { return tdv_session_stop(p.engine, p.session); }, p)) << call;
        EXPECT_EQ(p.source.count("prepare"), 1U) << call;
    }
}

}  // namespace
}  // namespace tindervox::abi::extension::testing
