// SRTP against a libsrtp2 peer playing the relay: our RTP protected under each profile, the peer's
// RTCP unprotected, and every bad SRTCP packet dropped and counted; DTLS keying material split by role.
#include "engine/relay/rtc/srtp_session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/relay/rtc/rtp_writer.h"
#include "relay/relay_test_support.h"

namespace tindervox_relay::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::PeerSrtp;

constexpr SrtpProfile profiles[] = {SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmHmacSha1_80};

std::size_t tag_bytes(SrtpProfile profile) { return profile == SrtpProfile::AeadAes128Gcm ? 16 : 10; }

// Keying material as DTLS would export it, with the two sides' keys and salts cut out by hand.
struct DtlsKeys {
    DtlsKeys(SrtpProfile profile, std::uint8_t seed) : profile(profile) {
        material.resize(dtls_srtp_keying_material_bytes(profile));
        for (std::size_t i = 0; i < material.size(); ++i) material[i] = static_cast<std::uint8_t>(seed + 7 * i);
        const std::size_t key = 16;
        const std::size_t salt = master_salt_bytes(profile);
        client.assign(material.begin(), material.begin() + key);
        client.insert(client.end(), material.begin() + 2 * key, material.begin() + 2 * key + salt);
        server.assign(material.begin() + key, material.begin() + 2 * key);
        server.insert(server.end(), material.begin() + 2 * key + salt, material.end());
    }

    // Our session, as the DTLS client.
    SrtpSession session() const {
        auto keys = srtp_keys_from_dtls(profile, material, DtlsRole::Client);
        EXPECT_TRUE(keys.has_value());
        auto created = SrtpSession::create(keys->local, keys->remote);
        EXPECT_TRUE(created.has_value());
        return std::move(*created);
    }

    SrtpProfile profile;
    Bytes material;
    Bytes client;
    Bytes server;
};

Bytes rtp_packet(RtpPacketWriter& writer, std::uint64_t rtp_timestamp) {
    const Bytes payload(80, 0x5A);
    Bytes out(rtp_max_header_bytes + payload.size());
    auto length = writer.write({.payload = payload, .rtp_timestamp = rtp_timestamp,
                                .audio_level = RtpAudioLevel{-20, true}},
                               out);
    out.resize(length.value_or(0));
    return out;
}

// A receiver report from the relay's SSRC.
Bytes receiver_report() { return {0x80, 0xC9, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD}; }

TEST(SrtpSession, ProtectsRtpThatThePeerUnprotects) {
    for (const SrtpProfile profile : profiles) {
        SCOPED_TRACE(static_cast<int>(profile));
        const DtlsKeys keys(profile, 3);
        SrtpSession ours = keys.session();
        PeerSrtp peer(profile, keys.client, false);
        auto numbering = random_stream_numbering(2);
        ASSERT_TRUE(numbering.has_value());
        std::vector<RtpPacketWriter> writers;
        for (const auto& n : *numbering) {
            writers.push_back(*RtpPacketWriter::create(
                {.payload_type = 111, .numbering = n, .audio_level_extension_id = 1, .mid_extension_id = 3, .mid = "0"}));
        }
        for (std::uint64_t k = 0; k < 3; ++k) {
            for (auto& writer : writers) {
                const Bytes rtp = rtp_packet(writer, k * 960);
                auto protected_packet = ours.protect_rtp(rtp);
                ASSERT_TRUE(protected_packet.has_value());
                Bytes srtp(protected_packet->begin(), protected_packet->end());
                EXPECT_EQ(srtp.size(), rtp.size() + tag_bytes(profile));
                EXPECT_NE(Bytes(srtp.begin() + 12, srtp.begin() + static_cast<std::ptrdiff_t>(rtp.size())),
                          Bytes(rtp.begin() + 12, rtp.end()));
                ASSERT_TRUE(peer.unprotect_rtp(srtp));
                EXPECT_EQ(srtp, rtp);
            }
        }
    }
}

// An RTP packet of `ssrc` and `sequence` with `csrcs` contributing sources and, when
// `extension_words` is set, a header extension of that many 32-bit words.
Bytes hand_made_rtp(std::uint32_t ssrc, std::uint16_t sequence, std::uint8_t csrcs,
                    std::optional<std::uint8_t> extension_words, std::size_t payload_bytes) {
    Bytes packet{static_cast<std::uint8_t>(0x80 | (extension_words ? 0x10 : 0) | csrcs), 111,
                 static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence), 0x12, 0x34, 0x56, 0x78,
                 static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
                 static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
    for (std::uint8_t c = 0; c < csrcs; ++c) packet.insert(packet.end(), {0xC5, 0x5C, c, 0x01});
    if (extension_words) {
        packet.insert(packet.end(), {0xBE, 0xDE, 0x00, *extension_words});
        for (std::uint8_t w = 0; w < *extension_words; ++w) packet.insert(packet.end(), {0x10, w, 0x00, 0x00});
    }
    for (std::size_t i = 0; i < payload_bytes; ++i) packet.push_back(static_cast<std::uint8_t>(i * 13 + 1));
    return packet;
}

