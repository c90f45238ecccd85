// Queue accounting, polling in rotation, waiting without lost wake-ups, and lease buffers.
#include "engine/runtime/endpoint/polled_audio/receipt.h"

#include <utility>

#include "engine/model/timing/monotonic_clock.h"
#include "engine/util/saturating.h"

namespace tindervox::endpoint::polled_audio {

namespace {

// Queues the frames that workers deliver and lends them to pollers in reusable buffers. A worker
// reserves room in a depth count shared by all consumers, pushes into its own ring and then
// signals an arrival. A poller takes a free buffer under the state mutex and pops frames from the
// rings into it, lowering the depth for each one. The buffer travels in a lease, whose release
// clears it and returns it to the free list. The mutex guards the consumers, the rotation and the
// free buffers; the totals are atomics, which workers update without the lock.
constexpr auto kRelaxed = std::memory_order_relaxed;

// A frame without a generation is never stale; one with a generation is stale once that generation
// is no longer active.
bool is_stale(const DeliveredAudioFrame& delivered) noexcept {
    const auto& generation = delivered.frame.output_generation();
    return generation && !generation->is_active();
}

}  // namespace

std::string_view to_string(PolledAudioPollError error) noexcept {
    switch (error) {
        case PolledAudioPollError::QueueEmpty: return "polled-audio queue is empty";
        case PolledAudioPollError::LeaseExhausted: return "polled-audio lease capacity is exhausted";
        case PolledAudioPollError::Poisoned: return "polled-audio receipt state is poisoned";
    }
    return "unknown polled-audio poll error";
}

std::string_view to_string(ReceiptConsumerError error) noexcept {
    switch (error) {
        case ReceiptConsumerError::Poisoned: return "polled-audio receipt state is poisoned";
        case ReceiptConsumerError::Unavailable: return "polled-audio receipt consumer is unavailable";
    }
    return "unknown polled-audio receipt error";
}

// The array carries no names, so an entry's position is its only identity. Too many entries would
// not compile, but too few would, leaving zeros at the end.
std::array<std::uint64_t, PolledAudioReceiptCounters::count> PolledAudioReceiptCounters::values() const noexcept {
    return {
        audio_registered_endpoints,
        audio_queue_capacity_frames,
        audio_queue_depth_frames,
        audio_queue_peak_frames,
        audio_queue_depth_invariant_failures_total,
        audio_frames_received_total,
        audio_frames_delivered_total,
        audio_queue_full_drops_total,
        audio_invalid_ownership_drops_total,
        audio_lease_capacity_count,
        audio_outstanding_leases,
        audio_lease_exhausted_total,
        audio_batches_polled_total,
        audio_frames_polled_total,
        audio_frames_discarded_at_stop_total,
    };
}

// --- ReceiptShared ---

ReceiptShared::ReceiptShared(std::size_t batch_capacity, std::size_t lease_capacity)
    : batch_capacity_(batch_capacity), lease_capacity_(lease_capacity) {
    // Buffers come back to this list when leases drop; reserving it whole keeps that allocation-free.
    state_.free_buffers.reserve(lease_capacity);
    // Each buffer gets its full room here, so filling a batch needs no allocation: 4 leases of 32
    // frames make 4 buffers with room for 32 each.
    for (std::size_t i = 0; i < lease_capacity; ++i) {
        Buffer buffer;
        buffer.reserve(batch_capacity);
        state_.free_buffers.push_back(std::move(buffer));
    }
}

util::Result<std::size_t, ReceiptConsumerError> ReceiptShared::register_consumer(
    util::SpscConsumer<DeliveredAudioFrame> ring, std::shared_ptr<FrameStore> store, std::size_t queue_capacity) {
    auto guard = state_mutex_.lock();
    if (guard.poisoned()) return util::fail(ReceiptConsumerError::Poisoned);
    std::vector<std::optional<ConsumerSlot>>& consumers = state_.consumers;
    // The first empty slot is reused: when consumer 1 of 0, 1 and 2 has been removed, the next one
    // registered gets slot 1. The vector grows only when no slot is empty.
    std::size_t slot = 0;
    while (slot < consumers.size() && consumers[slot]) ++slot;
    if (slot == consumers.size()) consumers.emplace_back();
    consumers[slot].emplace(ConsumerSlot{std::move(ring), std::move(store)});
    // The totals change last, so an allocation that throws above leaves them as they were.
    total_capacity_.fetch_add(queue_capacity, kRelaxed);
    registered_consumers_.fetch_add(1, kRelaxed);
    return slot;
}

// The mutex keeps pollers out of the ring while it is drained. The caller must pass the capacity
// it registered with, since that number is subtracted as given, and must remove a registration
// only once, since the slot may soon belong to another consumer.
util::Result<void, ReceiptConsumerError> ReceiptShared::remove_consumer(std::size_t slot, std::size_t queue_capacity) {
    auto guard = state_mutex_.lock();
    if (guard.poisoned()) return util::fail(ReceiptConsumerError::Poisoned);
    std::vector<std::optional<ConsumerSlot>>& consumers = state_.consumers;
    if (slot >= consumers.size() || !consumers[slot]) return util::fail(ReceiptConsumerError::Unavailable);
    ConsumerSlot removed = std::move(*consumers[slot]);
    // The entry is emptied, not erased, so the slot numbers of the other consumers and the
    // rotation stay valid.
    consumers[slot].reset();
    std::uint64_t released = 0;
    while (removed.ring.try_pop()) ++released;
    // Each frame left in the ring still held a reservation.
    release_queued(released);
    discarded_at_stop_total_.fetch_add(released, kRelaxed);
    registered_consumers_.fetch_sub(1, kRelaxed);
    total_capacity_.fetch_sub(queue_capacity, kRelaxed);
    // Pollers waiting on an emptied queue re-check it.
    arrivals_->ring_all();
    return {};
}

// Counts a frame before it is pushed, so a poller cannot release it before it was counted. With a
// capacity of 8, a depth of 7 becomes 8 and the next call fails. A failed exchange loads the fresh
// depth into current, and the limit is tested again.
bool ReceiptShared::try_reserve() noexcept {
    std::uint64_t current = queued_.load(kRelaxed);
    do {
        if (current >= total_capacity_.load(kRelaxed)) return false;
    } while (!queued_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel, kRelaxed));
    return true;
}

