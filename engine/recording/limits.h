// Bounds of the recording: buffer sizes, label length, how much silence one gap may fill, how many
// discontinuity records one stem may keep.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tindervox::recording {

// Every file is written in pieces of this size, each ending on a multiple of it in the file.
inline constexpr std::size_t file_buffer_bytes = 8192;

// A checksum reads its file back in pieces of this size: at a stop every stem's WAV is read whole
// while the stop waits, and each read is a system call.
inline constexpr std::size_t checksum_read_bytes = 65536;

// A stem label becomes a file name and a thread name; this keeps both short.
inline constexpr std::size_t max_stem_label_bytes = 64;

// A longer timestamp gap fails the stem instead of being filled with silence.
inline constexpr std::uint64_t max_silence_gap_ns = 3'600'000'000'000;

// Keeps the manifest bounded: a stem lists at most this many records; the ones after are counted.
inline constexpr std::size_t max_stem_discontinuities = 1024;

}  // namespace tindervox::recording
