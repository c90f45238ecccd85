// The relay handshake against the stand-in's aiortc answerer on loopback: connecting, the
// deadline, LEAVE and close, a relay that closes DTLS, stray datagrams, and media the answerer
// decodes.
#include "engine/relay/rtc/handshake.h"
#include "engine/relay/rtc/stun_message.h"
#include "engine/relay/rtc/stun_probe.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "relay/datagram_flood_support.h"
#include "relay/relay_standin_support.h"
#include "relay/relay_test_support.h"

namespace tindervox_relay::rtc {
namespace handshake_test {

using namespace std::chrono_literals;
using testing::StandIn;
using testing::StandInOptions;
using tindervox::util::SecretString;

const std::vector<PublishMedia> two_buses = {{"1", 48, false}, {"2", 48, false}};

std::string url_of(const StandIn& stand_in) { return fmt::format("http://127.0.0.1:{}", stand_in.port()); }

std::expected<HandshakeResult, std::string> handshake(const StandIn& stand_in,
                                                      std::span<const PublishMedia> media = two_buses,
                                                      std::chrono::milliseconds timeout = 10s,
                                                      const HandshakeEnvironment& environment = {}) {
    return run_handshake(url_of(stand_in), "room-1", SecretString("token"), media, {}, timeout, environment);
}

// Each bundled section repeats the candidates.
std::set<std::string> offered_candidates(const nlohmann::json& report) {
    std::set<std::string> out;
    for (const auto& candidate : report["offer_candidates"]) out.insert(candidate.get<std::string>());
    return out;
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++count;
        ::closedir(dir);
    }
    return count;
}

TEST(RelayHandshake, ConnectsAMonoAndAStereoBusToTheAnswerer) {
    StandIn stand_in({.mode = "answerer"});
    ASSERT_TRUE(stand_in.started());
    const std::vector<PublishMedia> mono_and_stereo = {{"1", 48, false}, {"2", 160, true}};
    // Within its startup deadline, or it fails; how fast is the bench's figure.
    auto result = handshake(stand_in, mono_and_stereo);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->media_ids, (std::vector<std::string>{"0", "1"}));
    EXPECT_TRUE(result->session.is_connected());
    EXPECT_EQ(result->socket.read_timeout(), 5ms);
    EXPECT_EQ(result->websocket.read_timeout(), 1ms);
    EXPECT_EQ(result->websocket.write_timeout(), 1s);
    const auto report = stand_in.report_when([](const auto& r) { return r.value("connected", false); });
    EXPECT_TRUE(report.value("connected", false)) << report.dump();
    const auto& publish = report["received"].at(0).get<std::string>();
    EXPECT_NE(publish.find("stereo=1;maxaveragebitrate=163840"), std::string::npos) << publish;
    const auto candidates = offered_candidates(report);
    ASSERT_EQ(candidates.size(), 1u) << "a loopback host gets no reflexive candidate";
    EXPECT_NE(candidates.begin()->find(
                  fmt::format("127.0.0.1 {} typ host", result->local_address.port())),
              std::string::npos);
}

TEST(RelayHandshake, CandidatesNoDatagramCanReachAreSkippedForTheRealOne) {
    // Port 0 and the broadcast address, announced first and above the answerer's own candidate.
    StandIn stand_in({.mode = "answerer", .extra_args = {"--candidates", "unusable_first"}});
    ASSERT_TRUE(stand_in.started());
    auto result = handshake(stand_in);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->session.is_connected());
    EXPECT_EQ(result->session.ice_counters().remote_candidates_refused_total, 2u);
}

TEST(RelayHandshake, ARelayAtAnIpv6AddressConnectsOverIpv6) {
    StandIn stand_in({.mode = "answerer", .host = "::1"});
    if (!stand_in.started()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    auto result = run_handshake(fmt::format("http://[::1]:{}", stand_in.port()), "room-1", SecretString("token"),
                                two_buses, {}, 10s);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->session.is_connected());
    EXPECT_TRUE(result->local_address.is_ipv6());
    EXPECT_TRUE(result->socket.local_address()->is_ipv6());
    const auto candidates = offered_candidates(stand_in.report());
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_NE(candidates.begin()->find(fmt::format("::1 {} typ host", result->local_address.port())),
              std::string::npos)
        << *candidates.begin();
}

