// A runtime worker rig: scripted captures behind real capture owners, one test plan source node
// per capture feeding its own endpoint edge, the session event queue and the worker's channels,
// and helpers to feed frames and runtime events and to wait for what the worker did.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "capture/capture_test_support.h"
#include "engine/capture/owner/capture_owner.h"
#include "engine/session_engine/events/event_queue.h"
#include "engine/session_engine/runtime_worker/runtime_worker.h"
#include "runtime/plan_exec_fixtures.h"

namespace tindervox::session::lifecycle::test {

using capture::capture_owner::CaptureOwner;
using capture::test::FakeCaptureBackend;
using capture::test::FakeCaptureScript;
using namespace running;

// Builds everything a runtime worker needs, keeps the test's ends of it, and then moves the
// worker's ends into a real thread. Frames go from a test's vector through the pool into a
// scripted capture's delivery, then through the worker, the plan's rings and nodes, to the edges
// the rig reads. Construct the rig first, call start() once, then use replace(), detach() and
// finally stop_and_join(). The pushes need only an opened capture, so frames can be queued before
// start(). The waits all run on the test's thread with a ten second limit, so a stuck worker shows
// up as a failure instead of a hang.
constexpr std::uint64_t kSessionId = 31;
// 960 mono samples at the 48000 Hz used in frame_info() last 20 ms, which is the 20,000,000 ns of
// kFrameNs, so these values must change together.
constexpr std::uint32_t kSamples = 960;
constexpr std::uint64_t kFrameNs = 20'000'000;

// Polls `done` every millisecond for up to ten seconds.
inline bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        // The deadline is looked at only after `done` has returned false, so the predicate runs at
        // least once and a late success still counts. It can run many times, so its side effects
        // must add up correctly across calls.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::vector<float> sine(float amplitude) {
    std::vector<float> samples(kSamples);
    // The step is 2*pi/96, a 500 Hz tone at 48 kHz, so 960 samples hold ten whole periods and
    // consecutive frames join without a jump. Sample 0 is exactly zero at any amplitude, and an
    // amplitude of 0 gives a frame of exact zeros.
    for (std::uint32_t i = 0; i < kSamples; ++i) samples[i] = amplitude * std::sin(0.0654498f * static_cast<float>(i));
    return samples;
}

inline frame::AudioFrameInfo frame_info(std::uint64_t source_id, std::uint64_t sequence) {
    // Timestamps follow from the sequence number alone: sequence 3 starts at 1000 + 3 * 20,000,000
    // = 60,001,000 ns. Consecutive numbers therefore describe frames that touch, and skipping a
    // number leaves a gap of one frame.
    return {.stream_id = 0,
            .source_id = source_id,
            .sequence_number = sequence,
            .timestamp_ns = 1000 + sequence * kFrameNs,
            .sample_rate_hz = 48000,
            .channels = 1};
}

// A scripted capture: the test is its reader and sends through the delivery it was opened with.
struct ScriptedCapture {
    // Must stay above `backend`, because members are initialized in declaration order and the
    // backend's initializer reads this pointer.
    std::shared_ptr<FakeCaptureScript> script = std::make_shared<FakeCaptureScript>();
    FakeCaptureBackend backend{script};

    // Opens a capture of `source_id` for the stem with the given first continuity.
    CaptureOwner open(std::uint64_t stem, std::uint64_t source_id, std::uint32_t generation = 1,
                      std::uint64_t epoch = 0, std::uint64_t frame_capacity = 16) {
        script->source_id = source_id;
        script->native_format = capture::capture_owner::CaptureNativeFormat{48000, 1, platform::SampleFormat::f32};
        auto prepared = capture::capture_owner::prepare_capture_with_start_gate(
            backend, {capture::selection::CaptureMode::SystemMix{}, kSessionId, stem, frame_capacity, 4,
                      capture::timeline::CaptureTimeline::initialize_monotonic_timestamp_domain()},
            capture::frame_stream::CaptureDeliveryStartGate::already_open());
        // Throws instead of asserting, because the fatal gtest macros only work in functions that
        // return void.
        if (!prepared) throw std::logic_error(prepared.error().to_string());
        auto opened = std::move(*prepared).open_with_continuity(generation, epoch);
        if (!opened) throw std::logic_error(opened.error().to_string());
        return std::move(*opened);
    }

