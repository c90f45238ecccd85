// Python operators inside a session. A call copies the input before it takes the interpreter lock,
// holds the lock for the Python call and for copying the emissions out, and builds the output
// envelopes after letting go: every output of one input carries that input's lineage and timing and
// a derivation naming the operator; an output emitted at flush follows the operator's previous one.
#include "python/operator_authoring/driver.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "engine/model/contract/operator/call_cancellation.h"

#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/util/sample_time.h"
#include "engine/util/saturating.h"
#include "python/authoring_calls.h"
#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/types.h"
#include "python/binding/callback_error.h"
#include "python/binding/callback_scope.h"
#include "python/endpoint_authoring/node_configuration.h"
#include "python/errors.h"
#include "python/provider_registration.h"
#include "python/session.h"
#include "python/signals/owned_envelope.h"
#include "python/signals/signal_objects.h"
#include "python/source_authoring/driver.h"

namespace tindervox::python::operator_authoring {

namespace {

using authoring::call_method;
using authoring::MethodName;
using binding::CallbackError;
using binding::CallbackScope;
using binding::PyRef;
using ops::AsyncCall;
using ops::OperatorEmissions;
using ops::OperatorStatus;

// The first two are called on the factory object, the other five on the operator it creates. They
// are not const because call_for_status takes its name by non-const reference.
MethodName validate_config_name{"validate_config"};
MethodName create_name{"create"};
MethodName prepare_name{"prepare"};
MethodName process_name{"process"};
MethodName flush_name{"flush"};
MethodName cancel_name{"cancel"};
MethodName close_name{"close"};

// Limits only the starting pool size that pcm_output_of takes from the manifest's queue capacity;
// with_room_for may go past it at prepare. A queue capacity of 200 starts with 64 slots, and an
// output port of capacity 100 then asks for 202.
constexpr std::size_t max_pool_slots = 64;

// Used wherever a CallbackScope tests false; the caller then returns at once, before it touches a
// Python object.
std::string shutting_down() { return std::string(binding::python_shutting_down_text); }

// The text of the exception a failed call left.
std::string python_error_message() { return source_authoring::driver_error(CallbackError::capture()); }

// Flush reports through this too, so a failed flush also reaches the engine as process_failed.
OperatorEmissions process_failure(std::string text) {
    return util::fail(graph::NodeError::process_failed(std::move(text)));
}

// Copies every item of what `method` returned out as an emission; a failure is the exception's
// text. A result that cannot be iterated (a forgotten `return`) is named with the method. The lock
// is held.
util::Result<std::vector<PythonOperatorEmission>, std::string> collect(PyObject* result, std::string_view method) {
    PyRef iterator = PyRef::steal(PyObject_GetIter(result));
    if (!iterator) {
        // Whatever the failed call raised, even from the object's own __iter__, is captured and
        // discarded, because the message below says more by naming the method.
        static_cast<void>(CallbackError::capture());
        return util::fail(fmt::format("operator {} returned {}, not an iterable of _OperatorEmission (return [] to "
                                      "emit nothing)",
                                      method, result == Py_None ? std::string("None") : binding::type_name(result)));
    }
    std::vector<PythonOperatorEmission> emissions;
    // For a generator, the operator's own code runs inside this loop, so it may raise at any step.
    // A null item means either the end or an exception; the check after the loop tells them apart.
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        auto emission = operator_emission_in(item.get());
        // One bad item fails the whole call: the emissions gathered before it are dropped with the
        // vector.
        if (!emission) return util::fail(emission.error().text());
        // A copy that no longer depends on the Python item. Text and bytes are duplicated here,
        // while audio samples sit behind a shared pointer and are only shared.
        emissions.push_back(**emission);
    }
    // Without this check an iterator that raised halfway would pass for a short but complete list,
    // and the exception would stay pending for the next Python call.
    if (PyErr_Occurred() != nullptr) return util::fail(python_error_message());
    return emissions;
}

// Calls a method without arguments whose result is ignored.
OperatorStatus call_for_status(PyObject* target, MethodName& name) {
    // Declared before the result so that it is destroyed after it: the reference must be dropped
    // while the lock is still held. The other calls into Python keep the same order.
    CallbackScope scope;
    if (!scope) return util::fail(graph::NodeError::process_failed(shutting_down()));
    PyRef result = call_method(target, name);
    // Only a raised exception counts as failure; a method that returns False has succeeded.
    if (!result) return util::fail(graph::NodeError::process_failed(python_error_message()));
    return {};
}

}  // namespace

