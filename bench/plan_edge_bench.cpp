// Plan edge dispatch cost per frame, printed beside a memcpy of the same frame bytes measured in the
// same run (and as a ratio to one taken inside each benchmark): one edge of each copy policy, a
// 4-way copy-to-branch-pool fan-out and a 4-way share-read-only fan-out. Each iteration builds a
// pooled 20 ms mono frame, dispatches it, receives it on every edge and lets it go, which is the
// whole per-frame life of a plan edge. A synchronisation floor shows the least such a fan-out can
// cost on the machine it runs on.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/model/graph/compile/graph_ir.h"
#include "engine/model/graph/plan/runtime_plan.h"
#include "engine/runtime/plan/plan_edge_router.h"

#include "bench/memcpy_anchor.h"

namespace {

using tindervox::graph::CopyPolicy;
namespace frame = tindervox::frame;
namespace graph = tindervox::graph;
namespace plan = tindervox::runtime::plan;

constexpr std::uint32_t kSamples = 960;  // 20 ms at 48 kHz, mono
constexpr std::uint64_t kFrameBytes = kSamples * sizeof(float);

plan::PlanEdgeRouterParts make_router(CopyPolicy policy, std::uint32_t edges) {
    graph::compile::GraphIr ir;
    graph::plan::RuntimePlan runtime_plan;
    for (std::uint32_t i = 0; i < edges; ++i) {
        ir.edges.push_back(graph::compile::ResolvedEdge{
            .id = graph::EdgeId(i),
            .producer = {graph::NodeId(1), "out"},
            .consumer = {graph::NodeId(10 + i), "in"},
            .declared_settings = std::nullopt,
            .negotiated_settings = std::nullopt,
        });
        runtime_plan.edge_memory_plans.push_back({8, kFrameBytes, graph::EdgeId(i), policy});
    }
    auto built = plan::PlanEdgeRouter::create(runtime_plan, ir, graph::plan::FrameSpec{});
    if (!built) throw std::logic_error(built.error().to_string());
    return std::move(*built);
}

// A frame over a slot whose samples were written once up front, so the loop copies nothing itself.
frame::LineagedAudioFrame make_frame(const std::shared_ptr<frame::AudioBufferPool>& pool,
                                     std::uint64_t sequence) {
    const frame::FrameLineage lineage{.source_id = 7, .sequence_number = sequence,
                                      .timestamp_ns = 1 + sequence * 20'000'000, .clock_id = 1};
    auto audio = frame::AudioFrame::try_new(
        {.stream_id = 1, .source_id = 7, .sequence_number = sequence, .timestamp_ns = lineage.timestamp_ns,
         .sample_rate_hz = 48000, .channels = 1},
        *pool->acquire());
    return *frame::LineagedAudioFrame::try_new(std::move(*audio), lineage);
}

void dispatch_loop(benchmark::State& state, CopyPolicy policy, std::uint32_t edges) {
    auto [router, receivers] = make_router(policy, edges);
    const plan::RouteSet routes = router.routes_from(graph::NodeId(1), "out");
    auto pool = frame::AudioBufferPool::create(4, kSamples);
    // Leased, as every source leases the pool it takes its frames from.
    const auto source_lease = pool->lease();
    std::uint64_t sequence = 0;
    std::uint64_t now = 1'000'000'000;
    // A branch pool edge copies the frame once per edge; the others copy nothing on the way.
    const std::size_t copies = policy == CopyPolicy::CopyToBranchPool ? edges : 1;
    tindervox::bench::AnchoredTimer timer(kFrameBytes, copies);
    timer.start();
    for (auto _ : state) {
        const auto outcome = router.dispatch(routes, make_frame(pool, sequence++), now);
        for (auto& receiver : receivers) {
            benchmark::DoNotOptimize(receiver.recv_at(now + 1000));
        }
        if (outcome.frames_delivered != edges) state.SkipWithError("a frame was dropped");
        now += 20'000'000;
    }
    timer.report(state, edges);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes * edges));
    state.counters["edges"] = edges;
}

void BM_PlanEdgeDispatch_MoveExclusive(benchmark::State& state) {
    dispatch_loop(state, CopyPolicy::MoveExclusive, 1);
}
void BM_PlanEdgeDispatch_CopyToBranchPool1(benchmark::State& state) {
    dispatch_loop(state, CopyPolicy::CopyToBranchPool, 1);
}
void BM_PlanEdgeDispatch_ShareReadOnly1(benchmark::State& state) {
    dispatch_loop(state, CopyPolicy::ShareReadOnly, 1);
}
void BM_PlanEdgeDispatch_CopyToBranchPool4(benchmark::State& state) {
    dispatch_loop(state, CopyPolicy::CopyToBranchPool, 4);
}
void BM_PlanEdgeDispatch_ShareReadOnly4(benchmark::State& state) {
    dispatch_loop(state, CopyPolicy::ShareReadOnly, 4);
}

