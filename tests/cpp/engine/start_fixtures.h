// A start and stop rig over real compiled sessions: endpoint drivers that log every call and fail
// on command, scripted captures behind real capture owners, a typed text source that holds what it
// has until it is asked to finish, and helpers to read the events a start or stop published.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/capture_test_support.h"
#include "engine/runtime/endpoint/polled_audio/polled_audio_endpoint.h"
#include "engine/runtime/plan/builtin_nodes.h"
#include "engine/session_engine/running/start_transaction.h"
#include "engine/session_engine/trace/session_trace.h"
#include "engine/session_engine/trace/trace_recorder.h"
#include "engine/util/named_thread.h"
#include "support/scratch_directory.h"
#include "tests/cpp/engine/prepare_fixtures.h"
#include "tests/cpp/runtime/typed_source_fixtures.h"

namespace tindervox::session::lifecycle::running::testing {

namespace draft = declaration::draft;
namespace fx = compile::testing;
namespace ev = events;
using prepare::testing::must;

// Each type and operator pair is used twice: `StartRig` registers it with the engine and the
// endpoint registry, and `audio_endpoint` or `mono_endpoint` declares it in a session. Both sides
// go through these constants, so the ids can't drift apart.
inline constexpr std::string_view audio_endpoint_type = "endpoint.test.audio";
inline constexpr std::string_view audio_endpoint_operator = "io.test.endpoint.audio.v1";
inline constexpr std::string_view held_source_type = "io.test.source.held.v1";
// An audio endpoint with a mono input: a stereo stem sent to it passes through a mono mix.
inline constexpr std::string_view mono_endpoint_type = "endpoint.test.mono";
inline constexpr std::string_view mono_endpoint_operator = "io.test.endpoint.mono.v1";

// Every call the scripted drivers receive, in call order, across threads.
class CallLog {
public:
    // Drivers log from the thread that starts or stops them while a test may be reading, so each
    // append takes the lock.
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    // Returns a copy made under the lock, so a caller can walk the lines while other threads go on
    // logging.
    [[nodiscard]] std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines that begin with `prefix`.
    [[nodiscard]] std::vector<std::string> with_prefix(std::string_view prefix) const {
        std::vector<std::string> out;
        // Works on the copy from `lines()` and takes no lock here: `mutex_` isn't recursive, so
        // holding it across that call would deadlock.
        for (const auto& line : lines()) {
            // A plain text match, not a match on whole route ids: "stop 1" also picks up the lines
            // of route 12 and of the batch 1+2.
            if (line.starts_with(prefix)) out.push_back(line);
        }
        return out;
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Names a batch in the log by its routes in input order: {1, 2} gives "1+2", {7} gives "7" and an
// empty list gives an empty string.
inline std::string route_list(const std::vector<std::uint64_t>& routes) {
    return fmt::format("{}", fmt::join(routes, "+"));
}

// What the scripted endpoint drivers do, keyed by the first route of a driver's batch.
struct EndpointScript {
    CallLog log;
    // Only the first route of a batch is looked up. For a batch 3+4, putting 3 in the set makes
    // prepare fail, while 4 alone changes nothing. The other failure sets work the same way.
    std::set<std::uint64_t> fail_prepare;
    std::set<std::uint64_t> fail_cancel;
    std::set<std::uint64_t> fail_start;
    // A driver told to fail here still raises its stop flag first, so its worker ends even though
    // the caller gets an error.
    std::set<std::uint64_t> fail_stop;
    // Applies after the worker has been joined; only the reported outcome fails, not the clean-up.
    std::set<std::uint64_t> fail_finalize;
    // Every input gets this named group key instead of its route's.
    std::optional<std::string> named_group;
    // Set when the driver of this first route is prepared or started.
    std::optional<std::uint64_t> cancel_on_prepare;
    std::optional<std::uint64_t> cancel_on_start;
    // Must be set whenever `cancel_on_prepare` or `cancel_on_start` is, since the drivers
    // dereference it without a test. The helpers of `StartRig` set both together.
    std::optional<control::SessionStartCancellation> token;
    // Set when a driver saw its start gate open.
    std::atomic<bool> gate_seen_open{false};
    // A handle to the start gate the first started driver was given.
    std::optional<endpoint::EndpointStartGate> start_gate;
    // Summed over the running drivers, each of which adds from its own worker thread, hence the
    // atomic.
    std::atomic<std::uint64_t> frames_received{0};
    std::atomic<std::uint64_t> signals_received{0};
    // The audio frames of each route, by route id (ids below 64).
    std::array<std::atomic<std::uint64_t>, 64> frames_by_route{};
};

// The message names the first route of the batch, so a test can tell which scripted failure
// reached it.
inline endpoint::EndpointFailure scripted_failure(endpoint::EndpointFailureStage stage, std::uint64_t route) {
    return endpoint::EndpointFailure(stage, fmt::format("scripted failure of route {}", route));
}

// Drains its receivers on a thread of its own once the gate opens, until asked to stop.
class ScriptedRunningDriver final : public endpoint::RunningEndpointDriver {
public:
    // The worker starts inside the constructor, so a driver that exists is already polling its
    // gate. `routes` and `receivers` are parallel: the receiver at index i belongs to the route at
    // index i.
    ScriptedRunningDriver(std::shared_ptr<EndpointScript> script, std::vector<std::uint64_t> routes,
                          std::vector<endpoint::EndpointReceiver> receivers, endpoint::EndpointStartGate gate)
        : script_(std::move(script)), routes_(std::move(routes)), stop_(std::make_shared<std::atomic<bool>>(false)) {
        // The thread body owns its receivers and holds copies of the shared pointers, the routes
        // and the gate. It never touches `this`. The lambda is mutable because draining changes
        // the receivers it captured.
        auto body = [script = script_, routes = routes_, receivers = std::move(receivers), gate,
                     stop = stop_]() mutable {
            while (!stop->load()) {
                // Until the gate opens nothing is taken, so whatever arrives early stays in the
                // receivers and isn't counted.
                if (gate.is_open()) {
                    script->gate_seen_open = true;
                    drain(*script, routes, receivers);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Picks up what arrived between the last pass and the stop flag. The gate is asked
            // again so that a start rolled back before opening it leaves the counts at zero.
            if (gate.is_open()) drain(*script, routes, receivers);
        };
        // Kept in an optional so that `end` can join the thread once and then mark it as gone.
        worker_.emplace(std::move(util::NamedThread::spawn("tdv-test-endpoint", std::move(body)).value()));
    }
    // Covers a driver dropped without `join_and_finalize`, as in a failed start: the worker is
    // still told to stop and joined.
    ~ScriptedRunningDriver() override { end(); }

    endpoint::EndpointDriverObservations observations() const override { return {}; }
    // Goes through `request_shutdown`, so a plain stop leaves the same kind of log line, with the
    // graceful mode in it.
    endpoint::EndpointResult request_stop() override { return request_shutdown(endpoint::EndpointShutdownMode::Graceful); }
    // Only raises the flag and returns; the wait for the worker happens in `join_and_finalize` or
    // the destructor. The mode is logged but doesn't change how the worker ends: it drains once
    // more either way.
    endpoint::EndpointResult request_shutdown(endpoint::EndpointShutdownMode mode) override {
        script_->log.add(fmt::format("stop {} {}", route_list(routes_), endpoint::to_string(mode)));
        // Comes before the failure check on purpose of order: a scripted stop failure must not
        // leave the worker looping.
        stop_->store(true);
        if (script_->fail_stop.contains(routes_.front())) {
            return util::fail(scripted_failure(endpoint::EndpointFailureStage::RequestStop, routes_.front()));
        }
        return {};
    }
    endpoint::EndpointFinalizationOutcome join_and_finalize() && override {
        // Joining comes first, so by the time the "finalize" line is in the log the last drain is
        // done and the frame counts of this driver are final.
        end();
        script_->log.add(fmt::format("finalize {}", route_list(routes_)));
        // Starts out as a success; only the result is replaced when a failure is scripted.
        endpoint::EndpointFinalizationOutcome outcome{{}, {}};
        if (script_->fail_finalize.contains(routes_.front())) {
            outcome.result = util::fail(scripted_failure(endpoint::EndpointFailureStage::JoinFinalize, routes_.front()));
        }
        return outcome;
    }

private:
    // Static, with everything passed in, because it runs on the worker, which has no access to the
    // driver object.
    static void drain(EndpointScript& script, const std::vector<std::uint64_t>& routes,
                      std::vector<endpoint::EndpointReceiver>& receivers) {
        for (std::size_t i = 0; i < receivers.size(); ++i) {
            endpoint::EndpointReceiver& receiver = receivers[i];
            if (auto* audio = std::get_if<runtime::plan::EndpointAudioReceiver>(&receiver)) {
                // Takes frames until the receiver has none ready, then moves on to the next
                // receiver, so one pass serves the whole batch.
                while (audio->try_recv()) {
                    ++script.frames_received;
                    // The total counts every frame, but the per-route array has 64 slots: a frame
                    // of route 70 adds to `frames_received` alone.
                    if (i < routes.size() && routes[i] < script.frames_by_route.size()) {
                        ++script.frames_by_route[routes[i]];
                    }
                }
            } else if (auto* signal = std::get_if<endpoint::EndpointSignalReceiver>(&receiver)) {
                while (signal->recv()) ++script.signals_received;
            }
        }
    }
    // Can be called more than once. `join_and_finalize` joins and empties `worker_`, and the
    // destructor that follows finds nothing left to join.
    void end() {
        stop_->store(true);
        if (worker_) {
            (void)worker_->join();
            worker_.reset();
        }
    }

    std::shared_ptr<EndpointScript> script_;
    std::vector<std::uint64_t> routes_;
    // Shared with the worker, which reads it on each turn of its loop.
    std::shared_ptr<std::atomic<bool>> stop_;
    // Empty once the thread has been joined.
    std::optional<util::NamedThread> worker_;
};

// Holds a batch's receivers between prepare and start. Both ways out are rvalue-qualified, so a
// prepared driver is meant to be used up by exactly one of them: `start` hands the receivers to a
// running driver, `cancel_preparation` leaves them to be destroyed with this object.
class ScriptedPreparedDriver final : public endpoint::PreparedEndpointDriver {
public:
    ScriptedPreparedDriver(std::shared_ptr<EndpointScript> script, std::vector<std::uint64_t> routes,
                           std::vector<endpoint::EndpointReceiver> receivers)
        : script_(std::move(script)), routes_(std::move(routes)), receivers_(std::move(receivers)) {}

    util::Result<std::unique_ptr<endpoint::RunningEndpointDriver>, endpoint::EndpointFailure> start(
        const endpoint::EndpointStartGate& gate) && override {
        // Logged before any scripted failure, so a start that fails still shows in the call order.
        script_->log.add(fmt::format("start {}", route_list(routes_)));
        // Later drivers leave the first handle in place. A test can use it after the start to ask
        // whether the gate was opened.
        if (!script_->start_gate) script_->start_gate = gate;
        // An empty optional equals no route, so this does nothing unless it was asked for. The
        // cancellation doesn't end the call: the driver still starts, and the start has to notice
        // the token afterwards and roll back a running driver.
        if (script_->cancel_on_start == routes_.front()) script_->token->cancel();
        // On this path the receivers haven't been moved yet and go away with the prepared driver;
        // no worker was spawned.
        if (script_->fail_start.contains(routes_.front())) {
            return util::fail(scripted_failure(endpoint::EndpointFailureStage::Start, routes_.front()));
        }
        return std::unique_ptr<endpoint::RunningEndpointDriver>(
            std::make_unique<ScriptedRunningDriver>(script_, routes_, std::move(receivers_), gate));
    }
    // The call is logged even when it is scripted to fail, so a test can check that rollback
    // reached each driver despite errors.
    endpoint::EndpointResult cancel_preparation() && override {
        script_->log.add(fmt::format("cancel {}", route_list(routes_)));
        if (script_->fail_cancel.contains(routes_.front())) {
            return util::fail(scripted_failure(endpoint::EndpointFailureStage::CancelPreparation, routes_.front()));
        }
        return {};
    }

private:
    std::shared_ptr<EndpointScript> script_;
    std::vector<std::uint64_t> routes_;
    std::vector<endpoint::EndpointReceiver> receivers_;
};

// One instance serves all the endpoint kinds of a `StartRig`, so its log and `contexts` cover
// every kind in a single order.
class ScriptedEndpointFactory final : public endpoint::EndpointDriverFactory {
public:
    explicit ScriptedEndpointFactory(std::shared_ptr<EndpointScript> script) : script_(std::move(script)) {}

    util::Result<endpoint::PreparationGroupKey, endpoint::EndpointFailure> preparation_group(
        graph::RouteId route, const endpoint::EndpointPrepareContext& context) const override {
        // The first match wins: the scripted name, then the group id in the endpoint's
        // configuration, then the route itself. With `named_group` set to "g", routes 1 and 2 both
        // get the key "g"; with neither name present each gets a key of its own.
        if (script_->named_group) return endpoint::PreparationGroupKey::named(*script_->named_group);
        if (auto group = context.configuration.get("recording_group_id")) {
            return endpoint::PreparationGroupKey::named(std::string(*group));
        }
        return endpoint::PreparationGroupKey::route(route);
    }

    // Expects at least one input, since the first route is what selects the scripted behaviour.
    endpoint::PreparedDriverResult prepare(std::vector<endpoint::EndpointPortInput> inputs) override {
        std::vector<std::uint64_t> routes;
        std::vector<endpoint::EndpointReceiver> receivers;
        for (auto& input : inputs) {
            // The route and context are read before `into_parts` consumes the input. The three
            // pushes keep routes, contexts and receivers in the same order.
            routes.push_back(input.context.route_id.value());
            contexts.push_back(input.context);
            receivers.push_back(std::move(input).into_parts().receiver);
        }
        script_->log.add(fmt::format("prepare {}", route_list(routes)));
        // As in `start`, cancelling doesn't fail the call: the driver comes back prepared, and the
        // start must cancel that preparation.
        if (script_->cancel_on_prepare == routes.front()) script_->token->cancel();
        if (script_->fail_prepare.contains(routes.front())) {
            return util::fail(scripted_failure(endpoint::EndpointFailureStage::Prepare, routes.front()));
        }
        // The routes are moved only here, after the log line and the checks above have read them.
        return std::unique_ptr<endpoint::PreparedEndpointDriver>(
            std::make_unique<ScriptedPreparedDriver>(script_, std::move(routes), std::move(receivers)));
    }

    // Every context prepared, in call order.
    std::vector<endpoint::EndpointPrepareContext> contexts;

private:
    std::shared_ptr<EndpointScript> script_;
};

// A text source that holds `held` items until it is asked to finish, then hands them on and ends;
// cancelled, it ends at once and counts what it still held as discarded.
struct HeldSourceProbe {
    // Read once, when a driver is prepared; a later change has no effect on that driver.
    std::atomic<std::uint64_t> held{0};
    std::atomic<std::uint64_t> emitted{0};
    // Each held item ends up in `emitted` or here, never in both. With 5 held and 2 handed on
    // before a cancellation, this grows by 3.
    std::atomic<std::uint64_t> discarded{0};
    // Looked at on every turn of the wait in `next`, so a test can set it while the source is
    // already running.
    std::atomic<bool> fail_next{false};
    std::optional<control::SessionStartCancellation> cancel_token_on_first_next;
    // Where each held source notes that it closed, beside the endpoint calls.
    std::shared_ptr<EndpointScript> script;
};

// Drives one source from a probe the test keeps. `prepare` loads the item count, `next` waits and
// then emits one item per call, and `close` accounts for the rest.
class HeldSourceDriver final : public extensions::source::SourceDriver {
public:
    explicit HeldSourceDriver(std::shared_ptr<HeldSourceProbe> probe) : probe_(std::move(probe)) {}

    util::Result<void, std::string> prepare(const extensions::source::SourcePrepareContext& context) override {
        // Kept because `next` needs the session, source and stream ids to build each item's
        // lineage.
        session_ = context.session.value();
        remaining_ = probe_->held.load();
        return {};
    }
    // Blocks its caller until there is an item, an end or a failure to return, and sleeps a
    // millisecond between looks.
    util::Result<extensions::source::SourceNext, std::string> next(
        const extensions::source::SourceCancellation& cancellation) override {
        for (;;) {
            // Checked ahead of cancellation and finish, so a scripted failure wins over both. The
            // items left are not touched here; `close` counts them as discarded.
            if (probe_->fail_next.load()) return util::fail(std::string("held source failed"));
            // Comes before the finish check: when both were requested, the items are dropped
            // rather than handed on.
            if (cancellation.is_cancelled()) {
                probe_->discarded += remaining_;
                // Zeroed so that `close` doesn't count the same items a second time.
                remaining_ = 0;
                return extensions::source::SourceEnd{};
            }
            if (cancellation.is_finish_requested()) {
                // Each call hands on one item, so the end takes one call more than there are
                // items. With 2 held, the calls return sequence numbers 0 and 1, then the end.
                if (remaining_ == 0) return extensions::source::SourceEnd{};
                --remaining_;
                ++probe_->emitted;
                const auto* output = session_.output("text");
                return extensions::source::SourceEmission{
                    "text",
                    extensions::testing::text_envelope(
                        "held", extensions::testing::lineage({.session_id = session_.session_id,
                                                              .stream_id = output->stream_id,
                                                              .source_id = session_.source_id,
                                                              .sequence_number = sequence_++})),
                    false};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // What was never handed on counts as discarded, whether or not `next` saw the cancellation.
    util::Result<void, std::string> close() override {
        // The probe works without a script. `StartRig` sets it, which puts this line in the same
        // log as the endpoint calls and lets a test check their relative order.
        if (probe_->script) probe_->script->log.add("close held source");
        // After a full drain or a seen cancellation this adds zero. It matters when `next` failed
        // or was never called again.
        probe_->discarded += remaining_;
        remaining_ = 0;
        return {};
    }

private:
    std::shared_ptr<HeldSourceProbe> probe_;
    extensions::source::SourceSessionContext session_;
    std::uint64_t remaining_ = 0;
    // Counts from zero for each driver and rises only when an item is emitted.
    std::uint64_t sequence_ = 0;
};

// Creates held drivers that all share one probe, so the counts are totals over every driver made.
class HeldSourceFactory final : public extensions::source::SourceFactory {
public:
    HeldSourceFactory()
        : manifest_(prepare::testing::text_output_source_manifest(held_source_type)) {}
    const extensions::source::SourceManifest& manifest() const override { return manifest_; }
    // Accepts any configuration: what the source does comes from the probe alone.
    util::Result<void, graph::ConfigError> validate_config(const extensions::source::SourceConfig&) const override {
        return {};
    }
    util::Result<std::unique_ptr<extensions::source::SourceDriver>, std::string> create(
        const extensions::source::SourceConfig&) const override {
        // Read at each creation, so a test can set it after the factory has been registered to
        // make the source fail while the session starts.
        if (fail_create) return util::fail(std::string("held source refused to start"));
        return std::unique_ptr<extensions::source::SourceDriver>(std::make_unique<HeldSourceDriver>(probe));
    }

    std::shared_ptr<HeldSourceProbe> probe = std::make_shared<HeldSourceProbe>();
    bool fail_create = false;

private:
    extensions::source::SourceManifest manifest_;
};

// Wraps a scripted capture backend to cancel the start when a given stem's capture is prepared.
class CancellingCaptureBackend final : public capture::capture_owner::CallbackCaptureBackend {
public:
    // The token sits in a shared optional because the backends are built before a test decides to
    // cancel; filling it later reaches every backend that holds the pointer.
    CancellingCaptureBackend(std::shared_ptr<const capture::capture_owner::CallbackCaptureBackend> inner,
                             std::shared_ptr<std::optional<control::SessionStartCancellation>> token)
        : inner_(std::move(inner)), token_(std::move(token)) {}
    util::Result<std::unique_ptr<capture::capture_owner::PreparedCaptureBackend>, capture::authorization::CaptureError>
    prepare(capture::selection::CaptureMode mode) const override {
        // While a token is present, each prepare cancels it, whichever capture it is for. The
        // inner backend still prepares as usual, so the start is left with a prepared capture to
        // undo.
        if (*token_) (*token_)->cancel();
        return inner_->prepare(std::move(mode));
    }

private:
    std::shared_ptr<const capture::capture_owner::CallbackCaptureBackend> inner_;
    std::shared_ptr<std::optional<control::SessionStartCancellation>> token_;
};

// One scripted capture per opened stem, in open order, shared by both backends.
struct CaptureRig {
    // Captures are keyed by their index in `opened`. The settings for an index are read when that
    // capture is prepared, so they have to be in place before the start.
    struct Scripts {
        // Its size is the next capture's index. Tests reach a capture's script here to feed it or
        // inspect it after the start.
        std::vector<std::shared_ptr<capture::test::FakeCaptureScript>> opened;
        std::map<std::size_t, capture::authorization::CaptureError> prepare_errors;
        std::map<std::size_t, capture::authorization::CaptureError> open_errors;
        std::map<std::size_t, capture::authorization::CaptureError> stop_errors;
        // Captures whose stop throws, ending the thread that stops them with a fatal error.
        std::set<std::size_t> throw_on_stop;
        // Captures that lose that many of the device's buffers, a frame each, as they stop: before
        // their reader had them.
        std::map<std::size_t, std::uint64_t> buffers_lost_at_stop;
        // Separate from the endpoint script's log, so capture lines and endpoint lines can't be
        // ordered against each other.
        std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    };

    // Forwards everything to the real fake except `stop_and_join`.
    class ThrowingActive final : public capture::capture_owner::ActiveCaptureBackend {
    public:
        explicit ThrowingActive(std::unique_ptr<capture::capture_owner::ActiveCaptureBackend> inner)
            : inner_(std::move(inner)) {}
        std::uint64_t source_id() const override { return inner_->source_id(); }
        std::optional<capture::capture_owner::CaptureNativeFormat> native_format() const override {
            return inner_->native_format();
        }
        std::shared_ptr<const capture::selection::CaptureBackendObservations> observation_handle() const override {
            return inner_->observation_handle();
        }
        capture::selection::CaptureBackendObservationsSnapshot observations() const override {
            return inner_->observations();
        }
        void begin_stop() override { inner_->begin_stop(); }
        bool reader_ended() const override { return inner_->reader_ended(); }
        util::Result<capture::selection::CaptureBackendObservationsSnapshot, capture::authorization::CaptureError>
        stop_and_join() && override {
            // Throws before the inner capture is told to stop and join; the inner one goes away
            // when this wrapper is destroyed.
            throw std::runtime_error("capture stop blew up");
        }

    private:
        std::unique_ptr<capture::capture_owner::ActiveCaptureBackend> inner_;
    };
    // Exists to get `ThrowingActive` in place: the active capture comes into being only in `open`,
    // so the prepared one must be wrapped first.
    class ThrowingPrepared final : public capture::capture_owner::PreparedCaptureBackend {
    public:
        explicit ThrowingPrepared(std::unique_ptr<capture::capture_owner::PreparedCaptureBackend> inner)
            : inner_(std::move(inner)) {}
        util::Result<std::unique_ptr<capture::capture_owner::ActiveCaptureBackend>, capture::authorization::CaptureError>
        open(capture::capture_owner::CaptureDelivery delivery) && override {
            auto active = std::move(*inner_).open(std::move(delivery));
            // A scripted open error passes through unchanged, as there is no active capture to
            // wrap.
            if (!active) return active;
            return std::unique_ptr<capture::capture_owner::ActiveCaptureBackend>(
                std::make_unique<ThrowingActive>(std::move(*active)));
        }

    private:
        std::unique_ptr<capture::capture_owner::PreparedCaptureBackend> inner_;
    };

    // Forwards to the inner capture, but adds lost buffers to its counters at the moment it stops.
    class LosingActive final : public capture::capture_owner::ActiveCaptureBackend {
    public:
        LosingActive(std::unique_ptr<capture::capture_owner::ActiveCaptureBackend> inner,
                     std::shared_ptr<capture::test::FakeCaptureScript> script, std::uint64_t buffers)
            : inner_(std::move(inner)), script_(std::move(script)), buffers_(buffers) {}
        std::uint64_t source_id() const override { return inner_->source_id(); }
        std::optional<capture::capture_owner::CaptureNativeFormat> native_format() const override {
            return inner_->native_format();
        }
        std::shared_ptr<const capture::selection::CaptureBackendObservations> observation_handle() const override {
            return inner_->observation_handle();
        }
        capture::selection::CaptureBackendObservationsSnapshot observations() const override {
            return inner_->observations();
        }
        void begin_stop() override { inner_->begin_stop(); }
        bool reader_ended() const override { return inner_->reader_ended(); }
        util::Result<capture::selection::CaptureBackendObservationsSnapshot, capture::authorization::CaptureError>
        stop_and_join() && override {
            // Has to come before the inner stop, so that the losses are already in the shared
            // counters when the inner capture stops and reports.
            lose_buffers(*script_->observations, buffers_);
            return std::move(*inner_).stop_and_join();
        }

    private:
        std::unique_ptr<capture::capture_owner::ActiveCaptureBackend> inner_;
        std::shared_ptr<capture::test::FakeCaptureScript> script_;
        std::uint64_t buffers_;
    };
    // Carries the script and the buffer count through `open`, where the active wrapper needs them.
    class LosingPrepared final : public capture::capture_owner::PreparedCaptureBackend {
    public:
        LosingPrepared(std::unique_ptr<capture::capture_owner::PreparedCaptureBackend> inner,
                       std::shared_ptr<capture::test::FakeCaptureScript> script, std::uint64_t buffers)
            : inner_(std::move(inner)), script_(std::move(script)), buffers_(buffers) {}
        util::Result<std::unique_ptr<capture::capture_owner::ActiveCaptureBackend>, capture::authorization::CaptureError>
        open(capture::capture_owner::CaptureDelivery delivery) && override {
            auto active = std::move(*inner_).open(std::move(delivery));
            if (!active) return active;
            return std::unique_ptr<capture::capture_owner::ActiveCaptureBackend>(
                std::make_unique<LosingActive>(std::move(*active), script_, buffers_));
        }

    private:
        std::unique_ptr<capture::capture_owner::PreparedCaptureBackend> inner_;
        std::shared_ptr<capture::test::FakeCaptureScript> script_;
        std::uint64_t buffers_;
    };

    // The device took `buffers` more buffers of a 960-sample frame each and lost them before the
    // reader had them, as a full hand-off does.
    static void lose_buffers(capture::selection::CaptureBackendObservations& counters, std::uint64_t buffers) {
        // Sets the frame size to the same 960 samples that each lost buffer below is counted with,
        // so one buffer equals one frame.
        counters.capture_frame_samples.store(960);
        // Each buffer counts both as received by the callback and as lost. For 3 buffers, the
        // callback total rises by 3, `lose_buffer` is told of 960 samples three times, and the
        // frame loss below rises by 3.
        for (std::uint64_t i = 0; i < buffers; ++i) {
            capture::selection::CaptureBackendObservations::increment(counters.callback_buffers_total);
            counters.lose_buffer(960);
        }
        // Each lost buffer is one whole frame, which the reader counts in the slot it touches.
        counters.capture_frames_lost_total.fetch_add(buffers);
    }

    // Makes a fresh scripted backend for each capture, numbered in preparation order.
    class Backend final : public capture::capture_owner::CallbackCaptureBackend {
    public:
        Backend(std::shared_ptr<Scripts> scripts, std::string name) : scripts_(std::move(scripts)), name_(std::move(name)) {}
        util::Result<std::unique_ptr<capture::capture_owner::PreparedCaptureBackend>, capture::authorization::CaptureError>
        prepare(capture::selection::CaptureMode mode) const override {
            // Taken before the push below. If the microphone is prepared first and an application
            // second, they get indexes 0 and 1 and source ids 100 and 101.
            const std::size_t index = scripts_->opened.size();
            auto script = std::make_shared<capture::test::FakeCaptureScript>();
            script->source_id = 100 + index;
            // The errors are copied into the fresh script, and the fake capture raises them itself
            // at the matching step.
            if (auto e = scripts_->prepare_errors.find(index); e != scripts_->prepare_errors.end()) script->prepare_error = e->second;
            if (auto e = scripts_->open_errors.find(index); e != scripts_->open_errors.end()) script->open_error = e->second;
            if (auto e = scripts_->stop_errors.find(index); e != scripts_->stop_errors.end()) script->stop_error = e->second;
            // Pushed before the fake prepares, so a capture whose prepare fails still uses up its
            // number and the later indexes don't shift.
            scripts_->opened.push_back(script);
            // Gives lines such as "mic prepare 0", which show both the order and which backend was
            // asked.
            scripts_->log->add(fmt::format("{} prepare {}", name_, index));
            auto prepared = capture::test::FakeCaptureBackend(script).prepare(std::move(mode));
            if (!prepared) return prepared;
            // Looked up before `throw_on_stop`: a capture listed in both loses its buffers and
            // stops without throwing.
            if (auto lost = scripts_->buffers_lost_at_stop.find(index); lost != scripts_->buffers_lost_at_stop.end()) {
                return std::unique_ptr<capture::capture_owner::PreparedCaptureBackend>(
                    std::make_unique<LosingPrepared>(std::move(*prepared), script, lost->second));
            }
            if (!scripts_->throw_on_stop.contains(index)) return prepared;
            return std::unique_ptr<capture::capture_owner::PreparedCaptureBackend>(
                std::make_unique<ThrowingPrepared>(std::move(*prepared)));
        }

    private:
        std::shared_ptr<Scripts> scripts_;
        std::string name_;
    };

    std::shared_ptr<Scripts> scripts = std::make_shared<Scripts>();
    // Starts out holding no token, so captures prepare without cancelling until
    // `StartRig::cancel_on_capture` fills it.
    std::shared_ptr<std::optional<control::SessionStartCancellation>> cancel_on_prepare =
        std::make_shared<std::optional<control::SessionStartCancellation>>();
    // Both backends take the same two pointers. This member has to stay below them, because
    // members are initialised in the order they are declared.
    CaptureBackends backends{
        std::make_shared<CancellingCaptureBackend>(std::make_shared<Backend>(scripts, "mic"), cancel_on_prepare),
        std::make_shared<CancellingCaptureBackend>(std::make_shared<Backend>(scripts, "app"), cancel_on_prepare)};
};

// Builds a value for the error maps of `CaptureRig::Scripts`, with the text carried in the
// loopback variant whichever capture it is used for.
inline capture::authorization::CaptureError capture_failure(std::string text) {
    return capture::authorization::CaptureError{capture::authorization::CaptureError::LoopbackBackendError{std::move(text)}};
}

// Registries for a 48 kHz mono session with every endpoint kind served by the scripted drivers.
// A polled-audio endpoint (64 frames, 16 per batch, 4 leases) registered with `endpoints` under the
// ids sessions declare it by.
inline endpoint::polled_audio::PolledAudioEndpoint register_polled_audio(endpoint::EndpointDriverRegistry& endpoints) {
    auto polled = endpoint::polled_audio::PolledAudioEndpoint::create({64, 16, 4});
    // A refusal is a mistake in the fixture, not something under test, so it throws instead of
    // returning an error.
    if (!polled) throw std::logic_error("polled-audio endpoint refused its configuration");
    prepare::testing::Engine::check(endpoints.register_factory(
        std::string(draft::polled_audio_operator_id), graph::NodeTypeId(draft::polled_audio_node_type_id),
        polled->factory()));
    // The factory was taken above, before the endpoint moves out to the caller.
    return std::move(*polled);
}

struct StartRig {
    // Teaches the engine the held source and the two test endpoint types, then gives the endpoint
    // registry a factory for each endpoint kind. A new endpoint type needs both halves: a node
    // definition with a catalog entry to compile, and a registered factory to start.
    StartRig() {
        engine.register_source(held);
        Engine::check(engine.nodes.register_definition(std::make_shared<runtime::plan::EndpointBoundaryDefinition>(
            graph::NodeTypeId(audio_endpoint_type), 48000, std::nullopt)));
        engine.catalog.add(audio_endpoint_operator, audio_endpoint_type);
        // One mono PCM input named "audio" and no outputs. The mono input is what sets this
        // endpoint apart from the plain audio one when a stereo stem is sent to it.
        auto mono = graph::NodeDescriptor::create(graph::NodeTypeId(mono_endpoint_type), "Mono",
                                                  {fx::pcm("audio", graph::PortDirection::Input, fx::session_mono())},
                                                  {}, graph::ExecutionPartition::AsyncWorker,
                                                  graph::ExecutionSafety::ExternalService, true);
        Engine::check(engine.nodes.register_definition(
            std::make_shared<graph::testing::TestDefinition>(std::move(mono).value())));
        engine.catalog.add(mono_endpoint_operator, mono_endpoint_type);
        // All five kinds get the same factory object, so one script controls the drivers of each
        // of them.
        for (const auto& [op, type] :
             {std::pair{draft::polled_audio_operator_id, draft::polled_audio_node_type_id},
              std::pair{runtime::plan::multistem_recording_operator_id, runtime::plan::multistem_recording_node_type_id},
              std::pair{prepare::testing::text_endpoint_operator, prepare::testing::text_endpoint_type},
              std::pair{audio_endpoint_operator, audio_endpoint_type},
              std::pair{mono_endpoint_operator, mono_endpoint_type}}) {
            Engine::check(endpoints.register_factory(std::string(op), graph::NodeTypeId(type), factory));
        }
        // Ten seconds for the runtime to become ready, so that a loaded test machine doesn't turn
        // a start into a timeout.
        options.runtime_ready_timeout_ms = 10'000;
        held->probe->script = script;
    }

    using Engine = prepare::testing::Engine;

    // Compiles and prepares a session without starting it. Failures throw, since the tests are
    // about what happens after this point.
    [[nodiscard]] prepare::prepared::PreparedSession prepared(declaration::spec::SessionSpec spec) const {
        auto prepared = prepare::prepare_session_runtime(engine.compile(std::move(spec)), engine.nodes, Engine::format());
        if (!prepared) throw std::logic_error(prepared.error().to_string());
        return std::move(*prepared);
    }

    // With `traced`, every event also goes to a trace file that `finish_trace` reads back.
    util::Result<RunningSession, control::SessionStartFailure> start(declaration::spec::SessionSpec spec,
                                                                     bool traced = true) {
        // Stays empty for an untraced start and is passed on that way.
        std::optional<trace::SessionTraceRecorderHandle> handle;
        if (traced) {
            // Reads the session id while `spec` is still whole; it is moved away further down.
            auto started = trace::SessionTraceRecorder::start(scratch.path() / "session.trace",
                                                              spec.session_id.value(), 256);
            if (!started) throw std::logic_error(started.error().to_string());
            // The rig keeps the recorder and the start gets only a handle, so the trace outlives
            // the session and `finish_trace` can close it.
            recorder.emplace(std::move(*started));
            handle = recorder->handle();
        }
        auto session = prepared(std::move(spec));
        // The last chance to alter the prepared session before the start takes it over; skipped
        // when no function was set.
        if (amend_prepared) amend_prepared(session);
        // A start failure comes back as a value, because it is often what the test wants to look
        // at, unlike the set-up errors above, which throw.
        return start_prepared_session_cancellable_with_trace(std::move(session), captures.backends, endpoints,
                                                             engine.sources, options, token, std::move(handle),
                                                             threads);
    }

    // Finishes the trace file and validates it.
    util::Result<trace::SessionTraceValidation, std::string> finish_trace() {
        // Reached when nothing was started yet or the start was made with `traced` false.
        if (!recorder) return util::fail(std::string("no trace"));
        // The recorder must finish before the file is read back, or the trace would be read while
        // still being written. Each later step turns its own error into text, so the caller sees
        // the first one that failed.
        auto finished = recorder->finish();
        if (!finished) return util::fail(finished.error().to_string());
        auto read = trace::SessionTrace::read(recorder->path());
        if (!read) return util::fail(read.error().to_string());
        auto valid = read->validate();
        if (!valid) return util::fail(valid.error().to_string());
        return *valid;
    }

    // Reserves the pushed-PCM input of the source whose source id is `source_id`.
    extensions::audio_input::AudioInputWriter bind_pcm(std::uint64_t source_id, std::uint64_t capacity_frames = 8) {
        auto factory = std::dynamic_pointer_cast<extensions::audio_input::AudioInputFactory>(
            engine.sources.factory(extensions::audio_input::pcm_source_type_id));
        // A 48 kHz mono input, matching the rig's session options. `value()` is used throughout
        // this helper, so a refused configuration or reservation surfaces at once.
        auto config = extensions::audio_input::AudioInputConfig::create(48000, 1, capacity_frames, 960).value();
        return factory->bind(graph::SourceInstanceId(source_id), factory->reserve(config).value());
    }

    // Makes the start cancel itself when the driver of this first route is prepared or started, or
    // when a capture is prepared.
    void cancel_on_prepare(std::uint64_t route) {
        // Sets the route and the token together, as the drivers need both. Call it before `start`;
        // the value is compared with the first route of each batch.
        script->cancel_on_prepare = route;
        script->token = token;
    }
    void cancel_on_start(std::uint64_t route) {
        script->cancel_on_start = route;
        script->token = token;
    }
    // Writes through the pointer both capture backends share. It takes no index, so the first
    // capture prepared, microphone or application, cancels the start.
    void cancel_on_capture() { *captures.cancel_on_prepare = token; }

    Engine engine;
    std::shared_ptr<HeldSourceFactory> held = std::make_shared<HeldSourceFactory>();
    std::shared_ptr<EndpointScript> script = std::make_shared<EndpointScript>();
    // Built from `script`, so it has to be declared after it.
    std::shared_ptr<ScriptedEndpointFactory> factory = std::make_shared<ScriptedEndpointFactory>(script);
    endpoint::EndpointDriverRegistry endpoints;
    CaptureRig captures;
    SessionRuntimeOptions options = SessionRuntimeOptions::facade_defaults(48000, 1);
    // The token handed to `start`. The cancel helpers give copies of it to the scripts, and a test
    // can also cancel it directly.
    control::SessionStartCancellation token;
    // What the start brings its threads up with, and a change made to the prepared session before it.
    StartThreads threads;
    std::function<void(prepare::prepared::PreparedSession&)> amend_prepared;
    ::tindervox::test::ScratchDirectory scratch{"tdv-start"};
    // Declared after `scratch` and so destroyed before it: the recorder is gone before the
    // directory that holds its file.
    std::optional<trace::SessionTraceRecorder> recorder;
};

// Session declarations.
inline draft::EndpointHandle audio_endpoint(const draft::Session& session) {
    // Uses the same type and operator pair as the constructor of `StartRig`, so the session
    // compiles there and reaches the scripted drivers.
    return must(session.endpoint({graph::NodeTypeId(audio_endpoint_type), std::string(audio_endpoint_operator), {},
                                  std::nullopt}));
}
inline draft::EndpointHandle mono_endpoint(const draft::Session& session) {
    return must(session.endpoint({graph::NodeTypeId(mono_endpoint_type), std::string(mono_endpoint_operator), {},
                                  std::nullopt}));
}
// Declares a microphone stem, which `CaptureRig` serves with a scripted capture in place of a
// device.
inline draft::StemHandle microphone(const draft::Session& session) {
    return must(session.capture(declaration::selector::Microphone{}));
}
// The bundle id needs no installed application behind it, since the capture is scripted.
inline draft::StemHandle application(const draft::Session& session, std::string bundle) {
    return must(session.capture(declaration::selector::ApplicationBundleId{std::move(bundle)}));
}

// Polls `done` every millisecond for up to ten seconds.
inline bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the clock, so it runs at least once, and one that comes true
    // during the last sleep still counts as a success.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Every event the receiver holds now.
inline std::vector<ev::SessionEvent> drain(ev::SessionEventReceiver& receiver) {
    // Takes events out of the receiver without waiting. A second call returns only what was
    // published since, so a test that needs the whole sequence must keep the first result.
    std::vector<ev::SessionEvent> out;
    while (auto event = receiver.try_recv()) out.push_back(std::move(*event));
    return out;
}

// A one-line form of an event: "lifecycle starting", "rollback-failure stop_opened_capture", ...
inline std::string brief(const ev::SessionEvent& event) {
    // Has one form for each kind of payload. The visit must cover them all, so a new kind of event
    // won't compile here until it is given its own text.
    return std::visit(graph::detail::Overloaded{
                          [](ev::SessionLifecycleState s) { return fmt::format("lifecycle {}", graph::to_text(s)); },
                          [](const ev::SessionSourceFailure&) { return std::string("source-failure"); },
                          [](const ev::SessionEndpointFailure& f) {
                              return fmt::format("endpoint-failure {}", f.route_id.value());
                          },
                          [](const ev::SessionRollbackFailure& f) {
                              return fmt::format("rollback-failure {}", f.failure.operation);
                          },
                          [](const ev::SessionFinalizationFailure& f) {
                              return fmt::format("finalization-failure {}", f.failure.operation);
                          },
                          [](const ev::SessionTerminalOutcome& t) {
                              // Reduces the outcome to one word, "terminal failed" or "terminal
                              // clean"; the failures behind it have to be read from the event
                              // itself.
                              return fmt::format("terminal {}", t.failed() ? "failed" : "clean");
                          },
                      },
                      event.payload);
}

// Keeps the order of the events, so a test can compare a whole start or stop with a list of short
// strings.
inline std::vector<std::string> briefs(const std::vector<ev::SessionEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(brief(event));
    return out;
}

inline std::vector<std::string> rollback_operations(std::span<const ev::SessionRollbackFailure> failures) {
    std::vector<std::string> out;
    for (const auto& f : failures) {
        // Puts the operation first and the component after it, which tells apart failures of the
        // same operation on different components.
        out.push_back(fmt::format("{} {}", f.failure.operation, ev::debug_form(f.failure.component)));
    }
    return out;
}

}  // namespace tindervox::session::lifecycle::running::testing
