// Draft operations shared by the session's declaration calls and the stream handles; callers hold
// the draft lock.
#include "engine/model/session/declaration/draft.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/util/utf8.h"

namespace tindervox::session::declaration::draft {

// Numbers each declaration from a counter of its kind and appends it to the draft's lists. The
// declaring methods append last, so a failed call leaves the lists unchanged, though ids drawn
// before the failure stay used. Counters start at zero, so the first id is 1; at the maximum the
// call fails before incrementing. `lock` and `lock_open` give callers the draft together with the
// held mutex.
util::Result<std::uint64_t, error::SessionError> IdCounter::allocate() noexcept {
    if (last_ == std::numeric_limits<std::uint64_t>::max()) return util::fail(error::IdExhausted{});
    return ++last_;
}

util::Result<graph::OperatorInstanceId, error::SessionError> SessionDraft::declare_operator(Operator op) {
    if (util::is_blank(op.operator_id)) {
        return util::fail(error::InvalidOperator{std::string(error::sentence::operator_id_empty)});
    }
    const auto id = counters.operator_instance_ids.allocate();
    if (!id) return util::fail(id.error());
    const graph::OperatorInstanceId instance{*id};
    // The operator id need not be unique: declaring the same one twice yields two entries, told
    // apart only by their instance ids, such as 1 and 2.
    operators.push_back({std::move(op.operator_id), std::move(op.config), instance});
    return instance;
}

util::Result<std::uint64_t, error::SessionError> SessionDraft::allocate_stream_id() noexcept {
    return counters.stream_ids.allocate();
}

util::Result<EndpointHandle, error::SessionError> SessionDraft::append_endpoint(
    SessionId session, endpoint::EndpointDescriptor descriptor, std::optional<std::uint64_t> connector_id,
    bool allocate_connector_id) {
    const auto id = counters.endpoint_ids.allocate();
    if (!id) return util::fail(id.error());
    if (allocate_connector_id) {
        // A failure here leaves the endpoint id consumed, like any partial allocation.
        const auto connector = counters.connector_ids.allocate();
        if (!connector) return util::fail(connector.error());
        // Replaces whatever connector id the caller passed; without `allocate_connector_id` the
        // passed value is kept, including none.
        connector_id = *connector;
    }
    const graph::EndpointId endpoint{*id};
    endpoints.push_back({connector_id, std::move(descriptor.node_type_id), std::move(descriptor.operator_id),
                         std::move(descriptor.configuration), std::move(descriptor.route_settings), endpoint});
    return EndpointHandle{connector_id, session, endpoint};
}

util::Result<graph::RouteId, error::SessionError> SessionDraft::connect_endpoint_input(
    spec::StreamOrigin origin, graph::EndpointId endpoint, std::optional<std::string> input_port) {
    // Endpoint ids start at 1 in each draft, so the endpoint of another session can match here by
    // number. Session ids must therefore be compared before this call.
    const bool declared = std::any_of(endpoints.begin(), endpoints.end(),
                                      [endpoint](const spec::EndpointSpec& e) { return e.endpoint_id == endpoint; });
    if (!declared) return util::fail(error::UnknownEndpoint{endpoint});
    // An absent port passes and is stored as absent; only a port that was given but is blank is
    // refused.
    if (input_port && util::is_blank(*input_port)) {
        return util::fail(error::InvalidRoute{std::string(error::sentence::endpoint_input_port_empty)});
    }
    // Endpoint and operator inputs draw from the same counter because both land in `connections`:
    // an endpoint route with id 1 followed by an operator route gives the latter id 2. Connecting
    // the same pair again adds another route.
    const auto id = counters.route_ids.allocate();
    if (!id) return util::fail(id.error());
    const graph::RouteId route{*id};
    connections.push_back({endpoint, std::move(input_port), std::move(origin), route});
    return route;
}

util::Result<graph::RouteId, error::SessionError> SessionDraft::connect_operator_input(
    graph::OperatorInstanceId op, spec::StreamOrigin origin, std::optional<std::string> input_port) {
    const bool declared = std::any_of(operators.begin(), operators.end(), [op](const spec::OperatorInstanceSpec& o) {
        return o.operator_instance_id == op;
    });
    if (!declared) return util::fail(error::UnknownOperatorInstance{op});
    if (input_port && util::is_blank(*input_port)) {
        return util::fail(error::InvalidOperator{std::string(error::sentence::operator_input_port_empty)});
    }
    const auto id = counters.route_ids.allocate();
    if (!id) return util::fail(id.error());
    const graph::RouteId route{*id};
    connections.push_back({op, std::move(input_port), std::move(origin), route});
    return route;
}

util::Result<SessionShared::Locked, error::SessionError> SessionShared::lock() {
    auto guard = mutex_.lock();
    // On failure the local guard is dropped with the return; on success it moves into `Locked`,
    // which keeps the mutex held until it is destroyed.
    if (guard.poisoned()) return util::fail(error::DraftLockPoisoned{});
    return Locked(std::move(guard), draft_);
}

util::Result<SessionShared::Locked, error::SessionError> SessionShared::lock_open() {
    auto locked = lock();
    // The flag is read under the same guard the caller receives, so no freeze can slip in between
    // this check and the caller's changes. A poisoned lock skips the check and keeps its own
    // error.
    if (locked && (*locked)->frozen) return util::fail(error::DraftFrozen{session_id_});
    return locked;
}

}  // namespace tindervox::session::declaration::draft