// ---- OperatorAudioOutput ----

PcmOutputDescription PcmOutputDescription::with_room_for(std::span<const graph::PortPrepareContext> outputs) const {
    // An emitted frame keeps its slot while a branch after the operator holds it, and the worker
    // waits for room in the operators and bridges after it rather than drop: a branch's whole queue,
    // the frame its consumer has in hand, and as many again for what one call emits.
    std::uint64_t slots = pool_slots;
    // Takes the largest need of any one port, not the sum, and never less than the present size
    // before the final cap. With 8 slots now and ports of capacity 4 and 16, the needs are 10 and
    // 34, so the result is 34.
    for (const graph::PortPrepareContext& output : outputs) {
        // Saturating, so that a huge capacity stays huge and meets the cap below instead of
        // wrapping round to a tiny pool.
        slots = std::max(slots, util::saturating_add(util::saturating_mul(output.capacity(), std::uint64_t{2}),
                                                     std::uint64_t{2}));
    }
    PcmOutputDescription sized = *this;
    sized.pool_slots = static_cast<std::size_t>(std::min<std::uint64_t>(slots, frame::POOL_MAX_SLOTS));
    return sized;
}

// A slot holds one whole frame across its channels: 480 samples in stereo need 960 floats. The
// narrowing cast relies on pcm_output_of having refused anything above 32 bits. The lease is taken
// from pool_, so pool_ has to be declared before pool_lease_ in the class.
OperatorAudioOutput::OperatorAudioOutput(const PcmOutputDescription& description)
    : description_(description),
      pool_(frame::AudioBufferPool::create(description.pool_slots,
                                           static_cast<std::uint32_t>(description.frame_samples * description.channels))),
      pool_lease_(pool_->lease()) {}

util::Result<graph::SignalPayload, std::string> OperatorAudioOutput::frame(std::span<const float> samples,
                                                                           const graph::SignalLineage& lineage,
                                                                           const graph::SignalTiming& timing) const {
    // The match must be exact: a short emission is not padded and a long one is not split into
    // several frames.
    if (samples.size() != samples_per_frame()) {
        return util::fail(
            fmt::format("operator audio emission has {} samples; expected {}", samples.size(), samples_per_frame()));
    }
    // Slots are finite and come back only when the frames holding them are let go. Failing to get
    // one fails the whole call in envelopes(), including the outputs already built for it.
    auto slot = pool_->acquire();
    if (!slot) return util::fail(std::string("operator audio emission buffer pool is full"));
    if (auto written = slot->try_copy_from_slice(samples); !written) return util::fail(written.error().to_string());
    // Python's session timestamp (the engine's optional observed one), else the source's, else the
    // engine's mandatory one.
    const std::uint64_t timestamp_ns =
        timing.observed_timestamp_ns().value_or(timing.source_timestamp_ns().value_or(timing.session_timestamp_ns()));
    // The samples must be in the slot by now, since the frame takes it over. The timestamp goes
    // into both the frame and the lineage below: with no observed time, a source time of 5000 and
    // a session time of 7000, both get 5000.
    auto audio = frame::AudioFrame::try_new({.stream_id = lineage.stream_id(),
                                             .source_id = lineage.source_id(),
                                             .sequence_number = lineage.sequence_number(),
                                             .timestamp_ns = timestamp_ns,
                                             .sample_rate_hz = description_.sample_rate_hz,
                                             .channels = description_.channels},
                                            std::move(*slot));
    if (!audio) return util::fail(audio.error().to_string());
    // The frame lineage repeats the signal lineage field by field, with the policy epoch as its
    // permission epoch. It has no way to say that a duration is unknown, so a missing one becomes
    // 0.
    auto lineaged = frame::LineagedAudioFrame::try_new(std::move(*audio),
                                                       frame::FrameLineage{
                                                           .session_id = lineage.session_id(),
                                                           .source_id = lineage.source_id(),
                                                           .stem_id = 0,
                                                           .sequence_number = lineage.sequence_number(),
                                                           .timestamp_ns = timestamp_ns,
                                                           .duration_ns = timing.duration_ns().value_or(0),
                                                           .discontinuity_epoch = lineage.discontinuity_epoch(),
                                                           .permission_epoch = lineage.policy_epoch(),
                                                           .clock_id = lineage.clock_id(),
                                                           .source_generation = lineage.source_generation(),
                                                       });
    if (!lineaged) return util::fail(std::string(to_string(lineaged.error())));
    auto shared = std::move(*lineaged).freeze();
    // A slot just taken from the pool has no other holder.
    if (!shared) return util::fail(std::string("operator audio emission buffer pool is full"));
    return graph::SignalPayload::audio(std::move(*shared));
}

