// The publish loop over fakes of the stack, media socket, signalling connection and clock: start
// checks, fairness between buses, low-latency freshness, stale packets, levels, failure texts,
// the normal end with LEAVE, a relay that hangs up, keep-alive pings and socket errors; then a loop
// that really sleeps in epoll: what wakes it, and how rarely it wakes when idle.
#include "engine/relay/rtc/publisher.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "engine/model/frame/output_generation.h"
#include "engine/util/wake_fd.h"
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
    EXPECT_EQ(stats->buses[0], (BusPublishStats{3, 30, 0}));
    EXPECT_EQ(stats->buses[1], (BusPublishStats{2, 40, 0}));
    EXPECT_EQ(stats->packets_sent_total, 5u);
    // One timer expiry at the start, then five packets.
    EXPECT_EQ(stats->events_handled_total, 6u);
    EXPECT_EQ(fake.signaling.left_room, "room-7");
    EXPECT_TRUE(fake.socket.nonblocking);
    // Signalling is read once it is readable: a read never waits.
    EXPECT_EQ(fake.signaling.read_limit, std::chrono::nanoseconds{0});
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
        EXPECT_EQ(sent.buses[0], (BusPublishStats{1, 10, 0}));
        EXPECT_EQ(sent.packets_sent_total, 1u);
        EXPECT_GE(sent.events_handled_total, 1u);
    }
}

