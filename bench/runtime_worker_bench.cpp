// The runtime worker's per-frame path, printed beside a memcpy of the same frame bytes measured in
// the same run: a frame placed in a capture's ring is pulled with its lineage, recorded in the
// activity and signal telemetry, sent into the plan source ring, run by the plan runner through a
// microphone ingress to one endpoint edge, and received there. The loop includes the capture
// reader's own write of the frame; the ratio counter is the path's time over the memcpy's. Beside
// it, the same path with a thread taking the stem's and route's metrics every millisecond.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <atomic>
#include <vector>

#include "engine/capture/owner/capture_owner.h"
#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/graph/compile/graph_ir.h"
#include "engine/model/graph/node_registry.h"
#include "engine/model/graph/plan/runtime_plan.h"
#include "engine/model/session/compile/builtin_lowerers.h"
#include "engine/runtime/plan/builtin_nodes.h"
#include "engine/runtime/plan/runner.h"
#include "engine/model/timing/monotonic_clock.h"
#include "engine/session_engine/running/session_metrics.h"
#include "engine/session_engine/runtime_worker/runtime_worker.h"

namespace {

namespace capture_owner = tindervox::capture::capture_owner;
namespace frame = tindervox::frame;
namespace graph = tindervox::graph;
namespace plan = tindervox::runtime::plan;
namespace running = tindervox::session::lifecycle::running;
namespace telemetry = tindervox::session::lifecycle::telemetry;
using tindervox::capture::authorization::CaptureError;
using tindervox::capture::selection::CaptureBackendObservations;
using tindervox::capture::selection::CaptureBackendObservationsSnapshot;

constexpr std::uint32_t kSamples = 960;  // 20 ms at 48 kHz, mono
constexpr std::uint64_t kFrameBytes = kSamples * sizeof(float);
constexpr std::uint64_t kSourceId = 7;
constexpr std::string_view kEndpointType = "endpoint.bench";

// A backend whose reader is the benchmark loop: it keeps the delivery it was opened with.
struct Delivery {
    std::optional<capture_owner::CaptureDelivery> delivery;
    std::shared_ptr<CaptureBackendObservations> observations = std::make_shared<CaptureBackendObservations>();
};

class ActiveBackend final : public capture_owner::ActiveCaptureBackend {
public:
    explicit ActiveBackend(std::shared_ptr<Delivery> shared) : shared_(std::move(shared)) {}
    std::uint64_t source_id() const override { return kSourceId; }
    std::optional<capture_owner::CaptureNativeFormat> native_format() const override { return std::nullopt; }
    std::shared_ptr<const CaptureBackendObservations> observation_handle() const override {
        return shared_->observations;
    }
    CaptureBackendObservationsSnapshot observations() const override { return shared_->observations->snapshot(); }
    // The benchmark loop delivers every frame itself: no reader of the backend's own to drain.
    void begin_stop() override {}
    bool reader_ended() const override { return true; }
    tindervox::util::Result<CaptureBackendObservationsSnapshot, CaptureError> stop_and_join() && override {
        shared_->delivery.reset();
        return shared_->observations->snapshot();
    }

private:
    std::shared_ptr<Delivery> shared_;
};

class PreparedBackend final : public capture_owner::PreparedCaptureBackend {
public:
    explicit PreparedBackend(std::shared_ptr<Delivery> shared) : shared_(std::move(shared)) {}
    tindervox::util::Result<std::unique_ptr<capture_owner::ActiveCaptureBackend>, CaptureError> open(
        capture_owner::CaptureDelivery delivery) && override {
        shared_->delivery.emplace(std::move(delivery));
        return std::unique_ptr<capture_owner::ActiveCaptureBackend>(std::make_unique<ActiveBackend>(shared_));
    }

private:
    std::shared_ptr<Delivery> shared_;
};

class Backend final : public capture_owner::CallbackCaptureBackend {
public:
    explicit Backend(std::shared_ptr<Delivery> shared) : shared_(std::move(shared)) {}
    tindervox::util::Result<std::unique_ptr<capture_owner::PreparedCaptureBackend>, CaptureError> prepare(
        tindervox::capture::selection::CaptureMode) const override {
        return std::unique_ptr<capture_owner::PreparedCaptureBackend>(std::make_unique<PreparedBackend>(shared_));
    }

private:
    std::shared_ptr<Delivery> shared_;
};

// The worker's per-frame path over one microphone stem into one endpoint edge, with the handles a
// metrics snapshot reads for that stem and route.
class FramePathRig {
public:
    // None with the reason when the rig cannot be built.
    static std::unique_ptr<FramePathRig> create(std::string& failure) {
        auto rig = std::unique_ptr<FramePathRig>(new FramePathRig());
        if (!rig->build(failure)) return nullptr;
        return rig;
    }

