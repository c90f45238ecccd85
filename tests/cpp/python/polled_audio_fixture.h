// A polled-audio receipt with one consumer ring that the caller fills by hand, as the endpoint's
// worker would, with frames of its choosing from a pool of its own. Every field of a queued frame
// gets its own value derived from the sequence number, so a copy that swaps two fields shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/runtime/endpoint/polled_audio/frame_store.h"
#include "engine/runtime/endpoint/polled_audio/receipt.h"
#include "engine/util/spsc_ring.h"

namespace tindervox::python::test {

// The values a frame with sequence number `s` is queued with.
struct StampedValues {
    // Ids, epochs and times that could be mistaken for one another must keep different values;
    // reusing a number would hide a swap between its fields.
    static constexpr std::uint64_t session_id = 11;
    static constexpr std::uint64_t stream_id = 12;
    static constexpr std::uint64_t source_id = 13;
    static constexpr std::uint64_t stem_id = 14;
    static constexpr std::uint64_t discontinuity_epoch = 15;
    static constexpr std::uint64_t permission_epoch = 16;
    static constexpr std::uint32_t source_generation = 17;
    static constexpr std::uint32_t clock_id = 7;
    // 20 ms, which at 48000 Hz is 960 samples per channel. The caller picks the samples, and
    // stamped_frame does not compare their number with this duration.
    static constexpr std::uint64_t duration_ns = 20'000'000;
    static constexpr std::uint32_t sample_rate_hz = 48'000;
    static constexpr std::uint64_t connector_id = 21;
    static constexpr std::uint64_t route_id = 22;
    static constexpr std::uint64_t endpoint_id = 23;
    static constexpr std::uint64_t route_enqueued_at_ns = 31;
    static constexpr std::uint64_t route_received_at_ns = 32;
    static constexpr std::uint64_t endpoint_enqueued_at_ns = 33;
    // Frames are back to back: sequence 0 starts at 1,000,000 ns and sequence 3 at 61,000,000 ns,
    // each where the one before it ends. The offset keeps the first timestamp from being zero.
    static constexpr std::uint64_t timestamp_ns(std::uint64_t sequence) { return 1'000'000 + sequence * duration_ns; }
};

// A lineaged frame of the stamped values, its samples copied into a slot of `pool`.
inline frame::LineagedAudioFrame stamped_frame(const std::shared_ptr<frame::AudioBufferPool>& pool,
                                               std::uint64_t sequence, std::span<const float> samples,
                                               std::uint8_t channels,
                                               std::optional<frame::OutputGeneration> generation = {}) {
    using V = StampedValues;
    // An exhausted pool and samples the slot will not take end in the same exception, so a badly
    // sized fixture fails loudly instead of queuing a wrong frame.
    std::optional<frame::AudioBufferHandle> slot = pool->acquire();
    if (!slot || !slot->try_copy_from_slice(samples)) throw std::logic_error("no pool slot for the frame");
    // The source id, sequence number and timestamp are given here and again in the lineage below.
    // Both must come from the same values, or the frame and its lineage would describe different
    // audio.
    auto audio = frame::AudioFrame::try_new(
        frame::AudioFrameInfo{.stream_id = V::stream_id,
                              .source_id = V::source_id,
                              .sequence_number = sequence,
                              .timestamp_ns = V::timestamp_ns(sequence),
                              .sample_rate_hz = V::sample_rate_hz,
                              .channels = channels},
        std::move(*slot));
    if (!audio) throw std::logic_error(audio.error().to_string());
    auto lineaged = frame::LineagedAudioFrame::try_new(std::move(*audio),
                                                       frame::FrameLineage{.session_id = V::session_id,
                                                                           .source_id = V::source_id,
                                                                           .stem_id = V::stem_id,
                                                                           .sequence_number = sequence,
                                                                           .timestamp_ns = V::timestamp_ns(sequence),
                                                                           .duration_ns = V::duration_ns,
                                                                           .discontinuity_epoch = V::discontinuity_epoch,
                                                                           .permission_epoch = V::permission_epoch,
                                                                           .clock_id = V::clock_id,
                                                                           .source_generation = V::source_generation},
                                                       std::move(generation));
    if (!lineaged) throw std::logic_error("frame lineage refused");
    // Moves the frame out of the result, so the slot it holds passes to the caller.
    return std::move(*lineaged);
}

// Owns both ends of the setup: the test pushes through the producer and reads through the receipt,
// with no worker thread in between. A step that fails throws std::logic_error, which marks a setup
// mistake and not a result under test.
class PolledAudioFixture {
public:
    // The pool and the queue are sized separately. Queued or leased frames keep their slots, so a
    // test that holds many frames needs pool_slots to cover them even when queue_frames has room.
    PolledAudioFixture(std::size_t queue_frames, std::size_t batch_frames, std::size_t leases, std::size_t pool_slots,
                       std::uint32_t slot_samples)
        : pool_(frame::AudioBufferPool::create(pool_slots, slot_samples)),
          shared_(std::make_shared<endpoint::polled_audio::ReceiptShared>(batch_frames, leases)),
          receipt_(shared_) {
        // The ring's capacity and the figure given to register_consumer are both queue_frames and
        // have to stay equal. The consumer end moves into the shared state, leaving the fixture
        // with the producer end alone.
        auto [producer, consumer] = util::make_spsc_ring<endpoint::polled_audio::DeliveredAudioFrame>(queue_frames);
        auto registered = shared_->register_consumer(
            std::move(consumer), std::make_shared<endpoint::polled_audio::FrameStore>(1, slot_samples), queue_frames);
        if (!registered) throw std::logic_error("consumer not registered");
        // The producer exists only once the ring is made in the constructor body, hence the
        // optional. It is filled after registration succeeds, so push can use it without a check.
        producer_.emplace(std::move(producer));
    }

