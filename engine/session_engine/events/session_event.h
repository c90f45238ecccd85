// SessionEvent: one lifecycle change or failure of a session, as the event queue carries it and
// the trace file records it, with the failure records it may hold and its byte charge.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/capture/events/source_runtime_event.h"
#include "engine/model/contract/endpoint/endpoint_failure.h"
#include "engine/model/graph/enum_text.h"
#include "engine/model/graph/ids.h"
#include "engine/session_engine/events/session_failure_vocabulary.h"

namespace tindervox::session::lifecycle::events {

// A step of the start unwind or of the ordered stop that could not undo or finish something.
struct SessionControlFailure {
    // `operation` is a fixed text with static storage ("join_runtime_worker"); the message is copied
    // or moved into the record.
    SessionControlFailure(SessionComponentId component, std::string_view operation, std::string message)
        : component(std::move(component)), message(std::move(message)), operation(operation) {}

    SessionComponentId component;
    std::string message;
    std::string_view operation;

    friend bool operator==(const SessionControlFailure&, const SessionControlFailure&) = default;
};

struct SessionRollbackFailure {
    SessionControlFailure failure;
    SessionRollbackStage stage;

    friend bool operator==(const SessionRollbackFailure&, const SessionRollbackFailure&) = default;
};

struct SessionFinalizationFailure {
    SessionControlFailure failure;
    SessionFinalizationStage stage;

    friend bool operator==(const SessionFinalizationFailure&, const SessionFinalizationFailure&) = default;
};

// A capture that failed (or whose application ended) after it had opened.
struct SessionSourceFailure {
    graph::StemId stem_id;
    capture::events::SourceRuntimeEvent event;

    // The allocated sizes of the runtime event's texts.
    [[nodiscard]] std::uint64_t owned_bytes() const noexcept;

    friend bool operator==(const SessionSourceFailure&, const SessionSourceFailure&) = default;
};

struct SessionEndpointFailure {
    graph::RouteId route_id;
    graph::EndpointId endpoint_id;
    endpoint::EndpointFailure failure;

    // The allocated sizes of the message and of the details when present.
    [[nodiscard]] std::uint64_t owned_bytes() const noexcept;

    friend bool operator==(const SessionEndpointFailure&, const SessionEndpointFailure&) = default;
};

// How a session ended: every failure it collected, in collection order. The lists are fixed once
// built.
class SessionTerminalOutcome {
public:
    // Failed when any of the four lists holds a failure.
    SessionTerminalOutcome(std::uint64_t session_id, std::vector<SessionSourceFailure> source_failures,
                           std::vector<SessionEndpointFailure> endpoint_failures,
                           std::vector<SessionRollbackFailure> rollback_failures,
                           std::vector<SessionFinalizationFailure> finalization_failures);

    // The same lists with the flag given: a cancelled start fails with nothing to list, and the
    // ordered stop's flag follows its final lifecycle state.
    [[nodiscard]] static SessionTerminalOutcome with_failed_flag(
        std::uint64_t session_id, bool failed, std::vector<SessionSourceFailure> source_failures,
        std::vector<SessionEndpointFailure> endpoint_failures, std::vector<SessionRollbackFailure> rollback_failures,
        std::vector<SessionFinalizationFailure> finalization_failures);

    [[nodiscard]] std::uint64_t session_id() const noexcept { return session_id_; }
    [[nodiscard]] bool failed() const noexcept { return failed_; }
    [[nodiscard]] std::span<const SessionSourceFailure> source_failures() const noexcept { return source_failures_; }
    [[nodiscard]] std::span<const SessionEndpointFailure> endpoint_failures() const noexcept {
        return endpoint_failures_;
    }
    [[nodiscard]] std::span<const SessionRollbackFailure> rollback_failures() const noexcept {
        return rollback_failures_;
    }
    [[nodiscard]] std::span<const SessionFinalizationFailure> finalization_failures() const noexcept {
        return finalization_failures_;
    }

    // The terminal part of the event charge: a fixed size per failure plus the texts it owns.
    [[nodiscard]] std::uint64_t owned_bytes() const noexcept;

    friend bool operator==(const SessionTerminalOutcome&, const SessionTerminalOutcome&) = default;

private:
    std::uint64_t session_id_;
    bool failed_;
    std::vector<SessionSourceFailure> source_failures_;
    std::vector<SessionEndpointFailure> endpoint_failures_;
    std::vector<SessionRollbackFailure> rollback_failures_;
    std::vector<SessionFinalizationFailure> finalization_failures_;
};

// The kinds of event, in the order of the payload's alternatives.
enum class SessionEventKind : std::uint8_t {
    Lifecycle,
    SourceFailure,
    EndpointFailure,
    RollbackFailure,
    FinalizationFailure,
    Terminal,
};

inline constexpr graph::EnumName<SessionEventKind> session_event_kind_names[] = {
    {SessionEventKind::Lifecycle, "lifecycle", "Lifecycle"},
    {SessionEventKind::SourceFailure, "source-failure", "SourceFailure"},
    {SessionEventKind::EndpointFailure, "endpoint-failure", "EndpointFailure"},
    {SessionEventKind::RollbackFailure, "rollback-failure", "RollbackFailure"},
    {SessionEventKind::FinalizationFailure, "finalization-failure", "FinalizationFailure"},
    {SessionEventKind::Terminal, "terminal", "Terminal"},
};
constexpr std::span<const graph::EnumName<SessionEventKind>> enum_names(SessionEventKind) noexcept {
    return session_event_kind_names;
}

using SessionEventPayload = std::variant<SessionLifecycleState, SessionSourceFailure, SessionEndpointFailure,
                                         SessionRollbackFailure, SessionFinalizationFailure, SessionTerminalOutcome>;

struct SessionEvent {
    std::uint64_t session_id = 0;
    SessionEventPayload payload;

    [[nodiscard]] SessionEventKind kind() const noexcept {
        return static_cast<SessionEventKind>(payload.index());
    }

    friend bool operator==(const SessionEvent&, const SessionEvent&) = default;
};

// What the event queue charges for holding the event: a fixed 96 bytes plus the allocated sizes of
// the texts it owns (and, for a terminal event, a fixed size per listed failure), saturating.
[[nodiscard]] std::uint64_t charge_bytes(const SessionEvent& event) noexcept;

}  // namespace tindervox::session::lifecycle::events
