// Blocking channels for control paths: a bounded many-sender single-receiver channel and a one-shot
// reply channel. Both hand an unsent item back to the caller and tell "full/empty" from "the other
// side is gone". They lock and may block, so realtime code uses SpscRing instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "engine/util/parker.h"

namespace tindervox::util {

enum class TrySendErrorKind { Full, Disconnected };
enum class SendTimeoutErrorKind { Timeout, Disconnected };
enum class RecvError { Disconnected };
enum class RecvTimeoutError { Timeout, Disconnected };
enum class TryRecvError { Empty, Disconnected };

inline constexpr std::string_view kChannelFullText = "channel is full";
inline constexpr std::string_view kNoReceiverText = "channel has no receiver";
inline constexpr std::string_view kNoSenderText = "channel has no sender";
inline constexpr std::string_view kSendTimeoutText = "timed out waiting for channel space";
inline constexpr std::string_view kRecvTimeoutText = "timed out waiting on channel";
inline constexpr std::string_view kChannelEmptyText = "channel is empty";

[[nodiscard]] constexpr std::string_view to_string(TrySendErrorKind kind) noexcept {
    switch (kind) {
        case TrySendErrorKind::Full: return kChannelFullText;
        case TrySendErrorKind::Disconnected: return kNoReceiverText;
    }
    return "unknown channel error";
}

[[nodiscard]] constexpr std::string_view to_string(SendTimeoutErrorKind kind) noexcept {
    switch (kind) {
        case SendTimeoutErrorKind::Timeout: return kSendTimeoutText;
        case SendTimeoutErrorKind::Disconnected: return kNoReceiverText;
    }
    return "unknown channel error";
}

[[nodiscard]] constexpr std::string_view to_string(RecvError error) noexcept {
    switch (error) {
        case RecvError::Disconnected: return kNoSenderText;
    }
    return "unknown channel error";
}

[[nodiscard]] constexpr std::string_view to_string(RecvTimeoutError error) noexcept {
    switch (error) {
        case RecvTimeoutError::Timeout: return kRecvTimeoutText;
        case RecvTimeoutError::Disconnected: return kNoSenderText;
    }
    return "unknown channel error";
}

[[nodiscard]] constexpr std::string_view to_string(TryRecvError error) noexcept {
    switch (error) {
        case TryRecvError::Empty: return kChannelEmptyText;
        case TryRecvError::Disconnected: return kNoSenderText;
    }
    return "unknown channel error";
}

// Failed sends give the item back so the caller can retry, reroute or count it.
template <class T>
struct TrySendError {
    TrySendErrorKind kind;
    T item;

    [[nodiscard]] std::string to_string() const { return std::string(util::to_string(kind)); }
};

// The receiver is gone.
template <class T>
struct SendError {
    T item;

    [[nodiscard]] std::string to_string() const { return std::string(kNoReceiverText); }
};

template <class T>
struct SendTimeoutError {
    SendTimeoutErrorKind kind;
    T item;

    [[nodiscard]] std::string to_string() const { return std::string(util::to_string(kind)); }
};

namespace detail {

using ChannelClock = std::chrono::steady_clock;

// Deadline meaning "do not wait at all".
inline constexpr ChannelClock::time_point kNoWait = ChannelClock::time_point::min();
// Deadline meaning "wait as long as it takes".
inline constexpr ChannelClock::time_point kNoDeadline = ChannelClock::time_point::max();

// Waits once for a notification; false when the deadline has passed, so the caller, having
// checked its condition first, reports a timeout.
inline bool wait_before(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        ChannelClock::time_point deadline) {
    if (deadline == kNoDeadline) {
        cv.wait(lock);
        return true;
    }
    if (deadline == kNoWait || ChannelClock::now() >= deadline) return false;
    cv.wait_until(lock, deadline);
    return true;
}

enum class WaitOutcome { Done, TimedOut, Disconnected };

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

// The state shared by the senders and the receiver of one bounded channel.
template <class T>
class BoundedChannel {
public:
    // A capacity of 0 (a channel that could never carry anything) throws std::invalid_argument.
    explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {
        if (capacity == 0) {
            throw std::invalid_argument("BoundedChannel capacity must be at least 1");
        }
    }
    BoundedChannel(const BoundedChannel&) = delete;
    BoundedChannel& operator=(const BoundedChannel&) = delete;

    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

private:
    friend class Sender<T>;
    friend class Receiver<T>;

