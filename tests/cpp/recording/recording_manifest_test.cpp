// manifest.json in its pending and final forms and metrics/summary.json, pinned byte for byte.
#include <string>

#include <gtest/gtest.h>

#include "engine/recording/manifest.h"
#include "engine/recording/recording_paths.h"
#include "recording_test_support.h"

namespace tindervox::recording {
namespace {

using test::read_file;
using test::ScratchDirectory;

// Shared by all the tests here. Where it is used as a pending stem, its origin of 5000 is printed
// as session_timeline_origin_ns; where it goes through config_of, the same 5000 is printed as
// source_timeline_origin_ns.
const SessionStemDeclaration voice{.label = "voice",
                                   .session_id = 7,
                                   .stem_id = 1,
                                   .session_timeline_origin_ns = 5000,
                                   .sample_rate_hz = 48000,
                                   .channels = 1};

// Turns a declaration into the config of a stem whose source is known. The declared origin moves
// to the source side and the session origin becomes 0, so the final form of voice prints 5000 and
// 0 where its pending form prints null and 5000. Epoch 4, clock 1 and generation 2 differ from one
// another, so a writer that mixed up those three keys would change the expected text.
RecorderStemConfig config_of(const SessionStemDeclaration& d, std::uint64_t source_id) {
    return {.label = d.label,
            .session_id = d.session_id,
            .source_id = source_id,
            .stem_id = d.stem_id,
            .permission_epoch = 4,
            .source_timeline_origin_ns = d.session_timeline_origin_ns,
            .session_timeline_origin_ns = 0,
            .clock_id = 1,
            .source_generation = 2,
            .sample_rate_hz = d.sample_rate_hz,
            .channels = d.channels};
}

// GoogleTest builds a new fixture object for each test, so a manifest written by one test is not
// seen through the fixture of another.
class RecordingManifest : public ::testing::Test {
protected:
    // The scratch directory itself plays the session directory here; no root or session-numbered
    // directory lies in between.
    [[nodiscard]] const std::filesystem::path& session() const { return dir_.path(); }

private:
    ScratchDirectory dir_;
};

// A stem that has received nothing has null for what its source would supply, but zeros for its
// counters and an empty gap list. The checksum algorithm is named even while the checksum is null.
TEST_F(RecordingManifest, PendingFormAtStart) {
    // The group id comes from the constant, while the expected text spells it out, so a change to
    // the constant fails this test.
    const ManifestDocument manifest{.session_id = 7,
                                    .recording_group_id = std::string(default_recording_group_id),
                                    .state = RecordingState::Recording,
                                    .stems = {ManifestStem::pending(voice, RecordingState::Recording, std::nullopt)}};
    ASSERT_TRUE(write_manifest(session(), manifest));
    // The comparison covers key order, the two-space indent and the newline after the last brace,
    // because the raw string ends on a line of its own.
    EXPECT_EQ(read_file(manifest_path(session())), R"({
  "schema_version": 2,
  "session_id": 7,
  "recording_group_id": "session.multistem.default.v1",
  "state": "recording",
  "stems": [
    {
      "label": "voice",
      "wav_path": "stems/voice.wav",
      "session_id": 7,
      "source_id": null,
      "stem_id": 1,
      "clock_id": null,
      "source_generation": null,
      "permission_epoch": null,
      "source_timeline_origin_ns": null,
      "session_timeline_origin_ns": 5000,
      "sample_rate_hz": 48000,
      "channels": 1,
      "sample_format": "f32_interleaved",
      "finalization_state": "recording",
      "first_timestamp_ns": null,
      "final_timestamp_ns": null,
      "written_frames": 0,
      "silence_filled_samples": 0,
      "stale_frames": 0,
      "gap_ranges": [],
      "wav_bytes": null,
      "checksum_algorithm": "fnv1a64",
      "checksum": null,
      "error": null
    }
  ],
  "errors": []
}
)");
}

// The three stems are built in three ways: from_report for one that finished, create for one with
// known lineage but no report, and pending for one that never learned its source. The nulls in the
// expected text differ accordingly.
TEST_F(RecordingManifest, FinalFormWithCompleteFailedAndLineagelessStems) {
    const SessionStemDeclaration music{.label = "music", .session_id = 7, .stem_id = 2,
                                       .session_timeline_origin_ns = 5000, .sample_rate_hz = 48000, .channels = 2};
    const SessionStemDeclaration room{.label = "room", .session_id = 7, .stem_id = 3,
                                      .session_timeline_origin_ns = 5000, .sample_rate_hz = 16000, .channels = 1};
    // The report is made by hand and this test writes no WAV file, so its size and checksum are
    // values to be carried through to the entry, not measured ones. A first timestamp of 0 must be
    // printed as 0, since null stands for a stem without one. Designated initializers must keep
    // the order in which the fields are declared.
    StemWorkerReport report{.first_timestamp_ns = 0,
                            .final_timestamp_ns = 100'000'000,
                            .discontinuities = {{.stem_id = 1,
                                                 .label = "voice",
                                                 .kind = DiscontinuityKind::SequenceGap,
                                                 .timestamp_start_ns = 80'000'000,
                                                 .timestamp_end_ns = 80'000'000,
                                                 .sequence_start = 3,
                                                 .sequence_end = 4}},
                            .checksum = "0123456789abcdef",
                            .written_frames = 4,
                            .silence_filled_samples = 960,
                            .stale_frames = 1,
                            .wav_bytes = 19268};
    ManifestStem failed = ManifestStem::create(config_of(music, 99), RecordingState::Incomplete);
    // Set before the manifest is built, because the stem is copied into the stems list there and
    // the errors list dereferences this same optional.
    failed.error = "stem 'music' timestamp cannot be normalized";
    const std::string lineageless = "stem 'room' ended before delivering authoritative lineage: it received no frame";
    // State and errors are filled in by hand here; the test checks how they are written, not how a
    // recording arrives at them.
    const ManifestDocument manifest{
        .session_id = 7,
        .recording_group_id = "group.x",
        .state = RecordingState::Incomplete,
        .stems = {ManifestStem::from_report(config_of(voice, 12345), report), failed,
                  ManifestStem::pending(room, RecordingState::Incomplete, lineageless)},
        .errors = {*failed.error, lineageless}};
    ASSERT_TRUE(write_manifest(session(), manifest));
    // Voice reads complete inside an incomplete manifest: the finalization state belongs to the
    // stem, the state at the top to the whole recording. Music keeps its source, clock and epoch
    // next to its error, while room has nulls in their place and still shows its declared origin
    // of 5000.
    EXPECT_EQ(read_file(manifest_path(session())), R"({
  "schema_version": 2,
  "session_id": 7,
  "recording_group_id": "group.x",
  "state": "incomplete",
  "stems": [
    {
      "label": "voice",
      "wav_path": "stems/voice.wav",
      "session_id": 7,
      "source_id": 12345,
      "stem_id": 1,
      "clock_id": 1,
      "source_generation": 2,
      "permission_epoch": 4,
      "source_timeline_origin_ns": 5000,
      "session_timeline_origin_ns": 0,
      "sample_rate_hz": 48000,
      "channels": 1,
      "sample_format": "f32_interleaved",
      "finalization_state": "complete",
      "first_timestamp_ns": 0,
      "final_timestamp_ns": 100000000,
      "written_frames": 4,
      "silence_filled_samples": 960,
      "stale_frames": 1,
      "gap_ranges": [
        {
          "stem_id": 1,
          "label": "voice",
          "kind": "sequence_gap",
          "timestamp_start_ns": 80000000,
          "timestamp_end_ns": 80000000,
          "sequence_start": 3,
          "sequence_end": 4
        }
      ],
      "wav_bytes": 19268,
      "checksum_algorithm": "fnv1a64",
      "checksum": "0123456789abcdef",
      "error": null
    },
    {
      "label": "music",
      "wav_path": "stems/music.wav",
      "session_id": 7,
      "source_id": 99,
      "stem_id": 2,
      "clock_id": 1,
      "source_generation": 2,
      "permission_epoch": 4,
      "source_timeline_origin_ns": 5000,
      "session_timeline_origin_ns": 0,
      "sample_rate_hz": 48000,
      "channels": 2,
      "sample_format": "f32_interleaved",
      "finalization_state": "incomplete",
      "first_timestamp_ns": null,
      "final_timestamp_ns": null,
      "written_frames": 0,
      "silence_filled_samples": 0,
      "stale_frames": 0,
      "gap_ranges": [],
      "wav_bytes": null,
      "checksum_algorithm": "fnv1a64",
      "checksum": null,
      "error": "stem 'music' timestamp cannot be normalized"
    },
    {
      "label": "room",
      "wav_path": "stems/room.wav",
      "session_id": 7,
      "source_id": null,
      "stem_id": 3,
      "clock_id": null,
      "source_generation": null,
      "permission_epoch": null,
      "source_timeline_origin_ns": null,
      "session_timeline_origin_ns": 5000,
      "sample_rate_hz": 16000,
      "channels": 1,
      "sample_format": "f32_interleaved",
      "finalization_state": "incomplete",
      "first_timestamp_ns": null,
      "final_timestamp_ns": null,
      "written_frames": 0,
      "silence_filled_samples": 0,
      "stale_frames": 0,
      "gap_ranges": [],
      "wav_bytes": null,
      "checksum_algorithm": "fnv1a64",
      "checksum": null,
      "error": "stem 'room' ended before delivering authoritative lineage: it received no frame"
    }
  ],
  "errors": [
    "stem 'music' timestamp cannot be normalized",
    "stem 'room' ended before delivering authoritative lineage: it received no frame"
  ]
}
)");

