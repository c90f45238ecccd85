// The SDP offer as the relay receives it (after the Opus rewrite) and the answer parser on answers
// shaped like the ones standard answerers send, and on the ones it must refuse.
#include "engine/relay/rtc/sdp.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/relay/rtc/sdp_opus.h"

namespace tindervox_relay::rtc::sdp {
namespace sdp_test {

// Byte i is i * 8 + 1, from 0x01 for i = 0 to 0xF9 (249) for i = 31. It fits a byte without
// wrapping and no value repeats, so a swapped or dropped byte shows in the text. fingerprint_line
// spells out the same bytes and must change with this formula.
Sha256Digest counting_digest() {
    Sha256Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 8 + 1);
    return digest;
}

// Builds one media entry per bus, in the order given. The fixed values are repeated as text in
// section(), session_head and fingerprint_line, so a change here needs the same change there.
OfferDescription offer_with(std::initializer_list<const char*> buses) {
    OfferDescription offer;
    offer.session_id = 4242;
    offer.ice_ufrag = "uFrg";
    offer.ice_pwd = "pwd0123456789abcdefghij";
    offer.fingerprint = counting_digest();
    offer.cname = "cname0";
    offer.candidates.push_back(IceCandidate::host(*SocketAddress::parse("192.0.2.10:40000")));
    // The public address comes first, then the local one it maps to, which the expected text shows
    // as raddr and rport.
    offer.candidates.push_back(IceCandidate::server_reflexive(*SocketAddress::parse("203.0.113.5:50000"),
                                                              *SocketAddress::parse("192.0.2.10:40000")));
    std::uint32_t ssrc = 1000;
    int mid = 0;
    // Mids count from 0 and SSRCs from 1000, so the second bus has mid 1 and SSRC 1001. The bus
    // name fills two fields, which is why section() prints it twice in each msid.
    for (const char* bus : buses) offer.media.push_back({std::to_string(mid++), bus, bus, ssrc++});
    return offer;
}

// The written form of counting_digest(): upper-case hex pairs joined by colons, with the line
// ending included because section() inserts it as a whole line.
constexpr std::string_view fingerprint_line =
    "a=fingerprint:sha-256 "
    "01:09:11:19:21:29:31:39:41:49:51:59:61:69:71:79:81:89:91:99:A1:A9:B1:B9:C1:C9:D1:D9:E1:E9:F1:F9\r\n";

// The exact text expected for one media section, line order included; only the mid, bus, SSRC and
// fmtp parameters vary. The candidate priorities follow the ICE formula: 126 * 2^24 + 65535 * 2^8
// + 255 = 2130706431 for the host, and with 100 in place of 126, 1694498815 for the server
// reflexive one.
std::string section(std::string_view mid, std::string_view bus, std::uint32_t ssrc, std::string_view fmtp) {
    return fmt::format(
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "a=ice-ufrag:uFrg\r\n"
        "a=ice-pwd:pwd0123456789abcdefghij\r\n"
        "{}"
        "a=setup:actpass\r\n"
        "a=mid:{}\r\n"
        "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
        "a=extmap:2 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
        "a=sendonly\r\n"
        "a=msid:{} {}\r\n"
        "a=rtcp-mux\r\n"
        "a=rtpmap:111 opus/48000/2\r\n"
        "a=fmtp:111 {}\r\n"
        "a=ssrc:{} cname:cname0\r\n"
        "a=ssrc:{} msid:{} {}\r\n"
        "a=candidate:1 1 udp 2130706431 192.0.2.10 40000 typ host\r\n"
        "a=candidate:2 1 udp 1694498815 203.0.113.5 50000 typ srflx raddr 192.0.2.10 rport 40000\r\n"
        "a=end-of-candidates\r\n",
        fingerprint_line, mid, bus, bus, fmtp, ssrc, ssrc, bus, bus);
}

// Carries the session id 4242 from offer_with() and stops before the group line, since that line
// lists the mids and so depends on the number of buses.
constexpr std::string_view session_head = "v=0\r\no=- 4242 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

TEST(SdpOffer, OneMonoBusAfterTheOpusRewrite) {
    // The rewrite works on the finished text, so it runs after write_offer(). The comparison
    // covers the whole offer, so an added, lost or moved line fails the test.
    const auto offer = munge_opus_params(write_offer(offer_with({"music"})), false, 48 * 1024);
    EXPECT_EQ(offer, std::string(session_head) + "a=group:BUNDLE 0\r\na=msid-semantic:WMS *\r\n" +
                         section("0", "music", 1000,
                                 "minptime=10;useinbandfec=0;sprop-stereo=0;stereo=0;maxaveragebitrate=49152"));
}

// The stereo flag and the bitrate apply to the offer as a whole: both sections get stereo=1 and
// 163840 (160 * 1024), whichever bus is the stereo one. The dot in room.mix must come through
// unchanged.
TEST(SdpOffer, TwoBusesOneStereoAfterTheOpusRewrite) {
    const auto offer = munge_opus_params(write_offer(offer_with({"voice", "room.mix"})), true, 160 * 1024);
    const std::string fmtp = "minptime=10;useinbandfec=0;sprop-stereo=1;stereo=1;maxaveragebitrate=163840";
    EXPECT_EQ(offer, std::string(session_head) + "a=group:BUNDLE 0 1\r\na=msid-semantic:WMS *\r\n" +
                         section("0", "voice", 1000, fmtp) + section("1", "room.mix", 1001, fmtp));
}

TEST(SdpOffer, OurOwnOfferIsNotAnAnswer) {
    // An offer says actpass, which no answer may: the parser must not take one for the other.
    EXPECT_EQ(parse_answer(write_offer(offer_with({"a"}))).error(), SdpError::BadSetup);
}

// An answer as aiortc writes it: candidates and credentials per section, several fingerprints.
constexpr std::string_view aiortc_answer =
    "v=0\r\n"
    "o=- 3912345678 3912345678 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=audio 50123 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=recvonly\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=extmap:2 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=mid:0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=rtcp-mux\r\n"
    "a=ssrc:1234 cname:abc\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=candidate:0a1b 1 udp 2130706431 127.0.0.1 50123 typ host\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:AbCd\r\n"
    "a=ice-pwd:0123456789abcdefABCDEF\r\n"
    "a=fingerprint:sha-256 "
    "0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F:20:21:22:23:24:25:26:27:28:29\r\n"
    "a=fingerprint:sha-384 00:11\r\n"
    "a=setup:active\r\n"
    "m=audio 50123 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=recvonly\r\n"
    "a=mid:1\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 OPUS/48000/2\r\n"
    "a=ice-ufrag:AbCd\r\n"
    "a=ice-pwd:0123456789abcdefABCDEF\r\n"
    "a=fingerprint:sha-256 "
    "0a:0b:0c:0d:0e:0f:10:11:12:13:14:15:16:17:18:19:1a:1b:1c:1d:1e:1f:20:21:22:23:24:25:26:27:28:29\r\n"
    "a=setup:active\r\n";

// Extension ids have to be looked up by URI: this answer uses 1 for the mid and 2 for the audio
// level, the reverse of our offer. The two sections write the same digest in different letter
// case, which must not count as a conflict, and the sha-384 line is passed over.
TEST(SdpAnswer, ReadsAnAiortcAnswer) {
    const auto answer = parse_answer(aiortc_answer);
    ASSERT_TRUE(answer.has_value()) << to_string(answer.error());
    EXPECT_EQ(answer->ice_ufrag, "AbCd");
    EXPECT_EQ(answer->ice_pwd, "0123456789abcdefABCDEF");
    EXPECT_EQ(answer->fingerprint[0], 0x0A);
    // The digest counts up from 0x0A, so its last byte, at index 31, is 0x0A + 31 = 0x29.
    EXPECT_EQ(answer->fingerprint[31], 0x29);
    EXPECT_EQ(answer->setup, DtlsSetup::Active);
    // An ASSERT, because the lines below index both entries.
    ASSERT_EQ(answer->media.size(), 2u);
    EXPECT_EQ(answer->media[0].mid, "0");
    EXPECT_EQ(answer->media[0].opus_payload_type, 111);
    EXPECT_EQ(answer->media[0].mid_extension_id, std::optional<std::uint8_t>(1));
    EXPECT_EQ(answer->media[0].audio_level_extension_id, std::optional<std::uint8_t>(2));
    EXPECT_EQ(answer->media[1].mid, "1");
    EXPECT_FALSE(answer->media[1].audio_level_extension_id.has_value());
    ASSERT_EQ(answer->candidates.size(), 1u);
    // The candidate is kept as text, without the a= in front.
    EXPECT_EQ(answer->candidates[0], "candidate:0a1b 1 udp 2130706431 127.0.0.1 50123 typ host");
}

// Replaces every occurrence, so an edit reaches both sections when both contain the text. `from`
// must not be empty, or the loop would never end.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
    std::string out(text);
    // The search resumes after the inserted text. One case replaces the a=mid:1 line with itself
    // plus another line; searching again from `at` would find it forever.
    for (auto at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
        out.replace(at, from.size(), to);
    }
    return out;
}

