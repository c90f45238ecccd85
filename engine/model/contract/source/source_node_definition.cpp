// The graph's view of a registered source type.
#include "engine/model/contract/source/source_node_definition.h"

#include <utility>
#include <vector>

namespace tindervox::session::extensions::source {

// Presents a source factory to the graph as a node type. `create` reads the manifest once and
// stores the descriptor beside the factory, so later descriptor queries do not go back to the
// factory, while configuration checks do.
SourceNodeDefinition::SourceNodeDefinition(std::shared_ptr<SourceFactory> factory, graph::NodeDescriptor descriptor)
    : factory_(std::move(factory)), descriptor_(std::move(descriptor)) {}

util::Result<std::shared_ptr<SourceNodeDefinition>, graph::NodeDescriptorError> SourceNodeDefinition::create(
    std::shared_ptr<SourceFactory> factory) {
    // The factory is used at once, so it must not be null.
    const auto& manifest = factory->manifest();
    auto descriptor = graph::NodeDescriptor::create(
        manifest.source_type_id().node_type_id(), "External source", {},
        std::vector<graph::PortSpec>(manifest.outputs().begin(), manifest.outputs().end()), manifest.partition(),
        manifest.safety(), true);
    if (!descriptor) return util::fail(descriptor.error());
    // Plain `new` is needed because `std::make_shared` cannot reach the private constructor.
    return std::shared_ptr<SourceNodeDefinition>(new SourceNodeDefinition(std::move(factory), std::move(*descriptor)));
}

util::Result<void, graph::ConfigError> SourceNodeDefinition::validate_config(const graph::NodeConfig& config) const {
    SourceConfig entries;
    for (const auto& [key, value] : config) {
        // Wraps the text directly, so the temporary map holds values only as `SecretString`.
        entries.emplace(key, util::SecretString(value.text()));
    }
    return factory_->validate_config(entries);
}

}  // namespace tindervox::session::extensions::source
