// The Opus parameter rewrite of the SDP offer, on offers shaped like a WebRTC stack's.
#include "engine/relay/rtc/sdp_opus.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace tindervox_relay::rtc {
namespace {

// Two audio sections, each with an Opus rtpmap and fmtp, plus a non-Opus codec in between.
constexpr std::string_view two_sections =
    "v=0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=20;useinbandfec=1\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=fmtp:0 x=1\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "a=rtpmap:111 OPUS/48000/2\r\n"
    "a=fmtp:111 ptime=20\r\n";

// The bitrate 48 * 1024 comes out as maxaveragebitrate=49152. In the first section minptime and
// useinbandfec change where they stand and the three missing keys follow; in the second, ptime is
// kept and all five are appended. The PCMU lines must come back untouched, and OPUS in capitals
// counts as Opus.
TEST(MungeOpusParams, TwoMonoBuses) {
    const auto out = munge_opus_params(two_sections, false, 48 * 1024);
    EXPECT_EQ(out,
              "v=0\r\n"
              "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\n"
              "a=rtpmap:111 opus/48000/2\r\n"
              "a=fmtp:111 minptime=10;useinbandfec=0;sprop-stereo=0;stereo=0;maxaveragebitrate=49152\r\n"
              "a=rtpmap:0 PCMU/8000\r\n"
              "a=fmtp:0 x=1\r\n"
              "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
              "a=rtpmap:111 OPUS/48000/2\r\n"
              "a=fmtp:111 ptime=20;minptime=10;useinbandfec=0;sprop-stereo=0;stereo=0;maxaveragebitrate=49152\r\n");
}

TEST(MungeOpusParams, StereoRewritesEveryOpusLine) {
    const auto out = munge_opus_params(two_sections, true, 160 * 1024);
    EXPECT_NE(out.find("a=fmtp:111 minptime=10;useinbandfec=0;sprop-stereo=1;stereo=1;maxaveragebitrate=163840\r\n"),
              std::string::npos);
    EXPECT_NE(out.find("a=fmtp:111 ptime=20;minptime=10;useinbandfec=0;sprop-stereo=1;stereo=1;maxaveragebitrate=163840\r\n"),
              std::string::npos);
    // This search would also hit sprop-stereo=0, so one check covers both keys in both sections.
    EXPECT_EQ(out.find("stereo=0"), std::string::npos);
}

// The double space after 96 becomes one, spaces around the pieces go, the empty piece is dropped,
// and cbr stays although it has no value. stereo=1 becomes stereo=0 in first place, while the
// absent sprop-stereo is added after the existing pieces.
TEST(MungeOpusParams, ExistingKeysKeepTheirPlaceAndOddPiecesSurvive) {
    const auto out = munge_opus_params(
        "a=rtpmap:96 opus/48000/2\n"
        "a=fmtp:96  stereo=1 ; ; cbr ;minptime=20;useinbandfec=1 \n",
        false, 49152);
    EXPECT_EQ(out,
              "a=rtpmap:96 opus/48000/2\n"
              "a=fmtp:96 stereo=0;cbr;minptime=10;useinbandfec=0;sprop-stereo=0;maxaveragebitrate=49152\n");
}

// The added line copies the CRLF or LF of its rtpmap. The last rtpmap has no ending, so it gets an
// LF before the new line and another after it. Payload type 1110 must not pass for 111.
TEST(MungeOpusParams, AnOfferWithoutAnOpusFmtpGetsOneAfterEachRtpmapWithItsEnding) {
    const auto out = munge_opus_params(
        "m=audio 9 RTP 111\r\n"
        "a=rtpmap:111 opus/48000/2\r\n"
        "m=audio 9 RTP 111\n"
        "a=rtpmap:111 opus/48000/2\n"
        "a=rtpmap:1110 other/8000\n"
        "a=rtpmap:111 opus/48000/2",
        false, 49152);
    constexpr std::string_view line = "a=fmtp:111 minptime=10;useinbandfec=0;sprop-stereo=0;stereo=0;maxaveragebitrate=49152";
    EXPECT_EQ(out, fmt::format("m=audio 9 RTP 111\r\n"
                               "a=rtpmap:111 opus/48000/2\r\n{0}\r\n"
                               "m=audio 9 RTP 111\n"
                               "a=rtpmap:111 opus/48000/2\n{0}\n"
                               "a=rtpmap:1110 other/8000\n"
                               "a=rtpmap:111 opus/48000/2\n{0}\n",
                               line));
}

// In 111opus no space separates the payload type from the codec, so that line is not an Opus
// rtpmap. Stereo and a bitrate of 1 would show in the output if anything were rewritten.
TEST(MungeOpusParams, NoOpusRtpmapLeavesTheTextUnchanged) {
    for (const std::string_view sdp : {std::string_view("v=0\r\na=rtpmap:0 PCMU/8000\r\na=fmtp:0 a=b\r\n"),
                                       std::string_view("a=rtpmap:111opus/48000\r\n"), std::string_view("")}) {
        EXPECT_EQ(munge_opus_params(sdp, true, 1), sdp);
    }
}

}  // namespace
}  // namespace tindervox_relay::rtc
