// The RTP writer against hand-laid packets: header, the audio level and mid extensions with their
// padding, numbering that wraps, and the settings it refuses.
#include "engine/relay/rtc/rtp_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

namespace tindervox_relay::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Its three bytes enter the size arithmetic further down: 12 bytes of fixed header, 12 of
// extensions and these make a full packet of 27.
const Bytes payload = {0xF8, 0xFF, 0xFE};

// Both counters start just below their limits, so wrapping shows by the second packet: the
// sequence number goes from 0xFFFF to 0, and the timestamp offset is only 256 short of 2^32.
RtpStreamConfig golden_config() {
    return {.payload_type = 111,
            .numbering = {.ssrc = 0x11223344, .first_sequence_number = 0xFFFF, .timestamp_offset = 0xFFFFFF00},
            .audio_level_extension_id = 1,
            .mid_extension_id = 9,
            .mid = "a1"};
}

// For settings that must be accepted, since the result is opened without a way to report a
// refusal. Tests of refused settings call create() themselves.
RtpPacketWriter make(RtpStreamConfig config) {
    auto writer = RtpPacketWriter::create(std::move(config));
    EXPECT_TRUE(writer.has_value());
    return std::move(*writer);
}

// Writes one packet into a buffer with room for the largest header and cuts it to the reported
// length. A failed write gives an empty packet, which then matches no expected bytes.
Bytes write(RtpPacketWriter& writer, const RtpOutgoingPacket& packet) {
    Bytes out(rtp_max_header_bytes + packet.payload.size());
    auto length = writer.write(packet, out);
    EXPECT_TRUE(length.has_value());
    out.resize(length.value_or(0));
    return out;
}

TEST(RtpPacketWriter, WritesTheLevelMagnitudeAndVoiceActivity) {
    // Byte 17 is the level byte: the voice-activity bit, then the level as 0 to 127.
    const Bytes golden = {
        0x90, 0xEF, 0xFF, 0xFF,  // version 2, extension; marker, payload type 111; sequence 65535
        0xFF, 0xFF, 0xFF, 0x00,  // timestamp: the offset plus 0
        0x11, 0x22, 0x33, 0x44,  // SSRC
        0xBE, 0xDE, 0x00, 0x02,  // one-byte header extensions, two words
        0x10, 0x00,              // id 1, one byte: audio level
        0x91, 'a',  '1',         // id 9, two bytes: mid
        0x00, 0x00, 0x00,        // padding to 32 bits
        0xF8, 0xFF, 0xFE,        // payload
    };
    struct Case {
        // The level is given as zero or negative, while the packet carries its magnitude in seven
        // bits. The last two rows lie outside that range and are held to its ends: 5 becomes 0,
        // and -128, whose magnitude of 128 would not fit, becomes 127.
        std::int8_t dbov;
        bool voice_activity;
        std::uint8_t level_byte;
    };
    for (const Case c : {
             Case{0, true, 0x80},
             Case{0, false, 0x00},
             Case{-39, true, 0x80 | 39},
             Case{-39, false, 39},
             Case{-40, true, 0x80 | 40},
             Case{-40, false, 40},
             Case{-127, true, 0x80 | 127},
             Case{-127, false, 127},
             Case{5, true, 0x80},                                       // louder than full scale
             Case{std::numeric_limits<std::int8_t>::min(), false, 127},  // quieter than -127 dBov
         }) {
        // A new writer for each case, because the golden bytes are those of a first packet:
        // sequence number 65535 and the marker set. A second packet from the same writer would
        // have neither.
        RtpPacketWriter writer = make(golden_config());
        Bytes expected = golden;
        // Offset 17 is the fixed header of 12 bytes, the extension header of 4 and the byte with
        // the extension's id and length.
        expected[17] = c.level_byte;
        EXPECT_EQ(write(writer, {.payload = payload, .rtp_timestamp = 0, .audio_level = RtpAudioLevel{c.dbov, c.voice_activity}}),
                  expected)
            << int{c.dbov} << " " << c.voice_activity;
    }
}