void ReceiptShared::cancel_reservation() noexcept { release_queued(1); }

// The depth is unsigned, so going below zero would wrap to a huge value and make reservations
// fail. It stops at 0 instead: releasing 5 at a depth of 3 gives 0 and counts one underflow. The
// count follows the successful exchange, so retries do not add to it.
void ReceiptShared::release_queued(std::uint64_t frames) noexcept {
    std::uint64_t current = queued_.load(kRelaxed);
    for (;;) {
        const bool underflow = current < frames;
        const std::uint64_t next = underflow ? 0 : current - frames;
        if (queued_.compare_exchange_weak(current, next, std::memory_order_acq_rel, kRelaxed)) {
            if (underflow) accounting_underflows_total_.fetch_add(1, kRelaxed);
            return;
        }
    }
}

void ReceiptShared::note_enqueued() noexcept {
    enqueued_total_.fetch_add(1, kRelaxed);
    util::atomic_fetch_max(peak_, queued_.load(kRelaxed));
    // Rung after the worker's push; the wait in wait_batch() depends on that order.
    arrivals_->ring();
}

util::Result<ReceiptShared::Buffer, PolledAudioPollError> ReceiptShared::take_batch() {
    auto guard = state_mutex_.lock();
    if (guard.poisoned()) return util::fail(PolledAudioPollError::Poisoned);
    // Checked before anything is popped, so the frames stay queued when no buffer is free.
    if (state_.free_buffers.empty()) {
        lease_exhausted_total_.fetch_add(1, kRelaxed);
        return util::fail(PolledAudioPollError::LeaseExhausted);
    }
    Buffer buffer = std::move(state_.free_buffers.back());
    state_.free_buffers.pop_back();

    const std::size_t slots = state_.consumers.size();
    // The rotation moves on at each visit, even when the batch fills up there. With three
    // consumers of 3 frames each and a batch of 4, the first poll takes 3 from slot 0 and 1 from
    // slot 1, and the next poll starts at slot 2. With no slots the loop does not run, so the
    // modulo never divides by zero.
    for (std::size_t visited = 0; visited < slots && buffer.size() < batch_capacity_; ++visited) {
        std::optional<ConsumerSlot>& consumer = state_.consumers[state_.rotation];
        state_.rotation = (state_.rotation + 1) % slots;
        if (!consumer) continue;
        while (buffer.size() < batch_capacity_) {
            std::optional<DeliveredAudioFrame> next = consumer->ring.try_pop();
            if (!next) break;
            release_queued(1);
            // A stale frame leaves the queue but takes no room in the batch.
            if (is_stale(*next)) {
                stale_discards_total_.fetch_add(1, kRelaxed);
                continue;
            }
            next->polled_ns = timing::monotonic_timestamp_ns();
            buffer.push_back(std::move(*next));
        }
    }

    // No lease is made for an empty batch, so the buffer goes straight back. This also happens
    // when the rings held only stale frames.
    if (buffer.empty()) {
        state_.free_buffers.push_back(std::move(buffer));
        return util::fail(PolledAudioPollError::QueueEmpty);
    }
    outstanding_leases_.fetch_add(1, kRelaxed);
    batches_polled_total_.fetch_add(1, kRelaxed);
    frames_polled_total_.fetch_add(buffer.size(), kRelaxed);
    return buffer;
}

