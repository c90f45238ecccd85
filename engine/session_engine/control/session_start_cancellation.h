// The token a caller hands the transactional start to cancel it from any thread. The start reads
// it at fixed points only; once the start has returned, setting it changes nothing.
#pragma once

#include <atomic>
#include <memory>

#include "engine/util/cancellation_scope.h"

namespace tindervox::session::lifecycle::control {

// Copies share one flag, which only rises.
class SessionStartCancellation {
public:
    SessionStartCancellation() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    void cancel() const noexcept { flag_->store(true, std::memory_order_release); }
    [[nodiscard]] bool is_cancelled() const noexcept { return flag_->load(std::memory_order_acquire); }
    // Makes this token the calling thread's cancellation while the scope lives, for waits that
    // take no token (util::cancellation_requested).
    [[nodiscard]] util::CancellationScope scope() const noexcept { return util::CancellationScope(flag_); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace tindervox::session::lifecycle::control
