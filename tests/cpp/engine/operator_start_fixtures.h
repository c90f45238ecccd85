// Operators that really run, for start and stop tests: a gain on PCM audio (with a text meter), a
// level meter from PCM to text, a two-input level meter, two text taggers, a splitter with two text
// outputs and a slow text operator, each registered on the start rig's engine and scripted through
// a shared script (prepare that never completes or fails, a blocking create, a failing or blocking
// close, reordered outputs), which also records the port and first sample of every audio input.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/model/contract/operator/async_operator.h"
#include "engine/model/frame/audio_buffer_pool.h"
#include "tests/cpp/engine/start_fixtures.h"

namespace tindervox::session::lifecycle::running::testing {

namespace go = graph::operators;

// These ids end up in the call log: the create, prepare and close lines end with them, so tests
// build their expected lines from the constants. Each registered type also keeps its own script,
// reached through the rig.
inline constexpr std::string_view run_gain_operator = "io.test.op.run.gain.v1";
inline constexpr std::string_view run_level_operator = "io.test.op.run.level.v1";
// PCM inputs "left" and "right", text output "text".
inline constexpr std::string_view run_mix2_operator = "io.test.op.run.mix2.v1";
// The tagger and the echo operator have the same ports, "text" in and "tagged" out, and the same
// behaviour. They differ by id, so a test can chain them and still tell whose line is in the log.
inline constexpr std::string_view run_tag_operator = "io.test.op.run.tag.v1";
inline constexpr std::string_view run_echo_operator = "io.test.op.run.echo.v1";
// Its two text outputs make a reversed port order visible; with a single output the reversed
// manifest would list the same ports.
inline constexpr std::string_view run_split_operator = "io.test.op.run.split.v1";
// Text in, text out, with a process timeout of 2000 ms.
inline constexpr std::string_view run_slow_operator = "io.test.op.run.slow.v1";
// Text in, text out, with a process timeout of 100 ms.
inline constexpr std::string_view run_quick_operator = "io.test.op.run.quick.v1";

// Halving a float is exact for ordinary sample values: 0.25 becomes 0.125, so a test can compute
// the expected sample with the same product.
inline constexpr float kGain = 0.5f;

// What the operators of one type do beyond their plain work; shared by the factory and its nodes.
struct OperatorScript {
    // Wins over `fail_prepare`, since prepare() tests it first. Like the other plain fields it has
    // no lock, so set it before the session starts; `hold_process` is atomic and may change while
    // operators run.
    bool prepare_never_completes = false;
    // Empty means that prepare succeeds; otherwise the string becomes the message of the prepare
    // error, and tests find it at the end of the start's error text.
    std::optional<std::string> fail_prepare;
    // Empty means that close succeeds. It combines with `block_close`: the node sleeps first and
    // then returns this failure.
    std::optional<std::string> fail_close;
    // Zero, the default, skips the sleep. A value above the start's wait for the host makes that
    // wait run out.
    std::chrono::milliseconds block_create{0};
    // Zero skips the sleep. To make a stop give up, the value has to exceed the stop's waits for
    // the host thread.
    std::chrono::milliseconds block_close{0};
    // The resolved manifest lists the outputs in reverse order.
    bool reverse_resolved_outputs = false;
    // While set, each process call holds the host thread, so that the operator's inputs back up.
    std::atomic<bool> hold_process{false};
    // How long each process call holds the host thread: an operator slower than real time.
    std::chrono::milliseconds process_delay{0};