// Counts samples per channel, so stereo does not double it: 480 samples at 48000 Hz last
// 10,000,000 ns for either layout. It needs the non-zero rate that pcm_output_of insists on.
std::uint64_t OperatorAudioOutput::frame_duration_ns() const noexcept {
    return util::time_of_samples(description_.frame_samples, description_.sample_rate_hz);
}

// ---- PythonOperatorFactory ----

util::Result<void, graph::ConfigError> PythonOperatorFactory::validate_config(const graph::NodeConfig& config) const {
    CallbackScope scope;
    if (!scope) return util::fail(graph::ConfigError::invalid_value("configuration", shutting_down()));
    auto dict = endpoint_authoring::node_configuration(config);
    if (!dict) return util::fail(graph::ConfigError::invalid_value("configuration", dict.error().text()));
    // Python rejects a configuration by raising; the return value is ignored, so returning False
    // accepts it.
    PyRef result = call_method(factory_.get(), validate_config_name, dict->get());
    if (!result) return util::fail(source_authoring::config_error(CallbackError::capture()));
    return {};
}

util::Result<std::unique_ptr<ops::AsyncNode>, graph::NodeError> PythonOperatorFactory::create(
    const graph::NodeConfig& config) const {
    CallbackScope scope;
    if (!scope) return util::fail(graph::NodeError::process_failed(shutting_down()));
    auto dict = endpoint_authoring::node_configuration(config);
    if (!dict) return util::fail(graph::NodeError::process_failed(dict.error().text()));
    PyRef op = call_method(factory_.get(), create_name, dict->get());
    if (!op) return util::fail(graph::NodeError::process_failed(python_error_message()));
    // The node outlives this scope, so the reference moves from the PyRef into a HeldRef without a
    // change of count. The node also gets the PCM description, from which it builds its own pool.
    return std::unique_ptr<ops::AsyncNode>(
        std::make_unique<PythonOperatorNode>(binding::HeldRef::steal(op.release()), manifest_, pcm_));
}

// ---- PythonOperatorNode ----

PythonOperatorNode::PythonOperatorNode(binding::HeldRef op, const ops::AsyncOperatorManifest& manifest,
                                       const std::optional<PcmOutputDescription>& pcm)
    : operator_(std::move(op)),
      operator_id_(manifest.operator_id()),
      revision_(manifest.revision()),
      generation_(manifest.implementation_generation()) {
    // Left empty when the manifest declares no PCM output, and envelopes() then refuses audio
    // emissions. This first pool has the manifest's size; prepare replaces it once the ports are
    // known.
    if (pcm) audio_.emplace(*pcm);
}

