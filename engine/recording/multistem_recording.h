// One session's recording: its directory under the recording root, one writer thread per stem, and
// the finishing steps that stop the stems and write the merged events, metrics, final manifest and
// summary. The recording endpoint's recorder thread drives it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/recording/manifest.h"
#include "engine/recording/recorder_error.h"
#include "engine/recording/recording_records.h"
#include "engine/recording/session_directory_claim.h"
#include "engine/recording/stem_types.h"
#include "engine/recording/stem_worker.h"
#include "engine/runtime/endpoint/driver/endpoint_driver.h"
#include "engine/runtime/plan/edge_telemetry_snapshot.h"
#include "engine/runtime/plan/endpoint_audio_receiver.h"
#include "engine/util/saturating.h"

namespace tindervox::recording {

// One stem as the endpoint hands it over.
struct SessionRecorderStemInput {
    runtime::plan::EndpointAudioReceiver receiver;
    std::string label{};
    std::uint64_t session_id = 0;
    std::uint64_t stem_id = 0;
    std::uint64_t session_timeline_origin_ns = 0;
    std::uint32_t sample_rate_hz = 0;
    std::uint8_t channels = 0;
    // Captured audio may overlap itself and loses the overlap; any other audio (pushed, typed,
    // re-entered) that a stem rejects as stale leaves the stem incomplete.
    bool captured = true;
};

struct RecordingStemOutcome {
    std::string label{};
    // What the stem wrote, a failed stem's included (empty and 0 for one that wrote nothing); at
    // most the bounded number of records, the ones past them counted.
    std::vector<DiscontinuityRecord> discontinuities{};
    std::uint64_t discontinuities_left_out = 0;
    // Present exactly for a failed stem: one that failed itself, or missed frames on the way to it
    // (the first such loss).
    std::optional<std::string> error{};
    std::uint64_t written_frames = 0;
    std::uint64_t stale_frames = 0;
    // Frames a cancel discarded on their way to this stem.
    std::uint64_t frames_discarded_by_cancel = 0;
    // The stem edge's telemetry as its worker left it.
    runtime::plan::EdgeTelemetrySnapshot telemetry{};

    [[nodiscard]] bool failed() const noexcept { return error.has_value(); }
    // The frames that reached the stem's edge and are not in its file, stale frames apart: those
    // the edge dropped (a full queue, a stem that had failed), and, of a failed stem, those left in
    // its queue when it let go of it and those it took in but could not keep (the frame whose
    // write failed, and the frames a failed write took back). Written, stale and dropped frames add
    // up to what reached the stem.
    [[nodiscard]] std::uint64_t frames_dropped() const noexcept {
        const std::uint64_t reached =
            util::saturating_add(telemetry.frames_enqueued_total, telemetry.frames_dropped_total);
        const std::uint64_t kept = util::saturating_add(written_frames, stale_frames);
        return std::max(reached - std::min(reached, kept), telemetry.frames_dropped_total);
    }
};

// What a finished recording reports to the host.
struct RecordingOutcome {
    std::filesystem::path session_dir{};
    std::vector<RecordingStemOutcome> stems{};
    std::uint64_t completed_stems = 0;
    std::uint64_t failed_stems = 0;
    // The manifest's state: Incomplete when it lists any error. Recording when the manifest or a
    // file written before it could not be written: the manifest on disk still says "recording".
    RecordingState state = RecordingState::Complete;
    // The manifest's errors, each naming its stem, followed by the failure that kept a finishing
    // file from being written, when one did (a summary that fails leaves the manifest final).
    std::vector<std::string> errors{};
    // How many of `errors` name frames a cancel discarded (each stem's outcome has its count).
    std::size_t cancel_errors = 0;

    // Whether anything kept the recording from completing beyond what a cancel discarded (which
    // a cancel asks for).
    [[nodiscard]] bool failed_beyond_cancel() const noexcept {
        return state == RecordingState::Recording || errors.size() > cancel_errors;
    }

    // The directories of the recording root that its start created, outermost first.
    std::vector<std::filesystem::path> created_root_directories{};

