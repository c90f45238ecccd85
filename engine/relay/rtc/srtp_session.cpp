// Relay media SRTP: our RTP protected on OpenSSL under session keys derived once, the peer's RTCP
// checked by a libsrtp2 session under its key, and the aligned buffers both work in.
#include "engine/relay/rtc/srtp_session.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "engine/relay/rtc/rtp_writer.h"
#include "engine/util/saturating.h"
#include "engine/util/secret_string.h"

namespace tindervox_relay::rtc {
namespace {

namespace util = tindervox::util;

static_assert(SRTP_AES_GCM_128_KEY_LEN_WSALT == 28 && SRTP_AES_ICM_128_KEY_LEN_WSALT == 30);

srtp_profile_t libsrtp_profile(SrtpProfile profile) noexcept {
    switch (profile) {
        case SrtpProfile::AeadAes128Gcm: return srtp_profile_aead_aes_128_gcm;
        case SrtpProfile::Aes128CmHmacSha1_80: return srtp_profile_aes128_cm_sha1_80;
    }
    return srtp_profile_reserved;
}

// A session with one wildcard stream of the given direction under `key`.
util::Result<srtp_t, SrtpError> create_context(const SrtpMasterKey& key, srtp_ssrc_type_t direction) noexcept;

// Whether libsrtp makes sessions: it refuses them until someone has initialised it.
bool libsrtp_makes_sessions() noexcept {
    static constexpr std::array<std::uint8_t, 16> key{};
    static constexpr std::array<std::uint8_t, 14> salt{};
    const auto probe_key = SrtpMasterKey::from_parts(SrtpProfile::Aes128CmHmacSha1_80, key, salt);
    if (!probe_key) return false;
    const auto session = create_context(*probe_key, ssrc_any_outbound);
    if (!session) return false;
    srtp_dealloc(*session);
    return true;
}

// srtp_init once per process; every later session sees its outcome. Another library in the process
// (a Python WebRTC stack, say) may have initialised libsrtp first, and libsrtp refuses a second
// srtp_init; the library is ready all the same when it makes sessions. It is never shut down:
// others in the process may still use it.
bool libsrtp_ready() noexcept {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = srtp_init() == srtp_err_status_ok || libsrtp_makes_sessions(); });
    return ready;
}

util::Result<srtp_t, SrtpError> create_context(const SrtpMasterKey& key, srtp_ssrc_type_t direction) noexcept {
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    const srtp_profile_t profile = libsrtp_profile(key.profile());
    if (srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, profile) != srtp_err_status_ok ||
        srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, profile) != srtp_err_status_ok) {
        return util::fail(SrtpError::SessionCreate);
    }
    // libsrtp wants a writable pointer; it derives its session keys from a copy that is wiped here.
    std::array<unsigned char, 30> material{};
    const std::span<const std::uint8_t> bytes = key.expose();
    std::copy(bytes.begin(), bytes.end(), material.begin());
    policy.key = material.data();
    policy.ssrc.type = direction;
    policy.next = nullptr;
    srtp_t session = nullptr;
    const srtp_err_status_t status = srtp_create(&session, &policy);
    util::secure_wipe(material.data(), material.size());
    if (status != srtp_err_status_ok) return util::fail(SrtpError::SessionCreate);
    return session;
}

}  // namespace

std::string_view to_string(SrtpError error) noexcept {
    switch (error) {
        case SrtpError::LibraryInit: return "SRTP library failed to initialise";
        case SrtpError::KeyLength: return "SRTP master key or salt has the wrong length for its profile";
        case SrtpError::KeyingMaterialLength: return "DTLS-SRTP keying material has the wrong length for its profile";
        case SrtpError::ProfileMismatch: return "SRTP keys of different profiles";
        case SrtpError::SessionCreate: return "SRTP session could not be created";
        case SrtpError::PacketTooLarge: return "RTP packet is too large to protect";
        case SrtpError::ProtectFailed: return "SRTP protection failed";
    }
    return "SRTP error";
}

