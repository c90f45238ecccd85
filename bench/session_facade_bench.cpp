// One pushed frame through a running session started with the public interface: from the
// application's send into its pushed PCM input, through the typed-source thread, the generated-audio
// bridge, the runtime worker's plan and the polled-audio worker, to the application's poll. Printed
// beside a memcpy of the frame measured in the same run; the difference is the session's hand-offs,
// which include each thread's wake-up from its idle wait.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "engine/session_engine/session.h"
#include "memcpy_anchor.h"

namespace {

namespace tdv = tindervox;
namespace pcm = tdv::session::extensions::audio_input;

constexpr std::uint64_t kSamples = 960;

void BM_PushedFrameToPoll(benchmark::State& state) {
    tdv::Session session = tdv::SessionBuilder{}.build();
    auto pushed = session.pcm_source(pcm::AudioInputConfig::create(48000, 1, 8, kSamples).value());
    if (!pushed) throw std::logic_error(pushed.error().to_string());
    auto polled = session.polled_audio();
    if (!polled || !pushed->output.send(*polled)) throw std::logic_error("declaration refused");
    auto running = std::move(session).start_cancellable({});
    if (!running) throw std::logic_error(running.error().message());

    const std::vector<float> frame(kSamples, 0.25f);
    tdv::bench::AnchoredTimer timer(kSamples * sizeof(float), 1);
    std::uint64_t lost = 0;
    timer.start();
    for (auto _ : state) {
        auto buffer = pushed->input.try_acquire();
        if (!buffer || !buffer->try_copy_from_slice(frame) || !pushed->input.try_send(std::move(*buffer))) {
            ++lost;
            continue;
        }
        for (;;) {
            auto lease = running->wait_audio(std::chrono::seconds(1));
            if (!lease || !*lease) {
                ++lost;
                break;
            }
            if ((*lease)->len() > 0) {
                benchmark::DoNotOptimize((*lease)->frame(0).samples().data());
                break;
            }
        }
    }
    timer.report(state);
    state.counters["lost"] = static_cast<double>(lost);
    (void)running->stop();
}
BENCHMARK(BM_PushedFrameToPoll)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