    // Each audio input as the operators of this type were given it: port name and first sample.
    void record_audio(std::string port, float first_sample) {
        // The operator's thread appends while a test thread may read, so both sides take this
        // lock.
        const std::lock_guard lock(audio_mutex_);
        audio_inputs_.emplace_back(std::move(port), first_sample);
    }
    // Returns a copy made under the lock, so the caller can count and compare while operators
    // still add entries.
    [[nodiscard]] std::vector<std::pair<std::string, float>> audio_inputs() const {
        const std::lock_guard lock(audio_mutex_);
        return audio_inputs_;
    }

private:
    // Mutable because the const reader locks it too.
    mutable std::mutex audio_mutex_;
    // In order of arrival, with the ports of one operator mixed: left and right frames interleave
    // as they were processed.
    std::vector<std::pair<std::string, float>> audio_inputs_;
};

// Waits until the executor drops it.
template <class T>
asio::awaitable<T> never_completes() {
    // The latest time the clock can express does not arrive in practice. The wait suspends the
    // coroutine instead of sleeping, so the host thread stays free to run the timeout that gives
    // up on it.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
    // Running off the end of a coroutine that must return a T is undefined behaviour, so the path
    // that should not be reached throws.
    throw std::logic_error("a call that never completes completed");
}

// One node class serves all the operator types. What it emits follows from the payload it gets and
// from the outputs its manifest declares, so a new test operator usually needs just another set of
// ports.
class RunnableNode final : public go::AsyncNode {
public:
    // The node shares the script and the log with its factory, so changes a test makes through the
    // factory reach nodes that exist already. The pool is the node's own.
    RunnableNode(go::AsyncOperatorManifest manifest, std::shared_ptr<OperatorScript> script,
                 std::shared_ptr<CallLog> log)
        : manifest_(std::move(manifest)), script_(std::move(script)), log_(std::move(log)),
          pool_(frame::AudioBufferPool::create(64, 960)) {}