// A STUN server that answers one Binding Request with the address it came from, its port
// shifted by `port_shift`.
class StubStunServer {
public:
    explicit StubStunServer(std::uint16_t port_shift)
        : socket_(std::move(*UdpSocket::bind(*SocketAddress::parse("127.0.0.1:0")))),
          url_(fmt::format("stun:{}", socket_.local_address()->to_string())) {
        socket_.set_read_timeout(10s);
        thread_ = std::thread([this, port_shift] {
            std::array<std::uint8_t, 512> buffer{};
            const auto received = socket_.recv_from(buffer);
            if (!received) return;
            const auto request = stun::StunMessage::decode(std::span(buffer).first(received->size));
            if (!request || request->type() != stun::binding_request) return;
            stun::StunWriter reply(stun::binding_success, request->transaction_id());
            reply.add_xor_mapped_address(
                received->from.with_port(static_cast<std::uint16_t>(received->from.port() + port_shift)));
            (void)socket_.send_to(reply.bytes(), received->from);
            answered_ = true;
        });
    }
    ~StubStunServer() { thread_.join(); }

    [[nodiscard]] const std::string& url() const noexcept { return url_; }
    [[nodiscard]] bool answered() const noexcept { return answered_; }

private:
    UdpSocket socket_;
    std::string url_;
    std::atomic<bool> answered_{false};
    std::thread thread_;
};

TEST(RelayHandshake, AReflexiveAddressEqualToTheHostAddsNoCandidate) {
    for (const std::uint16_t shift : {0, 1}) {
        SCOPED_TRACE(shift);
        StandIn stand_in({.mode = "answerer"});
        ASSERT_TRUE(stand_in.started());
        StubStunServer stun_server(shift);
        // The probe skips loopback hosts, so it is told of a routable host while the request
        // still goes out from the media socket to the stub.
        HandshakeEnvironment environment;
        environment.probe = [&](UdpSocket& socket, const SocketAddress&, auto, Clock::time_point deadline) {
            const std::vector<std::string> urls{stun_server.url()};
            return probe_srflx_urls(socket, *SocketAddress::parse("192.0.2.1:9"), urls, deadline);
        };
        auto result = handshake(stand_in, two_buses, 10s, environment);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_TRUE(stun_server.answered());
        const auto candidates = offered_candidates(stand_in.report());
        EXPECT_EQ(candidates.size(), shift == 0 ? 1u : 2u);
        if (shift != 0) {
            EXPECT_TRUE(std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) {
                return c.find(fmt::format("typ srflx raddr 127.0.0.1 rport {}", result->local_address.port())) !=
                       std::string::npos;
            })) << *candidates.begin();
        }
    }
}

// What a loaded machine may add to a deadline before the waiting call has returned (we have seen
// a second on two cores shared with four busy loops).
constexpr auto deadline_margin = 2s;

// The relay has the publisher in its room once it has answered: a start that fails from then on
// for the deadline or in DTLS leaves the room and closes the signalling connection in order
// (LEAVE, then a close frame without status, which the relay reads as 1005). Before its deadline,
// the start waits for the relay to end the TCP stream first (RFC 6455 §7.1.1), so the relay sees
// the client's end after its own, and no reset.
enum class TcpEnd { RelayFirst, Unchecked };
void expect_leave_then_close(const StandIn& stand_in, TcpEnd end = TcpEnd::RelayFirst) {
    const auto report = stand_in.report_when(
        [](const auto& r) { return r.value("disconnects", 0) > 0 && !r["tcp_ends"].empty(); });
    EXPECT_TRUE(report.value("leave_seen", false));
    ASSERT_FALSE(report["received"].empty());
    EXPECT_EQ(report["received"].back(), R"({"type":"LEAVE","room_id":"room-1"})");
    EXPECT_TRUE(report.value("close_frame_seen", false));
    EXPECT_EQ(report["close_codes"], nlohmann::json::array({1005}));
    if (end == TcpEnd::RelayFirst) {
        EXPECT_EQ(report["tcp_ends"], nlohmann::json::array({"server_first"}));
    }
}