    // Queues a frame of the stamped values, as the endpoint's worker does.
    void push(std::uint64_t sequence, std::span<const float> samples, std::uint8_t channels,
              std::optional<frame::OutputGeneration> generation = {}) {
        using V = StampedValues;
        // Space is reserved before the frame is built and pushed, so a full queue throws without
        // taking a pool slot.
        if (!shared_->try_reserve()) throw std::logic_error("polled-audio queue is full");
        endpoint::polled_audio::DeliveredAudioFrame delivered{
            stamped_frame(pool_, sequence, samples, channels, std::move(generation)),
            endpoint::TypedConnectorBinding{.connector_id = V::connector_id,
                                            .route_id = graph::RouteId(V::route_id),
                                            .endpoint_id = graph::EndpointId(V::endpoint_id)},
            V::route_enqueued_at_ns,
            V::route_received_at_ns,
            V::endpoint_enqueued_at_ns,
            0};
        // Reservation and ring are checked separately, because room in the shared count does not
        // by itself prove room in this ring.
        if (!producer_->try_push(std::move(delivered))) throw std::logic_error("consumer ring is full");
        // Comes after the push, so the shared state is told of a frame only once it can be read
        // from the ring.
        shared_->note_enqueued();
    }

    [[nodiscard]] const endpoint::polled_audio::PolledAudioReceipt& receipt() const { return receipt_; }
    [[nodiscard]] const std::shared_ptr<frame::AudioBufferPool>& pool() const { return pool_; }

    // Every frame's slot is back in the pool.
    [[nodiscard]] bool pool_all_free() const {
        // One bit per slot: with 4 slots the full mask is (1 << 4) - 1 = 15, and a frame still
        // held leaves its bit clear. Shifting a 64-bit value by 64 is undefined, so 64 slots take
        // the all-ones value instead.
        const std::size_t slots = pool_->slot_count();
        const std::uint64_t all = slots >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << slots) - 1;
        return pool_->free_mask() == all;
    }

private:
    // Members are initialized in this order, and receipt_ is built from shared_, so shared_ must
    // stay declared before it.
    std::shared_ptr<frame::AudioBufferPool> pool_;
    std::shared_ptr<endpoint::polled_audio::ReceiptShared> shared_;
    endpoint::polled_audio::PolledAudioReceipt receipt_;
    std::optional<util::SpscProducer<endpoint::polled_audio::DeliveredAudioFrame>> producer_;
};

}  // namespace tindervox::python::test