TEST(RtpPacketWriter, NumbersPacketsFromTheStreamsRandomStartAndWraps) {
    // One writer for all three packets, whose sequence numbers are therefore 65535, 0 and 1.
    RtpPacketWriter writer = make(golden_config());
    (void)write(writer, {.payload = payload, .rtp_timestamp = 0, .audio_level = RtpAudioLevel{-9, true}});
    // Without a level only the mid is left: three bytes and one of padding.
    EXPECT_EQ(write(writer, {.payload = payload, .rtp_timestamp = 960, .audio_level = std::nullopt}),
              (Bytes{0x90, 0x6F, 0x00, 0x00,  // no marker; the sequence number wrapped to 0
                     0x00, 0x00, 0x02, 0xC0,  // 0xFFFFFF00 + 960, modulo 2^32
                     0x11, 0x22, 0x33, 0x44, 0xBE, 0xDE, 0x00, 0x01, 0x91, 'a', '1', 0x00, 0xF8, 0xFF, 0xFE}));
    // RTP time beyond 32 bits is taken modulo 2^32.
    const Bytes third = write(writer, {.payload = payload, .rtp_timestamp = (std::uint64_t{1} << 32) + 1920,
                                       .audio_level = RtpAudioLevel{-9, true}});
    // Only the first eight bytes depend on the numbering. The timestamp is 1920 - 256 = 1664, or
    // 0x680: the added 2^32 drops out and the offset wraps as before.
    EXPECT_EQ(Bytes(third.begin(), third.begin() + 8), (Bytes{0x90, 0x6F, 0x00, 0x01, 0x00, 0x00, 0x06, 0x80}));
    // The count of packets and the next sequence number are separate: three were written, but the
    // numbering started at 65535 and so stands at 2.
    EXPECT_EQ(writer.packets_written(), 3U);
    EXPECT_EQ(writer.next_sequence_number(), 2U);
}

TEST(RtpPacketWriter, LaysOutOnlyTheNegotiatedExtensions) {
    struct Case {
        const char* name;
        std::optional<std::uint8_t> level_id;
        std::optional<std::uint8_t> mid_id;
        std::string mid;
        Bytes after_ssrc;
    };
    // Each element starts with a byte holding the id and the length less one, so a sixteen-byte
    // mid under id 3 gives 0x3F. With the level's 2 bytes and the mid's 17 that makes 19, padded
    // to 20, which is the 5 words announced. With neither id there is no extension block, and the
    // payload follows the SSRC directly.
    for (const Case& c : {
             Case{"none", std::nullopt, std::nullopt, "", {0xF8, 0xFF, 0xFE}},
             Case{"level only", 14, std::nullopt, "", {0xBE, 0xDE, 0x00, 0x01, 0xE0, 0x80 | 9, 0x00, 0x00, 0xF8, 0xFF, 0xFE}},
             Case{"level and a one-byte mid, no padding", 2, 3, "0",
                  {0xBE, 0xDE, 0x00, 0x01, 0x20, 0x80 | 9, 0x30, '0', 0xF8, 0xFF, 0xFE}},
             Case{"level and a sixteen-byte mid", 2, 3, "0123456789abcdef",
                  {0xBE, 0xDE, 0x00, 0x05, 0x20, 0x80 | 9, 0x3F, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a',
                   'b', 'c', 'd', 'e', 'f', 0x00, 0xF8, 0xFF, 0xFE}},
         }) {
        RtpStreamConfig config = golden_config();
        config.audio_level_extension_id = c.level_id;
        config.mid_extension_id = c.mid_id;
        config.mid = c.mid;
        RtpPacketWriter writer = make(config);
        const Bytes packet = write(writer, {.payload = payload, .rtp_timestamp = 0, .audio_level = RtpAudioLevel{-9, true}});
        // Ends the test on a short packet, since the comparison below starts reading at byte 12.
        ASSERT_GE(packet.size(), 12U) << c.name;
        // 0x80 is version 2 alone, and 0x10 is the extension bit, which must be set only when a
        // block follows.
        EXPECT_EQ(packet[0], c.level_id || c.mid_id ? 0x90 : 0x80) << c.name;
        EXPECT_EQ(Bytes(packet.begin() + 12, packet.end()), c.after_ssrc) << c.name;
    }
}