    // Call this only after open(). A failed ASSERT here returns from this helper alone, so the
    // calling test carries on unless it checks for fatal failures itself.
    void push(frame::AudioBufferPool& pool, std::uint64_t source_id, std::uint64_t sequence,
              const std::vector<float>& samples) {
        auto made = capture::test::make_frame(pool, frame_info(source_id, sequence), samples);
        ASSERT_TRUE(made.has_value()) << "pool exhausted";
        ASSERT_EQ(script->delivery->frames.try_send(std::move(*made)),
                  capture::frame_stream::CapturedFrameSendResult::Sent);
    }

    void push_event(capture::events::SourceRuntimeEvent event) {
        ASSERT_EQ(script->delivery->events.try_send(std::move(event)),
                  capture::events::SourceRuntimeEventSendResult::Sent);
    }
};

// Only the generation varies. The source identity is a fixed microphone whatever the rig's specs
// say, so the generation is what ties the event to one opening of a capture.
inline capture::events::SourceRuntimeEvent device_lost(std::uint32_t generation) {
    return {.kind = capture::events::source_runtime_event_capture_failed,
            .source_generation = generation,
            .code = std::string("device-lost"),
            .operation = capture::events::microphone_stream_callback_operation,
            .source = {"mic:built-in", capture::identity::SourceKind::InputDevice, capture::identity::Platform::Macos}};
}

// Give each source in a rig its own stem, since the replace and detach commands name their target
// by stem only.
struct SourceSpec {
    std::uint64_t stem = 1;
    declaration::selector::Source selector = declaration::selector::Microphone{};
    std::uint64_t source_id = 7;
    std::uint32_t generation = 1;
    std::uint64_t epoch = 0;
};

// Source i is plan node i+1, feeding endpoint 11+i through edge i.
class WorkerRig {
public:
    struct Options {
        std::uint32_t ring_capacity = 8;
        std::uint64_t work_budget = 64;
        std::uint64_t idle_ms = 1;
        runtime::plan::testing::Behaviour behaviour = runtime::plan::testing::Behaviour::PassThrough;
        std::uint64_t trigger = 0;
    };

    // A separate overload, because common compilers reject `Options{}` as a default argument here:
    // the nested struct's member initializers are not usable until the enclosing class is
    // complete.
    explicit WorkerRig(std::vector<SourceSpec> specs) : WorkerRig(std::move(specs), Options{}) {}
    WorkerRig(std::vector<SourceSpec> specs, Options options) : specs_(std::move(specs)), options_(options) {
        // Counts specs_, since the parameter of the constructor has already been moved from.
        const auto count = static_cast<std::uint32_t>(specs_.size());
        for (std::uint32_t i = 0; i < count; ++i) builder.node(i + 1, 0, 1, options.behaviour, options.trigger);
        for (std::uint32_t i = 0; i < count; ++i) {
            builder.endpoint(11 + i).edge(i + 1, 11 + i, graph::CopyPolicy::MoveExclusive, 64);
        }
        auto built = builder.build_or_throw();
        // Taken out before the executor is moved into the runner, in the order the edges were
        // added, so that edges[i] belongs to source i.
        edges = std::move(built.external_receivers);
        std::vector<runtime::plan::PlanSourceInput> inputs;
        for (std::uint32_t i = 0; i < count; ++i) {
            auto channel = runtime::plan::plan_source_channel(graph::NodeId(i + 1), options.ring_capacity, closed);
            senders.push_back(std::move(channel->first));
            inputs.push_back(std::move(channel->second));
            // The handle is fetched now because start() moves the sender away, while the handle
            // stays with the rig for tests to read.
            ring_observations.push_back(senders.back().observations());
        }
        runner.emplace(std::move(*runtime::plan::RealtimePlanRunner::create(std::move(built.executor),
                                                                            std::move(inputs), closed)));
        for (const SourceSpec& spec : specs_) {
            // Each capture sits behind a unique_ptr, so the backend passed by reference while
            // opening keeps its address when the vector grows.
            captures.push_back(std::make_unique<ScriptedCapture>());
            owners.push_back(captures.back()->open(spec.stem, spec.source_id, spec.generation, spec.epoch));
            activity.emplace_back(graph::StemId(spec.stem), 5);
            signal.emplace_back();
            capture_observation.emplace_back(owners.back()->observation_receipt());
        }
        auto [event_tx, event_rx] = events::session_event_channel(64, std::nullopt);
        event_sender.emplace(std::move(event_tx));
        event_receiver.emplace(std::move(event_rx));
        // One slot is enough, as replace() and detach() each wait for their reply before
        // returning.
        auto [control_tx, control_rx] = util::make_bounded_channel<SourceControlCommand>(1);
        control.emplace(std::move(control_tx));
        control_receiver.emplace(std::move(control_rx));
    }