// Runs to the end on the calling thread, so the call it returns is already complete. Python sees
// the port contexts first, and the audio pool is resized only if its prepare did not raise.
AsyncCall<OperatorStatus> PythonOperatorNode::prepare(ops::AsyncOperatorPrepareContext context) {
    const auto failed = [](std::string text) {
        return AsyncCall<OperatorStatus>::ready(util::fail(graph::NodeError::prepare_failed(std::move(text))));
    };
    CallbackScope scope;
    if (!scope) return failed(shutting_down());
    // Stops at the first port that cannot be converted; the references already made are released
    // with the vector, still under the lock.
    const auto ports = [](std::span<const graph::PortPrepareContext> contexts) -> PyResult<std::vector<PyRef>> {
        std::vector<PyRef> out;
        out.reserve(contexts.size());
        for (const graph::PortPrepareContext& port : contexts) {
            auto made = python_port_context(port);
            if (!made) return std::unexpected(std::move(made.error()));
            out.push_back(std::move(*made));
        }
        return out;
    };
    auto inputs = ports(context.inputs());
    if (!inputs) return failed(inputs.error().text());
    auto outputs = ports(context.outputs());
    if (!outputs) return failed(outputs.error().text());
    auto python_context = python_prepare_context(std::move(*inputs), std::move(*outputs));
    if (!python_context) return failed(python_context.error().text());
    PyRef result = call_method(operator_.get(), prepare_name, python_context->get());
    if (!result) return failed(python_error_message());
    if (audio_) {
        // Has to be a separate copy: emplace destroys the old output, and its description with it,
        // before it builds the new one. A repeated prepare starts from the enlarged size, so the
        // pool can grow but not shrink.
        const PcmOutputDescription sized = audio_->description().with_room_for(context.outputs());
        audio_.emplace(sized);
    }
    return AsyncCall<OperatorStatus>::ready(OperatorStatus{});
}

AsyncCall<OperatorEmissions> PythonOperatorNode::process(graph::SignalEnvelope envelope) {
    // An input that arrives without a port name is passed to Python under the name "input".
    return process_port("input", std::move(envelope));
}

AsyncCall<OperatorEmissions> PythonOperatorNode::process_port(std::string port_name, graph::SignalEnvelope envelope) {
    // process_now takes both arguments by reference, which works because it finishes before this
    // function returns; work that outlived the call would need its own copies.
    return AsyncCall<OperatorEmissions>::ready(process_now(port_name, envelope));
}

OperatorEmissions PythonOperatorNode::process_now(const std::string& port_name, const graph::SignalEnvelope& envelope) {
    // Outputs copy their identity from the input's lineage, so an input without one is refused
    // before Python is called.
    if (!envelope.lineage) return process_failure("operator input has no lineage");
    // Recorded before the Python call, so a later flush derives from this input even if the call
    // fails, is declined or emits nothing.
    last_input_ = Upstream{*envelope.lineage, envelope.timing};
    signals::OwnedSignalEnvelope copy = signals::copy_envelope(envelope);

    // Lives outside the block so that the emissions survive the release of the lock and the
    // envelopes can be built without it.
    std::vector<PythonOperatorEmission> emissions;
    {
        CallbackScope scope;
        if (!scope) return process_failure(shutting_down());
        // The cancel may have come while the call waited for the interpreter: none begins after it.
        if (graph::operators::decline_if_cancelled()) return OperatorEmissions{};
        auto python_envelope = signals::python_signal_envelope(std::move(copy));
        if (!python_envelope) return process_failure(python_envelope.error().text());
        // The conversion expects UTF-8; a name that is not valid UTF-8 raises, and the input fails
        // without reaching the operator.
        PyRef name = PyRef::steal(PyUnicode_FromStringAndSize(port_name.data(), static_cast<Py_ssize_t>(port_name.size())));
        if (!name) return process_failure(python_error_message());
        PyRef result = call_method(operator_.get(), process_name, name.get(), python_envelope->get());
        if (!result) return process_failure(python_error_message());
        auto collected = collect(result.get(), "process");
        if (!collected) return process_failure(std::move(collected.error()));
        // After this the block ends: the result, the name and the Python envelope are released
        // first, and the scope lets go of the lock last.
        emissions = std::move(*collected);
    }
    return envelopes(std::move(emissions), *last_input_, Placement::WithInput);
}

