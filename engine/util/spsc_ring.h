// SpscRing: the lock-free single-producer single-consumer ring that carries realtime hand-offs,
// with an exact capacity and explicit "other side is gone" flags, plus RAII producer and consumer
// handles.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tindervox::util {

template <class T>
class SpscProducer;
template <class T>
class SpscConsumer;
template <class T>
[[nodiscard]] std::pair<SpscProducer<T>, SpscConsumer<T>> make_spsc_ring(std::size_t capacity);

// Outcome of an end-of-stream read.
enum class PopStatus { Item, Empty, Ended };

[[nodiscard]] constexpr std::string_view to_string(PopStatus status) noexcept {
    switch (status) {
        case PopStatus::Item: return "item";
        case PopStatus::Empty: return "empty";
        case PopStatus::Ended: return "ended";
    }
    return "unknown pop status";
}

// `item` is set exactly when `status` is Item.
template <class T>
struct PopResult {
    PopStatus status;
    std::optional<T> item;
};

// Threads: one producer thread calls the producer methods, one consumer thread the consumer
// methods; capacity, the size estimates and the closed flags may be read from any thread.
// try_push, try_pop and pop_or_end are realtime-safe: no allocation, no lock, no syscall.
//
// Indices stay in [0, capacity] over capacity + 1 slots: the free slot tells full from empty
// without a shared counter, and wrapping by comparison keeps division off the hot path while the
// capacity stays exactly what the caller asked for.
template <class T>
class SpscRing {
public:
    // The ring holds exactly `capacity` items when full. A capacity of 0 (a ring that could never
    // carry anything) throws std::invalid_argument, one too large for memory std::length_error.
    explicit SpscRing(std::size_t capacity) : slot_count_(slot_count_for(capacity)) {
        slots_ = std::make_unique<Slot[]>(slot_count_);
    }

    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    // Destroys items that were pushed but never popped; both sides must be done with the ring.
    ~SpscRing() {
        std::size_t head = consumer_.head.load(std::memory_order_relaxed);
        const std::size_t tail = producer_.tail.load(std::memory_order_acquire);
        while (head != tail) {
            item_at(head)->~T();
            head = next_index(head);
        }
    }

    // Producer thread. Moves from `item` only when it returns true, so a caller that meets a full
    // ring still owns its item (to release it or count the drop).
    [[nodiscard]] bool try_push(T&& item) noexcept(std::is_nothrow_move_constructible_v<T>) {
        return try_emplace(std::move(item));
    }

    // Producer thread. Builds the item in its slot from `args`, only when there is room, so a
    // large item is never built and then moved in.
    template <class... Args>
    [[nodiscard]] bool try_emplace(Args&&... args) noexcept(std::is_nothrow_constructible_v<T, Args...>) {
        const std::size_t tail = producer_.tail.load(std::memory_order_relaxed);
        const std::size_t next = next_index(tail);
        if (next == producer_.cached_head) {
            producer_.cached_head = consumer_.head.load(std::memory_order_acquire);
            if (next == producer_.cached_head) return false;
        }
        ::new (static_cast<void*>(slots_[tail].bytes)) T(std::forward<Args>(args)...);
        producer_.tail.store(next, std::memory_order_release);
        return true;
    }

    // Consumer thread.
    [[nodiscard]] std::optional<T> try_pop() noexcept(std::is_nothrow_move_constructible_v<T>) {
        const std::size_t head = consumer_.head.load(std::memory_order_relaxed);
        if (head == consumer_.cached_tail) {
            consumer_.cached_tail = producer_.tail.load(std::memory_order_acquire);
            if (head == consumer_.cached_tail) return std::nullopt;
        }
        T* slot = item_at(head);
        // GCC 12 does not see the producer's placement new into this raw slot storage (it runs in
        // try_emplace, on the other thread), so it takes the moved item's members for uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
        std::optional<T> item(std::in_place, std::move(*slot));
#pragma GCC diagnostic pop
        slot->~T();
        consumer_.head.store(next_index(head), std::memory_order_release);
        return item;
    }

