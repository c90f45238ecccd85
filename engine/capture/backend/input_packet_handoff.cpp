// The microphone's packet hand-off.
#include "engine/capture/backend/input_packet_handoff.h"

#include <cstring>
#include <limits>
#include <new>

#include "engine/util/saturating.h"


namespace tindervox::capture::platform::macos::input {

using Observations = selection::CaptureBackendObservations;

InputPacketHandoff::InputPacketHandoff(std::size_t packet_sample_capacity, std::size_t packet_byte_capacity,
                                       ::tindervox::platform::SampleFormat sample_format,
                                       std::shared_ptr<Observations> observations,
                                       timeline::CaptureTimeline timeline)
    : free_(input_free_packet_count),
      filled_(input_filled_ring_capacity),
      observations_(std::move(observations)),
      mapping_(timeline::HostTimeMapping::anchor(timeline)),
      timeline_(timeline),
      packet_sample_capacity_(packet_sample_capacity),
      packet_byte_capacity_(packet_byte_capacity),
      sample_format_(sample_format) {}

std::optional<std::shared_ptr<InputPacketHandoff>> InputPacketHandoff::create(
    std::size_t packet_sample_capacity, std::size_t packet_byte_capacity,
    ::tindervox::platform::SampleFormat sample_format, std::shared_ptr<Observations> observations,
    timeline::CaptureTimeline timeline) {
    auto handoff = std::make_shared<InputPacketHandoff>(packet_sample_capacity, packet_byte_capacity, sample_format,
                                                        std::move(observations), timeline);
    for (std::size_t i = 0; i < input_free_packet_count; ++i) {
        InputPacket packet{.bytes = std::unique_ptr<std::byte[]>(new (std::nothrow) std::byte[packet_byte_capacity])};
        if (!packet.bytes || !handoff->free_.try_push(std::move(packet))) return std::nullopt;
    }
    return handoff;
}

void InputPacketHandoff::on_data(std::span<const std::byte> bytes, ::tindervox::platform::SampleFormat sample_format,
                                 const ::tindervox::platform::InputTimestamps& timestamps) noexcept {
    Observations::increment(observations_->callback_buffers_total);

    const auto width = ::tindervox::platform::sample_format_width_bytes(sample_format);
    const std::size_t samples = width == 0 ? bytes.size() : bytes.size() / width;
    // Every buffer taken is handed on (the reader counts it), held or lost: a lost one is counted
    // here with its samples, which the next packet carries on to the reader with the flag.
    const auto lose = [&](std::atomic<std::uint64_t>& why) {
        Observations::increment(why);
        observations_->lose_buffer(samples);
        util::atomic_saturating_add(lost_samples_, std::uint64_t{samples});
        mark_discontinuity();
    };

    // The packet held back is older than this buffer: it goes first, or this one is lost.
    if (held_) {
        if (!hand_on(std::move(*held_))) return lose(observations_->capture_dispatch_queue_full_total);
        held_.reset();
    }

    if (sample_format != sample_format_ || samples > packet_sample_capacity_ || bytes.size() > packet_byte_capacity_) {
        return lose(observations_->capture_oversized_buffer_total);
    }

    std::optional<InputPacket> packet = free_.try_pop();
    if (!packet) return lose(observations_->capture_pool_exhausted_total);

    if (!bytes.empty()) std::memcpy(packet->bytes.get(), bytes.data(), bytes.size());
    packet->used_bytes = bytes.size();

    // The device's own instant of capture, not the moment this callback happened to run: a late
    // wake-up moves nothing.
    __int128 stamped = 0;
    if (mapping_) {
        stamped = mapping_->on_timeline(timestamps.capture_instant_ns);
    } else {
        const std::int64_t latency = timestamps.callback_instant_ns - timestamps.capture_instant_ns;
        stamped = static_cast<__int128>(timeline_.monotonic_timestamp_ns()) - (latency > 0 ? latency : 0);
    }
    // An instant before the session's start (before the clock's own epoch, even) keeps how far
    // before it lies: the reader trims that audio, which is not the session's.
    const auto start = static_cast<__int128>(timeline_.started_at_ns());
    packet->before_start_ns = 0;
    if (stamped < start) {
        const __int128 early = start - stamped;
        packet->before_start_ns = early > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : static_cast<std::uint64_t>(early);
        packet->timestamp_ns = timeline_.started_at_ns();
    } else if (stamped <= static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) {
        packet->timestamp_ns = static_cast<std::uint64_t>(stamped);
    } else {
        packet->timestamp_ns = 1;
        Observations::increment(observations_->capture_timestamp_epoch_clamps_total);
    }

    packet->discontinuity = discontinuity_.exchange(false);
    packet->lost_samples_before = lost_samples_.exchange(0);

    // Held back, it is handed on in order by the next callback (or the reader once the stream has
    // stopped): nothing is lost, so nothing is marked.
    if (!hand_on(std::move(*packet))) {
        held_ = std::move(*packet);
        Observations::increment(observations_->capture_dispatch_queue_full_total);
    }
}

bool InputPacketHandoff::hand_on(InputPacket&& packet) noexcept { return filled_.try_push(std::move(packet)); }

bool InputPacketHandoff::release_held() noexcept {
    if (!held_ || !hand_on(std::move(*held_))) return false;
    held_.reset();
    return true;
}

void InputPacketHandoff::give_back(InputPacket packet) noexcept {
    packet.used_bytes = 0;
    packet.timestamp_ns = 1;
    packet.before_start_ns = 0;
    packet.discontinuity = false;
    packet.lost_samples_before = 0;
    if (!free_.try_push(std::move(packet))) {
        Observations::increment(observations_->capture_invalid_buffer_total);
    }
}

}  // namespace tindervox::capture::platform::macos::input
