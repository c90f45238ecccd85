// Creating, syncing and, on a rolled-back start, removing a recording's session directory.
#include "engine/recording/session_directory_claim.h"

#include <cerrno>
#include <optional>
#include <utility>

#include <sys/stat.h>

#include "engine/recording/file_io.h"
#include "engine/recording/recording_paths.h"

namespace tindervox::recording {

namespace {

// Creates the directories a recording needs and takes them back when its start does not go
// through. The claim function lists the missing parts of the root, makes them from the outside in,
// makes the session directory and syncs the parents, noting each creation in a claim object as it
// goes. An early return therefore undoes the work through the destructor, which calls remove.
// After keep the object has nothing left to undo, and remove_recording_directories can rebuild
// such a claim from the list that keep returned.
bool names_a_directory(const std::filesystem::path& path) {
    struct stat status {};
    // stat follows symbolic links, so a link that leads to a directory counts as one.
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The root's missing directories, outermost first; the first one that exists ends the walk.
RecorderResult<std::vector<std::filesystem::path>> missing_directories(const std::filesystem::path& root) {
    std::filesystem::path path = root.lexically_normal();
    // A trailing slash survives normalisation as an empty file name. Cutting "/rec/new/" to
    // "/rec/new" keeps the walk from listing the same directory twice.
    if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
    std::vector<std::filesystem::path> missing;
    while (!path.empty()) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0) break;
        // Only ENOENT means that the walk may go on upwards; for other errors it is unknown
        // whether the path exists.
        if (errno != ENOENT) return util::fail(RecorderError::io(last_os_error(), path));
        // Inserting at the front turns the inward-out walk around: for /data/a/b with only /data
        // present, the result is /data/a, then /data/a/b, the order in which mkdir can succeed.
        missing.insert(missing.begin(), path);
        if (!path.has_parent_path() || path.parent_path() == path) break;
        path = path.parent_path();
    }
    return missing;
}

// The directory whose entry list names `path`.
std::filesystem::path containing_directory(const std::filesystem::path& path) {
    std::filesystem::path parent = path.parent_path();
    // A relative path of one part, such as "rec", has an empty parent, while its entry is in the
    // current directory.
    return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

SessionDirectoryClaim::SessionDirectoryClaim(std::filesystem::path session_dir) noexcept
    : session_dir_(std::move(session_dir)) {}

// The source is left with nothing to remove, so its destructor cannot delete directories that this
// claim now answers for.
SessionDirectoryClaim::SessionDirectoryClaim(SessionDirectoryClaim&& other) noexcept
    : session_dir_(std::move(other.session_dir_)),
      created_(std::move(other.created_)),
      held_(std::exchange(other.held_, false)) {
    other.created_.clear();
}

SessionDirectoryClaim& SessionDirectoryClaim::operator=(SessionDirectoryClaim&& other) noexcept {
    if (this != &other) {
        // What this claim held is removed first, or its directories would stay behind with no
        // owner. The self-check above keeps a self-assignment from deleting its own directory.
        static_cast<void>(remove());
        session_dir_ = std::move(other.session_dir_);
        created_ = std::exchange(other.created_, {});
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

SessionDirectoryClaim::~SessionDirectoryClaim() { static_cast<void>(remove()); }

std::vector<std::filesystem::path> SessionDirectoryClaim::keep() noexcept {
    held_ = false;
    return std::exchange(created_, {});
}

void remove_recording_directories(const std::filesystem::path& session_dir,
                                  const std::vector<std::filesystem::path>& created_root) {
    SessionDirectoryClaim claim(session_dir);
    // Posing as the claim that made these directories gives the same removal and order as a
    // rolled-back start.
    claim.held_ = true;
    claim.created_ = created_root;
    static_cast<void>(claim.remove());
}

RecorderResult<SessionDirectoryClaim> SessionDirectoryClaim::claim(const std::filesystem::path& root,
                                                                   std::uint64_t session_id) {
    SessionDirectoryClaim claim(session_directory(root, session_id));
    auto missing = missing_directories(root);
    if (!missing) return util::fail(std::move(missing.error()));
    for (const std::filesystem::path& directory : *missing) {
        const std::error_code made = make_directory(directory);
        // Made by someone else meanwhile: there to use, not ours to remove.
        if (made == std::errc::file_exists && names_a_directory(directory)) continue;
        if (made) return util::fail(RecorderError::io(made, directory));
        // Only directories made by this call are noted, so a rollback leaves those that were
        // already there.
        claim.created_.push_back(directory);
    }
    // Exclusive: of two recordings of one root, only one gets the directory.
    if (const std::error_code made = make_directory(claim.session_dir_); made) {
        if (made == std::errc::file_exists) {
            return util::fail(RecorderError(recorder_error::OutputExists{claim.session_dir_}));
        }
        return util::fail(RecorderError::io(made, claim.session_dir_));
    }
    // Set before the syncs, so that a failed sync removes the session directory too.
    claim.held_ = true;
    // A directory entry is durable only once the directory holding it is synced.
    std::vector<std::filesystem::path> grown{containing_directory(claim.session_dir_)};
    // With /data/a and /data/a/b both new, the list is /data/a/b for the session directory, then
    // /data and /data/a.
    for (const std::filesystem::path& directory : claim.created_) grown.push_back(containing_directory(directory));
    for (const std::filesystem::path& directory : grown) {
        if (auto synced = sync_directory(directory); !synced) {
            return util::fail(RecorderError::io(synced.error(), directory));
        }
    }
    return claim;
}

RecorderResult<void> SessionDirectoryClaim::remove() {
    std::optional<RecorderError> first;
    // Clearing the flag first makes a second call, such as the destructor's, skip the deletion.
    if (std::exchange(held_, false)) {
        std::error_code error;
        std::filesystem::remove_all(session_dir_, error);
        if (error) first.emplace(RecorderError::io(error, session_dir_));
    }
    // Innermost first; one that is no longer empty holds something else now and stays.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
        // rmdir refuses a directory with entries. Once one stays, its parents still contain it, so
        // the walk can end.
        if (::rmdir(it->c_str()) != 0) break;
    }
    created_.clear();
    if (first) return util::fail(std::move(*first));
    return {};
}

}  // namespace tindervox::recording
