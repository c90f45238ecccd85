// Relay signalling against the Python relay stand-in: the addresses the client derives, the exact
// messages the relay receives, and the ways a relay answers (or does not) that the wait for the
// SDP answer must handle.
#include "engine/relay/rtc/signaling.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "relay_standin_support.h"

namespace tindervox_relay::rtc {
namespace {

using namespace std::chrono_literals;
using testing::StandIn;
using testing::StandInOptions;
using tindervox::util::SecretString;

// Not a full session description: a version line and one codec line, enough for a PUBLISH to
// carry. Its CR LF pairs have to pass through JSON escaping like those of a real offer.
constexpr std::string_view offer = "v=0\r\na=rtpmap:111 opus/48000/2\r\n";

// The helpers here throw because ASSERT_ macros return from a void function and so cannot be used
// in one that returns a value. GoogleTest reports the exception as a failure of the calling test.
SignalingUrl url_of(std::string_view relay_url) {
    const auto origin = configuration::parse_relay_origin(relay_url);
    if (!origin) throw std::runtime_error(fmt::format("bad origin {}", relay_url));
    return signaling_url(*origin);
}

SignalingUrl url_for(const StandIn& stand_in) { return url_of(fmt::format("http://127.0.0.1:{}", stand_in.port())); }

// Connects, sends PUBLISH for room "room-1" and gives the socket.
WebSocket publish_to(const StandIn& stand_in, std::string_view token = "token-1") {
    if (!stand_in.started()) throw std::runtime_error("stand-in did not start");
    auto socket = connect_signaling(url_for(stand_in), Clock::now() + 10s);
    if (!socket) throw std::runtime_error(socket.error());
    const std::vector<PublishBusBinding> buses{{"music", "music"}};
    if (auto sent = send_publish(*socket, "room-1", SecretString(token), offer, buses); !sent) {
        throw std::runtime_error(sent.error());
    }
    // The socket sits inside the expected that connect_signaling returned, so it has to be moved
    // out explicitly; returning *socket would ask for a copy.
    return std::move(*socket);
}

// A resolver that records the text it was given and answers with one address.
struct RecordingResolver {
    // The list and its mutex are shared with each resolver handed out, so a resolver may be
    // copied, or called on another thread, and texts() still sees what it recorded.
    std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::optional<SocketAddress> answer;

