// manifest.json and metrics/summary.json: their documents, their fixed member orders and the
// replace-by-rename writes that let a reader see only whole documents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/recording/recording_files.h"
#include "engine/recording/recording_records.h"
#include "engine/recording/stem_types.h"
#include "engine/runtime/plan/recording_declaration.h"

namespace tindervox::recording {

inline constexpr std::uint32_t manifest_schema_version = 2;
inline constexpr std::string_view manifest_sample_format = "f32_interleaved";
inline constexpr std::string_view checksum_algorithm_name = "fnv1a64";
using runtime::plan::default_recording_group_id;

struct ManifestStem {
    std::string label{};
    std::string wav_path{};
    std::uint64_t session_id = 0;
    std::optional<std::uint64_t> source_id{};
    std::uint64_t stem_id = 0;
    std::optional<std::uint32_t> clock_id{};
    std::optional<std::uint32_t> source_generation{};
    std::optional<std::uint64_t> permission_epoch{};
    std::optional<std::uint64_t> source_timeline_origin_ns{};
    std::uint64_t session_timeline_origin_ns = 0;
    std::uint32_t sample_rate_hz = 0;
    std::uint8_t channels = 0;
    RecordingState finalization_state = RecordingState::Recording;
    std::optional<std::uint64_t> first_timestamp_ns{};
    std::optional<std::uint64_t> final_timestamp_ns{};
    std::uint64_t written_frames = 0;
    std::uint64_t silence_filled_samples = 0;
    std::uint64_t stale_frames = 0;
    std::vector<DiscontinuityRecord> gap_ranges{};
    std::optional<std::uint64_t> wav_bytes{};
    std::optional<std::string> checksum{};
    std::optional<std::string> error{};

    // A stem without established lineage: every stem at start, and at finish one whose worker never
    // saw a frame.
    [[nodiscard]] static ManifestStem pending(const SessionStemDeclaration& declaration, RecordingState state,
                                              std::optional<std::string> error);
    // A stem with lineage but no report (it failed); the caller sets `error`.
    [[nodiscard]] static ManifestStem create(const RecorderStemConfig& config, RecordingState state);
    // A stem that finished cleanly.
    [[nodiscard]] static ManifestStem from_report(const RecorderStemConfig& config, const StemWorkerReport& report);
};

struct ManifestDocument {
    std::uint32_t schema_version = manifest_schema_version;
    std::uint64_t session_id = 0;
    std::string recording_group_id{};
    RecordingState state = RecordingState::Recording;
    std::vector<ManifestStem> stems{};
    std::vector<std::string> errors{};
};

struct SummaryDocument {
    std::uint64_t session_id = 0;
    RecordingState state = RecordingState::Complete;
    std::uint64_t completed_stems = 0;
    std::uint64_t failed_stems = 0;

    // Complete when the manifest lists no error; stems count as completed by their own state.
    [[nodiscard]] static SummaryDocument from_manifest(const ManifestDocument& manifest);
};

[[nodiscard]] OrderedJson to_json(const ManifestStem& stem);
[[nodiscard]] OrderedJson to_json(const ManifestDocument& manifest);
[[nodiscard]] OrderedJson to_json(const SummaryDocument& summary);

// Write session_dir/manifest.json and session_dir/metrics/summary.json by the replace rule.
RecorderResult<void> write_manifest(const std::filesystem::path& session_dir, const ManifestDocument& manifest,
                                    const FileSystemSeam& fs = {});
RecorderResult<void> write_summary(const std::filesystem::path& session_dir, const SummaryDocument& summary,
                                   const FileSystemSeam& fs = {});

}  // namespace tindervox::recording
