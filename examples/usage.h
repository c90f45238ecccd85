// The examples' command line: none takes an argument other than --help (or -h), which prints its
// usage and exits 0. Anything else prints the usage to stderr and exits 2.
#pragma once

#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace tindervox_examples {

// The exit status when the program must not run: after printing `usage` for a lone --help or -h
// (to stdout, 0) or for any other argument (to stderr, 2). None when there is no argument.
inline std::optional<int> usage_exit(int argc, char** argv, std::string_view usage) {
    if (argc <= 1) return std::nullopt;
    const std::string_view argument = argv[1];
    const bool help = argc == 2 && (argument == "--help" || argument == "-h");
    fmt::print(help ? stdout : stderr, "{}", usage);
    return help ? 0 : 2;
}

}  // namespace tindervox_examples
