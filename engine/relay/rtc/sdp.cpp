// The offer writer and the answer parser.
#include "engine/relay/rtc/sdp.h"

#include <algorithm>
#include <map>

#include "engine/relay/rtc/sdp_text.h"

namespace tindervox_relay::rtc::sdp {
namespace {

using tindervox::util::fail;
using sdp_text::equal_ignoring_case;
using sdp_text::split_spaces;
using sdp_text::whole_number;

// RFC 8839 ice-char: letters, digits, '+' and '/'.
bool valid_ice_text(std::string_view text, std::size_t min, std::size_t max) {
    // Both bounds are inclusive. The length test has to come first, because all_of is true for an
    // empty text. parse_answer asks for 4 to 256 characters in the ufrag and 22 to 256 in the pwd.
    if (text.size() < min || text.size() > max) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    });
}

// What one m= section said, or the session part before the first m= line. The views point into the
// text given to parse_answer and are valid only as long as it is, so anything that goes into the
// answer is copied into a std::string first. An unset optional means the attribute was not there,
// which differs from one with an empty value.
struct Section {
    std::string_view media;
    std::optional<std::uint16_t> port;
    std::vector<std::string_view> formats;
    std::optional<std::string_view> mid;
    std::optional<std::string_view> ufrag;
    std::optional<std::string_view> pwd;
    std::optional<Sha256Digest> fingerprint;
    std::optional<std::string_view> setup;
    bool rtcp_mux = false;
    // Keyed by the payload type exactly as written, with the encoding as the value: "111
    // opus/48000/2" gives "111" and "opus/48000/2". The first line for a payload type stays and
    // later ones are dropped by emplace.
    std::map<std::string_view, std::string_view> rtpmaps;
    // Keyed by extension URI, since parse_answer looks ids up by URI. The first id given for a URI
    // stays.
    std::map<std::string_view, std::uint8_t> extmaps;
};

// Session-level values sit in a section of their own, read the same way.
struct Parsed {
    Section session;
    // In the order of the m= lines. The last element is the one that a= lines are being read into.
    std::vector<Section> sections;
    // Unset when no session-level BUNDLE group was read. A group without mids is set but empty,
    // and then each section fails as NotBundled.
    std::optional<std::vector<std::string_view>> bundle;
    std::vector<std::string> candidates;
};

// Files one a= line, with "a=" already removed, into the session or section it belongs to. Names
// not handled here succeed without effect, so an answer may carry other attributes. `into` is
// itself a part of `parsed`; the latter is passed as well for what belongs to the whole answer,
// the bundle and the candidates.
tindervox::util::Result<void, SdpError> read_attribute(std::string_view value, Section& into, Parsed& parsed,
                                                        bool session_level) {
    // Only the first colon separates name and value, so the colons within a fingerprint stay in
    // `rest`. Without a colon, as in "rtcp-mux", substr(0, npos) makes the whole text the name and
    // `rest` is empty.
    const auto colon = value.find(':');
    const auto name = value.substr(0, colon);
    const auto rest = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
    if (name == "group") {
        const auto tokens = split_spaces(rest);
        // The first BUNDLE group at session level counts. Groups with other semantics, groups
        // inside a media section and later BUNDLE groups are ignored rather than refused.
        if (session_level && !tokens.empty() && tokens[0] == "BUNDLE" && !parsed.bundle) {
            parsed.bundle.emplace(tokens.begin() + 1, tokens.end());
        }
    } else if (name == "ice-ufrag" || name == "ice-pwd") {
        auto& slot = name == "ice-ufrag" ? into.ufrag : into.pwd;
        // Repeating the same value is accepted, a different one in the same place is not. A
        // section that differs from the session level is no conflict here, as each has its own
        // slot and the section's value takes precedence later.
        if (slot && *slot != rest) return fail(SdpError::ConflictingIceCredentials);
        slot = rest;
    } else if (name == "fingerprint") {
        const auto tokens = split_spaces(rest);
        if (tokens.size() != 2) return fail(SdpError::BadFingerprint);
        // Other hash functions are skipped before their digest is looked at, so an answer may list
        // sha-1 next to sha-256. If no sha-256 line follows, parse_answer reports
        // NoSha256Fingerprint.
        if (!equal_ignoring_case(tokens[0], "sha-256")) return {};
        const auto digest = parse_sha256_fingerprint(tokens[1]);
        if (!digest) return fail(SdpError::BadFingerprint);
        if (into.fingerprint && *into.fingerprint != *digest) return fail(SdpError::ConflictingFingerprints);
        into.fingerprint = digest;
    } else if (name == "setup") {
        // A repeated setup line replaces the earlier one, and the same goes for mid below. The
        // value is checked in parse_answer, once it is known whether the section or the session
        // supplies it.
        into.setup = rest;
    } else if (name == "mid") {
        into.mid = rest;
    } else if (name == "rtcp-mux") {
        into.rtcp_mux = true;
    } else if (name == "rtpmap") {
        const auto space = rest.find(' ');
        if (space == std::string_view::npos) return fail(SdpError::MalformedLine);
        into.rtpmaps.emplace(rest.substr(0, space), rest.substr(space + 1));
    } else if (name == "extmap") {
        const auto tokens = split_spaces(rest);
        if (tokens.size() < 2) return fail(SdpError::BadExtension);
        // The id may carry a direction after a slash: "3/sendonly" is read as 3. Without a slash,
        // find gives npos and the whole token is the number.
        const auto id = whole_number<unsigned>(tokens[0].substr(0, tokens[0].find('/')));
        // An id of 0 or above 255 fails the answer, while 15 to 255 is well formed and merely left
        // out of the map below.
        if (!id || *id == 0 || *id > 255) return fail(SdpError::BadExtension);
        // Only one-byte header ids (1 to 14) are written by our RTP writer; others are not used.
        if (*id <= 14) into.extmaps.emplace(tokens[1], static_cast<std::uint8_t>(*id));
    } else if (name == "candidate") {
        // Candidates from the session and from all sections go into one list, in reading order.
        // The text is copied with its "candidate:" prefix, because the list is handed to the
        // answer, which outlives the views.
        parsed.candidates.emplace_back(value);
    }
    return {};
}