// The deadline leaves room for the answer, so that it is the ICE stage that runs out of time even
// on a loaded machine.
TEST(RelayHandshake, ADroppedIceExchangeFailsAtTheDeadlineWithLeaveAndAClose) {
    StandIn stand_in({.mode = "drop_stun"});
    ASSERT_TRUE(stand_in.started());
    const auto start = Clock::now();
    const auto result = handshake(stand_in, two_buses, 5000ms);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "ICE/DTLS handshake exceeded the configured 5000 ms startup deadline");
    EXPECT_GT(took, 4700ms);
    EXPECT_LT(took, 5000ms + deadline_margin);
    // At the deadline there is no time left to wait for the relay's end of the stream.
    expect_leave_then_close(stand_in, TcpEnd::Unchecked);
}

TEST(RelayHandshake, ARelayWhoseCertificateIsNotTheAnnouncedOneFailsTheStartWithLeaveAndAClose) {
    StandIn stand_in({.mode = "bad_fingerprint"});
    ASSERT_TRUE(stand_in.started());
    const auto result = handshake(stand_in);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "handle_input: DTLS peer certificate does not match the expected SHA-256 fingerprint");
    expect_leave_then_close(stand_in);
}

// One datagram from the relay's own media address just before its ClientHello, as anyone who can
// send from there may send it. The client's later messages, well formed and each at its place in
// the client's sequence, cannot come before the hello and are dropped and counted: the start
// connects. A hello arrives in the clear from that address like any other, and nothing tells whose
// it is before the relay's certificate: the first one is answered (a later one cannot replace it,
// as it is no more surely the relay's), and a start that then fails says that the hello may not be
// the relay's. A fatal alert ends the start as ever. Every start that fails so, in DTLS once the
// relay has answered, leaves the room and closes the signalling connection.
TEST(RelayHandshake, SpoofedDtlsBeforeTheRelaysHelloIsDroppedOrFailsTheStartSayingWhatItMayBe) {
    const struct {
        const char* spoof;
        // Empty: the start connects.
        std::vector<std::string> error_parts;
    } cases[] = {
        {"none", {}},
        {"empty_certificate", {}},
        {"junk_key_exchange", {}},
        {"certificate_verify", {}},
        {"hello_without_shared_cipher",
         {"DTLS handshake failed: no shared cipher; the ClientHello refused came from the relay's address and may "
          "not be the relay's"}},
        {"hello_of_another_client",
         {"; the ClientHello answered came from the relay's address and may not be the relay's: ",
          " came from there after it and "}},
        {"fatal_alert", {"DTLS fatal alert handshake failure (40) arrived from the relay's address"}},
    };
    // One stand-in plays every case, one session each, in this order.
    std::string spoofs;
    for (const auto& c : cases) spoofs += fmt::format("{}{}", spoofs.empty() ? "" : ",", c.spoof);
    StandIn stand_in({.mode = "dtls_spoof", .extra_args = {"--spoof", spoofs}});
    ASSERT_TRUE(stand_in.started());
    int spoofed = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.spoof);
        // Each case on its own: a failed assertion ends only its case.
        [&] {
            auto result = handshake(stand_in);
            if (std::string_view(c.spoof) != "none") ++spoofed;
            if (c.error_parts.empty()) {
                ASSERT_TRUE(result.has_value()) << result.error();
                EXPECT_TRUE(result->session.is_connected());
                if (std::string_view(c.spoof) != "none") {
                    EXPECT_GE(result->session.drop_counters().dtls_unreadable_total, 1u);
                }
                ASSERT_TRUE(cancel_handshake(std::move(*result), "room-1").has_value());
            } else {
                ASSERT_FALSE(result.has_value());
                EXPECT_TRUE(result.error().starts_with("handle_input")) << result.error();
                for (const auto& part : c.error_parts) {
                    EXPECT_NE(result.error().find(part), std::string::npos) << result.error();
                }
            }
            // Connected and cancelled, or failed in DTLS once the relay had answered: either way the
            // room is left and the connection closed, the relay ending the TCP stream first.
            const auto ended = static_cast<int>(i) + 1;
            const auto report = stand_in.report_when([ended](const auto& r) {
                return r.value("disconnects", 0) >= ended && r["tcp_ends"].size() >= static_cast<std::size_t>(ended);
            });
            EXPECT_EQ(report.value("spoof", std::string()), c.spoof);
            EXPECT_EQ(report.value("spoofs_sent", 0), spoofed) << report.dump();
            EXPECT_TRUE(report.value("leave_seen", false));
            ASSERT_FALSE(report["received"].empty());
            EXPECT_EQ(report["received"].back(), R"({"type":"LEAVE","room_id":"room-1"})");
            EXPECT_TRUE(report.value("close_frame_seen", false));
            ASSERT_EQ(report["close_codes"].size(), static_cast<std::size_t>(ended));
            EXPECT_EQ(report["close_codes"].back(), 1005);
            ASSERT_EQ(report["tcp_ends"].size(), static_cast<std::size_t>(ended));
            EXPECT_EQ(report["tcp_ends"].back(), "server_first");
        }();
    }
}

