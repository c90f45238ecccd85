// A multi-stem recording's outcome on its way to Python: copied on the session worker, without the
// interpreter lock, once the stop has published it, then made into RecordingOutcome with its stem
// and discontinuity objects.
#pragma once

#include <Python.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/recording/multistem_recording.h"
#include "python/binding/error.h"
#include "python/binding/ref.h"

namespace tindervox {
class RunningSession;
}  // namespace tindervox

namespace tindervox::python::observations {

inline constexpr std::string_view recording_group_id = "session.multistem.default.v1";
inline constexpr std::uint32_t recording_manifest_schema_version = 2;

struct OwnedRecordingDiscontinuity {
    std::uint64_t stem_id = 0;
    std::string label{};
    // "sequence-gap", "timestamp-gap", "overlap-rejected" or "unrecognized-discontinuity".
    std::string_view kind{};
    std::uint64_t timestamp_start_ns = 0;
    std::uint64_t timestamp_end_ns = 0;
    std::optional<std::uint64_t> sequence_start{};
    std::optional<std::uint64_t> sequence_end{};
};

struct OwnedRecordingStemOutcome {
    std::string stem_name{};
    std::uint64_t frames_written_total = 0;
    std::uint64_t stale_frames_total = 0;
    std::optional<std::string> error{};
    std::uint64_t queue_capacity_frames = 0;
    std::uint64_t queue_peak_frames = 0;
    std::uint64_t frames_delivered_total = 0;
    std::uint64_t frames_dropped_total = 0;
    std::uint64_t queue_full_drops_total = 0;
    std::uint64_t discontinuities_total = 0;
    std::vector<OwnedRecordingDiscontinuity> discontinuities{};
};

struct OwnedRecordingOutcome {
    std::uint64_t session_id = 0;
    bool complete = false;
    // "recording", "complete" or "incomplete".
    std::string_view state{};
    std::uint64_t completed_stems = 0;
    std::uint64_t failed_stems = 0;
    // Rendered as text through the file-system encoding when read.
    std::filesystem::path session_directory{};
    std::filesystem::path manifest_path{};
    std::optional<std::string_view> error_code{};
    // The manifest's errors, then the failure that kept the recording from finishing.
    std::vector<std::string> errors{};
    std::vector<OwnedRecordingStemOutcome> stems{};
};

[[nodiscard]] std::string_view discontinuity_kind_name(recording::DiscontinuityKind kind) noexcept;

[[nodiscard]] OwnedRecordingOutcome owned_recording_outcome(const recording::RecordingOutcome& outcome,
                                                            std::uint64_t session_id);
// Session worker, at stop or cancel; none when the session has no recording outcome.
[[nodiscard]] std::optional<OwnedRecordingOutcome> owned_recording_outcome(const tindervox::RunningSession& session);

// With the interpreter lock held: each stem's discontinuities, then the stem, stem by stem, then
// the outcome; the first failure releases what was made.
[[nodiscard]] binding::PyResult<binding::PyRef> python_recording_outcome(OwnedRecordingOutcome&& outcome);

[[nodiscard]] binding::PyResult<void> register_recording_discontinuity_type(PyObject* module);
[[nodiscard]] binding::PyResult<void> register_recording_stem_outcome_type(PyObject* module);
[[nodiscard]] binding::PyResult<void> register_recording_outcome_type(PyObject* module);

}  // namespace tindervox::python::observations