// Picks the section's own value and falls back to the session's. Presence decides, not content: an
// empty ufrag in a section still hides a good one at session level and then fails valid_ice_text.
template <class T>
std::optional<T> section_or_session(const std::optional<T> Section::*field, const Section& section,
                                    const Section& session) {
    return section.*field ? section.*field : session.*field;
}

}  // namespace

std::string write_offer(const OfferDescription& offer) {
    std::string out;
    out += fmt::format("v=0\r\no=- {} 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", offer.session_id);
    out += "a=group:BUNDLE";
    // The mids must be the same as in the a=mid lines below, since the BUNDLE group refers to
    // sections by mid.
    for (const auto& media : offer.media) out += " " + media.mid;
    out += "\r\na=msid-semantic:WMS *\r\n";
    // Formatted once, because all sections share one transport and so repeat the same fingerprint
    // and ICE credentials.
    const auto fingerprint = format_sha256_fingerprint(offer.fingerprint);
    for (const auto& media : offer.media) {
        // The port and the address on the next line are placeholders; the usable addresses are in
        // the a=candidate lines. The port must not be 0, which marks a section as rejected, as
        // parse_answer reads it too.
        out += fmt::format("m=audio 9 UDP/TLS/RTP/SAVPF {}\r\n", opus_payload_type);
        out += "c=IN IP4 0.0.0.0\r\n";
        out += fmt::format("a=ice-ufrag:{}\r\na=ice-pwd:{}\r\n", offer.ice_ufrag, offer.ice_pwd);
        out += fmt::format("a=fingerprint:sha-256 {}\r\n", fingerprint);
        // Leaves the choice of DTLS role to the answerer, which is why parse_answer takes active
        // or passive but not actpass.
        out += "a=setup:actpass\r\n";
        out += fmt::format("a=mid:{}\r\n", media.mid);
        out += fmt::format("a=extmap:{} {}\r\n", audio_level_extension_id, audio_level_extension_uri);
        out += fmt::format("a=extmap:{} {}\r\n", mid_extension_id, mid_extension_uri);
        out += "a=sendonly\r\n";
        out += fmt::format("a=msid:{} {}\r\n", media.stream_id, media.track_id);
        out += "a=rtcp-mux\r\n";
        // parse_answer looks for this same "opus/48000/2" encoding, so the two have to change
        // together.
        out += fmt::format("a=rtpmap:{} opus/48000/2\r\n", opus_payload_type);
        out += fmt::format("a=fmtp:{} minptime=10;useinbandfec=1\r\n", opus_payload_type);
        out += fmt::format("a=ssrc:{} cname:{}\r\n", media.ssrc, offer.cname);
        out += fmt::format("a=ssrc:{} msid:{} {}\r\n", media.ssrc, media.stream_id, media.track_id);
        for (const auto& candidate : offer.candidates) out += fmt::format("a={}\r\n", candidate.to_sdp());
        // Tells the peer that the list above is complete and no further candidates will be sent
        // later.
        out += "a=end-of-candidates\r\n";
    }
    return out;
}

