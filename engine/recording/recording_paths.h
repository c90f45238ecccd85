// Names and paths inside a recording root and one session's recording directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/recording/recorder_error.h"

namespace tindervox::recording {

inline constexpr std::string_view session_directory_prefix = "session-";
inline constexpr std::string_view pending_marker_prefix = ".session-";
inline constexpr std::string_view pending_marker_suffix = ".pending";
inline constexpr std::string_view stems_directory_name = "stems";
inline constexpr std::string_view events_directory_name = "events";
inline constexpr std::string_view metrics_directory_name = "metrics";
inline constexpr std::string_view wav_extension = ".wav";
inline constexpr std::string_view stem_events_prefix = ".discontinuities-";
inline constexpr std::string_view jsonl_extension = ".jsonl";
inline constexpr std::string_view discontinuities_file_name = "discontinuities.jsonl";
inline constexpr std::string_view permissions_file_name = "permissions.jsonl";
inline constexpr std::string_view destinations_file_name = "destinations.jsonl";
inline constexpr std::string_view manifest_file_name = "manifest.json";
inline constexpr std::string_view summary_file_name = "summary.json";

// A label is 1 to 64 bytes of 'a'-'z', '0'-'9', '-' and '_', so it can name files and threads as
// it stands: no separators, dots or anything a file system or a log would read specially.
[[nodiscard]] bool is_valid_stem_label(std::string_view label) noexcept;
// InvalidStemLabel for a label that is not valid.
[[nodiscard]] RecorderResult<void> check_stem_label(std::string_view label);

// Whether anything (a broken symbolic link included) exists at `path`, as far as its metadata can be
// read.
[[nodiscard]] bool path_exists(const std::filesystem::path& path) noexcept;

// root/session-<id>
[[nodiscard]] std::filesystem::path session_directory(const std::filesystem::path& root, std::uint64_t session_id);
// root/.session-<id>.pending: its presence blocks a start.
[[nodiscard]] std::filesystem::path pending_marker_path(const std::filesystem::path& root, std::uint64_t session_id);

// "stems/<label>.wav", as the manifest names it relative to the session directory.
[[nodiscard]] std::string stem_wav_relative_path(std::string_view label);
[[nodiscard]] std::filesystem::path stem_wav_path(const std::filesystem::path& session_dir, std::string_view label);
// events/.discontinuities-<label>.jsonl: one stem's discontinuity lines until the finish merges them.
[[nodiscard]] std::filesystem::path stem_event_path(const std::filesystem::path& session_dir, std::string_view label);

[[nodiscard]] std::filesystem::path discontinuities_path(const std::filesystem::path& session_dir);
[[nodiscard]] std::filesystem::path permissions_path(const std::filesystem::path& session_dir);
[[nodiscard]] std::filesystem::path destinations_path(const std::filesystem::path& session_dir);
[[nodiscard]] std::filesystem::path manifest_path(const std::filesystem::path& session_dir);
[[nodiscard]] std::filesystem::path summary_path(const std::filesystem::path& session_dir);

}  // namespace tindervox::recording
