// The cancel of the operator call running on this thread, for a node that calls into a runtime of
// its own whose lock the call may have to wait for (an interpreter's): the worker looks at its
// operator's cancel before every call, but a cancel that comes while the call waits for that lock
// would otherwise see a call begin after it. Such a node looks again once it holds the lock and
// declines the call; the worker counts the call's input as dropped.
#pragma once

#include <atomic>

namespace tindervox::graph::operators {

// The worker's side, around one call: makes `cancel` the running call's, until it ends. None:
// the call may not be declined (the operator drains its queue after a cancel).
class CancellableCall {
public:
    explicit CancellableCall(const std::atomic<bool>* cancel) noexcept;
    ~CancellableCall();
    CancellableCall(const CancellableCall&) = delete;
    CancellableCall& operator=(const CancellableCall&) = delete;

    // Whether the node declined the call.
    [[nodiscard]] bool declined() const noexcept { return declined_; }

private:
    friend bool decline_if_cancelled() noexcept;
    const std::atomic<bool>* cancel_;
    CancellableCall* outer_;
    bool declined_ = false;
};

// The node's side, from within the call: true, and the call is declined, when its operator has
// been cancelled.
[[nodiscard]] bool decline_if_cancelled() noexcept;

}  // namespace tindervox::graph::operators
