// UTF-8 helpers.
#include "engine/util/utf8.h"

#include <optional>

namespace tindervox::util {
namespace {

// Reads UTF-8 one character at a time from the front of a view. The length, validity, trimming and
// repair functions rest on decode(), which either yields a code point with its byte count or
// refuses; truncation looks at byte patterns alone and does not validate. Repair calls
// maximal_subpart() after decode() has refused, to learn how many bytes one replacement covers.
// Trimming and truncation return views into the caller's bytes, while repair builds a new string.
struct Decoded {
    char32_t cp;
    std::size_t len;
};

std::optional<Decoded> decode(std::string_view s) noexcept {
    if (s.empty()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return Decoded{b0, 1};
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        // min is the smallest code point that needs this many bytes. C0 AF yields 0x2F, which is
        // below 0x80 and so is refused as overlong after the loop.
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (s.size() < len) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return Decoded{cp, len};
}

// How many bytes at the start of `s` form a prefix of some well-formed sequence (Unicode's
// "maximal subpart"); at least 1, so that a stray byte is replaced on its own.
std::size_t maximal_subpart(std::string_view s) noexcept {
    // Needs a non-empty view, which the loop in to_valid_utf8() guarantees.
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        // E0 80 stops after one byte, since a second byte below A0 would be overlong; ED above 9F
        // would start a surrogate.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t taken = 1;
    while (taken < len && taken < s.size()) {
        const auto b = static_cast<unsigned char>(s[taken]);
        if (b < lo || b > hi) break;
        lo = 0x80, hi = 0xBF;  // only the second byte has narrower bounds
        ++taken;
    }
    // F0 9F 98 followed by a letter gives 3, so the cut-off character becomes one replacement.
    return taken;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text) noexcept {
    const auto d = decode(text);
    return d ? d->len : 0;
}

bool is_valid_utf8(std::string_view text) noexcept {
    while (!text.empty()) {
        const auto d = decode(text);
        if (!d) return false;
        text.remove_prefix(d->len);
    }
    return true;
}

bool is_unicode_whitespace(char32_t cp) noexcept {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim(std::string_view text) noexcept {
    while (!text.empty()) {
        const auto d = decode(text);
        if (!d || !is_unicode_whitespace(d->cp)) break;
        text.remove_prefix(d->len);
    }
    while (!text.empty()) {
        // Step back to the start of the last character.
        std::size_t start = text.size() - 1;
        // The limit of four bytes, the longest sequence, keeps a long run of stray continuation
        // bytes from being walked in full.
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               text.size() - start < 4) {
            --start;
        }
        const auto d = decode(text.substr(start));
        // The length must match exactly: in 20 80 the space decodes as one byte of two, so the
        // stray 80 stays and trimming ends.
        if (!d || d->len != text.size() - start || !is_unicode_whitespace(d->cp)) break;
        text.remove_suffix(d->len);
    }
    return text;
}

bool is_blank(std::string_view text) noexcept { return trim(text).empty(); }

bool has_surrounding_whitespace(std::string_view text) noexcept {
    return trim(text).size() != text.size();
}

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) noexcept {
    if (text.size() <= max_bytes) return text;
    // text[end] is in range because the text is longer than max_bytes. C3 A9 cut to 1 byte backs
    // off to an empty view.
    std::size_t end = max_bytes;
    // Back off continuation bytes so the cut never lands inside a character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string to_valid_utf8(std::string_view text) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        if (const auto d = decode(text)) {
            out.append(text.substr(0, d->len));
            text.remove_prefix(d->len);
        } else {
            out.append(replacement);
            // At least one byte goes each time, so the loop ends on any input.
            text.remove_prefix(maximal_subpart(text));
        }
    }
    return out;
}

}  // namespace tindervox::util