SrtpMasterKey::SrtpMasterKey(SrtpProfile profile, std::span<const std::uint8_t> key,
                             std::span<const std::uint8_t> salt) noexcept
    : size_(key.size() + salt.size()), profile_(profile) {
    std::copy(key.begin(), key.end(), bytes_.begin());
    std::copy(salt.begin(), salt.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(key.size()));
}

util::Result<SrtpMasterKey, SrtpError> SrtpMasterKey::from_parts(SrtpProfile profile,
                                                                 std::span<const std::uint8_t> key,
                                                                 std::span<const std::uint8_t> salt) {
    if (key.size() != master_key_bytes(profile) || salt.size() != master_salt_bytes(profile)) {
        return util::fail(SrtpError::KeyLength);
    }
    return SrtpMasterKey(profile, key, salt);
}

SrtpMasterKey::SrtpMasterKey(SrtpMasterKey&& other) noexcept
    : bytes_(other.bytes_), size_(other.size_), profile_(other.profile_) {
    util::secure_wipe(other.bytes_.data(), other.bytes_.size());
    other.size_ = 0;
}

SrtpMasterKey& SrtpMasterKey::operator=(SrtpMasterKey&& other) noexcept {
    if (this != &other) {
        bytes_ = other.bytes_;
        size_ = other.size_;
        profile_ = other.profile_;
        util::secure_wipe(other.bytes_.data(), other.bytes_.size());
        other.size_ = 0;
    }
    return *this;
}

SrtpMasterKey::~SrtpMasterKey() { util::secure_wipe(bytes_.data(), bytes_.size()); }

util::Result<SrtpKeyPair, SrtpError> srtp_keys_from_dtls(SrtpProfile profile,
                                                         std::span<const std::uint8_t> keying_material,
                                                         DtlsRole local_role) {
    if (keying_material.size() != dtls_srtp_keying_material_bytes(profile)) {
        return util::fail(SrtpError::KeyingMaterialLength);
    }
    const std::size_t key = master_key_bytes(profile);
    const std::size_t salt = master_salt_bytes(profile);
    // client key | server key | client salt | server salt
    auto client = SrtpMasterKey::from_parts(profile, keying_material.subspan(0, key),
                                            keying_material.subspan(2 * key, salt));
    auto server = SrtpMasterKey::from_parts(profile, keying_material.subspan(key, key),
                                            keying_material.subspan(2 * key + salt, salt));
    if (!client || !server) return util::fail(SrtpError::KeyLength);
    if (local_role == DtlsRole::Client) return SrtpKeyPair{std::move(*client), std::move(*server)};
    return SrtpKeyPair{std::move(*server), std::move(*client)};
}

