// The publish loop over fakes of the stack, media socket, signalling connection and clock: start
// checks, fairness between buses, low-latency freshness, stale packets, levels, failure texts,
// the normal end with LEAVE, a relay that hangs up, keep-alive pings and socket errors.
#include "engine/relay/rtc/publisher.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "engine/model/frame/output_generation.h"
#include "tests/cpp/relay/publish_loop_fakes.h"

namespace tindervox_relay::rtc::publisher {
namespace {

using namespace fakes;

const SocketAddress local = SocketAddress::ipv4({127, 0, 0, 1}, 40000);

std::vector<PublishStream> streams_of(std::vector<TestBus>& buses) {
    std::vector<PublishStream> streams;
    for (auto& bus : buses) streams.push_back(std::move(bus.stream));
    return streams;
}

TEST(PublishLoop, StartFailures) {
    FakeIo fake;
    auto none = run_publish_loop(fake.io(), local, {}, "room");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "relay publisher requires at least one encoded AudioBus");

    std::vector<TestBus> buses;
    buses.push_back(make_bus("a", {}));
    auto missing = run_publish_loop(fake.io(), local, streams_of(buses), "room");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "relay AudioBus has no negotiated Opus payload type");
    EXPECT_FALSE(fake.signaling.left_room);
}

TEST(PublishLoop, BusyBusesAlternateAndTheEndSendsLeave) {
    FakeIo fake;
    fake.stack.payload_types = {{"a", 111}, {"b", 109}};
    std::vector<TestBus> buses;
    buses.push_back(make_bus("a", {packet(0), packet(960), packet(1920)}));
    buses.push_back(make_bus("b", {packet(0, std::nullopt, 20), packet(960, std::nullopt, 20)}));
    auto stats = run_publish_loop(fake.io(), local, streams_of(buses), "room-7");
    ASSERT_TRUE(stats) << stats.error().text;

    std::vector<std::pair<std::string, std::uint64_t>> order;
    for (const auto& w : fake.stack.written) order.emplace_back(w.media_id, w.rtp_time);
    const std::vector<std::pair<std::string, std::uint64_t>> expected = {
        {"a", 0}, {"b", 0}, {"a", 960}, {"b", 960}, {"a", 1920}};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(fake.stack.written[0].payload_type, 111);
    EXPECT_EQ(fake.stack.written[1].payload_type, 109);

    ASSERT_EQ(stats->buses.size(), 2u);
    EXPECT_EQ(stats->buses[0], (BusPublishStats{3, 30}));
    EXPECT_EQ(stats->buses[1], (BusPublishStats{2, 40}));
    EXPECT_EQ(stats->packets_sent_total, 5u);
    // One timer expiry at the start, then five packets.
    EXPECT_EQ(stats->events_handled_total, 6u);
    EXPECT_EQ(fake.signaling.left_room, "room-7");
    EXPECT_TRUE(fake.socket.nonblocking);
    EXPECT_EQ(fake.signaling.read_limit, std::chrono::milliseconds(1));
    EXPECT_EQ(fake.signaling.write_limit, std::chrono::seconds(1));
}

TEST(PublishLoop, LowLatencySendsOnlyTheNewestStandardSendsAll) {
    const struct {
        bool low_latency;
        std::vector<std::uint64_t> sent;
        std::uint64_t superseded;
    } cases[] = {{true, {1920}, 2}, {false, {0, 960, 1920}, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.low_latency ? "low latency" : "standard");
        FakeIo fake;
        fake.stack.payload_types = {{"a", 111}};
        std::vector<TestBus> buses;
        buses.push_back(make_bus("a", {packet(0), packet(960), packet(1920)}, c.low_latency));
        const auto counters = buses[0].stream.counters;
        auto stats = run_publish_loop(fake.io(), local, streams_of(buses), "room");
        ASSERT_TRUE(stats) << stats.error().text;
        std::vector<std::uint64_t> sent;
        for (const auto& w : fake.stack.written) sent.push_back(w.rtp_time);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(counters->superseded_packets_total.load(), c.superseded);
    }
}

