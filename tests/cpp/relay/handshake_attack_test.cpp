// The relay handshake against scripted relays that never answer as they should: one that keeps
// talking without answering, one that sends what the connection must refuse (and what the client
// then sends it), and one that floods
// ICE candidates ahead of its answer. The startup
// deadline holds whatever the relay sends, and what a flood leaves behind is bounded.
#include "engine/relay/rtc/handshake.h"
#include "engine/relay/rtc/limits.h"
#include "engine/relay/rtc/signaling.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "relay/scripted_relay_support.h"

namespace tindervox_relay::rtc {
namespace handshake_attack_test {

using namespace std::chrono_literals;
using testing::ScriptedRelay;
using tindervox::util::SecretString;

const std::vector<PublishMedia> one_bus = {{"1", 48, false}};

// How long a scripted relay keeps at it: far past every startup deadline here, so a start that
// waits for the relay to give up shows in its duration.
constexpr auto relay_persistence = 10s;
// What a loaded machine may add to a deadline before the start has returned.
constexpr auto deadline_margin = 1s;

// One answer to a one-bus offer that parses and is accepted; nobody answers its ICE checks.
constexpr std::string_view answer_sdp =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 127.0.0.1\r\na=recvonly\r\na=mid:0\r\na=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\na=ice-ufrag:AbCd\r\na=ice-pwd:0123456789abcdefABCDEF\r\n"
    "a=fingerprint:sha-256 "
    "0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F:20:21:22:23:24:25:26:27:28:29\r\n"
    "a=setup:active\r\n";

// `count` ICE messages, each a distinct loopback address, then the answer: the frames of all of
// them, ready to be written at once.
std::vector<std::uint8_t> candidate_flood(std::size_t count) {
    std::vector<std::uint8_t> frames;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = i + 1;
        testing::append_server_frame(
            frames, 0x1,
            fmt::format(R"({{"type":"ICE","candidate":"candidate:{} 1 udp 2130706431 127.{}.{}.{} 9 typ host"}})", i,
                        (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF));
    }
    testing::append_server_frame(frames, 0x1,
                                 nlohmann::json{{"type", "SDP_ANSWER"}, {"sdp_answer", answer_sdp}}.dump());
    return frames;
}

TEST(HandshakeAttacks, ARelayThatKeepsTalkingCannotHoldTheStartOpen) {
    struct Case {
        const char* what;
        std::function<bool(ScriptedRelay::Link&)> send;
    };
    std::vector<std::uint8_t> binary;
    testing::append_server_frame(binary, 0x2, "not for us");
    const Case cases[] = {
        {"a message of an unknown type", [](auto& link) { return link.send_text(R"({"type":"NOISE"})"); }},
        {"a ping", [](auto& link) { return link.send_ping(); }},
        {"binary and unreadable text",
         [&binary](auto& link) { return link.send_frames(binary) && link.send_text("not json"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedRelay relay([&c](ScriptedRelay::Link& link) {
            // Every half second, each time well within what is left of the deadline.
            const auto until = Clock::now() + relay_persistence;
            while (Clock::now() < until && c.send(link) && link.wait(500ms)) {
            }
        });
        const auto start = Clock::now();
        const auto result = run_handshake(relay.url(), "room-1", SecretString("token"), one_bus, {}, 1000ms);
        const auto took = Clock::now() - start;
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "relay startup timed out before the SDP answer");
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 1000ms + deadline_margin);
    }
}

// What the connection must refuse fails the start at once, however long its deadline, before the
// answer or once the connection is under way: the client leaves the room and closes with the
// status of what it refused, 1002 for a frame the protocol forbids, 1007 for text that is not
// UTF-8, 1009 for a message past its bounds (RFC 6455 §7.4.1). A close the relay may not send is
// answered at once with 1002: the relay has closed, so no LEAVE follows it.
TEST(HandshakeAttacks, SignalingTheConnectionRefusesFailsTheStartAtOnceWithLeaveAndItsCloseStatus) {
    using testing::ClientFrame;
    using testing::close_payload;
    const ClientFrame leave{0x1, R"({"type":"LEAVE","room_id":"room-1"})"};
    struct Case {
        const char* what;
        std::vector<std::uint8_t> frames;
        std::string error;
        // What the client sends after PUBLISH.
        std::vector<ClientFrame> after_publish;
    };
    std::vector<std::uint8_t> bad_text;
    testing::append_server_frame(bad_text, 0x1, "{\"type\":\"ICE\",\"candidate\":\"\xFF\"}");
    std::vector<std::uint8_t> endless{0x01, 0};
    for (std::size_t i = 0; i < 2 * limits::signaling_message_frames_max; ++i) endless.insert(endless.end(), {0x00, 0});
    const std::vector<std::uint8_t> masked{0x81, 0x81, 1, 2, 3, 4, 'x'};
    // A binary message announced at 2 MiB: refused from its header.
    const std::vector<std::uint8_t> oversized{0x82, 127, 0, 0, 0, 0, 0, 0x20, 0, 0};
    std::vector<std::uint8_t> forbidden_close;
    testing::append_server_frame(forbidden_close, 0x8, close_payload(1005));
    // Once the answer is in, the start is in its ICE stage, and the refused text comes then.
    std::vector<std::uint8_t> answer_then_bad_text;
    testing::append_server_frame(answer_then_bad_text, 0x1,
                                 nlohmann::json{{"type", "SDP_ANSWER"}, {"sdp_answer", answer_sdp}}.dump());
    answer_then_bad_text.insert(answer_then_bad_text.end(), bad_text.begin(), bad_text.end());
    const Case cases[] = {
        {"a text frame that is not UTF-8", bad_text,
         "relay signaling connection failed: WebSocket protocol error: text frame is not valid UTF-8",
         {leave, {0x8, close_payload(1007)}}},
        {"a message that never ends", endless,
         "relay signaling connection failed: inbound message still unfinished after 1024 frames",
         {leave, {0x8, close_payload(1009)}}},
        {"a message over the size bound", oversized,
         "relay signaling connection failed: inbound message exceeds 1048576 bytes", {leave, {0x8, close_payload(1009)}}},
        {"a frame masked by the relay", masked,
         "relay signaling connection failed: WebSocket protocol error: server frame is masked",
         {leave, {0x8, close_payload(1002)}}},
        {"a close with status 1005", forbidden_close,
         "relay signaling connection failed: WebSocket protocol error: close frame carries a status code that may "
         "not be sent",
         {{0x8, close_payload(1002)}}},
        {"text that is not UTF-8 once the answer is in", answer_then_bad_text,
         "relay signaling connection failed: WebSocket protocol error: text frame is not valid UTF-8",
         {leave, {0x8, close_payload(1007)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ClientFrame> seen;
        {
            ScriptedRelay relay([&c, &seen](ScriptedRelay::Link& link) {
                if (link.send_frames(c.frames)) seen = link.client_frames(relay_persistence);
            });
            const auto start = Clock::now();
            const auto result = run_handshake(relay.url(), "room-1", SecretString("token"), one_bus, {}, 30'000ms);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
            EXPECT_LT(Clock::now() - start, deadline_margin);
            // The start released the connection: the relay has read all of it.
            EXPECT_TRUE(relay.wait_for_script(10s));
        }
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front().opcode, 0x1);
        EXPECT_TRUE(seen.front().payload.starts_with(R"({"type":"PUBLISH")")) << seen.front().payload;
        EXPECT_EQ(std::vector<ClientFrame>(seen.begin() + 1, seen.end()), c.after_publish);
    }
}

TEST(HandshakeAttacks, AFloodOfCandidatesBeforeTheAnswerEndsWithinTheDeadline) {
    const auto flood = candidate_flood(100'000);
    ScriptedRelay relay([&flood](ScriptedRelay::Link& link) {
        if (link.send_frames(flood)) (void)link.wait(relay_persistence);
    });
    const auto start = Clock::now();
    const auto result = run_handshake(relay.url(), "room-1", SecretString("token"), one_bus, {}, 2000ms);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(result.has_value());
    // Read within the deadline, the flood is bounded and nobody answers the checks; on a slow
    // machine the deadline may come before the answer.
    const std::vector<std::string> deadline_errors = {
        "ICE/DTLS handshake exceeded the configured 2000 ms startup deadline",
        std::string(answer_deadline_error)};
    EXPECT_NE(std::find(deadline_errors.begin(), deadline_errors.end(), result.error()), deadline_errors.end())
        << result.error();
    EXPECT_LT(took, 2000ms + deadline_margin);
}

TEST(HandshakeAttacks, TheWaitForTheAnswerKeepsOnlyTheBoundOfCandidates) {
    constexpr std::size_t sent = 1000;
    const auto flood = candidate_flood(sent);
    ScriptedRelay relay([&flood](ScriptedRelay::Link& link) {
        if (link.send_frames(flood)) (void)link.wait(relay_persistence);
    });
    auto socket = connect_signaling(signaling_url(*configuration::parse_relay_origin(relay.url())), Clock::now() + 10s);
    ASSERT_TRUE(socket) << socket.error();
    ASSERT_TRUE(send_publish(*socket, "room-1", SecretString("token"), "v=0\r\n", {}));
    const auto answer = wait_for_sdp_answer(*socket, Clock::now() + 10s);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->sdp, answer_sdp);
    ASSERT_EQ(answer->candidates.size(), limits::remote_candidates_max);
    EXPECT_EQ(answer->candidates.front(), "candidate:0 1 udp 2130706431 127.0.0.1 9 typ host");
    EXPECT_EQ(answer->candidates_over_limit_total, sent - limits::remote_candidates_max);
}

}  // namespace handshake_attack_test
}  // namespace tindervox_relay::rtc
