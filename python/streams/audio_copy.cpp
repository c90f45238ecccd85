// The interpreter-free frame copies: samples into little-endian bytes, identity and times alongside.
#include "python/streams/audio_copy.h"

#include <bit>
#include <utility>
#include <variant>

#include "engine/session_engine/session.h"

namespace tindervox::python::streams {

namespace {

using endpoint::polled_audio::PolledAudioBatchLease;
using endpoint::polled_audio::PolledAudioPollError;

// The fields every frame has, wherever it was taken from, written over `owned`; its sample vector
// keeps its capacity, so a frame refilled with frames of one size allocates nothing.
template <class Frame>
void fill_frame_fields(const Frame& frame, OwnedAudioFrame& owned) {
    const auto& info = frame.frame().info();
    const frame::FrameLineage& lineage = frame.lineage();
    const std::span<const float> samples = frame.frame().samples();
    // Cleared before the test, because `owned` may still hold an earlier frame's id, which a frame
    // without a generation must not inherit.
    owned.output_generation_id.reset();
    if (const auto& generation = frame.output_generation()) {
        owned.output_generation_id = generation->generation();
    }
    f32_samples_to_le_bytes(samples, owned.samples);
    // Counts floats over all channels, not per channel: 960 stereo sample pairs give 1920 here and
    // 7680 bytes in `samples`.
    owned.sample_count = samples.size();
    owned.session_id = lineage.session_id;
    owned.stream_id = info.stream_id;
    owned.source_id = lineage.source_id;
    owned.stem_id = lineage.stem_id;
    owned.sequence_number = lineage.sequence_number;
    owned.timestamp_start_ns = lineage.timestamp_ns;
    owned.duration_ns = lineage.duration_ns;
    owned.discontinuity_epoch = lineage.discontinuity_epoch;
    owned.permission_epoch = lineage.permission_epoch;
    owned.sample_rate_hz = info.sample_rate_hz;
    owned.clock_id = lineage.clock_id;
    owned.source_generation = lineage.source_generation;
    owned.channel_count = info.channels;
}

// Starts from a default frame, so the fields fill_frame_fields does not write (connector,
// endpoint, route and their times) read as absent or 0 until the caller sets them.
template <class Frame>
OwnedAudioFrame owned_frame_fields(const Frame& frame) {
    OwnedAudioFrame owned;
    fill_frame_fields(frame, owned);
    return owned;
}

// Sorts a poll into the three outcomes of CopiedAudioBatch: frames, no batch, or an error text. An
// empty queue is the one poll error that counts as no batch.
CopiedAudioBatch copy_polled(util::Result<PolledAudioBatchLease, PolledAudioPollError> polled) {
    if (!polled) {
        if (polled.error() == PolledAudioPollError::QueueEmpty) {
            return std::optional<std::vector<OwnedAudioFrame>>();
        }
        return std::unexpected(std::string(to_string(polled.error())));
    }
    // The lease moves into the callee and is released there, before the outcome is looked at, so a
    // failed copy does not hold on to the buffer either.
    auto frames = copy_polled_audio_batch(std::move(*polled));
    if (!frames) {
        return std::unexpected(std::move(frames.error()));
    }
    // Wrapped in an engaged optional, so a batch of zero frames stays distinct from no batch.
    return std::optional(std::move(*frames));
}

// A wait has one more layer than a poll: the error, then an empty optional for a timeout, then the
// lease. Errors here become texts without the exception copy_polled makes for an empty queue.
CopiedAudioBatch copy_waited(util::Result<std::optional<PolledAudioBatchLease>, PolledAudioPollError> waited) {
    if (!waited) {
        return std::unexpected(std::string(to_string(waited.error())));
    }
    if (!*waited) {
        return std::optional<std::vector<OwnedAudioFrame>>();
    }
    // The lease converts to a successful poll result, so waited and polled batches share one copy
    // path; the error branch of copy_polled is not taken from here.
    return copy_polled(std::move(**waited));
}

}  // namespace

std::vector<std::byte> f32_samples_to_le_bytes(std::span<const float> samples) {
    std::vector<std::byte> bytes;
    f32_samples_to_le_bytes(samples, bytes);
    return bytes;
}

void f32_samples_to_le_bytes(std::span<const float> samples, std::vector<std::byte>& bytes) {
    // On a little-endian host the floats already lie in memory in the wanted order, so their bytes
    // are copied as they are. Both branches reuse the capacity of `bytes` when it is large enough.
    if constexpr (std::endian::native == std::endian::little) {
        const auto raw = std::as_bytes(samples);
        bytes.assign(raw.begin(), raw.end());
    } else {
        bytes.resize(samples.size() * sizeof(float));
        std::byte* out = bytes.data();
        for (const float sample : samples) {
            // Takes the bit pattern, not the numeric value. For example 1.0f is 0x3F800000, and
            // the shifts 0, 8, 16 and 24 write 00 00 80 3F.
            const auto bits = std::bit_cast<std::uint32_t>(sample);
            for (int shift = 0; shift < 32; shift += 8) {
                *out++ = static_cast<std::byte>(bits >> shift);
            }
        }
    }
}

// Adds what only a delivered frame knows to the shared fields. The route times are the stamps of
// the plan edge, while the endpoint enqueue and poll times are those of the polled queue, so the
// two pairs must not be swapped.
OwnedAudioFrame owned_polled_audio_frame(const endpoint::polled_audio::DeliveredAudioFrame& delivered) {
    OwnedAudioFrame owned = owned_frame_fields(delivered.frame);
    owned.connector_id = delivered.binding.connector_id;
    owned.endpoint_enqueued_at_ns = delivered.enqueue_ns;
    owned.polled_at_ns = delivered.polled_ns;
    owned.endpoint_id = delivered.binding.endpoint_id.value();
    owned.route_id = delivered.binding.route_id.value();
    owned.route_enqueued_at_ns = delivered.edge_enqueue_ns;
    owned.route_received_at_ns = delivered.edge_receive_ns;
    return owned;
}

// `lease` is a named parameter here, so it binds to the helper's `Lease&`; the helper's guard
// releases it when the copy ends, whether it succeeded or failed.
CopiedAudioFrames copy_polled_audio_batch(PolledAudioBatchLease lease) { return detail::copy_leased_frames(lease); }

CopiedAudioBatch copy_audio_batch(const tindervox::RunningSession& session) {
    return copy_polled(session.try_poll_audio());
}

CopiedAudioBatch copy_audio_batch(const endpoint::polled_audio::PolledAudioReceipt& receipt) {
    return copy_polled(receipt.try_poll());
}

CopiedAudioBatch copy_audio_batch_until(const tindervox::RunningSession& session, std::chrono::nanoseconds timeout) {
    return copy_waited(session.wait_audio(timeout));
}

CopiedAudioBatch copy_audio_batch_until(const endpoint::polled_audio::PolledAudioReceipt& receipt,
                                        std::chrono::nanoseconds timeout) {
    return copy_waited(receipt.wait_poll(timeout));
}

OwnedAudioFrame owned_endpoint_audio_frame_for_route(runtime::plan::PlanEdgeReceipt&& receipt,
                                                     std::uint64_t endpoint_id,
                                                     std::optional<std::uint64_t> connector_id,
                                                     std::uint64_t route_id) {
    OwnedAudioFrame owned;
    refill_endpoint_audio_frame_for_route(std::move(receipt), endpoint_id, connector_id, route_id, owned);
    return owned;
}

OwnedAudioFrame owned_endpoint_audio_frame_for_route(runtime::plan::EndpointAudioFrame&& frame,
                                                     std::uint64_t endpoint_id,
                                                     std::optional<std::uint64_t> connector_id,
                                                     std::uint64_t route_id) {
    OwnedAudioFrame owned;
    refill_endpoint_audio_frame_for_route(std::move(frame), endpoint_id, connector_id, route_id, owned);
    return owned;
}

void refill_endpoint_audio_frame_for_route(runtime::plan::PlanEdgeReceipt&& receipt, std::uint64_t endpoint_id,
                                           std::optional<std::uint64_t> connector_id, std::uint64_t route_id,
                                           OwnedAudioFrame& owned) {
    refill_endpoint_audio_frame_for_route(std::move(receipt.frame), endpoint_id, connector_id, route_id, owned);
    // Written after the call, because the frame overload sets both times to 0. Only
    // `receipt.frame` was moved from, so the stamps can still be read.
    owned.route_enqueued_at_ns = receipt.enqueue_ns;
    owned.route_received_at_ns = receipt.receive_ns;
}

void refill_endpoint_audio_frame_for_route(runtime::plan::EndpointAudioFrame&& frame, std::uint64_t endpoint_id,
                                           std::optional<std::uint64_t> connector_id, std::uint64_t route_id,
                                           OwnedAudioFrame& owned) {
    // Taken over here, so its pool slot is free again when this returns.
    const runtime::plan::PlanEdgeFrame::Value value = std::move(frame).into_value();
    // One generic lambda serves each alternative of the variant, so every alternative must offer
    // frame(), lineage() and output_generation() as fill_frame_fields uses them.
    std::visit([&](const auto& held) { fill_frame_fields(held, owned); }, value);
    owned.connector_id = connector_id;
    owned.endpoint_id = endpoint_id;
    owned.route_id = route_id;
    // Only polled frames have these; a bare frame has no plan edge times.
    owned.endpoint_enqueued_at_ns.reset();
    owned.polled_at_ns.reset();
    // Zeroed so that a refilled frame does not show the times of the one before; the receipt
    // overload puts its own stamps over these afterwards.
    owned.route_enqueued_at_ns = 0;
    owned.route_received_at_ns = 0;
}

}  // namespace tindervox::python::streams
