// The unwinding record of a failed start: the rollback failures collected while unwinding, and the
// last step of every failed start, which publishes them and builds what the caller gets back.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/session_engine/control/session_start_error.h"
#include "engine/session_engine/events/event_queue.h"
#include "engine/session_engine/events/session_event.h"

namespace tindervox::session::lifecycle::rollback {

// The growing list of one failed start's rollback failures, in collection order.
class StartupRollback {
public:
    void push(events::SessionRollbackFailure failure) { failures_.push_back(std::move(failure)); }
    // Moves every failure of `other` to the end, keeping their order; `other` is released.
    void append(std::vector<events::SessionRollbackFailure> other);

    [[nodiscard]] std::span<const events::SessionRollbackFailure> failures() const noexcept { return failures_; }
    [[nodiscard]] std::vector<events::SessionRollbackFailure> into_failures() && { return std::move(failures_); }

private:
    std::vector<events::SessionRollbackFailure> failures_;
};

// Publishes one rollback-failure event per failure in order, then the failed lifecycle state, then
// a failed terminal outcome listing the rollback failures (failed even when there are none, as for a
// cancelled start). Events the queue refuses are dropped and counted there; the returned failure
// always lists everything.
[[nodiscard]] control::SessionStartFailure complete_start_failure(std::uint64_t session_id,
                                                                  events::SessionEventSender& sender,
                                                                  events::SessionEventReceiver receiver,
                                                                  control::SessionStartError error,
                                                                  StartupRollback rollback);

}  // namespace tindervox::session::lifecycle::rollback