// Each edited case breaks one thing in an answer that otherwise parses, so the error can only come
// from that edit. If aiortc_answer changes and an edit no longer matches, the text stays valid and
// the case fails as accepted.
TEST(SdpAnswer, RefusesWhatTheSessionCannotUse) {
    // Matches in both sections but not the sha-384 line, which stays in place and must not stand
    // in for the missing SHA-256 fingerprint.
    const std::string sha256 = "a=fingerprint:sha-256 ";
    // Letter case decides how far some edits reach. Removing Opus takes two replacements, for
    // opus/ and OPUS/, while moving the lower-case rtpmap to 96 alters the first section alone,
    // which is enough for a refusal. The short digest leaves 31 bytes of 32 in both sections.
    const struct {
        const char* name;
        std::string text;
        SdpError error;
    } cases[] = {
        {"no fingerprint", replaced(aiortc_answer, sha256, "a=x-fingerprint:sha-256 "), SdpError::NoSha256Fingerprint},
        {"only another hash", replaced(aiortc_answer, sha256, "a=fingerprint:sha-1 "), SdpError::NoSha256Fingerprint},
        {"short digest", replaced(aiortc_answer, ":28:29\r\n", ":28\r\n"), SdpError::BadFingerprint},
        {"no opus", replaced(replaced(aiortc_answer, "opus/", "PCMU/"), "OPUS/", "PCMU/"), SdpError::NoOpus},
        {"opus not in the m-line", replaced(aiortc_answer, "a=rtpmap:111 opus", "a=rtpmap:96 opus"), SdpError::NoOpus},
        {"no bundle", replaced(aiortc_answer, "a=group:BUNDLE 0 1\r\n", ""), SdpError::NoBundle},
        {"section outside the bundle", replaced(aiortc_answer, "BUNDLE 0 1", "BUNDLE 0"), SdpError::NotBundled},
        {"garbage line", replaced(aiortc_answer, "a=rtcp:9", "garbage"), SdpError::MalformedLine},
        {"control byte", replaced(aiortc_answer, "s=-", std::string("s=\x01")), SdpError::MalformedLine},
        {"not sdp", "HTTP/1.1 200 OK\r\n", SdpError::NotSdp},
        {"empty", "", SdpError::NotSdp},
        {"no media", "v=0\r\ns=-\r\n", SdpError::NoMedia},
        {"rejected section", replaced(aiortc_answer, "m=audio 50123", "m=audio 0"), SdpError::RejectedMedia},
        {"video", replaced(aiortc_answer, "m=audio", "m=video"), SdpError::NotAudio},
        {"no rtcp-mux", replaced(aiortc_answer, "a=rtcp-mux\r\n", ""), SdpError::NoRtcpMux},
        {"setup actpass", replaced(aiortc_answer, "a=setup:active", "a=setup:actpass"), SdpError::BadSetup},
        {"no ice-pwd", replaced(aiortc_answer, "a=ice-pwd:", "a=x-ice-pwd:"), SdpError::NoIceCredentials},
        {"ufrag with a colon", replaced(aiortc_answer, "ice-ufrag:AbCd", "ice-ufrag:Ab:d"), SdpError::NoIceCredentials},
        {"two ufrags", replaced(aiortc_answer, "a=mid:1\r\n", "a=mid:1\r\na=ice-ufrag:WxYz\r\n"),
         SdpError::ConflictingIceCredentials},
        {"bad extmap", replaced(aiortc_answer, "a=extmap:1 ", "a=extmap:x "), SdpError::BadExtension},
        {"too large", std::string(aiortc_answer) + std::string(answer_max_bytes, 'a'), SdpError::TooLarge},
    };
    for (const auto& c : cases) {
        const auto answer = parse_answer(c.text);
        // Stops at the first case wrongly accepted, since there is then no error to read; a merely
        // different error lets the remaining cases run.
        ASSERT_FALSE(answer.has_value()) << c.name;
        EXPECT_EQ(answer.error(), c.error) << c.name << ": " << to_string(answer.error());
    }
}

