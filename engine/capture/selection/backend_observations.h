// The eight observation counters every capture path shares with its capture owner (also a backend's
// stop report), and the names of the capture paths' reader threads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tindervox::capture::selection {

// The counters' values, read one by one (independent counters, not a consistent cut).
struct CaptureBackendObservationsSnapshot {
    std::uint64_t callback_buffers_total = 0;
    std::uint64_t capture_frames_enqueued_total = 0;
    std::uint64_t capture_pool_exhausted_total = 0;
    std::uint64_t capture_dispatch_queue_full_total = 0;
    std::uint64_t capture_invalid_buffer_total = 0;
    std::uint64_t capture_oversized_buffer_total = 0;
    std::uint64_t capture_stream_errors_total = 0;
    std::uint64_t capture_timestamp_epoch_clamps_total = 0;
    // The capture's own account of the audio it took, kept for the session's ledger (not reported
    // under the keys below): the device's buffers the reader took and those lost before it
    // (or that it could not read), with the samples they held and the frame slots those samples
    // touch (a loss shorter than a frame is one); the frames its reader cut and those it could not
    // make for want of a buffer.
    std::uint64_t capture_buffers_handed_on_total = 0;
    std::uint64_t capture_buffers_lost_total = 0;
    std::uint64_t capture_samples_lost_total = 0;
    std::uint64_t capture_frames_lost_total = 0;
    std::uint64_t capture_frames_made_total = 0;
    std::uint64_t capture_frames_unmade_total = 0;
    // The samples of the 48 kHz frames the reader cuts; 0 for a capture that keeps no account of
    // its hand-off (only the microphone hands buffers to a reader).
    std::uint64_t capture_frame_samples = 0;

    // In the order of `capture_backend_observation_keys`.
    [[nodiscard]] std::array<std::uint64_t, 8> values() const noexcept;

    friend bool operator==(const CaptureBackendObservationsSnapshot&,
                           const CaptureBackendObservationsSnapshot&) = default;
};

// The metric keys under which the session engine reports the counters, in their fixed order.
inline constexpr std::array<std::string_view, 8> capture_backend_observation_keys = {
    "callback_buffers_total",         "capture_frames_enqueued_total",
    "capture_pool_exhausted_total",   "capture_dispatch_queue_full_total",
    "capture_invalid_buffer_total",   "capture_oversized_buffer_total",
    "capture_stream_errors_total",    "capture_timestamp_epoch_clamps_total",
};

// One record per capture, shared by the backend, its reader thread (and the microphone's input
// callback) and every observation handle. Increments are lock-free and realtime-safe.
struct CaptureBackendObservations {
    std::atomic<std::uint64_t> callback_buffers_total{0};
    std::atomic<std::uint64_t> capture_frames_enqueued_total{0};
    std::atomic<std::uint64_t> capture_pool_exhausted_total{0};
    std::atomic<std::uint64_t> capture_dispatch_queue_full_total{0};
    std::atomic<std::uint64_t> capture_invalid_buffer_total{0};
    std::atomic<std::uint64_t> capture_oversized_buffer_total{0};
    std::atomic<std::uint64_t> capture_stream_errors_total{0};
    std::atomic<std::uint64_t> capture_timestamp_epoch_clamps_total{0};
    std::atomic<std::uint64_t> capture_buffers_handed_on_total{0};
    std::atomic<std::uint64_t> capture_buffers_lost_total{0};
    std::atomic<std::uint64_t> capture_samples_lost_total{0};
    std::atomic<std::uint64_t> capture_frames_lost_total{0};
    std::atomic<std::uint64_t> capture_frames_made_total{0};
    std::atomic<std::uint64_t> capture_frames_unmade_total{0};
    // Set once, before the stream plays.
    std::atomic<std::uint64_t> capture_frame_samples{0};

    // Adds one, stopping at the largest value; realtime-safe.
    static void increment(std::atomic<std::uint64_t>& counter) noexcept;
    // A buffer of `samples` (all channels) lost before or in the reader; realtime-safe.
    void lose_buffer(std::uint64_t samples) noexcept;

    [[nodiscard]] CaptureBackendObservationsSnapshot snapshot() const noexcept;
};

// Reader threads, one per open capture: the thread's name and the label its join reports a panic with.
struct CaptureReaderThread {
    std::string_view thread_name;
    std::string_view panic_label;
};

inline constexpr CaptureReaderThread microphone_reader_thread{"tdv-input-reader", "macOS input reader"};
inline constexpr CaptureReaderThread loopback_driver_reader_thread{"tdv-asp-reader", "macOS ASP reader"};
inline constexpr CaptureReaderThread process_tap_reader_thread{"tdv-tap-reader", "macOS tap reader"};

}  // namespace tindervox::capture::selection
