// The mutable declaration of one session before it starts: its lists of stems, typed sources and
// their outputs, endpoints, operators, routes and generated-audio re-entries, the per-draft id
// counters, and the frozen flag, all behind one poisonable mutex shared by every handle of the draft.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/model/graph/ids.h"
#include "engine/model/graph/node_config.h"
#include "engine/model/session/declaration/endpoint.h"
#include "engine/model/session/declaration/session_id.h"
#include "engine/model/session/declaration/spec.h"
#include "engine/model/session/error/session_error.h"
#include "engine/util/poisonable_mutex.h"
#include "engine/util/result.h"

namespace tindervox::session::declaration::draft {

// An operator to declare: its id (free text, refused when blank) and configuration.
struct Operator {
    std::string operator_id;
    graph::NodeConfig config;
};

// The result of every endpoint declaration. It holds no reference to the draft: routes to it are
// declared from stream handles, which compare its session id with their own.
struct EndpointHandle {
    // Set for endpoints declared for the connector runtime.
    std::optional<std::uint64_t> connector_id;
    SessionId session_id;
    graph::EndpointId endpoint_id;
    friend bool operator==(const EndpointHandle&, const EndpointHandle&) = default;
};

// Hands out the ids of one kind: 1, 2, 3, ... and never wraps; ids are never given back.
class IdCounter {
public:
    constexpr IdCounter() noexcept = default;
    // A counter that has already handed out `last` (tests start near the maximum).
    constexpr explicit IdCounter(std::uint64_t last) noexcept : last_(last) {}

    // Fails with `IdExhausted`, leaving the counter unchanged, once the largest id has been handed out.
    [[nodiscard]] util::Result<std::uint64_t, error::SessionError> allocate() noexcept;
    [[nodiscard]] constexpr std::uint64_t last() const noexcept { return last_; }

private:
    std::uint64_t last_ = 0;
};

struct DraftCounters {
    IdCounter stem_ids;
    IdCounter endpoint_ids;
    IdCounter connector_ids;
    IdCounter route_ids;
    IdCounter operator_instance_ids;
    IdCounter source_instance_ids;
    IdCounter source_ids;
    IdCounter stream_ids;
};

// Only ever touched under the draft lock (see `SessionShared`). Its lists are `SessionSpec`'s element
// types, in declaration order, so that a freeze copies them as they are.
class SessionDraft {
public:
    std::vector<spec::StemSpec> stems;
    std::vector<spec::SourceInstanceSpec> source_instances;
    std::vector<spec::SourceOutputSpec> source_outputs;
    std::vector<spec::EndpointSpec> endpoints;
    std::vector<spec::OperatorInstanceSpec> operators;
    std::vector<spec::ConnectionSpec> connections;
    std::vector<spec::GeneratedAudioIngressSpec> generated_audio;
    DraftCounters counters;
    // Set by the first freeze and never cleared.
    bool frozen = false;

    // Refuses a blank operator id before allocating anything.
    [[nodiscard]] util::Result<graph::OperatorInstanceId, error::SessionError> declare_operator(Operator op);
    [[nodiscard]] util::Result<std::uint64_t, error::SessionError> allocate_stream_id() noexcept;
    // Appends an endpoint under a new endpoint id; the descriptor is not validated here. The
    // connector id, when `allocate_connector_id` asks for one, is drawn after the endpoint id.
    [[nodiscard]] util::Result<EndpointHandle, error::SessionError> append_endpoint(
        SessionId session, endpoint::EndpointDescriptor descriptor, std::optional<std::uint64_t> connector_id,
        bool allocate_connector_id);
    // Checks, in order: the endpoint is declared, a given port is not blank; then a new route id.
    // No port means the endpoint's default input.
    [[nodiscard]] util::Result<graph::RouteId, error::SessionError> connect_endpoint_input(
        spec::StreamOrigin origin, graph::EndpointId endpoint, std::optional<std::string> input_port);
    // Checks, in order: the operator instance is declared, a given port is not blank; then a new
    // route id.
    [[nodiscard]] util::Result<graph::RouteId, error::SessionError> connect_operator_input(
        graph::OperatorInstanceId op, spec::StreamOrigin origin, std::optional<std::string> input_port);
};

// The state every handle of one draft shares: the session id and the lock-guarded draft. A holder
// that unwinds by exception while holding the lock poisons it, and every later access to this draft
// fails with `DraftLockPoisoned`.
class SessionShared {
public:
    // Exclusive access to the draft for as long as it lives.
    class [[nodiscard]] Locked {
    public:
        SessionDraft& operator*() const noexcept { return *draft_; }
        SessionDraft* operator->() const noexcept { return draft_; }

    private:
        friend class SessionShared;
        Locked(util::PoisonableMutex::Guard guard, SessionDraft& draft) noexcept
            : guard_(std::move(guard)), draft_(&draft) {}

        util::PoisonableMutex::Guard guard_;
        SessionDraft* draft_;
    };

    explicit SessionShared(SessionId session_id) noexcept : session_id_(session_id) {}
    SessionShared(const SessionShared&) = delete;
    SessionShared& operator=(const SessionShared&) = delete;

    [[nodiscard]] SessionId session_id() const noexcept { return session_id_; }

    // Fails with `DraftLockPoisoned` when an earlier holder was abandoned.
    [[nodiscard]] util::Result<Locked, error::SessionError> lock();
    // `lock`, then `DraftFrozen` once the draft is frozen: the first two steps of every declaration.
    [[nodiscard]] util::Result<Locked, error::SessionError> lock_open();

private:
    const SessionId session_id_;
    util::PoisonableMutex mutex_;
    SessionDraft draft_;
};

}  // namespace tindervox::session::declaration::draft
