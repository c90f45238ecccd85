// The interfaces through which the engine reaches node types: definitions that only describe and
// validate (nodes run by something else), and factories of nodes that run on the realtime audio plan.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/model/frame/audio_frame.h"
#include "engine/model/graph/node.h"
#include "engine/model/graph/node_config.h"
#include "engine/model/graph/node_error.h"
#include "engine/util/result.h"

namespace tindervox::graph {

// What the realtime plan hands to every factory and node it prepares; the built-in realtime nodes
// ignore it.
struct RealtimePrepareContext {
    std::uint64_t session_id = 0;
};

// A node type run by something other than the realtime plan (endpoints, typed sources, connectors,
// subscriptions). Shared, and called from any thread.
class NodeDefinition {
public:
    virtual ~NodeDefinition() = default;

    // A copy of the type's descriptor.
    [[nodiscard]] virtual NodeDescriptor descriptor() const = 0;
    [[nodiscard]] virtual util::Result<void, ConfigError> validate_config(const NodeConfig& config) const = 0;
};

// One node of the realtime plan. Called only from the plan's thread.
class RuntimeNode {
public:
    virtual ~RuntimeNode() = default;

    // Called once, right after the factory made the node and before its first frame.
    [[nodiscard]] virtual util::Result<void, NodeError> prepare(const RealtimePrepareContext& context) = 0;
    // Called once per input frame (the plan keeps the frame's lineage aside). The result, if any, is
    // dispatched on the node's outgoing edges; a pass-through node returns its input.
    // realtime: no allocation, no lock, no blocking.
    [[nodiscard]] virtual util::Result<std::optional<frame::AudioFrame>, NodeError> process(frame::AudioFrame frame) = 0;
};

// A node type whose nodes run on the realtime audio plan. Shared, and called from any thread.
class NodeFactory {
public:
    virtual ~NodeFactory() = default;

    [[nodiscard]] virtual NodeDescriptor descriptor() const = 0;
    [[nodiscard]] virtual util::Result<void, ConfigError> validate_config(const NodeConfig& config) const = 0;
    [[nodiscard]] virtual util::Result<std::unique_ptr<RuntimeNode>, NodeError> instantiate(
        const RealtimePrepareContext& context, const NodeConfig& config) const = 0;
};

}  // namespace tindervox::graph
