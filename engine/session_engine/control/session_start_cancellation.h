// The token a caller hands the transactional start to cancel it from any thread. The start reads
// it at fixed points only; once the start has returned, setting it changes nothing.
#pragma once

#include <atomic>
#include <memory>

namespace tindervox::session::lifecycle::control {

// Copies share one flag, which only rises.
class SessionStartCancellation {
public:
    SessionStartCancellation() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    void cancel() const noexcept { flag_->store(true, std::memory_order_release); }
    [[nodiscard]] bool is_cancelled() const noexcept { return flag_->load(std::memory_order_acquire); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace tindervox::session::lifecycle::control