util::Result<std::optional<ReceiptShared::Buffer>, PolledAudioPollError> ReceiptShared::wait_batch(
    std::chrono::nanoseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // Compared by subtraction, because start + timeout would overflow for such a timeout.
    if (timeout > Clock::time_point::max() - start) {
        // No deadline to wait for: one attempt.
        auto batch = take_batch();
        if (batch) return std::optional<Buffer>(std::move(*batch));
        if (batch.error() == PolledAudioPollError::QueueEmpty) return std::optional<Buffer>();
        return util::fail(batch.error());
    }
    const Clock::time_point deadline = start + timeout;
    for (;;) {
        // Any enqueue after this read changes the count, so the sleep below cannot sleep through it.
        const std::uint32_t seen = arrivals_->count();
        auto batch = take_batch();
        if (batch) return std::optional<Buffer>(std::move(*batch));
        // Only an empty queue is waited for; exhausted leases and a poisoned state are returned at
        // once.
        if (batch.error() != PolledAudioPollError::QueueEmpty) return util::fail(batch.error());
        // Tested after the attempt, so a zero or negative timeout still polls once.
        if (Clock::now() >= deadline) return std::optional<Buffer>();
        (void)arrivals_->wait_until(seen, deadline);
    }
}

void ReceiptShared::give_back(Buffer&& buffer) noexcept {
    // Cleared before the lock is taken, so letting the frames go does not hold up pollers.
    buffer.clear();
    outstanding_leases_.fetch_sub(1, kRelaxed);
    auto guard = state_mutex_.lock();
    // A poisoned state cannot take the buffer back; it is freed with the lease instead.
    if (guard.poisoned()) return;
    state_.free_buffers.push_back(std::move(buffer));
}

// Takes no lock: each value is read on its own, so related values may be slightly out of step.
PolledAudioReceiptCounters ReceiptShared::counters() const noexcept {
    return PolledAudioReceiptCounters{
        .audio_registered_endpoints = registered_consumers_.load(kRelaxed),
        .audio_queue_capacity_frames = total_capacity_.load(kRelaxed),
        .audio_queue_depth_frames = queued_.load(kRelaxed),
        .audio_queue_peak_frames = peak_.load(kRelaxed),
        .audio_queue_depth_invariant_failures_total = accounting_underflows_total_.load(kRelaxed),
        .audio_frames_received_total = received_total_.load(kRelaxed),
        .audio_frames_delivered_total = enqueued_total_.load(kRelaxed),
        .audio_queue_full_drops_total = queue_full_drops_total_.load(kRelaxed),
        .audio_invalid_ownership_drops_total = invalid_ownership_drops_total_.load(kRelaxed),
        .audio_lease_capacity_count = lease_capacity_,
        .audio_outstanding_leases = outstanding_leases_.load(kRelaxed),
        .audio_lease_exhausted_total = lease_exhausted_total_.load(kRelaxed),
        .audio_batches_polled_total = batches_polled_total_.load(kRelaxed),
        .audio_frames_polled_total = frames_polled_total_.load(kRelaxed),
        .audio_frames_discarded_at_stop_total = discarded_at_stop_total_.load(kRelaxed),
    };
}

// --- PolledAudioBatchLease ---

PolledAudioBatchLease& PolledAudioBatchLease::operator=(PolledAudioBatchLease&& other) noexcept {
    // The lease held so far is given back before the other one is taken over; on self-assignment
    // that would give away the very frames to be kept.
    if (this != &other) {
        release();
        receipt_ = std::move(other.receipt_);
        frames_ = std::move(other.frames_);
    }
    return *this;
}

void PolledAudioBatchLease::release() noexcept {
    // An empty receipt_ marks a lease that was given back or moved from, so a second release does
    // nothing.
    if (!receipt_) return;
    receipt_->give_back(std::move(frames_));
    frames_.clear();
    receipt_.reset();
}

// --- PolledAudioReceipt ---

util::Result<PolledAudioBatchLease, PolledAudioPollError> PolledAudioReceipt::try_poll() const {
    // take_batch() has already counted the lease as outstanding; releasing the lease made here
    // brings the buffer back and lowers that count.
    auto batch = shared_->take_batch();
    if (!batch) return util::fail(batch.error());
    return PolledAudioBatchLease(shared_, std::move(*batch));
}

util::Result<std::optional<PolledAudioBatchLease>, PolledAudioPollError> PolledAudioReceipt::wait_poll(
    std::chrono::nanoseconds timeout) const {
    auto batch = shared_->wait_batch(timeout);
    if (!batch) return util::fail(batch.error());
    // A timeout is not an error: it comes back as an empty optional.
    if (!*batch) return std::optional<PolledAudioBatchLease>();
    return std::optional<PolledAudioBatchLease>(std::in_place, shared_, std::move(**batch));
}

}  // namespace tindervox::endpoint::polled_audio