AsyncCall<OperatorEmissions> PythonOperatorNode::flush() {
    const auto ready = [](OperatorEmissions result) { return AsyncCall<OperatorEmissions>::ready(std::move(result)); };
    std::vector<PythonOperatorEmission> emissions;
    {
        CallbackScope scope;
        if (!scope) return ready(process_failure(shutting_down()));
        PyRef result = call_method(operator_.get(), flush_name);
        if (!result) return ready(process_failure(python_error_message()));
        auto collected = collect(result.get(), "flush");
        if (!collected) return ready(process_failure(std::move(collected.error())));
        emissions = std::move(*collected);
    }
    // Tested before the missing input, so an operator that never received anything can still flush
    // successfully as long as it emits nothing.
    if (emissions.empty()) return ready(std::vector<graph::SignalEnvelope>{});
    if (!last_input_) return ready(process_failure("operator cannot flush output before input"));
    // The two roles split here: the derivation names the last input, while the position on the
    // stream comes from the last output.
    return ready(envelopes(std::move(emissions), *last_input_, Placement::AfterPreviousOutput));
}

AsyncCall<OperatorStatus> PythonOperatorNode::cancel() {
    // Needs the interpreter lock like any other call, so it waits while Python code on another
    // thread holds it.
    return AsyncCall<OperatorStatus>::ready(call_for_status(operator_.get(), cancel_name));
}

AsyncCall<OperatorStatus> PythonOperatorNode::close() {
    // Only calls the Python method; the node keeps its reference to the operator until it is
    // destroyed itself.
    return AsyncCall<OperatorStatus>::ready(call_for_status(operator_.get(), close_name));
}

// Moves a position on by one output: the sequence number grows by one and the timestamps by one
// duration. After sequence 7 at session time 1,000,000,000 with 10 ms frames comes sequence 8 at
// 1,010,000,000. Optional timestamps that were absent stay absent.
util::Result<PythonOperatorNode::Upstream, std::string> PythonOperatorNode::placed_after(
    const Upstream& previous) const {
    // With a PCM output the frame length decides, even when the emission is text or bytes;
    // otherwise the previous output's own duration is carried on.
    const std::optional<std::uint64_t> duration =
        audio_ ? std::optional<std::uint64_t>(audio_->frame_duration_ns()) : previous.timing.duration_ns();
    // With no known duration the timestamps repeat and only the sequence number tells the outputs
    // apart.
    const std::uint64_t d = duration.value_or(0);
    // At the top of the range a time stays at the maximum instead of wrapping to an earlier one.
    const auto later = [d](std::uint64_t ns) { return util::saturating_add(ns, d); };
    graph::SignalLineage::Fields lineage = previous.lineage.fields();
    lineage.sequence_number = util::saturating_add(lineage.sequence_number, std::uint64_t{1});
    const graph::SignalTiming::Fields& timing = previous.timing.fields();
    auto placed_lineage = graph::SignalLineage::try_new(lineage);
    if (!placed_lineage) return util::fail(std::string(to_string(placed_lineage.error())));
    // The duration is passed on as the optional, not as d, so an unknown duration stays unknown
    // instead of becoming 0.
    auto placed_timing = graph::SignalTiming::try_new({
        .source_timestamp_ns = timing.source_timestamp_ns.transform(later),
        .session_timestamp_ns = later(timing.session_timestamp_ns),
        .observed_timestamp_ns = timing.observed_timestamp_ns.transform(later),
        .duration_ns = duration,
    });
    if (!placed_timing) return util::fail(std::string(to_string(placed_timing.error())));
    return Upstream{*placed_lineage, *placed_timing};
}

