// EndpointDriverRegistry: which driver factory serves each endpoint operator id, and for which node
// type. Filled while the engine host is built, read-only afterwards; the session compiler sees it
// only as an `EndpointOperatorCatalog`.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/model/contract/endpoint/endpoint_failure.h"
#include "engine/model/contract/endpoint/endpoint_operator_catalog.h"
#include "engine/model/contract/endpoint/endpoint_prepare_context.h"
#include "engine/runtime/endpoint/driver/endpoint_driver_factory.h"
#include "engine/runtime/endpoint/driver/endpoint_port_input.h"
#include "engine/model/graph/ids.h"
#include "engine/util/result.h"

namespace tindervox::endpoint {

struct EndpointDriverRegistryError {
    struct EmptyOperatorId {
        bool operator==(const EmptyOperatorId&) const = default;
    };
    struct EmptyNodeTypeId {
        bool operator==(const EmptyNodeTypeId&) const = default;
    };
    struct AlreadyRegistered {
        std::string operator_id;
        graph::NodeTypeId node_type_id;
        bool operator==(const AlreadyRegistered&) const = default;
    };
    struct MappedToOtherType {
        std::string operator_id;
        graph::NodeTypeId registered_node_type_id;
        graph::NodeTypeId requested_node_type_id;
        bool operator==(const MappedToOtherType&) const = default;
    };

    std::variant<EmptyOperatorId, EmptyNodeTypeId, AlreadyRegistered, MappedToOtherType> value;

    bool operator==(const EndpointDriverRegistryError&) const = default;
    [[nodiscard]] std::string to_string() const;
};

struct EndpointPrepareError {
    struct EmptyBatch {
        bool operator==(const EmptyBatch&) const = default;
    };
    struct NoRegistration {
        std::string operator_id;
        graph::NodeTypeId node_type_id;
        bool operator==(const NoRegistration&) const = default;
    };

    std::variant<EmptyBatch, NoRegistration, EndpointFailure> value;

    bool operator==(const EndpointPrepareError&) const = default;
    [[nodiscard]] std::string to_string() const;
};

struct RegisteredEndpointDriver {
    graph::NodeTypeId node_type_id;
    std::shared_ptr<EndpointDriverFactory> factory;
};

// Built on one thread, then shared read-only: every const operation may run on any thread.
class EndpointDriverRegistry final : public EndpointOperatorCatalog {
public:
    // The checks of `register_factory` without registering: a blank operator id, then a blank node
    // type id, then an operator id that is already registered (for the same type or another).
    [[nodiscard]] util::Result<void, EndpointDriverRegistryError> validate_registration(
        std::string_view operator_id, const graph::NodeTypeId& node_type_id) const;

    // Registers the factory; on error nothing changes and the factory is released. Both ids are
    // stored as given.
    [[nodiscard]] util::Result<void, EndpointDriverRegistryError> register_factory(
        std::string operator_id, graph::NodeTypeId node_type_id, std::shared_ptr<EndpointDriverFactory> factory);

    // The registration of the operator id when it is registered with exactly that node type.
    [[nodiscard]] util::Result<RegisteredEndpointDriver, EndpointPrepareError> registration(
        std::string_view operator_id, const graph::NodeTypeId& node_type_id) const;

    // The registered factory's batch key for one input.
    [[nodiscard]] util::Result<PreparationGroupKey, EndpointPrepareError> preparation_group(
        std::string_view operator_id, const graph::NodeTypeId& node_type_id, graph::RouteId route,
        const EndpointPrepareContext& context) const;

    // Hands the whole batch to the registered factory. An empty batch is refused before the
    // lookup. The inputs are consumed whatever the outcome.
    [[nodiscard]] util::Result<std::unique_ptr<PreparedEndpointDriver>, EndpointPrepareError> prepare_batch(
        std::string_view operator_id, const graph::NodeTypeId& node_type_id,
        std::vector<EndpointPortInput> inputs) const;

    [[nodiscard]] std::optional<graph::NodeTypeId> node_type_for_operator(
        std::string_view operator_id) const override;

    [[nodiscard]] std::size_t size() const noexcept { return drivers_.size(); }

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };

    std::unordered_map<std::string, RegisteredEndpointDriver, TextHash, std::equal_to<>> drivers_;
};

}  // namespace tindervox::endpoint

template <>
struct fmt::formatter<tindervox::endpoint::EndpointDriverRegistryError>
    : tindervox::util::DisplayFormatter<tindervox::endpoint::EndpointDriverRegistryError> {};
template <>
struct fmt::formatter<tindervox::endpoint::EndpointPrepareError>
    : tindervox::util::DisplayFormatter<tindervox::endpoint::EndpointPrepareError> {};
