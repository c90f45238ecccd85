// Relay publishing end to end on the engine's public session against the stand-in's aiortc
// answerer: a 440 Hz and a 660 Hz pushed tone (mono in one session, stereo in another) published as
// two buses of one publisher group for 3 s in real time, then a draining stop. What arrives is measured by the stand-in;
// stray datagrams change none of it, and a flood of them holds no packet back, nor does a storm of
// signalling fragments; a relay that hangs up its signalling, stops reading it or sends a message
// that never ends fails every route (stopping to read without holding media back); the token leaves no trace in any text or freed heap block, and no relay thread outlives
// the stop.
#include "engine/relay/connector/relay_connector.h"

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "relay/datagram_flood_support.h"
#include "relay/relay_session_support.h"
#include "relay/relay_standin_support.h"
#include "support/freed_block_scan.h"

namespace tindervox_relay::connector {
namespace relay_session_test {

namespace ev = tindervox::session::lifecycle::events;
using testing::pushed_format;
using testing::RelayRoute;
using testing::StandIn;
using testing::StandInOptions;
using testing::ToneFeed;

// 64 bytes: longer than any small-string buffer, so every copy of it lives on the heap.
constexpr std::string_view token = "tdv-token-3e8a1c5f9b7d42e6a0c8f1b3d5e7a9c2-6b4d2f0a8c6e4b2d0f8a6";
static_assert(token.size() == 64);
constexpr std::uint64_t kFrames = 150;

std::vector<std::string> relay_threads() {
    std::vector<std::string> names;
    for (auto& name : tindervox::util::live_thread_names()) {
        if (name.starts_with("tdv-relay") || name.starts_with("tdv-encoder") || name.starts_with("tdv-connector")) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

// Every text an event carries.
void collect_texts(const ev::SessionEvent& event, std::vector<std::string>& texts) {
    const auto endpoint = [&](const ev::SessionEndpointFailure& failure) {
        texts.push_back(failure.failure.to_string());
        if (failure.failure.external_details()) texts.push_back(*failure.failure.external_details());
    };
    if (const auto* failure = std::get_if<ev::SessionEndpointFailure>(&event.payload)) endpoint(*failure);
    if (const auto* failure = std::get_if<ev::SessionRollbackFailure>(&event.payload)) {
        texts.push_back(failure->failure.message);
    }
    if (const auto* failure = std::get_if<ev::SessionFinalizationFailure>(&event.payload)) {
        texts.push_back(failure->failure.message);
    }
    if (const auto* terminal = std::get_if<ev::SessionTerminalOutcome>(&event.payload)) {
        for (const auto& failure : terminal->endpoint_failures()) endpoint(failure);
        for (const auto& failure : terminal->finalization_failures()) texts.push_back(failure.failure.message);
        for (const auto& failure : terminal->rollback_failures()) texts.push_back(failure.failure.message);
    }
}

struct Tone {
    std::string bus;
    double hz;
};
const Tone tones[] = {{"tone-440", 440.0}, {"tone-660", 660.0}};

// The longest time between two packets of a bus arriving at the stand-in, in ms.
double longest_arrival_gap_ms(const nlohmann::json& bus) {
    double longest = 0.0;
    const auto& arrivals = bus["arrival_ms"];
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        longest = std::max(longest, arrivals[i].get<double>() - arrivals[i - 1].get<double>());
    }
    return longest;
}

// How many times two packets of a bus in a row reached the stand-in more than `gap_ms` apart.
std::size_t arrival_gaps_over(const nlohmann::json& bus, double gap_ms) {
    std::size_t gaps = 0;
    const auto& arrivals = bus["arrival_ms"];
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        if (arrivals[i].get<double>() - arrivals[i - 1].get<double>() > gap_ms) ++gaps;
    }
    return gaps;
}

// Our media port, from the host candidate of the offer the stand-in received, once the
// connection is up.
std::optional<std::uint16_t> connected_media_port(const StandIn& stand_in) {
    const auto report = stand_in.report_when(
        [](const auto& r) { return r.value("connected", false) && !r["offer_candidates"].empty(); },
        std::chrono::seconds(30));
    if (!report.contains("offer_candidates") || report["offer_candidates"].empty()) return std::nullopt;
    // "candidate:<foundation> <component> udp <priority> <ip> <port> typ host"
    std::istringstream fields(report["offer_candidates"][0].get<std::string>());
    std::string field;
    for (int i = 0; i < 5; ++i) fields >> field;
    int port = 0;
    fields >> port;
    if (port <= 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// Two pushed tones published through one relay connector, as two buses of one group.
class RelaySessionPublish : public ::testing::Test {
protected:
    // Runs the whole publication against `stand_in` in a session of `channels`: start, `frames`
    // 20 ms frames of both tones pushed in real time, a draining stop, then each route's result.
    // With `each_second`, the tones go out a second at a time and it is called after each second
    // with the seconds pushed so far; it returns false to stop pushing early.
    void publish(const StandIn& stand_in, std::uint8_t channels, std::uint64_t frames = kFrames,
                 const std::function<bool(std::uint64_t)>& each_second = {}) {
        ASSERT_TRUE(stand_in.started());
        const auto url = fmt::format("http://127.0.0.1:{}", stand_in.port());
        tindervox::test::FreedBlockScan scan(token);
        {
            auto relay = RelayConnector::create();
            ASSERT_TRUE(relay);
            tindervox::SessionBuilder builder;
            builder.channels = channels;
            tindervox::Session session = std::move(builder).build();
            auto registered = relay->register_on(session);
            ASSERT_TRUE(registered) << registered.error().to_string();
            for (const auto& tone : tones) {
                auto pushed = session.pcm_source(pushed_format(channels));
                ASSERT_TRUE(pushed);
                routes_.push_back(testing::declare_route(session, *registered, url, token, tone.bus, std::move(*pushed)));
            }

            auto running = std::move(session).start_cancellable({});
            ASSERT_TRUE(running) << running.error().message();
            std::vector<ToneFeed> feeds;
            for (std::size_t k = 0; k < routes_.size(); ++k) feeds.push_back({&routes_[k].source.input, tones[k].hz, channels});
            if (!each_second) {
                push_error_ = testing::push_tones(feeds, frames);
            } else {
                for (std::uint64_t second = 1; second * 50 <= frames && !push_error_; ++second) {
                    push_error_ = testing::push_tones(feeds, 50);
                    if (!each_second(second)) break;
                }
            }
            const auto stop_started = std::chrono::steady_clock::now();
            stopped_ = running->stop();
            stop_took_ = std::chrono::steady_clock::now() - stop_started;
            threads_after_stop_ = relay_threads();
            while (auto event = running->try_recv_event()) collect_texts(*event, event_texts_);
            for (const auto& route : routes_) results_.push_back(relay->take_result(route.endpoint_id, route.route_id));
            for (const auto& route : routes_) taken_again_.push_back(relay->take_result(route.endpoint_id, route.route_id).has_value());
        }
        EXPECT_GT(scan.blocks_scanned(), 0U);
        EXPECT_EQ(scan.hits(), 0U) << "a freed heap block still held the token";
        // The stand-in writes its final figures once the connection has ended.
        report_ = stand_in.report_when(
            [](const auto& r) { return r.value("disconnects", 0) >= 1 && !r["tcp_ends"].empty(); });
    }

    // The same publication with nothing disturbing it, measured in this run before the disturbed
    // one: the longest time between two packets of a bus at the stand-in and how long its stop took.
    // A disturbed publication is held to these plus a margin, so that a machine that stretches the
    // one stretches the other alike, while a publisher that holds packets back for as long as the
    // disturbance lasts stands out by more than the margin.
    struct Undisturbed {
        double longest_gap_ms = 0.0;
        std::chrono::steady_clock::duration stop_took{};
    };
    Undisturbed undisturbed(std::uint64_t frames = kFrames) {
        Undisturbed figures;
        {
            SCOPED_TRACE("the undisturbed publication");
            StandIn stand_in({.mode = "answerer",
                              .expected_token = std::string(token),
                              .extra_args = {"--figures-interval-ms", "600000"}});
            publish(stand_in, 1, frames);
            if (HasFatalFailure()) return figures;
            EXPECT_FALSE(push_error_) << *push_error_;
            for (const auto& tone : tones) {
                const auto& bus = report_["buses"][tone.bus];
                EXPECT_TRUE(bus.is_object()) << report_["buses"].dump();
                if (bus.is_object()) figures.longest_gap_ms = std::max(figures.longest_gap_ms, longest_arrival_gap_ms(bus));
            }
            figures.stop_took = stop_took_;
        }
        routes_.clear();
        push_error_.reset();
        threads_after_stop_.clear();
        event_texts_.clear();
        results_.clear();
        taken_again_.clear();
        report_ = nlohmann::json{};
        return figures;
    }

    // Every text a result or an event shows, with the stand-in's whole report.
    void expect_no_token_anywhere() const {
        std::vector<std::string> texts = event_texts_;
        for (const auto& result : results_) {
            if (result && result->outcome.error) texts.push_back(result->outcome.error->to_string());
        }
        texts.push_back(report_.dump());
        for (const auto& text : texts) {
            EXPECT_EQ(text.find(token.substr(0, 16)), std::string::npos) << text.substr(0, 300);
        }
        EXPECT_EQ(report_.value("token_matches", false), true) << "the relay received the token itself";
    }

    void expect_no_relay_thread_left() const {
        EXPECT_TRUE(threads_after_stop_.empty()) << fmt::format("{}", fmt::join(threads_after_stop_, ", "));
    }

    // Every route failed with the publish loop's `message`, its endpoint saw the failure, and its
    // outcome still counts every packet the relay received before the end. The relay was sent LEAVE
    // only when `left` (after signalling the connection refused).
    void expect_every_route_failed_after_sending(std::string_view message, bool left = false) const {
        ASSERT_EQ(results_.size(), 2u);
        for (std::size_t k = 0; k < 2; ++k) {
            SCOPED_TRACE(tones[k].bus);
            ASSERT_TRUE(results_[k]);
            const auto& outcome = results_[k]->outcome;
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->code().text(), "relay.publisher_failed");
            EXPECT_EQ(outcome.error->message(), message);
            const auto received = report_["buses"][tones[k].bus].value("packets", 0);
            EXPECT_GT(received, 20);
            EXPECT_GE(outcome.rtp_packets_sent_total, static_cast<std::uint64_t>(received));
            EXPECT_EQ(outcome.receiver.worker_failures_total, 1u);
        }
        const auto reported = std::ranges::count_if(event_texts_, [&](const std::string& text) {
            return text.find(fmt::format("relay.publisher_failed: {}", message)) != std::string::npos;
        });
        EXPECT_GT(reported, 0) << fmt::format("{}", fmt::join(event_texts_, "\n"));
        EXPECT_EQ(report_.value("leave_seen", !left), left);
        // The stop is no success: the endpoints ended in their failure.
        EXPECT_GT(stopped_.outcome.endpoint_finalization_failures_total, 0u);
    }

    // From before any input is built: the only freed blocks left holding the token are then those
    // the code under test left behind.
    tindervox::test::FreedBlockWipe wipe_;
    std::vector<RelayRoute> routes_;
    std::optional<std::string> push_error_;
    tindervox::SessionStopResult stopped_{};
    std::chrono::steady_clock::duration stop_took_{};
    std::vector<std::string> threads_after_stop_;
    std::vector<std::string> event_texts_;
    std::vector<std::optional<runtime::RelayPublishResult>> results_;
    std::vector<bool> taken_again_;
    nlohmann::json report_;
};

struct Case {
    const char* mode;
    std::uint8_t channels;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.mode << "/" << int{c.channels}; }

// The stand-in plain, and spraying stray datagrams of every kind at our socket all through the
// publication: the figures are the same, for mono and for stereo buses.
class RelaySessionPublishModes : public RelaySessionPublish, public ::testing::WithParamInterface<Case> {};

TEST_P(RelaySessionPublishModes, TwoTonesArriveIntactAndTheStopLeavesCleanly) {
    const Case c = GetParam();
    StandIn stand_in({.mode = c.mode, .expected_token = std::string(token), .extra_args = {"--spray-ms", "5000"}});
    publish(stand_in, c.channels);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(push_error_) << *push_error_;
    EXPECT_EQ(stopped_.outcome, tindervox::SessionStopOutcome{});
    EXPECT_TRUE(event_texts_.empty()) << fmt::format("{}", fmt::join(event_texts_, "\n"));

    ASSERT_EQ(results_.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(tones[k].bus);
        ASSERT_TRUE(results_[k]);
        const auto& outcome = results_[k]->outcome;
        EXPECT_FALSE(outcome.error) << outcome.error->to_string();
        EXPECT_NEAR(static_cast<double>(outcome.rtp_packets_sent_total), 150.0, 2.0);
        EXPECT_EQ(outcome.receiver.frames_delivered_total, kFrames);
        EXPECT_EQ(outcome.ingress_queue_drops_total, 0u);
        EXPECT_EQ(outcome.publisher_queue_drops_total, 0u);
        EXPECT_EQ(outcome.processing_failures_total, 0u);
        // Handed out once.
        EXPECT_FALSE(taken_again_[k]);

        const auto& bus = report_["buses"][tones[k].bus];
        ASSERT_TRUE(bus.is_object()) << report_["buses"].dump();
        EXPECT_NEAR(bus.value("packets", 0.0), 150.0, 2.0);
        EXPECT_EQ(bus.value("sequence_gaps", -1), 0);
        EXPECT_EQ(bus["timestamp_steps"].size(), 1u) << bus["timestamp_steps"].dump();
        EXPECT_GE(bus["timestamp_steps"].value("960", 0), 145);
        EXPECT_NEAR(bus.value("peak_hz", 0.0), tones[k].hz, 2.0);
        EXPECT_EQ(bus.value("decode_errors", -1), 0);
        const auto& levels = bus["audio_levels"];
        ASSERT_FALSE(levels.empty());
        for (const auto& level : levels) EXPECT_NEAR(level.get<int>(), 9, 1);
        EXPECT_EQ(bus["voice_activity"].value("0", 0), 0);
        EXPECT_GE(bus["voice_activity"].value("1", 0), 148);
    }
    EXPECT_EQ(report_.value("leave_seen", false), true);
    EXPECT_EQ(report_.value("close_frame_seen", false), true);
    // After its close frame the publisher waited for the relay to end the TCP stream first.
    EXPECT_EQ(report_["tcp_ends"], nlohmann::json::array({"server_first"}));
    EXPECT_EQ(report_.value("unknown_ssrc_packets", -1), 0);
    if (std::string_view(c.mode) == "spray") {
        EXPECT_GT(report_.value("spray_sent", 0), 100);
    }
    expect_no_token_anywhere();
    expect_no_relay_thread_left();
}

INSTANTIATE_TEST_SUITE_P(StandIn, RelaySessionPublishModes,
                         ::testing::Values(Case{"answerer", 1}, Case{"answerer", 2}, Case{"spray", 1}),
                         [](const auto& info) {
                             return fmt::format("{}_{}", info.param.mode, info.param.channels == 1 ? "mono" : "stereo");
                         });

// A UDP port of this machine that nobody reads.
class UnreadPort {
public:
    UnreadPort() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot bind a loopback UDP port");
        }
        port_ = ntohs(address.sin_port);
    }
    UnreadPort(const UnreadPort&) = delete;
    UnreadPort& operator=(const UnreadPort&) = delete;
    ~UnreadPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// A flood of datagrams at our media port all through a publication: the packets keep their pace
// (the stand-in's report is rewritten only at the end, so that its own pauses do not show as
// gaps), every one of them arrives, and the datagrams are counted as dropped. The undisturbed
// publication has the same flood beside it, sent at a port nobody reads, so that the machine
// carries much the same load in both: no gap is longer than there by more than a second, while a
// publisher that served the flood ahead of its packets would hold them back for as long as the
// flood lasts, the whole 3 s publication. The second leaves room for what only the flooded
// publication does, reading and dropping the datagrams, on a busy machine's shared cores. The
// flood is 20 000 datagrams a second, over a thousand for each pass of the publish loop's, which
// reads at most 16 between two packets.
TEST_F(RelaySessionPublish, AFloodAtTheMediaPortHoldsNoPacketBack) {
    constexpr double margin_ms = 1000.0;
    const testing::DatagramFloodOptions flood_options{.per_second = 20'000};
    Undisturbed control;
    {
        const UnreadPort elsewhere;
        testing::DatagramFlood aside(elsewhere.port(), flood_options);
        control = undisturbed();
    }
    if (HasFatalFailure()) return;
    StandIn stand_in({.mode = "answerer",
                      .expected_token = std::string(token),
                      .extra_args = {"--figures-interval-ms", "600000"}});
    // From the moment the connection is up.
    std::optional<testing::DatagramFlood> flood;
    flood.emplace([&stand_in] { return connected_media_port(stand_in); }, flood_options);
    publish(stand_in, 1);
    const auto flooded = flood->stop();
    if (HasFatalFailure()) return;
    EXPECT_FALSE(push_error_) << *push_error_;
    EXPECT_GT(flooded, 10'000u);
    ASSERT_EQ(results_.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(tones[k].bus);
        ASSERT_TRUE(results_[k]);
        const auto& outcome = results_[k]->outcome;
        EXPECT_FALSE(outcome.error) << outcome.error->to_string();
        EXPECT_NEAR(static_cast<double>(outcome.rtp_packets_sent_total), 150.0, 2.0);
        EXPECT_EQ(outcome.rtp_packets_dropped_total, 0u);
        EXPECT_GT(outcome.media_datagrams_dropped_total, 1'000u);
        const auto& bus = report_["buses"][tones[k].bus];
        ASSERT_TRUE(bus.is_object()) << report_["buses"].dump();
        EXPECT_EQ(bus.value("packets", 0), static_cast<int>(outcome.rtp_packets_sent_total));
        EXPECT_EQ(bus.value("sequence_gaps", -1), 0);
        EXPECT_LT(longest_arrival_gap_ms(bus), control.longest_gap_ms + margin_ms);
    }
    expect_no_relay_thread_left();
}

// The relay stops reading its signalling and pings it every 10 ms: the pongs queue up instead of
// holding the media back, and once nothing has gone out for a second the route fails, saying so.
TEST_F(RelaySessionPublish, ARelayThatStopsReadingSignalingFailsEveryRouteWithoutHoldingMediaBack) {
    constexpr double margin_ms = 100.0;
    const Undisturbed control = undisturbed();
    if (HasFatalFailure()) return;
    StandIn stand_in({.mode = "ws_deaf",
                      .expected_token = std::string(token),
                      .extra_args = {"--ws-deaf-ms", "500", "--figures-interval-ms", "600000"}});
    std::optional<std::uint64_t> failed_after_s;
    publish(stand_in, 1, 60 * 50, [&](std::uint64_t seconds) {
        const auto threads = relay_threads();
        const bool encoding = std::ranges::any_of(threads, [](const auto& name) { return name.starts_with("tdv-encoder"); });
        if (!encoding) failed_after_s = seconds;
        return !failed_after_s;
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(failed_after_s) << "the route did not fail while the relay read nothing; "
                                << push_error_.value_or("every frame was pushed");
    EXPECT_GT(report_.value("pings_sent", 0), 50);
    expect_every_route_failed_after_sending(
        "relay stopped reading signaling: nothing could be written to it for 1 s");
    // A loop that waited for room to write its pongs would hold the packets back on every pass
    // from the moment the socket fills, seconds before the route fails: gap after gap longer than
    // any of the undisturbed publication's by more than five packets' time. A pause of the
    // stand-in, or of a thread on the way, makes a few of them.
    for (const auto& tone : tones) {
        const auto& bus = report_["buses"][tone.bus];
        EXPECT_LE(arrival_gaps_over(bus, control.longest_gap_ms + margin_ms), bus["arrival_ms"].size() / 20)
            << tone.bus;
    }
    expect_no_relay_thread_left();
}

// One second into a 3.5 s publication the relay writes empty text fragments for 6 s: messages of
// 1000 frames (2 million frames a second, far more than any relay sends), or one message that
// never ends, as fast as we read it. Either way the packets keep their pace (the signalling is
// read a bounded number of frames between packets: no gap is longer than the same publication's
// without the storm by more than a second, while a publisher that read the storm ahead of its
// packets would hold them back for seconds; the second leaves room for the stand-in making the
// storm, which shares the cores the publication runs on, as the undisturbed publication's does
// not), the message that never ends fails every route, naming it, and the stop, during the storm,
// is prompt (within a second of the undisturbed stop; one that waited for the storm to end would
// wait the 3.5 s it still had to run).
TEST_F(RelaySessionPublish, AStormOfFragmentsHoldsNoPacketBackAndAMessageThatNeverEndsFailsTheRoute) {
    constexpr double margin_ms = 1000.0;
    constexpr auto stop_margin = std::chrono::seconds(1);
    const Undisturbed control = undisturbed(175);
    if (HasFatalFailure()) return;
    const struct {
        const char* what;
        const char* message_frames;
        const char* bytes_per_s;
        bool fails;
    } cases[] = {{"messages of 1000 frames", "1000", "4000000", false}, {"one message that never ends", "0", "0", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        routes_.clear();
        results_.clear();
        taken_again_.clear();
        event_texts_.clear();
        StandIn stand_in({.mode = "fragment_storm",
                          .expected_token = std::string(token),
                          .extra_args = {"--storm-after-ms", "1000", "--storm-ms", "6000", "--storm-message-frames",
                                         c.message_frames, "--storm-bytes-per-s", c.bytes_per_s,
                                         "--figures-interval-ms", "600000"}});
        publish(stand_in, 1, 175);
        if (HasFatalFailure()) return;
        EXPECT_FALSE(push_error_) << *push_error_;
        EXPECT_GT(report_.value("storm_frames_sent", 0), 1024);
        if (c.fails) {
            expect_every_route_failed_after_sending(
                "relay signaling connection failed: inbound message still unfinished after 1024 frames", true);
        } else {
            ASSERT_EQ(results_.size(), 2u);
            for (std::size_t k = 0; k < 2; ++k) {
                ASSERT_TRUE(results_[k]);
                const auto& outcome = results_[k]->outcome;
                EXPECT_FALSE(outcome.error) << outcome.error->to_string();
                EXPECT_EQ(report_["buses"][tones[k].bus].value("packets", 0),
                          static_cast<int>(outcome.rtp_packets_sent_total));
            }
        }
        for (const auto& tone : tones) {
            const auto& bus = report_["buses"][tone.bus];
            ASSERT_TRUE(bus.is_object()) << report_["buses"].dump();
            EXPECT_EQ(bus.value("sequence_gaps", -1), 0) << tone.bus;
            EXPECT_LT(longest_arrival_gap_ms(bus), control.longest_gap_ms + margin_ms) << tone.bus;
        }
        EXPECT_LT(stop_took_, control.stop_took + stop_margin);
        expect_no_relay_thread_left();
    }
}

// What the signalling connection refuses mid-publication (here a message that never ends) fails
// every route naming it, and the publisher leaves the room and closes the connection with 1009,
// a message too big to take (RFC 6455 §7.4.1).
TEST_F(RelaySessionPublish, AMessageThatNeverEndsLeavesTheRoomAndClosesWith1009) {
    StandIn stand_in({.mode = "fragment_storm",
                      .expected_token = std::string(token),
                      .extra_args = {"--storm-after-ms", "1000", "--storm-ms", "3000", "--storm-message-frames", "0",
                                     "--figures-interval-ms", "600000"}});
    // Tones until the relay has seen the connection end (a loaded machine may start the storm
    // late), at least 3 s, at most 40 s: a stop that came first would end the routes in order.
    publish(stand_in, 1, 40 * 50, [&stand_in](std::uint64_t second) {
        return second < 3 || stand_in.report().value("disconnects", 0) == 0;
    });
    if (HasFatalFailure()) return;
    ASSERT_EQ(results_.size(), 2u);
    for (const auto& result : results_) {
        ASSERT_TRUE(result);
        ASSERT_TRUE(result->outcome.error)
            << "storm_started_ms " << report_["storm_started_ms"] << ", storm_frames_sent "
            << report_["storm_frames_sent"] << ", handshake_ms " << report_["handshake_ms"];
        EXPECT_EQ(result->outcome.error->message(),
                  "relay signaling connection failed: inbound message still unfinished after 1024 frames");
    }
    EXPECT_TRUE(report_.value("leave_seen", false));
    EXPECT_EQ(report_["close_codes"], nlohmann::json::array({1009}));
    expect_no_relay_thread_left();
}

TEST_F(RelaySessionPublish, ARelayThatHangsUpFailsEveryRoute) {
    StandIn stand_in({.mode = "ws_close", .expected_token = std::string(token), .extra_args = {"--ws-close-ms", "1000"}});
    publish(stand_in, 1);
    if (HasFatalFailure()) return;
    EXPECT_EQ(report_.value("ws_close_sent", false), true);
    // Packets went out until the relay hung up, about a second's worth, and are all counted.
    expect_every_route_failed_after_sending("relay signaling connection closed during publication");
    expect_no_token_anywhere();
    expect_no_relay_thread_left();
}

// The relay queues a long run of signalling messages and then closes: the close is seen as soon as
// the messages before it have been read, and media stops within a second of it.
TEST_F(RelaySessionPublish, ACloseBehindABacklogOfSignalingEndsTheRouteAtOnce) {
    // Media that went on after the close for longer than this would not have stopped at it: the
    // longest pause of the undisturbed publication (the stand-in's own lag in stamping arrivals
    // shows there too) and a second for reading the backlog on a busy machine. A loop that waited
    // for anything else before reading on (its next keep-alive ping is 45 s away) goes on far longer.
    const Undisturbed control = undisturbed();
    if (HasFatalFailure()) return;
    const double allowed_ms = control.longest_gap_ms + 1000.0;
    StandIn stand_in({.mode = "ws_close",
                      .expected_token = std::string(token),
                      .extra_args = {"--ws-close-ms", "1500", "--ws-close-backlog", "2000"}});
    publish(stand_in, 1, 250);
    if (HasFatalFailure()) return;
    expect_every_route_failed_after_sending("relay signaling connection closed during publication");
    const double closed_ms = report_.value("ws_close_ms", 0.0);
    ASSERT_GT(closed_ms, 0.0);
    for (const auto& tone : tones) {
        const auto& arrivals = report_["buses"][tone.bus]["arrival_ms"];
        ASSERT_FALSE(arrivals.empty());
        EXPECT_LT(arrivals.back().get<double>() - closed_ms, allowed_ms) << tone.bus << ": media went on after the close";
    }
    expect_no_relay_thread_left();
}

// The relay ends DTLS with a close_notify: every route fails, and counts what it sent before.
TEST_F(RelaySessionPublish, ARelayThatEndsDtlsFailsEveryRouteWithWhatWasSent) {
    StandIn stand_in({.mode = "dtls_close", .expected_token = std::string(token), .extra_args = {"--dtls-close-ms", "1000"}});
    publish(stand_in, 1);
    if (HasFatalFailure()) return;
    EXPECT_EQ(report_.value("dtls_close_sent", false), true);
    expect_every_route_failed_after_sending("relay closed DTLS connection");
    expect_no_relay_thread_left();
}

// The relay's process hangs 2 s into a 70 s publication: its sockets stay open and take what is
// sent, but nothing answers. The route fails within 35 s, and counts what it sent.
TEST_F(RelaySessionPublish, ARelayThatStopsAnsweringFailsEveryRoute) {
    StandIn stand_in({.mode = "answerer", .expected_token = std::string(token)});
    std::optional<std::uint64_t> failed_after_s;
    publish(stand_in, 1, 70 * 50, [&](std::uint64_t seconds) {
        if (seconds == 2) stand_in.freeze();
        // The publication has ended once its encoder threads are gone.
        const auto threads = relay_threads();
        const bool encoding = std::ranges::any_of(threads, [](const auto& name) { return name.starts_with("tdv-encoder"); });
        if (seconds > 2 && !encoding) {
            failed_after_s = seconds;
            // Awake again, it sees the connection gone and writes its last figures.
            stand_in.thaw();
        }
        return !failed_after_s;
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(failed_after_s) << "the route did not fail while the relay was frozen";
    EXPECT_LE(*failed_after_s, 2u + 36u);
    expect_every_route_failed_after_sending("relay stopped answering: no reply to ICE consent checks for 30 s");
    expect_no_relay_thread_left();
}

}  // namespace relay_session_test
}  // namespace tindervox_relay::connector
