// SignalEdge: a bounded lock-free single-producer single-consumer edge of typed items (shared signal
// envelopes, or pushed audio frames) with shared counters and a wake-up slot for a parked consumer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/model/contract/endpoint/endpoint_signal_receiver.h"
#include "engine/model/graph/signal_edge_stats.h"
#include "engine/model/graph/signal_envelope.h"
#include "engine/runtime/typed/wakeup_slot.h"
#include "engine/util/result.h"
#include "engine/util/saturating.h"
#include "engine/util/spsc_ring.h"

namespace tindervox::runtime::typed {

template <class T>
class SignalEdgeSender;
template <class T>
class SignalEdgeReceiver;

struct SignalEdge {
    // A ring of `capacity` items with fresh counters and an empty wake-up slot. Checks nothing:
    // callers validate the capacity (at least 1) and the payload limit first. Not realtime: it
    // allocates the ring.
    template <class T>
    [[nodiscard]] static std::pair<SignalEdgeSender<T>, SignalEdgeReceiver<T>>
    bounded_with_payload_limit(std::size_t capacity, std::uint64_t max_payload_bytes) {
        auto [producer, consumer] = util::make_spsc_ring<T>(capacity);
        auto stats = std::make_shared<graph::SignalEdgeStats>(capacity, max_payload_bytes);
        auto wakeup = std::make_shared<WakeupSlot>();
        return {SignalEdgeSender<T>(std::move(producer), stats, wakeup),
                SignalEdgeReceiver<T>(std::move(consumer), std::move(stats), std::move(wakeup))};
    }
};

// The producer end. One producer thread; never blocks, allocates or locks. Dropping it abandons
// the edge for its receiver.
template <class T>
class SignalEdgeSender {
public:
    SignalEdgeSender(SignalEdgeSender&&) noexcept = default;
    SignalEdgeSender& operator=(SignalEdgeSender&& other) noexcept {
        if (this != &other) {
            hang_up();
            ring_ = std::move(other.ring_);
            stats_ = std::move(other.stats_);
            wakeup_ = std::move(other.wakeup_);
        }
        return *this;
    }
    SignalEdgeSender(const SignalEdgeSender&) = delete;
    SignalEdgeSender& operator=(const SignalEdgeSender&) = delete;
    // A parked consumer learns at once that the stream has ended instead of at its next timed
    // wake-up.
    ~SignalEdgeSender() { hang_up(); }

    // Success, or the item handed back (and counted as dropped) when the ring is full.
    [[nodiscard]] util::Result<void, T> try_send(T item) noexcept {
        graph::SignalEdgeStats& stats = *stats_;
        // Raised before the push so that the receiver's decrement can never pass it.
        const std::uint64_t depth = stats.depth_signals.fetch_add(1, std::memory_order_relaxed);
        if (!ring_.try_push(std::move(item))) {
            stats.depth_signals.fetch_sub(1, std::memory_order_relaxed);
            stats.dropped_total.fetch_add(1, std::memory_order_relaxed);
            return util::fail(std::move(item));
        }
        stats.enqueued_total.fetch_add(1, std::memory_order_relaxed);
        // The gauge may still count an item the receiver has just taken out, so the depth seen
        // here can pass the capacity by one; the ring itself never held more than its capacity.
        util::atomic_fetch_max(stats.peak_depth_signals,
                               std::min(util::saturating_add(depth, std::uint64_t{1}),
                                        stats.capacity_signals));
        wakeup_->wake();
        return {};
    }

    // Whether the ring holds its capacity now (the consumer may just be making room).
    [[nodiscard]] bool is_full() const noexcept { return ring_.size_approx() >= ring_.capacity(); }
    // True once the receiver is gone; nothing sent from then on will be read.
    [[nodiscard]] bool is_receiver_gone() const noexcept { return ring_.consumer_gone(); }
    [[nodiscard]] const std::shared_ptr<graph::SignalEdgeStats>& stats() const noexcept {
        return stats_;
    }

private:
    friend struct SignalEdge;
    // Marks the producer gone before waking, so the woken consumer sees the end.
    void hang_up() noexcept {
        { util::SpscProducer<T> closing = std::move(ring_); }
        if (wakeup_) wakeup_->wake_all();
    }

    SignalEdgeSender(util::SpscProducer<T> ring, std::shared_ptr<graph::SignalEdgeStats> stats,
                     std::shared_ptr<WakeupSlot> wakeup) noexcept
        : ring_(std::move(ring)), stats_(std::move(stats)), wakeup_(std::move(wakeup)) {}

    util::SpscProducer<T> ring_;
    std::shared_ptr<graph::SignalEdgeStats> stats_;
    std::shared_ptr<WakeupSlot> wakeup_;
};

// The consumer end. One consumer thread receives; is_abandoned, stats and register_current_thread
// from any thread. Receiving never blocks, allocates or locks.
template <class T>
class SignalEdgeReceiver {
public:
    SignalEdgeReceiver(SignalEdgeReceiver&&) noexcept = default;
    SignalEdgeReceiver& operator=(SignalEdgeReceiver&&) noexcept = default;

    // The oldest item, or none when the ring is empty right now.
    [[nodiscard]] std::optional<T> try_recv() noexcept {
        std::optional<T> item = ring_.try_pop();
        if (item) count_received();
        return item;
    }

    // The end-of-stream read: the producer flag is read first, then one more receive, so Ended
    // comes only after every item the producer placed has been handed out.
    [[nodiscard]] util::PopResult<T> recv_or_end() noexcept {
        util::PopResult<T> result = ring_.pop_or_end();
        if (result.item) count_received();
        return result;
    }

    // True once the sender is gone; stays true. Items it placed may still be queued.
    [[nodiscard]] bool is_abandoned() const noexcept { return ring_.producer_gone(); }

    // Makes the calling thread (through `current_thread_parker`) the one the sender wakes after
    // each accepted item. Only the first registration counts: false when one was already made.
    bool register_current_thread() noexcept {
        return wakeup_->register_parker(current_thread_parker());
    }

    [[nodiscard]] std::size_t capacity() const noexcept { return ring_.capacity(); }
    [[nodiscard]] const std::shared_ptr<graph::SignalEdgeStats>& stats() const noexcept {
        return stats_;
    }

    // The same ring, counters and wake-up slot as the receiver an endpoint's signal input reads.
    [[nodiscard]] endpoint::EndpointSignalReceiver into_endpoint_receiver() && noexcept
        requires std::is_same_v<T, graph::SharedSignalEnvelope>
    {
        return endpoint::EndpointSignalReceiver(std::move(ring_), std::move(stats_), std::move(wakeup_));
    }

private:
    friend struct SignalEdge;
    SignalEdgeReceiver(util::SpscConsumer<T> ring, std::shared_ptr<graph::SignalEdgeStats> stats,
                       std::shared_ptr<WakeupSlot> wakeup) noexcept
        : ring_(std::move(ring)), stats_(std::move(stats)), wakeup_(std::move(wakeup)) {}

    void count_received() noexcept {
        stats_->depth_signals.fetch_sub(1, std::memory_order_relaxed);
        stats_->received_total.fetch_add(1, std::memory_order_relaxed);
    }

    util::SpscConsumer<T> ring_;
    std::shared_ptr<graph::SignalEdgeStats> stats_;
    std::shared_ptr<WakeupSlot> wakeup_;
};

}  // namespace tindervox::runtime::typed