    // Consumer thread. The oldest item, left in its slot for the consumer to read or move from in
    // place, or null when the ring is empty; drop_front then gives the slot back.
    [[nodiscard]] T* front() noexcept {
        const std::size_t head = consumer_.head.load(std::memory_order_relaxed);
        if (head == consumer_.cached_tail) {
            consumer_.cached_tail = producer_.tail.load(std::memory_order_acquire);
            if (head == consumer_.cached_tail) return nullptr;
        }
        return item_at(head);
    }
    // Consumer thread, only after front() gave an item.
    void drop_front() noexcept {
        const std::size_t head = consumer_.head.load(std::memory_order_relaxed);
        item_at(head)->~T();
        consumer_.head.store(next_index(head), std::memory_order_release);
    }

    // Consumer thread. The producer flag is read before the last pop: everything pushed before
    // close_producer is visible once the flag is, so an empty pop after a set flag means the
    // stream really ended and no final item is lost.
    [[nodiscard]] PopResult<T> pop_or_end() noexcept(std::is_nothrow_move_constructible_v<T>) {
        const bool producer_gone = producer_closed();
        if (std::optional<T> item = try_pop()) return {PopStatus::Item, std::move(item)};
        return {producer_gone ? PopStatus::Ended : PopStatus::Empty, std::nullopt};
    }

    // Producer thread, after its last push.
    void close_producer() noexcept { producer_closed_.store(true, std::memory_order_release); }
    // Consumer thread, after its last pop.
    void close_consumer() noexcept { consumer_closed_.store(true, std::memory_order_release); }

    // Any thread.
    [[nodiscard]] bool producer_closed() const noexcept {
        return producer_closed_.load(std::memory_order_acquire);
    }
    [[nodiscard]] bool consumer_closed() const noexcept {
        return consumer_closed_.load(std::memory_order_acquire);
    }

    [[nodiscard]] std::size_t capacity() const noexcept { return slot_count_ - 1; }

    // Any thread; exact only when neither side is moving.
    [[nodiscard]] std::size_t size_approx() const noexcept {
        const std::size_t head = consumer_.head.load(std::memory_order_acquire);
        const std::size_t tail = producer_.tail.load(std::memory_order_acquire);
        return tail >= head ? tail - head : tail + slot_count_ - head;
    }
    [[nodiscard]] bool empty_approx() const noexcept { return size_approx() == 0; }

private:
    static constexpr std::size_t kCacheLine = 64;

    struct Slot {
        alignas(T) std::byte bytes[sizeof(T)];
    };

    // Each side writes only its own line; the cached copy of the other side's index spares a
    // cache-line transfer on every call while the ring is neither nearly full nor nearly empty.
    struct alignas(kCacheLine) ProducerSide {
        std::atomic<std::size_t> tail{0};
        std::size_t cached_head = 0;
    };
    struct alignas(kCacheLine) ConsumerSide {
        std::atomic<std::size_t> head{0};
        std::size_t cached_tail = 0;
    };

    static std::size_t slot_count_for(std::size_t capacity) {
        if (capacity == 0) throw std::invalid_argument("SpscRing capacity must be at least 1");
        if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(Slot) - 1) {
            throw std::length_error("SpscRing capacity is too large");
        }
        return capacity + 1;
    }

    [[nodiscard]] std::size_t next_index(std::size_t index) const noexcept {
        return index + 1 == slot_count_ ? 0 : index + 1;
    }

    [[nodiscard]] T* item_at(std::size_t index) noexcept {
        return std::launder(reinterpret_cast<T*>(slots_[index].bytes));
    }

    ProducerSide producer_;
    ConsumerSide consumer_;
    alignas(kCacheLine) std::atomic<bool> producer_closed_{false};
    std::atomic<bool> consumer_closed_{false};
    const std::size_t slot_count_;
    std::unique_ptr<Slot[]> slots_;
};

