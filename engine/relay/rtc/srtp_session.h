// SRTP for relay media: master keys held in wiped buffers, the split of DTLS-SRTP keying material
// into our key and the peer's, and the session that protects our RTP (on OpenSSL, with keys
// derived once) and unprotects the peer's RTCP (on libsrtp2).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "engine/util/result.h"

// libsrtp2's session, kept opaque here so that only the implementation includes <srtp2/srtp.h>.
struct srtp_ctx_t_;

namespace tindervox_relay::rtc {

// The two DTLS-SRTP protection profiles offered (RFC 7714, RFC 5764).
enum class SrtpProfile : std::uint8_t { AeadAes128Gcm, Aes128CmHmacSha1_80 };

// The profile's number in the DTLS use_srtp extension.
[[nodiscard]] constexpr std::uint16_t dtls_srtp_profile_id(SrtpProfile profile) noexcept {
    return profile == SrtpProfile::AeadAes128Gcm ? 0x0007 : 0x0001;
}
[[nodiscard]] constexpr std::optional<SrtpProfile> srtp_profile_from_dtls_id(std::uint16_t id) noexcept {
    if (id == 0x0007) return SrtpProfile::AeadAes128Gcm;
    if (id == 0x0001) return SrtpProfile::Aes128CmHmacSha1_80;
    return std::nullopt;
}

[[nodiscard]] constexpr std::size_t master_key_bytes(SrtpProfile) noexcept { return 16; }
[[nodiscard]] constexpr std::size_t master_salt_bytes(SrtpProfile profile) noexcept {
    return profile == SrtpProfile::AeadAes128Gcm ? 12 : 14;
}
// What DTLS exports for the profile: both sides' keys, then both sides' salts (RFC 5764 4.2).
[[nodiscard]] constexpr std::size_t dtls_srtp_keying_material_bytes(SrtpProfile profile) noexcept {
    return 2 * (master_key_bytes(profile) + master_salt_bytes(profile));
}

// The largest RTP packet the session protects and the largest SRTCP packet it unprotects.
inline constexpr std::size_t srtp_max_rtp_bytes = 4096;
inline constexpr std::size_t srtp_max_rtcp_bytes = 2048;

enum class SrtpError : std::uint8_t {
    LibraryInit,
    KeyLength,
    KeyingMaterialLength,
    ProfileMismatch,
    SessionCreate,
    PacketTooLarge,
    ProtectFailed,
};

[[nodiscard]] std::string_view to_string(SrtpError error) noexcept;

// One side's master key and salt. Move-only; the bytes are wiped when it is destroyed or moved
// from, and nothing prints them.
class SrtpMasterKey {
public:
    [[nodiscard]] static tindervox::util::Result<SrtpMasterKey, SrtpError> from_parts(
        SrtpProfile profile, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt);

    SrtpMasterKey(SrtpMasterKey&& other) noexcept;
    SrtpMasterKey& operator=(SrtpMasterKey&& other) noexcept;
    SrtpMasterKey(const SrtpMasterKey&) = delete;
    SrtpMasterKey& operator=(const SrtpMasterKey&) = delete;
    ~SrtpMasterKey();

    [[nodiscard]] SrtpProfile profile() const noexcept { return profile_; }
    // Key then salt, as libsrtp takes them. Callers must not log or keep the view.
    [[nodiscard]] std::span<const std::uint8_t> expose() const noexcept { return {bytes_.data(), size_}; }

private:
    SrtpMasterKey(SrtpProfile profile, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt) noexcept;

    std::array<std::uint8_t, 30> bytes_{};
    std::size_t size_ = 0;
    SrtpProfile profile_ = SrtpProfile::AeadAes128Gcm;
};

enum class DtlsRole : std::uint8_t { Client, Server };

struct SrtpKeyPair {
    // Protects what we send.
    SrtpMasterKey local;
    // Checks what the peer sends.
    SrtpMasterKey remote;
};

// Splits the keying material DTLS exported ("EXTRACTOR-dtls_srtp") into our side's key and the
// peer's, by our role in the handshake.
[[nodiscard]] tindervox::util::Result<SrtpKeyPair, SrtpError> srtp_keys_from_dtls(
    SrtpProfile profile, std::span<const std::uint8_t> keying_material, DtlsRole local_role);

struct SrtcpCountersSnapshot {
    std::uint64_t rtcp_packets_unprotected_total = 0;
    std::uint64_t rtcp_auth_failures_total = 0;
    std::uint64_t rtcp_replays_total = 0;
    // Too large, too short or otherwise refused.
    std::uint64_t rtcp_malformed_total = 0;

