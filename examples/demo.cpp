// Demo: the most complete session-like pipeline the engine runs today, built from its own pieces. A
// host thread pushes one second of a 440 Hz tone (48 kHz mono, 20 ms frames) into a pushed PCM input;
// the typed-source runtime turns each frame into a signal on its own thread; a level-meter operator on
// the session's operator host emits each frame's RMS level as text and passes the audio on; the main
// thread reads both outputs, records the audio to a WAV file and checks that every frame arrived
// intact, in order and exactly one frame apart. Exits 0 only when every check held.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "engine/model/contract/operator/async_operator.h"
#include "engine/model/contract/operator/async_operator_manifest.h"
#include "engine/recording/wav_writer.h"
#include "engine/runtime/operators/async_operator_preparation.h"
#include "engine/runtime/operators/async_operator_worker.h"
#include "engine/runtime/operators/async_runtime_host.h"
#include "engine/runtime/typed/wakeup_slot.h"
#include "engine/runtime/pcm_input/buffer.h"
#include "engine/runtime/pcm_input/source.h"
#include "engine/model/contract/source/source_registry.h"
#include "engine/runtime/source/source_runtime.h"
#include "engine/util/named_thread.h"

namespace {

using namespace std::chrono_literals;
namespace tdv = tindervox;
namespace graph = tdv::graph;
namespace ops = tdv::runtime::operators;
namespace ext = tdv::session::extensions;
namespace pcm = tdv::session::extensions::audio_input;
using graph::SignalEnvelope;
using graph::operators::AsyncCall;
using graph::operators::OperatorEmissions;
using graph::operators::OperatorStatus;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t sample_rate_hz = 48'000;
constexpr std::uint64_t frame_samples = 960;
constexpr std::uint64_t frame_ns = 20'000'000;
constexpr std::uint64_t frames_total = 50;
constexpr double tone_hz = 440.0;
constexpr double tone_amplitude = 0.5;
constexpr std::uint64_t session_id = 1;
constexpr std::uint64_t source_id = 2;
constexpr std::uint64_t audio_stream_id = 3;
// Every frame in flight holds one of the input's capacity + 1 pool slots, so branches of 16 never
// fill: when all slots are out, the host waits for one instead. Levels hold no slot; their branch
// holds the whole second, so a late reader loses none either.
constexpr std::uint64_t input_capacity_frames = 8;
constexpr std::size_t audio_branch_capacity = 16;
constexpr std::size_t level_branch_capacity = 64;
constexpr std::size_t level_text_max_bytes = 64;
// A frame holds 8.8 cycles of the tone, so its RMS wanders up to ~0.07 dB around the tone's own.
constexpr double level_tolerance_db = 0.2;

template <class E>
std::string why(const E& error) {
    return tdv::util::display(error);
}

float tone_sample(std::uint64_t index) {
    const double t = static_cast<double>(index) / sample_rate_hz;
    return static_cast<float>(tone_amplitude * std::sin(2.0 * std::numbers::pi * tone_hz * t));
}

// -120 dBFS stands for silence, so that a silent frame still gives a finite reading.
double rms_dbfs(std::span<const float> samples) {
    double energy = 0.0;
    for (const float s : samples) energy += static_cast<double>(s) * s;
    const double rms = samples.empty() ? 0.0 : std::sqrt(energy / static_cast<double>(samples.size()));
    return rms > 1e-6 ? 20.0 * std::log10(rms) : -120.0;
}

graph::MediaCaps pcm_media() {
    return graph::MediaCaps::audio({.sample_rate_hz = sample_rate_hz,
                                    .frame_samples = frame_samples,
                                    .channel_layout = graph::ChannelLayout::Mono,
                                    .format = graph::SampleFormat::F32Interleaved});
}

graph::SignalSpec level_signal() { return graph::SignalSpec{graph::SignalClass::text(graph::TextFormat::Utf8)}; }

// The source's branch into the operator, which is also the operator's declared input route.
graph::RouteSettings audio_input_route() {
    return {.media = pcm_media(),
            .copy_policy = graph::CopyPolicy::CopyToBranchPool,
            .backpressure = graph::BackpressurePolicy::DropNewest,
            .max_payload_bytes = frame_samples * sizeof(float)};
}

graph::RouteSettings output_branch_route(graph::MediaCaps media, std::uint64_t max_payload_bytes) {
    return {.media = media,
            .backpressure = graph::BackpressurePolicy::BoundedQueue,
            .max_payload_bytes = max_payload_bytes};
}

graph::PortSpec port(std::string name, graph::PortDirection direction, graph::SignalSpec signal,
                     graph::MediaCaps media) {
    return graph::PortSpec::create(std::move(name), direction, std::move(signal), media, graph::PortMultiplicity::One,
                                   true)
        .value();
}

// PCM "audio" in; the level as text on "level" and the untouched audio on "audio" out.
tdv::util::Result<graph::operators::AsyncOperatorManifest, std::string> level_meter_manifest() {
    const graph::SignalSpec pcm{graph::SignalClass::pcm_audio()};
    auto descriptor = graph::NodeDescriptor::create(
        graph::NodeTypeId("operator.level_meter"), "Level meter",
        {port("audio", graph::PortDirection::Input, pcm, pcm_media())},
        {port("level", graph::PortDirection::Output, level_signal(), graph::MediaCaps::text()),
         port("audio", graph::PortDirection::Output, pcm, pcm_media())},
        graph::ExecutionPartition::AsyncWorker, graph::ExecutionSafety::AllocationAllowed, true);
    if (!descriptor) return tdv::util::fail(why(descriptor.error()));
    auto manifest = graph::operators::AsyncOperatorManifest::create({
        .operator_id = "io.tindervox.example.level-meter.v1",
        .revision = 1,
        .implementation_generation = 1,
        .descriptor = std::move(*descriptor),
        .input_route = audio_input_route(),
        .output_route = {.media = graph::MediaCaps::any(), .backpressure = graph::BackpressurePolicy::BoundedQueue},
        .queue_capacity_signals = audio_branch_capacity,
        .process_timeout_ms = 100,
        .role_policy = {},
    });
    if (!manifest) return tdv::util::fail(why(manifest.error()));
    return std::move(*manifest);
}

// Synchronous, like an operator written in C: every call is ready at once.
class LevelMeter final : public graph::operators::AsyncNode {
public:
    explicit LevelMeter(graph::operators::AsyncOperatorManifest manifest) : manifest_(std::move(manifest)) {}