// One record from the relay's own media address in each place the publisher reads one in the
// clear: a ClientHello or a fragment of one before the relay's own hello, a ClientKeyExchange once
// the publisher has answered it. Under a record number far ahead of the relay's (0x7F00) it would
// move the replay window past every record the relay sends, so that nothing of the relay's counts
// any more and the start waits for its 30 s deadline: it is dropped and counted, and the start
// connects (within about a second on an idle machine; a busy one is given half the deadline).
// Under a low number the same record does no harm, or ends the start at once.
TEST(RelayHandshake, ASpoofedRecordNumberFarAheadNeitherHoldsTheStartNorEndsIt) {
    const struct {
        const char* spoof;
        // Empty: the start connects, having dropped the spoof when `dropped`.
        std::string error;
        bool dropped = false;
    } cases[] = {
        {"hello_of_another_client@0x7f00", {}, true},
        {"hello_first_fragment@0x7f00", {}, true},
        {"hello_last_fragment@0x7f00", {}, true},
        {"key_exchange_after_answer@0x7f00", {}, true},
        {"hello_first_fragment", {}},
        {"hello_last_fragment", {}},
        {"key_exchange_after_answer", "handle_input: DTLS handshake failed: bad key share"},
    };
    std::string spoofs;
    for (const auto& c : cases) spoofs += fmt::format("{}{}", spoofs.empty() ? "" : ",", c.spoof);
    StandIn stand_in({.mode = "dtls_spoof", .extra_args = {"--spoof", spoofs}});
    ASSERT_TRUE(stand_in.started());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.spoof);
        [&] {
            const auto start = Clock::now();
            auto result = handshake(stand_in, two_buses, 30'000ms);
            EXPECT_LT(Clock::now() - start, 15s);
            const auto report = stand_in.report_when([i](const auto& r) {
                return r.value("spoofs_sent", 0) > static_cast<int>(i);
            });
            EXPECT_EQ(report.value("spoof", std::string()), c.spoof);
            EXPECT_EQ(report.value("spoofs_sent", 0), static_cast<int>(i) + 1) << report.dump();
            if (c.error.empty()) {
                ASSERT_TRUE(result.has_value()) << result.error();
                EXPECT_TRUE(result->session.is_connected());
                if (c.dropped) {
                    EXPECT_GE(result->session.drop_counters().dtls_unreadable_total, 1u);
                }
                ASSERT_TRUE(cancel_handshake(std::move(*result), "room-1").has_value());
            } else {
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error(), c.error);
            }
        }();
    }
}

// A hello from the relay's address answered before the relay's own, which is dropped: a relay that
// then fails its handshake without a word leaves the start to its deadline, which says that the
// hello answered may not have been the relay's.
TEST(RelayHandshake, AStartThatEndsAtItsDeadlineAfterAnotherHelloWasAnsweredSaysSo) {
    StandIn stand_in({.mode = "dtls_spoof", .extra_args = {"--spoof", "hello_of_another_client", "--spoof-silent"}});
    ASSERT_TRUE(stand_in.started());
    const auto start = Clock::now();
    const auto result = handshake(stand_in, two_buses, 3000ms);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(
        "ICE/DTLS handshake exceeded the configured 3000 ms startup deadline; the ClientHello answered came from "
        "the relay's address and may not be the relay's: "))
        << result.error();
    EXPECT_NE(result.error().find(" came from there after it and "), std::string::npos) << result.error();
    EXPECT_GT(took, 2700ms);
    EXPECT_EQ(stand_in.report().value("spoofs_sent", 0), 1);
    expect_leave_then_close(stand_in, TcpEnd::Unchecked);
}