namespace {

constexpr std::size_t cm_tag_bytes = 10;
constexpr std::size_t gcm_tag_bytes = 16;
constexpr std::size_t gcm_iv_bytes = 12;
constexpr std::size_t session_key_bytes = 16;
constexpr std::size_t cm_auth_key_bytes = 20;
constexpr std::size_t sha1_block_bytes = 64;
// The key derivation labels of RTP (RFC 3711 4.3.1).
constexpr std::uint8_t label_encryption = 0x00;
constexpr std::uint8_t label_authentication = 0x01;
constexpr std::uint8_t label_salt = 0x02;
// Half the sequence number space: how far a sequence number may move before the rollover counter
// is taken to have moved with it (RFC 3711 3.3.1).
constexpr std::uint32_t sequence_median = 0x8000;
constexpr std::uint64_t sequence_span = 0x10000;
// The SSRCs of one connection's buses, held without growing.
constexpr std::size_t expected_streams = 16;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

void put_u16(std::uint8_t* at, std::uint16_t value) noexcept {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}
void put_u32(std::uint8_t* at, std::uint32_t value) noexcept {
    put_u16(at, static_cast<std::uint16_t>(value >> 16));
    put_u16(at + 2, static_cast<std::uint16_t>(value));
}
std::uint16_t get_u16(const std::uint8_t* at) noexcept {
    return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}
std::uint32_t get_u32(const std::uint8_t* at) noexcept {
    return (std::uint32_t{get_u16(at)} << 16) | get_u16(at + 2);
}

// The AES-CM PRF of RFC 3711 4.3.3 at key derivation rate 0: the key stream of the master key from
// the master salt, zero-padded to 14 bytes (a 12-byte AES-GCM salt as libsrtp pads it), with
// `label` at byte 7.
bool derive_session_bytes(std::span<const std::uint8_t> master_key, std::span<const std::uint8_t> master_salt,
                          std::uint8_t label, std::span<std::uint8_t> out) noexcept {
    std::array<std::uint8_t, 16> iv{};
    std::copy(master_salt.begin(), master_salt.end(), iv.begin());
    iv[7] ^= label;
    const CipherContext context(EVP_CIPHER_CTX_new());
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    int written = 0;
    const bool derived = context && EVP_EncryptInit_ex(context.get(), EVP_aes_128_ctr(), nullptr, master_key.data(),
                                                       iv.data()) == 1 &&
                         EVP_EncryptUpdate(context.get(), out.data(), &written, out.data(),
                                           static_cast<int>(out.size())) == 1;
    util::secure_wipe(iv.data(), iv.size());
    return derived;
}

// SHA-1 contexts are plain structures: copying the keyed pads costs no allocation, where OpenSSL's
// EVP interfaces allocate per message. They are deprecated since OpenSSL 3 and kept here on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct HmacSha1Pads {
    SHA_CTX inner{};
    SHA_CTX outer{};
};

bool hmac_sha1_pads(std::span<const std::uint8_t> key, HmacSha1Pads& pads) noexcept {
    std::array<std::uint8_t, sha1_block_bytes> block{};
    bool ok = true;
    for (auto [ctx, pad] : {std::pair{&pads.inner, std::uint8_t{0x36}}, std::pair{&pads.outer, std::uint8_t{0x5C}}}) {
        block.fill(pad);
        for (std::size_t i = 0; i < key.size(); ++i) block[i] ^= key[i];
        ok = ok && SHA1_Init(ctx) == 1 && SHA1_Update(ctx, block.data(), block.size()) == 1;
    }
    util::secure_wipe(block.data(), block.size());
    return ok;
}

// HMAC-SHA1 over `first` then `second`, cut to `tag.size()` bytes.
bool hmac_sha1(const HmacSha1Pads& pads, std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
               std::span<std::uint8_t> tag) noexcept {
    std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
    SHA_CTX context = pads.inner;
    bool ok = SHA1_Update(&context, first.data(), first.size()) == 1 &&
              SHA1_Update(&context, second.data(), second.size()) == 1 && SHA1_Final(digest.data(), &context) == 1;
    context = pads.outer;
    ok = ok && SHA1_Update(&context, digest.data(), digest.size()) == 1 && SHA1_Final(digest.data(), &context) == 1;
    std::copy_n(digest.begin(), tag.size(), tag.begin());
    util::secure_wipe(&context, sizeof context);
    util::secure_wipe(digest.data(), digest.size());
    return ok;
}
#pragma GCC diagnostic pop

}  // namespace

// Our RTP under our master key (RFC 3711 with AES-CM and HMAC-SHA1-80, RFC 7714 with AES-GCM):
// one cipher pass over each payload, with the header (CSRCs and extensions included) in the clear
// and authenticated. The session keys are derived once and the cipher context keyed once, so a
// packet costs no allocation and no key schedule.
class SrtpSession::RtpProtector {
public:
    static util::Result<Protector, SrtpError> create(const SrtpMasterKey& master) {
        Protector protector(new RtpProtector(master.profile()));
        if (!protector->key(master)) return util::fail(SrtpError::SessionCreate);
        return protector;
    }

