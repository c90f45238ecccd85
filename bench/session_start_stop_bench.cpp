// Starting and stopping a session through the transactional start and the ordered stop, with the
// real compiler, preparation, runtime worker and polled-audio endpoint on the simulated host.
// Start to first polled frame is printed beside one frame duration (the figure can never beat the
// time the microphone takes to fill its first frame); stop with 8 pushed frames still queued is
// printed beside a stop with none queued, measured in the same run, so the ratio shows what the
// drain costs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/capture/backend/desktop_backend.h"
#include "engine/model/contract/source/source_node_definition.h"
#include "engine/model/contract/source/source_registry.h"
#include "engine/model/graph/node_registry.h"
#include "engine/model/session/compile/session_compiler.h"
#include "engine/model/session/declaration/session.h"
#include "engine/runtime/endpoint/polled_audio/polled_audio_endpoint.h"
#include "engine/runtime/pcm_input/source.h"
#include "engine/runtime/plan/builtin_nodes.h"
#include "engine/session_engine/prepare/prepare.h"
#include "engine/session_engine/running/start_transaction.h"
#include "platform/virtual/virtual_host.h"

namespace {

namespace tdv = tindervox;
namespace draft = tdv::session::declaration::draft;
namespace running = tdv::session::lifecycle::running;
namespace audio_input = tdv::session::extensions::audio_input;
namespace polled_audio = tdv::endpoint::polled_audio;
namespace vhost = tdv::platform::vhost;

// The compiler and the preparation both take this shape. One frame is 48000 * 20 / 1000 = 960
// samples, so kSamples has to change with the rate or the duration, as do the literal 48000 and 1
// passed to the registrations in Engine.
constexpr tdv::graph::plan::FrameSpec kFrame{.sample_rate_hz = 48000, .channels = 1, .frame_duration_ms = 20};
constexpr std::uint32_t kSamples = 960;

// Error types offer either a to_string() member or a free to_string. The requires test picks at
// compile time and the other branch is discarded, so a type needs only one of them.
template <class E>
std::string describe(const E& error) {
    if constexpr (requires { error.to_string(); }) {
        return std::string(error.to_string());
    } else {
        return std::string(to_string(error));
    }
}
// Takes the result by value so that a move-only value can be moved out. A failed setup step throws
// instead of letting the benchmark time a half-built session.
template <class T, class E>
T must(tdv::util::Result<T, E> result) {
    if (!result) throw std::logic_error(describe(result.error()));
    return std::move(*result);
}
// A void result has no value to move out; overload resolution prefers this more specialized
// template for it.
template <class E>
void must(const tdv::util::Result<void, E>& result) {
    if (!result) throw std::logic_error(describe(result.error()));
}

// An engine of one polled-audio endpoint, pushed PCM and the desktop capture backend.
struct Engine {
    Engine() {
        // Registering the built-in nodes also yields the lowerers, which prepare() later gives the
        // compiler together with the same node registry.
        lowerers = must(tdv::runtime::plan::register_session_graph_nodes_with_sample_spec(nodes, 48000, 1, true));
        must(nodes.register_definition(std::make_shared<tdv::runtime::plan::EndpointBoundaryDefinition>(
            tdv::graph::NodeTypeId(draft::polled_audio_node_type_id), 48000, std::nullopt)));
        // The endpoint is kept as a member because the registry gets only its factory, while the
        // start benchmark polls through its receipt.
        polled.emplace(must(polled_audio::PolledAudioEndpoint::create({64, 16, 4})));
        must(endpoints.register_factory(std::string(draft::polled_audio_operator_id),
                                        tdv::graph::NodeTypeId(draft::polled_audio_node_type_id), polled->factory()));
        // One factory object serves the source registry, the node definition and the stop
        // benchmark, which reserves and binds its writer on it. A second factory here would
        // separate the writer from the source the session starts.
        pcm = must(audio_input::AudioInputFactory::create(must(audio_input::AudioInputConfig::create(48000, 1, 8, kSamples))));
        must(sources.register_factory(pcm));
        must(nodes.register_definition(must(tdv::session::extensions::source::SourceNodeDefinition::create(pcm))));
        options.runtime_ready_timeout_ms = 10'000;
    }

    // Consumes the spec: it is compiled against the registries filled in the constructor, then
    // prepared with the same nodes and frame shape. A failure in either step throws.
    tdv::session::lifecycle::prepare::PreparedSession prepare(tdv::session::declaration::spec::SessionSpec spec) {
        tdv::session::compile::SessionCompiler compiler(lowerers, nodes, endpoints, &sources, kFrame);
        return must(tdv::session::lifecycle::prepare::prepare_session_runtime(
            must(compiler.compile(std::move(spec))), nodes, {kFrame, 32}));
    }

    // Compilation and preparation run inside this call, so a benchmark that times start() times
    // them too. The engine's registries and backends are passed in, and both benchmarks declare
    // the engine outside the loop so it outlives each session.
    running::RunningSession start(tdv::session::declaration::spec::SessionSpec spec) {
        auto started = running::start_prepared_session_cancellable_with_trace(
            prepare(std::move(spec)), backends, endpoints, sources, options, {}, std::nullopt);
        if (!started) throw std::logic_error(started.error().error.to_string());
        return std::move(*started);
    }

