// Fixed texts of the recording's errors.
#include "engine/recording/recorder_error.h"

#include "engine/recording/limits.h"

namespace tindervox::recording {

// The result views a string literal, so it stays valid for the life of the program. The switch has
// no default case, which lets a compiler warn when a new enumerator has no name here.
std::string_view to_string(LineageField field) noexcept {
    switch (field) {
        case LineageField::Session: return "Session";
        case LineageField::Source: return "Source";
        case LineageField::Stem: return "Stem";
        case LineageField::Clock: return "Clock";
        case LineageField::SourceGeneration: return "SourceGeneration";
        case LineageField::PermissionEpoch: return "PermissionEpoch";
    }
    // Reached only by a value outside the enumerators, which the enum's byte-sized type can hold
    // through a cast.
    return "Unknown";
}

RecorderError RecorderError::io(std::error_code code, const std::filesystem::path& path) {
    // Path and code are turned into text at once. The error keeps neither, so a caller cannot test
    // the code later.
    return recorder_error::Io{fmt::format("{}: {}", path.string(), code.message())};
}

namespace {
namespace e = recorder_error;

// Channel counts are bytes: format them as numbers, never as characters.
unsigned ch(std::uint8_t channels) { return channels; }

// RecorderError::to_string picks among these overloads by the type the variant holds. A new
// alternative of the variant needs its own overload here, or the visit does not compile.
std::string text(const e::OutputExists& v) {
    return fmt::format("recording output already exists: {}", v.path.string());
}
// After the fixed text, the rule the label broke: the caller chose the label and can fix it.
std::string text(const e::InvalidStemLabel& v) {
    // The length limit is filled in from max_stem_label_bytes, but the allowed characters are
    // spelled out by hand and have to stay in step with is_valid_stem_label.
    return fmt::format("invalid stem label '{}': a stem label is 1 to {} characters, each a lower-case letter a-z, "
                       "a digit 0-9, '-' or '_'",
                       v.label, max_stem_label_bytes);
}
std::string text(const e::DuplicateStemLabel& v) { return fmt::format("duplicate stem label '{}'", v.label); }
std::string text(const e::SessionMismatch& v) {
    return fmt::format("stem '{}' belongs to session {}, expected {}", v.label, v.session_id, v.expected_session_id);
}
std::string text(const e::PermissionDenied& v) { return fmt::format("permission denied for stem '{}'", v.label); }
std::string text(const e::InvalidSampleSpec& v) {
    return fmt::format("stem '{}' has invalid sample spec {} Hz/{} ch", v.label, v.sample_rate_hz, ch(v.channels));
}
std::string text(const e::SourceMismatch& v) {
    return fmt::format("stem '{}' received source {}, expected {}", v.label, v.frame_source_id, v.lineage_source_id);
}
std::string text(const e::LineageMismatch& v) {
    // A Clock field with actual 3 and expected 2 on stem 'mic' reads "stem 'mic' frame lineage
    // Clock is 3, expected 2".
    return fmt::format("stem '{}' frame lineage {} is {}, expected {}", v.label, to_string(v.field), v.actual,
                       v.expected);
}
std::string text(const e::FrameSpecMismatch& v) {
    return fmt::format("stem '{}' frame spec is {} Hz/{} ch, expected {} Hz/{} ch", v.label, v.frame_sample_rate_hz,
                       ch(v.frame_channels), v.expected_sample_rate_hz, ch(v.expected_channels));
}
std::string text(const e::ChannelMisaligned& v) {
    return fmt::format("stem '{}' has a frame whose samples are not channel-aligned", v.label);
}
std::string text(const e::TimestampNotNormalizable& v) {
    return fmt::format("stem '{}' timestamp cannot be normalized", v.label);
}
std::string text(const e::GapTooLong& v) {
    // The limit is plain wording and nothing is compared here, so the text has to change together
    // with the check that raises this error.
    return fmt::format("stem '{}' gap {} ns exceeds the one-hour proof limit", v.label, v.gap_ns);
}
std::string text(const e::WorkerPanicked& v) { return fmt::format("recorder worker '{}' panicked", v.label); }
std::string text(const e::MissingLineage& v) {
    return fmt::format("stem '{}' ended before delivering authoritative lineage: it received no frame", v.label);
}
std::string text(const e::Io& v) { return fmt::format("I/O error: {}", v.message); }
std::string text(const e::Wav& v) { return fmt::format("WAV error: {}", v.message); }
std::string text(const e::Json& v) { return fmt::format("JSON error: {}", v.message); }

}  // namespace

std::string RecorderError::to_string() const {
    return std::visit([](const auto& v) { return text(v); }, value_);
}

std::string RecorderError::to_string_for_stem(std::string_view label) const {
    // These three structs carry only a message. With label 'mic', an Io message "a.wav: No space
    // left on device" becomes "stem 'mic': I/O error: a.wav: No space left on device". Other
    // errors are returned as they are, without using the label, because a stem's errors already
    // carry it and would name it twice.
    if (is<e::Io>() || is<e::Wav>() || is<e::Json>()) return fmt::format("stem '{}': {}", label, to_string());
    return to_string();
}

}  // namespace tindervox::recording