    RtpProtector(const RtpProtector&) = delete;
    RtpProtector& operator=(const RtpProtector&) = delete;
    ~RtpProtector() {
        util::secure_wipe(salt_.data(), salt_.size());
        util::secure_wipe(&pads_, sizeof pads_);
    }

    // Protects the `length` bytes of RTP at the front of `packet` in place and appends the tag
    // (`packet` has room for it); the protected length.
    util::Result<std::size_t, SrtpError> protect(std::span<std::uint8_t> packet, std::size_t length) noexcept {
        const auto header = header_bytes(packet.first(length));
        if (!header) return util::fail(SrtpError::ProtectFailed);
        const std::uint32_t ssrc = get_u32(&packet[8]);
        const auto index = next_index(ssrc, get_u16(&packet[2]));
        if (!index) return util::fail(SrtpError::ProtectFailed);
        const auto roc = static_cast<std::uint32_t>(*index >> 16);
        const std::span<std::uint8_t> payload = packet.subspan(*header, length - *header);
        int written = 0;
        if (profile_ == SrtpProfile::AeadAes128Gcm) {
            // IV: 00 00 | SSRC | ROC | SEQ, XOR the session salt (RFC 7714 8.1).
            std::array<std::uint8_t, gcm_iv_bytes> iv{};
            put_u32(&iv[2], ssrc);
            put_u32(&iv[6], roc);
            put_u16(&iv[10], static_cast<std::uint16_t>(*index));
            for (std::size_t i = 0; i < iv.size(); ++i) iv[i] ^= salt_[i];
            const bool sealed =
                EVP_EncryptInit_ex(cipher_.get(), nullptr, nullptr, nullptr, iv.data()) == 1 &&
                EVP_EncryptUpdate(cipher_.get(), nullptr, &written, packet.data(), static_cast<int>(*header)) == 1 &&
                EVP_EncryptUpdate(cipher_.get(), payload.data(), &written, payload.data(),
                                  static_cast<int>(payload.size())) == 1 &&
                EVP_EncryptFinal_ex(cipher_.get(), payload.data() + payload.size(), &written) == 1 &&
                EVP_CIPHER_CTX_ctrl(cipher_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcm_tag_bytes),
                                    packet.data() + length) == 1;
            if (!sealed) return util::fail(SrtpError::ProtectFailed);
            return length + gcm_tag_bytes;
        }
        // IV: the session salt * 2^16, XOR SSRC * 2^64, XOR index * 2^16 (RFC 3711 4.1.1).
        std::array<std::uint8_t, 16> iv{};
        std::copy(salt_.begin(), salt_.end(), iv.begin());
        put_u32(&iv[4], get_u32(&iv[4]) ^ ssrc);
        put_u16(&iv[8], static_cast<std::uint16_t>(get_u16(&iv[8]) ^ (*index >> 32)));
        put_u32(&iv[10], get_u32(&iv[10]) ^ static_cast<std::uint32_t>(*index));
        std::array<std::uint8_t, 4> roc_bytes{};
        put_u32(roc_bytes.data(), roc);
        const bool sealed = EVP_EncryptInit_ex(cipher_.get(), nullptr, nullptr, nullptr, iv.data()) == 1 &&
                            EVP_EncryptUpdate(cipher_.get(), payload.data(), &written, payload.data(),
                                              static_cast<int>(payload.size())) == 1 &&
                            hmac_sha1(pads_, packet.first(length), roc_bytes, packet.subspan(length, cm_tag_bytes));
        if (!sealed) return util::fail(SrtpError::ProtectFailed);
        return length + cm_tag_bytes;
    }

