// The microphone's hand-off from the platform's audio thread to its reader: preallocated packets
// circulating between a free ring and a filled ring, one packet held back when the filled ring is
// full (and handed on, in order, by the next callback), and the discontinuity flag with the count
// of samples lost since the last packet. The audio thread only copies bytes here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "engine/capture/selection/backend_observations.h"
#include "engine/capture/timeline/timeline.h"
#include "engine/util/result.h"
#include "engine/util/spsc_ring.h"
#include "platform/api/audio_input.h"

namespace tindervox::capture::platform::macos::input {

// One callback buffer on its way to the reader.
struct InputPacket {
    std::unique_ptr<std::byte[]> bytes;
    std::size_t used_bytes = 0;
    // The device's capture instant of the first sample on the session clock (never 0); the
    // session's start for audio the device captured before it began, `before_start_ns` earlier.
    std::uint64_t timestamp_ns = 1;
    std::uint64_t before_start_ns = 0;
    // Audio is missing between the previous packet and this one: the engine lost buffers, or the
    // device reported a gap of its own.
    bool discontinuity = false;
    // The samples (all channels) of the buffers the engine lost since the previous packet.
    std::uint64_t lost_samples_before = 0;

    [[nodiscard]] std::span<const std::byte> used() const noexcept { return {bytes.get(), used_bytes}; }
};

inline constexpr std::size_t input_free_packet_count = 10;
inline constexpr std::size_t input_filled_ring_capacity = 8;

// Shared by the data callback (producer of filled packets), the error callback (discontinuity only)
// and the reader (consumer of filled packets, producer of free ones).
class InputPacketHandoff {
public:
    // Allocates the ten packets and both rings; false when the packets cannot all be queued.
    // Packets are stamped with the device's capture instants, mapped onto `timeline`, the session's.
    [[nodiscard]] static std::optional<std::shared_ptr<InputPacketHandoff>> create(
        std::size_t packet_sample_capacity, std::size_t packet_byte_capacity,
        ::tindervox::platform::SampleFormat sample_format,
        std::shared_ptr<selection::CaptureBackendObservations> observations, timeline::CaptureTimeline timeline);

    InputPacketHandoff(std::size_t packet_sample_capacity, std::size_t packet_byte_capacity,
                       ::tindervox::platform::SampleFormat sample_format,
                       std::shared_ptr<selection::CaptureBackendObservations> observations,
                       timeline::CaptureTimeline timeline);

    // Audio thread, once per buffer. Never blocks, never allocates.
    void on_data(std::span<const std::byte> bytes, ::tindervox::platform::SampleFormat sample_format,
                 const ::tindervox::platform::InputTimestamps& timestamps) noexcept;

    // Any thread: the device reported a gap (an overrun, a changed device); the next packet
    // carries the flag.
    void mark_discontinuity() noexcept { discontinuity_.store(true); }

    // Reader thread.
    [[nodiscard]] std::optional<InputPacket> take_filled() noexcept { return filled_.try_pop(); }
    // Reader thread: whether a filled packet waits.
    [[nodiscard]] bool take_filled_pending() const noexcept { return !filled_.empty_approx(); }
    // Reader thread: the packet goes back to the free ring; a full free ring releases it for good.
    void give_back(InputPacket packet) noexcept;

    // Once the stream has stopped (no callback runs or will run), the reader hands on the packet
    // the last callback held back; true when there was one and the filled ring took it.
    bool release_held() noexcept;

    // Reader thread, once the stream has stopped: the samples of buffers lost after the last
    // packet, which no packet will carry.
    [[nodiscard]] std::uint64_t take_lost_samples() noexcept { return lost_samples_.exchange(0); }

    [[nodiscard]] bool holds_packet() const noexcept { return held_.has_value(); }
    [[nodiscard]] std::size_t packet_byte_capacity() const noexcept { return packet_byte_capacity_; }

private:
    // Into the filled ring; false (the packet untouched) when it is full.
    bool hand_on(InputPacket&& packet) noexcept;

    util::SpscRing<InputPacket> free_;
    util::SpscRing<InputPacket> filled_;
    // Audio thread only, and the reader's once the stream has stopped: the packet the filled ring
    // had no room for.
    std::optional<InputPacket> held_;
    std::atomic<bool> discontinuity_{false};
    // Samples lost since the last packet was made; moved into the next one with the flag.
    std::atomic<std::uint64_t> lost_samples_{0};
    std::shared_ptr<selection::CaptureBackendObservations> observations_;
    // Where the device's instants land on the session clock; none when the host clock cannot be
    // read in nanoseconds, and the stamp is then taken from the callback's own moment.
    std::optional<timeline::HostTimeMapping> mapping_;
    timeline::CaptureTimeline timeline_;
    std::size_t packet_sample_capacity_;
    std::size_t packet_byte_capacity_;
    ::tindervox::platform::SampleFormat sample_format_;
};

}  // namespace tindervox::capture::platform::macos::input
