// Plan runner cost per frame through process_ready_with_clock, printed beside a memcpy of the same
// frame bytes measured in the same run (and as a ratio to one taken inside each benchmark): one
// ingress feeding one move-exclusive edge, one ingress feeding a copy-to-branch-pool fan-out of 1 to
// 8 edges, and the marginal cost of one more edge, measured directly. Each iteration queues a pooled
// 20 ms mono frame on the source channel, runs the runner, and receives the frame on every endpoint
// edge.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/model/graph/compile/graph_ir.h"
#include "engine/model/graph/node_registry.h"
#include "engine/model/graph/plan/runtime_plan.h"
#include "engine/runtime/plan/builtin_nodes.h"
#include "engine/runtime/plan/runner.h"
#include "engine/model/session/compile/builtin_lowerers.h"

#include "bench/memcpy_anchor.h"

namespace {

using tindervox::graph::CopyPolicy;
namespace frame = tindervox::frame;
namespace graph = tindervox::graph;
namespace plan = tindervox::runtime::plan;

constexpr std::uint32_t kSamples = 960;  // 20 ms at 48 kHz, mono
constexpr std::uint64_t kFrameBytes = kSamples * sizeof(float);
constexpr std::string_view kEndpointType = "endpoint.bench";

struct Rig {
    std::optional<plan::RealtimePlanRunner> runner;
    std::optional<plan::PlanSourceSender> sender;
    std::vector<plan::PlanEdgeReceiver> endpoints;
};

// Microphone ingress node 0 feeding endpoints 1..edges.
Rig make_rig(const graph::NodeRegistry& registry, CopyPolicy policy, std::uint32_t edges) {
    graph::compile::GraphIr ir;
    graph::plan::RuntimePlan runtime_plan;
    const graph::NodeTypeId ingress(tindervox::session::extensions::builtins::microphone_source_node_type);
    ir.nodes.push_back({{graph::NodeId(0), ingress, {}}, registry.get(ingress)->descriptor()});
    runtime_plan.order.push_back(graph::NodeId(0));
    const graph::NodeTypeId endpoint_type(kEndpointType);
    for (std::uint32_t i = 0; i < edges; ++i) {
        ir.nodes.push_back({{graph::NodeId(1 + i), endpoint_type, {}}, registry.definition(endpoint_type)->descriptor()});
        runtime_plan.order.push_back(graph::NodeId(1 + i));
        ir.edges.push_back(graph::compile::ResolvedEdge{
            .id = graph::EdgeId(i),
            .producer = {graph::NodeId(0), "audio"},
            .consumer = {graph::NodeId(1 + i), "audio"},
            .declared_settings = std::nullopt,
            .negotiated_settings = std::nullopt,
        });
        runtime_plan.edge_memory_plans.push_back({8, kFrameBytes, graph::EdgeId(i), policy});
    }
    runtime_plan.edge_count = edges;
    auto built = plan::RealtimePlanExecutor::create(runtime_plan, ir, registry, {}, graph::plan::FrameSpec{});
    if (!built) throw std::logic_error(built.error().to_string());
    auto closed = plan::make_inputs_closed_flag();
    auto channel = plan::plan_source_channel(graph::NodeId(0), 8, closed);
    std::vector<plan::PlanSourceInput> inputs;
    inputs.push_back(std::move(channel->second));
    auto runner = plan::RealtimePlanRunner::create(std::move(built->executor), std::move(inputs), closed);
    Rig rig;
    rig.runner.emplace(std::move(*runner));
    rig.sender.emplace(std::move(channel->first));
    rig.endpoints = std::move(built->external_receivers);
    return rig;
}

// A frame over a slot whose samples were written once up front, so the loop copies nothing itself.
frame::LineagedAudioFrame make_frame(const std::shared_ptr<frame::AudioBufferPool>& pool, std::uint64_t sequence) {
    const frame::FrameLineage lineage{.source_id = 7, .sequence_number = sequence,
                                      .timestamp_ns = 1 + sequence * 20'000'000, .clock_id = 1};
    auto audio = frame::AudioFrame::try_new(
        {.stream_id = 1, .source_id = 7, .sequence_number = sequence, .timestamp_ns = lineage.timestamp_ns,
         .sample_rate_hz = 48000, .channels = 1},
        *pool->acquire());
    return *frame::LineagedAudioFrame::try_new(std::move(*audio), lineage);
}

bool register_nodes(graph::NodeRegistry& registry) {
    return plan::register_session_graph_nodes_with_sample_spec(registry, 48000, 1, true) &&
           registry.register_definition(std::make_shared<plan::EndpointBoundaryDefinition>(
               graph::NodeTypeId(kEndpointType), 48000, std::nullopt));
}

// One frame's whole life in the session: queued at the ingress, run, received on every endpoint.
bool run_frame(Rig& rig, const std::shared_ptr<frame::AudioBufferPool>& pool, std::uint64_t sequence) {
    if (!rig.sender->try_send(make_frame(pool, sequence))) return false;
    const auto report = rig.runner->process_ready_with_clock(64);
    bool received = report && report->frames_delivered == rig.endpoints.size();
    for (auto& endpoint : rig.endpoints) received = endpoint.try_recv_receipt().has_value() && received;
    return received;
}

void runner_loop(benchmark::State& state, CopyPolicy policy, std::uint32_t edges) {
    graph::NodeRegistry registry;
    if (!register_nodes(registry)) {
        state.SkipWithError("registration failed");
        return;
    }
    Rig rig = make_rig(registry, policy, edges);
    auto pool = frame::AudioBufferPool::create(4, kSamples);
    // Leased, as every source leases the pool it takes its frames from.
    const auto source_lease = pool->lease();
    std::uint64_t sequence = 0;
    const std::size_t copies = policy == CopyPolicy::CopyToBranchPool ? edges : 1;
    tindervox::bench::AnchoredTimer timer(kFrameBytes, copies);
    timer.start();
    for (auto _ : state) {
        if (!run_frame(rig, pool, sequence++)) state.SkipWithError("a frame was dropped");
    }
    timer.report(state, edges);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes * edges));
    state.counters["edges"] = edges;
}