// Whole messages or the fragments of one that never ends: the bound counts frames either way.
TEST(PublishLoop, ABacklogOfSignalingIsReadInBoundedPassesAndTheCloseBehindItEndsThePublication) {
    const ws::Message ice{ws::Opcode::Text, R"({"type":"ICE","candidate":"candidate:x"})"};
    const struct {
        const char* what;
        std::optional<ws::Message> frame;
    } cases[] = {{"messages", ice}, {"fragments", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeIo fake;
        fake.stack.payload_types = {{"a", 111}};
        constexpr int backlog = 200;
        for (int i = 0; i < backlog; ++i) fake.signaling.script.push_back(c.frame);
        fake.signaling.script.push_back(ws::Message{ws::Opcode::Close, ""});
        std::vector<TestBus> buses;
        buses.push_back(make_bus("a", {}, false, true));
        auto stats = run_publish_loop(fake.io(), local, streams_of(buses), "room");
        ASSERT_FALSE(stats);
        EXPECT_EQ(stats.error().text, "relay signaling connection closed during publication");
        EXPECT_EQ(fake.signaling.reads, backlog + 1);
        // Each idle pass reads what is waiting, but at most its bound: the network and the buses
        // are looked at between passes, and the loop does not sleep while the backlog lasts.
        const int passes = (backlog + 1 + static_cast<int>(signaling_frames_per_pass) - 1) /
                           static_cast<int>(signaling_frames_per_pass);
        EXPECT_EQ(fake.socket.tries, passes);
        EXPECT_EQ(fake.wait.sleeps, 0);
    }
}

// A read error ends the publication with its text. What the connection refused of the relay (a
// protocol error, a message past its bounds) leaves it usable for writing: the loop leaves the
// room and closes it (with the status the refusal calls for); a connection that failed is just
// released.
TEST(PublishLoop, OtherSignalingReadErrorsEndWithTheirText) {
    const struct {
        WsError error;
        std::string_view text;
        bool leaves;
    } cases[] = {
        {{WsError::Kind::Protocol, "server frame is masked"},
         "relay signaling connection failed: WebSocket protocol error: server frame is masked", true},
        {{WsError::Kind::MessageTooLarge, {}},
         "relay signaling connection failed: inbound message exceeds 1048576 bytes", true},
        {{WsError::Kind::MessageUnfinished, {}},
         "relay signaling connection failed: inbound message still unfinished after 1024 frames", true},
        {{WsError::Kind::Io, "Connection reset by peer (os error 104)"},
         "relay signaling connection failed: WebSocket I/O error: Connection reset by peer (os error 104)", false},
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
        EXPECT_EQ(fake.signaling.left_room, c.leaves ? std::optional<std::string>("room") : std::nullopt);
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

// A flood of datagrams the stack drops unread: each pass reads a bounded batch and then sends the
// next packet, the dropped datagrams are not flushed, and they are counted.
TEST(PublishLoop, AFloodOfStrayDatagramsHoldsNoPacketBack) {
    FakeIo fake;
    fake.stack.payload_types = {{"a", 111}};
    const auto stranger = SocketAddress::ipv4({127, 0, 0, 1}, 50001);
    fake.stack.stranger = stranger;
    for (int i = 0; i < 1000; ++i) fake.socket.script.push_back(std::pair{stranger, std::vector<std::uint8_t>{0x41}});
    std::vector<TestBus> buses;
    buses.push_back(make_bus("a", {packet(0), packet(960), packet(1920)}));
    auto stats = run_publish_loop(fake.io(), local, streams_of(buses), "room");
    ASSERT_TRUE(stats) << stats.error().text;
    EXPECT_EQ(fake.stack.written.size(), 3u);
    // Three passes with a packet each, and the one that finds the bus ended.
    EXPECT_EQ(fake.socket.tries, 4 * static_cast<int>(datagrams_per_pass));
    EXPECT_EQ(stats->datagrams_dropped_total, 4 * datagrams_per_pass);
    // The timer's flush and one per packet: none for a dropped datagram.
    EXPECT_EQ(fake.stack.flushes, 4);
    EXPECT_EQ(fake.signaling.left_room, "room");
}

// A packet the system refuses to send (its send buffer full) is counted as dropped, not as sent.
TEST(PublishLoop, APacketTheSystemRefusesIsCountedDroppedNotSent) {
    FakeIo fake;
    fake.stack.payload_types = {{"a", 111}};
    fake.stack.refuse_writes = 1;
    std::vector<TestBus> buses;
    buses.push_back(make_bus("a", {packet(0), packet(960, std::nullopt, 20)}));
    auto stats = run_publish_loop(fake.io(), local, streams_of(buses), "room");
    ASSERT_TRUE(stats) << stats.error().text;
    EXPECT_EQ(fake.stack.written.size(), 2u);
    ASSERT_EQ(stats->buses.size(), 1u);
    EXPECT_EQ(stats->buses[0], (BusPublishStats{.packets_sent = 1, .payload_bytes_sent = 20, .packets_dropped = 1}));
    EXPECT_EQ(stats->packets_sent_total, 1u);
}

// A relay that stops reading: the pongs it is owed wait in the queue while packets keep going out,
// the wait looks for room to write them, and a second without a byte going out ends the
// publication with that reason. A relay that reads keeps its publication.
TEST(PublishLoop, ARelayThatStopsReadingSignalingEndsThePublicationAfterTheWriteLimit) {
    for (const bool relay_reads : {false, true}) {
        SCOPED_TRACE(relay_reads ? "the relay reads" : "the relay reads nothing");
        FakeIo fake;
        fake.stack.payload_types = {{"a", 111}};
        fake.signaling.relay_reads = relay_reads;
        fake.signaling.script.push_back(ws::Message{ws::Opcode::Ping, "p"});
        // Ends a relay that reads, after as many reads as the other is given.
        fake.signaling.close_after_reads = 1100;
        std::vector<TestBus> buses;
        buses.push_back(make_bus("a", {packet(0), packet(960)}, false, true));
        const auto start = fake.clock.t;
        auto stats = run_publish_loop(fake.io(), local, streams_of(buses), "room");
        ASSERT_FALSE(stats);
        EXPECT_EQ(fake.stack.written.size(), 2u);
        if (relay_reads) {
            EXPECT_EQ(stats.error().text, "relay signaling connection closed during publication");
            EXPECT_EQ(fake.wait.waits_for_room, 0);
            continue;
        }
        EXPECT_EQ(stats.error().text, "relay stopped reading signaling: nothing could be written to it for 1 s");
        // The fake clock moves 1 ms per read: the limit counts from the first pass that found
        // the pong waiting.
        EXPECT_EQ(fake.clock.t - start, std::chrono::milliseconds(1001));
        EXPECT_GT(fake.wait.waits_for_room, 900);
        EXPECT_FALSE(fake.signaling.left_room);
    }
}

// Writing signalling output fails as a read does: a hang-up as the closed connection, others with
// their text.
TEST(PublishLoop, SignalingWriteErrorsEndWithTheirText) {
    const struct {
        WsError error;
        std::string_view text;
    } cases[] = {
        {{WsError::Kind::Closed, {}}, "relay signaling connection closed during publication"},
        {{WsError::Kind::Io, "Broken pipe (os error 32)"},
         "relay signaling connection failed: WebSocket I/O error: Broken pipe (os error 32)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FakeIo fake;
        fake.stack.payload_types = {{"a", 111}};
        fake.signaling.flush_error = c.error;
        std::vector<TestBus> buses;
        buses.push_back(make_bus("a", {}, false, true));
        auto stats = run_publish_loop(fake.io(), local, streams_of(buses), "room");
        ASSERT_FALSE(stats);
        EXPECT_EQ(stats.error().text, c.text);
    }
}

// The steady clock itself, for a loop that really sleeps.
struct SteadyTestClock final : PublishClock {
    Clock::time_point now() override { return Clock::now(); }
};

// A loop that really sleeps, in the epoll wait of the real wait: on a UDP socket nothing is sent to
// for the media, one end of a socket pair for the signalling (the test writes into the other end
// to make it readable), and the encoders' wake-up descriptor. The fake stack's timer is an hour
// away.
struct SleepingLoop {
    FakeIo fake;
    SteadyTestClock clock;
    tindervox::util::WakeFd packets_ready = *tindervox::util::WakeFd::create();
    UdpSocket media = *UdpSocket::bind(SocketAddress::ipv4({127, 0, 0, 1}, 0));
    OwnedFd signaling_near;
    OwnedFd signaling_far;
    std::optional<EpollWait> wait;

    SleepingLoop() {
        fake.clock.t = Clock::now();
        fake.stack.payload_types = {{"a", 111}};
        std::array<int, 2> pair{};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
        signaling_near = OwnedFd(pair[0]);
        signaling_far = OwnedFd(pair[1]);
        auto created = EpollWait::create(media.fd(), signaling_near.get(), packets_ready);
        EXPECT_TRUE(created) << created.error();
        wait.emplace(std::move(*created));
    }
    PublishIo io() { return PublishIo{fake.stack, fake.socket, fake.signaling, clock, *wait}; }
    // The relay sends something: the signalling socket turns readable.
    void signaling_arrives() const { EXPECT_EQ(::write(signaling_far.get(), "x", 1), 1); }
};

// The times thread `tid` of this process has gone to sleep: each is one wake-up.
long voluntary_switches(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
    }
    return -1;
}

TEST(PublishLoop, ItSleepsUntilAPacketOrTheEndOfItsEncoders) {
    SleepingLoop loop;
    std::vector<TestBus> buses;
    buses.push_back(make_bus("a", {}, false, true));
    auto sender = std::move(*buses[0].sender);
    std::thread encoder([&loop, sender = std::move(sender)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_TRUE(sender.try_send(packet(0)));
        loop.packets_ready.signal();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        { const auto finished = std::move(sender); }
        loop.packets_ready.signal();
    });
    auto stats = run_publish_loop(loop.io(), local, streams_of(buses), "room");
    encoder.join();
    ASSERT_TRUE(stats) << stats.error().text;
    EXPECT_EQ(loop.fake.stack.written.size(), 1u);
    EXPECT_EQ(loop.fake.signaling.left_room, "room");
    // Signalling never turned readable: it was read once, at the start, and never again.
    EXPECT_EQ(loop.fake.signaling.reads, 1);
    EXPECT_EQ(loop.fake.socket.tries, 1);
}

TEST(PublishLoop, AnIdleLoopSleepsUntilThereIsWork) {
    SleepingLoop loop;
    std::vector<TestBus> buses;
    buses.push_back(make_bus("a", {}, false, true));
    auto sender = std::move(*buses[0].sender);
    std::atomic<pid_t> loop_tid{0};
    PublishResult result = std::unexpected(PublishFailure{"not run", {}});
    std::thread publisher([&] {
        loop_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        result = run_publish_loop(loop.io(), local, streams_of(buses), "room");
    });
    while (loop_tid == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long before = voluntary_switches(loop_tid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long after = voluntary_switches(loop_tid);
    { const auto finished = std::move(sender); }
    loop.packets_ready.signal();
    publisher.join();
    ASSERT_TRUE(result) << result.error().text;
    ASSERT_GE(before, 0);
    // Nothing to send, nothing received, no timer due within the second: the loop stays asleep.
    EXPECT_LE(after - before, 10) << "wake-ups in one idle second";
}

// Messages the connection holds already (decoded, or inside TLS) leave its socket quiet: the loop
// reads them batch after batch without sleeping, and the close behind them ends it.
TEST(PublishLoop, ACloseBehindABacklogIsSeenWithoutSleeping) {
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
    EXPECT_EQ(loop.fake.signaling.reads, 2001);
    // A loop that slept between batches would wait for the ping, 45 s away.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(PublishLoop, ARelayHangingUpWakesAnIdleLoop) {
    SleepingLoop loop;
    // The first read finds nothing; the one after the socket turns readable finds the hang-up.
    loop.fake.signaling.close_after_reads = 2;
    std::vector<TestBus> buses;
    buses.push_back(make_bus("a", {packet(0)}, false, true));
    std::thread relay([&loop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        loop.signaling_arrives();
    });
    auto stats = run_publish_loop(loop.io(), local, streams_of(buses), "room");
    relay.join();
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().text, "relay signaling connection closed during publication");
    EXPECT_EQ(loop.fake.stack.written.size(), 1u);
    EXPECT_EQ(loop.fake.signaling.reads, 2);
    EXPECT_FALSE(loop.fake.signaling.left_room);
}

TEST(PublishLoop, TheWaitReportsWhatIsReadableAndTakesTheWakeUps) {
    SleepingLoop loop;
    const auto soon = [] { return Clock::now() + std::chrono::milliseconds(20); };
    auto nothing = loop.wait->wait_until(soon(), false);
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_FALSE(nothing->media);
    EXPECT_FALSE(nothing->signaling);

    loop.packets_ready.signal();
    loop.packets_ready.signal();
    auto woken = loop.wait->wait_until(Clock::now() + std::chrono::hours(1), false);
    ASSERT_TRUE(woken) << woken.error();
    EXPECT_FALSE(woken->media);
    // Both signals were taken: the next wait sleeps its time out.
    const auto start = Clock::now();
    ASSERT_TRUE(loop.wait->wait_until(soon(), false));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));

    loop.signaling_arrives();
    auto udp = UdpSocket::bind(SocketAddress::ipv4({127, 0, 0, 1}, 0));
    ASSERT_TRUE(udp);
    const std::array<std::uint8_t, 3> bytes{1, 2, 3};
    ASSERT_TRUE(udp->send_to(bytes, *loop.media.local_address()));
    auto both = loop.wait->wait_until(Clock::now() + std::chrono::hours(1), false);
    ASSERT_TRUE(both) << both.error();
    EXPECT_TRUE(both->signaling);
    // The datagram may take a moment on a loaded machine.
    if (!both->media) both = loop.wait->wait_until(Clock::now() + std::chrono::seconds(5), false);
    EXPECT_TRUE(both->media);
}

}  // namespace
}  // namespace tindervox_relay::rtc::publisher