    // Moves from `item` only on Done.
    detail::WaitOutcome push(T& item, detail::ChannelClock::time_point deadline) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!receiver_alive_) return detail::WaitOutcome::Disconnected;
            if (queue_.size() < capacity_) break;
            if (!detail::wait_before(space_ready_, lock, deadline)) {
                return detail::WaitOutcome::TimedOut;
            }
        }
        queue_.push_back(std::move(item));
        lock.unlock();
        item_ready_.notify_one();
        return detail::WaitOutcome::Done;
    }

    // Queued items are delivered before the disconnection is reported.
    std::expected<T, detail::WaitOutcome> pop(detail::ChannelClock::time_point deadline) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!queue_.empty()) break;
            if (senders_ == 0) return std::unexpected(detail::WaitOutcome::Disconnected);
            if (!detail::wait_before(item_ready_, lock, deadline)) {
                return std::unexpected(detail::WaitOutcome::TimedOut);
            }
        }
        std::expected<T, detail::WaitOutcome> item(std::move(queue_.front()));
        queue_.pop_front();
        lock.unlock();
        space_ready_.notify_one();
        return item;
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void drop_sender() {
        bool last = false;
        {
            std::lock_guard lock(mutex_);
            last = --senders_ == 0;
        }
        if (last) item_ready_.notify_all();
    }

    void drop_receiver() {
        std::deque<T> abandoned;
        {
            std::lock_guard lock(mutex_);
            receiver_alive_ = false;
            abandoned.swap(queue_);
        }
        space_ready_.notify_all();
        // Items die outside the lock: their destructors may use channels themselves.
    }

    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable item_ready_;
    std::condition_variable space_ready_;
    std::deque<T> queue_;
    std::size_t senders_ = 1;
    bool receiver_alive_ = true;
};

// A sending end; copies count as further senders, and the receiver sees the channel disconnected
// once every sender is gone. Any thread; a moved-from sender must not be used.
template <class T>
class Sender {
public:
    Sender(const Sender& other) : channel_(other.channel_) {
        if (channel_) channel_->add_sender();
    }
    Sender& operator=(const Sender& other) {
        if (this != &other) *this = Sender(other);
        return *this;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Never blocks.
    [[nodiscard]] std::expected<void, TrySendError<T>> try_send(T item) {
        switch (channel_->push(item, detail::kNoWait)) {
            case detail::WaitOutcome::Done: return {};
            case detail::WaitOutcome::TimedOut:
                return std::unexpected(TrySendError<T>{TrySendErrorKind::Full, std::move(item)});
            case detail::WaitOutcome::Disconnected: break;
        }
        return std::unexpected(TrySendError<T>{TrySendErrorKind::Disconnected, std::move(item)});
    }

    // Blocks until there is room or the receiver is gone.
    [[nodiscard]] std::expected<void, SendError<T>> send(T item) {
        if (channel_->push(item, detail::kNoDeadline) == detail::WaitOutcome::Done) return {};
        return std::unexpected(SendError<T>{std::move(item)});
    }

    [[nodiscard]] std::expected<void, SendTimeoutError<T>> send_timeout(
        T item, std::chrono::nanoseconds timeout) {
        switch (channel_->push(item, steady_deadline_after(timeout))) {
            case detail::WaitOutcome::Done: return {};
            case detail::WaitOutcome::TimedOut:
                return std::unexpected(
                    SendTimeoutError<T>{SendTimeoutErrorKind::Timeout, std::move(item)});
            case detail::WaitOutcome::Disconnected: break;
        }
        return std::unexpected(
            SendTimeoutError<T>{SendTimeoutErrorKind::Disconnected, std::move(item)});
    }

    [[nodiscard]] std::size_t capacity() const noexcept { return channel_->capacity(); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_bounded_channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<BoundedChannel<T>> channel) : channel_(std::move(channel)) {}

    void release() noexcept {
        if (channel_) {
            channel_->drop_sender();
            channel_.reset();
        }
    }

    std::shared_ptr<BoundedChannel<T>> channel_;
};

// The receiving end: one owner at a time. Dropping it disconnects the channel for the senders and
// destroys the items still queued.
template <class T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Blocks until an item arrives or every sender is gone.
    [[nodiscard]] std::expected<T, RecvError> recv() {
        auto item = channel_->pop(detail::kNoDeadline);
        if (item) return std::move(*item);
        return std::unexpected(RecvError::Disconnected);
    }

    [[nodiscard]] std::expected<T, RecvTimeoutError> recv_timeout(
        std::chrono::nanoseconds timeout) {
        auto item = channel_->pop(steady_deadline_after(timeout));
        if (item) return std::move(*item);
        return std::unexpected(item.error() == detail::WaitOutcome::TimedOut
                                   ? RecvTimeoutError::Timeout
                                   : RecvTimeoutError::Disconnected);
    }

    // Never blocks.
    [[nodiscard]] std::expected<T, TryRecvError> try_recv() {
        auto item = channel_->pop(detail::kNoWait);
        if (item) return std::move(*item);
        return std::unexpected(item.error() == detail::WaitOutcome::TimedOut
                                   ? TryRecvError::Empty
                                   : TryRecvError::Disconnected);
    }