    // create_directories returns true just when it makes something, so this also shows that
    // writing the manifest did not create the metrics directory.
    ASSERT_TRUE(std::filesystem::create_directories(session() / "metrics"));
    // The counts come from the stems' own states: voice is complete, music and room are
    // incomplete, which gives 1 and 2.
    ASSERT_TRUE(write_summary(session(), SummaryDocument::from_manifest(manifest)));
    EXPECT_EQ(read_file(summary_path(session())), R"({
  "session_id": 7,
  "state": "incomplete",
  "completed_stems": 1,
  "failed_stems": 2
}
)");
}

TEST_F(RecordingManifest, SummaryOfACleanRecording) {
    ManifestDocument manifest{.session_id = 3, .state = RecordingState::Complete};
    for (int i = 0; i < 2; ++i) {
        // An empty report without an error still counts as complete. Both entries carry the same
        // label and id, and the expected count is 2, so entries are counted and not distinct
        // stems.
        manifest.stems.push_back(ManifestStem::from_report(config_of(voice, 1), StemWorkerReport{}));
    }
    const SummaryDocument summary = SummaryDocument::from_manifest(manifest);
    EXPECT_EQ(compact_json(to_json(summary)).value(),
              R"({"session_id":3,"state":"complete","completed_stems":2,"failed_stems":0})");
}