    AsyncCall<OperatorStatus> prepare(graph::operators::AsyncOperatorPrepareContext context) override {
        // A level with nowhere to go would fail every call, so refuse that here, once.
        if (context.outputs().size() != manifest_.descriptor().outputs().size()) {
            return AsyncCall<OperatorStatus>::ready(
                tdv::util::fail(graph::NodeError::prepare_failed("level meter needs both of its outputs routed")));
        }
        return AsyncCall<OperatorStatus>::ready({});
    }

    AsyncCall<OperatorEmissions> process(SignalEnvelope envelope) override {
        const auto* audio = envelope.payload.as_audio();
        if (audio == nullptr || !envelope.lineage) {
            return AsyncCall<OperatorEmissions>::ready(
                tdv::util::fail(graph::NodeError::process_failed("level meter takes lineaged PCM audio")));
        }
        auto derivation =
            graph::SignalDerivation::try_new(*envelope.lineage, envelope.timing, manifest_.operator_id(),
                                             manifest_.revision(), manifest_.implementation_generation(), std::nullopt);
        if (!derivation) {
            return AsyncCall<OperatorEmissions>::ready(
                tdv::util::fail(graph::NodeError::process_failed(std::string(to_string(derivation.error())))));
        }
        const std::string level = fmt::format("{:.2f} dBFS", rms_dbfs(audio->frame().samples()));
        std::vector<SignalEnvelope> emitted;
        emitted.push_back(SignalEnvelope{level_signal(), graph::SignalPayload::text(level), envelope.lineage,
                                         envelope.timing, std::nullopt}
                              .with_derivation(*derivation));
        emitted.push_back(std::move(envelope).with_derivation(std::move(*derivation)));
        return AsyncCall<OperatorEmissions>::ready(std::move(emitted));
    }

