// Media over a connection the handshake made: two buses of Opus from the encoder threads, written
// through the session's writers in real time, decoded by the stand-in's aiortc answerer.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "codec/opus_test_support.h"
#include "engine/relay/audio/encoder_profile.h"
#include "engine/relay/rtc/handshake.h"
#include "relay/relay_standin_support.h"
#include "relay/relay_test_support.h"

namespace tindervox_relay::rtc {
namespace relay_media_test {

using namespace std::chrono_literals;
using tindervox::codec::testing::sine;

// Two seconds of a tone through one bus's encoder thread.
std::vector<audio::EncodedAudioFrame> encoded_tone(double frequency_hz) {
    // The buses published below are declared mono at 48 kbit/s, so the tone goes through the mono
    // encoder profile.
    const auto profile = audio::RelayEncoderProfile::Mono;
    testing::EncoderRun run(audio::encoder_config(profile), false, audio::packet_queue_capacity(true),
                            audio::frame_queue_capacity(true));
    // At 48 kHz, 960 samples last 20 ms, so the loop below sends 2 * 48000 / 960 = 100 frames
    // whose timestamps step by 20,000,000 ns.
    constexpr std::size_t frame = 960;
    // Feeding runs on its own thread because the queues have a fixed capacity: this thread has to
    // take packets out while frames still go in.
    std::thread feeder([&] {
        for (std::size_t k = 0; k < 2 * 48000 / frame; ++k) {
            // The last argument of sine is the frame's first sample, k * 960, so frame 3 starts at
            // sample 2880 and the tone runs on without a phase jump between frames.
            if (!run.send({.samples = sine(frequency_hz, 0.5, frame, 1, k * frame),
                           .sequence = k,
                           .timestamp_ns = 1'000'000 + k * 20'000'000})) {
                return;
            }
        }
        // Giving up the frame sender marks the end of the input, which lets the encoder finish and
        // the receive loop below come to its end.
        run.frames.reset();
    });
    std::vector<audio::EncodedAudioFrame> packets;
    for (auto packet = run.packets->recv(); packet; packet = run.packets->recv()) packets.push_back(std::move(*packet));
    feeder.join();
    EXPECT_TRUE(run.thread->join().has_value());
    return packets;
}

TEST(RelayMedia, TwoSecondsOfTwoBusesAreDecodedAsTheirTones) {
    const std::vector<std::vector<audio::EncodedAudioFrame>> tones = {encoded_tone(440), encoded_tone(660)};
    // 100 frames went in; one packet fewer is accepted.
    ASSERT_GE(tones[0].size(), 99u);
    ASSERT_GE(tones[1].size(), 99u);

    testing::StandIn stand_in({.mode = "answerer"});
    ASSERT_TRUE(stand_in.started());
    const std::vector<PublishMedia> buses = {{"1", 48, false}, {"2", 48, false}};
    auto result = run_handshake(fmt::format("http://127.0.0.1:{}", stand_in.port()), "room-1",
                                tindervox::util::SecretString("token"), buses, {}, 10s);
    ASSERT_TRUE(result.has_value()) << result.error();

    std::array<std::uint8_t, media_datagram_max_bytes> buffer{};
    const auto start = Clock::now();
    // Both buses send the length of the shorter tone, so one count holds for the figures of
    // either.
    const std::size_t count = std::min(tones[0].size(), tones[1].size());
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t bus = 0; bus < 2; ++bus) {
            const auto& packet = tones[bus][i];
            // The encoder's level is a positive number of dB below full scale and the writer takes
            // it negated: 9 becomes -9. A packet without a level stays without one.
            const auto level =
                packet.audio_level.transform([](std::uint8_t l) { return static_cast<std::int8_t>(-l); });
            auto written = result->session.writer(result->media_ids[bus])
                               ->write(111, packet.encoded_at, packet.rtp_timestamp, packet.payload, level, true);
            ASSERT_TRUE(written.has_value()) << written.error().to_string();
        }
        ASSERT_TRUE(drain_all_outputs(result->session, result->socket).has_value());
        // Whatever the answerer sends meanwhile (its reports, its consent checks) is taken in.
        const auto next = start + std::chrono::milliseconds(20 * (i + 1));
        result->socket.set_read_timeout(1ms);
        while (Clock::now() < next) {
            if (const auto received = result->socket.recv_from(buffer)) {
                ASSERT_TRUE(result->session
                                .handle_input(RtcReceive{Clock::now(), received->from, result->local_address,
                                                         std::span<const std::uint8_t>(buffer).first(received->size)})
                                .has_value());
            }
            // The session is told the time on every pass, even when nothing was received, and is
            // drained again because either input may leave it something to send.
            ASSERT_TRUE(result->session.handle_input(RtcTimeoutInput{Clock::now()}).has_value());
            ASSERT_TRUE(drain_all_outputs(result->session, result->socket).has_value());
        }
    }

    // The contains checks come first because operator[] on a const json object requires the key to
    // exist.
    const auto report = stand_in.report_when([&](const auto& r) {
        return r.contains("buses") && r["buses"].contains("1") && r["buses"].contains("2") &&
               r["buses"]["1"].value("packets", 0) >= static_cast<int>(count) &&
               r["buses"]["2"].value("packets", 0) >= static_cast<int>(count) &&
               !r["buses"]["1"]["peak_hz"].is_null() && !r["buses"]["2"]["peak_hz"].is_null();
    });
    ASSERT_TRUE(report.contains("buses")) << report.dump();
    for (const auto& [bus, hz] : {std::pair{"1", 440.0}, std::pair{"2", 660.0}}) {
        SCOPED_TRACE(bus);
        const auto& figures = report["buses"][bus];
        // The wait above accepts more packets than were sent; this equality does not.
        EXPECT_EQ(figures.value("packets", 0), static_cast<int>(count)) << figures.dump();
        ASSERT_FALSE(figures["peak_hz"].is_null()) << figures.dump();
        EXPECT_NEAR(figures["peak_hz"].get<double>(), hz, 2.0);
        // With a default of -1, a figure missing from the report fails the check and is not taken
        // for zero.
        EXPECT_EQ(figures.value("sequence_gaps", -1), 0);
        // Between count packets lie count - 1 steps, so 100 packets must show 99 steps of 960 and
        // no step of another size.
        EXPECT_EQ(figures["timestamp_steps"], nlohmann::json({{"960", count - 1}}))
            << figures["timestamp_steps"].dump();
        EXPECT_EQ(figures.value("decode_errors", -1), 0);
    }
    EXPECT_TRUE(cancel_handshake(std::move(*result), "room-1").has_value());
}

}  // namespace relay_media_test
}  // namespace tindervox_relay::rtc