// Credentials, fingerprint, setup and rtcp-mux stand before the m-line and the section has none of
// its own. The text also uses bare LF endings, SHA-256 in capitals, a mid that is not a number and
// no candidates, all of which are accepted.
TEST(SdpAnswer, SessionLevelValuesApplyToEverySection) {
    const std::string text =
        "v=0\n"
        "a=group:BUNDLE a\n"
        "a=ice-ufrag:AbCd\n"
        "a=ice-pwd:0123456789abcdefABCDEF\n"
        "a=fingerprint:SHA-256 "
        "0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F:20:21:22:23:24:25:26:27:28:29\n"
        "a=setup:passive\n"
        "a=rtcp-mux\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 0 109\n"
        "a=mid:a\n"
        "a=rtpmap:0 PCMU/8000\n"
        "a=rtpmap:109 opus/48000/2\n";
    const auto answer = parse_answer(text);
    ASSERT_TRUE(answer.has_value()) << to_string(answer.error());
    EXPECT_EQ(answer->setup, DtlsSetup::Passive);
    // The type comes from the Opus rtpmap, not from the first entry of the m-line, which is 0 for
    // PCMU.
    EXPECT_EQ(answer->media.at(0).opus_payload_type, 109);
}

TEST(IceCandidateText, ReadsAndWritesTheAttributeForm) {
    // Takes in the a= prefix, UDP in capitals, the trailing generation pair and the line ending.
    // The IPv6 address stands bare here, while SocketAddress::parse is given it in brackets with
    // the port.
    const auto host = parse_candidate("a=candidate:0a1b 1 UDP 2130706431 ::1 50123 typ host generation 0\r\n");
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(host->address, *SocketAddress::parse("[::1]:50123"));
    EXPECT_EQ(host->kind, CandidateKind::Host);
    const auto written = IceCandidate::server_reflexive(*SocketAddress::parse("203.0.113.5:1"),
                                                        *SocketAddress::parse("10.0.0.1:2"));
    // A failed parse compares unequal to a candidate, so this catches text that cannot be read
    // back as well as a changed value.
    EXPECT_EQ(parse_candidate(written.to_sdp()), written);

    // Each line has one fault: 70000 is above the highest port, 65535, abcd.local is a name
    // instead of an address, and the two malformed lines lack typ and the candidate: prefix.
    const struct {
        const char* text;
        CandidateError error;
    } refused[] = {
        {"candidate:1 1 tcp 1 127.0.0.1 9 typ host tcptype active", CandidateError::NotUdp},
        {"candidate:1 1 udp 1 abcd.local 9 typ host", CandidateError::BadAddress},
        {"candidate:1 1 udp 1 127.0.0.1 70000 typ host", CandidateError::BadPort},
        {"candidate:1 1 udp 1 127.0.0.1 9 typ nat", CandidateError::UnknownType},
        {"candidate:1 1 udp 0 127.0.0.1 9 typ host", CandidateError::BadPriority},
        {"candidate:1 1 udp 1 127.0.0.1 9 host", CandidateError::Malformed},
        {"1 1 udp 1 127.0.0.1 9 typ host", CandidateError::Malformed},
    };
    for (const auto& c : refused) EXPECT_EQ(parse_candidate(c.text).error(), c.error) << c.text;
}

}  // namespace sdp_test
}  // namespace tindervox_relay::rtc::sdp