TEST(PublishLoop, StalePacketsAreCountedNotWritten) {
    FakeIo fake;
    fake.stack.payload_types = {{"a", 111}};
    auto counter = tindervox::frame::OutputGeneration::make_counter();
    auto old_generation = tindervox::frame::OutputGeneration::begin(counter);
    ASSERT_TRUE(old_generation);
    auto stale = packet(0);
    stale.generation = *old_generation;
    auto current_generation = tindervox::frame::OutputGeneration::begin(counter);
    ASSERT_TRUE(current_generation);
    auto fresh = packet(960);
    fresh.generation = *current_generation;

    std::vector<TestBus> buses;
    buses.push_back(make_bus("a", {std::move(stale), std::move(fresh)}));
    const auto counters = buses[0].stream.counters;
    auto stats = run_publish_loop(fake.io(), local, streams_of(buses), "room");
    ASSERT_TRUE(stats) << stats.error().text;
    ASSERT_EQ(fake.stack.written.size(), 1u);
    EXPECT_EQ(fake.stack.written[0].rtp_time, 960u);
    EXPECT_EQ(counters->stale_drops_total.load(), 1u);
    EXPECT_EQ(stats->buses[0].packets_sent, 1u);
}

TEST(PublishLoop, LevelAndVoiceActivity) {
    const struct {
        std::optional<std::uint8_t> level;
        std::optional<std::int8_t> written;
        bool voice_activity;
    } cases[] = {{0, 0, true}, {39, -39, true}, {40, -40, false}, {127, -127, false}, {std::nullopt, std::nullopt, false}};
    FakeIo fake;
    fake.stack.payload_types = {{"a", 111}};
    std::vector<audio::EncodedAudioFrame> packets;
    for (std::size_t i = 0; i < std::size(cases); ++i) packets.push_back(packet(i * 960, cases[i].level));
    std::vector<TestBus> buses;
    buses.push_back(make_bus("a", std::move(packets)));
    ASSERT_TRUE(run_publish_loop(fake.io(), local, streams_of(buses), "room"));
    ASSERT_EQ(fake.stack.written.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fake.stack.written[i].audio_level, cases[i].written);
        EXPECT_EQ(fake.stack.written[i].voice_activity, cases[i].voice_activity);
    }
}

TEST(PublishLoop, WriteFailuresEndWithoutLeave) {
    const struct {
        PacketWriteError error;
        std::string text;
    } cases[] = {
        {{.writer_missing = true, .detail = {}}, "negotiated Relay AudioBus writer disappeared"},
        {{.writer_missing = false, .detail = "SRTP failed: bad key"},
         "Relay AudioBus RTP write failed: SRTP failed: bad key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FakeIo fake;
        fake.stack.payload_types = {{"a", 111}};
        fake.stack.write_error = c.error;
        std::vector<TestBus> buses;
        buses.push_back(make_bus("a", {packet(0)}));
        auto stats = run_publish_loop(fake.io(), local, streams_of(buses), "room");
        ASSERT_FALSE(stats);
        EXPECT_EQ(stats.error().text, c.text);
        EXPECT_FALSE(fake.signaling.left_room);
    }
}

TEST(PublishLoop, RelayHangingUpEndsPublicationWithoutLeave) {
    for (const bool close_frame : {true, false}) {
        SCOPED_TRACE(close_frame ? "close frame" : "connection closed");
        FakeIo fake;
        fake.stack.payload_types = {{"a", 111}};
        // A message the loop must ignore, then the hang-up.
        fake.signaling.script.push_back(ws::Message{ws::Opcode::Text, R"({"type":"ERROR","code":"x"})"});
        if (close_frame) {
            fake.signaling.script.push_back(ws::Message{ws::Opcode::Close, ""});
        } else {
            fake.signaling.script.push_back(std::unexpected(WsError{WsError::Kind::Closed, {}}));
        }
        std::vector<TestBus> buses;
        buses.push_back(make_bus("a", {packet(0)}, false, true));
        auto stats = run_publish_loop(fake.io(), local, streams_of(buses), "room");
        ASSERT_FALSE(stats);
        EXPECT_EQ(stats.error().text, "relay signaling connection closed during publication");
        EXPECT_EQ(fake.stack.written.size(), 1u);
        EXPECT_FALSE(fake.signaling.left_room);
        // The failure still tells what went out before it.
        const auto& sent = stats.error().sent;
        ASSERT_EQ(sent.buses.size(), 1u);
        EXPECT_EQ(sent.buses[0], (BusPublishStats{1, 10}));
        EXPECT_EQ(sent.packets_sent_total, 1u);
        EXPECT_GE(sent.events_handled_total, 1u);
    }
}

TEST(PublishLoop, ABacklogOfSignalingIsReadInBoundedPassesAndTheCloseBehindItEndsThePublication) {
    FakeIo fake;
    fake.stack.payload_types = {{"a", 111}};
    constexpr int backlog = 200;
    for (int i = 0; i < backlog; ++i) {
        fake.signaling.script.push_back(ws::Message{ws::Opcode::Text, R"({"type":"ICE","candidate":"candidate:x"})"});
    }
    fake.signaling.script.push_back(ws::Message{ws::Opcode::Close, ""});
    std::vector<TestBus> buses;
    buses.push_back(make_bus("a", {}, false, true));
    auto stats = run_publish_loop(fake.io(), local, streams_of(buses), "room");
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().text, "relay signaling connection closed during publication");
    EXPECT_EQ(fake.signaling.reads, backlog + 1);
    // Each idle pass reads what is waiting, but at most its bound: the network and the buses are
    // looked at between passes.
    const int passes = (backlog + 1 + static_cast<int>(signaling_reads_per_pass) - 1) /
                       static_cast<int>(signaling_reads_per_pass);
    EXPECT_EQ(fake.socket.tries, passes);
}