    // Chooses between three results: a call that stays pending, a failure with the scripted
    // message, or immediate success.
    go::AsyncCall<go::OperatorStatus> prepare(go::AsyncOperatorPrepareContext) override {
        // Logged before the outcome is chosen, so a prepare that hangs or fails leaves its line as
        // well.
        log_->add(fmt::format("prepare {}", manifest_.operator_id()));
        if (script_->prepare_never_completes) {
            return go::AsyncCall<go::OperatorStatus>::pending(never_completes<go::OperatorStatus>());
        }
        if (script_->fail_prepare) {
            return go::AsyncCall<go::OperatorStatus>::ready(
                util::fail(graph::NodeError::prepare_failed(*script_->fail_prepare)));
        }
        return go::AsyncCall<go::OperatorStatus>::ready({});
    }
    // Notes which port an audio frame came in on, then hands over to process(), which has no port
    // argument. For text the port name is dropped.
    go::AsyncCall<go::OperatorEmissions> process_port(std::string port_name, graph::SignalEnvelope envelope) override {
        if (const auto* audio = envelope.payload.as_audio()) {
            // front() needs a frame with at least one sample. One sample is enough for the tests,
            // which fill a whole frame with one value.
            script_->record_audio(std::move(port_name), audio->frame().samples().front());
        }
        // Delegating keeps the hold, the delay and the outputs the same for both entry points.
        return process(std::move(envelope));
    }
    // Waits out the hold, then the delay, then builds the outputs, so a held call that is released
    // still takes its scripted time.
    go::AsyncCall<go::OperatorEmissions> process(graph::SignalEnvelope envelope) override {
        while (script_->hold_process.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A plain sleep, not an awaited timer: while it lasts, the thread can run nothing else.
        if (script_->process_delay.count() > 0) std::this_thread::sleep_for(script_->process_delay);
        // Collects what this one call emits. For the gain that is two envelopes per frame, the
        // audio and then the text.
        std::vector<graph::SignalEnvelope> out;
        if (const auto* audio = envelope.payload.as_audio()) {
            const auto outputs = manifest_.descriptor().outputs();
            // Looks at the first output alone, so an operator that emits audio must declare its
            // audio port first.
            if (outputs.front().signal().signal_class.is_audio()) out.push_back(gained(envelope, *audio));
            // Every frame is also reported on the text output, where there is one.
            const auto is_text = [](const graph::PortSpec& port) {
                return port.signal().signal_class.kind() == graph::SignalClassKind::Text;
            };
            // One text per frame however many text outputs there are, so a test can compare the
            // number of texts with the number of frames: 10 frames through the gain give 10 texts.
            if (std::ranges::any_of(outputs, is_text)) {
                // A fixed word, not a measurement: the samples have no influence on it.
                out.push_back(text_from(envelope, "level"));
            }
        } else if (const std::string* text = envelope.payload.as_text()) {
            // The id is put in front, so the text shows its path: "hi" through the tagger and then
            // the echo operator reads "io.test.op.run.echo.v1:io.test.op.run.tag.v1:hi".
            out.push_back(text_from(envelope, fmt::format("{}:{}", manifest_.operator_id(), *text)));
        }
        // A payload that is neither audio nor text leaves the list empty, and the call still
        // succeeds.
        return go::AsyncCall<go::OperatorEmissions>::ready(std::move(out));
    }
    // Logs, then blocks, then fails, so one script can ask for a close that is both slow and
    // failing.
    go::AsyncCall<go::OperatorStatus> close() override {
        log_->add(fmt::format("close {}", manifest_.operator_id()));
        // Holds the host thread, as a synchronous operator that overruns does.
        if (script_->block_close.count() > 0) std::this_thread::sleep_for(script_->block_close);
        if (script_->fail_close) {
            return go::AsyncCall<go::OperatorStatus>::ready(
                util::fail(graph::NodeError::process_failed(*script_->fail_close)));
        }
        return go::AsyncCall<go::OperatorStatus>::ready({});
    }

private:
    // Records that an output was made from this input by this operator, using the id, revision and
    // generation of the manifest. The lineage is dereferenced without a check, so the input must
    // carry one.
    graph::SignalDerivation derivation_of(const graph::SignalEnvelope& input) const {
        return graph::SignalDerivation::try_new(*input.lineage, input.timing, manifest_.operator_id(),
                                                manifest_.revision(), manifest_.implementation_generation(),
                                                std::nullopt)
            .value();
    }

    // The output keeps the lineage and timing of its input and adds the derivation, which ties the
    // text to the frame or text it came from.
    graph::SignalEnvelope text_from(const graph::SignalEnvelope& input, std::string text) const {
        graph::SignalEnvelope out{graph::SignalSpec{graph::SignalClass::text(graph::TextFormat::Utf8)},
                                  graph::SignalPayload::text(std::move(text)), input.lineage, input.timing,
                                  std::nullopt};
        return std::move(out).with_derivation(derivation_of(input));
    }

    // The same frame with every sample times the gain, in a slot of the node's own pool.
    graph::SignalEnvelope gained(const graph::SignalEnvelope& input, const frame::SharedLineagedAudioFrame& audio) {
        const auto& source = audio.frame();
        // The input frame is a shared one that other branches may hold, so the gain works on a
        // copy and leaves the original samples alone.
        std::vector<float> samples(source.samples().begin(), source.samples().end());
        for (float& sample : samples) sample *= kGain;
        // A missing slot, or samples that do not fit it, ends the call with an exception, so a
        // frame is not lost without a trace.
        auto slot = pool_->acquire();
        if (!slot || !slot->try_copy_from_slice(samples)) throw std::logic_error("gain pool exhausted");
        // Sequence number, timestamp, rate and ids are copied from the source, so the gained frame
        // keeps its place in the stream. The slot moves into the frame.
        auto frame = frame::AudioFrame::try_new({.stream_id = source.stream_id(),
                                                 .source_id = source.source_id(),
                                                 .sequence_number = source.sequence_number(),
                                                 .timestamp_ns = source.timestamp_ns(),
                                                 .sample_rate_hz = source.sample_rate_hz(),
                                                 .channels = source.channels()},
                                                std::move(*slot));
        // Carries on the lineage of the source audio; freezing then gives the shared form that the
        // signal payload takes.
        auto lineaged = frame::LineagedAudioFrame::try_new(std::move(frame).value(), audio.lineage(), std::nullopt);
        auto shared = std::move(lineaged).value().freeze();
        graph::SignalEnvelope out{graph::SignalSpec{graph::SignalClass::pcm_audio()},
                                  graph::SignalPayload::audio(std::move(*shared)), input.lineage, input.timing,
                                  std::nullopt};
        return std::move(out).with_derivation(derivation_of(input));
    }

    go::AsyncOperatorManifest manifest_;
    std::shared_ptr<OperatorScript> script_;
    std::shared_ptr<CallLog> log_;
    // 64 slots of 960 samples, the size of the mono frames the tests push. A slot travels with the
    // emitted frame, so slow consumers draw on this number.
    std::shared_ptr<frame::AudioBufferPool> pool_;
};

// Holds the manifest, the script and the log of one operator type and gives them to the nodes it
// creates. The manifest it shows at registration and the one it resolves can be made to differ by
// script.
class RunnableOperatorFactory final : public go::AsyncOperatorFactory {
public:
    RunnableOperatorFactory(std::string_view operator_id, std::string_view type, std::vector<graph::PortSpec> inputs,
                            std::vector<graph::PortSpec> outputs, std::uint32_t process_timeout_ms,
                            std::shared_ptr<CallLog> log)
        : manifest_(make_manifest(operator_id, type, std::move(inputs), std::move(outputs), process_timeout_ms)),
          log_(std::move(log)) {}

