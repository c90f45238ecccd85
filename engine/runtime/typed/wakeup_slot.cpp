// Per-thread parkers and the write-once wake-up slot.
#include "engine/runtime/typed/wakeup_slot.h"

#include <utility>

namespace tindervox::runtime::typed {

const std::shared_ptr<util::Parker>& current_thread_parker() {
    thread_local const std::shared_ptr<util::Parker> parker = std::make_shared<util::Parker>();
    return parker;
}

bool WakeupSlot::register_parker(std::shared_ptr<util::Parker> parker) noexcept {
    std::uint8_t expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        return false;
    }
    parker_ = std::move(parker);
    state_.store(kSet, std::memory_order_release);
    return true;
}

}  // namespace tindervox::runtime::typed
