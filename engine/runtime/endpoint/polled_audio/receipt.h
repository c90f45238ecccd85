// The polled-audio receipt: the consumer rings that the endpoint's workers fill within one shared
// queue budget, the fixed set of reusable lease buffers that pollers take batches into, and the
// counters of both. Pollers take frames in rotation over the consumers; a lease gives read access
// to its frames and hands its buffer and their storage back when dropped.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "engine/model/contract/endpoint/endpoint_prepare_context.h"
#include "engine/runtime/endpoint/polled_audio/frame_store.h"
#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/util/doorbell.h"
#include "engine/util/poisonable_mutex.h"
#include "engine/util/result.h"
#include "engine/util/spsc_ring.h"

namespace tindervox::endpoint::polled_audio {

// One frame on its way to a poller. All times are `monotonic_timestamp_ns` values.
struct DeliveredAudioFrame {
    frame::LineagedAudioFrame frame;
    // The route and endpoint the frame left the session through.
    TypedConnectorBinding binding;
    std::uint64_t edge_enqueue_ns = 0;
    std::uint64_t edge_receive_ns = 0;
    // When the worker placed it in its consumer ring.
    std::uint64_t enqueue_ns = 0;
    // 0 until polled.
    std::uint64_t polled_ns = 0;
};

// Rings move frames without a chance of throwing half-way.
static_assert(std::is_nothrow_move_constructible_v<DeliveredAudioFrame>);

// Read access to one leased frame; valid while its lease is held.
class PolledAudioFrame {
public:
    explicit PolledAudioFrame(const DeliveredAudioFrame& delivered) noexcept : delivered_(&delivered) {}

    // Interleaved; the first sample-count values of the frame's slot.
    [[nodiscard]] std::span<const float> samples() const noexcept { return delivered_->frame.frame().samples(); }
    [[nodiscard]] std::uint32_t sample_rate_hz() const noexcept { return delivered_->frame.frame().sample_rate_hz(); }
    [[nodiscard]] std::uint8_t channels() const noexcept { return delivered_->frame.frame().channels(); }
    [[nodiscard]] const frame::FrameLineage& lineage() const noexcept { return delivered_->frame.lineage(); }
    [[nodiscard]] const TypedConnectorBinding& binding() const noexcept { return delivered_->binding; }
    [[nodiscard]] const DeliveredAudioFrame& delivered() const noexcept { return *delivered_; }

private:
    const DeliveredAudioFrame* delivered_;
};

enum class PolledAudioPollError : std::uint8_t { QueueEmpty, LeaseExhausted, Poisoned };

[[nodiscard]] std::string_view to_string(PolledAudioPollError error) noexcept;

// Why a consumer could not be registered or removed.
enum class ReceiptConsumerError : std::uint8_t { Poisoned, Unavailable };

[[nodiscard]] std::string_view to_string(ReceiptConsumerError error) noexcept;

// The fifteen counters that metrics read of a receipt, in the order (and under the names) they
// report them; `values` gives them by index. Gauges (consumers, capacity, depth, lease capacity,
// outstanding leases) rise and fall; the rest only grow.
struct PolledAudioReceiptCounters {
    std::uint64_t audio_registered_endpoints = 0;
    std::uint64_t audio_queue_capacity_frames = 0;
    std::uint64_t audio_queue_depth_frames = 0;
    std::uint64_t audio_queue_peak_frames = 0;
    // Times the depth would have gone below zero and was reset to 0.
    std::uint64_t audio_queue_depth_invariant_failures_total = 0;
    std::uint64_t audio_frames_received_total = 0;
    // Frames placed in consumer rings.
    std::uint64_t audio_frames_delivered_total = 0;
    std::uint64_t audio_queue_full_drops_total = 0;
    std::uint64_t audio_invalid_ownership_drops_total = 0;
    std::uint64_t audio_lease_capacity_count = 0;
    std::uint64_t audio_outstanding_leases = 0;
    std::uint64_t audio_lease_exhausted_total = 0;
    std::uint64_t audio_batches_polled_total = 0;
    std::uint64_t audio_frames_polled_total = 0;
    // Frames still queued when their consumer was removed, at stop: nobody can poll them any more.
    std::uint64_t audio_frames_discarded_at_stop_total = 0;

    static constexpr std::size_t count = 15;
    [[nodiscard]] std::array<std::uint64_t, count> values() const noexcept;