std::string_view to_string(SdpError error) noexcept {
    // There is no default case, so a compiler can warn when a new SdpError has no text here. The
    // return after the switch serves values outside the enumeration.
    switch (error) {
        case SdpError::TooLarge: return "SDP is larger than 64 KiB";
        case SdpError::NotSdp: return "SDP does not start with \"v=0\"";
        case SdpError::MalformedLine: return "SDP line is not of the form \"<letter>=<value>\"";
        case SdpError::NoMedia: return "SDP has no media section";
        case SdpError::RejectedMedia: return "SDP answer rejected a media section (port 0)";
        case SdpError::NotAudio: return "SDP answer has a media section that is not audio";
        case SdpError::NoMid: return "SDP media section without a=mid";
        case SdpError::NoBundle: return "SDP answer has no a=group:BUNDLE";
        case SdpError::NotBundled: return "SDP answer leaves a media section out of its BUNDLE group";
        case SdpError::NoRtcpMux: return "SDP answer media section without a=rtcp-mux";
        case SdpError::NoIceCredentials: return "SDP answer has no valid a=ice-ufrag and a=ice-pwd";
        case SdpError::ConflictingIceCredentials: return "SDP answer gives bundled sections different ICE credentials";
        case SdpError::NoSha256Fingerprint: return "SDP answer has no a=fingerprint:sha-256";
        case SdpError::BadFingerprint: return "SDP answer has a malformed a=fingerprint";
        case SdpError::ConflictingFingerprints: return "SDP answer gives different sha-256 fingerprints";
        case SdpError::BadSetup: return "SDP answer a=setup is not active or passive";
        case SdpError::NoOpus: return "SDP answer media section does not accept opus/48000/2";
        case SdpError::BadExtension: return "SDP answer has a malformed a=extmap";
    }
    return "invalid SDP";
}