// The peer: copying the frame's bytes `range(0)` times, once per edge.
void BM_PlanEdgeMemcpyPeer(benchmark::State& state) {
    const auto copies = static_cast<std::size_t>(state.range(0));
    std::vector<float> source(kSamples, 0.25F);
    std::vector<std::vector<float>> targets(copies, std::vector<float>(kSamples));
    for (auto _ : state) {
        for (auto& target : targets) {
            std::memcpy(target.data(), source.data(), kFrameBytes);
            benchmark::DoNotOptimize(target.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes * copies));
    state.counters["edges"] = static_cast<double>(copies);
}

// The floor under any copy-to-branch-pool fan-out on this machine: per edge, only the copy and the
// read-modify-writes every such edge must make (the slot's compare-and-swap out of the free mask,
// the pool share the slot's handle takes and gives back, the send's sequentially consistent mark
// that a closing receiver or a sleeping consumer pairs with, and the free bit set again), without
// a ring, telemetry, a source frame or any frame wrapper. Printed beside the same memcpy anchor:
// a dispatch can come near this ratio but never below it. The second argument 0 leaves out the pool
// share, for what a pool that its owners alone kept alive could reach.
void BM_PlanEdgeSynchronisationFloor(benchmark::State& state) {
    struct alignas(64) Word {
        std::atomic<std::uint64_t> value{0};
    };
    const auto edges = static_cast<std::size_t>(state.range(0));
    const bool pool_share = state.range(1) != 0;
    std::vector<float> source(kSamples, 0.25F);
    std::vector<std::vector<float>> targets(edges, std::vector<float>(kSamples));
    std::vector<Word> free_masks(edges);
    std::vector<Word> pool_shares(edges);
    std::vector<Word> send_marks(edges);
    for (Word& mask : free_masks) mask.value = 0xff;
    tindervox::bench::AnchoredTimer timer(kFrameBytes, edges);
    timer.start();
    for (auto _ : state) {
        for (std::size_t e = 0; e < edges; ++e) {
            std::uint64_t mask = free_masks[e].value.load();
            while (!free_masks[e].value.compare_exchange_weak(mask, mask & (mask - 1))) {
            }
            if (pool_share) pool_shares[e].value.fetch_add(1);
            send_marks[e].value.store(1);
            std::memcpy(targets[e].data(), source.data(), kFrameBytes);
            benchmark::DoNotOptimize(targets[e].data());
            send_marks[e].value.store(0, std::memory_order_release);
        }
        for (std::size_t e = 0; e < edges; ++e) {
            if (pool_share) pool_shares[e].value.fetch_sub(1);
            free_masks[e].value.fetch_or(1);
        }
        benchmark::ClobberMemory();
    }
    timer.report(state, static_cast<double>(edges));
    state.counters["edges"] = static_cast<double>(edges);
}

BENCHMARK(BM_PlanEdgeDispatch_MoveExclusive)->Apply(tindervox::bench::fixed_iterations_from_env);
BENCHMARK(BM_PlanEdgeDispatch_CopyToBranchPool1)->Apply(tindervox::bench::fixed_iterations_from_env);
BENCHMARK(BM_PlanEdgeDispatch_ShareReadOnly1)->Apply(tindervox::bench::fixed_iterations_from_env);
BENCHMARK(BM_PlanEdgeMemcpyPeer)->Arg(1)->Apply(tindervox::bench::fixed_iterations_from_env);
BENCHMARK(BM_PlanEdgeDispatch_CopyToBranchPool4)->Apply(tindervox::bench::fixed_iterations_from_env);
BENCHMARK(BM_PlanEdgeDispatch_ShareReadOnly4)->Apply(tindervox::bench::fixed_iterations_from_env);
BENCHMARK(BM_PlanEdgeMemcpyPeer)->Arg(4)->Apply(tindervox::bench::fixed_iterations_from_env);
BENCHMARK(BM_PlanEdgeSynchronisationFloor)
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({4, 0})
    ->Apply(tindervox::bench::fixed_iterations_from_env);

}  // namespace
