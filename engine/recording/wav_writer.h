// Writer of the recording's stems: RIFF/WAVE, extensible format, 32-bit float little-endian samples,
// with a fixed 68-byte header whose two size fields are patched while the stem grows (at least once
// per second of audio) and when the file is finalized or dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include <fmt/format.h>

#include "engine/recording/file_io.h"
#include "engine/util/result.h"

namespace tindervox::recording {

inline constexpr std::size_t wav_header_bytes = 68;

// Both size fields are 32-bit and the RIFF size counts the 60 header bytes after it, so this is the
// most sample data one file can describe.
inline constexpr std::uint64_t wav_max_data_bytes = 0xFFFF'FFFFull - (wav_header_bytes - 8);

// Samples are 32-bit floats.
inline constexpr std::uint64_t wav_bytes_per_sample = 4;

struct WavFormat {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate_hz = 0;
};

// The bytes of one sample frame (one sample of every channel).
[[nodiscard]] constexpr std::uint64_t block_align(WavFormat format) noexcept {
    return std::uint64_t{format.channels} * wav_bytes_per_sample;
}

struct WavError {
    std::string message;
    [[nodiscard]] const std::string& to_string() const noexcept { return message; }
};

// The header of a file holding `data_bytes` bytes of samples. The format must be writable
// (`check_wav_format`).
[[nodiscard]] std::array<std::byte, wav_header_bytes> wav_header(WavFormat format, std::uint32_t data_bytes);

// Refuses formats whose header fields would not fit their widths.
[[nodiscard]] util::Result<void, WavError> check_wav_format(WavFormat format);

class WavWriter {
public:
    // Writes the header of an empty stem to `<path>.next` (replacing a stale one) and renames that
    // over `path`, so that a file at `path` always holds a whole header; when the header cannot be
    // written or renamed, the temporary is removed and `path` is left as it was.
    // `data_limit_bytes` lowers the format's own limit (never raises it); a write that would pass
    // it fails before writing.
    [[nodiscard]] static util::Result<WavWriter, WavError> create(const std::filesystem::path& path, WavFormat format,
                                                                  std::uint64_t data_limit_bytes = wav_max_data_bytes);

    WavWriter(WavWriter&&) noexcept = default;
    WavWriter& operator=(WavWriter&& other) noexcept;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    // An unfinished writer still leaves a valid file: the sizes of what reached the disk are written.
    ~WavWriter();

    // Appends interleaved samples; their count must be a whole number of sample frames. Whenever a
    // second of audio or more has been written since the header sizes were last brought up to
    // date, what is buffered goes to the file and they are brought up to date with it, whatever the
    // rate, so a process killed while recording leaves a file whose header covers all but its last
    // second.
    util::Result<void, WavError> write_samples(std::span<const float> samples);
    // Appends `samples` zero samples (a whole number of sample frames) in buffer-sized pieces.
    util::Result<void, WavError> write_silence(std::uint64_t samples);
    // Flushes, writes the sizes and starts writing the contents back to the device: from here on
    // they are final and may be read back while they go to disk; finalize waits for them. Later
    // writes fail.
    util::Result<void, WavError> seal();
    // Seals the file unless it is sealed, and puts its contents on disk. Its directory entry is
    // left to the owner of the directory, which syncs it once for all the files it holds.
    util::Result<void, WavError> finalize() &&;

    // Ends an unfinished writer as its destructor would: flushes what it can, writes the sizes of
    // what reached the file (at most `keep_data_bytes` of it, the rest cut off) and closes it. Best
    // effort; nothing is synced. When the header cannot be rewritten, it keeps the sizes it took
    // last (`declared_data_bytes`) and the file is cut to them where the disk allows.
    void abandon(std::uint64_t keep_data_bytes = wav_max_data_bytes) noexcept;
    // Flushes what it can, for a writer about to be abandoned; returns the sample data bytes of
    // whole sample frames that reached the file.
    std::uint64_t flush_for_abandon() noexcept;

    [[nodiscard]] std::uint64_t data_bytes() const noexcept { return data_bytes_; }
    // The sample data size the header on disk declares: what a reader of the file gets.
    [[nodiscard]] std::uint64_t declared_data_bytes() const noexcept { return declared_data_bytes_; }
    // How many times the header took new sizes; it does at least once per second of audio written.
    [[nodiscard]] std::uint64_t header_updates() const noexcept { return header_updates_; }
    [[nodiscard]] std::uint64_t data_limit_bytes() const noexcept { return data_limit_bytes_; }
    [[nodiscard]] WavFormat format() const noexcept { return format_; }

private:
    WavWriter(std::filesystem::path path, WavFormat format, std::uint64_t data_limit_bytes, BufferedFile file);
    util::Result<void, WavError> reserve(std::uint64_t samples);
    util::Result<void, WavError> fail_with(std::error_code error);
    // Writes the header sizes for the whole sample frames that reached the file (at most
    // `keep_data_bytes` of them), cutting off the rest, such as a partial trailing frame left by a
    // failed write.
    IoResult write_sizes(std::uint64_t keep_data_bytes = wav_max_data_bytes);
    // Once a second of audio has been written since the sizes were last written: flushes, and writes
    // the sizes of the whole sample frames that reached the file; nothing is cut off, nothing synced.
    util::Result<void, WavError> keep_sizes_current();
    IoResult write_header_sizes(std::uint64_t data_bytes);
    [[nodiscard]] std::uint64_t whole_frames_on_disk() const noexcept;

    std::filesystem::path path_;
    WavFormat format_;
    std::uint64_t data_limit_bytes_ = 0;
    std::uint64_t data_bytes_ = 0;
    // File bytes when the header sizes were last written (everything written was in the file then),
    // and how many more make a second of audio.
    std::uint64_t sized_at_bytes_ = wav_header_bytes;
    std::uint64_t declared_data_bytes_ = 0;
    std::uint64_t header_updates_ = 0;
    std::uint64_t bytes_per_second_ = 0;
    BufferedFile file_;
    bool sealed_ = false;
    bool finalized_ = false;
};

}  // namespace tindervox::recording

template <>
struct fmt::formatter<tindervox::recording::WavError> : tindervox::util::DisplayFormatter<tindervox::recording::WavError> {};