// Works in two passes. The first splits the text into lines and files them in Parsed, failing on
// lines that cannot be read. The second checks each section against the rules of the session and
// builds the answer. Checks that depend on session-level fallback or on the BUNDLE group belong in
// the second pass, when everything has been read.
tindervox::util::Result<AnswerDescription, SdpError> parse_answer(std::string_view text) {
    if (text.size() > answer_max_bytes) return fail(SdpError::TooLarge);
    Parsed parsed;
    bool first = true;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // When the last line has no '\n', `end` is npos, so substr takes all that is left and the
        // next line empties `text`, which ends the loop.
        auto line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Blank lines are skipped anywhere, even before "v=0", so the version must be the first
        // line that is not empty.
        if (line.empty()) continue;
        if (first) {
            if (line != "v=0") return fail(SdpError::NotSdp);
            first = false;
            continue;
        }
        if (line.size() < 2 || line[0] < 'a' || line[0] > 'z' || line[1] != '=') return fail(SdpError::MalformedLine);
        // The cast matters where char is signed: the bytes of UTF-8 text would be negative there
        // and count as below 0x20. One '\r' at the end is already removed, so a '\r' found here
        // stands inside the line.
        if (std::any_of(line.begin(), line.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; })) {
            return fail(SdpError::MalformedLine);
        }
        const auto value = line.substr(2);
        if (line[0] == 'm') {
            const auto tokens = split_spaces(value);
            // Media, port, protocol and at least one format: "audio 9 UDP/TLS/RTP/SAVPF 111" has
            // just enough. The protocol is not looked at.
            if (tokens.size() < 4) return fail(SdpError::MalformedLine);
            Section section;
            section.media = tokens[0];
            // The port must be a plain number up to 65535; "9/2" fails because whole_number wants
            // the entire token. Port 0 is valid here and is turned down as RejectedMedia in the
            // second pass.
            section.port = whole_number<std::uint16_t>(tokens[1]);
            if (!section.port) return fail(SdpError::MalformedLine);
            section.formats.assign(tokens.begin() + 3, tokens.end());
            parsed.sections.push_back(std::move(section));
        } else if (line[0] == 'a') {
            // Attributes before the first m= line belong to the session, later ones to the latest
            // section. Lines of other types, such as c= or s=, are only checked for form. The
            // reference is taken anew for each line because push_back may move the sections.
            const bool session_level = parsed.sections.empty();
            auto& into = session_level ? parsed.session : parsed.sections.back();
            if (auto read = read_attribute(value, into, parsed, session_level); !read) return fail(read.error());
        }
    }
    // Still set when the text was empty or held blank lines only.
    if (first) return fail(SdpError::NotSdp);
    if (parsed.sections.empty()) return fail(SdpError::NoMedia);
    if (!parsed.bundle) return fail(SdpError::NoBundle);

    AnswerDescription answer;
    answer.candidates = std::move(parsed.candidates);
    const auto& session = parsed.session;
    for (std::size_t i = 0; i < parsed.sections.size(); ++i) {
        const auto& section = parsed.sections[i];
        if (section.media != "audio") return fail(SdpError::NotAudio);
        // The port can be dereferenced without a test, as the first pass stores no section without
        // one.
        if (*section.port == 0) return fail(SdpError::RejectedMedia);
        if (!section.mid || section.mid->empty()) return fail(SdpError::NoMid);
        // Every section has to be in the group, because the answer has room for just one set of
        // ICE credentials, one fingerprint and one role.
        if (std::find(parsed.bundle->begin(), parsed.bundle->end(), *section.mid) == parsed.bundle->end()) {
            return fail(SdpError::NotBundled);
        }
        if (!section.rtcp_mux && !session.rtcp_mux) return fail(SdpError::NoRtcpMux);

        const auto ufrag = section_or_session(&Section::ufrag, section, session);
        const auto pwd = section_or_session(&Section::pwd, section, session);
        if (!ufrag || !pwd || !valid_ice_text(*ufrag, 4, 256) || !valid_ice_text(*pwd, 22, 256)) {
            return fail(SdpError::NoIceCredentials);
        }
        const auto fingerprint = section_or_session(&Section::fingerprint, section, session);
        if (!fingerprint) return fail(SdpError::NoSha256Fingerprint);
        const auto setup_text = section_or_session(&Section::setup, section, session);
        if (!setup_text || (*setup_text != "active" && *setup_text != "passive")) return fail(SdpError::BadSetup);
        const auto setup = *setup_text == "active" ? DtlsSetup::Active : DtlsSetup::Passive;
        // The first section sets the transport values and each later one must agree with it.
        // Values are compared after the session fallback, so one section may inherit what another
        // spells out.
        if (i == 0) {
            answer.ice_ufrag = std::string(*ufrag);
            answer.ice_pwd = std::string(*pwd);
            answer.fingerprint = *fingerprint;
            answer.setup = setup;
        } else if (answer.ice_ufrag != *ufrag || answer.ice_pwd != *pwd) {
            return fail(SdpError::ConflictingIceCredentials);
        } else if (answer.fingerprint != *fingerprint) {
            return fail(SdpError::ConflictingFingerprints);
        } else if (answer.setup != setup) {
            return fail(SdpError::BadSetup);
        }

        AnswerMedia media;
        media.mid = std::string(*section.mid);
        std::optional<std::uint8_t> opus;
        // Formats are tried in the order of the m= line, so the first Opus entry wins if there are
        // several. With "111 96" and both mapped to Opus, 111 is taken.
        for (const auto format : section.formats) {
            const auto found = section.rtpmaps.find(format);
            const auto pt = whole_number<std::uint8_t>(format);
            // The number must be below 128 because an RTP payload type has seven bits. A format
            // without an a=rtpmap line in its own section is passed over; session-level rtpmaps
            // are not consulted.
            if (found != section.rtpmaps.end() && pt && *pt < 128 &&
                equal_ignoring_case(found->second, "opus/48000/2")) {
                opus = *pt;
                break;
            }
        }
        if (!opus) return fail(SdpError::NoOpus);
        media.opus_payload_type = *opus;
        // Only the section's own extmap lines count. An id stays unset when the answer does not
        // name the URI or gave it an id above 14.
        if (const auto found = section.extmaps.find(audio_level_extension_uri); found != section.extmaps.end()) {
            media.audio_level_extension_id = found->second;
        }
        if (const auto found = section.extmaps.find(mid_extension_uri); found != section.extmaps.end()) {
            media.mid_extension_id = found->second;
        }
        answer.media.push_back(std::move(media));
    }
    return answer;
}

}  // namespace tindervox_relay::rtc::sdp