// The sequence numbers one stream sends from `start` on: a run of single steps, then single steps,
// small and large forward jumps (up to 0x7FFF, the longest libsrtp takes for forward) in turn,
// until the sequence has wrapped `wraps` times past a first run through its start.
std::vector<std::uint16_t> sequence_plan(std::uint16_t start, std::uint32_t wraps) {
    constexpr std::uint32_t steps[] = {1, 1, 1, 0x3FFF, 1, 0x7FFF, 0x100, 2, 0x6000, 1, 0x7FFE, 0x1234};
    std::vector<std::uint16_t> plan;
    std::uint64_t index = start;
    for (int i = 0; i < 24; ++i) plan.push_back(static_cast<std::uint16_t>(index++));
    for (std::size_t k = 0; index < start + (std::uint64_t{wraps} << 16) + 8; ++k) {
        index += steps[k % std::size(steps)];
        plan.push_back(static_cast<std::uint16_t>(index));
    }
    return plan;
}

// Relays read our packets with libsrtp: every packet must be the very bytes libsrtp makes of it,
// for several SSRCs at once, header forms with contributing sources and extensions, empty and
// long payloads, and sequence numbers from starts below and above the middle of their range,
// through two wraps (the rollover counter moves on twice) and forward jumps.
TEST(SrtpSession, ProtectsRtpToTheBytesLibsrtpMakes) {
    struct Case {
        std::uint32_t ssrc;
        std::uint8_t csrcs;
        std::optional<std::uint8_t> extension_words;
        std::size_t payload_bytes;
    };
    const Case cases[] = {{0x0A0B0C0D, 0, std::nullopt, 80}, {0xFFFFFFFF, 0, 2, 160},
                          {0x00000001, 3, std::nullopt, 1}, {0x7E57ED00, 2, 5, 0}, {0x11223344, 0, 1, 1200}};
    constexpr std::uint16_t starts[] = {0x0000, 0x0001, 0x1234, 0x7FFE, 0x8000, 0xC000, 0xFFEC};
    for (const SrtpProfile profile : profiles) {
        for (const std::uint16_t start : starts) {
            SCOPED_TRACE(::testing::Message() << "profile " << static_cast<int>(profile) << std::hex << " start " << start);
            const DtlsKeys keys(profile, 9);
            SrtpSession ours = keys.session();
            PeerSrtp reference(profile, keys.client, true);
            PeerSrtp reader(profile, keys.client, false);
            for (const std::uint16_t sequence : sequence_plan(start, 2)) {
                for (const Case& c : cases) {
                    SCOPED_TRACE(::testing::Message() << std::hex << "ssrc " << c.ssrc << " sequence " << sequence);
                    const Bytes rtp = hand_made_rtp(c.ssrc, sequence, c.csrcs, c.extension_words, c.payload_bytes);
                    Bytes expected = rtp;
                    ASSERT_TRUE(reference.protect_rtp(expected));
                    auto protected_packet = ours.protect_rtp(rtp);
                    ASSERT_TRUE(protected_packet.has_value());
                    Bytes srtp(protected_packet->begin(), protected_packet->end());
                    ASSERT_EQ(srtp, expected);
                    ASSERT_TRUE(reader.unprotect_rtp(srtp));
                    EXPECT_EQ(srtp, rtp);
                }
            }
        }
    }
}

// More streams than a publisher group has buses: each keeps its own rollover counter.
TEST(SrtpSession, ProtectsMoreStreamsThanAGroupHasBuses) {
    for (const SrtpProfile profile : profiles) {
        SCOPED_TRACE(static_cast<int>(profile));
        const DtlsKeys keys(profile, 5);
        SrtpSession ours = keys.session();
        PeerSrtp reference(profile, keys.client, true);
        for (const std::uint16_t sequence : {std::uint16_t{0xFFFE}, std::uint16_t{0xFFFF}, std::uint16_t{0}}) {
            for (std::uint32_t ssrc = 1; ssrc <= 40; ++ssrc) {
                const Bytes rtp = hand_made_rtp(ssrc, sequence, 0, std::nullopt, 20);
                Bytes expected = rtp;
                ASSERT_TRUE(reference.protect_rtp(expected));
                auto protected_packet = ours.protect_rtp(rtp);
                ASSERT_TRUE(protected_packet.has_value()) << ssrc;
                ASSERT_EQ(Bytes(protected_packet->begin(), protected_packet->end()), expected) << ssrc;
            }
        }
    }
}

