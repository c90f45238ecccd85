// libsrtp2 sessions for relay media: one outbound session under our key, one inbound session under
// the peer's, and the aligned buffers libsrtp works in.
#include "engine/relay/rtc/srtp_session.h"

#include <srtp2/srtp.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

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

struct SrtpSession::Buffers {
    alignas(8) std::array<std::uint8_t, srtp_max_rtp_bytes + SRTP_MAX_TRAILER_LEN> rtp;
    alignas(8) std::array<std::uint8_t, srtp_max_rtcp_bytes> rtcp;
};

void SrtpSession::Dealloc::operator()(srtp_ctx_t_* session) const noexcept { srtp_dealloc(session); }

util::Result<SrtpSession, SrtpError> SrtpSession::create(const SrtpMasterKey& local, const SrtpMasterKey& remote) {
    if (local.profile() != remote.profile()) return util::fail(SrtpError::ProfileMismatch);
    if (!libsrtp_ready()) return util::fail(SrtpError::LibraryInit);
    auto outbound = create_context(local, ssrc_any_outbound);
    if (!outbound) return util::fail(outbound.error());
    Context outbound_context(*outbound);
    auto inbound = create_context(remote, ssrc_any_inbound);
    if (!inbound) return util::fail(inbound.error());
    return SrtpSession(std::move(outbound_context), Context(*inbound), std::make_unique<Buffers>());
}

SrtpSession::SrtpSession(Context outbound, Context inbound, std::unique_ptr<Buffers> buffers) noexcept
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
    int length = static_cast<int>(rtp.size());
    if (srtp_protect(outbound_.get(), buffers_->rtp.data(), &length) != srtp_err_status_ok) {
        return util::fail(SrtpError::ProtectFailed);
    }
    return std::span<const std::uint8_t>(buffers_->rtp.data(), static_cast<std::size_t>(length));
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