    // The capture reader writes one pooled frame; the worker pulls it into the plan, runs the plan,
    // and the endpoint receives it. False when the frame was lost.
    bool step() {
        auto slot = pool_->acquire();
        (void)slot->try_copy_from_slice(tone_);
        auto audio = frame::AudioFrame::try_new({.stream_id = 1, .source_id = kSourceId, .sequence_number = sequence_,
                                                 .timestamp_ns = 1 + sequence_ * 20'000'000,
                                                 .sample_rate_hz = 48000, .channels = 1},
                                                std::move(*slot));
        ++sequence_;
        (void)shared_->delivery->frames.try_send(std::move(*audio));

        const running::FramePull pull = running::pull_ready_frames(*source_);
        const auto report = runner_->process_ready_with_clock(64);
        benchmark::DoNotOptimize(edges_[0].try_recv_receipt());
        return pull.frames_taken == 1 && report && report->frames_delivered == 1;
    }

    // What a metrics snapshot copies of this stem and its route; reads only, from any thread.
    void read_metrics(std::uint64_t now_ns) const {
        benchmark::DoNotOptimize(activity_.observations(now_ns));
        benchmark::DoNotOptimize(signal_.observations(now_ns));
        benchmark::DoNotOptimize(capture_.observations());
        benchmark::DoNotOptimize(capture_.replacement_observations(now_ns));
        benchmark::DoNotOptimize(running::SessionIngressQueueMetrics::from(ingress_->snapshot()));
        benchmark::DoNotOptimize(edge_telemetry_->snapshot());
    }

    const std::vector<float>& tone() const noexcept { return tone_; }

private:
    FramePathRig() = default;

    bool build(std::string& failure) {
        if (!plan::register_session_graph_nodes_with_sample_spec(registry_, 48000, 1, true) ||
            !registry_.register_definition(std::make_shared<plan::EndpointBoundaryDefinition>(
                graph::NodeTypeId(kEndpointType), 48000, std::nullopt))) {
            failure = "registration failed";
            return false;
        }
        graph::compile::GraphIr ir;
        graph::plan::RuntimePlan runtime_plan;
        const graph::NodeTypeId ingress(tindervox::session::extensions::builtins::microphone_source_node_type);
        const graph::NodeTypeId endpoint_type(kEndpointType);
        ir.nodes.push_back({{graph::NodeId(0), ingress, {}}, registry_.get(ingress)->descriptor()});
        ir.nodes.push_back({{graph::NodeId(1), endpoint_type, {}}, registry_.definition(endpoint_type)->descriptor()});
        runtime_plan.order = {graph::NodeId(0), graph::NodeId(1)};
        ir.edges.push_back(graph::compile::ResolvedEdge{
            .id = graph::EdgeId(0),
            .producer = {graph::NodeId(0), "audio"},
            .consumer = {graph::NodeId(1), "audio"},
            .declared_settings = std::nullopt,
            .negotiated_settings = std::nullopt,
        });
        runtime_plan.edge_memory_plans.push_back({8, kFrameBytes, graph::EdgeId(0), graph::CopyPolicy::MoveExclusive});
        runtime_plan.edge_count = 1;
        auto built = plan::RealtimePlanExecutor::create(runtime_plan, ir, registry_, {}, graph::plan::FrameSpec{});
        if (!built) {
            failure = "plan build failed";
            return false;
        }
        auto closed = plan::make_inputs_closed_flag();
        auto channel = plan::plan_source_channel(graph::NodeId(0), 8, closed);
        std::vector<plan::PlanSourceInput> inputs;
        ingress_.emplace(channel->second.observations());
        inputs.push_back(std::move(channel->second));
        auto runner = plan::RealtimePlanRunner::create(std::move(built->executor), std::move(inputs), closed);
        edges_ = std::move(built->external_receivers);
        edge_telemetry_ = edges_[0].telemetry();

        Backend backend(shared_);
        auto prepared = capture_owner::prepare_capture_with_start_gate(
            backend,
            {tindervox::capture::selection::CaptureMode::SystemMix{}, 1, 1, 8, 4,
             tindervox::capture::timeline::CaptureTimeline::initialize_monotonic_timestamp_domain()},
            tindervox::capture::frame_stream::CaptureDeliveryStartGate::already_open());
        auto owner = std::move(*prepared).open_with_continuity(1, 0);
        if (!runner || !owner) {
            failure = "rig failed";
            return false;
        }
        runner_.emplace(std::move(*runner));
        capture_ = telemetry::SourceCaptureObservationHandle(owner->observation_receipt());
        source_.emplace(running::RuntimeSource{std::move(*owner),
                                               tindervox::session::declaration::selector::Microphone{},
                                               std::move(channel->first), activity_, signal_, capture_,
                                               graph::StemId(1)});
        return true;
    }