    NameResolver resolver() const {
        // The answer is copied into the lambda at this moment. Set it before calling resolver(); a
        // later change does not reach a resolver already made.
        return [seen = seen, mutex = mutex, answer = answer](const std::string& text)
                   -> std::expected<std::vector<SocketAddress>, std::string> {
            std::lock_guard lock(*mutex);
            seen->push_back(text);
            if (!answer) return std::unexpected(std::string("resolution stopped by the test"));
            return std::vector<SocketAddress>{*answer};
        };
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(*mutex);
        return *seen;
    }
};

TEST(SignalingAddresses, UrlAndResolverTextComeFromTheParsedOrigin) {
    struct Case {
        std::string_view relay_url;
        std::string_view signaling;
        std::string_view resolved;
    };
    // The port is dropped from the URL when it is the scheme's default but is present in the text
    // to resolve: https with :443 gives a wss URL without a port, yet resolves as
    // relay.example.test:443. An upper-case scheme or IPv6 literal comes out in lower case.
    const Case cases[] = {
        {"https://relay.example.test:8443", "wss://relay.example.test:8443/v1/signal", "relay.example.test:8443"},
        {"http://relay.example.test", "ws://relay.example.test/v1/signal", "relay.example.test:80"},
        {"https://relay.example.test", "wss://relay.example.test/v1/signal", "relay.example.test:443"},
        {"https://relay.example.test:443/", "wss://relay.example.test/v1/signal", "relay.example.test:443"},
        {"HTTPS://127.0.0.1", "wss://127.0.0.1/v1/signal", "127.0.0.1:443"},
        {"https://127.0.0.1", "wss://127.0.0.1/v1/signal", "127.0.0.1:443"},
        {"http://[::1]:9000", "ws://[::1]:9000/v1/signal", "[::1]:9000"},
        {"https://[2001:DB8::1]", "wss://[2001:db8::1]/v1/signal", "[2001:db8::1]:443"},
    };
    for (const auto& c : cases) {
        const auto url = url_of(c.relay_url);
        EXPECT_EQ(url.to_string(), c.signaling) << c.relay_url;
        RecordingResolver recording;
        // With no answer set, the recorder fails every lookup, so connecting ends there without
        // touching the network. Getting the recorder's own error text back shows that nothing
        // earlier failed.
        const auto connected = connect_signaling(url, Clock::now() + 5s, recording.resolver());
        ASSERT_FALSE(connected) << c.relay_url;
        EXPECT_EQ(connected.error(), "resolution stopped by the test");
        // A fresh recorder per case makes this an exact check: one lookup per connection attempt,
        // with this text and no other.
        EXPECT_EQ(recording.texts(), std::vector<std::string>{std::string(c.resolved)}) << c.relay_url;
    }
}

TEST(SignalingAddresses, AnExplicitPortIsWhereTheClientConnectsAtTheSignalPath) {
    StandIn stand_in({});
    ASSERT_TRUE(stand_in.started());
    RecordingResolver recording;
    // Fixing the address keeps the test independent of how the machine resolves localhost, which
    // may give ::1 first. It also shows that the client connects to what the resolver answers
    // while the URL keeps the name.
    recording.answer = SocketAddress::ipv4({127, 0, 0, 1}, stand_in.port());
    const auto url = url_of(fmt::format("http://localhost:{}", stand_in.port()));
    auto socket = connect_signaling(url, Clock::now() + 10s, recording.resolver());
    ASSERT_TRUE(socket) << socket.error();
    EXPECT_EQ(recording.texts(), std::vector<std::string>{fmt::format("localhost:{}", stand_in.port())});
    EXPECT_EQ(stand_in.report()["paths"], nlohmann::json::array({"/v1/signal"}));
}

TEST(SignalingAddresses, AnIpv6LiteralIsResolvedInBrackets) {
    StandIn stand_in({.host = "::1"});
    // A machine without an IPv6 loopback skips the test rather than failing it.
    if (!stand_in.started()) GTEST_SKIP() << "::1 cannot be bound here";
    RecordingResolver recording;
    // The recorder only notes the text here; its error result is dropped and the system resolver
    // gives the real answer. So the bracketed form must also be one that resolve_with_system can
    // read. The lambda refers to the recorder, which must outlive it.
    NameResolver system_recording = [&recording](const std::string& text) {
        (void)recording.resolver()(text);
        return resolve_with_system(text);
    };
    auto socket = connect_signaling(url_of(fmt::format("http://[::1]:{}", stand_in.port())), Clock::now() + 10s,
                                    system_recording);
    ASSERT_TRUE(socket) << socket.error();
    EXPECT_EQ(recording.texts(), std::vector<std::string>{fmt::format("[::1]:{}", stand_in.port())});
    ASSERT_TRUE(send_publish(*socket, "room-1", SecretString("t"), offer, {}));
    EXPECT_TRUE(wait_for_sdp_answer(*socket, Clock::now() + 10s));
}

TEST(SignalingExchange, PublishAndLeaveArriveExactlyAsWritten) {
    // The quote and the backslash in the token both need JSON escaping. The report shows the token
    // only as redacted, so token_matches is what proves that it survived the round trip.
    StandIn stand_in({.expected_token = "tok\"en\\1"});
    ASSERT_TRUE(stand_in.started());
    auto socket = connect_signaling(url_for(stand_in), Clock::now() + 10s);
    ASSERT_TRUE(socket) << socket.error();

    const std::vector<PublishBusBinding> buses{{"music", "music"}, {"voice", "voice"}};
    ASSERT_TRUE(send_publish(*socket, "room-1", SecretString("tok\"en\\1"), "v=0\r\n\x01", buses));
    const auto answer = wait_for_sdp_answer(*socket, Clock::now() + 10s);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->candidates.empty());
    EXPECT_TRUE(answer->sdp.starts_with("v=0\r\n"));

