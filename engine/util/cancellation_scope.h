// The cancellation of the long operation the calling thread is inside (a session start), for waits
// far below it that take no token of their own: a wait that sees it requested gives up early.
#pragma once

#include <atomic>
#include <memory>

namespace tindervox::util {

// Makes `flag` the calling thread's cancellation for the scope's life; scopes nest, the innermost
// one counts.
class [[nodiscard]] CancellationScope {
public:
    explicit CancellationScope(std::shared_ptr<const std::atomic<bool>> flag) noexcept;
    ~CancellationScope();
    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;

private:
    friend bool cancellation_requested() noexcept;

    std::shared_ptr<const std::atomic<bool>> flag_;
    const CancellationScope* outer_;
};

// Whether the calling thread is inside a CancellationScope whose flag is set.
[[nodiscard]] bool cancellation_requested() noexcept;

}  // namespace tindervox::util
