// Byte charges of session events. Texts count by their allocated capacity, as the capture event
// queue counts them, so that both queues bound the memory they really hold.
#include "engine/session_engine/events/session_event.h"

#include <utility>

#include "engine/model/graph/overloaded.h"
#include "engine/session_engine/limits.h"
#include "engine/util/saturating.h"

namespace tindervox::session::lifecycle::events {
namespace {

// Computes how many bytes an event is charged for and builds the terminal outcome that lists a
// session's failures. charge_bytes picks the rule for the payload's alternative and adds a fixed
// amount; single failures count their texts, while a terminal outcome sums its four lists through
// list_bytes. The sums saturate, so a huge total stays huge and cannot wrap to a small charge that
// would pass the queue's size limit.
std::uint64_t text_bytes(const std::string& text) noexcept { return text.capacity(); }

std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept { return util::saturating_add(a, b); }

// Each entry costs per_entry even when it owns no text. With a per_entry of 100, two failures
// owning 30 and 50 bytes come to 260; an empty list costs 0.
template <class Failure, class OwnedBytes>
std::uint64_t list_bytes(std::span<const Failure> failures, std::uint64_t per_entry, OwnedBytes owned) noexcept {
    std::uint64_t total = 0;
    for (const Failure& failure : failures) total = add(total, add(per_entry, owned(failure)));
    return total;
}

}  // namespace

std::uint64_t SessionSourceFailure::owned_bytes() const noexcept {
    std::uint64_t bytes = text_bytes(event.source.stable_key);
    // An absent code adds nothing, but a present one that is empty still adds whatever capacity
    // its string reports.
    if (event.code) bytes = add(bytes, text_bytes(*event.code));
    return bytes;
}

std::uint64_t SessionEndpointFailure::owned_bytes() const noexcept {
    std::uint64_t bytes = text_bytes(failure.message());
    if (failure.external_details()) bytes = add(bytes, text_bytes(*failure.external_details()));
    return bytes;
}

// failed_ is worked out from the parameters before they are moved from. This relies on failed_
// being declared ahead of the four lists in the class, because members are initialized in
// declaration order; declared after them, it would test vectors already emptied by the moves.
SessionTerminalOutcome::SessionTerminalOutcome(std::uint64_t session_id,
                                               std::vector<SessionSourceFailure> source_failures,
                                               std::vector<SessionEndpointFailure> endpoint_failures,
                                               std::vector<SessionRollbackFailure> rollback_failures,
                                               std::vector<SessionFinalizationFailure> finalization_failures)
    : session_id_(session_id),
      failed_(!source_failures.empty() || !endpoint_failures.empty() || !rollback_failures.empty() ||
              !finalization_failures.empty()),
      source_failures_(std::move(source_failures)),
      endpoint_failures_(std::move(endpoint_failures)),
      rollback_failures_(std::move(rollback_failures)),
      finalization_failures_(std::move(finalization_failures)) {}

SessionTerminalOutcome SessionTerminalOutcome::with_failed_flag(
    std::uint64_t session_id, bool failed, std::vector<SessionSourceFailure> source_failures,
    std::vector<SessionEndpointFailure> endpoint_failures, std::vector<SessionRollbackFailure> rollback_failures,
    std::vector<SessionFinalizationFailure> finalization_failures) {
    SessionTerminalOutcome outcome(session_id, std::move(source_failures), std::move(endpoint_failures),
                                   std::move(rollback_failures), std::move(finalization_failures));
    // Replaces the flag the constructor derived, in either direction: true may stand with four
    // empty lists, and false with failures listed.
    outcome.failed_ = failed;
    return outcome;
}

std::uint64_t SessionTerminalOutcome::owned_bytes() const noexcept {
    // Generic because rollback and finalization failures are different types that both keep their
    // text in failure.message. The operation is not counted, as it is a view of static text that
    // the record does not own.
    const auto control_message = [](const auto& f) { return text_bytes(f.failure.message); };
    std::uint64_t bytes = list_bytes(source_failures(), terminal_source_failure_charge_bytes,
                                     [](const SessionSourceFailure& f) { return f.owned_bytes(); });
    bytes = add(bytes, list_bytes(endpoint_failures(), terminal_endpoint_failure_charge_bytes,
                                  [](const SessionEndpointFailure& f) { return f.owned_bytes(); }));
    bytes = add(bytes, list_bytes(rollback_failures(), terminal_control_failure_charge_bytes, control_message));
    return add(bytes, list_bytes(finalization_failures(), terminal_control_failure_charge_bytes, control_message));
}

std::uint64_t charge_bytes(const SessionEvent& event) noexcept {
    // The visitor has no catch-all, so a new payload alternative needs its own charge rule here
    // before this compiles.
    const std::uint64_t owned = std::visit(
        graph::detail::Overloaded{
            [](SessionLifecycleState) { return std::uint64_t{0}; },
            [](const SessionSourceFailure& f) { return f.owned_bytes(); },
            [](const SessionEndpointFailure& f) { return f.owned_bytes(); },
            [](const SessionRollbackFailure& f) { return text_bytes(f.failure.message); },
            [](const SessionFinalizationFailure& f) { return text_bytes(f.failure.message); },
            [](const SessionTerminalOutcome& t) { return t.owned_bytes(); },
        },
        event.payload);
    // A lifecycle event therefore costs just the fixed 96 bytes, and a rollback failure whose
    // message has a capacity of 40 costs 136. The same failure listed in a terminal outcome is
    // charged its per-entry size as well.
    return add(session_event_fixed_charge_bytes, owned);
}

}  // namespace tindervox::session::lifecycle::events
