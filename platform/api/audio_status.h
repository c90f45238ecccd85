// Status codes of the audio hardware interface: signed 32-bit values, 0 for success, the others
// four-character codes, so that callers can compare and print them the way the platform reports them.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace tindervox::platform {

// Packs four characters big-endian, the first character in the high byte.
[[nodiscard]] constexpr std::uint32_t four_char_code(const char (&code)[5]) noexcept {
    return (std::uint32_t{static_cast<unsigned char>(code[0])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(code[1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(code[2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(code[3])};
}

using AudioStatus = std::int32_t;

namespace audio_status {
inline constexpr AudioStatus ok = 0;
inline constexpr AudioStatus unsupported_operation = static_cast<AudioStatus>(four_char_code("unop"));
inline constexpr AudioStatus bad_object = static_cast<AudioStatus>(four_char_code("!obj"));
inline constexpr AudioStatus unspecified = static_cast<AudioStatus>(four_char_code("what"));
inline constexpr AudioStatus illegal_operation = static_cast<AudioStatus>(four_char_code("nope"));
inline constexpr AudioStatus permissions = static_cast<AudioStatus>(four_char_code("!hog"));
inline constexpr AudioStatus unknown_property = static_cast<AudioStatus>(four_char_code("who?"));
inline constexpr AudioStatus bad_property_size = static_cast<AudioStatus>(four_char_code("!siz"));
}  // namespace audio_status

// `'!obj'` when all four bytes are printable ASCII, otherwise the decimal value.
[[nodiscard]] inline std::string audio_status_text(AudioStatus status) {
    const auto bits = static_cast<std::uint32_t>(status);
    char chars[4];
    for (int i = 0; i < 4; ++i) {
        chars[i] = static_cast<char>((bits >> (24 - 8 * i)) & 0xffu);
        if (chars[i] < 0x20 || chars[i] > 0x7e) return fmt::format("{}", status);
    }
    return fmt::format("'{}{}{}{}'", chars[0], chars[1], chars[2], chars[3]);
}

}  // namespace tindervox::platform
