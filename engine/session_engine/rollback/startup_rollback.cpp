// Completing a failed start.
#include "engine/session_engine/rollback/startup_rollback.h"

#include <iterator>
#include <utility>

namespace tindervox::session::lifecycle::rollback {

// Closes a failed start by taking the collected rollback failures out of their record, sending
// them as events and handing them back with the receiver and the original error. The same list
// feeds the single events, the terminal outcome and the return value, so it is moved out last.
void StartupRollback::append(std::vector<events::SessionRollbackFailure> other) {
    failures_.insert(failures_.end(), std::make_move_iterator(other.begin()), std::make_move_iterator(other.end()));
}

control::SessionStartFailure complete_start_failure(std::uint64_t session_id, events::SessionEventSender& sender,
                                                    events::SessionEventReceiver receiver,
                                                    control::SessionStartError error, StartupRollback rollback) {
    // Consumes the record, so the failures live in this local list until the return.
    std::vector<events::SessionRollbackFailure> failures = std::move(rollback).into_failures();
    for (const events::SessionRollbackFailure& failure : failures) {
        (void)sender.try_send({session_id, failure});
    }
    (void)sender.try_send_final({session_id, events::SessionLifecycleState::Failed});
    (void)sender.try_send_final({session_id, events::SessionTerminalOutcome::with_failed_flag(session_id, true, {}, {},
                                                                                               failures, {})});
    // The receiver was held here while the events were sent, so the caller can still read what the
    // queue accepted.
    return {std::move(receiver), std::move(error), std::move(failures)};
}

}  // namespace tindervox::session::lifecycle::rollback