void BM_PlanRunner_OneEdge(benchmark::State& state) { runner_loop(state, CopyPolicy::MoveExclusive, 1); }
void BM_PlanRunner_FanOut4(benchmark::State& state) { runner_loop(state, CopyPolicy::CopyToBranchPool, 4); }
void BM_PlanRunner_BranchEdges(benchmark::State& state) {
    runner_loop(state, CopyPolicy::CopyToBranchPool, static_cast<std::uint32_t>(state.range(0)));
}

// The marginal cost of one more edge in a compiled session: the same frames run in turn through a
// session of one copy-to-branch-pool edge and one of kWideEdges, and the difference per extra edge
// is printed beside a memcpy of the frame measured in the same run.
void BM_PlanRunner_MarginalEdge(benchmark::State& state) {
    constexpr std::uint32_t kWideEdges = 9;
    graph::NodeRegistry registry;
    if (!register_nodes(registry)) {
        state.SkipWithError("registration failed");
        return;
    }
    Rig narrow = make_rig(registry, CopyPolicy::CopyToBranchPool, 1);
    Rig wide = make_rig(registry, CopyPolicy::CopyToBranchPool, kWideEdges);
    auto pool = frame::AudioBufferPool::create(4, kSamples);
    // Leased, as every source leases the pool it takes its frames from.
    const auto source_lease = pool->lease();
    const double memcpy_ns = tindervox::bench::memcpy_anchor_ns(kFrameBytes, 1);
    using Clock = std::chrono::steady_clock;
    Clock::duration narrow_time{};
    Clock::duration wide_time{};
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool narrow_ok = run_frame(narrow, pool, sequence);
        const auto middle = Clock::now();
        const bool wide_ok = run_frame(wide, pool, sequence);
        const auto end = Clock::now();
        ++sequence;
        narrow_time += middle - start;
        wide_time += end - middle;
        if (!narrow_ok || !wide_ok) state.SkipWithError("a frame was dropped");
    }
    if (state.iterations() == 0) return;
    const auto per_frame = [&](Clock::duration d) {
        return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(state.iterations());
    };
    const double marginal_ns = (per_frame(wide_time) - per_frame(narrow_time)) / (kWideEdges - 1);
    state.counters["marginal_edge_ns"] = marginal_ns;
    state.counters["memcpy_ns"] = memcpy_ns;
    state.counters["x_memcpy"] = marginal_ns / memcpy_ns;
    state.counters["beyond_copy_ns_per"] = marginal_ns - memcpy_ns;
}

// The peer: copying the frame's bytes once.
void BM_PlanRunnerMemcpyPeer(benchmark::State& state) {
    std::vector<float> source(kSamples, 0.25F);
    std::vector<float> target(kSamples);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kFrameBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

BENCHMARK(BM_PlanRunner_OneEdge)->Apply(tindervox::bench::fixed_iterations_from_env);
BENCHMARK(BM_PlanRunner_FanOut4)->Apply(tindervox::bench::fixed_iterations_from_env);
BENCHMARK(BM_PlanRunner_BranchEdges)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Apply(tindervox::bench::fixed_iterations_from_env);
BENCHMARK(BM_PlanRunner_MarginalEdge)->Apply(tindervox::bench::fixed_iterations_from_env);
BENCHMARK(BM_PlanRunnerMemcpyPeer)->Apply(tindervox::bench::fixed_iterations_from_env);

}  // namespace
