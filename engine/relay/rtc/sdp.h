// The SDP the relay publisher speaks (RFC 8866 with the WebRTC usage of RFC 8829): one offer
// writer for send-only Opus sections bundled on one transport, and a strict parser for the answer
// that keeps only what the session needs: ICE credentials, the DTLS fingerprint and role, and per
// section the Opus payload type and the header-extension ids.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/relay/rtc/dtls_transport.h"
#include "engine/relay/rtc/ice_candidate.h"
#include "engine/util/result.h"

namespace tindervox_relay::rtc::sdp {

inline constexpr std::uint8_t opus_payload_type = 111;
inline constexpr std::uint8_t audio_level_extension_id = 1;
inline constexpr std::uint8_t mid_extension_id = 2;
inline constexpr std::string_view audio_level_extension_uri = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
inline constexpr std::string_view mid_extension_uri = "urn:ietf:params:rtp-hdrext:sdes:mid";
// Anything longer than this is not an answer to our offer.
inline constexpr std::size_t answer_max_bytes = 64 * 1024;

struct OfferMedia {
    std::string mid;
    std::string stream_id;
    std::string track_id;
    std::uint32_t ssrc = 0;
};

struct OfferDescription {
    std::uint64_t session_id = 0;
    std::string ice_ufrag;
    std::string ice_pwd;
    Sha256Digest fingerprint{};
    std::string cname;
    std::vector<IceCandidate> candidates;
    std::vector<OfferMedia> media;
};

// Every section send-only, Opus only, rtcp-mux, a=setup:actpass, the candidates in every section.
[[nodiscard]] std::string write_offer(const OfferDescription& offer);

enum class DtlsSetup : std::uint8_t { Active, Passive };

struct AnswerMedia {
    std::string mid;
    std::uint8_t opus_payload_type = 0;
    std::optional<std::uint8_t> audio_level_extension_id;
    std::optional<std::uint8_t> mid_extension_id;
};

struct AnswerDescription {
    std::string ice_ufrag;
    std::string ice_pwd;
    Sha256Digest fingerprint{};
    DtlsSetup setup = DtlsSetup::Active;
    std::vector<AnswerMedia> media;
    // The a=candidate lines, in order, without "a=".
    std::vector<std::string> candidates;
};

enum class SdpError : std::uint8_t {
    TooLarge,
    NotSdp,
    MalformedLine,
    NoMedia,
    RejectedMedia,
    NotAudio,
    NoMid,
    NoBundle,
    NotBundled,
    NoRtcpMux,
    NoIceCredentials,
    ConflictingIceCredentials,
    NoSha256Fingerprint,
    BadFingerprint,
    ConflictingFingerprints,
    BadSetup,
    NoOpus,
    BadExtension,
};

[[nodiscard]] std::string_view to_string(SdpError error) noexcept;

[[nodiscard]] tindervox::util::Result<AnswerDescription, SdpError> parse_answer(std::string_view text);

}  // namespace tindervox_relay::rtc::sdp

template <>
struct fmt::formatter<tindervox_relay::rtc::sdp::SdpError>
    : tindervox::util::DisplayFormatter<tindervox_relay::rtc::sdp::SdpError> {};