    friend bool operator==(const SrtcpCountersSnapshot&, const SrtcpCountersSnapshot&) = default;
};

// What became of the peer's SRTCP packets; any thread reads them.
struct SrtcpCounters {
    std::atomic<std::uint64_t> rtcp_packets_unprotected_total{0};
    std::atomic<std::uint64_t> rtcp_auth_failures_total{0};
    std::atomic<std::uint64_t> rtcp_replays_total{0};
    std::atomic<std::uint64_t> rtcp_malformed_total{0};

    [[nodiscard]] SrtcpCountersSnapshot snapshot() const noexcept {
        return {rtcp_packets_unprotected_total.load(), rtcp_auth_failures_total.load(), rtcp_replays_total.load(),
                rtcp_malformed_total.load()};
    }
};

// One media connection's SRTP: our key protects outgoing RTP of any SSRC, the peer's key checks
// incoming SRTCP. Owned by one thread (the publish loop); protecting allocates nothing per packet,
// and nothing at all for the first 16 SSRCs (a publisher group's buses at most).
class SrtpSession {
public:
    // Both keys must be of one profile. Initialises libsrtp once per process.
    [[nodiscard]] static tindervox::util::Result<SrtpSession, SrtpError> create(const SrtpMasterKey& local,
                                                                                const SrtpMasterKey& remote);

    SrtpSession(SrtpSession&&) noexcept;
    SrtpSession& operator=(SrtpSession&&) noexcept;
    ~SrtpSession();

    // The SRTP form of an RTP packet of at most srtp_max_rtp_bytes, valid until the next call.
    // Each SSRC's rollover counter follows its sequence numbers; a packet that is not ahead of its
    // stream's latest is refused, since its key stream has been used; so is the first packet of a
    // 17th or later SSRC when there is no memory for its stream.
    [[nodiscard]] tindervox::util::Result<std::span<const std::uint8_t>, SrtpError> protect_rtp(
        std::span<const std::uint8_t> rtp) noexcept;

    // The RTCP inside an SRTCP packet from the peer, valid until the next call; nothing when the
    // packet fails authentication or the replay check or is malformed. Each outcome is counted;
    // none is an error, since anyone on the path can send such packets.
    [[nodiscard]] std::optional<std::span<const std::uint8_t>> unprotect_rtcp(
        std::span<const std::uint8_t> srtcp) noexcept;

    [[nodiscard]] std::shared_ptr<const SrtcpCounters> counters() const noexcept { return counters_; }

private:
    struct Dealloc {
        void operator()(srtp_ctx_t_* session) const noexcept;
    };
    using Context = std::unique_ptr<srtp_ctx_t_, Dealloc>;
    struct Buffers;
    class RtpProtector;
    struct ProtectorDelete {
        void operator()(RtpProtector* protector) const noexcept;
    };
    using Protector = std::unique_ptr<RtpProtector, ProtectorDelete>;

    SrtpSession(Protector outbound, Context inbound, std::unique_ptr<Buffers> buffers) noexcept;

    Protector outbound_;
    Context inbound_;
    // Packets are protected and unprotected in place, 32-bit aligned (as libsrtp wants them) with
    // room for the trailer.
    std::unique_ptr<Buffers> buffers_;
    std::shared_ptr<SrtcpCounters> counters_;
};

}  // namespace tindervox_relay::rtc

template <>
struct fmt::formatter<tindervox_relay::rtc::SrtpError>
    : tindervox::util::DisplayFormatter<tindervox_relay::rtc::SrtpError> {};
