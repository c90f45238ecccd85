// Audio on its way out of the engine: the copy of a frame that holds no engine reference and needs
// no interpreter lock, made on the session worker for polled batches and on endpoint and connector
// threads for frames that arrive on a route. The Python objects are made from it later, with the
// lock held (python/streams/audio_frames.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/endpoint/polled_audio/receipt.h"
#include "engine/runtime/plan/endpoint_audio_receiver.h"

namespace tindervox {
class RunningSession;
}  // namespace tindervox

namespace tindervox::python::streams {

struct OwnedAudioFrame {
    std::optional<std::uint64_t> output_generation_id;
    std::optional<std::uint64_t> connector_id;
    std::optional<std::uint64_t> endpoint_enqueued_at_ns;
    std::optional<std::uint64_t> polled_at_ns;
    // Interleaved 32-bit float samples, 4 little-endian bytes each.
    std::vector<std::byte> samples;
    // 32-bit float samples over all channels (bytes / 4).
    std::uint64_t sample_count = 0;
    std::uint64_t session_id = 0;
    std::uint64_t stream_id = 0;
    std::uint64_t source_id = 0;
    std::uint64_t stem_id = 0;
    std::uint64_t sequence_number = 0;
    std::uint64_t timestamp_start_ns = 0;
    std::uint64_t duration_ns = 0;
    std::uint64_t discontinuity_epoch = 0;
    std::uint64_t permission_epoch = 0;
    std::uint64_t endpoint_id = 0;
    std::uint64_t route_id = 0;
    std::uint64_t route_enqueued_at_ns = 0;
    std::uint64_t route_received_at_ns = 0;
    std::uint32_t sample_rate_hz = 0;
    std::uint32_t clock_id = 0;
    std::uint32_t source_generation = 0;
    std::uint8_t channel_count = 0;
};

// Each sample's IEEE 754 bit pattern in little-endian byte order, whatever the host's order.
[[nodiscard]] std::vector<std::byte> f32_samples_to_le_bytes(std::span<const float> samples);
// As above, over `bytes`, keeping its capacity.
void f32_samples_to_le_bytes(std::span<const float> samples, std::vector<std::byte>& bytes);

// The frames of one lease, or the text of what went wrong.
using CopiedAudioFrames = std::expected<std::vector<OwnedAudioFrame>, std::string>;
// As above, or none when no audio was there to take.
using CopiedAudioBatch = std::expected<std::optional<std::vector<OwnedAudioFrame>>, std::string>;

inline constexpr std::string_view audio_batch_changed_text = "native audio batch changed during copy";

// One leased frame, with the connector id, endpoint enqueue time and poll time every polled frame
// carries.
[[nodiscard]] OwnedAudioFrame owned_polled_audio_frame(const endpoint::polled_audio::DeliveredAudioFrame& delivered);

// Copies every frame of the lease in order and gives the lease back on every path, so that its
// buffer is in the receipt's pool again before any Python object exists.
[[nodiscard]] CopiedAudioFrames copy_polled_audio_batch(endpoint::polled_audio::PolledAudioBatchLease lease);

// Session worker: the next batch without waiting. An empty queue is no batch; the other poll
// errors are their texts.
[[nodiscard]] CopiedAudioBatch copy_audio_batch(const tindervox::RunningSession& session);
[[nodiscard]] CopiedAudioBatch copy_audio_batch(const endpoint::polled_audio::PolledAudioReceipt& receipt);
// Session worker: waits up to `timeout` for a batch; the time running out is no batch.
[[nodiscard]] CopiedAudioBatch copy_audio_batch_until(const tindervox::RunningSession& session,
                                                      std::chrono::nanoseconds timeout);
[[nodiscard]] CopiedAudioBatch copy_audio_batch_until(const endpoint::polled_audio::PolledAudioReceipt& receipt,
                                                      std::chrono::nanoseconds timeout);

// A frame that arrived at an endpoint on a route, released once copied. The ids are the given
// ones; the endpoint enqueue and poll times stay absent, as only polled frames have them. The
// receipt form keeps the times the plan edge stamped; a bare frame (a connector item) has none, so
// they read 0.
[[nodiscard]] OwnedAudioFrame owned_endpoint_audio_frame_for_route(runtime::plan::PlanEdgeReceipt&& receipt,
                                                                   std::uint64_t endpoint_id,
                                                                   std::optional<std::uint64_t> connector_id,
                                                                   std::uint64_t route_id);
[[nodiscard]] OwnedAudioFrame owned_endpoint_audio_frame_for_route(runtime::plan::EndpointAudioFrame&& frame,
                                                                   std::uint64_t endpoint_id,
                                                                   std::optional<std::uint64_t> connector_id,
                                                                   std::uint64_t route_id);

// As above, written over `owned`, every field replaced; its sample vector keeps its capacity, so a
// loop refilling the same frames allocates nothing once they have grown to the frame size.
void refill_endpoint_audio_frame_for_route(runtime::plan::PlanEdgeReceipt&& receipt, std::uint64_t endpoint_id,
                                           std::optional<std::uint64_t> connector_id, std::uint64_t route_id,
                                           OwnedAudioFrame& owned);
void refill_endpoint_audio_frame_for_route(runtime::plan::EndpointAudioFrame&& frame, std::uint64_t endpoint_id,
                                           std::optional<std::uint64_t> connector_id, std::uint64_t route_id,
                                           OwnedAudioFrame& owned);

namespace detail {

// The copy over any lease-like holder (`len`, `frames`, `release`): the frame count is taken once,
// and a holder that no longer has a frame at a position fails the copy.
template <class Lease>
[[nodiscard]] CopiedAudioFrames copy_leased_frames(Lease& lease) {
    struct GiveBack {
        Lease& lease;
        ~GiveBack() { lease.release(); }
    } give_back{lease};
    const std::size_t count = lease.len();
    std::vector<OwnedAudioFrame> frames;
    frames.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto held = lease.frames();
        if (i >= held.size()) {
            return std::unexpected(std::string(audio_batch_changed_text));
        }
        frames.push_back(owned_polled_audio_frame(held[i]));
    }
    return frames;
}

}  // namespace detail

}  // namespace tindervox::python::streams