private:
    struct Stream {
        std::uint32_t ssrc = 0;
        // ROC * 2^16 + SEQ of the stream's latest packet.
        std::uint64_t index = 0;
    };

    explicit RtpProtector(SrtpProfile profile) : profile_(profile), cipher_(EVP_CIPHER_CTX_new()) {
        streams_.reserve(expected_streams);
    }

    bool key(const SrtpMasterKey& master) {
        const auto bytes = master.expose();
        const auto master_key = bytes.first(master_key_bytes(profile_));
        const auto master_salt = bytes.subspan(master_key.size());
        std::array<std::uint8_t, session_key_bytes> session_key{};
        std::array<std::uint8_t, cm_auth_key_bytes> auth_key{};
        const bool gcm = profile_ == SrtpProfile::AeadAes128Gcm;
        bool ok = cipher_ && derive_session_bytes(master_key, master_salt, label_encryption, session_key) &&
                  derive_session_bytes(master_key, master_salt, label_salt,
                                       std::span(salt_).first(master_salt_bytes(profile_)));
        if (gcm) {
            ok = ok && EVP_EncryptInit_ex(cipher_.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
                 EVP_CIPHER_CTX_ctrl(cipher_.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(gcm_iv_bytes), nullptr) ==
                     1 &&
                 EVP_EncryptInit_ex(cipher_.get(), nullptr, nullptr, session_key.data(), nullptr) == 1;
        } else {
            ok = ok && derive_session_bytes(master_key, master_salt, label_authentication, auth_key) &&
                 hmac_sha1_pads(auth_key, pads_) &&
                 EVP_EncryptInit_ex(cipher_.get(), EVP_aes_128_ctr(), nullptr, session_key.data(), nullptr) == 1;
        }
        util::secure_wipe(session_key.data(), session_key.size());
        util::secure_wipe(auth_key.data(), auth_key.size());
        return ok;
    }

    // The header's length with its CSRCs and extension; none when the packet is shorter.
    static std::optional<std::size_t> header_bytes(std::span<const std::uint8_t> packet) noexcept {
        if (packet.size() < rtp_fixed_header_bytes) return std::nullopt;
        std::size_t header = rtp_fixed_header_bytes + 4 * std::size_t{packet[0] & 0x0Fu};
        if ((packet[0] & 0x10u) != 0) {
            if (packet.size() < header + 4) return std::nullopt;
            header += 4 + 4 * std::size_t{get_u16(&packet[header + 2])};
        }
        if (packet.size() < header) return std::nullopt;
        return header;
    }

    // The packet's index from its sequence number and its stream's latest index, the rollover
    // counter guessed as libsrtp guesses it (RFC 3711 3.3.1, Appendix A); none when the packet
    // is not ahead of the latest. A new stream starts at its first sequence number, ROC 0.
    std::optional<std::uint64_t> next_index(std::uint32_t ssrc, std::uint16_t sequence) noexcept {
        auto found = std::find_if(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.ssrc == ssrc; });
        if (found == streams_.end()) {
            // The table holds a publisher group's streams without growing; a stream past them
            // grows it, and a failure to grow refuses the packet.
            try {
                streams_.push_back({ssrc, sequence});
            } catch (const std::bad_alloc&) {
                return std::nullopt;
            }
            return sequence;
        }
        const std::uint64_t latest = found->index;
        const auto latest_roc = static_cast<std::uint32_t>(latest >> 16);
        const auto latest_sequence = static_cast<std::uint16_t>(latest);
        std::uint64_t guess = sequence;
        if (latest > sequence_median) {
            std::uint32_t roc = latest_roc;
            if (latest_sequence < sequence_median) {
                if (std::uint32_t{sequence} - latest_sequence > sequence_median) --roc;
            } else if (latest_sequence - sequence_median > sequence) {
                ++roc;
            }
            guess = (std::uint64_t{roc} << 16) | sequence;
        }
        if (guess <= latest || guess >= (std::uint64_t{1} << 48)) return std::nullopt;
        found->index = guess;
        return guess;
    }

    SrtpProfile profile_;
    CipherContext cipher_;
    // 14 bytes for AES-CM, the first 12 for AES-GCM.
    std::array<std::uint8_t, 14> salt_{};
    HmacSha1Pads pads_;
    std::vector<Stream> streams_;
};

