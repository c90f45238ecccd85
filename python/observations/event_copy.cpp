// Engine events into owned values, and the worker's three ways of taking them from the queue.
#include "python/observations/event_copy.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "engine/model/graph/enum_text.h"
#include "engine/model/graph/overloaded.h"
#include "engine/session_engine/session.h"
#include "engine/util/parker.h"
#include "python/observations/stage_names.h"

namespace tindervox::python::observations {

namespace {

namespace events = tindervox::session::lifecycle::events;
namespace component = events::session_component;

using Received = std::expected<events::SessionEvent, util::TryRecvError>;

// The worker waits on the queue by polling it at this period.
constexpr std::chrono::milliseconds event_poll_period{1};

using graph::detail::Overloaded;

// The ids a component sets on a failure.
void set_component(OwnedSessionFailure& failure, const events::SessionComponentId& id) {
    // The debug form and the kind text are set for every component; which ids follow depends on
    // the alternative held.
    failure.component = events::debug_form(id);
    failure.component_kind = id.kind_text();
    // There is one arm for each alternative and no catch-all, so a new kind of component does not
    // compile until it is handled here. Runtime has no id to copy, and its empty arm says so.
    std::visit(Overloaded{
                   [&](const component::Source& c) { failure.stem_id = c.stem_id.value(); },
                   [&](const component::Endpoint& c) {
                       failure.route_id = c.route_id.value();
                       failure.endpoint_id = c.endpoint_id.value();
                   },
                   [&](const component::Operator& c) { failure.operator_instance_id = c.operator_instance_id.value(); },
                   [&](const component::Sidecar& c) { failure.sidecar_id = c.sidecar_id; },
                   [](const component::Runtime&) {},
               },
               id.value());
}

// Rollback and finalization failures share owned_control_failure; they differ in the kind text and
// in the function that names their stage.
OwnedSessionFailure owned_rollback_failure(const events::SessionRollbackFailure& failure) {
    return owned_control_failure("rollback", rollback_stage_name(failure.stage), failure.failure);
}

OwnedSessionFailure owned_finalization_failure(const events::SessionFinalizationFailure& failure) {
    return owned_control_failure("finalization", finalization_stage_name(failure.stage), failure.failure);
}

// Writes the outcome's state under both state fields and gathers its four failure lists into one,
// in a fixed order: source, endpoint, rollback, finalization. One source failure and two
// finalization failures give three entries with the source first. The total is left to
// owned_session_event, which counts after this returns.
void fill_terminal(OwnedSessionEvent& owned, const events::SessionTerminalOutcome& outcome) {
    owned.lifecycle_state = terminal_state_name(outcome.failed());
    owned.terminal_state = owned.lifecycle_state;
    owned.failures.reserve(outcome.source_failures().size() + outcome.endpoint_failures().size() +
                           outcome.rollback_failures().size() + outcome.finalization_failures().size());
    for (const auto& failure : outcome.source_failures()) {
        owned.failures.push_back(owned_source_failure(failure));
    }
    for (const auto& failure : outcome.endpoint_failures()) {
        owned.failures.push_back(owned_endpoint_failure(failure));
    }
    for (const auto& failure : outcome.rollback_failures()) {
        owned.failures.push_back(owned_rollback_failure(failure));
    }
    for (const auto& failure : outcome.finalization_failures()) {
        owned.failures.push_back(owned_finalization_failure(failure));
    }
}

// Folds a receive into three outcomes: an event, an empty optional when nothing is waiting, or an
// error text when the queue is closed. Callers must keep the last two apart, as an empty queue may
// still deliver later.
CopiedSessionEvent copy_received(Received received) {
    if (received) {
        return std::optional(owned_session_event(*received));
    }
    switch (received.error()) {
        case util::TryRecvError::Empty: return std::optional<OwnedSessionEvent>();
        case util::TryRecvError::Disconnected: return std::unexpected(std::string(event_queue_closed_text));
    }
    // Reached only if the error holds a value outside the two cases. Treating it as closed makes a
    // polling caller stop instead of waiting on.
    return std::unexpected(std::string(event_queue_closed_text));
}

// Polls a receive function until it yields an event, reports a closed queue, or the time is up.
// The queue is tried before the clock is read, so a timeout of zero still takes an event that is
// already waiting.
template <class Receive>
CopiedSessionEvent copy_until(Receive&& receive, std::chrono::nanoseconds timeout) {
    using Clock = std::chrono::steady_clock;
    // Fixed once, before the loop, so the time spent on receives and short sleeps counts towards
    // the timeout instead of adding to it.
    const Clock::time_point deadline = util::steady_deadline_after(timeout);
    util::Parker parker;
    for (;;) {
        CopiedSessionEvent copied = copy_received(receive());
        // The first test catches a closed queue, the second an optional that holds an event. Only
        // the empty optional keeps the loop going.
        if (!copied || *copied) {
            return copied;
        }
        const Clock::time_point now = Clock::now();
        // Past this test some time is left, and the sleep is cut to it: with 0.4 ms to go the
        // worker parks for at most 0.4 ms, not the full 1 ms period, then tries the queue once
        // more.
        if (now >= deadline) {
            return copied;
        }
        (void)parker.park_for(std::min<std::chrono::nanoseconds>(event_poll_period, deadline - now));
    }
}

// Takes events without waiting until a receive fails. An empty and a closed queue end the loop
// alike, so the result does not tell them apart, but the events taken before that are returned in
// either case.
template <class Receive>
std::vector<OwnedSessionEvent> drain(Receive&& receive) {
    std::vector<OwnedSessionEvent> drained;
    for (Received received = receive(); received; received = receive()) {
        drained.push_back(owned_session_event(*received));
    }
    return drained;
}

}  // namespace

// Fills a record the caller has made, either the one on the event or the one inside a failure
// entry. Fields that do not apply to the event's kind are left as they were.
void populate_source_runtime_event(OwnedSourceRuntimeEvent& target, const capture::events::SourceRuntimeEvent& event) {
    // The capture paths send two kinds: the selected application ended (its instance is gone, so
    // only a new discovery and a new session bring it back), or the capture failed, with the
    // backend's short code as the class of the failure.
    switch (event.kind) {
        case capture::events::source_runtime_event_application_ended:
            target.event_kind = "source-unavailable";
            target.recovery_requirement = "explicit-rediscovery-and-new-session";
            target.failure_class = "source-instance-exited";
            break;
        case capture::events::source_runtime_event_capture_failed:
            target.event_kind = "backend-failure";
            break;
        // An unknown kind still yields a record with a readable marker, and the source's identity
        // below is filled in for it too.
        default:
            target.event_kind = "unrecognized-source-event-kind";
            break;
    }
    // Covers unknown kinds as well as capture failures. An ended application is left out because
    // its failure class is already set and would be overwritten. Without a code, neither the class
    // nor backend_class is written.
    if (event.kind != capture::events::source_runtime_event_application_ended && event.code) {
        target.failure_class = "backend-class";
        target.backend_class = *event.code;
    }
    // A platform or kind with no text form gets the fallback text, so a value this code does not
    // know does not lose the whole event.
    target.platform = enum_text_or(event.source.platform, "unrecognized-platform");
    target.kind = enum_text_or(event.source.kind, "unrecognized-source-kind");
    target.stable_key = event.source.stable_key;
    target.source_id = event.source.source_id();
    target.generation = event.source_generation;
    target.failure_operation = std::string(event.operation);
}

// The details go into the nested source record; stage, operation and the error fields stay at
// their defaults for this kind.
OwnedSessionFailure owned_source_failure(const events::SessionSourceFailure& failure) {
    OwnedSessionFailure owned;
    owned.kind = "source";
    owned.stem_id = failure.stem_id.value();
    populate_source_runtime_event(owned.source, failure.event);
    return owned;
}

// The error class is the same for each endpoint failure; what tells them apart is the stage, the
// code taken from the external details, and the retry text.
OwnedSessionFailure owned_endpoint_failure(const events::SessionEndpointFailure& failure) {
    OwnedSessionFailure owned;
    owned.kind = "endpoint";
    owned.stage = endpoint_failure_stage_name(failure.failure.stage());
    owned.error_class = "endpoint-failure";
    owned.error_code = failure.failure.external_details();
    owned.retryability = retry_disposition_name(failure.failure.retry_disposition());
    owned.message = failure.failure.message();
    owned.route_id = failure.route_id.value();
    owned.endpoint_id = failure.endpoint_id.value();
    return owned;
}

// The caller supplies kind and stage as text, because rollback and finalization name their stages
// through different functions. The component's ids are added by set_component.
OwnedSessionFailure owned_control_failure(std::string_view kind, std::string_view stage,
                                          const events::SessionControlFailure& failure) {
    OwnedSessionFailure owned;
    owned.kind = kind;
    owned.stage = stage;
    owned.operation = std::string(failure.operation);
    owned.error_class = failure.message;
    set_component(owned, failure.component);
    return owned;
}

// Copies an engine event into a value of its own, with the payload's type deciding which fields
// are filled. A single failure is recorded in the failures list just as a terminal outcome's
// failures are, so a reader can go through that list whatever the event's kind.
OwnedSessionEvent owned_session_event(const events::SessionEvent& event) {
    OwnedSessionEvent owned;
    owned.kind = graph::to_text(event.kind());
    owned.session_id = event.session_id;
    std::visit(Overloaded{
                   [&](events::SessionLifecycleState state) { owned.lifecycle_state = lifecycle_state_name(state); },
                   [&](const events::SessionSourceFailure& failure) {
                       // The stem id and the source details are written twice, on the event itself
                       // and in its failures entry, so both ways of reading agree.
                       owned.stem_id = failure.stem_id.value();
                       populate_source_runtime_event(owned.source, failure.event);
                       owned.failures.push_back(owned_source_failure(failure));
                   },
                   [&](const events::SessionEndpointFailure& failure) {
                       // Both ids also appear in the failures entry added below.
                       owned.endpoint_id = failure.endpoint_id.value();
                       owned.route_id = failure.route_id.value();
                       owned.failures.push_back(owned_endpoint_failure(failure));
                   },
                   [&](const events::SessionRollbackFailure& failure) {
                       owned.failures.push_back(owned_rollback_failure(failure));
                   },
                   [&](const events::SessionFinalizationFailure& failure) {
                       owned.failures.push_back(owned_finalization_failure(failure));
                   },
                   [&](const events::SessionTerminalOutcome& outcome) { fill_terminal(owned, outcome); },
               },
               event.payload);
    // Counted after the visit so that it holds for each payload: 0 for a lifecycle state, 1 for a
    // single failure, and the sum of the four lists for a terminal outcome.
    owned.failures_total = owned.failures.size();
    return owned;
}

// The session and receiver overloads differ only in the call that takes one event; the results
// mean the same.
CopiedSessionEvent copy_event(tindervox::RunningSession& session) { return copy_received(session.try_recv_event()); }

CopiedSessionEvent copy_event(events::SessionEventReceiver& receiver) { return copy_received(receiver.try_recv()); }

// The lambda refers to the caller's session and is used only during this call, which blocks the
// calling thread while it waits.
CopiedSessionEvent copy_event_until(tindervox::RunningSession& session, std::chrono::nanoseconds timeout) {
    return copy_until([&] { return session.try_recv_event(); }, timeout);
}

CopiedSessionEvent copy_event_until(events::SessionEventReceiver& receiver, std::chrono::nanoseconds timeout) {
    return copy_until([&] { return receiver.try_recv(); }, timeout);
}

// Events come back in the order they were received, and an empty vector means that the first
// receive yielded none.
std::vector<OwnedSessionEvent> drain_events(tindervox::RunningSession& session) {
    return drain([&] { return session.try_recv_event(); });
}

std::vector<OwnedSessionEvent> drain_events(events::SessionEventReceiver& receiver) {
    return drain([&] { return receiver.try_recv(); });
}

}  // namespace tindervox::python::observations
