// The per-item cost of feeding a connector through the polling worker, printed beside draining the
// same plan edge with its receiver directly, in the same run, with the ratio of the two. Both sides
// refill the edge with one shared frame per item in batches of the edge's capacity and let each
// item go as soon as it is received; the driver only counts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/connector/driver.h"
#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/runtime/plan/endpoint_audio_receiver.h"
#include "engine/runtime/plan/plan_edge.h"

namespace {

namespace connector = tindervox::connector;
namespace driver = tindervox::connector::worker::driver;
namespace frame = tindervox::frame;
namespace graph = tindervox::graph;
namespace plan = tindervox::runtime::plan;
using connector::observations::ConnectorShutdownMode;
using connector::observations::ConnectorStopToken;
using connector::worker::ConnectorContext;

constexpr std::uint32_t kSamples = 960;  // 20 ms at 48 kHz, mono
// Also the size of one refill, so a refill fits exactly when the edge is empty: 256 frames go in
// and none can be left over from the batch before.
constexpr std::uint32_t kBatch = 256;    // the edge's capacity
// 256 * 64 gives 16384 items for each side in one benchmark iteration.
constexpr std::uint32_t kBatches = 64;   // per benchmark iteration

// Takes one buffer from the pool and freezes it into the frame that every send shares, so no
// samples are produced or copied per item here. The results are dereferenced unchecked, so the
// pool must still have a free buffer when this is called.
frame::SharedLineagedAudioFrame shared_frame(const std::shared_ptr<frame::AudioBufferPool>& pool) {
    // Source, sequence number and timestamp repeat those given to the audio frame below, so that
    // both describe the same audio.
    const frame::FrameLineage lineage{.source_id = 7, .sequence_number = 0, .timestamp_ns = 1, .clock_id = 1};
    auto audio = frame::AudioFrame::try_new(
        {.stream_id = 1, .source_id = 7, .sequence_number = 0, .timestamp_ns = 1, .sample_rate_hz = 48000, .channels = 1},
        *pool->acquire());
    return *std::move(*frame::LineagedAudioFrame::try_new(std::move(*audio), lineage)).freeze();
}

std::pair<plan::EdgeSender, plan::PlanEdgeReceiver> bench_edge() {
    return plan::make_plan_edge(plan::PlanEdgeTarget{graph::EdgeId(0), graph::NodeId(2), "in"}, kBatch);
}

// Expects an empty edge, as it sends a full capacity's worth. A refused frame throws, because a
// short batch would spoil the item counts that both sides rely on.
void refill(plan::EdgeSender& sender, const frame::SharedLineagedAudioFrame& item) {
    for (std::uint32_t i = 0; i < kBatch; ++i) {
        if (!sender.send(item, 1)) throw std::logic_error("bench edge refused a frame");
    }
}

// Counts items and refills the edge at the end of each batch until the last batch, then asks for
// the drain that ends the run.
class CountingDriver final : public driver::ConnectorDriver {
public:
    // `delivered` outlives the driver, which the worker releases when its run ends.
    CountingDriver(plan::EdgeSender& sender, const frame::SharedLineagedAudioFrame& item, ConnectorStopToken& stop,
                   std::uint64_t& delivered)
        : sender_(sender), item_(item), stop_(stop), delivered_(delivered) {}

