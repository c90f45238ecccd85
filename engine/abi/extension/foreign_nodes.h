// Native sources, operators and endpoints on the engine's plug-in interfaces: each adapter holds a
// copy of its registration's ForeignCallbacks, so all of them share one instance and its once-flags.
#pragma once

#include <memory>
#include <string>

#include "engine/abi/extension/foreign_callbacks.h"
#include "engine/model/contract/operator/async_operator_factory.h"
#include "engine/model/contract/source/source_contract.h"
#include "engine/model/graph/node_interfaces.h"
#include "engine/runtime/endpoint/driver/endpoint_driver_factory.h"

namespace tindervox::abi::extension {

// Puts sources, operators and endpoints behind the engine's own interfaces, with the description
// and the callbacks handed over at construction. For sources and operators, one factory carries
// both: the engine reads the manifest, validates a config, then asks create for a driver or node.
// An endpoint is split in two: the definition carries only the descriptor, while the factory
// carries the callbacks and receives its ports in prepare. Factories keep what is common to a
// registration; what belongs to one run of a source lives in its driver.
inline constexpr std::string_view endpoint_worker_name = "tdv-c-extension-endpoint";

// The manifest is complete before construction, so manifest() can return a reference, which stays
// valid only as long as this factory does. Both other methods are const: creating a driver leaves
// no trace in the factory's own fields.
class ForeignSourceFactory final : public session::extensions::source::SourceFactory {
public:
    ForeignSourceFactory(session::extensions::source::SourceManifest manifest, ForeignCallbacks callbacks)
        : manifest_(std::move(manifest)), callbacks_(std::move(callbacks)) {}

    [[nodiscard]] const session::extensions::source::SourceManifest& manifest() const override { return manifest_; }
    [[nodiscard]] util::Result<void, graph::ConfigError> validate_config(
        const session::extensions::source::SourceConfig& config) const override;
    [[nodiscard]] util::Result<std::unique_ptr<session::extensions::source::SourceDriver>, std::string> create(
        const session::extensions::source::SourceConfig& config) const override;

private:
    session::extensions::source::SourceManifest manifest_;
    ForeignCallbacks callbacks_;
};

// Unlike the factory, this object changes as it runs: prepare, next and close are non-const, and
// its session and sequence are its own even though the callbacks are shared.
class ForeignSourceDriver final : public session::extensions::source::SourceDriver {
public:
    ForeignSourceDriver(graph::PortSpec output, ForeignCallbacks callbacks)
        : output_(std::move(output)), callbacks_(std::move(callbacks)) {}

    [[nodiscard]] util::Result<void, std::string> prepare(
        const session::extensions::source::SourcePrepareContext& context) override;
    [[nodiscard]] util::Result<session::extensions::source::SourceNext, std::string> next(
        const session::extensions::source::SourceCancellation& cancellation) override;
    [[nodiscard]] util::Result<void, std::string> close() override;

private:
    graph::PortSpec output_;
    ForeignCallbacks callbacks_;
    // Empty after construction, so code that reads it must first make sure a session has been set.
    std::optional<session::extensions::source::SourceSessionContext> session_;
    // Starts at 0 in each driver, so two drivers from one factory do not continue each other's
    // count.
    std::uint64_t sequence_ = 0;
};

class ForeignOperatorFactory final : public graph::operators::AsyncOperatorFactory {
public:
    ForeignOperatorFactory(graph::operators::AsyncOperatorManifest manifest, ForeignCallbacks callbacks)
        : manifest_(std::move(manifest)), callbacks_(std::move(callbacks)) {}

    [[nodiscard]] const graph::operators::AsyncOperatorManifest& manifest() const override { return manifest_; }
    [[nodiscard]] util::Result<void, graph::ConfigError> validate_config(const graph::NodeConfig& config) const override;
    [[nodiscard]] util::Result<std::unique_ptr<graph::operators::AsyncNode>, graph::NodeError> create(
        const graph::NodeConfig& config) const override;

private:
    graph::operators::AsyncOperatorManifest manifest_;
    ForeignCallbacks callbacks_;
};

// Holds no callbacks, so copying or keeping a definition does not by itself hold on to the
// extension's instance. descriptor() returns a copy, which may outlive this object.
class ForeignEndpointDefinition final : public graph::NodeDefinition {
public:
    explicit ForeignEndpointDefinition(graph::NodeDescriptor descriptor) : descriptor_(std::move(descriptor)) {}

    [[nodiscard]] graph::NodeDescriptor descriptor() const override { return descriptor_; }
    [[nodiscard]] util::Result<void, graph::ConfigError> validate_config(const graph::NodeConfig& config) const override;

private:
    graph::NodeDescriptor descriptor_;
};

class ForeignEndpointFactory final : public endpoint::EndpointDriverFactory {
public:
    explicit ForeignEndpointFactory(ForeignCallbacks callbacks) : callbacks_(std::move(callbacks)) {}

    [[nodiscard]] endpoint::PreparedDriverResult prepare(std::vector<endpoint::EndpointPortInput> inputs) override;

private:
    ForeignCallbacks callbacks_;
};

}  // namespace tindervox::abi::extension