// Stands in for the rename step: it touches neither path and reports a full disk, so whatever was
// written under the temporary name stays there.
std::error_code rename_without_space(const std::filesystem::path&, const std::filesystem::path&) {
    return std::make_error_code(std::errc::no_space_on_device);
}

TEST_F(RecordingManifest, FailedReplacementKeepsThePendingManifest) {
    const ManifestDocument pending{.session_id = 7, .recording_group_id = "g", .state = RecordingState::Recording};
    ASSERT_TRUE(write_manifest(session(), pending));
    // Kept as raw bytes, so that the later comparison notices any rewrite of the file, even one
    // with equivalent JSON.
    const std::string before = read_file(manifest_path(session()));

    ManifestDocument complete = pending;
    complete.state = RecordingState::Complete;
    // Just the rename is replaced, so the new document is really written to manifest.json.next
    // before the failure.
    auto written = write_manifest(session(), complete, FileSystemSeam{.rename = &rename_without_space});
    ASSERT_FALSE(written);
    // The error names the manifest that was to be replaced, not the temporary file beside it.
    EXPECT_EQ(written.error().to_string(),
              fmt::format("I/O error: {}: No space left on device", manifest_path(session()).string()));
    EXPECT_EQ(read_file(manifest_path(session())), before);
    // Finding the new state in the leftover file shows that the write got as far as the rename; a
    // failure before that would also have kept the old manifest, but for another reason.
    EXPECT_NE(read_file(session() / "manifest.json.next").find("\"state\": \"complete\""), std::string::npos);
}

}  // namespace
}  // namespace tindervox::recording
