// The session directory a recording takes for itself when its session starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "engine/recording/recorder_error.h"

namespace tindervox::recording {

// Holds root/session-<id> from the session's start on, together with the part of the recording root
// that the start had to create. Until `keep`, dropping the claim removes all of that again, so a
// start that is rolled back leaves the root as it found it. Move-only.
class SessionDirectoryClaim {
public:
    // Creates the root with its missing parents, then the session directory with an exclusive mkdir,
    // and syncs every directory that gained an entry. A session directory that is already there
    // (another recording's, possibly of another process) is OutputExists; any other failure is an
    // I/O error naming the path it concerns. A failure removes what was created before it.
    [[nodiscard]] static RecorderResult<SessionDirectoryClaim> claim(const std::filesystem::path& root,
                                                                    std::uint64_t session_id);

    SessionDirectoryClaim(SessionDirectoryClaim&& other) noexcept;
    SessionDirectoryClaim& operator=(SessionDirectoryClaim&& other) noexcept;
    SessionDirectoryClaim(const SessionDirectoryClaim&) = delete;
    SessionDirectoryClaim& operator=(const SessionDirectoryClaim&) = delete;
    ~SessionDirectoryClaim();

    [[nodiscard]] const std::filesystem::path& session_dir() const noexcept { return session_dir_; }

    // The recording owns the directory from now on: dropping the claim leaves it in place. Returns
    // the directories of the root the claim created, outermost first, for whoever may have to take
    // the recording back whole (`remove_recording_directories`).
    std::vector<std::filesystem::path> keep() noexcept;
    // Removes the session directory with everything in it, then each root directory the claim
    // created that is still empty. Reports the first failure; the claim holds nothing afterwards.
    RecorderResult<void> remove();

private:
    explicit SessionDirectoryClaim(std::filesystem::path session_dir) noexcept;
    friend void remove_recording_directories(const std::filesystem::path& session_dir,
                                             const std::vector<std::filesystem::path>& created_root);

    std::filesystem::path session_dir_;
    // Directories of the root that the claim created, outermost first.
    std::vector<std::filesystem::path> created_;
    // Whether the session directory is the claim's to remove.
    bool held_ = false;
};

// Removes a session directory with everything in it, then each of `created_root` (outermost first,
// as `keep` gave them) that is empty again, innermost first. Best effort: for a start that failed or
// was given up on after its recording had begun.
void remove_recording_directories(const std::filesystem::path& session_dir,
                                  const std::vector<std::filesystem::path>& created_root);

}  // namespace tindervox::recording