    friend bool operator==(const PolledAudioReceiptCounters&, const PolledAudioReceiptCounters&) = default;
};

static_assert(sizeof(PolledAudioReceiptCounters) == PolledAudioReceiptCounters::count * sizeof(std::uint64_t));

// State shared by the endpoint's factory, consumers, receipt handles and leases.
//
// Threads: one worker per consumer (the `note_*` and `*_reservation` operations), any number of
// pollers, and the session engine registering and removing consumers. The state lock guards the
// consumer slots, the free lease buffers and the rotation index; a worker takes no lock: it rings
// the arrivals doorbell that waiting pollers sleep on.
class ReceiptShared {
public:
    using Buffer = std::vector<DeliveredAudioFrame>;

    // Makes `lease_capacity` empty lease buffers with room for `batch_capacity` frames each.
    ReceiptShared(std::size_t batch_capacity, std::size_t lease_capacity);
    ReceiptShared(const ReceiptShared&) = delete;
    ReceiptShared& operator=(const ReceiptShared&) = delete;

    // Puts a consumer's ring end and storage into the first empty slot (or a new one) and adds its
    // queue capacity to the total. Returns the slot index.
    [[nodiscard]] util::Result<std::size_t, ReceiptConsumerError> register_consumer(
        util::SpscConsumer<DeliveredAudioFrame> ring, std::shared_ptr<FrameStore> store,
        std::size_t queue_capacity);
    // Empties the slot, releasing every frame still queued there, and takes its queue capacity out
    // of the total; wakes every waiting poller.
    [[nodiscard]] util::Result<void, ReceiptConsumerError> remove_consumer(std::size_t slot,
                                                                          std::size_t queue_capacity);

    // Worker side; no allocation, no state lock.
    // Takes one place of the total queue, unless the queue already holds its capacity.
    [[nodiscard]] bool try_reserve() noexcept;
    // Gives a place back that no frame took.
    void cancel_reservation() noexcept;
    void note_received() noexcept { received_total_.fetch_add(1, std::memory_order_relaxed); }
    void note_invalid_ownership() noexcept { invalid_ownership_drops_total_.fetch_add(1, std::memory_order_relaxed); }
    void note_queue_full() noexcept { queue_full_drops_total_.fetch_add(1, std::memory_order_relaxed); }
    // A frame queued in its plan edge slot because the consumer's storage could not take it.
    void note_kept_in_edge_slot() noexcept { kept_in_edge_slots_total_.fetch_add(1, std::memory_order_relaxed); }
    // Counts the frame just pushed into a ring and wakes one waiting poller.
    void note_enqueued() noexcept;

    // Poller side. A buffer of 1 to batch-capacity frames, each stamped with its poll time.
    [[nodiscard]] util::Result<Buffer, PolledAudioPollError> take_batch();
    // Waits up to `timeout` while the queue is empty; none when the time ran out.
    [[nodiscard]] util::Result<std::optional<Buffer>, PolledAudioPollError> wait_batch(
        std::chrono::nanoseconds timeout);
    // Releases the buffer's frames and puts it back among the free ones.
    void give_back(Buffer&& buffer) noexcept;

    // Rung (one sleeper) for each frame enqueued and (every sleeper) as a consumer is removed: what
    // a poller that waits sleeps on, here or on a thread of its own that polls through another.
    [[nodiscard]] const std::shared_ptr<util::Doorbell>& arrivals() const noexcept { return arrivals_; }

    [[nodiscard]] std::size_t batch_capacity() const noexcept { return batch_capacity_; }
    [[nodiscard]] std::size_t lease_capacity() const noexcept { return lease_capacity_; }
    [[nodiscard]] PolledAudioReceiptCounters counters() const noexcept;
    // Frames discarded at poll because their output generation had been cancelled while queued.
    [[nodiscard]] std::uint64_t discarded_output_frames_total() const noexcept {
        return stale_discards_total_.load(std::memory_order_relaxed);
    }
    // Frames queued or leased while still holding their plan edge's pool slot: the consumer's
    // storage is sized so that this stays 0 unless a frame is larger than the input media allows.
    [[nodiscard]] std::uint64_t frames_kept_in_edge_slots_total() const noexcept {
        return kept_in_edge_slots_total_.load(std::memory_order_relaxed);
    }

private:
    struct ConsumerSlot {
        util::SpscConsumer<DeliveredAudioFrame> ring;
        std::shared_ptr<FrameStore> store;
    };
    struct State {
        std::vector<std::optional<ConsumerSlot>> consumers;
        std::vector<Buffer> free_buffers;
        std::size_t rotation = 0;
    };

    // Lowers the queued count by `frames`, resetting it to 0 (and counting it) rather than
    // wrapping below zero.
    void release_queued(std::uint64_t frames) noexcept;
    const std::size_t batch_capacity_;
    const std::size_t lease_capacity_;

