// Path building for the recording directory.
#include "engine/recording/recording_paths.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/recording/limits.h"

namespace tindervox::recording {

// "mic-1" passes; "", "Mic" and "a/b" do not. Refusing '/' and '.' keeps a label a single path
// component, which the path builders below rely on, as they do not check it. Allowed characters
// take one byte each, so the byte limit is also a character limit.
bool is_valid_stem_label(std::string_view label) noexcept {
    if (label.empty() || label.size() > max_stem_label_bytes) return false;
    return std::ranges::all_of(label, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// The error copies the label, so it may outlive the text the view points to.
RecorderResult<void> check_stem_label(std::string_view label) {
    if (!is_valid_stem_label(label)) {
        return util::fail(RecorderError(recorder_error::InvalidStemLabel{std::string(label)}));
    }
    return {};
}

bool path_exists(const std::filesystem::path& path) noexcept {
    std::error_code error;
    // The status is that of the link itself, so a symbolic link counts as existing even when its
    // target is gone.
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

std::filesystem::path session_directory(const std::filesystem::path& root, std::uint64_t session_id) {
    // The id is written in decimal without padding, so directories sorted by name are not in
    // numeric order.
    return root / fmt::format("{}{}", session_directory_prefix, session_id);
}

std::filesystem::path pending_marker_path(const std::filesystem::path& root, std::uint64_t session_id) {
    // The marker lies in the root, beside the session directory, and so does not depend on that
    // directory existing.
    return root / fmt::format("{}{}{}", pending_marker_prefix, session_id, pending_marker_suffix);
}

std::string stem_wav_relative_path(std::string_view label) {
    // Relative to the session directory, and has to name the same file as stem_wav_path.
    return fmt::format("{}/{}{}", stems_directory_name, label, wav_extension);
}

std::filesystem::path stem_wav_path(const std::filesystem::path& session_dir, std::string_view label) {
    return session_dir / stems_directory_name / fmt::format("{}{}", label, wav_extension);
}

std::filesystem::path stem_event_path(const std::filesystem::path& session_dir, std::string_view label) {
    // merge_discontinuity_files reads and then deletes the file at this path, so whatever writes a
    // stem's events has to use the same path.
    return session_dir / events_directory_name / fmt::format("{}{}{}", stem_events_prefix, label, jsonl_extension);
}

std::filesystem::path discontinuities_path(const std::filesystem::path& session_dir) {
    return session_dir / events_directory_name / discontinuities_file_name;
}

std::filesystem::path permissions_path(const std::filesystem::path& session_dir) {
    return session_dir / events_directory_name / permissions_file_name;
}

std::filesystem::path destinations_path(const std::filesystem::path& session_dir) {
    return session_dir / metrics_directory_name / destinations_file_name;
}

std::filesystem::path manifest_path(const std::filesystem::path& session_dir) {
    return session_dir / manifest_file_name;
}

std::filesystem::path summary_path(const std::filesystem::path& session_dir) {
    return session_dir / metrics_directory_name / summary_file_name;
}

}  // namespace tindervox::recording