TEST(RelayHandshake, NeitherALateErrorNorSprayedDatagramsStopTheHandshake) {
    for (const auto* mode : {"late_error", "spray"}) {
        SCOPED_TRACE(mode);
        StandIn stand_in({.mode = mode, .extra_args = {"--spray-interval-ms", "2"}});
        ASSERT_TRUE(stand_in.started());
        auto result = handshake(stand_in);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_TRUE(result->session.is_connected());
        if (std::string_view(mode) == "spray") {
            const auto report = stand_in.report_when([](const auto& r) { return r.value("spray_sent", 0) > 20; });
            EXPECT_GT(report.value("spray_sent", 0), 20);
        }
    }
}

// 5 000 stray datagrams a second at our media port from the moment it is bound, through the
// signalling, ICE and DTLS: the handshake reads them in batches and drops them, so that it connects
// within a second of the time it takes without them. Each side's time is the median of three
// handshakes, taken in turn, so that a machine that is busy now and then weighs on neither.
TEST(RelayHandshake, AFloodAtTheMediaPortDelaysTheConnectionByLessThanASecond) {
    StandIn stand_in({.mode = "answerer"});
    ASSERT_TRUE(stand_in.started());
    std::vector<Clock::duration> plain;
    std::vector<Clock::duration> flooded;
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        auto result = handshake(stand_in);
        plain.push_back(Clock::now() - start);
        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_TRUE(cancel_handshake(std::move(*result), "room-1").has_value());

        std::optional<testing::DatagramFlood> flood;
        HandshakeEnvironment environment;
        // The probe runs once the media socket is bound (on loopback it probes nothing).
        environment.probe = [&flood](UdpSocket& socket, const SocketAddress&, auto, Clock::time_point) {
            flood.emplace(socket.local_address()->port(),
                          testing::DatagramFloodOptions{.per_second = 5'000, .max_datagrams = 100'000,
                                                        .max_duration = 20s});
            return std::optional<SocketAddress>{};
        };
        const auto flood_start = Clock::now();
        auto flooded_result = handshake(stand_in, two_buses, 20s, environment);
        flooded.push_back(Clock::now() - flood_start);
        ASSERT_TRUE(flood.has_value());
        const auto sent = flood->stop();
        ASSERT_TRUE(flooded_result.has_value()) << flooded_result.error();
        EXPECT_TRUE(flooded_result->session.is_connected());
        // What reached the loop was dropped and counted.
        EXPECT_GT(sent, 50u);
        EXPECT_GT(flooded_result->session.drop_counters().total(), 0u);
        ASSERT_TRUE(cancel_handshake(std::move(*flooded_result), "room-1").has_value());
    }
    std::sort(plain.begin(), plain.end());
    std::sort(flooded.begin(), flooded.end());
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    EXPECT_LT(flooded[1], plain[1] + 1s) << "flooded " << ms(flooded[1]) << " ms, plain " << ms(plain[1]) << " ms";
}

TEST(RelayHandshake, CancelSendsLeaveThenACloseFrame) {
    StandIn stand_in({.mode = "answerer"});
    ASSERT_TRUE(stand_in.started());
    auto result = handshake(stand_in);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(cancel_handshake(std::move(*result), "room-1").has_value());
    const auto report = stand_in.report_when(
        [](const auto& r) { return r.value("close_frame_seen", false) && !r["tcp_ends"].empty(); });
    EXPECT_TRUE(report.value("leave_seen", false));
    EXPECT_TRUE(report.value("close_frame_seen", false));
    ASSERT_FALSE(report["received"].empty());
    EXPECT_EQ(report["received"].back(), R"({"type":"LEAVE","room_id":"room-1"})");
    // The relay ended the stream first, and saw no reset.
    EXPECT_EQ(report["tcp_ends"], nlohmann::json::array({"server_first"}));
}

