// Paths the build gives a test relative to the test's own executable. The build writes no absolute
// path into a test's sources, so that two checkouts of the same code share compiled objects.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tindervox::testing {

// `relative` (from the running executable's directory) as an absolute path.
inline std::string beside_executable(std::string_view relative) {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / relative).lexically_normal().string();
}

}  // namespace tindervox::testing
