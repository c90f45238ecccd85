// Runtime preparation: turns a compiled session into a prepared one between compilation and the
// transactional start. Builds the realtime plan executor, one source ring per realtime source node,
// and the mappings of every source, operator and endpoint worker. Starts no thread, opens no device
// and publishes nothing; a failure releases everything built so far.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/model/graph/node_registry.h"
#include "engine/model/graph/plan/runtime_plan.h"
#include "engine/model/session/compile/compiled_session.h"
#include "engine/runtime/plan/plan_edge.h"
#include "engine/session_engine/prepare/mappings.h"
#include "engine/session_engine/prepare/prepare_error.h"
#include "engine/session_engine/runtime_options.h"
#include "engine/util/result.h"

namespace tindervox::session::lifecycle::prepare {

using error::SessionPrepareError;
using prepared::PreparedSession;

// What preparation needs of the engine's format: the session frame (rate, channels and duration,
// as the compiler sized the plan with) and the capacity of every source ring.
struct PrepareFormat {
    graph::plan::FrameSpec frame;
    std::uint64_t source_queue_capacity_frames = 0;

    [[nodiscard]] static PrepareFormat from_options(const SessionRuntimeOptions& options,
                                                    std::uint32_t frame_duration_ms) noexcept {
        return {{options.sample_rate_hz, options.channels, frame_duration_ms}, options.source_queue_capacity_frames};
    }
};

[[nodiscard]] util::Result<PreparedSession, SessionPrepareError> prepare_session_runtime(
    compile::CompiledSession compiled, const graph::NodeRegistry& registry, const PrepareFormat& format);

// The node's binding, or `NodeWithoutBinding`.
[[nodiscard]] util::Result<const compile::CompiledNodeBinding*, SessionPrepareError> required_node_binding(
    const compile::CompiledSessionBindings& bindings, graph::NodeId node);

// The stem id under which an external source output's audio enters the realtime plan: above every
// declared and generated-audio stem, in the order the outputs were declared (typed ones count).
[[nodiscard]] graph::StemId external_audio_stem_id(const declaration::spec::SessionSpec& spec,
                                                   const declaration::spec::SourceOutputSpec& output) noexcept;

// What the receiver mapping reads, all borrowed.
struct WorkerMappingContext {
    const declaration::spec::SessionSpec& spec;
    const graph::compile::GraphIr& graph;
    const graph::plan::RuntimePlan& plan;
    const compile::CompiledSessionBindings& bindings;
    const graph::NodeRegistry& registry;
};

struct WorkerReceiverMappings {
    std::vector<mappings::PreparedWorkerMapping> workers;
    std::vector<mappings::PreparedOperatorMapping> operators;
};

// Decides where every plan edge receiver and every operator input and output goes. Receivers end up
// in exactly one mapping or are released; generated-audio entries are moved out as they are matched.
[[nodiscard]] util::Result<WorkerReceiverMappings, SessionPrepareError> map_worker_receivers(
    const WorkerMappingContext& context, std::vector<runtime::plan::PlanEdgeReceiver> receivers,
    std::vector<mappings::PreparedGeneratedAudioIngress>& generated_audio);

}  // namespace tindervox::session::lifecycle::prepare
