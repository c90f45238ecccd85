// What one recorded stem is declared as, the lineage it fixes from its first frame, the counters its
// writer shares with the recording, and the report of a stem that finished cleanly.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/recording/recording_records.h"

namespace tindervox::recording {

struct SessionStemDeclaration {
    std::string label{};
    std::uint64_t session_id = 0;
    std::uint64_t stem_id = 0;
    std::uint64_t session_timeline_origin_ns = 0;
    std::uint32_t sample_rate_hz = 0;
    std::uint8_t channels = 0;
    // Whether the stem records captured audio, whose overlapping frames it may reject.
    bool captured = true;
};

// The stem's lineage configuration, fixed when its first frame is accepted.
struct RecorderStemConfig {
    std::string label{};
    std::uint64_t session_id = 0;
    std::uint64_t source_id = 0;
    std::uint64_t stem_id = 0;
    std::uint64_t permission_epoch = 0;
    // Frame timestamps are shifted from the source timeline origin to the session timeline origin,
    // so the recording's own time axis starts at 0.
    std::uint64_t source_timeline_origin_ns = 0;
    std::uint64_t session_timeline_origin_ns = 0;
    std::uint32_t clock_id = 0;
    std::uint32_t source_generation = 0;
    std::uint32_t sample_rate_hz = 0;
    PermissionDecision permission_decision = PermissionDecision::Allowed;
    std::uint8_t channels = 0;
};

// Shared between a stem's writer (the only one adding) and the recording endpoint (reading sums).
struct StemCounters {
    std::atomic<std::uint64_t> frames_received_total{0};
    std::atomic<std::uint64_t> frames_written_total{0};
    std::atomic<std::uint64_t> stale_frames_total{0};
    std::atomic<std::uint64_t> discontinuities_total{0};
    std::atomic<std::uint64_t> failures_total{0};
};

// What a stem wrote: of a stem that finished cleanly, or of one that failed after it began writing.
struct StemWorkerReport {
    std::optional<std::uint64_t> first_timestamp_ns{};
    // The expected next timestamp when the stem stopped: just after the last written frame.
    std::optional<std::uint64_t> final_timestamp_ns{};
    // At most `max_stem_discontinuities`; the records past them are only counted.
    std::vector<DiscontinuityRecord> discontinuities{};
    std::uint64_t discontinuities_left_out = 0;
    std::string checksum{};
    std::uint64_t written_frames = 0;
    std::uint64_t silence_filled_samples = 0;
    std::uint64_t stale_frames = 0;
    std::uint64_t wav_bytes = 0;
};

}  // namespace tindervox::recording
