// Registering endpoint driver factories and preparing endpoint batches through them.
#include "engine/runtime/endpoint/runtime/endpoint_driver_registry.h"

#include <utility>

#include "engine/model/graph/overloaded.h"
#include "engine/util/utf8.h"

namespace tindervox::endpoint {

// Each lambda names one alternative of the variant, with no catch-all, so a new alternative does
// not compile until its message is added here.
std::string EndpointDriverRegistryError::to_string() const {
    return std::visit(
        graph::detail::Overloaded{
            [](const EmptyOperatorId&) { return std::string("endpoint operator id cannot be empty"); },
            [](const EmptyNodeTypeId&) { return std::string("endpoint node type id cannot be empty"); },
            [](const AlreadyRegistered& e) {
                return fmt::format("endpoint driver already registered for operator '{}' and node type '{}'",
                                   e.operator_id, e.node_type_id.text());
            },
            [](const MappedToOtherType& e) {
                return fmt::format("endpoint operator '{}' is already mapped to node type '{}', not '{}'",
                                   e.operator_id, e.registered_node_type_id.text(), e.requested_node_type_id.text());
            },
        },
        value);
}

std::string EndpointPrepareError::to_string() const {
    return std::visit(graph::detail::Overloaded{
                          [](const EmptyBatch&) { return std::string("endpoint driver batch cannot be empty"); },
                          [](const NoRegistration& e) {
                              // The text is the same for an unknown operator id and for one
                              // registered with a different node type, since `registration`
                              // answers both with NoRegistration.
                              return fmt::format("no endpoint driver registered for operator '{}' and node type '{}'",
                                                 e.operator_id, e.node_type_id.text());
                          },
                          [](const EndpointFailure& failure) { return failure.to_string(); },
                      },
                      value);
}

// Keeps each operator id mapped to a single node type. With 'mic' registered for type A, asking
// again for A gives AlreadyRegistered, while asking for B gives MappedToOtherType carrying both A
// and B. Several operator ids may still share one node type, as only the operator id is looked up.
util::Result<void, EndpointDriverRegistryError> EndpointDriverRegistry::validate_registration(
    std::string_view operator_id, const graph::NodeTypeId& node_type_id) const {
    using Error = EndpointDriverRegistryError;
    if (util::is_blank(operator_id)) return util::fail(Error{Error::EmptyOperatorId{}});
    if (util::is_blank(node_type_id.text())) return util::fail(Error{Error::EmptyNodeTypeId{}});
    // The map's transparent hash and comparison let the string_view be looked up directly, without
    // building a std::string first.
    if (const auto found = drivers_.find(operator_id); found != drivers_.end()) {
        const graph::NodeTypeId& registered = found->second.node_type_id;
        if (registered == node_type_id) {
            return util::fail(Error{Error::AlreadyRegistered{std::string(operator_id), node_type_id}});
        }
        return util::fail(Error{Error::MappedToOtherType{std::string(operator_id), registered, node_type_id}});
    }
    return {};
}

util::Result<void, EndpointDriverRegistryError> EndpointDriverRegistry::register_factory(
    std::string operator_id, graph::NodeTypeId node_type_id, std::shared_ptr<EndpointDriverFactory> factory) {
    // Must run before the moves below, which empty both ids. It also makes sure the key is new:
    // `emplace` leaves an existing entry untouched and its result is not looked at, so a duplicate
    // would otherwise be dropped while success is returned.
    if (auto valid = validate_registration(operator_id, node_type_id); !valid) return valid;
    // The factory must not be null, because `preparation_group` and `prepare_batch` call through
    // the stored pointer directly.
    drivers_.emplace(std::move(operator_id), RegisteredEndpointDriver{std::move(node_type_id), std::move(factory)});
    return {};
}

util::Result<RegisteredEndpointDriver, EndpointPrepareError> EndpointDriverRegistry::registration(
    std::string_view operator_id, const graph::NodeTypeId& node_type_id) const {
    const auto found = drivers_.find(operator_id);
    // The end test has to come first, since `found` may only be dereferenced when the lookup hit.
    if (found == drivers_.end() || found->second.node_type_id != node_type_id) {
        return util::fail(EndpointPrepareError{EndpointPrepareError::NoRegistration{std::string(operator_id), node_type_id}});
    }
    // Returns a copy, so the caller shares ownership of the factory rather than pointing into the
    // map.
    return found->second;
}

util::Result<PreparationGroupKey, EndpointPrepareError> EndpointDriverRegistry::preparation_group(
    std::string_view operator_id, const graph::NodeTypeId& node_type_id, graph::RouteId route,
    const EndpointPrepareContext& context) const {
    auto registered = registration(operator_id, node_type_id);
    if (!registered) return util::fail(std::move(registered.error()));
    auto key = registered->factory->preparation_group(route, context);
    // The factory's own failure becomes the EndpointFailure alternative, which lets a caller tell
    // it from a failed lookup.
    if (!key) return util::fail(EndpointPrepareError{std::move(key.error())});
    return std::move(*key);
}

util::Result<std::unique_ptr<PreparedEndpointDriver>, EndpointPrepareError> EndpointDriverRegistry::prepare_batch(
    std::string_view operator_id, const graph::NodeTypeId& node_type_id, std::vector<EndpointPortInput> inputs) const {
    // An empty batch for an unregistered operator therefore reports EmptyBatch, not
    // NoRegistration.
    if (inputs.empty()) return util::fail(EndpointPrepareError{EndpointPrepareError::EmptyBatch{}});
    auto registered = registration(operator_id, node_type_id);
    if (!registered) return util::fail(std::move(registered.error()));
    // `registered` holds a share of the factory until this function returns, so the factory
    // outlives the call.
    auto prepared = registered->factory->prepare(std::move(inputs));
    if (!prepared) return util::fail(EndpointPrepareError{std::move(prepared.error())});
    return std::move(*prepared);
}

std::optional<graph::NodeTypeId> EndpointDriverRegistry::node_type_for_operator(std::string_view operator_id) const {
    // Looks up by operator id alone. A blank id finds nothing, because registration refuses blank
    // ids.
    const auto found = drivers_.find(operator_id);
    if (found == drivers_.end()) return std::nullopt;
    return found->second.node_type_id;
}

}  // namespace tindervox::endpoint