TEST(RtpPacketWriter, RefusesSettingsNoReceiverCouldRead) {
    struct Case {
        const char* name;
        RtpStreamConfig config;
        RtpError error;
    };
    // Takes the accepted settings and changes one thing, so a refusal can have no other cause.
    const auto with = [](auto change) {
        RtpStreamConfig config = golden_config();
        change(config);
        return config;
    };
    // The limits come from the packet layout. A payload type has seven bits, and an id has four,
    // of which 0 and 15 are not available. A length stored less one in four bits covers 1 to 16
    // bytes, which rules out both the empty mid and the one of seventeen.
    for (const Case& c : {
             Case{"payload type 128", with([](auto& c) { c.payload_type = 128; }), RtpError::PayloadTypeOutOfRange},
             Case{"level id 0", with([](auto& c) { c.audio_level_extension_id = 0; }), RtpError::ExtensionIdOutOfRange},
             Case{"mid id 15", with([](auto& c) { c.mid_extension_id = 15; }), RtpError::ExtensionIdOutOfRange},
             Case{"one id twice", with([](auto& c) { c.mid_extension_id = 1; }), RtpError::DuplicateExtensionId},
             Case{"empty mid", with([](auto& c) { c.mid.clear(); }), RtpError::MidLength},
             Case{"seventeen-byte mid", with([](auto& c) { c.mid = std::string(17, 'm'); }), RtpError::MidLength},
         }) {
        auto writer = RtpPacketWriter::create(c.config);
        ASSERT_FALSE(writer.has_value()) << c.name;
        EXPECT_EQ(writer.error(), c.error) << c.name;
    }
    // Without the mid extension the mid is not used at all.
    EXPECT_TRUE(RtpPacketWriter::create(with([](auto& c) {
                    // The same empty mid was refused above, where its extension had an id.
                    c.mid_extension_id.reset();
                    c.mid.clear();
                })).has_value());
}

TEST(RtpPacketWriter, WritesNothingIntoATooSmallBuffer) {
    RtpPacketWriter writer = make(golden_config());
    const RtpOutgoingPacket packet{.payload = payload, .rtp_timestamp = 0, .audio_level = RtpAudioLevel{-9, true}};
    // One byte less than the 27 needed, filled with a pattern that would show even a partly
    // written header.
    Bytes out(12 + 12 + payload.size() - 1, 0xAA);
    auto refused = writer.write(packet, out);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), RtpError::BufferTooSmall);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xAA; }));
    // A refused write uses up no number, so the receiver sees no gap and the caller can try the
    // packet again.
    EXPECT_EQ(writer.next_sequence_number(), 0xFFFF);
    // The one missing byte makes the buffer exactly large enough, and the length returned below
    // equals its size.
    out.push_back(0);
    EXPECT_EQ(writer.write(packet, out), out.size());
    EXPECT_EQ(out[1], 0xEF);  // still the first packet, with the marker
}

TEST(RtpStreamNumbering, DrawsDistinctSsrcsForAGroup) {
    auto group = random_stream_numbering(16);
    ASSERT_TRUE(group.has_value());
    ASSERT_EQ(group->size(), 16U);
    std::set<std::uint32_t> ssrcs;
    // A set keeps equal values once, so a repeated SSRC would leave fewer than 16.
    for (const auto& stream : *group) ssrcs.insert(stream.ssrc);
    EXPECT_EQ(ssrcs.size(), 16U);
    // Another draw starts elsewhere (equal 32-bit values by chance are out of reach here).
    auto other = random_stream_numbering(1);
    ASSERT_TRUE(other.has_value());
    EXPECT_NE((*other)[0], (*group)[0]);
    // A group of none is a valid request and gives an empty list, not an error.
    EXPECT_TRUE(random_stream_numbering(0)->empty());
}

}  // namespace
}  // namespace tindervox_relay::rtc
