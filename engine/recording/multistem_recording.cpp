// Starting a session's recording (checks, directories, pending manifest, stem threads) and
// finishing it into its final files and outcome.
#include "engine/recording/multistem_recording.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "engine/recording/file_io.h"
#include "engine/recording/manifest.h"
#include "engine/recording/recording_files.h"
#include "engine/recording/recording_paths.h"
#include "engine/recording/session_directory_claim.h"
#include "engine/util/saturating.h"

namespace tindervox::recording {

namespace {

namespace err = recorder_error;

RecorderResult<std::vector<SessionStemDeclaration>> declare_stems(std::uint64_t session_id,
                                                                  std::span<const SessionRecorderStemInput> inputs) {
    std::vector<SessionStemDeclaration> declarations;
    declarations.reserve(inputs.size());
    for (const SessionRecorderStemInput& input : inputs) {
        // The label names files and a thread: the recording checks it whoever its caller is.
        if (auto valid = check_stem_label(input.label); !valid) return util::fail(std::move(valid.error()));
        if (input.session_id != session_id) {
            return util::fail(RecorderError(err::SessionMismatch{input.label, input.session_id, session_id}));
        }
        if (input.sample_rate_hz == 0 || input.channels == 0) {
            return util::fail(
                RecorderError(err::InvalidSampleSpec{input.label, input.sample_rate_hz, input.channels}));
        }
        for (const SessionStemDeclaration& accepted : declarations) {
            if (accepted.label == input.label || accepted.stem_id == input.stem_id) {
                return util::fail(RecorderError(err::DuplicateStemLabel{input.label}));
            }
        }
        declarations.push_back({.label = input.label,
                                .session_id = input.session_id,
                                .stem_id = input.stem_id,
                                .session_timeline_origin_ns = input.session_timeline_origin_ns,
                                .sample_rate_hz = input.sample_rate_hz,
                                .channels = input.channels,
                                .captured = input.captured});
    }
    return declarations;
}

// What the stem's edge dropped before the stem could take it, with the causes in words; none when
// it dropped nothing.
std::optional<std::string> dropped_message(const SessionStemDeclaration& declaration,
                                           const runtime::plan::EdgeTelemetrySnapshot& edge) {
    if (edge.frames_dropped_total == 0) return std::nullopt;
    std::string causes;
    std::uint64_t told = 0;
    const auto cause = [&](std::uint64_t frames, std::string_view words) {
        if (frames == 0) return;
        frames = std::min(frames, edge.frames_dropped_total - told);
        told += frames;
        causes += fmt::format("{}{} {}", causes.empty() ? "" : ", ", frames, words);
    };
    cause(edge.queue_full_drops_total, "with its queue full");
    cause(edge.receiver_unavailable_drops_total, "that came after it had ended");
    cause(edge.frames_dropped_total - told, "that could not be queued");
    return fmt::format("stem '{}' dropped {} frames ({})", declaration.label, edge.frames_dropped_total, causes);
}

// The manifest's message for a stem that did not complete; none for a completed stem. A completed
// stem whose edge dropped frames, or that rejected frames as stale, did not write all that reached
// it.
std::optional<std::string> failure_message(const SessionStemDeclaration& declaration,
                                           const SessionStemWorkerOutcome& outcome) {
    if (outcome.completed() && outcome.config) {
        std::optional<std::string> message = dropped_message(declaration, outcome.telemetry);
        const StemWorkerReport* report = outcome.report();
        if (report == nullptr || report->stale_frames == 0) return message;
        std::string stale = fmt::format("stem '{}' rejected {} frames as stale", declaration.label, report->stale_frames);
        return message ? fmt::format("{}; {}", *message, stale) : stale;
    }
    if (outcome.error) return *outcome.error;
    return std::string(outcome.config ? "recorder worker failed without an error"
                                      : "recorder worker ended before establishing lineage");
}

ManifestStem manifest_stem(const SessionStemDeclaration& declaration, const SessionStemWorkerOutcome& outcome,
                           const std::optional<std::string>& message) {
    if (!outcome.config) return ManifestStem::pending(declaration, RecordingState::Incomplete, message);
    const StemWorkerReport* report = outcome.report();
    if (!message) return ManifestStem::from_report(*outcome.config, *report);
    // A stem that failed after it began writing keeps the accounting of what it wrote.
    ManifestStem stem = report != nullptr ? ManifestStem::from_report(*outcome.config, *report)
                                          : ManifestStem::create(*outcome.config, RecordingState::Incomplete);
    stem.finalization_state = RecordingState::Incomplete;
    stem.error = message;
    return stem;
}

// What the session lost on the way to one stem, in the order it was told: frames the stem missed
// (lost while the session ran, dropped by a stop's drain, discarded by a cancel, or unaccounted
// for), which leave it incomplete, and the loss of its source, which leaves the audio before the
// loss a whole stem.
struct StemLosses {
    std::vector<std::string> texts;
    // Those of `texts` that name missed frames, joined by "; ": every cause of what the stem missed.
    std::optional<std::string> missed;
    std::uint64_t discarded_by_cancel = 0;
    std::size_t cancel_texts = 0;
};

StemLosses stem_losses(const SessionStemDeclaration& declaration,
                       std::span<const endpoint::EndpointSourceLoss> lost_sources) {
    StemLosses out;
    for (const endpoint::EndpointSourceLoss& loss : lost_sources) {
        if (loss.stem_id != declaration.stem_id) continue;
        if (loss.frames_missed == 0) {
            out.texts.push_back(fmt::format("stem '{}' lost its source: {}", declaration.label, loss.reason));
            continue;
        }
        if (!loss.missed_text.empty()) {
            out.texts.push_back(fmt::format("stem '{}' {}", declaration.label, loss.missed_text));
        } else if (loss.by_cancel) {
            out.texts.push_back(fmt::format("stem '{}' missed {} frames that the cancel discarded", declaration.label,
                                            loss.frames_missed));
            out.discarded_by_cancel = util::saturating_add(out.discarded_by_cancel, loss.frames_missed);
            ++out.cancel_texts;
        } else {
            out.texts.push_back(fmt::format("stem '{}' missed {} frames that the stop dropped on their way to it",
                                            declaration.label, loss.frames_missed));
        }
        out.missed = out.missed ? fmt::format("{}; {}", *out.missed, out.texts.back()) : out.texts.back();
    }
    return out;
}

// The manifest's errors about one stem: its own failure, the records it left out of the manifest,
// and what was lost on the way to it.
void add_stem_errors(std::vector<std::string>& errors, const SessionStemDeclaration& declaration,
                     const SessionStemWorkerOutcome& outcome, const std::optional<std::string>& failure,
                     const StemLosses& losses) {
    if (failure) errors.push_back(*failure);
    if (const StemWorkerReport* report = outcome.report(); report != nullptr && report->discontinuities_left_out > 0) {
        errors.push_back(fmt::format("stem '{}' left {} discontinuity records out of the manifest",
                                     declaration.label, report->discontinuities_left_out));
    }
    errors.insert(errors.end(), losses.texts.begin(), losses.texts.end());
}

RecordingStemOutcome stem_outcome(SessionStemWorkerOutcome&& outcome, std::optional<std::string> message,
                                  std::uint64_t discarded_by_cancel) {
    RecordingStemOutcome stem{.label = std::move(outcome.label),
                              .discontinuities = {},
                              .error = std::move(message),
                              .written_frames = 0,
                              .stale_frames = 0,
                              .frames_discarded_by_cancel = discarded_by_cancel,
                              .telemetry = outcome.telemetry};
    if (const StemWorkerReport* report = outcome.report(); report != nullptr) {
        stem.discontinuities = report->discontinuities;
        stem.discontinuities_left_out = report->discontinuities_left_out;
        stem.written_frames = report->written_frames;
        stem.stale_frames = report->stale_frames;
    }
    return stem;
}

}  // namespace

std::filesystem::path RecordingOutcome::manifest_path() const { return recording::manifest_path(session_dir); }

SessionMultistemRecording::SessionMultistemRecording(std::string recording_group_id,
                                                     std::filesystem::path session_dir,
                                                     std::vector<std::filesystem::path> created_root_directories,
                                                     std::vector<SessionStemDeclaration> declarations,
                                                     std::vector<SessionStemWorker> workers,
                                                     std::uint64_t session_id) noexcept
    : recording_group_id_(std::move(recording_group_id)),
      session_dir_(std::move(session_dir)),
      created_root_directories_(std::move(created_root_directories)),
      declarations_(std::move(declarations)),
      workers_(std::move(workers)),
      session_id_(session_id) {}

SessionMultistemRecording::~SessionMultistemRecording() {
    // All stops first so the stems finalize side by side; each worker's own destructor joins it.
    for (SessionStemWorker& worker : workers_) worker.request_stop();
}

RecorderResult<SessionMultistemRecording> SessionMultistemRecording::start(
    const std::filesystem::path& recording_root, std::uint64_t session_id, std::string recording_group_id,
    std::vector<SessionRecorderStemInput> inputs, const StemWorkerSeam& seam) {
    std::filesystem::path session_dir = session_directory(recording_root, session_id);
    if (path_exists(session_dir)) return util::fail(RecorderError(err::OutputExists{std::move(session_dir)}));
    auto declarations = declare_stems(session_id, inputs);
    if (!declarations) return util::fail(std::move(declarations.error()));
    auto claim = SessionDirectoryClaim::claim(recording_root, session_id);
    if (!claim) return util::fail(std::move(claim.error()));
    return begin(std::move(*claim), session_id, std::move(recording_group_id), std::move(*declarations),
                 std::move(inputs), seam);
}

RecorderResult<SessionMultistemRecording> SessionMultistemRecording::start(
    SessionDirectoryClaim claim, std::uint64_t session_id, std::string recording_group_id,
    std::vector<SessionRecorderStemInput> inputs, const StemWorkerSeam& seam) {
    auto declarations = declare_stems(session_id, inputs);
    if (!declarations) return util::fail(std::move(declarations.error()));
    return begin(std::move(claim), session_id, std::move(recording_group_id), std::move(*declarations),
                 std::move(inputs), seam);
}

RecorderResult<SessionMultistemRecording> SessionMultistemRecording::begin(
    SessionDirectoryClaim claim, std::uint64_t session_id, std::string recording_group_id,
    std::vector<SessionStemDeclaration> declarations, std::vector<SessionRecorderStemInput> inputs,
    const StemWorkerSeam& seam) {
    // Until the claim is kept, a failing step leaves nothing behind: dropping it removes the directory.
    std::filesystem::path session_dir = claim.session_dir();
    for (std::string_view sub : {stems_directory_name, events_directory_name, metrics_directory_name}) {
        const std::filesystem::path directory = session_dir / sub;
        if (const std::error_code made = make_directory(directory); made) {
            return util::fail(RecorderError::io(made, directory));
        }
    }
    ManifestDocument pending{.session_id = session_id,
                             .recording_group_id = recording_group_id,
                             .state = RecordingState::Recording};
    pending.stems.reserve(declarations.size());
    for (const SessionStemDeclaration& declaration : declarations) {
        pending.stems.push_back(ManifestStem::pending(declaration, RecordingState::Recording, std::nullopt));
    }
    if (auto written = write_manifest(session_dir, pending); !written) return util::fail(std::move(written.error()));

    std::vector<SessionStemWorker> workers;
    workers.reserve(declarations.size());
    for (std::size_t i = 0; i < declarations.size(); ++i) {
        auto worker = SessionStemWorker::spawn(declarations[i], session_dir, std::move(inputs[i].receiver), seam.body);
        if (worker) {
            workers.push_back(std::move(*worker));
            continue;
        }
        // A recording that cannot record every stem leaves nothing behind.
        for (SessionStemWorker& started : workers) started.request_stop();
        for (SessionStemWorker& started : workers) static_cast<void>(std::move(started).join());
        workers.clear();
        if (auto removed = claim.remove(); !removed) return util::fail(std::move(removed.error()));
        return util::fail(std::move(worker.error()));
    }
    std::vector<std::filesystem::path> created_root = claim.keep();
    return SessionMultistemRecording(std::move(recording_group_id), std::move(session_dir), std::move(created_root),
                                     std::move(declarations), std::move(workers), session_id);
}

RecordingOutcome SessionMultistemRecording::finish(std::span<const endpoint::EndpointSourceLoss> lost_sources) && {
    for (SessionStemWorker& worker : workers_) worker.request_stop();
    std::vector<SessionStemWorkerOutcome> outcomes;
    outcomes.reserve(workers_.size());
    for (SessionStemWorker& worker : workers_) outcomes.push_back(std::move(worker).join());
    workers_.clear();

    ManifestDocument manifest{.session_id = session_id_, .recording_group_id = recording_group_id_};
    // Each stem's message names every cause of what it missed: its own failure, then the frames it
    // missed on the way to it.
    std::vector<std::optional<std::string>> messages;
    std::vector<std::uint64_t> discarded_by_cancel(outcomes.size(), 0);
    std::size_t cancel_errors = 0;
    messages.reserve(outcomes.size());
    const std::size_t paired = std::min(declarations_.size(), outcomes.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        messages.push_back(i < paired ? failure_message(declarations_[i], outcomes[i])
                                      : failure_message(SessionStemDeclaration{}, outcomes[i]));
    }
    for (std::size_t i = 0; i < paired; ++i) {
        const StemLosses losses = stem_losses(declarations_[i], lost_sources);
        // A stem that never got a single frame of those that reached its path has its missed frames
        // for its message: that is all it lost.
        if (losses.missed && !outcomes[i].config && outcomes[i].telemetry.frames_delivered_total == 0) {
            messages[i].reset();
        }
        add_stem_errors(manifest.errors, declarations_[i], outcomes[i], messages[i], losses);
        if (!messages[i]) {
            messages[i] = losses.missed;
        } else if (losses.missed) {
            messages[i] = fmt::format("{}; {}", *messages[i], *losses.missed);
        }
        discarded_by_cancel[i] = losses.discarded_by_cancel;
        cancel_errors += losses.cancel_texts;
        manifest.stems.push_back(manifest_stem(declarations_[i], outcomes[i], messages[i]));
    }
    manifest.state = manifest.errors.empty() ? RecordingState::Complete : RecordingState::Incomplete;

    RecordingOutcome result{.session_dir = session_dir_,
                            .state = manifest.state,
                            .errors = manifest.errors,
                            .cancel_errors = cancel_errors,
                            .created_root_directories = created_root_directories_};
    if (auto written = write_finished_files(outcomes, manifest); !written) {
        result.state = RecordingState::Recording;
        result.errors.push_back(written.error().to_string());
    } else if (auto summary = write_summary(session_dir_, SummaryDocument::from_manifest(manifest)); !summary) {
        // The summary follows the manifest and repeats its state, so that at every instant it is
        // either absent or agrees with the manifest. Without it the manifest still holds the
        // recording's final state; the failure is reported beside it.
        result.errors.push_back(summary.error().to_string());
    }
    result.stems.reserve(outcomes.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        result.stems.push_back(stem_outcome(std::move(outcomes[i]), std::move(messages[i]), discarded_by_cancel[i]));
        if (result.stems.back().failed()) ++result.failed_stems;
    }
    result.completed_stems = result.stems.size() - result.failed_stems;
    return result;
}

RecorderResult<void> SessionMultistemRecording::write_finished_files(
    std::span<const SessionStemWorkerOutcome> outcomes, const ManifestDocument& manifest) const {
    // One sync of the stems directory puts every finalized WAV file's entry on disk, before the
    // manifest names them.
    const std::filesystem::path stems_dir = session_dir_ / stems_directory_name;
    if (auto synced = sync_directory(stems_dir); !synced) {
        return util::fail(RecorderError::io(synced.error(), stems_dir));
    }

    std::vector<std::string> labels;
    labels.reserve(declarations_.size());
    for (const SessionStemDeclaration& declaration : declarations_) labels.push_back(declaration.label);
    if (auto merged = merge_discontinuity_files(session_dir_, labels); !merged) return merged;

    std::vector<DestinationRecord> destinations;
    std::vector<PermissionRecord> permissions;
    destinations.reserve(outcomes.size());
    for (const SessionStemWorkerOutcome& outcome : outcomes) {
        destinations.push_back({.label = outcome.label, .edge = outcome.telemetry});
        if (!outcome.config) continue;
        permissions.push_back({.session_id = outcome.config->session_id,
                               .source_id = outcome.config->source_id,
                               .stem_id = outcome.config->stem_id,
                               .permission_epoch = outcome.config->permission_epoch,
                               .scope = PermissionScope::SessionCaptureGrant,
                               .decision = outcome.config->permission_decision});
    }
    if (auto written = write_destinations(session_dir_, destinations); !written) return written;
    if (auto written = write_permissions(session_dir_, permissions); !written) return written;
    // A file that fails before the manifest leaves it "recording", as the outcome then says.
    return write_manifest(session_dir_, manifest);
}

}  // namespace tindervox::recording
