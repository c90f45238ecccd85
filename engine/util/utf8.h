// UTF-8 helpers: validation, blank checks and trimming by the Unicode White_Space set, and cutting
// text to a byte budget without splitting a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tindervox::util {

// Length of the well-formed UTF-8 sequence at the start of `text` (1 to 4), or 0 when it is not
// well formed (bad lead byte, truncated, overlong, surrogate, or beyond U+10FFFF).
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text) noexcept;

[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// Whether the code point is in the Unicode White_Space property.
[[nodiscard]] bool is_unicode_whitespace(char32_t cp) noexcept;

// Empty or only White_Space characters.
[[nodiscard]] bool is_blank(std::string_view text) noexcept;

// Without leading and trailing White_Space characters.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;

// Whether trimming would change the text.
[[nodiscard]] bool has_surrounding_whitespace(std::string_view text) noexcept;

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
[[nodiscard]] std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) noexcept;

// The text with each ill-formed sequence replaced by U+FFFD (one per maximal subpart, as the
// Unicode standard recommends), for texts that come from elsewhere and must end up in strings of
// hosts that refuse invalid UTF-8.
[[nodiscard]] std::string to_valid_utf8(std::string_view text);

}  // namespace tindervox::util
