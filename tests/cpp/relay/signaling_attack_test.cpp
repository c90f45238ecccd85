// Relay signalling against a relay that is not who it claims to be or that misbehaves: a forged
// upgrade, an unbounded message, one that never ends, a close it may not send, TLS peers that must
// not be trusted, plain WebSocket off this machine, the token, which must leave no trace in texts,
// reports or freed memory, and a relay that pings without reading the pongs.
#include "engine/relay/rtc/signaling.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/relay/rtc/limits.h"
#include "relay_standin_support.h"
#include "scripted_relay_support.h"
#include "support/freed_block_scan.h"

namespace tindervox_relay::rtc {
namespace {

using namespace std::chrono_literals;
using testing::StandIn;
using testing::StandInOptions;
using tindervox::util::SecretString;

SignalingUrl url_of(const std::string& relay_url) { return signaling_url(*configuration::parse_relay_origin(relay_url)); }

NameResolver always(SocketAddress address) {
    return [address](const std::string&) -> std::expected<std::vector<SocketAddress>, std::string> {
        return std::vector<SocketAddress>{address};
    };
}

TEST(SignalingAttacks, AForgedUpgradeAcceptIsRefused) {
    StandIn stand_in({.mode = "bad_accept"});
    ASSERT_TRUE(stand_in.started());
    const auto socket = connect_signaling(url_of(fmt::format("http://127.0.0.1:{}", stand_in.port())), Clock::now() + 10s);
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error(), "relay signaling handshake failed: upgrade response has a wrong Sec-WebSocket-Accept");
}

TEST(SignalingAttacks, AMessageOverTheBoundFailsTheRead) {
    StandIn stand_in({.mode = "big_message"});
    ASSERT_TRUE(stand_in.started());
    auto socket = connect_signaling(url_of(fmt::format("http://127.0.0.1:{}", stand_in.port())), Clock::now() + 10s);
    ASSERT_TRUE(socket) << socket.error();
    ASSERT_TRUE(send_publish(*socket, "r", SecretString("t"), "o", {}));
    const auto answer = wait_for_sdp_answer(*socket, Clock::now() + 10s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "relay signaling connection failed: inbound message exceeds 1048576 bytes");
}

// A close frame the relay may not send (RFC 6455 §5.5.1, §7.4): a body of 1 byte, a status code
// that is never sent or not defined, a reason that is not UTF-8. The read fails with a protocol
// error, and the client answers with a close of its own, status 1002 (1007 for the reason). A
// close the relay may send is read as one and answered with its status code alone.
TEST(SignalingAttacks, ACloseTheRelayMayNotSendIsAnsweredWithAProtocolError) {
    using testing::close_payload;
    const std::string not_allowed = "WebSocket protocol error: close frame carries a status code that may not be sent";
    const struct {
        const char* what;
        std::string payload;
        std::string answer;
        // Empty: the read returns the close.
        std::string error;
    } cases[] = {
        {"no status", "", "", ""},
        {"1000 with a reason", close_payload(1000, "bye"), close_payload(1000), ""},
        {"1003", close_payload(1003), close_payload(1003), ""},
        {"1007", close_payload(1007), close_payload(1007), ""},
        {"1014", close_payload(1014), close_payload(1014), ""},
        {"3000", close_payload(3000), close_payload(3000), ""},
        {"4999 with a reason", close_payload(4999, "r\xC3\xA9"), close_payload(4999), ""},
        {"a body of 1 byte", std::string(1, '\x03'), close_payload(1002),
         "WebSocket protocol error: close frame of 1 byte, where a status code takes 2"},
        {"999", close_payload(999), close_payload(1002), not_allowed},
        {"1004", close_payload(1004), close_payload(1002), not_allowed},
        {"1005", close_payload(1005), close_payload(1002), not_allowed},
        {"1006", close_payload(1006), close_payload(1002), not_allowed},
        {"1015", close_payload(1015), close_payload(1002), not_allowed},
        {"2999", close_payload(2999), close_payload(1002), not_allowed},
        {"5000", close_payload(5000), close_payload(1002), not_allowed},
        {"a reason that is not UTF-8", close_payload(1000, "\xFF"), close_payload(1007),
         "WebSocket protocol error: close frame reason is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<testing::ClientFrame> answered;
        {
            testing::ScriptedRelay relay([&](testing::ScriptedRelay::Link& link) {
                std::vector<std::uint8_t> close;
                testing::append_server_frame(close, 0x8, c.payload);
                if (link.send_frames(close)) answered = link.client_frames(10s);
            });
            // Bounds only: a loaded machine may take seconds to resolve and connect.
            auto socket = connect_signaling(url_of(relay.url()), Clock::now() + 30s);
            ASSERT_TRUE(socket) << socket.error();
            socket->set_read_timeout(10s);
            const auto read = socket->read_message();
            if (c.error.empty()) {
                ASSERT_TRUE(read) << read.error().to_string();
                EXPECT_EQ(read->opcode, ws::Opcode::Close);
                EXPECT_EQ(read->payload, c.payload);
            } else {
                ASSERT_FALSE(read);
                EXPECT_EQ(read.error().to_string(), c.error);
            }
            // The answer went out with the read; nothing more is sent after it.
            EXPECT_FALSE(socket->send_text("more"));
            socket = std::unexpected(std::string("released"));
            EXPECT_TRUE(relay.wait_for_script(10s));
        }
        EXPECT_EQ(answered, (std::vector<testing::ClientFrame>{{0x8, c.answer}}));
    }
}

// After its close frame the client waits for the relay's close frame and then for the relay to end
// the TCP stream, as the server does first (RFC 6455 §7.1.1): a relay that ends it late still
// ends its side first, and one that never closes holds the client for the close's
// bound at most, after which the client ends its side itself.
TEST(SignalingAttacks, AClientCloseWaitsForTheRelayToEndTheStreamWithinItsBound) {
    using testing::ClientFrame;
    enum class Relay { EndsLate, AnswersAndKeepsTheStream, NeverAnswers };
    const struct {
        const char* what;
        Relay relay;
    } cases[] = {
        {"a relay that answers at once and ends its stream 200 ms later", Relay::EndsLate},
        {"a relay that answers and keeps its stream open", Relay::AnswersAndKeepsTheStream},
        {"a relay that never answers", Relay::NeverAnswers},
    };
    // What a loaded machine may add to the close's own bound (we have seen 2.7 s with the machine's
    // cores all busy); a relay keeps its stream open far longer than both.
    constexpr auto margin = 5s;
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(limits::signaling_close_wait_max);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ClientFrame> seen;
        std::atomic<bool> client_ended_before_relay{false};
        std::atomic<bool> client_ended{false};
        Clock::duration took{};
        {
            testing::ScriptedRelay relay([&](testing::ScriptedRelay::Link& link) {
                seen = link.client_frames(10s);
                if (c.relay == Relay::EndsLate) {
                    std::vector<std::uint8_t> echo;
                    testing::append_server_frame(echo, 0x8, {});
                    (void)link.send_frames(echo);
                    client_ended_before_relay = link.wait_for_client_end(200ms);
                    link.end_stream();
                } else if (c.relay == Relay::AnswersAndKeepsTheStream) {
                    std::vector<std::uint8_t> echo;
                    testing::append_server_frame(echo, 0x8, {});
                    (void)link.send_frames(echo);
                }
                client_ended = link.wait_for_client_end(bound + 3 * margin);
            });
            auto socket = connect_signaling(url_of(relay.url()), Clock::now() + 10s);
            ASSERT_TRUE(socket) << socket.error();
            const auto start = Clock::now();
            EXPECT_TRUE(socket->close().has_value());
            took = Clock::now() - start;
            EXPECT_TRUE(relay.wait_for_script(bound + 4 * margin));
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen.front(), (ClientFrame{0x8, {}}));
        EXPECT_TRUE(client_ended) << "the client ended its side of the stream";
        EXPECT_LT(took, bound + margin);
        if (c.relay == Relay::EndsLate) {
            EXPECT_FALSE(client_ended_before_relay) << "the client ended its stream before the relay";
            EXPECT_GE(took, 200ms);
        } else {
            // Held for the whole bound, then ended by the client.
            EXPECT_GE(took, bound);
        }
    }
}

TEST(SignalingAttacks, TlsPeersAreVerified) {
    struct Case {
        std::string_view what;
        StandInOptions options;
        // The origin's host, resolved to 127.0.0.1.
        std::string_view host;
        bool trust_test_ca;
        // Empty: the connection must succeed.
        std::string_view error;
    };
    const Case cases[] = {
        {"valid certificate for the IP", {.tls = true, .cert_host = "127.0.0.1"}, "127.0.0.1", true, ""},
        {"valid certificate for the name", {.tls = true, .cert_host = "relay.test"}, "relay.test", true, ""},
        {"test CA not trusted", {.tls = true, .cert_host = "127.0.0.1"}, "127.0.0.1", false,
         "relay signaling handshake failed: TLS certificate verification failed: unable to get local issuer certificate"},
        {"certificate for another name", {.tls = true, .cert_host = "other.test"}, "relay.test", true,
         "relay signaling handshake failed: TLS certificate verification failed: hostname mismatch"},
        {"certificate for another IP", {.tls = true, .cert_host = "127.0.0.2"}, "127.0.0.1", true,
         "relay signaling handshake failed: TLS certificate verification failed: IP address mismatch"},
        {"expired certificate", {.tls = true, .cert_host = "127.0.0.1", .expired = true}, "127.0.0.1", true,
         "relay signaling handshake failed: TLS certificate verification failed: certificate has expired"},
    };
    for (const auto& c : cases) {
        StandIn stand_in(c.options);
        ASSERT_TRUE(stand_in.started()) << c.what;
        if (c.trust_test_ca) {
            ::setenv("SSL_CERT_FILE", stand_in.ca_path().c_str(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
        auto socket = connect_signaling(url_of(fmt::format("https://{}:{}", c.host, stand_in.port())), Clock::now() + 10s,
                                        always(SocketAddress::ipv4({127, 0, 0, 1}, stand_in.port())));
        if (c.error.empty()) {
            ASSERT_TRUE(socket) << c.what << ": " << socket.error();
            ASSERT_TRUE(send_publish(*socket, "r", SecretString("t"), "o", {})) << c.what;
            EXPECT_TRUE(wait_for_sdp_answer(*socket, Clock::now() + 10s)) << c.what;
        } else {
            ASSERT_FALSE(socket) << c.what;
            EXPECT_EQ(socket.error(), c.error) << c.what;
            EXPECT_TRUE(stand_in.report()["received"].empty()) << c.what;
        }
    }
    ::unsetenv("SSL_CERT_FILE");
}

TEST(SignalingAttacks, PlainWebSocketOffThisMachineIsRefusedBeforeConnecting) {
    const auto start = Clock::now();
    // 192.0.2.1 is never routed: a connect attempt would wait out the deadline.
    const auto socket = connect_signaling(url_of("http://relay.example.test"), Clock::now() + 10s,
                                          always(SocketAddress::ipv4({192, 0, 2, 1}, 80)));
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error(), "relay signaling refused plain WebSocket to non-loopback address 192.0.2.1:80");
    EXPECT_LT(Clock::now() - start, 2s);
}

// 64 bytes: longer than any small-string buffer, so every copy of it lives on the heap.
constexpr std::string_view marker = "tdv-token-5c1e9a3f7b2d48e6a0c4f1b9d3e7a5c2-8b0d2f4a6c8e0b2d4f6a8";
static_assert(marker.size() == 64);

TEST(SignalingAttacks, TheTokenLeavesNoTrace) {
    // From before any input is built: the only freed blocks left holding the token are then those
    // the code under test left behind.
    tindervox::test::FreedBlockWipe wipe;
    StandIn stand_in({.mode = "error", .expected_token = std::string(marker), .error_code = "denied",
                      .error_message = "token refused"});
    ASSERT_TRUE(stand_in.started());
    const auto url = url_of(fmt::format("http://127.0.0.1:{}", stand_in.port()));
    std::vector<std::string> texts;
    {
        const SecretString token(marker);
        tindervox::test::FreedBlockScan scan(marker);
        {
            auto socket = connect_signaling(url, Clock::now() + 10s);
            ASSERT_TRUE(socket) << socket.error();
            const std::vector<PublishBusBinding> buses{{"music", "music"}};
            ASSERT_TRUE(send_publish(*socket, "room-1", token, "v=0\r\n", buses));
            const auto answer = wait_for_sdp_answer(*socket, Clock::now() + 10s);
            ASSERT_FALSE(answer);
            texts.push_back(answer.error());
            // A send after the relay is gone fails; its text must not carry the token either.
            (void)send_leave(*socket, "room-1");
            (void)socket->close();
            const auto late = send_publish(*socket, "room-1", token, "v=0\r\n", buses);
            ASSERT_FALSE(late);
            texts.push_back(late.error());
        }
        EXPECT_GT(scan.blocks_scanned(), 0U);
        EXPECT_EQ(scan.hits(), 0U) << "a freed heap block still held the token";
    }
    EXPECT_EQ(texts.front(), "relay error denied: token refused");
    for (const auto& text : texts) EXPECT_EQ(text.find(marker.substr(0, 16)), std::string::npos) << text;

    const auto report = stand_in.report_when([](const auto& r) { return r["disconnects"] == 1; });
    EXPECT_EQ(report["token_matches"], true);
    EXPECT_EQ(report.dump().find(marker.substr(0, 16)), std::string::npos);
}

// A message that never ends: each frame read returns after that one frame, whatever is still
// waiting, so a reader can bound its work per pass; the frame past the bound fails the connection,
// naming the message, and a whole-message read of the same stream fails the same way instead of
// reading for as long as the relay writes.
TEST(SignalingAttacks, AMessageThatNeverEndsIsReadAFrameAtATimeAndThenRefused) {
    for (const bool by_frame : {true, false}) {
        SCOPED_TRACE(by_frame ? "read frame by frame" : "read as messages");
        std::vector<std::uint8_t> storm{0x01, 0};
        for (std::size_t i = 0; i < 4 * limits::signaling_message_frames_max; ++i) storm.insert(storm.end(), {0x00, 0});
        testing::ScriptedRelay relay([&storm](testing::ScriptedRelay::Link& link) {
            if (link.send_frames(storm)) (void)link.wait(10s);
        });
        auto socket = connect_signaling(url_of(relay.url()), Clock::now() + 10s);
        ASSERT_TRUE(socket) << socket.error();
        socket->set_read_timeout(5s);
        const auto start = Clock::now();
        std::optional<WsError> error;
        std::size_t fragments = 0;
        while (!error && by_frame) {
            auto frame = socket->read_frame();
            if (!frame) {
                error = frame.error();
            } else {
                ASSERT_FALSE(frame->has_value()) << "a message from fragments that never end";
                ++fragments;
            }
        }
        if (!by_frame) {
            auto message = socket->read_message();
            ASSERT_FALSE(message);
            error = message.error();
        }
        EXPECT_LT(Clock::now() - start, 5s);
        EXPECT_EQ(error->kind, WsError::Kind::MessageUnfinished);
        EXPECT_EQ(signaling_failure_text(*error),
                  "relay signaling connection failed: inbound message still unfinished after 1024 frames");
        if (by_frame) {
            EXPECT_EQ(fragments, limits::signaling_message_frames_max);
        }
        // The connection is done with.
        EXPECT_EQ(socket->read_frame().error().kind, WsError::Kind::Closed);
    }
}

// A relay that pings and reads nothing: every ping is read at once, also once the pongs no longer
// fit into the connection (a loopback sender's buffer takes megabytes first), and none waits for
// its pong to be written: the pongs the socket cannot take stay queued (only the newest
// unanswered one, so the queue stays small).
TEST(SignalingAttacks, PingsFromARelayThatDoesNotReadNeverHoldTheReaderBack) {
    constexpr int max_pings = 200'000;
    std::atomic<bool> done{false};
    testing::ScriptedRelay relay(
        [&done](testing::ScriptedRelay::Link& link) {
            const std::string payload(125, 'p');
            std::vector<std::uint8_t> frames;
            for (int i = 0; i < 100; ++i) testing::append_server_frame(frames, 0x9, payload);
            for (int sent = 0; sent < max_pings && !done; sent += 100) {
                if (!link.send_frames(frames)) return;
            }
            while (!done) std::this_thread::sleep_for(5ms);
        },
        4096);
    // Ends the script before the relay is taken down, however the test ends.
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = true; }
    } finished{done};
    auto socket = connect_signaling(url_of(relay.url()), Clock::now() + 10s);
    ASSERT_TRUE(socket) << socket.error();
    socket->set_read_timeout(5s);
    // A read that waited to write its pong would wait this long once the socket is full.
    constexpr auto write_timeout = 5s;
    socket->set_write_timeout(write_timeout);
    Clock::duration longest{};
    int read = 0;
    int read_while_full = 0;
    for (; read < max_pings && read_while_full < 2000; ++read) {
        const auto start = Clock::now();
        auto message = socket->read_message();
        longest = std::max(longest, Clock::now() - start);
        ASSERT_TRUE(message) << "read " << read << ": " << message.error().to_string();
        ASSERT_EQ(message->opcode, ws::Opcode::Ping);
        const auto output = socket->flush_control();
        ASSERT_TRUE(output) << output.error().to_string();
        if (output->pending) ++read_while_full;
    }
    EXPECT_EQ(read_while_full, 2000) << "the relay took every pong of " << read << " pings";
    // Half of what a read that waited for room would take: the rest is for a loaded machine.
    EXPECT_LT(longest, write_timeout / 2);
}

}  // namespace
}  // namespace tindervox_relay::rtc