void SrtpSession::ProtectorDelete::operator()(RtpProtector* protector) const noexcept { delete protector; }

struct SrtpSession::Buffers {
    alignas(8) std::array<std::uint8_t, srtp_max_rtp_bytes + SRTP_MAX_TRAILER_LEN> rtp;
    alignas(8) std::array<std::uint8_t, srtp_max_rtcp_bytes> rtcp;
};

void SrtpSession::Dealloc::operator()(srtp_ctx_t_* session) const noexcept { srtp_dealloc(session); }

util::Result<SrtpSession, SrtpError> SrtpSession::create(const SrtpMasterKey& local, const SrtpMasterKey& remote) {
    if (local.profile() != remote.profile()) return util::fail(SrtpError::ProfileMismatch);
    if (!libsrtp_ready()) return util::fail(SrtpError::LibraryInit);
    auto outbound = RtpProtector::create(local);
    if (!outbound) return util::fail(outbound.error());
    auto inbound = create_context(remote, ssrc_any_inbound);
    if (!inbound) return util::fail(inbound.error());
    return SrtpSession(std::move(*outbound), Context(*inbound), std::make_unique<Buffers>());
}

SrtpSession::SrtpSession(Protector outbound, Context inbound, std::unique_ptr<Buffers> buffers) noexcept
    : outbound_(std::move(outbound)),
      inbound_(std::move(inbound)),
      buffers_(std::move(buffers)),
      counters_(std::make_shared<SrtcpCounters>()) {}

SrtpSession::SrtpSession(SrtpSession&&) noexcept = default;
SrtpSession& SrtpSession::operator=(SrtpSession&&) noexcept = default;
SrtpSession::~SrtpSession() = default;

util::Result<std::span<const std::uint8_t>, SrtpError> SrtpSession::protect_rtp(
    std::span<const std::uint8_t> rtp) noexcept {
    if (rtp.size() > srtp_max_rtp_bytes) return util::fail(SrtpError::PacketTooLarge);
    std::copy(rtp.begin(), rtp.end(), buffers_->rtp.begin());
    const auto length = outbound_->protect(buffers_->rtp, rtp.size());
    if (!length) return util::fail(length.error());
    return std::span<const std::uint8_t>(buffers_->rtp.data(), *length);
}

std::optional<std::span<const std::uint8_t>> SrtpSession::unprotect_rtcp(
    std::span<const std::uint8_t> srtcp) noexcept {
    const auto drop = [](std::atomic<std::uint64_t>& counter) {
        util::atomic_saturating_add(counter);
        return std::nullopt;
    };
    if (srtcp.size() > buffers_->rtcp.size()) return drop(counters_->rtcp_malformed_total);
    std::copy(srtcp.begin(), srtcp.end(), buffers_->rtcp.begin());
    int length = static_cast<int>(srtcp.size());
    switch (srtp_unprotect_rtcp(inbound_.get(), buffers_->rtcp.data(), &length)) {
        case srtp_err_status_ok:
            util::atomic_saturating_add(counters_->rtcp_packets_unprotected_total);
            return std::span<const std::uint8_t>(buffers_->rtcp.data(), static_cast<std::size_t>(length));
        case srtp_err_status_auth_fail: return drop(counters_->rtcp_auth_failures_total);
        case srtp_err_status_replay_fail:
        case srtp_err_status_replay_old: return drop(counters_->rtcp_replays_total);
        default: return drop(counters_->rtcp_malformed_total);
    }
}

}  // namespace tindervox_relay::rtc