    // Like idle, shutdown and cancel_preparation below, this succeeds at once without work, which
    // leaves the worker's own cost as what is measured.
    tindervox::util::Result<void, connector::error::ConnectorError> start(const ConnectorContext&) override {
        return {};
    }
    tindervox::util::Result<driver::ConnectorDeliveryOutcome, connector::error::ConnectorError> deliver(
        driver::ConnectorDeliveryItem item, const ConnectorContext&) override {
        benchmark::DoNotOptimize(item.audio());
        // Counts first, then tests: at 256 the whole batch has been taken off the edge, so there
        // is room for the next one. At 16384 the second test fails and the stop is requested
        // instead. With the batch queued before the run, that makes 1 + 63 = 64 batches.
        if (++delivered_ % kBatch == 0) {
            if (delivered_ < std::uint64_t{kBatch} * kBatches) {
                refill(sender_, item_);
            } else {
                stop_.request_stop();
            }
        }
        return driver::ConnectorDeliveryOutcome::Delivered;
    }
    tindervox::util::Result<void, connector::error::ConnectorError> idle(const ConnectorContext&) override { return {}; }
    tindervox::util::Result<void, connector::error::ConnectorError> shutdown(ConnectorShutdownMode,
                                                                             const ConnectorContext&) override {
        return {};
    }
    tindervox::util::Result<void, connector::error::ConnectorError> cancel_preparation() override { return {}; }

private:
    // These refer to locals of the benchmark that are declared before the worker, which owns this
    // driver, so they are destroyed after it.
    plan::EdgeSender& sender_;
    const frame::SharedLineagedAudioFrame& item_;
    ConnectorStopToken& stop_;
    std::uint64_t& delivered_;
};

// Describes the single input the worker polls. The port name matches the target of bench_edge, and
// the configuration is resolved from a schema with no entries.
driver::ConnectorInputDescriptor descriptor() {
    auto schema = *connector::configuration::ConnectorConfigurationSchema::create(1, {});
    return driver::ConnectorInputDescriptor{
        .endpoint_id = graph::EndpointId(1),
        .connector_id = 1,
        .route_id = graph::RouteId(1),
        .port_name = "in",
        .signal = graph::SignalSpec{graph::SignalClass::pcm_audio(), {}, {}},
        .media = graph::MediaCaps::audio(graph::AudioCaps{}),
        .route_settings = {},
        .configuration = *schema.resolve({}),
    };
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each side is timed separately and summed over all iterations. The library's own time for the
// benchmark spans both sides and their setup, so the comparison is in the counters.
void BM_ConnectorPollingWorkerVsDirectReceive(benchmark::State& state) {
    auto pool = frame::AudioBufferPool::create(2, kSamples);
    const frame::SharedLineagedAudioFrame item = shared_frame(pool);
    const auto policy = *connector::readiness::ConnectorReadinessPolicy::create(std::chrono::seconds(10),
                                                                                std::chrono::milliseconds(5), 1, 1);
    double direct_s = 0;
    double polling_s = 0;
    std::uint64_t items = 0;
    for (auto _ : state) {
        {
            auto [sender, receiver] = bench_edge();
            plan::EndpointAudioReceiver direct(std::move(receiver));
            const auto start = std::chrono::steady_clock::now();
            for (std::uint32_t b = 0; b < kBatches; ++b) {
                refill(sender, item);
                // Runs until the edge is empty, which the next refill needs. Each receipt is
                // destroyed before the following receive.
                while (std::optional<plan::PlanEdgeReceipt> receipt = direct.try_recv()) {
                    benchmark::DoNotOptimize(&*receipt);
                }
            }
            direct_s += seconds_since(start);
        }
        {
            auto [sender, receiver] = bench_edge();
            // Every run ends by requesting a stop, so each needs a token of its own. The driver
            // and the context share it, which is how a request made in a delivery reaches the
            // worker.
            auto stop = std::make_shared<ConnectorStopToken>();
            std::uint64_t delivered = 0;
            auto counting = std::make_unique<CountingDriver>(sender, item, *stop, delivered);
            std::vector<driver::DriverInput> inputs;
            inputs.push_back(driver::DriverInput{plan::EndpointAudioReceiver(std::move(receiver)), descriptor(),
                                                 std::nullopt});
            driver::PollingConnectorWorker worker(std::move(inputs), std::move(counting));
            ConnectorContext context(policy, stop,
                                     connector::observations::ConnectorWorkerState(
                                         connector::observations::ConnectorObservationHandle::create(),
                                         std::make_shared<connector::observations::ConnectorRuntimeCounters>()),
                                     std::make_shared<connector::worker::ReadinessProbeState>());
            // The driver refills only from within a delivery, so without this first batch nothing
            // would ever be delivered and no stop requested.
            refill(sender, item);
            const auto start = std::chrono::steady_clock::now();
            if (!worker.run(context)) throw std::logic_error("bench connector failed");
            polling_s += seconds_since(start);
            // Both sums are divided by the same item count, so a shortfall here would make polling
            // look cheaper than it is.
            if (delivered != std::uint64_t{kBatch} * kBatches) throw std::logic_error("items were lost");
        }
        // Added once for both sides, since each handled this many.
        items += std::uint64_t{kBatch} * kBatches;
    }
    // For example, 0.0008192 s over one iteration's 16384 items is 50 ns per item.
    const double direct_ns = direct_s * 1e9 / static_cast<double>(items);
    const double polling_ns = polling_s * 1e9 / static_cast<double>(items);
    state.counters["direct_ns_per_item"] = direct_ns;
    state.counters["polling_ns_per_item"] = polling_ns;
    state.counters["polling_to_direct"] = polling_ns / direct_ns;
    state.SetItemsProcessed(static_cast<std::int64_t>(items));
}

BENCHMARK(BM_ConnectorPollingWorkerVsDirectReceive)->Unit(benchmark::kMillisecond);

}  // namespace
