// One read of a bus-subscription receipt: the envelope taken from the endpoint's ring, checked and
// copied into an owned envelope for Python (a 960-sample stereo audio frame, 3840 bytes), printed
// against a memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/memcpy_anchor.h"
#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/frame/lineaged_audio_frame.h"
#include "python/signals/subscription.h"

namespace {

using namespace tindervox;

// Builds the one envelope the benchmark sends again and again. The 960 floats are interleaved
// stereo, so they are 480 samples per channel, or 10 ms at 48000 Hz, and 960 × 4 = 3840 bytes.
// Source 2, sequence 3 and timestamp 4 are repeated in each layer so that the layers describe the
// same frame.
graph::SharedSignalEnvelope stereo_envelope() {
    const auto pool = frame::AudioBufferPool::create(1, 960);
    auto handle = pool->acquire();
    std::vector<float> samples(960, 0.25f);
    (void)handle->try_copy_from_slice(samples);
    const frame::AudioFrameInfo info{.stream_id = 1, .source_id = 2, .sequence_number = 3, .timestamp_ns = 4,
                                     .sample_rate_hz = 48000, .channels = 2};
    auto built = frame::AudioFrame::try_new(info, std::move(*handle));
    const frame::FrameLineage frame_lineage{.source_id = 2, .sequence_number = 3, .timestamp_ns = 4, .clock_id = 1,
                                            .source_generation = 1};
    auto lineaged = frame::LineagedAudioFrame::try_new(std::move(*built), frame_lineage);
    auto lineage = graph::SignalLineage::try_new(
        {.stream_id = 1, .source_id = 2, .clock_id = 1, .sequence_number = 3, .source_generation = 1});
    // The envelope is const behind a shared pointer, so every push can hand out the same object
    // without rebuilding it.
    return std::make_shared<const graph::SignalEnvelope>(graph::SignalEnvelope{
        .signal = graph::SignalSpec{graph::SignalClass::pcm_audio(), {}, {}},
        .payload = graph::SignalPayload::audio(*std::move(*lineaged).freeze()),
        .lineage = *lineage,
        .timing = *graph::SignalTiming::try_new({.session_timestamp_ns = 4}),
        .derivation = std::nullopt});
}

void BM_SignalReceiptPollAudioEnvelope(benchmark::State& state) {
    const graph::SharedSignalEnvelope envelope = stereo_envelope();
    auto [producer, consumer] = util::make_spsc_ring<graph::SharedSignalEnvelope>(4);
    // The 4 repeats the ring capacity above.
    const auto stats = std::make_shared<graph::SignalEdgeStats>(4, 4096);
    python::signals::SignalReceipt receipt;
    if (!receipt.activate(endpoint::EndpointSignalReceiver(std::move(consumer), stats))) {
        state.SkipWithError("the receipt did not open");
        return;
    }
    // 960 floats of 4 bytes give the 3840 bytes used for the memcpy comparison.
    bench::AnchoredTimer timer(3840, 1);
    timer.start();
    for (auto _ : state) {
        // The push below goes straight into the ring, which knows nothing of these stats, so the
        // depth is raised by hand. This add, the pointer copy and the push all fall between start
        // and report, together with the poll.
        stats->depth_signals.fetch_add(1, std::memory_order_relaxed);
        (void)producer.try_push(graph::SharedSignalEnvelope(envelope));
        // One push and one poll per iteration on the same thread, so no waiting on another thread
        // enters the figure.
        python::signals::SignalRead read = receipt.poll();
        benchmark::DoNotOptimize(read);
    }
    timer.report(state);
}
BENCHMARK(BM_SignalReceiptPollAudioEnvelope)->Apply(tindervox::bench::fixed_iterations_from_env);

}  // namespace
