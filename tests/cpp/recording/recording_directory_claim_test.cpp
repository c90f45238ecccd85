// Taking a session's recording directory at start: the root with its missing parents, the
// exclusive session directory, errors that name their path, and removal of what was made.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/recording/recording_paths.h"
#include "engine/recording/session_directory_claim.h"
#include "recording_test_support.h"

namespace tindervox::recording {
namespace {

using test::ScratchDirectory;

constexpr std::uint64_t claimed_session = 4;

TEST(SessionDirectoryClaimTest, DroppedUnkeptItRemovesOnlyWhatItCreated) {
    struct Case {
        const char* name;
        std::filesystem::path existing;  // relative to the scratch directory; empty for none
        std::filesystem::path root;
    };
    const std::vector<Case> cases = {
        {"root and two parents made", "", "a/b/root"},
        {"root made in an existing parent", "a", "a/root"},
        {"existing root", "a/root", "a/root"},
        {"root with a trailing separator", "", "a/root/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir;
        if (!c.existing.empty()) std::filesystem::create_directories(dir.path() / c.existing);
        const std::filesystem::path root = dir.path() / c.root;
        {
            auto claim = SessionDirectoryClaim::claim(root, claimed_session);
            ASSERT_TRUE(claim.has_value()) << claim.error().to_string();
            EXPECT_EQ(claim->session_dir(), session_directory(root, claimed_session));
            EXPECT_TRUE(std::filesystem::is_directory(claim->session_dir()));
            test::write_file(claim->session_dir() / "partial", "written before the start failed");
        }
        EXPECT_FALSE(std::filesystem::exists(session_directory(root, claimed_session)));
        if (c.existing.empty()) {
            EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
        } else {
            // What was there before stays, and nothing below it.
            EXPECT_TRUE(std::filesystem::is_directory(dir.path() / c.existing));
            EXPECT_TRUE(std::filesystem::is_empty(dir.path() / c.existing));
        }
    }
}

// A kept claim leaves the directory, and names the root directories it made, so that a start given
// up on later can still take back all of it; a root directory that holds something else stays.
TEST(SessionDirectoryClaimTest, AKeptClaimLeavesTheDirectoryAndNamesTheRootItMade) {
    ScratchDirectory dir;
    const std::filesystem::path root = dir.path() / "made" / "root";
    std::vector<std::filesystem::path> created;
    {
        auto claim = SessionDirectoryClaim::claim(root, claimed_session);
        ASSERT_TRUE(claim.has_value());
        created = claim->keep();
    }
    EXPECT_TRUE(std::filesystem::is_directory(session_directory(root, claimed_session)));
    EXPECT_EQ(created, (std::vector<std::filesystem::path>{dir.path() / "made", root}));

    test::write_file(dir.path() / "made" / "other", "not the recording's");
    remove_recording_directories(session_directory(root, claimed_session), created);
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "made" / "other"));
}

TEST(SessionDirectoryClaimTest, RemovingAKeptRecordingTakesBackTheRootItMade) {
    ScratchDirectory dir;
    const std::filesystem::path root = dir.path() / "made" / "root";
    auto claim = SessionDirectoryClaim::claim(root, claimed_session);
    ASSERT_TRUE(claim.has_value());
    const std::vector<std::filesystem::path> created = claim->keep();
    test::write_file(claim->session_dir() / "manifest.json", "{}");
    remove_recording_directories(claim->session_dir(), created);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Two recordings of one root with one session id (as two processes have: their ids both count
// from 1): the second is refused while the first holds the directory.
TEST(SessionDirectoryClaimTest, ASecondClaimOfTheSessionDirectoryIsRefused) {
    ScratchDirectory dir;
    const std::filesystem::path root = dir.path() / "root";
    auto first = SessionDirectoryClaim::claim(root, claimed_session);
    ASSERT_TRUE(first.has_value());
    auto second = SessionDirectoryClaim::claim(root, claimed_session);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().to_string(),
              "recording output already exists: " + session_directory(root, claimed_session).string());
    // The refused claim took nothing away from the first.
    EXPECT_TRUE(std::filesystem::is_directory(first->session_dir()));
}

TEST(SessionDirectoryClaimTest, FailuresNameThePathTheyConcern) {
    ScratchDirectory dir;
    const std::filesystem::path file = dir.path() / "file";
    test::write_file(file, "x");
    struct Case {
        const char* name;
        std::filesystem::path root;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"root is a file", file, "I/O error: " + session_directory(file, claimed_session).string() + ": Not a directory"},
        {"root below a file", file / "root", "I/O error: " + (file / "root").string() + ": Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto claim = SessionDirectoryClaim::claim(c.root, claimed_session);
        ASSERT_FALSE(claim.has_value());
        EXPECT_EQ(claim.error().to_string(), c.expected);
    }
    EXPECT_EQ(test::read_file(file), "x");
}

}  // namespace
}  // namespace tindervox::recording