TEST(PublishLoop, OtherSignalingReadErrorsEndWithTheirText) {
    const struct {
        WsError error;
        std::string_view text;
    } cases[] = {
        {{WsError::Kind::Protocol, "server frame is masked"},
         "relay signaling connection failed: WebSocket protocol error: server frame is masked"},
        {{WsError::Kind::MessageTooLarge, {}},
         "relay signaling connection failed: inbound message exceeds 1048576 bytes"},
        {{WsError::Kind::Io, "Connection reset by peer (os error 104)"},
         "relay signaling connection failed: WebSocket I/O error: Connection reset by peer (os error 104)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FakeIo fake;
        fake.stack.payload_types = {{"a", 111}};
        fake.signaling.script.push_back(std::unexpected(c.error));
        std::vector<TestBus> buses;
        buses.push_back(make_bus("a", {}, false, true));
        auto stats = run_publish_loop(fake.io(), local, streams_of(buses), "room");
        ASSERT_FALSE(stats);
        EXPECT_EQ(stats.error().text, c.text);
    }
}

TEST(PublishLoop, PingsEveryFortyFiveSecondsWhenIdle) {
    FakeIo fake;
    fake.stack.payload_types = {{"a", 111}};
    fake.signaling.read_step = std::chrono::seconds(1);
    fake.signaling.close_after_reads = 100;
    const auto start = fake.clock.t;
    std::vector<TestBus> buses;
    buses.push_back(make_bus("a", {}, false, true));
    auto stats = run_publish_loop(fake.io(), local, streams_of(buses), "room");
    ASSERT_FALSE(stats);
    ASSERT_EQ(fake.signaling.pings.size(), 2u);
    EXPECT_EQ(fake.signaling.pings[0] - start, std::chrono::seconds(45));
    EXPECT_EQ(fake.signaling.pings[1] - start, std::chrono::seconds(90));
}

TEST(PublishLoop, DatagramsReachTheStackAndReceiveErrorsEndTheLoop) {
    FakeIo fake;
    fake.stack.payload_types = {{"a", 111}};
    const auto peer = SocketAddress::ipv4({127, 0, 0, 1}, 50000);
    fake.socket.script.push_back(std::pair{peer, std::vector<std::uint8_t>{1, 2, 3}});
    fake.socket.script.push_back(std::unexpected(SocketError::os(EAGAIN)));
    fake.socket.script.push_back(std::unexpected(SocketError::timed_out()));
    fake.socket.script.push_back(std::unexpected(SocketError::os(ECONNREFUSED)));
    std::vector<TestBus> buses;
    buses.push_back(make_bus("a", {}, false, true));
    auto stats = run_publish_loop(fake.io(), local, streams_of(buses), "room");
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().text, SocketError::os(ECONNREFUSED).to_string());
    ASSERT_EQ(fake.stack.received.size(), 1u);
    EXPECT_EQ(fake.stack.received[0].bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(fake.stack.received[0].destination, local);
    EXPECT_EQ(fake.stack.received[0].source, peer);
}

// The steady clock itself, for a loop that really sleeps on its encoders' parker.
struct SteadyTestClock final : PublishClock {
    Clock::time_point now() override { return Clock::now(); }
};

struct SleepingLoop {
    FakeIo fake;
    SteadyTestClock clock;
    tindervox::util::Parker packets_ready;

    SleepingLoop() {
        // The fake stack schedules its timer an hour after the fake clock's now.
        fake.clock.t = Clock::now();
        fake.stack.payload_types = {{"a", 111}};
    }
    PublishIo io() { return PublishIo{fake.stack, fake.socket, fake.signaling, clock, &packets_ready}; }
};

TEST(PublishLoop, WithAParkerItSleepsUntilAPacketOrTheEndAndLooksAtSignalingEveryMillisecond) {
    SleepingLoop loop;
    std::vector<TestBus> buses;
    buses.push_back(make_bus("a", {}, false, true));
    auto sender = std::move(*buses[0].sender);
    std::thread encoder([&loop, sender = std::move(sender)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_TRUE(sender.try_send(packet(0)));
        loop.packets_ready.unpark();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        { const auto finished = std::move(sender); }
        loop.packets_ready.unpark();
    });
    const auto start = Clock::now();
    auto stats = run_publish_loop(loop.io(), local, streams_of(buses), "room");
    const auto elapsed = Clock::now() - start;
    encoder.join();
    ASSERT_TRUE(stats) << stats.error().text;
    EXPECT_EQ(loop.fake.stack.written.size(), 1u);
    EXPECT_EQ(loop.fake.signaling.left_room, "room");
    // The fake signalling answers at once: a loop that did not sleep would read it hundreds of
    // thousands of times. One look per idle wait, and one more after each of the two wake-ups.
    EXPECT_GE(loop.fake.signaling.reads, 1);
    EXPECT_LE(loop.fake.signaling.reads, elapsed / idle_wait + 3);
    // Reads never wait: the park is the loop's only wait.
    EXPECT_EQ(loop.fake.signaling.read_limit, std::chrono::nanoseconds{0});
}

TEST(PublishLoop, WithAParkerACloseBehindABacklogIsSeenAtOnce) {
    SleepingLoop loop;
    for (int i = 0; i < 2000; ++i) {
        loop.fake.signaling.script.push_back(
            ws::Message{ws::Opcode::Text, R"({"type":"ICE","candidate":"candidate:x"})"});
    }
    loop.fake.signaling.script.push_back(ws::Message{ws::Opcode::Close, ""});
    std::vector<TestBus> buses;
    buses.push_back(make_bus("a", {}, false, true));
    const auto start = Clock::now();
    auto stats = run_publish_loop(loop.io(), local, streams_of(buses), "room");
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().text, "relay signaling connection closed during publication");
    // About 32 passes of at most 1 ms each; generous for a loaded machine.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

TEST(PublishLoop, WithAParkerARelayHangingUpStillEndsAnIdlePublication) {
    SleepingLoop loop;
    loop.fake.signaling.close_after_reads = 2;
    std::vector<TestBus> buses;
    buses.push_back(make_bus("a", {packet(0)}, false, true));
    auto stats = run_publish_loop(loop.io(), local, streams_of(buses), "room");
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().text, "relay signaling connection closed during publication");
    EXPECT_EQ(loop.fake.stack.written.size(), 1u);
    EXPECT_FALSE(loop.fake.signaling.left_room);
}

}  // namespace
}  // namespace tindervox_relay::rtc::publisher
