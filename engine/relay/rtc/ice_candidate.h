// ICE candidates (RFC 8445) and their SDP attribute form (RFC 8839): what the offer announces for
// us and what the relay sends for itself, one UDP component per bundled session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/relay/rtc/socket_address.h"
#include "engine/util/result.h"

namespace tindervox_relay::rtc {

enum class CandidateKind : std::uint8_t { Host, ServerReflexive, PeerReflexive, Relayed };

[[nodiscard]] std::string_view candidate_type_name(CandidateKind kind) noexcept;

// RFC 8445 5.1.2.2: type preference 126 host, 110 peer-reflexive, 100 server-reflexive, 0 relayed;
// one local preference, component 1.
[[nodiscard]] std::uint32_t candidate_priority(CandidateKind kind) noexcept;

enum class CandidateError : std::uint8_t { Malformed, BadAddress, BadPort, BadPriority, UnknownType, NotUdp };

[[nodiscard]] std::string_view to_string(CandidateError error) noexcept;

struct IceCandidate {
    std::string foundation;
    std::uint16_t component = 1;
    std::uint32_t priority = 0;
    SocketAddress address;
    CandidateKind kind = CandidateKind::Host;
    // The address a reflexive candidate was learned from.
    std::optional<SocketAddress> related;

    // Ours: the foundation and priority follow from the kind.
    [[nodiscard]] static IceCandidate host(const SocketAddress& address);
    [[nodiscard]] static IceCandidate server_reflexive(const SocketAddress& address, const SocketAddress& base);

    // "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host", without "a=".
    [[nodiscard]] std::string to_sdp() const;

    friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

// Reads "candidate:..." with or without a leading "a=". Host names (such as mDNS ".local" names)
// and transports other than UDP are refused with their own errors so callers can skip them.
[[nodiscard]] tindervox::util::Result<IceCandidate, CandidateError> parse_candidate(std::string_view text);

}  // namespace tindervox_relay::rtc

template <>
struct fmt::formatter<tindervox_relay::rtc::CandidateError>
    : tindervox::util::DisplayFormatter<tindervox_relay::rtc::CandidateError> {};