    AsyncCall<OperatorStatus> close() override { return AsyncCall<OperatorStatus>::ready({}); }

private:
    graph::operators::AsyncOperatorManifest manifest_;
};

// Runs on the operator host: prepares the node, then starts its worker there.
asio::awaitable<tdv::util::Result<ops::AsyncOperatorWorker, graph::NodeError>> prepare_and_spawn(
    graph::operators::AsyncOperatorManifest manifest, std::shared_ptr<LevelMeter> node,
    graph::operators::AsyncOperatorPrepareContext context, std::vector<ops::AsyncOperatorWorkerSource> inputs,
    std::vector<ops::NamedOutputFanout> outputs) {
    auto prepared = co_await graph::operators::into_awaitable(node->prepare(std::move(context)));
    if (!prepared) co_return tdv::util::fail(std::move(prepared.error()));
    const auto executor = co_await asio::this_coro::executor;
    co_return ops::AsyncOperatorWorker::prepare_and_spawn_session_composed(
        executor, std::move(manifest), std::move(node), std::move(inputs), std::move(outputs));
}

// What the host thread did, read by the main thread once it has joined it.
struct PushReport {
    std::uint64_t pushed = 0;
    std::uint64_t waits_for_slot = 0;
    pcm::AudioInputObservations observations;
    std::string error;
};

// The host's capture loop: one frame every 20 ms, each into a buffer lent by the input's own pool.
void push_tone(pcm::AudioInput& input, const std::atomic<bool>& give_up, PushReport& report) {
    std::array<float, frame_samples> samples{};
    const auto start = Clock::now();
    for (std::uint64_t k = 0; k < frames_total && !give_up; ++k) {
        std::this_thread::sleep_until(start + k * std::chrono::nanoseconds(frame_ns));
        for (std::uint64_t i = 0; i < frame_samples; ++i) samples[i] = tone_sample(k * frame_samples + i);
        std::optional<pcm::AudioInputBuffer> buffer;
        while (!buffer && !give_up) {
            auto acquired = input.try_acquire();
            if (acquired) {
                buffer.emplace(std::move(*acquired));
            } else if (acquired.error().is<pcm::audio_input_write_error::Full>()) {
                ++report.waits_for_slot;
                std::this_thread::sleep_for(1ms);
            } else {
                report.error = why(acquired.error());
                return;
            }
        }
        if (!buffer) break;
        if (auto copied = buffer->try_copy_from_slice(samples); !copied) {
            report.error = why(copied.error());
            return;
        }
        for (;;) {
            auto sent = input.try_send(std::move(*buffer));
            if (sent) break;
            if (!sent.error().error.is<pcm::audio_input_write_error::Full>() || give_up) {
                report.error = why(sent.error().error);
                return;
            }
            buffer.emplace(std::move(sent.error().buffer));
            ++report.waits_for_slot;
            std::this_thread::sleep_for(1ms);
        }
        ++report.pushed;
    }
}

// What the main thread saw on the operator's two outputs.
struct Received {
    std::uint64_t audio_frames = 0;
    std::vector<double> levels;
    std::uint64_t order_faults = 0;
    std::uint64_t step_faults = 0;
    std::uint64_t sample_faults = 0;
    std::optional<std::uint64_t> first_timestamp_ns;
    std::vector<std::string> threads_while_running;
    std::string error;
};

// Sequence `expected_sequence` at T + k × 20 ms, T being the first signal's timestamp.
void check_place(Received& seen, const SignalEnvelope& envelope, std::uint64_t expected_sequence) {
    if (!envelope.lineage || envelope.lineage->sequence_number() != expected_sequence) ++seen.order_faults;
    const std::optional<std::uint64_t> timestamp = envelope.timing.source_timestamp_ns();
    if (!timestamp) {
        ++seen.step_faults;
        return;
    }
    if (!seen.first_timestamp_ns) seen.first_timestamp_ns = *timestamp - expected_sequence * frame_ns;
    if (*timestamp != *seen.first_timestamp_ns + expected_sequence * frame_ns) ++seen.step_faults;
}

void take_level(Received& seen, const SignalEnvelope& envelope) {
    check_place(seen, envelope, seen.levels.size());
    const std::string* text = envelope.payload.as_text();
    double level = 0.0;
    if (text == nullptr || std::from_chars(text->data(), text->data() + text->size(), level).ec != std::errc{}) {
        seen.error = "a level signal did not carry a reading";
        return;
    }
    seen.levels.push_back(level);
}

void take_audio(Received& seen, const SignalEnvelope& envelope, tdv::recording::WavWriter& wav) {
    check_place(seen, envelope, seen.audio_frames);
    const auto* audio = envelope.payload.as_audio();
    if (audio == nullptr) {
        seen.error = "an audio signal carried no frame";
        return;
    }
    const std::span<const float> samples = audio->frame().samples();
    if (audio->frame().timestamp_ns() != envelope.timing.source_timestamp_ns()) ++seen.step_faults;
    bool intact = samples.size() == frame_samples;
    for (std::size_t i = 0; intact && i < samples.size(); ++i) {
        intact = samples[i] == tone_sample(seen.audio_frames * frame_samples + i);
    }
    if (!intact) ++seen.sample_faults;
    if (auto written = wav.write_samples(samples); !written) seen.error = why(written.error());
    ++seen.audio_frames;
}

// Everything waiting on `receiver`; true once its producer is gone and nothing is left.
template <class Take>
bool drain(ops::SharedEnvelopeReceiver& receiver, bool& any, Take take) {
    for (;;) {
        auto next = receiver.recv_or_end();
        if (!next.item) return next.status == tdv::util::PopStatus::Ended;
        take(**next.item);
        any = true;
    }
}

// Reads both outputs until the operator has let go of them (or the deadline passes), parking between
// arrivals; a producer's end does not wake the parker, hence the short park.
void receive_outputs(ops::SharedEnvelopeReceiver& levels, ops::SharedEnvelopeReceiver& audio,
                     tdv::recording::WavWriter& wav, Clock::time_point deadline, Received& seen) {
    levels.register_current_thread();
    audio.register_current_thread();
    const auto& parker = tdv::runtime::typed::current_thread_parker();
    bool levels_ended = false;
    bool audio_ended = false;
    while (!(levels_ended && audio_ended) && seen.error.empty() && Clock::now() < deadline) {
        bool any = false;
        levels_ended = drain(levels, any, [&](const SignalEnvelope& envelope) { take_level(seen, envelope); });
        audio_ended = drain(audio, any, [&](const SignalEnvelope& envelope) { take_audio(seen, envelope, wav); });
        if (any && seen.threads_while_running.empty()) seen.threads_while_running = tdv::util::live_thread_names();
        if (!any) (void)parker->park_for(5ms);
    }
}

ops::SharedEnvelopeReceiver* output_named(std::vector<ops::AsyncOperatorNamedOutput>& outputs, std::string_view name) {
    for (auto& output : outputs) {
        if (output.port_name == name) return &output.receiver;
    }
    return nullptr;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// How each part of the stop went: "ok" or its error.
struct Stop {
    std::string host_thread;
    std::string source;
    std::string worker;
    std::string host;
    std::string wav;
};

template <class R>
std::string outcome_of(const R& result) {
    return result ? std::string("ok") : why(result.error());
}

// Prints what every stage counted and returns whether all of it is what one second of tone should give.
bool print_summary(const PushReport& pushed, const ext::SourceCounters& source,
                   const ops::AsyncOperatorObservations& op, const Received& seen,
                   const std::filesystem::path& wav_path, std::uintmax_t wav_bytes, const Stop& stop) {
    const double expected_dbfs = 20.0 * std::log10(tone_amplitude / std::numbers::sqrt2);
    double level_sum = 0.0;
    bool levels_right = !seen.levels.empty();
    std::string first_levels;
    for (std::size_t i = 0; i < seen.levels.size(); ++i) {
        level_sum += seen.levels[i];
        levels_right = levels_right && std::abs(seen.levels[i] - expected_dbfs) < level_tolerance_db;
        if (i < 5) first_levels += fmt::format("{:.2f} ", seen.levels[i]);
    }
    const double level_mean = seen.levels.empty() ? 0.0 : level_sum / static_cast<double>(seen.levels.size());
    const bool steps_right = seen.step_faults == 0 && seen.first_timestamp_ns.has_value();

    fmt::print("tindervox demo: pushed PCM -> level meter -> WAV, {} Hz mono, {} ms frames\n", sample_rate_hz,
               frame_ns / 1'000'000);
    fmt::print("threads     {}\n", joined(seen.threads_while_running));
    fmt::print("host        pushed {} frames (writer accepted {}, full {}, invalid {}; {} waits for a slot){}\n",
               pushed.pushed, pushed.observations.accepted_total, pushed.observations.full_total,
               pushed.observations.invalid_total, pushed.waits_for_slot,
               pushed.error.empty() ? "" : "; error: " + pushed.error);
    fmt::print("source      emitted {}, dropped {}, failures {}, cancellations {}, discontinuities {}\n",
               source.emitted_total.load(), source.dropped_total.load(), source.failure_total.load(),
               source.cancellation_total.load(), source.discontinuity_total.load());
    fmt::print("operator    processed {}, emitted {} (level + audio), dropped {}, failures {}, timeouts {}, "
               "graceful finish {}\n",
               op.processed_total, op.output_emitted_total, op.output_dropped_total, op.process_failure_total,
               op.timeout_total, op.graceful_finish_total);
    fmt::print("received    {} level signals, {} audio frames; order faults {}, altered frames {}\n",
               seen.levels.size(), seen.audio_frames, seen.order_faults, seen.sample_faults);
    fmt::print("levels      first {}dBFS; mean {:.2f} dBFS (expected {:.2f}){}\n", first_levels, level_mean,
               expected_dbfs, levels_right ? "" : " OUT OF RANGE");
    fmt::print("timestamps  T + k x 20 ms for every signal: {} (T = {} ns on the session clock, {} off-step)\n",
               steps_right ? "yes" : "NO", seen.first_timestamp_ns.value_or(0), seen.step_faults);
    fmt::print("wav         {} ({} bytes), finalized {}\n", wav_path.string(), wav_bytes, stop.wav);
    fmt::print("stop        host thread {}, source joined {}, worker finished via host.execute {}, host shut down {}\n",
               stop.host_thread, stop.source, stop.worker, stop.host);
    if (!seen.error.empty()) fmt::print("error       {}\n", seen.error);

    const std::uint64_t expected_wav_bytes =
        tdv::recording::wav_header_bytes + frames_total * frame_samples * sizeof(float);
    const bool stopped_cleanly = stop.host_thread == "ok" && stop.source == "ok" && stop.worker == "ok" &&
                                 stop.host == "ok" && stop.wav == "ok";
    return seen.error.empty() && pushed.error.empty() && pushed.pushed == frames_total &&
           pushed.observations.accepted_total == frames_total && source.emitted_total.load() == frames_total &&
           source.dropped_total.load() == 0 && source.failure_total.load() == 0 && op.processed_total == frames_total &&
           op.output_emitted_total == 2 * frames_total && op.output_dropped_total == 0 &&
           op.graceful_finish_total == 1 && seen.audio_frames == frames_total && seen.levels.size() == frames_total &&
           seen.order_faults == 0 && steps_right && seen.sample_faults == 0 && levels_right &&
           wav_bytes == expected_wav_bytes && stopped_cleanly;
}

int report_failure(std::string_view step, const std::string& error) {
    fmt::print(stderr, "tindervox demo: {} failed: {}\n", step, error);
    return 1;
}

}  // namespace

int main() {
    const auto started = Clock::now();

    // 1. The pushed PCM input, registered as a source type and reserved for one source instance.
    auto config = pcm::AudioInputConfig::create(sample_rate_hz, 1, input_capacity_frames, frame_samples);
    if (!config) return report_failure("audio input configuration", std::string(to_string(config.error())));
    auto factory = pcm::AudioInputFactory::create(*config);
    if (!factory) return report_failure("audio input factory", why(factory.error()));
    ext::source::SourceRegistry registry;
    if (auto registered = registry.register_factory(*factory); !registered) {
        return report_failure("source registration", why(registered.error()));
    }
    auto reservation = (*factory)->reserve(*config);
    if (!reservation) return report_failure("audio input reservation", why(reservation.error()));
    pcm::AudioInput input = (*factory)->bind(graph::SourceInstanceId(source_id), std::move(*reservation));

    auto manifest = level_meter_manifest();
    if (!manifest) return report_failure("level meter manifest", manifest.error());
    const ext::source::SourceSessionContext context{
        .session_id = session_id,
        .source_id = source_id,
        .outputs = {{std::string(pcm::audio_output_name), audio_stream_id}},
    };
    const std::vector<ext::SourceOutputBranchSpec> source_branches{
        {std::string(pcm::audio_output_name), {audio_input_route(), audio_branch_capacity}}};
    auto prepared_source = ext::prepare_session(registry, pcm::pcm_source_type_id, {}, source_branches, context);
    if (!prepared_source) return report_failure("source preparation", why(prepared_source.error()));

    // 2. The level meter on the session's operator host, fed by the source's receivers.
    auto host = ops::AsyncRuntimeHost::create(std::string(ops::kSessionOperatorsThreadName));
    if (!host) return report_failure("operator host", why(host.error()));
    std::vector<ops::SessionOperatorInput> operator_inputs;
    for (auto& routed : prepared_source->receivers) {
        operator_inputs.emplace_back(ops::TypedOperatorInput{
            .port_name = "audio",
            .signal = graph::SignalSpec{graph::SignalClass::pcm_audio()},
            .media = pcm_media(),
            .route = audio_input_route(),
            .edge = std::nullopt,
            .queue_capacity = audio_branch_capacity,
            .receiver = std::move(routed.receiver),
        });
    }
    const std::vector<ops::NamedOutputBranchSpec> operator_branches{
        {"level", {output_branch_route(graph::MediaCaps::text(), level_text_max_bytes), level_branch_capacity}},
        {"audio", {output_branch_route(pcm_media(), frame_samples * sizeof(float)), audio_branch_capacity}},
    };
    auto prepare_context = ops::session_composed_prepare_context(*manifest, operator_inputs, operator_branches);
    if (!prepare_context) return report_failure("operator preparation", why(prepare_context.error()));
    auto outputs = ops::build_named_output_branches(*manifest, operator_branches);
    if (!outputs) return report_failure("operator outputs", why(outputs.error()));
    std::vector<ops::AsyncOperatorWorkerSource> worker_inputs;
    for (auto& bound : operator_inputs) worker_inputs.push_back(std::move(bound).into_source());
    auto spawned = host->execute(5s, prepare_and_spawn(*manifest, std::make_shared<LevelMeter>(*manifest),
                                                       std::move(*prepare_context), std::move(worker_inputs),
                                                       std::move(outputs->fanouts)));
    if (!spawned) return report_failure("operator start", why(spawned.error()));
    if (!*spawned) return report_failure("operator start", why(spawned->error()));
    ops::AsyncOperatorWorker worker = std::move(**spawned);
    const auto operator_state = worker.observation_state();

    // 3. The recording, then the source and the host thread that feeds it.
    std::string dir_template = (std::filesystem::temp_directory_path() / "tindervox-demo-XXXXXX").string();
    if (mkdtemp(dir_template.data()) == nullptr) return report_failure("temporary directory", std::strerror(errno));
    const std::filesystem::path wav_path = std::filesystem::path(dir_template) / "tone.wav";
    auto wav = tdv::recording::WavWriter::create(wav_path, {.channels = 1, .sample_rate_hz = sample_rate_hz});
    if (!wav) return report_failure("WAV file", why(wav.error()));

    auto source = std::move(prepared_source->runtime).start();
    if (!source) return report_failure("source start", why(source.error()));
    std::atomic<bool> give_up{false};
    PushReport pushed;
    auto host_thread = tdv::util::NamedThread::spawn(
        "tdv-demo-host", [&, input = std::move(input)]() mutable {
            push_tone(input, give_up, pushed);
            pushed.observations = input.observations();
            // The source ends once it has taken everything sent before this.
            input.close();
        });
    if (!host_thread) return report_failure("host thread", host_thread.error());

    Received seen;
    ops::SharedEnvelopeReceiver* levels = output_named(outputs->outputs, "level");
    ops::SharedEnvelopeReceiver* audio = output_named(outputs->outputs, "audio");
    if (levels != nullptr && audio != nullptr) receive_outputs(*levels, *audio, *wav, started + 5s, seen);
    // Past this point nobody reads, so a stalled host must stop waiting for a free slot.
    give_up = true;
    const auto host_joined = host_thread->join();

    // 4. Stop: the source ends by itself once the host has closed its input; the worker once its
    // input has ended. Either is asked to stop when it is late.
    const bool complete = seen.audio_frames == frames_total && seen.levels.size() == frames_total;
    if (!complete) source->cancellation().cancel();
    const auto source_joined = source->join();
    auto worker_result = host->execute(5s, complete ? std::move(worker).finish_and_join()
                                                     : std::move(worker).cancel_and_join());
    const auto host_shut = std::move(*host).shutdown(2s);
    const auto finalized = std::move(*wav).finalize();
    std::error_code size_error;
    const auto wav_bytes = std::filesystem::file_size(wav_path, size_error);

    const Stop stop{outcome_of(host_joined), outcome_of(source_joined),
                    worker_result ? outcome_of(*worker_result) : outcome_of(worker_result), outcome_of(host_shut),
                    outcome_of(finalized)};
    const bool ok = print_summary(pushed, *source->counters(), operator_state->snapshot(), seen, wav_path,
                                  size_error ? 0 : wav_bytes, stop);
    fmt::print("result      {} in {} ms\n", ok ? "OK" : "FAILED",
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    return ok ? 0 : 1;
}
