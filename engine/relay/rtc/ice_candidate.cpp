// ICE candidates and their SDP attribute form.
#include "engine/relay/rtc/ice_candidate.h"

#include <arpa/inet.h>

#include <vector>

#include "engine/relay/rtc/sdp_text.h"

namespace tindervox_relay::rtc {
namespace {

using tindervox::util::fail;
using sdp_text::equal_ignoring_case;
using sdp_text::split_spaces;
using sdp_text::whole_number;

// Converts ICE candidates between structs and SDP attribute text. The factories build our own
// candidates, with the priority computed from the kind, and to_sdp writes them out.
// parse_candidate goes the other way: it checks the fixed fields one after another, stops at the
// first bad one with that field's error, then looks through the extensions for a related address.
// address_of serves both addresses it reads and accepts numeric IPv4 or IPv6 text only, so a host
// name never triggers a lookup.
std::optional<SocketAddress> address_of(std::string_view ip, std::uint16_t port) {
    const std::string text(ip);
    std::array<std::uint8_t, 16> bytes{};
    if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
        return SocketAddress::ipv4({bytes[0], bytes[1], bytes[2], bytes[3]}, port);
    }
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return SocketAddress::ipv6(bytes, port);
    return std::nullopt;
}

}  // namespace

std::string_view candidate_type_name(CandidateKind kind) noexcept {
    switch (kind) {
        case CandidateKind::Host: return "host";
        case CandidateKind::ServerReflexive: return "srflx";
        case CandidateKind::PeerReflexive: return "prflx";
        case CandidateKind::Relayed: return "relay";
    }
    // Reached only for a value outside the enumerators, since each of them returns above.
    return "host";
}

std::uint32_t candidate_priority(CandidateKind kind) noexcept {
    std::uint32_t type_preference = 0;
    switch (kind) {
        case CandidateKind::Host: type_preference = 126; break;
        case CandidateKind::PeerReflexive: type_preference = 110; break;
        case CandidateKind::ServerReflexive: type_preference = 100; break;
        case CandidateKind::Relayed: type_preference = 0; break;
    }
    // The type preference fills the top 8 bits, so kind outweighs everything below it. The last
    // term is 256 minus component 1, which fits the factories because they set component 1. Host
    // gives 2113929216 + 16776960 + 255 = 2130706431, server-reflexive 1694498815.
    return (type_preference << 24) | (65535u << 8) | (256u - 1u);
}

std::string_view to_string(CandidateError error) noexcept {
    switch (error) {
        case CandidateError::Malformed:
            return "ICE candidate is not of the form \"candidate:<foundation> <component> <transport> <priority> "
                   "<address> <port> typ <type>\"";
        case CandidateError::BadAddress: return "ICE candidate address is not an IP address";
        case CandidateError::BadPort: return "ICE candidate port is not a number from 0 to 65535";
        case CandidateError::BadPriority: return "ICE candidate priority or component is not a number in range";
        case CandidateError::UnknownType: return "ICE candidate type is not host, srflx, prflx or relay";
        case CandidateError::NotUdp: return "ICE candidate transport is not UDP";
    }
    return "invalid ICE candidate";
}

IceCandidate IceCandidate::host(const SocketAddress& address) {
    return {.foundation = "1", .component = 1, .priority = candidate_priority(CandidateKind::Host),
            .address = address, .kind = CandidateKind::Host, .related = std::nullopt};
}

// The base becomes the related address, which makes to_sdp add raddr and rport. The foundation
// differs from the host candidate's.
IceCandidate IceCandidate::server_reflexive(const SocketAddress& address, const SocketAddress& base) {
    return {.foundation = "2", .component = 1, .priority = candidate_priority(CandidateKind::ServerReflexive),
            .address = address, .kind = CandidateKind::ServerReflexive, .related = base};
}

std::string IceCandidate::to_sdp() const {
    auto text = fmt::format("candidate:{} {} udp {} {} {} typ {}", foundation, component, priority, address.ip_text(),
                            address.port(), candidate_type_name(kind));
    // Depends on the related address alone, not on the kind, so a parsed candidate that carried
    // one writes it back.
    if (related) text += fmt::format(" raddr {} rport {}", related->ip_text(), related->port());
    return text;
}

tindervox::util::Result<IceCandidate, CandidateError> parse_candidate(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    if (text.starts_with("a=")) text.remove_prefix(2);
    if (!text.starts_with("candidate:")) return fail(CandidateError::Malformed);
    text.remove_prefix(std::string_view("candidate:").size());
    const auto fields = split_spaces(text);
    // Indexes 0 to 7 are foundation, component, transport, priority, address, port, the word typ
    // and the type. The size test has to come first, as it guards every fixed index used below.
    if (fields.size() < 8 || fields[6] != "typ") return fail(CandidateError::Malformed);

    IceCandidate candidate;
    candidate.foundation = std::string(fields[0]);
    if (candidate.foundation.empty() || candidate.foundation.size() > 32) return fail(CandidateError::Malformed);
    const auto component = whole_number<std::uint16_t>(fields[1]);
    const auto priority = whole_number<std::uint32_t>(fields[3]);
    // Zero is refused for both numbers, like text that does not read as a number. This runs before
    // the transport check, so a TCP candidate with a bad priority reports BadPriority.
    if (!component || *component == 0 || !priority || *priority == 0) return fail(CandidateError::BadPriority);
    candidate.component = *component;
    candidate.priority = *priority;
    if (!equal_ignoring_case(fields[2], "udp")) return fail(CandidateError::NotUdp);
    const auto port = whole_number<std::uint16_t>(fields[5]);
    if (!port) return fail(CandidateError::BadPort);
    // The port is read first because address_of needs it to build the result. A host name ends
    // here as BadAddress.
    const auto address = address_of(fields[4], *port);
    if (!address) return fail(CandidateError::BadAddress);
    candidate.address = *address;

    // The type must match exactly in lower case, while the transport above may be in any case.
    if (fields[7] == "host") {
        candidate.kind = CandidateKind::Host;
    } else if (fields[7] == "srflx") {
        candidate.kind = CandidateKind::ServerReflexive;
    } else if (fields[7] == "prflx") {
        candidate.kind = CandidateKind::PeerReflexive;
    } else if (fields[7] == "relay") {
        candidate.kind = CandidateKind::Relayed;
    } else {
        return fail(CandidateError::UnknownType);
    }
    // Extensions come in name-value pairs; only the related address is read.
    std::optional<std::string_view> raddr;
    std::optional<std::uint16_t> rport;
    // Needing i + 1 in range skips a trailing name without a value: with 9 fields the loop does
    // not run, with 12 it reads the pairs at 8 and 10. If a name repeats, the last one counts.
    for (std::size_t i = 8; i + 1 < fields.size(); i += 2) {
        if (fields[i] == "raddr") raddr = fields[i + 1];
        if (fields[i] == "rport") rport = whole_number<std::uint16_t>(fields[i + 1]);
    }
    // The related address is optional, so a missing half or an unreadable raddr leaves it empty
    // and the candidate is still accepted.
    if (raddr && rport) candidate.related = address_of(*raddr, *rport);
    return candidate;
}

}  // namespace tindervox_relay::rtc