// Producer end of a shared ring; dropping it closes the producer side.
// Whoever drops the last handle frees the ring, so a realtime thread must not drop the last one.
template <class T>
class SpscProducer {
public:
    SpscProducer(SpscProducer&& other) noexcept = default;
    SpscProducer& operator=(SpscProducer&& other) noexcept {
        if (this != &other) {
            close();
            ring_ = std::move(other.ring_);
        }
        return *this;
    }
    SpscProducer(const SpscProducer&) = delete;
    SpscProducer& operator=(const SpscProducer&) = delete;
    ~SpscProducer() { close(); }

    // Producer thread; realtime-safe.
    [[nodiscard]] bool try_push(T&& item) noexcept(std::is_nothrow_move_constructible_v<T>) {
        return ring_->try_push(std::move(item));
    }
    template <class... Args>
    [[nodiscard]] bool try_emplace(Args&&... args) noexcept(std::is_nothrow_constructible_v<T, Args...>) {
        return ring_->try_emplace(std::forward<Args>(args)...);
    }
    [[nodiscard]] bool consumer_gone() const noexcept { return ring_->consumer_closed(); }
    [[nodiscard]] std::size_t capacity() const noexcept { return ring_->capacity(); }
    [[nodiscard]] std::size_t size_approx() const noexcept { return ring_->size_approx(); }

private:
    friend std::pair<SpscProducer<T>, SpscConsumer<T>> make_spsc_ring<T>(std::size_t capacity);
    explicit SpscProducer(std::shared_ptr<SpscRing<T>> ring) : ring_(std::move(ring)) {}

    void close() noexcept {
        if (ring_) ring_->close_producer();
    }

    std::shared_ptr<SpscRing<T>> ring_;
};

// Consumer end of a shared ring; dropping it closes the consumer side.
template <class T>
class SpscConsumer {
public:
    SpscConsumer(SpscConsumer&& other) noexcept = default;
    SpscConsumer& operator=(SpscConsumer&& other) noexcept {
        if (this != &other) {
            close();
            ring_ = std::move(other.ring_);
        }
        return *this;
    }
    SpscConsumer(const SpscConsumer&) = delete;
    SpscConsumer& operator=(const SpscConsumer&) = delete;
    ~SpscConsumer() { close(); }

    // Consumer thread; realtime-safe.
    [[nodiscard]] std::optional<T> try_pop() noexcept(std::is_nothrow_move_constructible_v<T>) {
        return ring_->try_pop();
    }
    [[nodiscard]] T* front() noexcept { return ring_->front(); }
    void drop_front() noexcept { ring_->drop_front(); }
    [[nodiscard]] PopResult<T> pop_or_end() noexcept(std::is_nothrow_move_constructible_v<T>) {
        return ring_->pop_or_end();
    }
    [[nodiscard]] bool producer_gone() const noexcept { return ring_->producer_closed(); }
    [[nodiscard]] std::size_t capacity() const noexcept { return ring_->capacity(); }
    [[nodiscard]] std::size_t size_approx() const noexcept { return ring_->size_approx(); }

private:
    friend std::pair<SpscProducer<T>, SpscConsumer<T>> make_spsc_ring<T>(std::size_t capacity);
    explicit SpscConsumer(std::shared_ptr<SpscRing<T>> ring) : ring_(std::move(ring)) {}

    void close() noexcept {
        if (ring_) ring_->close_consumer();
    }

    std::shared_ptr<SpscRing<T>> ring_;
};

// `auto [tx, rx] = make_spsc_ring<T>(capacity);` — capacity as for SpscRing.
template <class T>
std::pair<SpscProducer<T>, SpscConsumer<T>> make_spsc_ring(std::size_t capacity) {
    auto ring = std::make_shared<SpscRing<T>>(capacity);
    SpscConsumer<T> consumer(ring);
    return {SpscProducer<T>(std::move(ring)), std::move(consumer)};
}

}  // namespace tindervox::util