// A packet that is not ahead of its stream's latest would reuse a key stream, and a packet too
// short for its own header has nothing to protect: both are refused, and the stream goes on.
TEST(SrtpSession, RefusesARepeatedOrOlderSequenceNumberAndATruncatedHeader) {
    for (const SrtpProfile profile : profiles) {
        SCOPED_TRACE(static_cast<int>(profile));
        const DtlsKeys keys(profile, 4);
        SrtpSession ours = keys.session();
        PeerSrtp reader(profile, keys.client, false);
        const auto protect = [&](const Bytes& rtp) { return ours.protect_rtp(rtp).has_value(); };
        EXPECT_TRUE(protect(hand_made_rtp(7, 100, 0, std::nullopt, 20)));
        EXPECT_FALSE(protect(hand_made_rtp(7, 100, 0, std::nullopt, 20))) << "repeated";
        EXPECT_FALSE(protect(hand_made_rtp(7, 99, 0, std::nullopt, 20))) << "older";
        EXPECT_TRUE(protect(hand_made_rtp(8, 100, 0, std::nullopt, 20))) << "another SSRC has its own numbers";
        Bytes truncated = hand_made_rtp(7, 101, 3, 2, 0);
        truncated.resize(truncated.size() - 1);
        EXPECT_FALSE(protect(truncated)) << "truncated extension";
        EXPECT_FALSE(protect(Bytes{0x80, 111, 0, 102, 0, 0, 0, 0, 0, 0, 0})) << "shorter than a fixed header";
        const Bytes next = hand_made_rtp(7, 101, 0, std::nullopt, 20);
        auto protected_packet = ours.protect_rtp(next);
        ASSERT_TRUE(protected_packet.has_value());
        Bytes srtp(protected_packet->begin(), protected_packet->end());
        ASSERT_TRUE(reader.unprotect_rtp(srtp));
        EXPECT_EQ(srtp, next);
    }
}

TEST(SrtpSession, UnprotectsThePeersRtcpAndCountsEveryPacketItDrops) {
    for (const SrtpProfile profile : profiles) {
        SCOPED_TRACE(static_cast<int>(profile));
        const DtlsKeys keys(profile, 11);
        SrtpSession ours = keys.session();
        PeerSrtp peer(profile, keys.server, true);
        const DtlsKeys stranger_keys(profile, 12);
        PeerSrtp stranger(profile, stranger_keys.server, true);

        const auto unprotect = [&](const Bytes& srtcp) -> std::optional<Bytes> {
            auto rtcp = ours.unprotect_rtcp(srtcp);
            if (!rtcp) return std::nullopt;
            return Bytes(rtcp->begin(), rtcp->end());
        };
        const auto from_peer = [&](PeerSrtp& sender) {
            Bytes packet = receiver_report();
            EXPECT_TRUE(sender.protect_rtcp(packet));
            return packet;
        };

        const Bytes first = from_peer(peer);
        EXPECT_EQ(unprotect(first), receiver_report());

        Bytes tampered = from_peer(peer);
        tampered[6] ^= 0x01;
        EXPECT_EQ(unprotect(tampered), std::nullopt) << "tampered";
        EXPECT_EQ(unprotect(first), std::nullopt) << "replayed";
        // An index we have not seen yet, so that the key and not the replay check is what fails.
        for (int i = 0; i < 4; ++i) (void)from_peer(stranger);
        EXPECT_EQ(unprotect(from_peer(stranger)), std::nullopt) << "another key";
        EXPECT_EQ(unprotect(Bytes{0x80, 0xC9, 0x00}), std::nullopt) << "truncated";
        EXPECT_EQ(unprotect(Bytes(srtp_max_rtcp_bytes + 1, 0x80)), std::nullopt) << "oversized";
        // None of them disturbs what follows.
        EXPECT_EQ(unprotect(from_peer(peer)), receiver_report());

        EXPECT_EQ(ours.counters()->snapshot(), (SrtcpCountersSnapshot{.rtcp_packets_unprotected_total = 2,
                                                                      .rtcp_auth_failures_total = 2,
                                                                      .rtcp_replays_total = 1,
                                                                      .rtcp_malformed_total = 2}));
    }
}