    util::PoisonableMutex state_mutex_;
    State state_;

    const std::shared_ptr<util::Doorbell> arrivals_ = std::make_shared<util::Doorbell>();

    std::atomic<std::uint64_t> total_capacity_{0};
    std::atomic<std::uint64_t> queued_{0};
    std::atomic<std::uint64_t> peak_{0};
    std::atomic<std::uint64_t> registered_consumers_{0};
    std::atomic<std::uint64_t> received_total_{0};
    std::atomic<std::uint64_t> enqueued_total_{0};
    std::atomic<std::uint64_t> queue_full_drops_total_{0};
    std::atomic<std::uint64_t> invalid_ownership_drops_total_{0};
    std::atomic<std::uint64_t> stale_discards_total_{0};
    std::atomic<std::uint64_t> discarded_at_stop_total_{0};
    std::atomic<std::uint64_t> kept_in_edge_slots_total_{0};
    std::atomic<std::uint64_t> outstanding_leases_{0};
    std::atomic<std::uint64_t> batches_polled_total_{0};
    std::atomic<std::uint64_t> frames_polled_total_{0};
    std::atomic<std::uint64_t> lease_exhausted_total_{0};
    std::atomic<std::uint64_t> accounting_underflows_total_{0};
};

// One batch of polled frames. Move-only; dropping it (or `release`) releases the frames and
// returns the lease buffer.
class PolledAudioBatchLease {
public:
    PolledAudioBatchLease(std::shared_ptr<ReceiptShared> receipt, ReceiptShared::Buffer frames) noexcept
        : receipt_(std::move(receipt)), frames_(std::move(frames)) {}
    PolledAudioBatchLease(PolledAudioBatchLease&&) noexcept = default;
    PolledAudioBatchLease& operator=(PolledAudioBatchLease&& other) noexcept;
    PolledAudioBatchLease(const PolledAudioBatchLease&) = delete;
    PolledAudioBatchLease& operator=(const PolledAudioBatchLease&) = delete;
    ~PolledAudioBatchLease() { release(); }

    // Frames in arrival order per consumer; 0 once given back.
    [[nodiscard]] std::size_t len() const noexcept { return receipt_ ? frames_.size() : 0; }
    [[nodiscard]] PolledAudioFrame frame(std::size_t index) const noexcept { return PolledAudioFrame(frames_[index]); }
    [[nodiscard]] std::span<const DeliveredAudioFrame> frames() const noexcept {
        return receipt_ ? std::span<const DeliveredAudioFrame>(frames_) : std::span<const DeliveredAudioFrame>();
    }

    void release() noexcept;

private:
    std::shared_ptr<ReceiptShared> receipt_;
    ReceiptShared::Buffer frames_;
};

// A poller's handle on the receipt; copies share it. Any thread.
class PolledAudioReceipt {
public:
    explicit PolledAudioReceipt(std::shared_ptr<ReceiptShared> shared) noexcept : shared_(std::move(shared)) {}

    // Never waits for frames.
    [[nodiscard]] util::Result<PolledAudioBatchLease, PolledAudioPollError> try_poll() const;
    // Waits up to `timeout` while the queue is empty: a lease, none when the time ran out, or the
    // lease-exhausted or poisoned error. A frame enqueued while it waits wakes it.
    [[nodiscard]] util::Result<std::optional<PolledAudioBatchLease>, PolledAudioPollError> wait_poll(
        std::chrono::nanoseconds timeout) const;

    [[nodiscard]] PolledAudioReceiptCounters counters() const noexcept { return shared_->counters(); }
    [[nodiscard]] std::uint64_t discarded_output_frames_total() const noexcept {
        return shared_->discarded_output_frames_total();
    }
    [[nodiscard]] std::uint64_t frames_kept_in_edge_slots_total() const noexcept {
        return shared_->frames_kept_in_edge_slots_total();
    }
    [[nodiscard]] const std::shared_ptr<ReceiptShared>& shared() const noexcept { return shared_; }

private:
    std::shared_ptr<ReceiptShared> shared_;
};

}  // namespace tindervox::endpoint::polled_audio

template <>
struct fmt::formatter<tindervox::endpoint::polled_audio::PolledAudioPollError>
    : tindervox::util::DisplayFormatter<tindervox::endpoint::polled_audio::PolledAudioPollError> {};
template <>
struct fmt::formatter<tindervox::endpoint::polled_audio::ReceiptConsumerError>
    : tindervox::util::DisplayFormatter<tindervox::endpoint::polled_audio::ReceiptConsumerError> {};
