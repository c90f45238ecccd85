// Endpoints written in Python, as the engine drives them: the node definition the graph compiler
// consults, the driver factory the endpoint runtime prepares from, and the prepared and running
// drivers over the user's objects. Each operation enters a callback scope for one call of one
// fixed-name method and turns a raised exception into the engine's failure record.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/model/graph/node.h"
#include "engine/model/graph/node_interfaces.h"
#include "engine/runtime/endpoint/driver/endpoint_driver_factory.h"
#include "python/binding/held_ref.h"

namespace tindervox::python::endpoint_authoring {

// The endpoint type's node definition: its descriptor, and the configuration check through the
// factory's `validate_configuration`.
class PythonEndpointDefinition final : public graph::NodeDefinition {
public:
    PythonEndpointDefinition(std::string operator_id, graph::NodeDescriptor descriptor, binding::HeldRef factory)
        : operator_id_(std::move(operator_id)), descriptor_(std::move(descriptor)), factory_(std::move(factory)) {}

    [[nodiscard]] graph::NodeDescriptor descriptor() const override { return descriptor_; }
    [[nodiscard]] util::Result<void, graph::ConfigError> validate_config(const graph::NodeConfig& config) const override;

private:
    std::string operator_id_;
    graph::NodeDescriptor descriptor_;
    binding::HeldRef factory_;
};

class PythonEndpointFactory final : public endpoint::EndpointDriverFactory {
public:
    // `port_names`: the endpoint type's input ports, in the manifest's order, which is the order
    // `prepare` hands the inputs on in (the engine batches them in its own order).
    PythonEndpointFactory(binding::HeldRef factory, std::vector<std::string> port_names)
        : factory_(std::move(factory)), port_names_(std::move(port_names)) {}

    [[nodiscard]] util::Result<endpoint::PreparationGroupKey, endpoint::EndpointFailure> preparation_group(
        graph::RouteId route, const endpoint::EndpointPrepareContext& context) const override;
    [[nodiscard]] endpoint::PreparedDriverResult prepare(std::vector<endpoint::EndpointPortInput> inputs) override;

private:
    binding::HeldRef factory_;
    std::vector<std::string> port_names_;
};

}  // namespace tindervox::python::endpoint_authoring
