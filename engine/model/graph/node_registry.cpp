// Registration and lookup of node types.
#include "engine/model/graph/node_registry.h"

#include <utility>

#include "engine/model/graph/overloaded.h"

namespace tindervox::graph {

// Registers node types and finds them again by type id or operator id. Factories, definitions and
// async operator factories share the map nodes_, so a type id taken by one is closed to the
// others. operators_ maps an operator id to a type id, and an operator lookup goes through both
// maps. Each registration reads the ids first and then hands ownership to insert.
std::string NodeRegistryError::to_string() const {
    return std::visit(
        detail::Overloaded{
            [](const node_registry_error::InvalidOperatorManifest& e) {
                return std::string(operators::to_string(e.error));
            },
            [](const node_registry_error::DuplicateNodeType& e) {
                return fmt::format("node type is already registered: {}", e.type_id);
            },
            [](const node_registry_error::DuplicateOperator& e) {
                return fmt::format("operator id is already registered: {}", e.operator_id);
            },
        },
        value());
}

// An async operator factory keeps its descriptor in its manifest. Its exact lambda is preferred
// over the generic one, which serves the other entries.
NodeDescriptor NodeDefinitionRef::descriptor() const {
    return std::visit(
        detail::Overloaded{
            [](const std::shared_ptr<operators::AsyncOperatorFactory>& f) { return f->manifest().descriptor(); },
            [](const auto& f) { return f->descriptor(); },
        },
        *entry_);
}

util::Result<void, ConfigError> NodeDefinitionRef::validate_config(const NodeConfig& config) const {
    return std::visit([&](const auto& f) { return f->validate_config(config); }, *entry_);
}

// The first registration wins: a duplicate is refused and the existing entry stays as it was.
util::Result<void, NodeRegistryError> NodeRegistry::insert(const NodeTypeId& type_id, RegistryEntry entry) {
    if (nodes_.contains(type_id)) return util::fail(NodeRegistryError(node_registry_error::DuplicateNodeType{type_id}));
    nodes_.emplace(type_id, std::move(entry));
    return {};
}

util::Result<void, NodeRegistryError> NodeRegistry::register_factory(std::shared_ptr<NodeFactory> factory) {
    // descriptor() returns a temporary, so the id is copied out of it, and this must happen before
    // the factory is moved.
    const auto type_id = factory->descriptor().type_id();
    return insert(type_id, std::move(factory));
}

util::Result<void, NodeRegistryError> NodeRegistry::register_definition(std::shared_ptr<NodeDefinition> definition) {
    const auto type_id = definition->descriptor().type_id();
    return insert(type_id, std::move(definition));
}

// Checks the manifest, then the operator id, then the type id. A failure at any of them leaves
// both maps unchanged.
util::Result<void, NodeRegistryError> NodeRegistry::register_async(
    std::shared_ptr<operators::AsyncOperatorFactory> factory) {
    const auto& manifest = factory->manifest();
    if (auto valid = manifest.validate(); !valid) {
        return util::fail(NodeRegistryError(node_registry_error::InvalidOperatorManifest{valid.error()}));
    }
    const std::string& operator_id = manifest.operator_id();
    if (operators_.contains(operator_id)) {
        return util::fail(NodeRegistryError(node_registry_error::DuplicateOperator{operator_id}));
    }
    const NodeTypeId type_id = manifest.descriptor().type_id();
    // Copied before the factory is moved away, so the key does not depend on the manifest staying
    // alive.
    std::string operator_key = operator_id;
    // The node goes in first. If its type id is taken, no operator id is recorded that would lead
    // to someone else's node.
    if (auto inserted = insert(type_id, std::move(factory)); !inserted) return inserted;
    operators_.emplace(std::move(operator_key), type_id);
    return {};
}

// Null means either an unknown type id or one registered as something other than a realtime
// factory.
std::shared_ptr<NodeFactory> NodeRegistry::get(const NodeTypeId& type_id) const {
    const auto it = nodes_.find(type_id);
    if (it == nodes_.end()) return nullptr;
    const auto* factory = std::get_if<std::shared_ptr<NodeFactory>>(&it->second);
    return factory ? *factory : nullptr;
}

// Resolves the operator id to a type id, then that to the entry, and gives null if either step
// finds nothing or the entry is of another kind.
std::shared_ptr<operators::AsyncOperatorFactory> NodeRegistry::async_factory_by_operator(
    std::string_view operator_id) const {
    const auto op = operators_.find(operator_id);
    if (op == operators_.end()) return nullptr;
    const auto it = nodes_.find(op->second);
    if (it == nodes_.end()) return nullptr;
    const auto* factory = std::get_if<std::shared_ptr<operators::AsyncOperatorFactory>>(&it->second);
    return factory ? *factory : nullptr;
}

// Unlike get, this accepts an entry of any kind, so none means the type id is not registered at
// all.
std::optional<NodeDefinitionRef> NodeRegistry::definition(const NodeTypeId& type_id) const {
    const auto it = nodes_.find(type_id);
    if (it == nodes_.end()) return std::nullopt;
    return NodeDefinitionRef(it->second);
}

}  // namespace tindervox::graph