    ~WorkerRig() {
        // Covers a test that leaves early through a failed assertion: the worker is stopped and
        // joined before the members are destroyed. After stop_and_join() the optional is empty and
        // nothing is left to do.
        if (thread) {
            stop->request(RuntimeStopMode::Discard);
            (void)thread->join();
        }
    }

    void push(std::size_t source, std::uint64_t sequence, const std::vector<float>& samples) {
        // `source` is an index into the specs, neither a stem nor a source id. It reaches the
        // capture opened at construction; one handed to replace() is not recorded here, so its
        // frames must be pushed through its own ScriptedCapture.
        captures[source]->push(*pool, specs_[source].source_id, sequence, samples);
    }

    // Hands everything to a new worker thread and waits for its ready reply.
    void start() {
        std::vector<RuntimeSource> sources;
        for (std::size_t i = 0; i < specs_.size(); ++i) {
            // Owners and senders are moved, which makes start() a single-use call. The three
            // telemetry handles are passed without a move, so the rig's own stay usable.
            sources.push_back(RuntimeSource{std::move(*owners[i]), specs_[i].selector, std::move(senders[i]),
                                            activity[i], signal[i], capture_observation[i],
                                            graph::StemId(specs_[i].stem)});
        }
        auto [start_tx, start_rx] = util::make_bounded_channel<RuntimeWorkerStart>(1);
        auto [ready_tx, ready_rx] = util::make_oneshot<RuntimeWorkerReady>();
        auto spawned = RuntimeWorkerThread::spawn(std::move(start_rx), std::move(ready_tx),
                                                  std::move(*control_receiver), stop);
        ASSERT_TRUE(spawned.has_value());
        // Stored before the start message goes out, so that if a later assertion fails the
        // destructor still finds a thread to stop and join.
        thread.emplace(std::move(*spawned));
        SessionRuntimeOptions runtime_options = SessionRuntimeOptions::facade_defaults(48000, 1);
        runtime_options.runtime_work_budget_frames = options_.work_budget;
        runtime_options.runtime_idle_poll_interval_ms = options_.idle_ms;
        // The event sender is passed without a move, so the rig keeps its own, whereas sources and
        // runner leave it here.
        ASSERT_TRUE(start_tx
                        .try_send(RuntimeWorkerStart{*event_sender, std::move(sources), std::move(*runner),
                                                     runtime_options, kSessionId})
                        .has_value());
        ASSERT_TRUE(ready_rx.recv_timeout(std::chrono::seconds(10)).has_value());
    }

    std::optional<RuntimeWorkerOutcome> stop_and_join(RuntimeStopMode mode) {
        // The request has to come before join(), which would otherwise wait for a worker nobody
        // told to stop.
        stop->request(mode);
        auto outcome = thread->join();
        // Emptied so that the destructor does not join a second time.
        thread.reset();
        return outcome;
    }