    [[nodiscard]] std::size_t capacity() const noexcept { return channel_->capacity(); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_bounded_channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<BoundedChannel<T>> channel) : channel_(std::move(channel)) {}

    void release() noexcept {
        if (channel_) {
            channel_->drop_receiver();
            channel_.reset();
        }
    }

    std::shared_ptr<BoundedChannel<T>> channel_;
};

// `auto [tx, rx] = make_bounded_channel<T>(capacity);` with a capacity of at least 1.
template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> make_bounded_channel(std::size_t capacity) {
    auto channel = std::make_shared<BoundedChannel<T>>(capacity);
    Receiver<T> receiver(channel);
    return {Sender<T>(std::move(channel)), std::move(receiver)};
}

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

// The state shared by the two ends of a one-shot channel.
template <class T>
class OneShot {
public:
    OneShot() = default;
    OneShot(const OneShot&) = delete;
    OneShot& operator=(const OneShot&) = delete;

private:
    friend class OneShotSender<T>;
    friend class OneShotReceiver<T>;

    // Moves from `value` only on success.
    bool put(T& value) {
        {
            std::lock_guard lock(mutex_);
            sender_alive_ = false;
            if (!receiver_alive_) return false;
            value_.emplace(std::move(value));
        }
        ready_.notify_all();
        return true;
    }

    void drop_sender() {
        {
            std::lock_guard lock(mutex_);
            sender_alive_ = false;
        }
        ready_.notify_all();
    }

    std::expected<T, detail::WaitOutcome> take(detail::ChannelClock::time_point deadline) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (value_) break;
            if (!sender_alive_) return std::unexpected(detail::WaitOutcome::Disconnected);
            if (!detail::wait_before(ready_, lock, deadline)) {
                return std::unexpected(detail::WaitOutcome::TimedOut);
            }
        }
        std::expected<T, detail::WaitOutcome> value(std::move(*value_));
        value_.reset();
        return value;
    }

    void drop_receiver() {
        std::optional<T> abandoned;
        {
            std::lock_guard lock(mutex_);
            receiver_alive_ = false;
            abandoned.swap(value_);
        }
        // An unreceived value dies outside the lock, as in BoundedChannel.
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> value_;
    bool sender_alive_ = true;
    bool receiver_alive_ = true;
};

// Sends one value, once. Dropping it unsent tells the receiver that no value will come.
template <class T>
class OneShotSender {
public:
    OneShotSender(OneShotSender&& other) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { release(); }

    // Consumes the sender. Hands the value back when the receiver is gone (or this sender was
    // already used).
    [[nodiscard]] std::expected<void, T> send(T value) && {
        auto state = std::move(state_);
        if (state && state->put(value)) return {};
        return std::unexpected(std::move(value));
    }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
    explicit OneShotSender(std::shared_ptr<OneShot<T>> state) : state_(std::move(state)) {}

    void release() noexcept {
        if (state_) {
            state_->drop_sender();
            state_.reset();
        }
    }

    std::shared_ptr<OneShot<T>> state_;
};

// Receives the one value; after it (or after the sender went away unsent) every receive reports
// Disconnected.
template <class T>
class OneShotReceiver {
public:
    OneShotReceiver(OneShotReceiver&& other) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;
    ~OneShotReceiver() { release(); }

    [[nodiscard]] std::expected<T, RecvError> recv() {
        auto value = state_->take(detail::kNoDeadline);
        if (value) return std::move(*value);
        return std::unexpected(RecvError::Disconnected);
    }

    [[nodiscard]] std::expected<T, RecvTimeoutError> recv_timeout(
        std::chrono::nanoseconds timeout) {
        auto value = state_->take(steady_deadline_after(timeout));
        if (value) return std::move(*value);
        return std::unexpected(value.error() == detail::WaitOutcome::TimedOut
                                   ? RecvTimeoutError::Timeout
                                   : RecvTimeoutError::Disconnected);
    }

    [[nodiscard]] std::expected<T, TryRecvError> try_recv() {
        auto value = state_->take(detail::kNoWait);
        if (value) return std::move(*value);
        return std::unexpected(value.error() == detail::WaitOutcome::TimedOut
                                   ? TryRecvError::Empty
                                   : TryRecvError::Disconnected);
    }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
    explicit OneShotReceiver(std::shared_ptr<OneShot<T>> state) : state_(std::move(state)) {}

    void release() noexcept {
        if (state_) {
            state_->drop_receiver();
            state_.reset();
        }
    }

    std::shared_ptr<OneShot<T>> state_;
};

// `auto [tx, rx] = make_oneshot<T>();`
template <class T>
[[nodiscard]] std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<OneShot<T>>();
    OneShotReceiver<T> receiver(state);
    return {OneShotSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace tindervox::util