// Two emissions from a process call on input 7 both carry sequence 7; two more at flush get 8 and
// 9, because each is placed after the one before. A failure at any emission returns the error in
// place of the whole list.
OperatorEmissions PythonOperatorNode::envelopes(std::vector<PythonOperatorEmission> emissions,
                                                const Upstream& upstream, Placement placement) {
    std::vector<graph::SignalEnvelope> out;
    out.reserve(emissions.size());
    for (PythonOperatorEmission& emission : emissions) {
        // Every output names the input it derives from; an output that answers no input is still
        // placed on the stream after the one before it, so that no consumer takes it for a repeat.
        Upstream placed = upstream;
        // If nothing has been emitted yet, the first flushed output takes the last input's own
        // position, and the next one follows it.
        if (placement == Placement::AfterPreviousOutput && last_output_) {
            auto next = placed_after(*last_output_);
            if (!next) return process_failure(std::move(next.error()));
            placed = std::move(*next);
        }
        // Built from upstream, not from placed: a flushed output has a position of its own but
        // still derives from the last input.
        auto derivation = graph::SignalDerivation::try_new(upstream.lineage, upstream.timing, operator_id_, revision_,
                                                           generation_, std::nullopt);
        if (!derivation) return process_failure(std::string(to_string(derivation.error())));
        std::optional<graph::SignalPayload> payload;
        if (auto* text = std::get_if<std::string>(&emission.payload)) {
            payload = graph::SignalPayload::text(std::move(*text));
        } else if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&emission.payload)) {
            payload = graph::SignalPayload::bytes(std::move(*bytes));
        } else {
            // What remains is audio, and only a node with a PCM output has the format and the pool
            // to frame it.
            if (!audio_) return process_failure("operator audio emission requires one concrete PCM output");
            // The samples belong to a C++ vector kept alive by the shared pointer, so they can be
            // read here without the interpreter lock; frame() copies them into a pool slot.
            const auto& samples = *std::get<std::shared_ptr<const std::vector<float>>>(emission.payload);
            auto framed = audio_->frame(samples, placed.lineage, placed.timing);
            if (!framed) return process_failure(std::move(framed.error()));
            payload = std::move(*framed);
        }
        out.push_back(graph::SignalEnvelope{std::move(emission.signal), std::move(*payload), placed.lineage,
                                            placed.timing, std::nullopt}
                          .with_derivation(std::move(*derivation)));
        // Process outputs count too, but inputs that emit nothing do not. If input 7 gave output
        // and input 9 gave none, a flush starts at sequence 8 while its derivation names input 9.
        last_output_ = placed;
    }
    return out;
}

// ---- Registration ----