TEST(RelayHandshake, ARelayThatClosesDtlsFailsTheDrain) {
    StandIn stand_in({.mode = "dtls_close", .extra_args = {"--dtls-close-ms", "200"}});
    ASSERT_TRUE(stand_in.started());
    auto result = handshake(stand_in);
    ASSERT_TRUE(result.has_value()) << result.error();
    std::array<std::uint8_t, media_datagram_max_bytes> buffer{};
    std::expected<Clock::time_point, std::string> drained;
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
        // As the publish loop goes: each input is followed by a flush, which learns of the close.
        ASSERT_TRUE(result->session.handle_input(RtcTimeoutInput{Clock::now()}).has_value());
        drained = drain_all_outputs(result->session, result->socket);
        if (!drained) break;
        if (const auto received = result->socket.recv_from(buffer)) {
            const auto handled = result->session.handle_input(RtcReceive{
                Clock::now(), received->from, result->local_address,
                std::span<const std::uint8_t>(buffer).first(received->size)});
            ASSERT_TRUE(handled.has_value()) << handled.error().to_string();
            drained = drain_all_outputs(result->session, result->socket);
            if (!drained) break;
        }
    }
    ASSERT_FALSE(drained.has_value());
    EXPECT_EQ(drained.error(), "relay closed DTLS connection");
}

TEST(RelayHandshake, TheHostAddressProbeAimsAtTheOriginsPortElse80) {
    const struct {
        const char* url;
        const char* probed;
    } cases[] = {
        {"https://relay.test", "relay.test:80"},
        {"https://relay.test:8443", "relay.test:8443"},
        {"http://[::1]", "[::1]:80"},
        {"http://127.0.0.1:9000/", "127.0.0.1:9000"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        HandshakeEnvironment environment;
        environment.resolver = [&asked](const std::string& host_and_port)
            -> std::expected<std::vector<SocketAddress>, std::string> {
            asked.push_back(host_and_port);
            return std::unexpected(std::string("resolver stopped here"));
        };
        const auto result =
            run_handshake(c.url, "r", SecretString("t"), two_buses, {}, 1s, environment);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "resolver stopped here") << c.url;
        EXPECT_EQ(asked, std::vector<std::string>{c.probed}) << c.url;
    }
}

TEST(RelayHandshake, NoFailureLeavesADescriptorOpen) {
    const auto before = open_descriptors();
    const std::vector<PublishMedia> none;
    EXPECT_EQ(run_handshake("http://127.0.0.1:9", "r", SecretString("t"), none, {}, 1s).error(),
              "relay handshake requires at least one AudioBus");
    EXPECT_EQ(open_descriptors(), before) << "an empty media list opens nothing";

    {
        StandIn stand_in({.mode = "drop_stun"});
        ASSERT_TRUE(stand_in.started());
        const auto with_stand_in = open_descriptors();
        EXPECT_FALSE(handshake(stand_in, two_buses, 500ms).has_value());
        EXPECT_EQ(open_descriptors(), with_stand_in) << "deadline";
    }
    for (const auto* mode : {"error", "empty_answer", "normal", "silent"}) {
        StandIn stand_in({.mode = mode});
        ASSERT_TRUE(stand_in.started());
        const auto with_stand_in = open_descriptors();
        EXPECT_FALSE(handshake(stand_in, two_buses, 1s).has_value()) << mode;
        EXPECT_EQ(open_descriptors(), with_stand_in) << mode;
    }
    {
        StandIn stand_in({.mode = "answerer"});
        ASSERT_TRUE(stand_in.started());
        const auto with_stand_in = open_descriptors();
        auto result = handshake(stand_in);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_GT(open_descriptors(), with_stand_in);
        EXPECT_TRUE(cancel_handshake(std::move(*result), "room-1").has_value());
        EXPECT_EQ(open_descriptors(), with_stand_in) << "cancel";
    }
    const auto refused = run_handshake("http://127.0.0.1:1", "r", SecretString("t"), two_buses, {}, 1s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(open_descriptors(), before) << refused.error();
}

}  // namespace handshake_test
}  // namespace tindervox_relay::rtc