    // Keeps the declared port order even when the script reverses the resolved one; that
    // difference is what the start's port order check is tested with.
    const go::AsyncOperatorManifest& manifest() const override { return manifest_; }
    util::Result<void, graph::ConfigError> validate_config(const graph::NodeConfig&) const override { return {}; }
    util::Result<go::AsyncOperatorManifest, graph::ConfigError> resolve_manifest(
        const graph::NodeConfig&) const override {
        // Read on each call, so a test can set the flag after the rig has registered the factory.
        if (!script->reverse_resolved_outputs) return manifest_;
        // Works on the manifest's fields and replaces just the descriptor; id, routes, queue size
        // and timeout stay as declared.
        auto fields = manifest_.fields();
        std::vector<graph::PortSpec> inputs(fields.descriptor.inputs().begin(), fields.descriptor.inputs().end());
        // Reverse iterators do the reordering: "first", "second" comes out as "second", "first".
        // The inputs keep their order.
        std::vector<graph::PortSpec> outputs(fields.descriptor.outputs().rbegin(), fields.descriptor.outputs().rend());
        fields.descriptor = graph::NodeDescriptor::create(fields.descriptor.type_id(), "Reordered", std::move(inputs),
                                                          std::move(outputs), graph::ExecutionPartition::AsyncWorker,
                                                          graph::ExecutionSafety::AllocationAllowed, true)
                                .value();
        return go::AsyncOperatorManifest::create(std::move(fields)).value();
    }
    // The node gets the declared manifest, not the resolved one, so its own view of the outputs is
    // not affected by the reversal.
    util::Result<std::unique_ptr<go::AsyncNode>, graph::NodeError> create(const graph::NodeConfig&) const override {
        // Logged before the block, so the log shows that create was entered even if the start has
        // stopped waiting.
        log_->add(fmt::format("create {}", manifest_.operator_id()));
        // Holds the host thread: a create that cannot be interrupted.
        if (script->block_create.count() > 0) std::this_thread::sleep_for(script->block_create);
        return std::unique_ptr<go::AsyncNode>(std::make_unique<RunnableNode>(manifest_, script, log_));
    }

    // Public, so that tests can script an operator through the rig, as in `rig.tag->script`. Each
    // factory has its own, so scripting one type leaves the others plain.
    std::shared_ptr<OperatorScript> script = std::make_shared<OperatorScript>();

private:
    // A typed branch into the operator needs a payload limit.
    static graph::RouteSettings input_route() {
        graph::RouteSettings route = fx::operator_input_route();
        route.max_payload_bytes = 65536;
        return route;
    }

    // Static because the constructor calls it in its initializer list, before `manifest_` exists.
    static go::AsyncOperatorManifest make_manifest(std::string_view operator_id, std::string_view type,
                                                   std::vector<graph::PortSpec> inputs,
                                                   std::vector<graph::PortSpec> outputs,
                                                   std::uint32_t process_timeout_ms) {
        auto descriptor = graph::NodeDescriptor::create(graph::NodeTypeId(type), "Runnable operator", std::move(inputs),
                                                        std::move(outputs), graph::ExecutionPartition::AsyncWorker,
                                                        graph::ExecutionSafety::AllocationAllowed, true);
        // Revision and generation are the values that derivation_of() puts into each output. The
        // closing value() makes a bad set of ports or limits show up while the rig is built, not
        // later in a start.
        return go::AsyncOperatorManifest::create({
                                                     .operator_id = std::string(operator_id),
                                                     .revision = 1,
                                                     .implementation_generation = 1,
                                                     .descriptor = std::move(descriptor).value(),
                                                     .input_route = input_route(),
                                                     .output_route = fx::operator_output_route(),
                                                     .queue_capacity_signals = 8,
                                                     .process_timeout_ms = process_timeout_ms,
                                                     .role_policy = {},
                                                 })
            .value();
    }

