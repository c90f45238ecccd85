// The recording's error values: one small struct per failure, each rendering a fixed text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/util/result.h"

namespace tindervox::recording {

// Which part of a frame's lineage disagreed with the stem's fixed lineage.
enum class LineageField : std::uint8_t { Session, Source, Stem, Clock, SourceGeneration, PermissionEpoch };

[[nodiscard]] std::string_view to_string(LineageField field) noexcept;

namespace recorder_error {
struct OutputExists { std::filesystem::path path; };
struct InvalidStemLabel { std::string label; };
struct DuplicateStemLabel { std::string label; };
struct SessionMismatch { std::string label; std::uint64_t session_id; std::uint64_t expected_session_id; };
struct PermissionDenied { std::string label; };
struct InvalidSampleSpec { std::string label; std::uint32_t sample_rate_hz; std::uint8_t channels; };
struct SourceMismatch { std::string label; std::uint64_t frame_source_id; std::uint64_t lineage_source_id; };
struct LineageMismatch {
    std::string label;
    LineageField field;
    std::uint64_t actual;
    std::uint64_t expected;
};
struct FrameSpecMismatch {
    std::string label;
    std::uint32_t frame_sample_rate_hz;
    std::uint8_t frame_channels;
    std::uint32_t expected_sample_rate_hz;
    std::uint8_t expected_channels;
};
struct ChannelMisaligned { std::string label; };
struct TimestampNotNormalizable { std::string label; };
struct GapTooLong { std::string label; std::uint64_t gap_ns; };
struct WorkerPanicked { std::string label; };
struct MissingLineage { std::string label; };
struct Io { std::string message; };
struct Wav { std::string message; };
struct Json { std::string message; };
}  // namespace recorder_error

class RecorderError {
public:
    using Variant = std::variant<
        recorder_error::OutputExists, recorder_error::InvalidStemLabel, recorder_error::DuplicateStemLabel,
        recorder_error::SessionMismatch, recorder_error::PermissionDenied, recorder_error::InvalidSampleSpec,
        recorder_error::SourceMismatch, recorder_error::LineageMismatch, recorder_error::FrameSpecMismatch,
        recorder_error::ChannelMisaligned, recorder_error::TimestampNotNormalizable, recorder_error::GapTooLong,
        recorder_error::WorkerPanicked, recorder_error::MissingLineage,
        recorder_error::Io, recorder_error::Wav, recorder_error::Json>;

    // Implicit so that a failing step can `return recorder_error::Io{...};`.
    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    RecorderError(T&& value) : value_(std::forward<T>(value)) {}

    // The I/O variant: the path the failed operation concerned, then the operating system's text
    // for `code` ("<path>: <text>"). Every I/O error names its path.
    [[nodiscard]] static RecorderError io(std::error_code code, const std::filesystem::path& path);

    [[nodiscard]] const Variant& value() const noexcept { return value_; }
    template <class T>
    [[nodiscard]] bool is() const noexcept { return std::holds_alternative<T>(value_); }

    [[nodiscard]] std::string to_string() const;
    // The text of a stem's failure, naming the stem: the I/O, WAV and JSON texts do not name it
    // themselves, so they follow "stem '<label>': ".
    [[nodiscard]] std::string to_string_for_stem(std::string_view label) const;

private:
    Variant value_;
};

template <class T>
using RecorderResult = util::Result<T, RecorderError>;

}  // namespace tindervox::recording

template <>
struct fmt::formatter<tindervox::recording::RecorderError>
    : tindervox::util::DisplayFormatter<tindervox::recording::RecorderError> {};
