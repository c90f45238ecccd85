// The node type that stands for a registered source type in the graph: it describes the source's
// outputs and hands node configurations to the source factory for validation.
#pragma once

#include <memory>

#include "engine/model/graph/node.h"
#include "engine/model/graph/node_config.h"
#include "engine/model/graph/node_error.h"
#include "engine/model/graph/node_interfaces.h"
#include "engine/model/contract/source/source_contract.h"
#include "engine/util/result.h"

namespace tindervox::session::extensions::source {

class SourceNodeDefinition final : public graph::NodeDefinition {
public:
    // The descriptor: the source type id as node type, display name "External source", no inputs,
    // the manifest's outputs, partition and safety. A validated manifest always yields one.
    [[nodiscard]] static util::Result<std::shared_ptr<SourceNodeDefinition>, graph::NodeDescriptorError> create(
        std::shared_ptr<SourceFactory> factory);

    [[nodiscard]] graph::NodeDescriptor descriptor() const override { return descriptor_; }
    // Hands every entry to the factory, sensitive values included, without leaving a plain copy of
    // any value behind.
    [[nodiscard]] util::Result<void, graph::ConfigError> validate_config(const graph::NodeConfig& config) const override;

    [[nodiscard]] const std::shared_ptr<SourceFactory>& factory() const noexcept { return factory_; }

private:
    SourceNodeDefinition(std::shared_ptr<SourceFactory> factory, graph::NodeDescriptor descriptor);

    std::shared_ptr<SourceFactory> factory_;
    graph::NodeDescriptor descriptor_;
};

}  // namespace tindervox::session::extensions::source
