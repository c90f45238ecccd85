// The recording's error texts.
#include <gtest/gtest.h>

#include "engine/recording/recorder_error.h"

namespace tindervox::recording {
namespace {

namespace e = recorder_error;

TEST(RecordingError, Texts) {
    struct Case {
        RecorderError error;
        const char* text;
    };
    const Case cases[] = {
        {e::OutputExists{"/r/session-1"}, "recording output already exists: /r/session-1"},
        {e::InvalidStemLabel{"Voice"},
         "invalid stem label 'Voice': a stem label is 1 to 64 characters, each a lower-case letter a-z, a digit 0-9, "
         "'-' or '_'"},
        {e::DuplicateStemLabel{"voice"}, "duplicate stem label 'voice'"},
        {e::SessionMismatch{"voice", 2, 1}, "stem 'voice' belongs to session 2, expected 1"},
        {e::PermissionDenied{"voice"}, "permission denied for stem 'voice'"},
        {e::InvalidSampleSpec{"voice", 0, 2}, "stem 'voice' has invalid sample spec 0 Hz/2 ch"},
        {e::SourceMismatch{"voice", 5, 6}, "stem 'voice' received source 5, expected 6"},
        {e::LineageMismatch{"voice", LineageField::PermissionEpoch, 3, 2},
         "stem 'voice' frame lineage PermissionEpoch is 3, expected 2"},
        {e::FrameSpecMismatch{"voice", 44100, 2, 48000, 1},
         "stem 'voice' frame spec is 44100 Hz/2 ch, expected 48000 Hz/1 ch"},
        {e::ChannelMisaligned{"voice"}, "stem 'voice' has a frame whose samples are not channel-aligned"},
        {e::TimestampNotNormalizable{"voice"}, "stem 'voice' timestamp cannot be normalized"},
        {e::GapTooLong{"voice", 3600000000001}, "stem 'voice' gap 3600000000001 ns exceeds the one-hour proof limit"},
        {e::WorkerPanicked{"voice"}, "recorder worker 'voice' panicked"},
        {e::MissingLineage{"voice"}, "stem 'voice' ended before delivering authoritative lineage: it received no frame"},
        {e::Io{"Permission denied"}, "I/O error: Permission denied"},
        {e::Wav{"disk full"}, "WAV error: disk full"},
        {e::Json{"bad"}, "JSON error: bad"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", RecorderError(e::ChannelMisaligned{"x"})),
              "stem 'x' has a frame whose samples are not channel-aligned");
}

// A stem's failure names the stem: the texts that do not name it themselves are prefixed with it.
TEST(RecordingError, StemTexts) {
    const std::pair<RecorderError, const char*> cases[] = {
        {e::Wav{"File too large"}, "stem 'voice': WAV error: File too large"},
        {RecorderError::io(std::make_error_code(std::errc::no_space_on_device), "/r/x.jsonl"),
         "stem 'voice': I/O error: /r/x.jsonl: No space left on device"},
        {e::Json{"bad"}, "stem 'voice': JSON error: bad"},
        {e::MissingLineage{"voice"}, "stem 'voice' ended before delivering authoritative lineage: it received no frame"},
        {e::WorkerPanicked{"voice"}, "recorder worker 'voice' panicked"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string_for_stem("voice"), text);
}

TEST(RecordingError, LineageFieldNames) {
    const std::pair<LineageField, const char*> names[] = {
        {LineageField::Session, "Session"},   {LineageField::Source, "Source"},
        {LineageField::Stem, "Stem"},         {LineageField::Clock, "Clock"},
        {LineageField::SourceGeneration, "SourceGeneration"}, {LineageField::PermissionEpoch, "PermissionEpoch"},
    };
    for (auto [field, name] : names) EXPECT_EQ(to_string(field), name);
}

}  // namespace
}  // namespace tindervox::recording
