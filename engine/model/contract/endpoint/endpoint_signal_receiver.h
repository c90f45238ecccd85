// EndpointSignalReceiver: the consumer end of the bounded ring of shared signal envelopes that
// feeds an endpoint's signal input.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "engine/model/graph/signal_edge_stats.h"
#include "engine/model/graph/signal_envelope.h"
#include "engine/util/doorbell.h"
#include "engine/util/spsc_ring.h"
#include "engine/util/wakeup_slot.h"

namespace tindervox::endpoint {

// Threads: one consumer thread calls recv and recv_or_end; is_abandoned and the accessors may be
// called from any thread. Receiving never blocks, allocates or locks.
class EndpointSignalReceiver {
public:
    // `ring` is the consumer end of the edge's ring, `stats` the edge's counters shared with its
    // sender; each received envelope lowers the depth gauge and counts one receive. `wakeup` is the
    // slot its sender wakes after each envelope and as it lets go; a receiver made straight from a
    // ring has none.
    EndpointSignalReceiver(util::SpscConsumer<graph::SharedSignalEnvelope> ring,
                           std::shared_ptr<graph::SignalEdgeStats> stats,
                           std::shared_ptr<util::WakeupSlot> wakeup = nullptr) noexcept
        : ring_(std::move(ring)), stats_(std::move(stats)), wakeup_(std::move(wakeup)) {}

    // The next envelope, or none when the ring is empty right now.
    [[nodiscard]] std::optional<graph::SharedSignalEnvelope> recv() noexcept {
        std::optional<graph::SharedSignalEnvelope> item = ring_.try_pop();
        if (item) count_received();
        return item;
    }

    // True once the producer has let go of the ring: nothing more can be pushed, though envelopes
    // pushed before may still be queued.
    [[nodiscard]] bool is_abandoned() const noexcept { return ring_.producer_gone(); }

    // The end-of-stream read. An empty `recv` followed by `is_abandoned` can miss an envelope that
    // the producer pushes between the two calls just before it lets go; this checks for the
    // producer first and then takes from the ring, so Ended is only reported once every envelope
    // has been delivered.
    [[nodiscard]] util::PopResult<graph::SharedSignalEnvelope> recv_or_end() noexcept {
        util::PopResult<graph::SharedSignalEnvelope> result = ring_.pop_or_end();
        if (result.status == util::PopStatus::Item) count_received();
        return result;
    }

    // Takes out every envelope still queued and counts each as dropped on the edge, not as
    // received: for an endpoint that ended without reading them. Returns how many.
    std::uint64_t drop_queued() noexcept {
        std::uint64_t dropped = 0;
        while (ring_.try_pop()) {
            stats_->depth_signals.fetch_sub(1, std::memory_order_relaxed);
            stats_->dropped_total.fetch_add(1, std::memory_order_relaxed);
            ++dropped;
        }
        return dropped;
    }

    // Has the sender ring `doorbell` after each envelope (one sleeper) and as it lets go (every
    // sleeper), so readers that take envelopes on other threads sleep until one may have come.
    // False when the receiver has no wake-up slot or the slot already wakes someone.
    bool wake_on_arrival(std::shared_ptr<util::Doorbell> doorbell) noexcept {
        return wakeup_ && wakeup_->register_doorbell(std::move(doorbell));
    }

    [[nodiscard]] std::size_t capacity() const noexcept { return ring_.capacity(); }
    [[nodiscard]] const std::shared_ptr<graph::SignalEdgeStats>& stats() const noexcept {
        return stats_;
    }

private:
    void count_received() noexcept {
        stats_->depth_signals.fetch_sub(1, std::memory_order_relaxed);
        stats_->received_total.fetch_add(1, std::memory_order_relaxed);
    }

    util::SpscConsumer<graph::SharedSignalEnvelope> ring_;
    std::shared_ptr<graph::SignalEdgeStats> stats_;
    std::shared_ptr<util::WakeupSlot> wakeup_;
};

}  // namespace tindervox::endpoint