PyResult<std::optional<PcmOutputDescription>> pcm_output_of(const ops::AsyncOperatorManifest& manifest) {
    // Only the first declared output is examined. An empty optional is a success that means no PCM
    // output; an error means an audio output that cannot be framed.
    const auto outputs = manifest.descriptor().outputs();
    if (outputs.empty()) return std::nullopt;
    const auto* caps = outputs.front().media().get_if<graph::AudioCaps>();
    if (caps == nullptr) return std::nullopt;
    const auto refuse = [](std::string_view message) { return std::unexpected(invalid_operator(message)); };
    // Audio caps may leave these values open, but the pool and the frame durations need fixed
    // numbers, so open ones are refused at registration and not at the first emission.
    if (!caps->sample_rate_hz) return refuse("Python Operator PCM output requires an exact sample rate");
    if (*caps->sample_rate_hz == 0) return refuse("Python Operator PCM output sample rate must be non-zero");
    if (!caps->frame_samples) return refuse("Python Operator PCM output requires an exact frame sample count");
    if (*caps->frame_samples == 0) return refuse("Python Operator PCM output frame sample count must be non-zero");
    std::uint8_t channels = 0;
    // Leaves channels at 1 or 2, so the division below never has a zero divisor.
    switch (caps->channel_layout) {
        case graph::ChannelLayout::Mono: channels = 1; break;
        case graph::ChannelLayout::Stereo: channels = 2; break;
        default: return refuse("Python Operator PCM output requires a concrete channel layout");
    }
    const std::uint64_t frame_samples = *caps->frame_samples;
    // Divides so that the test itself cannot overflow: 2^63 stereo samples multiplied by 2 would
    // wrap to 0 and look tiny.
    if (frame_samples > std::numeric_limits<std::uint64_t>::max() / channels) {
        return refuse("Python Operator PCM frame size exceeds the platform limit");
    }
    const std::uint64_t samples = frame_samples * channels;
    // The most 4-byte floats whose byte count still fits in 64 bits: (2^62 - 1) * 4 is 2^64 - 4.
    // The multiplication in the next check relies on it.
    constexpr std::uint64_t max_samples = (std::uint64_t{1} << 62) - 1;
    if (samples > max_samples) return refuse("Python Operator PCM payload size exceeds the platform limit");
    // The bound is in bytes and inclusive: a stereo frame of 480 samples is 960 floats or 3840
    // bytes, which a bound of 3840 admits and 3839 refuses.
    if (const auto bound = manifest.output_route().max_payload_bytes; bound && samples * sizeof(float) > *bound) {
        return refuse("Python Operator PCM frame exceeds its output edge payload bound");
    }
    // Without a payload bound a frame could outgrow a pool slot's 32-bit size.
    if (samples > std::numeric_limits<std::uint32_t>::max()) {
        return refuse("Python Operator PCM frame size exceeds the platform limit");
    }
    return PcmOutputDescription{
        .channels = channels,
        .sample_rate_hz = *caps->sample_rate_hz,
        .frame_samples = frame_samples,
        .pool_slots = static_cast<std::size_t>(std::min<std::uint64_t>(manifest.queue_capacity_signals(), max_pool_slots)),
    };
}

PyResult<void> register_operator(const tindervox::Session& session, const ops::AsyncOperatorManifest& manifest,
                                 PyObject* factory, binding::HeldRefOwner owner) {
    // Worked out before the session is touched, so a manifest refused here registers nothing. The
    // factory keeps the result and hands it to every node it creates.
    auto pcm = pcm_output_of(manifest);
    if (!pcm) return std::unexpected(std::move(pcm.error()));
    auto registered = session.register_operator(
        std::make_shared<PythonOperatorFactory>(manifest, *pcm, binding::HeldRef::borrow(factory, owner)));
    // A refusal by the engine becomes a ValueError with its own code, apart from the
    // invalid-operator errors above.
    if (!registered) {
        return std::unexpected(
            coded(ErrorKind::ValueError, "operator.registration_failed", to_string(registered.error())));
    }
    return {};
}

namespace {
constexpr std::array<const char*, 2> provider_names = {"manifest", "factory"};
constexpr binding::Signature provider_signature{"register_operator_provider", provider_names, 2, 2};
}  // namespace

// Hands the operator's own parts to the shared registration routine: the signature, the manifest
// conversion, register_operator and a maker of the None that Python gets back. It is called from
// C, so noexcept ends the process rather than let a C++ exception unwind through the interpreter.
PyObject* session_register_operator_provider(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) noexcept {
    return session::register_provider(self, provider_signature, args, nargs, kwnames, operator_manifest_in,
                                      register_operator, []() { return PyRef::borrow(Py_None); });
}

}  // namespace tindervox::python::operator_authoring
