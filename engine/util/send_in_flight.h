// Closing a lock-free channel while its producer may be sending on another thread, without losing
// a frame the producer was told it placed: the producer marks its send as under way before it reads
// the close flag, and the closer, after raising the flag, waits until no marked send is left before
// it sweeps the channel. Either the producer sees the flag and refuses, or the closer sees the mark
// and its sweep finds the frame.
#pragma once

#include <atomic>
#include <thread>

namespace tindervox::util {

// One per channel; one producer thread marks, one closer waits.
class SendInFlight {
public:
    // Producer; realtime-safe. Marks a send as under way unless `closed` is already set. True:
    // the channel is open and the caller must `end` the send once it has placed its frame or
    // failed to. False: closed, nothing marked.
    [[nodiscard]] bool begin(const std::atomic<bool>& closed) noexcept {
        // Both sequentially consistent, as is the closer's raising of the flag and its read of the
        // mark: then the producer cannot miss the flag while the closer misses the mark.
        in_flight_.store(true, std::memory_order_seq_cst);
        if (!closed.load(std::memory_order_seq_cst)) return true;
        in_flight_.store(false, std::memory_order_release);
        return false;
    }

    // Producer; the frame and the counts of the send become visible to a closer that sees the end.
    void end() noexcept { in_flight_.store(false, std::memory_order_release); }

    // Any thread: whether a marked send is under way now (sequentially consistent, like `begin`).
    [[nodiscard]] bool under_way() const noexcept { return in_flight_.load(std::memory_order_seq_cst); }

    // Closer, after setting the close flag with a sequentially consistent store or exchange:
    // returns once no send that found the channel open is under way; everything such sends placed
    // is visible then. The wait lasts one send, unless the producer thread is descheduled mid-send.
    void wait_out() const noexcept {
        while (in_flight_.load(std::memory_order_seq_cst)) std::this_thread::yield();
    }

private:
    std::atomic<bool> in_flight_{false};
};

}  // namespace tindervox::util