    // session_dir/manifest.json
    [[nodiscard]] std::filesystem::path manifest_path() const;
};

// What the recording's stem threads run. The engine keeps the default; tests substitute a body that
// throws, to reach the panic path (a thread that cannot start is reached through
// `util::ScopedThreadSpawnFailure`).
struct StemWorkerSeam {
    StemWorkerBody body = &run_session_stem_worker;
};

// Move-only. Dropping a started recording without `finish` stops and joins its stems (each still
// finalizes its own WAV file) and writes nothing else, so its manifest stays "recording".
class SessionMultistemRecording {
public:
    // Checks the inputs (labels, session, sample specs, duplicates) and that nothing exists at
    // root/session-<id> before anything is created; then claims the session directory, creates its
    // subdirectories, writes the pending manifest and starts one thread per stem. When a step
    // fails (a thread that cannot be started included), the stems already running are stopped and
    // joined and the session directory is removed.
    [[nodiscard]] static RecorderResult<SessionMultistemRecording> start(
        const std::filesystem::path& recording_root, std::uint64_t session_id, std::string recording_group_id,
        std::vector<SessionRecorderStemInput> inputs, const StemWorkerSeam& seam = {});
    // The same in a session directory already claimed; the claim is kept once the recording runs,
    // and removes the directory when a step before that fails.
    [[nodiscard]] static RecorderResult<SessionMultistemRecording> start(
        SessionDirectoryClaim claim, std::uint64_t session_id, std::string recording_group_id,
        std::vector<SessionRecorderStemInput> inputs, const StemWorkerSeam& seam = {});

    SessionMultistemRecording(SessionMultistemRecording&&) noexcept = default;
    SessionMultistemRecording& operator=(SessionMultistemRecording&&) = delete;
    SessionMultistemRecording(const SessionMultistemRecording&) = delete;
    SessionMultistemRecording& operator=(const SessionMultistemRecording&) = delete;
    ~SessionMultistemRecording();

    // Stops every stem, waits for each to write what was queued before the stop, then writes the
    // merged discontinuities, destinations, permissions, summary and final manifest. A stem's own
    // failure, a stem's records left out of the manifest and each of `lost_sources` that names a
    // recorded stem are errors of the manifest; a stem that missed frames is incomplete, in its own
    // entry and outcome too. A failing file step leaves the later files unwritten (a manifest that
    // cannot be written removes the summary); the outcome then keeps the state Recording, with the
    // step's error (naming the path) after the manifest's.
    [[nodiscard]] RecordingOutcome finish(std::span<const endpoint::EndpointSourceLoss> lost_sources = {}) &&;

    [[nodiscard]] const std::filesystem::path& session_dir() const noexcept { return session_dir_; }
    [[nodiscard]] std::uint64_t session_id() const noexcept { return session_id_; }
    [[nodiscard]] const std::string& recording_group_id() const noexcept { return recording_group_id_; }
    // The running stems, in declaration order; their counters may be read from any thread.
    [[nodiscard]] std::span<const SessionStemWorker> workers() const noexcept { return workers_; }

private:
    [[nodiscard]] static RecorderResult<SessionMultistemRecording> begin(
        SessionDirectoryClaim claim, std::uint64_t session_id, std::string recording_group_id,
        std::vector<SessionStemDeclaration> declarations, std::vector<SessionRecorderStemInput> inputs,
        const StemWorkerSeam& seam);
    // The merged discontinuities, destinations, permissions and the final manifest, in that order;
    // the first failure stops there. The summary follows once the manifest is written.
    RecorderResult<void> write_finished_files(std::span<const SessionStemWorkerOutcome> outcomes,
                                              const ManifestDocument& manifest) const;

    SessionMultistemRecording(std::string recording_group_id, std::filesystem::path session_dir,
                              std::vector<std::filesystem::path> created_root_directories,
                              std::vector<SessionStemDeclaration> declarations,
                              std::vector<SessionStemWorker> workers, std::uint64_t session_id) noexcept;

    std::string recording_group_id_;
    std::filesystem::path session_dir_;
    std::vector<std::filesystem::path> created_root_directories_;
    std::vector<SessionStemDeclaration> declarations_;
    // Empty once finished.
    std::vector<SessionStemWorker> workers_;
    std::uint64_t session_id_;
};

}  // namespace tindervox::recording