TEST(SrtpSession, RefusesAnRtpPacketTooLargeToProtect) {
    SrtpSession ours = DtlsKeys(SrtpProfile::AeadAes128Gcm, 1).session();
    Bytes rtp(srtp_max_rtp_bytes + 1, 0);
    rtp[0] = 0x80;
    auto refused = ours.protect_rtp(rtp);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), SrtpError::PacketTooLarge);
}

TEST(SrtpKeys, SplitsDtlsKeyingMaterialByRole) {
    for (const SrtpProfile profile : profiles) {
        const DtlsKeys keys(profile, 5);
        for (const DtlsRole role : {DtlsRole::Client, DtlsRole::Server}) {
            auto pair = srtp_keys_from_dtls(profile, keys.material, role);
            ASSERT_TRUE(pair.has_value());
            const Bytes& local = role == DtlsRole::Client ? keys.client : keys.server;
            const Bytes& remote = role == DtlsRole::Client ? keys.server : keys.client;
            EXPECT_EQ(Bytes(pair->local.expose().begin(), pair->local.expose().end()), local);
            EXPECT_EQ(Bytes(pair->remote.expose().begin(), pair->remote.expose().end()), remote);
            EXPECT_EQ(pair->local.profile(), profile);
        }
        const Bytes short_material(keys.material.begin(), keys.material.end() - 1);
        EXPECT_EQ(srtp_keys_from_dtls(profile, short_material, DtlsRole::Client).error(),
                  SrtpError::KeyingMaterialLength);
        EXPECT_EQ(srtp_profile_from_dtls_id(dtls_srtp_profile_id(profile)), profile);
    }
    EXPECT_EQ(srtp_profile_from_dtls_id(0x0002), std::nullopt);
}

TEST(SrtpKeys, RefusesWrongLengthsAndMixedProfilesAndLeavesNothingInAMovedKey) {
    const Bytes key(16, 1);
    const Bytes salt12(12, 2);
    const Bytes salt14(14, 2);
    EXPECT_EQ(SrtpMasterKey::from_parts(SrtpProfile::AeadAes128Gcm, key, salt14).error(), SrtpError::KeyLength);
    EXPECT_EQ(SrtpMasterKey::from_parts(SrtpProfile::Aes128CmHmacSha1_80, key, salt12).error(), SrtpError::KeyLength);
    EXPECT_EQ(SrtpMasterKey::from_parts(SrtpProfile::AeadAes128Gcm, Bytes(15, 1), salt12).error(), SrtpError::KeyLength);

    auto gcm = SrtpMasterKey::from_parts(SrtpProfile::AeadAes128Gcm, key, salt12);
    auto cm = SrtpMasterKey::from_parts(SrtpProfile::Aes128CmHmacSha1_80, key, salt14);
    ASSERT_TRUE(gcm && cm);
    EXPECT_EQ(SrtpSession::create(*gcm, *cm).error(), SrtpError::ProfileMismatch);

    SrtpMasterKey moved = std::move(*gcm);
    EXPECT_EQ(moved.expose().size(), 28U);
    EXPECT_TRUE(gcm->expose().empty());  // NOLINT(bugprone-use-after-move): the point of the check
}

// In a process where libsrtp was initialised before our first session, as a Python WebRTC stack
// in the process does: 0 when our session protects a packet that a session of that other user
// then reads back.
int exit_code_after_another_users_init() {
    if (srtp_init() != srtp_err_status_ok) return 2;
    const DtlsKeys keys(SrtpProfile::Aes128CmHmacSha1_80, 3);
    auto split = srtp_keys_from_dtls(keys.profile, keys.material, DtlsRole::Client);
    auto session = SrtpSession::create(split->local, split->remote);
    if (!session) return 1;
    Bytes rtp = {0x80, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7};
    rtp.resize(40, 0x5A);
    const auto protected_rtp = session->protect_rtp(rtp);
    if (!protected_rtp) return 3;
    Bytes packet(protected_rtp->begin(), protected_rtp->end());
    PeerSrtp other(keys.profile, keys.client, false);
    return other.unprotect_rtp(packet) && packet == rtp ? 0 : 4;
}

TEST(SrtpSession, WorksWhenAnotherLibraryOfTheProcessInitialisedLibsrtpFirst) {
    // A fresh process: the re-executed test binary runs only this test.
    const auto style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(exit_code_after_another_users_init()), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace tindervox_relay::rtc