    graph::NodeRegistry registry_;
    std::shared_ptr<Delivery> shared_ = std::make_shared<Delivery>();
    std::optional<plan::RealtimePlanRunner> runner_;
    std::vector<plan::PlanEdgeReceiver> edges_;
    std::shared_ptr<plan::EdgeTelemetry> edge_telemetry_;
    std::optional<plan::PlanSourceObservationHandle> ingress_;
    telemetry::SourceActivityObservationHandle activity_{graph::StemId(1), 1};
    telemetry::SourceSignalObservationHandle signal_;
    telemetry::SourceCaptureObservationHandle capture_{std::nullopt};
    std::optional<running::RuntimeSourceState> source_;
    std::shared_ptr<frame::AudioBufferPool> pool_ = frame::AudioBufferPool::create(8, kSamples);
    std::vector<float> tone_ = std::vector<float>(kSamples, 0.25F);
    std::uint64_t sequence_ = 0;
};

void BM_RuntimeWorkerFramePath(benchmark::State& state) {
    std::string failure;
    auto rig = FramePathRig::create(failure);
    if (!rig) {
        state.SkipWithError(failure.c_str());
        return;
    }
    const std::vector<float>& tone = rig->tone();
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!rig->step()) state.SkipWithError("frame lost");
    }
    const double path_ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count() /
        static_cast<double>(state.iterations());

    // The peer in the same run: one memcpy of the frame's bytes.
    std::vector<float> target(kSamples);
    constexpr int kCopies = 200'000;
    const auto copy_started = std::chrono::steady_clock::now();
    for (int i = 0; i < kCopies; ++i) {
        std::memcpy(target.data(), tone.data(), kFrameBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    const double memcpy_ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - copy_started).count() / kCopies;
    state.counters["path_ns"] = path_ns;
    state.counters["memcpy_ns"] = memcpy_ns;
    state.counters["ratio"] = memcpy_ns > 0 ? path_ns / memcpy_ns : 0.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

BENCHMARK(BM_RuntimeWorkerFramePath);

// The same path with a thread beside it that takes this stem's and route's metrics every
// millisecond, against the path alone measured first in the same run: the snapshot reads atomics
// and takes no lock the path takes, so the ratio stays near 1.
void BM_RuntimeWorkerFramePathBesideSnapshots(benchmark::State& state) {
    std::string failure;
    auto rig = FramePathRig::create(failure);
    if (!rig) {
        state.SkipWithError(failure.c_str());
        return;
    }
    constexpr int kAloneFrames = 200'000;
    const auto alone_started = std::chrono::steady_clock::now();
    for (int i = 0; i < kAloneFrames; ++i) {
        if (!rig->step()) state.SkipWithError("frame lost");
    }
    const double alone_ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - alone_started).count() /
        kAloneFrames;

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> snapshots{0};
    std::thread reader([&] {
        while (!done.load(std::memory_order_relaxed)) {
            rig->read_metrics(tindervox::timing::monotonic_timestamp_ns());
            snapshots.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!rig->step()) state.SkipWithError("frame lost");
    }
    const double beside_ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count() /
        static_cast<double>(state.iterations());
    done = true;
    reader.join();
    state.counters["alone_ns"] = alone_ns;
    state.counters["beside_snapshots_ns"] = beside_ns;
    state.counters["snapshots"] = static_cast<double>(snapshots.load());
    state.counters["ratio"] = alone_ns > 0 ? beside_ns / alone_ns : 0.0;
}

BENCHMARK(BM_RuntimeWorkerFramePathBesideSnapshots)->MinTime(1.0);

}  // namespace
