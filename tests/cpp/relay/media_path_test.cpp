// The whole media path of one bus as the relay receives it: a 440 Hz tone through the encoder
// thread, the RTP writer and SRTP, then unprotected, parsed and decoded on the relay's side.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "codec/opus_test_support.h"
#include "engine/relay/audio/encoder_profile.h"
#include "engine/relay/rtc/rtp_writer.h"
#include "engine/relay/rtc/srtp_session.h"
#include "relay/relay_test_support.h"

namespace tindervox_relay {
namespace {

using Bytes = std::vector<std::uint8_t>;
using audio::RelayEncoderProfile;
using tindervox::codec::testing::dominant_frequency_hz;
using tindervox::codec::testing::sine;
using tindervox::codec::testing::TestOpusDecoder;

// The writer is given these two header extension ids and the checks on the parsed packets look the
// extensions up by the same ones, so both sides have to agree.
constexpr std::uint8_t level_id = 1;
constexpr std::uint8_t mid_id = 4;
// Integer division makes this 20833 ns, a third of a nanosecond short per sample. Over three
// seconds the capture times fall about 48 us behind, which none of the checks below depend on.
constexpr std::uint64_t ns_per_frame_sample = 1'000'000'000 / 48000;

TEST(MediaPath, ToneArrivesAtTheRelayIntactForBothProfiles) {
    struct Case {
        RelayEncoderProfile profile;
        std::size_t frame_samples_per_channel;
        rtc::SrtpProfile srtp;
    };
    // Mono frames of 960 samples fill one packet each, while stereo frames of 480 have to be
    // joined in pairs. Each profile also runs with a different SRTP profile, so two passes cover
    // both.
    for (const Case c : {Case{RelayEncoderProfile::Mono, 960, rtc::SrtpProfile::AeadAes128Gcm},
                         Case{RelayEncoderProfile::Stereo, 480, rtc::SrtpProfile::Aes128CmHmacSha1_80}}) {
        const std::uint8_t channels = audio::channel_count(c.profile);
        SCOPED_TRACE(int{channels});
        // The false selects standard latency, where the encoder thread waits for room in a full
        // packet queue instead of dropping. The exact packet count below rests on that.
        testing::EncoderRun run(audio::encoder_config(c.profile), false, audio::packet_queue_capacity(true),
                                audio::frame_queue_capacity(true));

        // Our side: numbering, writer and SRTP as DTLS would key them (we are the client).
        Bytes material(rtc::dtls_srtp_keying_material_bytes(c.srtp));
        // Multiplying by an odd number keeps the first 256 bytes distinct, so the client's and the
        // server's parts of the material differ and a mix-up of the two would show.
        for (std::size_t i = 0; i < material.size(); ++i) material[i] = static_cast<std::uint8_t>(31 * i + 5);
        auto keys = rtc::srtp_keys_from_dtls(c.srtp, material, rtc::DtlsRole::Client);
        ASSERT_TRUE(keys.has_value());
        auto srtp = rtc::SrtpSession::create(keys->local, keys->remote);
        ASSERT_TRUE(srtp.has_value());
        const rtc::RtpStreamNumbering numbering = (*rtc::random_stream_numbering(1))[0];
        auto writer = rtc::RtpPacketWriter::create({.payload_type = 111, .numbering = numbering,
                                                    .audio_level_extension_id = level_id,
                                                    .mid_extension_id = mid_id, .mid = "0"});
        ASSERT_TRUE(writer.has_value());
        // The relay's side: the client's key checks what we send.
        testing::PeerSrtp relay(c.srtp, keys->local.expose(), false);
        // One decoder takes the whole stream, because Opus carries state from packet to packet and
        // the tone is measured on the joined output.
        TestOpusDecoder decoder(channels);

        // Three seconds fed from a thread of their own, as the bus's feeder would.
        const std::size_t frames = 3 * 48000 / c.frame_samples_per_channel;
        // The loop runs 144000 / 960 = 150 times for mono and 144000 / 480 = 300 times for stereo.
        // It stops early if the encoder thread no longer takes input.
        std::thread feeder([&] {
            for (std::size_t k = 0; k < frames; ++k) {
                // The offset in samples per channel continues the sine where the last frame ended.
                // Restarting at zero phase could put a jump at a frame border and disturb the
                // measured frequency.
                const std::size_t first = k * c.frame_samples_per_channel;
                if (!run.send({.samples = sine(440, 0.5, c.frame_samples_per_channel, channels, first),
                               .sequence = k,
                               .timestamp_ns = 1'000'000 + first * ns_per_frame_sample,
                               .channels = channels})) {
                    return;
                }
            }
            // Closing the input lets the encoder thread finish and close its output, and that is
            // what ends the receive loop below.
            run.frames.reset();
        });

        // Everything the encoder sends is taken first, so that a failed check below never leaves
        // the feeder waiting on a full queue.
        std::vector<audio::EncodedAudioFrame> packets;
        for (auto packet = run.packets->recv(); packet; packet = run.packets->recv()) packets.push_back(std::move(*packet));
        // The join comes before the first ASSERT, since a failed ASSERT returns from the test and
        // destroying a thread that is still joinable terminates the process.
        feeder.join();
        ASSERT_TRUE(run.thread->join().has_value());

        std::vector<testing::ParsedRtp> received;
        Bytes buffer(rtc::rtp_max_header_bytes + 4000);
        for (const auto& packet : packets) {
            // A packet without a level is sent as 127, which is silence. The writer takes negative
            // dBov, so 9 becomes -9, and a level under 40 sets the voice activity flag.
            const std::uint8_t level = packet.audio_level.value_or(127);
            auto length = writer->write({.payload = packet.payload, .rtp_timestamp = packet.rtp_timestamp,
                                         .audio_level = rtc::RtpAudioLevel{static_cast<std::int8_t>(-level), level < 40}},
                                        buffer);
            ASSERT_TRUE(length.has_value());
            auto protected_packet = srtp->protect_rtp(std::span(buffer).first(*length));
            ASSERT_TRUE(protected_packet.has_value());
            // The relay's side gets its own copy, because unprotecting works in place and the
            // parser then reads the same bytes.
            Bytes on_the_wire(protected_packet->begin(), protected_packet->end());
            ASSERT_TRUE(relay.unprotect_rtp(on_the_wire));
            auto parsed = testing::parse_rtp(on_the_wire);
            ASSERT_TRUE(parsed.has_value());
            ASSERT_TRUE(decoder.decode(parsed->payload));
            received.push_back(std::move(*parsed));
        }

        // Both profiles end at 144000 / 960 = 150 packets, as stereo makes one packet out of two
        // frames.
        ASSERT_EQ(received.size(), 150U);
        for (std::size_t i = 0; i < received.size(); ++i) {
            const auto& p = received[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(p.payload_type, 111);
            EXPECT_EQ(p.ssrc, numbering.ssrc);
            EXPECT_EQ(p.marker, i == 0);
            // The cast wraps as the 16-bit field does: from a first number of 65530 the packet
            // with i = 6 carries 0. The 32-bit timestamp below wraps in the same way.
            EXPECT_EQ(p.sequence_number, static_cast<std::uint16_t>(numbering.first_sequence_number + i));
            EXPECT_EQ(p.timestamp, static_cast<std::uint32_t>(numbering.timestamp_offset + 960 * i));
            const Bytes* level = p.extension(level_id);
            ASSERT_NE(level, nullptr);
            ASSERT_EQ(level->size(), 1U);
            EXPECT_NE((*level)[0] & 0x80, 0) << "voice activity";
            // A sine of amplitude 0.5 has an RMS of 0.354, or -9.03 dBov, which rounds to 9. The
            // low seven bits hold this level and the top bit the voice flag.
            EXPECT_NEAR((*level)[0] & 0x7F, 9, 1);
            const Bytes* mid = p.extension(mid_id);
            ASSERT_NE(mid, nullptr);
            EXPECT_EQ(*mid, Bytes{'0'});
        }
        for (int channel = 0; channel < channels; ++channel) {
            EXPECT_NEAR(dominant_frequency_hz(decoder.channel(channel)), 440.0, 2.0);
        }
        const auto counters = run.counters->snapshot();
        EXPECT_EQ(counters.packets_encoded_total, 150U);
        EXPECT_EQ(counters.processing_failures_total, 0U);
        EXPECT_EQ(counters.gap_dropped_samples_total, 0U);
        EXPECT_EQ(counters.generation_dropped_samples_total, 0U);
        EXPECT_EQ(counters.publisher_queue_drops_total, 0U);
        EXPECT_EQ(counters.stale_drops_total, 0U);
        // 144000 samples divide evenly by 960, so closing the input leaves no partial packet to
        // pad.
        EXPECT_EQ(counters.flush_padding_samples_total, 0U);
    }
}

}  // namespace
}  // namespace tindervox_relay
