// A bounded single-producer single-consumer channel whose receiver sleeps while it is empty: the
// items travel through an SpscRing and the wake-ups through a Parker, so the sender never locks and
// makes a system call only when the receiver is asleep. For a hand-off between two threads where a
// locked channel's mutex and condition variable would cost more than the item.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <utility>

#include "engine/util/channel.h"
#include "engine/util/parker.h"
#include "engine/util/spsc_ring.h"

namespace tindervox::util {

template <class T>
class SpscSender;
template <class T>
class SpscReceiver;
template <class T>
[[nodiscard]] std::pair<SpscSender<T>, SpscReceiver<T>> make_spsc_channel(std::size_t capacity);

namespace detail {

template <class T>
struct SpscChannelState {
    explicit SpscChannelState(std::size_t capacity) : ring(capacity) {}
    SpscRing<T> ring;
    // Owned by whichever thread holds the receiver.
    Parker item_ready;
};

}  // namespace detail

// The sending end; one thread at a time. Dropping it tells the receiver, after the items already
// sent, that no more will come.
template <class T>
class SpscSender {
public:
    SpscSender(SpscSender&& other) noexcept = default;
    SpscSender& operator=(SpscSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    SpscSender(const SpscSender&) = delete;
    SpscSender& operator=(const SpscSender&) = delete;
    ~SpscSender() { release(); }

    // Never blocks or locks. The item comes back when the ring is full or the receiver is gone.
    [[nodiscard]] std::expected<void, TrySendError<T>> try_send(T item) {
        if (state_->ring.consumer_closed()) {
            return std::unexpected(TrySendError<T>{TrySendErrorKind::Disconnected, std::move(item)});
        }
        if (!state_->ring.try_push(std::move(item))) {
            return std::unexpected(TrySendError<T>{TrySendErrorKind::Full, std::move(item)});
        }
        // A token: the receiver's next park returns at once, and a receiver already asleep is woken.
        state_->item_ready.unpark();
        return {};
    }

    [[nodiscard]] std::size_t capacity() const noexcept { return state_->ring.capacity(); }

private:
    friend std::pair<SpscSender<T>, SpscReceiver<T>> make_spsc_channel<T>(std::size_t capacity);
    explicit SpscSender(std::shared_ptr<detail::SpscChannelState<T>> state) : state_(std::move(state)) {}

    void release() noexcept {
        if (!state_) return;
        state_->ring.close_producer();
        state_->item_ready.unpark();
        state_.reset();
    }

    std::shared_ptr<detail::SpscChannelState<T>> state_;
};

// The receiving end; one thread at a time. Dropping it makes later sends report the receiver gone;
// items still queued are destroyed with the channel.
template <class T>
class SpscReceiver {
public:
    SpscReceiver(SpscReceiver&& other) noexcept = default;
    SpscReceiver& operator=(SpscReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    SpscReceiver(const SpscReceiver&) = delete;
    SpscReceiver& operator=(const SpscReceiver&) = delete;
    ~SpscReceiver() { release(); }

    // Sleeps until an item arrives or the sender is gone; the items sent before it left come first.
    [[nodiscard]] std::expected<T, RecvError> recv() {
        for (;;) {
            PopResult<T> popped = state_->ring.pop_or_end();
            if (popped.status == PopStatus::Item) return std::move(*popped.item);
            if (popped.status == PopStatus::Ended) return std::unexpected(RecvError::Disconnected);
            // Every send and the sender's departure leave a token, so nothing is missed between the
            // look above and this sleep.
            state_->item_ready.park();
        }
    }

    // Never blocks.
    [[nodiscard]] std::expected<T, TryRecvError> try_recv() {
        PopResult<T> popped = state_->ring.pop_or_end();
        if (popped.status == PopStatus::Item) return std::move(*popped.item);
        return std::unexpected(popped.status == PopStatus::Ended ? TryRecvError::Disconnected : TryRecvError::Empty);
    }

    [[nodiscard]] std::size_t capacity() const noexcept { return state_->ring.capacity(); }

private:
    friend std::pair<SpscSender<T>, SpscReceiver<T>> make_spsc_channel<T>(std::size_t capacity);
    explicit SpscReceiver(std::shared_ptr<detail::SpscChannelState<T>> state) : state_(std::move(state)) {}

    void release() noexcept {
        if (!state_) return;
        state_->ring.close_consumer();
        state_.reset();
    }

    std::shared_ptr<detail::SpscChannelState<T>> state_;
};

// `auto [tx, rx] = make_spsc_channel<T>(capacity);` with a capacity of at least 1.
template <class T>
std::pair<SpscSender<T>, SpscReceiver<T>> make_spsc_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::SpscChannelState<T>>(capacity);
    SpscReceiver<T> receiver(state);
    return {SpscSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace tindervox::util
