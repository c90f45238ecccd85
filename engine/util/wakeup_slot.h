// The wake-up slot of a signal edge: whom to wake when an item arrives, written at most once: the
// Parker of the one thread that consumes the edge, or the Doorbell of the readers that an
// endpoint's receiver hands its items to.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/util/doorbell.h"
#include "engine/util/parker.h"

namespace tindervox::util {

// Threads: any thread registers (the first wins); the producer wakes after every accepted item
// without a lock or a syscall unless someone sleeps.
class WakeupSlot {
public:
    WakeupSlot() = default;
    WakeupSlot(const WakeupSlot&) = delete;
    WakeupSlot& operator=(const WakeupSlot&) = delete;

    // Stores `parker` (or `doorbell`) when the slot is still empty and returns true; otherwise
    // changes nothing.
    bool register_parker(std::shared_ptr<Parker> parker) noexcept;
    bool register_doorbell(std::shared_ptr<Doorbell> doorbell) noexcept;

    // After an item: the parked consumer, or one sleeping reader.
    void wake() noexcept {
        if (state_.load(std::memory_order_acquire) != kSet) return;
        if (parker_) {
            parker_->unpark();
        } else {
            doorbell_->ring();
        }
    }
    // As the producer lets go: the parked consumer, or every sleeping reader.
    void wake_all() noexcept {
        if (state_.load(std::memory_order_acquire) != kSet) return;
        if (parker_) {
            parker_->unpark();
        } else {
            doorbell_->ring_all();
        }
    }

private:
    enum State : std::uint8_t { kEmpty, kWriting, kSet };

    // Claims the slot for the one registration that writes it.
    bool claim() noexcept;

    std::atomic<std::uint8_t> state_{kEmpty};
    // One of them is written, once, before the state becomes kSet; read only after seeing kSet.
    std::shared_ptr<Parker> parker_;
    std::shared_ptr<Doorbell> doorbell_;
};

}  // namespace tindervox::util
