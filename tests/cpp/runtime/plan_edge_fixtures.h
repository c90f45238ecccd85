// Plan edge test helpers: graphs and runtime plans written edge by edge, and a source of numbered
// lineaged frames whose samples tell which frame they came from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/model/graph/compile/graph_ir.h"
#include "engine/model/graph/plan/runtime_plan.h"
#include "engine/runtime/plan/plan_edge_router.h"

namespace tindervox::runtime::plan::testing {

// One plan edge from (producer, port) to consumer. Edges without a node in the graph are plan
// edges by their media (`Any` unless given).
struct EdgeDef {
    std::uint32_t producer = 1;
    std::string port = "out";
    std::uint32_t consumer = 2;
    graph::CopyPolicy policy = graph::CopyPolicy::MoveExclusive;
    std::uint32_t capacity = 4;
    std::uint64_t bytes_per_frame = 3840;
    std::optional<graph::MediaCaps> media = graph::MediaCaps::any();
};

inline graph::compile::GraphIr ir_of(std::span<const EdgeDef> edges) {
    graph::compile::GraphIr ir;
    for (std::uint32_t i = 0; i < edges.size(); ++i) {
        graph::compile::ResolvedEdge edge{
            .id = graph::EdgeId(i),
            .producer = {graph::NodeId(edges[i].producer), edges[i].port},
            .consumer = {graph::NodeId(edges[i].consumer), "in"},
            .declared_settings = std::nullopt,
            .negotiated_settings = std::nullopt,
        };
        edge.negotiated_media = edges[i].media;
        ir.edges.push_back(std::move(edge));
    }
    return ir;
}

inline graph::plan::RuntimePlan plan_of(std::span<const EdgeDef> edges) {
    graph::plan::RuntimePlan plan;
    for (std::uint32_t i = 0; i < edges.size(); ++i) {
        plan.edge_memory_plans.push_back(graph::plan::EdgeMemoryPlan{
            edges[i].capacity, edges[i].bytes_per_frame, graph::EdgeId(i), edges[i].policy});
    }
    plan.edge_count = edges.size();
    return plan;
}

// The router of those edges at the default session frame (48 kHz mono, 20 ms).
inline PlanEdgeRouterParts build_router(std::vector<EdgeDef> edges,
                                        const graph::plan::FrameSpec& frame = {}) {
    auto built = PlanEdgeRouter::create(plan_of(edges), ir_of(edges), frame);
    if (!built) throw std::logic_error(built.error().to_string());
    return std::move(*built);
}

// The sample value of sample `index` in frame `sequence`: every frame's content is distinct.
inline float sample_value(std::uint64_t sequence, std::size_t index) {
    return static_cast<float>(sequence % 100000) + static_cast<float>(index) / 4096.0F;
}

// Mono frames at 48 kHz from a 64-slot pool; frame n is stamped sequence n and timestamp
// origin + n × duration on the process monotonic clock.
class FrameSource {
public:
    explicit FrameSource(std::uint32_t samples = 960, std::uint32_t sample_rate_hz = 48000)
        : samples_(samples), sample_rate_hz_(sample_rate_hz),
          pool_(frame::AudioBufferPool::create(64, samples)), scratch_(samples) {}

    [[nodiscard]] std::uint64_t duration_ns() const {
        return std::uint64_t{samples_} * 1'000'000'000 / sample_rate_hz_;
    }

    // Frame `sequence`, with its lineage adjusted by `tweak` (identity fields stay consistent).
    template <class Tweak>
    std::optional<frame::LineagedAudioFrame> try_make(std::uint64_t sequence, Tweak tweak,
                                                      std::optional<frame::OutputGeneration> generation = {}) {
        frame::FrameLineage lineage{
            .session_id = 1,
            .source_id = 7,
            .stem_id = 1,
            .sequence_number = sequence,
            .timestamp_ns = origin_ns + sequence * duration_ns(),
            .duration_ns = duration_ns(),
            .discontinuity_epoch = 0,
            .permission_epoch = 0,
            .clock_id = 1,
            .source_generation = 1,
        };
        tweak(lineage);
        std::optional<frame::AudioBufferHandle> slot = pool_->acquire();
        if (!slot) return std::nullopt;
        for (std::size_t i = 0; i < samples_; ++i) scratch_[i] = sample_value(sequence, i);
        if (!slot->try_copy_from_slice(scratch_)) return std::nullopt;
        auto audio = frame::AudioFrame::try_new(
            frame::AudioFrameInfo{
                .stream_id = 1,
                .source_id = lineage.source_id,
                .sequence_number = lineage.sequence_number,
                .timestamp_ns = lineage.timestamp_ns,
                .sample_rate_hz = sample_rate_hz_,
                .channels = 1,
            },
            std::move(*slot));
        if (!audio) return std::nullopt;
        auto lineaged = frame::LineagedAudioFrame::try_new(std::move(*audio), lineage, std::move(generation));
        if (!lineaged) return std::nullopt;
        return std::move(*lineaged);
    }

    frame::LineagedAudioFrame make(std::uint64_t sequence,
                                   std::optional<frame::OutputGeneration> generation = {}) {
        return make_with(sequence, [](frame::FrameLineage&) {}, std::move(generation));
    }
    template <class Tweak>
    frame::LineagedAudioFrame make_with(std::uint64_t sequence, Tweak tweak,
                                        std::optional<frame::OutputGeneration> generation = {}) {
        auto made = try_make(sequence, tweak, std::move(generation));
        if (!made) throw std::logic_error("frame source exhausted");
        return std::move(*made);
    }

    [[nodiscard]] const std::shared_ptr<frame::AudioBufferPool>& pool() const { return pool_; }

    static constexpr std::uint64_t origin_ns = 1'000'000'000;

private:
    std::uint32_t samples_;
    std::uint32_t sample_rate_hz_;
    std::shared_ptr<frame::AudioBufferPool> pool_;
    std::vector<float> scratch_;
};

// Every slot of the pool is free again.
inline bool all_free(const frame::AudioBufferPool& pool) {
    const std::uint64_t all = pool.slot_count() >= 64 ? ~std::uint64_t{0}
                                                      : (std::uint64_t{1} << pool.slot_count()) - 1;
    return pool.free_mask() == all;
}

// The frame's samples are those of frame `sequence`.
inline bool carries(const PlanEdgeFrame& frame, std::uint64_t sequence) {
    const auto samples = frame.samples();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] != sample_value(sequence, i)) return false;
    }
    return frame.lineage().sequence_number == sequence && frame.info().sequence_number == sequence;
}

}  // namespace tindervox::runtime::plan::testing
