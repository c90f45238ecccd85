// The records the recording writes as JSON: states and kinds with their fixed texts, discontinuity,
// permission and destination records, and their one-line (JSONL) forms with fixed key orders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/recording/recorder_error.h"
#include "engine/runtime/plan/edge_telemetry_snapshot.h"

namespace tindervox::recording {

// Objects keep their members in insertion order, which is the order the files promise.
using OrderedJson = nlohmann::ordered_json;

enum class RecordingState : std::uint8_t { Recording, Complete, Incomplete };
enum class DiscontinuityKind : std::uint8_t { TimestampGap, SequenceGap, OverlapRejected };
enum class PermissionScope : std::uint8_t { SessionCaptureGrant };
enum class PermissionDecision : std::uint8_t { Allowed, Denied };

[[nodiscard]] std::string_view to_string(RecordingState state) noexcept;
[[nodiscard]] std::string_view to_string(DiscontinuityKind kind) noexcept;
[[nodiscard]] std::string_view to_string(PermissionScope scope) noexcept;
[[nodiscard]] std::string_view to_string(PermissionDecision decision) noexcept;

// One discontinuity of a stem, on the recording's own timeline.
struct DiscontinuityRecord {
    std::uint64_t stem_id = 0;
    std::string label{};
    DiscontinuityKind kind = DiscontinuityKind::TimestampGap;
    std::uint64_t timestamp_start_ns = 0;
    std::uint64_t timestamp_end_ns = 0;
    std::optional<std::uint64_t> sequence_start{};
    std::optional<std::uint64_t> sequence_end{};

    friend bool operator==(const DiscontinuityRecord&, const DiscontinuityRecord&) = default;
};

struct PermissionRecord {
    std::uint64_t session_id = 0;
    std::uint64_t source_id = 0;
    std::uint64_t stem_id = 0;
    std::uint64_t permission_epoch = 0;
    PermissionScope scope = PermissionScope::SessionCaptureGrant;
    PermissionDecision decision = PermissionDecision::Allowed;
};

// One stem worker's edge as reported in metrics/destinations.jsonl.
struct DestinationRecord {
    std::string label{};
    runtime::plan::EdgeTelemetrySnapshot edge{};
};

inline constexpr std::string_view enqueue_to_receive_latency_boundary = "edge-enqueue-to-receiver-pop";
inline constexpr std::string_view source_timestamp_latency_boundary = "frame-source-timestamp-to-edge-receive";

// enqueued + dropped, saturating.
[[nodiscard]] std::uint64_t frames_attempted_total(const runtime::plan::EdgeTelemetrySnapshot& edge) noexcept;
// dropped / attempted × 100, or 0.0 for an edge that never saw a frame.
[[nodiscard]] double drop_rate_pct(const runtime::plan::EdgeTelemetrySnapshot& edge) noexcept;
// The shortest text that reads back as the same double, always with a fraction or an exponent
// ("0.0", "50.0"), or "null" when the value is not finite.
[[nodiscard]] std::string format_drop_rate_pct(double value);

[[nodiscard]] OrderedJson to_json(const DiscontinuityRecord& record);
[[nodiscard]] OrderedJson to_json(const PermissionRecord& record);

// Compact and pretty (two-space indented) text of a document; a value JSON cannot hold (text that
// is not UTF-8) is the JSON error.
[[nodiscard]] RecorderResult<std::string> compact_json(const OrderedJson& value);
[[nodiscard]] RecorderResult<std::string> pretty_json(const OrderedJson& value);

// One JSONL line each, without its line feed.
[[nodiscard]] RecorderResult<std::string> jsonl_line(const DiscontinuityRecord& record);
[[nodiscard]] RecorderResult<std::string> jsonl_line(const PermissionRecord& record);
[[nodiscard]] RecorderResult<std::string> jsonl_line(const DestinationRecord& record);

}  // namespace tindervox::recording
