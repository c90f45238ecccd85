// The token a caller hands the transactional start to cancel it from any thread. The start reads
// it at fixed points only; once the start has returned, setting it changes nothing.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "engine/util/cancellation_scope.h"

namespace tindervox::session::lifecycle::control {

// Copies share one flag, which only rises.
class SessionStartCancellation {
public:
    // Run on the starting thread right before the start's last cancellation point: a caller that
    // learns of a cancellation only when it looks (a pending Ctrl-C) requests it there, before the
    // session is handed out.
    using LastLook = std::function<void()>;

    SessionStartCancellation()
        : flag_(std::make_shared<std::atomic<bool>>(false)), last_look_(std::make_shared<LastLook>()) {}

    void cancel() const noexcept { flag_->store(true, std::memory_order_release); }
    [[nodiscard]] bool is_cancelled() const noexcept { return flag_->load(std::memory_order_acquire); }
    // Shared by every copy. Set (or cleared) only while no start uses the token.
    void set_last_look(LastLook look) const { *last_look_ = std::move(look); }
    // The last cancellation point: the last look, then the flag.
    [[nodiscard]] bool is_cancelled_at_last_look() const {
        if (*last_look_) (*last_look_)();
        return is_cancelled();
    }
    // Makes this token the calling thread's cancellation while the scope lives, for waits that
    // take no token (util::cancellation_requested).
    [[nodiscard]] util::CancellationScope scope() const noexcept { return util::CancellationScope(flag_); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
    std::shared_ptr<LastLook> last_look_;
};

}  // namespace tindervox::session::lifecycle::control