    ASSERT_TRUE(send_leave(*socket, "room-1"));
    ASSERT_TRUE(socket->close());
    const auto report = stand_in.report_when([](const auto& r) { return r["disconnects"] == 1; });
    EXPECT_EQ(report["token_matches"], true);
    EXPECT_EQ(report["received"],
              nlohmann::json::array(
                  {"{\"type\":\"PUBLISH\",\"room_id\":\"room-1\",\"token\":\"<redacted>\",\"sdp_offer\":\"v=0\\r\\n\\u0001\","
                   "\"publish_buses\":[{\"stream_id\":\"music\",\"bus_id\":\"music\"},"
                   "{\"stream_id\":\"voice\",\"bus_id\":\"voice\"}]}",
                   "{\"type\":\"LEAVE\",\"room_id\":\"room-1\"}"}));
    // A close frame without a status code.
    EXPECT_EQ(report["close_codes"], nlohmann::json::array({1005}));
}

TEST(SignalingExchange, PublishWithoutBusesLeavesTheListOut) {
    StandIn stand_in({});
    ASSERT_TRUE(stand_in.started());
    auto socket = connect_signaling(url_for(stand_in), Clock::now() + 10s);
    ASSERT_TRUE(socket) << socket.error();
    // Text that JSON cannot carry is refused before anything is sent.
    const auto refused = send_publish(*socket, "r", SecretString("t\xff"), "o", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "relay signaling message holds text that is not valid UTF-8");
    // The refusal must leave the socket usable. The exact list below then holds this message
    // alone, so no part of the refused one went out. The two bytes of the room name are valid
    // UTF-8 and travel unescaped.
    ASSERT_TRUE(send_publish(*socket, "r\xc3\xa4", SecretString("t"), "o", {}));
    const auto report = stand_in.report_when([](const auto& r) { return !r["received"].empty(); });
    EXPECT_EQ(report["received"], nlohmann::json::array({"{\"type\":\"PUBLISH\",\"room_id\":\"r\xc3\xa4\",\"token\":"
                                                         "\"<redacted>\",\"sdp_offer\":\"o\"}"}));
}

TEST(SignalingExchange, CandidatesBeforeTheAnswerAreKeptInOrderAndNoiseIsSkipped) {
    StandIn stand_in({.mode = "ice_first"});
    auto socket = publish_to(stand_in);
    const auto answer = wait_for_sdp_answer(socket, Clock::now() + 10s);
    ASSERT_TRUE(answer) << answer.error();
    // Candidates that arrive ahead of the answer are handed over together with it, in order of
    // arrival, so the caller does not lose them by waiting for the answer.
    EXPECT_EQ(answer->candidates, (std::vector<std::string>{"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host",
                                                            "candidate:2 1 udp 1694498815 192.0.2.7 6000 typ srflx"}));
    EXPECT_TRUE(answer->sdp.starts_with("v=0\r\n"));
}

TEST(SignalingExchange, RelayFailuresEndTheWaitWithTheirTexts) {
    struct Case {
        StandInOptions options;
        std::string_view error;
    };
    const Case cases[] = {
        {{.mode = "error", .error_code = "room_full", .error_message = "the room is full"},
         "relay error room_full: the room is full"},
        {{.mode = "empty_answer"}, "SDP_ANSWER received but sdp_answer field is empty"},
        {{.mode = "close_ws"}, "WebSocket connection closed"},
        // RFC 6455 fails the connection at once; it is not skipped as unreadable.
        {{.mode = "bad_utf8"}, "relay signaling connection failed: WebSocket protocol error: text frame is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        StandIn stand_in(c.options);
        auto socket = publish_to(stand_in);
        // The clock starts after publishing, so connection setup does not count towards the 5 s
        // limit. With the deadline at 10 s, a return within 5 s must come from the relay's failure
        // and not from the timeout.
        const auto start = Clock::now();
        const auto answer = wait_for_sdp_answer(socket, start + 10s);
        ASSERT_FALSE(answer) << c.options.mode;
        EXPECT_EQ(answer.error(), c.error);
        // Well before the deadline, however loaded the machine.
        EXPECT_LT(Clock::now() - start, 5s) << c.options.mode;
    }
}

// What a loaded machine may add to a deadline before the waiting call has returned (we have seen
// a second on two cores shared with four busy loops).
constexpr auto deadline_margin = 2s;

TEST(SignalingExchange, ASilentRelayFailsTheWaitAtTheDeadline) {
    StandIn stand_in({.mode = "silent"});
    auto socket = publish_to(stand_in);
    const auto start = Clock::now();
    const auto answer = wait_for_sdp_answer(socket, start + 2s);
    const auto waited = Clock::now() - start;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "relay startup timed out before the SDP answer");
    // The wait may end at most 300 ms before its 2 s deadline and, with the margin, no later than
    // 4 s after the start.
    EXPECT_GE(waited, 1700ms);
    EXPECT_LE(waited, 2000ms + deadline_margin);
}

TEST(SignalingExchange, AMessageDribbledAcrossShortReadsArrivesWhole) {
    StandIn stand_in({.mode = "dribble"});
    auto socket = publish_to(stand_in);
    // So short a timeout makes most reads end in the middle of the message. The socket must keep
    // the bytes it already has between calls, or the message would never come together.
    socket.set_read_timeout(1ms);
    int timeouts = 0;
    std::optional<ws::Message> message;
    // Bounds the loop, so that a message that never completes fails the check below instead of
    // hanging the test.
    const auto give_up = Clock::now() + 20s;
    while (!message && Clock::now() < give_up) {
        auto read = socket.read_message();
        if (read) {
            message = std::move(*read);
        } else {
            // A timeout only means that more bytes are needed; any other error means the
            // connection is gone, and the test stops.
            ASSERT_TRUE(read.error().is_timeout()) << read.error().to_string();
            ++timeouts;
        }
    }
    ASSERT_TRUE(message);
    EXPECT_GT(timeouts, 50) << "the message should have taken many reads";
    const auto parsed = parse_server_msg(message->payload);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->type, "SDP_ANSWER");
    // 228 characters in all; a fragment lost or taken twice between reads would change the length.
    EXPECT_EQ(parsed->sdp_answer.size(), 3 * 76U);
}

