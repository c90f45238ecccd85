// The Opus fmtp rewrite of the SDP offer.
#include "engine/relay/rtc/sdp_opus.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tindervox_relay::rtc {
namespace {

constexpr bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Returns a part of the same text, not a copy. The emptiness tests come first since front and back
// need at least one character; a text of spaces only ends up empty.
std::string_view trim(std::string_view text) noexcept {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// The lines of `sdp`, each with its own ending ('\n' kept; the last may have none).
std::vector<std::string_view> lines_of(std::string_view sdp) {
    // The pieces put together are exactly `sdp` again. munge_opus_params relies on this to copy
    // the lines it does not touch byte for byte.
    std::vector<std::string_view> lines;
    while (!sdp.empty()) {
        const auto end = sdp.find('\n');
        const auto length = end == std::string_view::npos ? sdp.size() : end + 1;
        lines.push_back(sdp.substr(0, length));
        sdp.remove_prefix(length);
    }
    return lines;
}

std::string_view ending_of(std::string_view line) noexcept {
    // "\r\n" has to be tested before '\n', which would match it as well and lose the '\r'.
    if (line.ends_with("\r\n")) return "\r\n";
    if (line.ends_with('\n')) return "\n";
    return "";
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) noexcept {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(text[i]) != lower(prefix[i])) return false;
    }
    return true;
}

// Gives the payload type of the first Opus rtpmap as text, a view into the offer: "a=rtpmap:111
// opus/48000/2" gives "111". The slash in "opus/" keeps longer codec names that merely begin with
// "opus" from matching.
std::optional<std::string_view> opus_payload_type(const std::vector<std::string_view>& lines) {
    constexpr std::string_view rtpmap = "a=rtpmap:";
    for (const auto raw : lines) {
        const auto line = trim(raw);
        if (!line.starts_with(rtpmap)) continue;
        const auto rest = line.substr(rtpmap.size());
        const auto space = rest.find(' ');
        if (space == std::string_view::npos) continue;
        if (starts_with_ignoring_case(rest.substr(space + 1), "opus/")) return rest.substr(0, space);
    }
    return std::nullopt;
}

using Parameter = std::pair<std::string, std::string>;

// An empty value is written as the bare key, so a parameter read without '=' goes out as it came
// in.
std::string join(const std::vector<Parameter>& parameters) {
    std::string out;
    for (const auto& [key, value] : parameters) {
        if (!out.empty()) out += ';';
        out += key;
        if (!value.empty()) {
            out += '=';
            out += value;
        }
    }
    return out;
}

}  // namespace

std::string munge_opus_params(std::string_view sdp, bool stereo, std::uint32_t max_average_bitrate) {
    const auto lines = lines_of(sdp);
    const auto pt = opus_payload_type(lines);
    if (!pt) return std::string(sdp);

    const std::string s = stereo ? "1" : "0";
    // The order matters: keys missing from an existing line are appended in it, and an inserted
    // line uses it as a whole.
    const std::array<Parameter, 5> ours{{{"minptime", "10"},
                                         {"useinbandfec", "0"},
                                         {"sprop-stereo", s},
                                         {"stereo", s},
                                         {"maxaveragebitrate", std::to_string(max_average_bitrate)}}};
    // The space at the end keeps payload type 11 from matching the lines of 111.
    const std::string fmtp = fmt::format("a=fmtp:{} ", *pt);
    const std::string rtpmap = fmt::format("a=rtpmap:{} ", *pt);

    std::string out;
    out.reserve(sdp.size() + 128);
    bool rewrote = false;
    for (const auto raw : lines) {
        const auto line = trim(raw);
        if (!line.starts_with(fmtp)) {
            out += raw;
            continue;
        }
        std::vector<Parameter> parameters;
        std::string_view rest = line.substr(fmtp.size());
        // The body also runs for the piece after the last semicolon, and the break comes only
        // after that piece is stored. Empty pieces, as from ";;" or a trailing ';', are dropped.
        while (true) {
            const auto semicolon = rest.find(';');
            const auto piece = trim(rest.substr(0, semicolon));
            if (!piece.empty()) {
                // Only the first '=' splits, so a value may contain more of them.
                const auto equals = piece.find('=');
                if (equals == std::string_view::npos) {
                    parameters.emplace_back(std::string(piece), std::string());
                } else {
                    parameters.emplace_back(std::string(piece.substr(0, equals)), std::string(piece.substr(equals + 1)));
                }
            }
            if (semicolon == std::string_view::npos) break;
            rest.remove_prefix(semicolon + 1);
        }
        for (const auto& [key, value] : ours) {
            bool replaced = false;
            // Goes on after a match, so a key given twice gets our value in both places and no old
            // setting is left behind. Keys are compared exactly, case included.
            for (auto& existing : parameters) {
                if (existing.first == key) {
                    existing.second = value;
                    replaced = true;
                }
            }
            if (!replaced) parameters.emplace_back(key, value);
        }
        // Example: "minptime=10;useinbandfec=1" with stereo off and 64000 becomes
        // "minptime=10;useinbandfec=0;sprop-stereo=0;stereo=0;maxaveragebitrate=64000". The line
        // keeps its own ending.
        out += fmtp;
        out += join(parameters);
        out += ending_of(raw);
        rewrote = true;
    }
    if (rewrote) return out;

    // Without a matching fmtp line the first pass has only copied the offer, so the output is
    // started again with lines inserted.
    out.clear();
    const std::vector<Parameter> inserted(ours.begin(), ours.end());
    for (const auto raw : lines) {
        out += raw;
        if (!trim(raw).starts_with(rtpmap)) continue;
        const auto ending = ending_of(raw);
        // A last line without an ending still needs one before the inserted line.
        if (ending.empty()) out += '\n';
        out += fmtp;
        out += join(inserted);
        // Follows the ending of the rtpmap line, with "\n" where that line had none.
        out += ending == "\r\n" ? "\r\n" : "\n";
    }
    return out;
}

}  // namespace tindervox_relay::rtc