    template <class Reply>
    Reply await(util::OneShotReceiver<Reply>& reply) {
        auto got = reply.recv_timeout(std::chrono::seconds(10));
        if (!got) throw std::logic_error("no reply from the runtime worker");
        return std::move(*got);
    }

    ReplaceReply replace(std::uint64_t stem, CaptureOwner capture) {
        auto [tx, rx] = util::make_oneshot<ReplaceReply>();
        // The reply's sender travels inside the command and its receiver stays here, so the call
        // returns only once the worker has answered for this very command.
        if (!control->send(SourceControlCommand{
                SourceControlCommand::Replace{std::move(capture), graph::StemId(stem), std::move(tx)}})) {
            throw std::logic_error("control channel closed");
        }
        return await(rx);
    }
    DetachReply detach(std::uint64_t stem) {
        auto [tx, rx] = util::make_oneshot<DetachReply>();
        if (!control->send(SourceControlCommand{SourceControlCommand::Detach{graph::StemId(stem), std::move(tx)}})) {
            throw std::logic_error("control channel closed");
        }
        return await(rx);
    }

    // Every frame the edge of source `i` holds now, in order.
    std::vector<frame::FrameLineage> take_edge(std::size_t i) {
        // Reading drains the edge: a frame returned here is not there for the next call, and only
        // its lineage is kept.
        std::vector<frame::FrameLineage> out;
        while (auto receipt = edges[i].try_recv_receipt()) out.push_back(receipt->frame.lineage());
        return out;
    }

    // Waits until the edge of source `i` has delivered `count` frames in all (taken into `seen`).
    bool wait_for_edge(std::size_t i, std::size_t count, std::vector<frame::FrameLineage>& seen) {
        return wait_until([&] {
            for (auto& lineage : take_edge(i)) seen.push_back(lineage);
            // `count` is compared with the total in `seen`, including what earlier calls put
            // there. With 3 frames already seen, a count of 5 waits for 2 more. More than `count`
            // may arrive, as each poll takes all that is there.
            return seen.size() >= count;
        });
    }

    std::optional<events::SessionEvent> wait_for_event() {
        std::optional<events::SessionEvent> event;
        // The result can be ignored because an empty optional already tells the caller about the
        // timeout. Polling ends at the first event, so later ones stay queued.
        wait_until([&] {
            auto got = event_receiver->try_recv();
            if (got) event = std::move(*got);
            return event.has_value();
        });
        return event;
    }

    // Shared by the pushes of all sources. Being declared first it is released last, after the
    // captures, edges and thread.
    std::shared_ptr<frame::AudioBufferPool> pool = frame::AudioBufferPool::create(64, kSamples);
    runtime::plan::testing::PlanBuilder builder;
    runtime::plan::InputsClosedFlag closed = runtime::plan::make_inputs_closed_flag();
    std::vector<runtime::plan::PlanSourceSender> senders;
    std::vector<runtime::plan::PlanSourceObservationHandle> ring_observations;
    std::vector<runtime::plan::PlanEdgeReceiver> edges;
    // Optional because it is built in the constructor's body and moved out in start(); it still
    // reports a value afterwards, though a moved-from one.
    std::optional<runtime::plan::RealtimePlanRunner> runner;
    std::vector<std::unique_ptr<ScriptedCapture>> captures;
    std::vector<std::optional<CaptureOwner>> owners;
    std::vector<telemetry::SourceActivityObservationHandle> activity;
    std::vector<telemetry::SourceSignalObservationHandle> signal;
    std::vector<telemetry::SourceCaptureObservationHandle> capture_observation;
    std::optional<events::SessionEventSender> event_sender;
    std::optional<events::SessionEventReceiver> event_receiver;
    std::optional<util::Sender<SourceControlCommand>> control;
    std::optional<util::Receiver<SourceControlCommand>> control_receiver;
    SharedRuntimeStopFlag stop = std::make_shared<RuntimeStopFlag>();
    std::optional<RuntimeWorkerThread> thread;

private:
    std::vector<SourceSpec> specs_;
    Options options_;
};

}  // namespace tindervox::session::lifecycle::test
