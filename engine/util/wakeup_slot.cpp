// The write-once wake-up slot.
#include "engine/util/wakeup_slot.h"

#include <utility>

namespace tindervox::util {

// Moves the state from kEmpty to kWriting in one atomic step, so of several racing registrations
// one stores its pointer and the others return false. The release store of kSet then publishes
// that pointer to wake().
bool WakeupSlot::claim() noexcept {
    std::uint8_t expected = kEmpty;
    return state_.compare_exchange_strong(expected, kWriting, std::memory_order_acquire, std::memory_order_relaxed);
}

bool WakeupSlot::register_parker(std::shared_ptr<Parker> parker) noexcept {
    if (!claim()) return false;
    parker_ = std::move(parker);
    state_.store(kSet, std::memory_order_release);
    return true;
}

bool WakeupSlot::register_doorbell(std::shared_ptr<Doorbell> doorbell) noexcept {
    if (!claim()) return false;
    doorbell_ = std::move(doorbell);
    state_.store(kSet, std::memory_order_release);
    return true;
}

}  // namespace tindervox::util