    tdv::graph::NodeRegistry nodes;
    tdv::session::compile::Lowerers lowerers;
    tdv::endpoint::EndpointDriverRegistry endpoints;
    tdv::session::extensions::source::SourceRegistry sources;
    std::optional<polled_audio::PolledAudioEndpoint> polled;
    std::shared_ptr<audio_input::AudioInputFactory> pcm;
    std::shared_ptr<tdv::capture::platform::macos::session_backend::DesktopCaptureBackend> desktop =
        std::make_shared<tdv::capture::platform::macos::session_backend::DesktopCaptureBackend>(true);
    // Both slots share one backend object. Members initialise in declaration order, so desktop has
    // to stay declared above this line.
    running::CaptureBackends backends{desktop, desktop};
    tdv::session::lifecycle::SessionRuntimeOptions options =
        tdv::session::lifecycle::SessionRuntimeOptions::facade_defaults(48000, 1);
};

// Resets the simulated host before adding the microphone, so a repeated run does not add mic-bench
// on top of an earlier one. Its format matches the rate and channel count of kFrame.
void add_microphone() {
    vhost::VirtualHost& host = vhost::virtual_host();
    if (!host.reset()) throw std::logic_error("simulated host did not reset");
    host.set_os_version({14, 4, 0});
    vhost::MicrophoneConfig mic;
    mic.uid = "mic-bench";
    mic.name = "Mic";
    mic.formats = {{48000, 1, tdv::platform::SampleFormat::f32}};
    mic.signal = vhost::SineSignal{};
    if (!host.add_microphone(std::move(mic))) throw std::logic_error("simulated microphone refused");
}

void BM_StartToFirstPolledFrame(benchmark::State& state) {
    add_microphone();
    Engine engine;
    for (auto _ : state) {
        // Declaring and freezing the session stay outside the measurement; compiling, preparing
        // and starting it are inside.
        state.PauseTiming();
        auto session = must(draft::Session::create());
        must(must(session.capture(tdv::session::declaration::selector::Microphone{})).send(must(session.polled_audio())));
        auto spec = must(session.freeze());
        state.ResumeTiming();
        auto running_session = engine.start(std::move(spec));
        for (;;) {
            auto lease = engine.polled->receipt().wait_poll(std::chrono::seconds(5));
            if (!lease) throw std::logic_error("poll failed");
            // A poll can succeed with no lease or with one holding no frames. Neither counts as
            // the first frame, so the loop waits again.
            if (*lease && (*lease)->len() > 0) break;
        }
        state.PauseTiming();
        // The stop is untimed, but it finishes before the next pass, because successive sessions
        // share the engine's single endpoint and backend.
        running_session.set_stop_outcome(running_session.stop_once(false));
        state.ResumeTiming();
    }
    state.counters["frame_duration_ms"] = static_cast<double>(kFrame.frame_duration_ms);
}
// Wall time is needed since the work happens largely on other threads while this one waits; its
// CPU time would miss that.
BENCHMARK(BM_StartToFirstPolledFrame)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// Stop of a pushed-PCM session with `queued` frames sent just before it.
void BM_StopWithQueuedPushedFrames(benchmark::State& state) {
    const auto queued = static_cast<int>(state.range(0));
    Engine engine;
    const std::vector<float> samples(kSamples, 0.25f);
    std::uint64_t received_frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto session = must(draft::Session::create());
        auto pcm = must(session.source(std::string(audio_input::pcm_source_type_id), {}));
        must(must(pcm.output("audio")).send(must(session.polled_audio())));
        auto spec = must(session.freeze());
        // The writer is bound to the source id found in the frozen spec. front() is the right
        // instance because the session declares one source, and it must be read before start()
        // takes the spec.
        auto writer = engine.pcm->bind(tdv::graph::SourceInstanceId(spec.source_instances.front().source_id),
                                       must(engine.pcm->reserve(must(audio_input::AudioInputConfig::create(48000, 1, 8, kSamples)))));
        auto running_session = engine.start(std::move(spec));
        for (int i = 0; i < queued; ++i) {
            auto acquired = writer.try_acquire();
            if (!acquired) throw std::logic_error(acquired.error().to_string());
            auto buffer = std::move(*acquired);
            (void)buffer.try_copy_from_slice(samples);
            // A refused frame would leave fewer queued than the argument says and make the drain
            // look cheaper, so it ends the run.
            if (!writer.try_send(std::move(buffer))) throw std::logic_error("send refused");
        }
        // Only the stop and the recording of its outcome are timed; filling the queue is not.
        state.ResumeTiming();
        running_session.set_stop_outcome(running_session.stop_once(false));
        state.PauseTiming();
        for (const auto& endpoint : running_session.final_observations().endpoints) {
            // The total runs across all iterations and is divided by their number below: 20 stops
            // that each deliver 8 frames add up to 160, reported as 8.
            received_frames += endpoint.observations.frames_received_total;
        }
        // The timer has to be running again when the pass ends, since the next one opens with
        // PauseTiming.
        state.ResumeTiming();
    }
    state.counters["queued_frames"] = queued;
    // Frames the endpoint received per session: all of those queued when the stop began.
    state.counters["endpoint_frames_per_stop"] =
        benchmark::Counter(static_cast<double>(received_frames) / static_cast<double>(state.iterations()));
}
// Arg(0) is the baseline with nothing queued; the time for Arg(8) divided by it gives the relative
// cost of the drain.
BENCHMARK(BM_StopWithQueuedPushedFrames)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