    go::AsyncOperatorManifest manifest_;
    std::shared_ptr<CallLog> log_;
};

// The start rig with the runnable operators registered; their calls go to `operator_log`.
struct OperatorRig : StartRig {
    // The members' default initializers have run before this body, so add() can already pass on
    // `operator_log`, and the base rig's engine exists.
    OperatorRig() {
        using graph::PortDirection;
        const auto mono = fx::session_mono();
        // "out" must stay in front of "meter": process() checks the first output for audio.
        gain = add(run_gain_operator, "operator.test.run.gain", {fx::pcm("in", PortDirection::Input, mono)},
                   {fx::pcm("out", PortDirection::Output, mono), fx::text("meter", PortDirection::Output)});
        level = add(run_level_operator, "operator.test.run.level", {fx::pcm("audio", PortDirection::Input, mono)},
                    {fx::text("text", PortDirection::Output)});
        // Two inputs of the same type, so the port name is all that tells their frames apart.
        mix2 = add(run_mix2_operator, "operator.test.run.mix2",
                   {fx::pcm("left", PortDirection::Input, mono), fx::pcm("right", PortDirection::Input, mono)},
                   {fx::text("text", PortDirection::Output)});
        tag = add(run_tag_operator, "operator.test.run.tag", {fx::text("text", PortDirection::Input)},
                  {fx::text("tagged", PortDirection::Output)});
        echo = add(run_echo_operator, "operator.test.run.echo", {fx::text("text", PortDirection::Input)},
                   {fx::text("tagged", PortDirection::Output)});
        split = add(run_split_operator, "operator.test.run.split", {fx::text("text", PortDirection::Input)},
                    {fx::text("first", PortDirection::Output), fx::text("second", PortDirection::Output)});
        // The long timeout leaves room to tell a prepare that times out by itself (2000 ms) from a
        // host that does not return (2250 ms).
        slow = add(run_slow_operator, "operator.test.run.slow", {fx::text("text", PortDirection::Input)},
                   {fx::text("tagged", PortDirection::Output)}, 2000);
        // The short timeout keeps the stop's waits short: 350 ms in the test that holds the
        // thread.
        quick = add(run_quick_operator, "operator.test.run.quick", {fx::text("text", PortDirection::Input)},
                    {fx::text("tagged", PortDirection::Output)}, 100);
    }

    // Registers the factory and returns it by its concrete type, because the tests need its
    // script. The default timeout of 1000 ms applies to the operators that no timeout test uses.
    std::shared_ptr<RunnableOperatorFactory> add(std::string_view id, std::string_view type,
                                                 std::vector<graph::PortSpec> inputs,
                                                 std::vector<graph::PortSpec> outputs,
                                                 std::uint32_t process_timeout_ms = 1000) {
        auto factory = std::make_shared<RunnableOperatorFactory>(id, type, std::move(inputs), std::move(outputs),
                                                                 process_timeout_ms, operator_log);
        // The engine and the rig hold the same factory, so a script set through the rig is the one
        // the session's nodes read.
        Engine::check(engine.nodes.register_async(factory));
        return factory;
    }

    // The endpoints' log, so that operator and endpoint calls share one timeline.
    std::shared_ptr<CallLog> operator_log = std::shared_ptr<CallLog>(script, &script->log);
    // Filled by the constructor and null before it.
    std::shared_ptr<RunnableOperatorFactory> gain, level, mix2, tag, echo, split, slow, quick;
};

// Adds an instance to a session draft, whereas OperatorRig::add() registers a type with the
// engine. The id must be one the rig has registered for the session to compile.
inline draft::OperatorInstanceHandle operator_of(const draft::Session& session, std::string_view id) {
    return prepare::testing::add(session, id);
}

}  // namespace tindervox::session::lifecycle::running::testing
