// The wake-up slot of a signal edge: which consumer to wake when an item arrives, held as the
// consumer thread's Parker and written at most once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/util/parker.h"

namespace tindervox::runtime::typed {

// The calling thread's own Parker, made on its first use on that thread. A consumer that waits on
// signal edges parks on it; edges it registered with unpark it. Shared so that an edge may outlive
// the thread.
[[nodiscard]] const std::shared_ptr<util::Parker>& current_thread_parker();

// Threads: any thread registers (the first wins); the producer wakes after every accepted item
// without a lock or a syscall unless the consumer is parked.
class WakeupSlot {
public:
    WakeupSlot() = default;
    WakeupSlot(const WakeupSlot&) = delete;
    WakeupSlot& operator=(const WakeupSlot&) = delete;

    // Stores `parker` when the slot is still empty and returns true; otherwise changes nothing.
    bool register_parker(std::shared_ptr<util::Parker> parker) noexcept;

    void wake() noexcept {
        if (state_.load(std::memory_order_acquire) == kSet) parker_->unpark();
    }

private:
    enum State : std::uint8_t { kEmpty, kWriting, kSet };

    std::atomic<std::uint8_t> state_{kEmpty};
    // Written once, before the state becomes kSet; read only after seeing kSet.
    std::shared_ptr<util::Parker> parker_;
};

}  // namespace tindervox::runtime::typed