TEST(SignalingExchange, ShortReadsAnswerPingsAndKeepTheConnection) {
    StandIn stand_in({.mode = "ping"});
    auto socket = publish_to(stand_in);
    socket.set_read_timeout(1ms);
    int pings = 0;
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until) {
        auto read = socket.read_message();
        if (read) {
            // A ping is also returned to the caller as a message, so code that reads in a loop
            // must expect control frames and not only text.
            EXPECT_EQ(read->opcode, ws::Opcode::Ping);
            ++pings;
        } else {
            ASSERT_TRUE(read.error().is_timeout()) << read.error().to_string();
        }
    }
    EXPECT_GE(pings, 5);
    ASSERT_TRUE(socket.send_text("still here"));
    // Two messages are expected because publish_to has already sent the PUBLISH; the text sent
    // here is the second.
    const auto report = stand_in.report_when([](const auto& r) { return r["received"].size() == 2; });
    EXPECT_EQ(report["received"].back(), "still here");
    EXPECT_EQ(report["disconnects"], 0);
}

TEST(ServerMessages, OnlyObjectsWithAStringTypeAndStringFieldsAreRead) {
    // A field the parser does not know may hold any JSON value, here an array, without spoiling
    // the message.
    const auto full = parse_server_msg(
        R"({"type":"ICE","code":"c","message":"m","candidate":"x","sdp_answer":"s","other":[1]})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->type, "ICE");
    EXPECT_EQ(full->code, "c");
    EXPECT_EQ(full->message, "m");
    EXPECT_EQ(full->candidate, "x");
    EXPECT_EQ(full->sdp_answer, "s");
    // A missing field reads as an empty string, so the parser accepts an SDP_ANSWER without its
    // SDP. It is wait_for_sdp_answer that turns an empty answer into an error.
    const auto minimal = parse_server_msg(R"({"type":"SDP_ANSWER"})");
    ASSERT_TRUE(minimal);
    EXPECT_TRUE(minimal->sdp_answer.empty());
    // A known field of the wrong type, even null, rejects the whole message rather than counting
    // as missing. So do a repeated key, text after the object and invalid UTF-8.
    for (const std::string_view unreadable :
         {R"({"sdp_answer":"s"})", R"({"type":1})", R"({"type":"ICE","candidate":null})",
          R"({"type":"ICE","type":"ERROR"})", R"(["type","ICE"])", R"({"type":"ICE"} x)", "", "{\"type\":\"\xff\"}"}) {
        EXPECT_FALSE(parse_server_msg(unreadable)) << unreadable;
    }
}

}  // namespace
}  // namespace tindervox_relay::rtc
