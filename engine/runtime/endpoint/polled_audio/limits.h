// Bounds and pacing of the polled-audio endpoint.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tindervox::endpoint::polled_audio {

// Configuration bounds; the configuration error texts spell these numbers out.
inline constexpr std::size_t max_queue_capacity_frames = 4096;
inline constexpr std::size_t max_batch_capacity_frames = 256;
inline constexpr std::size_t max_lease_capacity = 64;

// Receipts a worker handles in a row before it checks its stop flag again.
inline constexpr std::size_t worker_burst_frames = 64;
// How long a worker sleeps while its gate is closed or its edge is empty.
inline constexpr std::chrono::milliseconds worker_idle_sleep_ms{1};

// Receipt storage slots hold at least a 20 ms stereo frame at 48 kHz, the least a plan edge holds,
// and at least one frame of the longest session frame duration at the input's own format.
inline constexpr std::uint32_t min_store_slot_samples = 1920;
inline constexpr std::uint32_t longest_frame_duration_ms = 20;

}  // namespace tindervox::endpoint::polled_audio
