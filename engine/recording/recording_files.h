// Writing the recording directory's files: whole-document replacement through "<name>.json.next",
// JSONL files, the merge of per-stem discontinuity files, and FNV-1a 64 file checksums.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/recording/recorder_error.h"
#include "engine/recording/recording_records.h"

namespace tindervox::recording {

// The plain rename(2) the replace rule uses.
[[nodiscard]] std::error_code rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// File-system calls of the replace rule that tests substitute to make them fail.
struct FileSystemSeam {
    using RenameFunction = std::error_code (*)(const std::filesystem::path& from, const std::filesystem::path& to);
    RenameFunction rename = &rename_path;
};

// "manifest.json" -> "manifest.json.next".
[[nodiscard]] std::filesystem::path replacement_path(const std::filesystem::path& target);

// Writes `document` and one line feed to the replacement file, syncs it, renames it over `target`
// and syncs the directory. A reader sees the previous document or the new one, never a mix; a
// failure stops at its step. A replacement file that could not be written whole is removed; one
// written whole whose rename failed stays in place beside the previous document.
RecorderResult<void> replace_json_document(const std::filesystem::path& target, std::string_view document,
                                           const FileSystemSeam& fs = {});

// Creates or truncates `path` and writes each line followed by a line feed (buffered, flushed, not
// synced).
RecorderResult<void> write_jsonl_file(const std::filesystem::path& path, std::span<const std::string> lines);

RecorderResult<void> write_permissions(const std::filesystem::path& session_dir,
                                       std::span<const PermissionRecord> records);
RecorderResult<void> write_destinations(const std::filesystem::path& session_dir,
                                        std::span<const DestinationRecord> records);

// Appends each listed stem's discontinuity file, unchanged and in the given order, to
// events/discontinuities.jsonl (created or truncated) and deletes it; stems without one are skipped.
RecorderResult<void> merge_discontinuity_files(const std::filesystem::path& session_dir,
                                               std::span<const std::string> labels);

// 16 lower-case hexadecimal digits.
[[nodiscard]] std::string format_checksum(std::uint64_t hash);
// FNV-1a 64 over every byte of the file, read in 8192-byte chunks.
[[nodiscard]] RecorderResult<std::string> checksum_fnv1a64(const std::filesystem::path& path);

}  // namespace tindervox::recording
