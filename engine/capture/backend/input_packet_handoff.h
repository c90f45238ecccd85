// The microphone's hand-off from the platform's audio thread to its reader: preallocated packets
// circulating between a free ring and a filled ring, one packet held back when the filled ring is
// full, and the discontinuity flag that marks lost audio. The audio thread only copies bytes here.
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
    // On the capture timeline (never 0).
    std::uint64_t timestamp_ns = 1;
    // Audio was lost between the previous packet and this one.
    bool discontinuity = false;

    [[nodiscard]] std::span<const std::byte> used() const noexcept { return {bytes.get(), used_bytes}; }
};

inline constexpr std::size_t input_free_packet_count = 10;
inline constexpr std::size_t input_filled_ring_capacity = 8;

// Shared by the data callback (producer of filled packets), the error callback (discontinuity only)
// and the reader (consumer of filled packets, producer of free ones).
class InputPacketHandoff {
public:
    // Allocates the ten packets and both rings; false when the packets cannot all be queued.
    // Packets are stamped on `timeline`, the session's.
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

    // Any thread: audio was lost; the next packet carries the flag.
    void mark_discontinuity() noexcept { discontinuity_.store(true); }

    // Reader thread.
    [[nodiscard]] std::optional<InputPacket> take_filled() noexcept { return filled_.try_pop(); }
    // Reader thread: the packet goes back to the free ring; a full free ring releases it for good.
    void give_back(InputPacket packet) noexcept;

    // Once the stream has stopped (no callback runs or will run), the reader hands on the packet
    // the last callback held back; true when there was one and the filled ring took it.
    bool release_held() noexcept;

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
    std::shared_ptr<selection::CaptureBackendObservations> observations_;
    timeline::CaptureTimeline timeline_;
    std::size_t packet_sample_capacity_;
    std::size_t packet_byte_capacity_;
    ::tindervox::platform::SampleFormat sample_format_;
};

}  // namespace tindervox::capture::platform::macos::input
