// The node types a session engine knows: realtime node factories, asynchronous operator factories
// and definitions that only describe and validate, each under its node type id. Built once while
// the engine host is built, then shared read-only (`std::shared_ptr<const NodeRegistry>`), so it
// has no lock.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/util/variant_value.h"
#include "engine/model/graph/ids.h"
#include "engine/model/graph/node.h"
#include "engine/model/graph/node_config.h"
#include "engine/model/graph/node_error.h"
#include "engine/model/graph/node_interfaces.h"
#include "engine/model/contract/operator/async_operator_factory.h"
#include "engine/util/result.h"

namespace tindervox::graph {

namespace node_registry_error {
struct InvalidOperatorManifest {
    operators::AsyncOperatorManifestError error;
    friend bool operator==(const InvalidOperatorManifest&, const InvalidOperatorManifest&) = default;
};
struct DuplicateNodeType {
    NodeTypeId type_id;
    friend bool operator==(const DuplicateNodeType&, const DuplicateNodeType&) = default;
};
struct DuplicateOperator {
    std::string operator_id;
    friend bool operator==(const DuplicateOperator&, const DuplicateOperator&) = default;
};
}  // namespace node_registry_error

class NodeRegistryError : public util::VariantValue<node_registry_error::InvalidOperatorManifest, node_registry_error::DuplicateNodeType,
                               node_registry_error::DuplicateOperator> {
public:
    using VariantValue::VariantValue;

    // The manifest error's own text, "node type is already registered: {}" or "operator id is
    // already registered: {}".
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const NodeRegistryError&, const NodeRegistryError&) = default;
};

// One registered node type; the alternatives are distinct pointer types.
using RegistryEntry = std::variant<std::shared_ptr<NodeFactory>, std::shared_ptr<operators::AsyncOperatorFactory>,
                                   std::shared_ptr<NodeDefinition>>;

// A borrowed view of one entry, to describe and validate any kind of node type alike. Valid while
// the registry lives.
class NodeDefinitionRef {
public:
    explicit NodeDefinitionRef(const RegistryEntry& entry) noexcept : entry_(&entry) {}

    [[nodiscard]] const RegistryEntry& entry() const noexcept { return *entry_; }
    // For an operator, a copy of the descriptor inside its manifest; otherwise the entry's own.
    [[nodiscard]] NodeDescriptor descriptor() const;
    [[nodiscard]] util::Result<void, ConfigError> validate_config(const NodeConfig& config) const;

private:
    const RegistryEntry* entry_;
};

class NodeRegistry {
public:
    NodeRegistry() = default;

    // Each registration fails, leaving the registry unchanged, when the type id is already present
    // under any kind of entry.
    [[nodiscard]] util::Result<void, NodeRegistryError> register_factory(std::shared_ptr<NodeFactory> factory);
    [[nodiscard]] util::Result<void, NodeRegistryError> register_definition(std::shared_ptr<NodeDefinition> definition);
    // Checks, in order: the manifest, the operator id not yet registered, the type id not yet
    // registered; then maps the operator id to the type id.
    [[nodiscard]] util::Result<void, NodeRegistryError> register_async(
        std::shared_ptr<operators::AsyncOperatorFactory> factory);

    // The realtime factory under that id; null when absent or of another kind.
    [[nodiscard]] std::shared_ptr<NodeFactory> get(const NodeTypeId& type_id) const;
    // The operator factory serving that operator id; null when none.
    [[nodiscard]] std::shared_ptr<operators::AsyncOperatorFactory> async_factory_by_operator(
        std::string_view operator_id) const;
    // Any kind of entry under that id, for describing and validating; none when absent.
    [[nodiscard]] std::optional<NodeDefinitionRef> definition(const NodeTypeId& type_id) const;
    [[nodiscard]] bool contains(const NodeTypeId& type_id) const { return nodes_.contains(type_id); }

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };

    [[nodiscard]] util::Result<void, NodeRegistryError> insert(const NodeTypeId& type_id, RegistryEntry entry);

    std::unordered_map<NodeTypeId, RegistryEntry> nodes_;
    std::unordered_map<std::string, NodeTypeId, TextHash, std::equal_to<>> operators_;
};

}  // namespace tindervox::graph

template <>
struct fmt::formatter<tindervox::graph::NodeRegistryError>
    : tindervox::util::DisplayFormatter<tindervox::graph::NodeRegistryError> {};
