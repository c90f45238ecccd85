// The relay connector factory and worker over a fake transport: group checks in their order,
// the receipt registry's capacity and hand-out, cancel and outcome-count rules; the native
// transport's format checks and a failed handshake; and the relay connector's creation.
#include "engine/relay/runtime/publish_runtime.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/relay/connector/relay_connector.h"
#include "engine/model/graph/signal_edge_stats.h"
#include "engine/util/spsc_ring.h"
#include "engine/relay/runtime/native_transport.h"
#include "tests/cpp/relay/relay_config_test_support.h"
#include "tests/cpp/relay/relay_runtime_test_support.h"
#include "tests/cpp/runtime/endpoint_test_support.h"

namespace tindervox_relay::runtime {
namespace {

namespace ep = tindervox::endpoint;
using configuration::testing::Entry;
using configuration::testing::route_node_config;
using tindervox::connector::observations::ConnectorObservationHandle;
using tindervox::connector::observations::ConnectorRuntimeCounters;
using tindervox::connector::observations::ConnectorStopToken;
using tindervox::connector::worker::ConnectorWorkerState;
using tindervox::connector::worker::ReadinessProbeState;

using testing::TestContext;

// Lives in the transport and not in what it prepares, so the counts can still be read after a run
// or a cancel has used the prepared object up.
struct TransportLog {
    int prepares = 0;
    int runs = 0;
    int cancels = 0;
    std::vector<RelayTransportPreparation> last;
};

// Prepares unless told to fail; its run returns `outcomes` outcomes carrying `route_error`.
struct FakeTransport final : RelayPublishTransport {
    // Holds a plain reference to the transport that made it, which therefore has to outlive it; in
    // these tests the fixture's shared pointer sees to that.
    struct Prepared final : PreparedRelayPublishTransport {
        FakeTransport& owner;
        explicit Prepared(FakeTransport& owner) : owner(owner) {}
        std::vector<RelayTransportOutcome> run(std::vector<PreparedRelayRoute> routes, ConnectorContext) && override {
            ++owner.log.runs;
            // One outcome per route unless the test sets a count: two routes with outcome_count 1
            // yield a single outcome, which the worker must refuse.
            std::vector<RelayTransportOutcome> outcomes(owner.outcome_count.value_or(routes.size()));
            for (auto& outcome : outcomes) {
                // An arbitrary figure that the tests look for in take_result, to show that the
                // outcome handed out is the one returned here.
                outcome.rtp_packets_sent_total = 5;
                outcome.error = owner.route_error;
            }
            return outcomes;
        }
        tindervox::util::Result<void, ConnectorError> cancel() && override {
            // Counted before the failure is decided, so a cancel that fails is seen in the log as
            // well.
            ++owner.log.cancels;
            if (owner.cancel_fails) return std::unexpected(relay_error(codes::preparation_cancel_failed, "gone"));
            return {};
        }
    };

    tindervox::util::Result<std::unique_ptr<PreparedRelayPublishTransport>, ConnectorError> prepare(
        std::vector<RelayTransportPreparation> routes) override {
        // Also counted when the preparation then fails. A count of 0 therefore means that the
        // factory refused the group before it asked the transport.
        ++log.prepares;
        log.last = std::move(routes);
        // The error is copied and stays set, so every later prepare fails too until the test
        // resets it.
        if (prepare_error) return std::unexpected(*prepare_error);
        return std::make_unique<Prepared>(*this);
    }

    TransportLog log;
    std::optional<ConnectorError> prepare_error;
    std::optional<std::size_t> outcome_count;
    std::optional<ConnectorError> route_error;
    bool cancel_fails = false;
};

// The edges stay with the test when the inputs are moved into prepare.
struct Group {
    std::vector<ep::testing::TestEdge> edges;
    std::vector<ep::EndpointPortInput> inputs;
};

// One route per bus id, numbered from `first`; `changes` apply to every route.
Group group_of(std::vector<std::string> buses, std::uint64_t first = 1, const std::vector<Entry>& changes = {}) {
    Group group;
    // With the room reserved, adding an edge does not move the earlier ones, which audio_input has
    // already been given by reference.
    group.edges.reserve(buses.size());
    for (std::size_t i = 0; i < buses.size(); ++i) {
        group.edges.push_back(ep::testing::make_edge());
        // The number serves as endpoint id and route id alike: with first = 1, the second bus is
        // later asked for as take_result(2, 2).
        auto input = ep::testing::audio_input(group.edges.back(), first + i);
        auto entries = changes;
        // The bus id is added to a fresh copy of the changes for each route, so no route carries
        // the bus of another.
        entries.push_back({"bus_id", buses[i]});
        input.context.configuration = route_node_config(entries);
        group.inputs.push_back(std::move(input));
    }
    return group;
}

std::vector<std::string> numbered_buses(std::size_t n) {
    std::vector<std::string> buses;
    for (std::size_t i = 0; i < n; ++i) buses.push_back(fmt::format("bus-{}", i));
    return buses;
}

// The transport is declared before the factory because members are initialized in that order and
// the factory is created from it. The result of create is dereferenced unchecked, so the capacity
// must be one it accepts.
struct Fixture {
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<RelayConnectorFactory> factory;
    explicit Fixture(std::size_t capacity = 64) : factory(*RelayConnectorFactory::create(capacity, transport)) {}
};

// Takes the result by reference, so a worker passed as a temporary is destroyed at the end of the
// caller's statement. Its receipts stay registered all the same, which the tests' counts rely on.
std::string code_of(const ConnectorWorkerResult& result) {
    return result ? std::string("ok") : std::string(result.error().code().text());
}

// Both ends of the allowed range, 1 to 16 buses, are guarded: an empty group and one of 17 get the
// same code and leave no receipt, while 16 routes register 16.
TEST(RelayConnectorFactory, BusCountBounds) {
    const struct {
        std::size_t routes;
        std::string code;
    } cases[] = {{0, "relay.invalid_bus_count"}, {16, "ok"}, {17, "relay.invalid_bus_count"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.routes);
        Fixture f;
        auto group = group_of(numbered_buses(c.routes));
        EXPECT_EQ(code_of(f.factory->prepare(std::move(group.inputs))), c.code);
        EXPECT_EQ(f.factory->receipts_registered(), c.code == "ok" ? c.routes : 0);
    }
}

TEST(RelayConnectorFactory, GroupChecksInOrder) {
    const struct {
        const char* name;
        std::vector<std::string> buses;
        std::vector<Entry> second_route_changes;
        std::string code;
    } cases[] = {
        // Route 2 has another token and the same bus: the mismatch is reported first.
        {"mismatch before duplicate", {"music", "music"}, {{"source_token", "token-2", true}},
         "relay.publisher_group_mismatch"},
        {"duplicate bus", {"music", "music"}, {}, "relay.duplicate_bus"},
        {"two buses", {"music", "voice"}, {}, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto group = group_of(c.buses);
        auto changes = c.second_route_changes;
        // The configuration built below replaces the one from group_of, bus id included, so the
        // bus has to be added again.
        changes.push_back({"bus_id", c.buses[1]});
        group.inputs[1].context.configuration = route_node_config(changes);
        EXPECT_EQ(code_of(f.factory->prepare(std::move(group.inputs))), c.code);
        // Both group checks come before the transport is asked, so a refused group never starts a
        // preparation.
        EXPECT_EQ(f.transport->log.prepares, c.code == "ok" ? 1 : 0);
    }
}

// One signal input among audio inputs refuses the whole group, and the audio route beside it
// leaves no receipt either.
TEST(RelayConnectorFactory, SignalInputIsRefused) {
    Fixture f;
    auto group = group_of({"a", "b"});
    auto [tx, rx] = tindervox::util::make_spsc_ring<tindervox::graph::SharedSignalEnvelope>(8);
    group.inputs[1].receiver = ep::EndpointSignalReceiver(
        std::move(rx), std::make_shared<tindervox::graph::SignalEdgeStats>(8, 1024));
    EXPECT_EQ(code_of(f.factory->prepare(std::move(group.inputs))), "relay.audio_input_required");
    EXPECT_EQ(f.factory->receipts_registered(), 0u);
}

TEST(RelayConnectorFactory, PreparationGroupIsThePublisherGroup) {
    Fixture f;
    auto key = f.factory->preparation_group(tindervox::graph::RouteId(1),
                                            route_node_config({{"publisher_group_id", "g-7"}}));
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, ep::PreparationGroupKey::named("g-7"));
    // A bus_id without a value makes the configuration invalid; that error is returned in place of
    // a group key.
    auto bad = f.factory->preparation_group(tindervox::graph::RouteId(1), route_node_config({{"bus_id", std::nullopt}}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code().text(), "relay.invalid_configuration");
}

TEST(RelayConnectorFactory, CapacityIsFreedByTakingResults) {
    // Two receipts are all the registry holds here, so the first group of two fills it.
    Fixture f(2);
    auto first = group_of({"a", "b"}, 1);
    auto worker = f.factory->prepare(std::move(first.inputs));
    ASSERT_TRUE(worker);

    auto third = group_of({"c"}, 3);
    auto refused = f.factory->prepare(std::move(third.inputs));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code().text(), "relay.receipt_capacity_exhausted");
    // Retryable, because taking a finished result makes room again, as the rest of the test shows.
    EXPECT_EQ(refused.error().retryability(), ConnectorRetryability::Retryable);

    // Before the run: nothing, and the receipt stays.
    EXPECT_FALSE(f.factory->take_result(1, 1));
    EXPECT_EQ(f.factory->receipts_registered(), 2u);

    TestContext t;
    // The fake's run returns at once. Without a stop requested beforehand, the worker would report
    // relay.publisher_exited.
    t.stop->request_stop();
    ASSERT_TRUE((*worker)->run(t.context));
    auto result = f.factory->take_result(1, 1);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->key, (RelayPublishReceiptKey{1, 1}));
    EXPECT_EQ(result->outcome.rtp_packets_sent_total, 5u);
    // Taking a result removes its receipt, so a second take finds nothing.
    EXPECT_FALSE(f.factory->take_result(1, 1));

    // Route 2's receipt is still registered, and with route 1's taken the count is 1 + 1 = 2, just
    // within the capacity. The group is built anew because the refused one's inputs were moved
    // away.
    auto again = group_of({"c"}, 3);
    EXPECT_EQ(code_of(f.factory->prepare(std::move(again.inputs))), "ok");
}

TEST(RelayConnectorFactory, DuplicateReceiptAndFailedTransportPreparation) {
    Fixture f;
    auto first = group_of({"a"}, 1);
    // The worker is dropped at once, but its receipt stays, so the same ids are refused below.
    ASSERT_TRUE(f.factory->prepare(std::move(first.inputs)));
    auto same = group_of({"a"}, 1);
    EXPECT_EQ(code_of(f.factory->prepare(std::move(same.inputs))), "relay.duplicate_receipt");

    f.transport->prepare_error = handshake_failed_error("refused");
    auto failing = group_of({"b"}, 2);
    auto failed = f.factory->prepare(std::move(failing.inputs));
    ASSERT_FALSE(failed);
    // The transport's own error comes back unchanged.
    EXPECT_EQ(failed.error(), handshake_failed_error("refused"));
    // Only route 1's receipt is left: the one for route 2 was given back when the transport
    // failed.
    EXPECT_EQ(f.factory->receipts_registered(), 1u);
    f.transport->prepare_error.reset();
    // The same ids as in the failed attempt; a receipt left over from it would give
    // relay.duplicate_receipt here.
    auto retried = group_of({"b"}, 2);
    EXPECT_EQ(code_of(f.factory->prepare(std::move(retried.inputs))), "ok");
}

// Two receipts are in the registry when its lock is poisoned: route 1 has a result ready to be
// taken, and route 2 is prepared but has not run. Both must still be there once the poison is
// cleared.
TEST(RelayConnectorFactory, APoisonedRegistryIsUnavailableAndLosesNothing) {
    Fixture f;
    auto ran_group = group_of({"a"}, 1);
    auto ran = f.factory->prepare(std::move(ran_group.inputs));
    ASSERT_TRUE(ran);
    TestContext t;
    t.stop->request_stop();
    ASSERT_TRUE((*ran)->run(t.context));
    auto waiting_group = group_of({"b"}, 2);
    auto waiting = f.factory->prepare(std::move(waiting_group.inputs));
    ASSERT_TRUE(waiting);

    // A holder that unwound poisons the lock.
    try {
        auto guard = f.factory->registry()->mutex.lock();
        throw std::runtime_error("unwound");
    } catch (const std::runtime_error&) {
    }
    auto refused_group = group_of({"c"}, 3);
    auto refused = f.factory->prepare(std::move(refused_group.inputs));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code().text(), "relay.receipt_registry_unavailable");
    // The two preparations are those made before the lock was poisoned; the third group was
    // refused without asking the transport.
    EXPECT_EQ(f.transport->log.prepares, 2);
    // Route 1's result exists but cannot be reached, and this failed take must not use it up: the
    // take after the poison is cleared still gets it.
    EXPECT_FALSE(f.factory->take_result(1, 1));
    // The cancel succeeds but cannot remove the receipt from an unavailable registry.
    EXPECT_TRUE((*waiting)->cancel_preparation());

    f.factory->registry()->mutex.clear_poison();
    // Route 2 counts although its worker was cancelled, since that cancel could not remove the
    // receipt.
    EXPECT_EQ(f.factory->receipts_registered(), 2u);
    auto result = f.factory->take_result(1, 1);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome.rtp_packets_sent_total, 5u);
}

TEST(RelayPublishWorker, CancelRemovesReceiptsEvenWhenCancelFails) {
    Fixture f;
    // The worker passes the transport's error on, yet both receipts must go: nothing will run to
    // fill them, and they would take up capacity.
    f.transport->cancel_fails = true;
    auto group = group_of({"a", "b"});
    auto worker = f.factory->prepare(std::move(group.inputs));
    ASSERT_TRUE(worker);
    auto cancelled = (*worker)->cancel_preparation();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code().text(), "relay.preparation_cancel_failed");
    EXPECT_EQ(f.transport->log.cancels, 1);
    EXPECT_EQ(f.factory->receipts_registered(), 0u);
}

TEST(RelayPublishWorker, RunOutcomes) {
    const struct {
        const char* name;
        bool stop;
        std::optional<std::size_t> outcome_count;
        std::optional<ConnectorError> route_error;
        std::string code;
        bool results_set;
    } cases[] = {
        {"stopped cleanly", true, std::nullopt, std::nullopt, "ok", true},
        {"ended by itself", false, std::nullopt, std::nullopt, "relay.publisher_exited", true},
        {"route error wins", true, std::nullopt, relay_error(codes::publisher_failed, "x"), "relay.publisher_failed",
         true},
        {"wrong outcome count", true, 1, std::nullopt, "relay.invalid_outcome_count", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.transport->outcome_count = c.outcome_count;
        f.transport->route_error = c.route_error;
        auto group = group_of({"a", "b"});
        auto worker = f.factory->prepare(std::move(group.inputs));
        ASSERT_TRUE(worker);
        TestContext t;
        // Without a stop request, a run that returns free of errors still counts as a failure,
        // because the publisher ended unasked.
        if (c.stop) t.stop->request_stop();
        auto ran = (*worker)->run(t.context);
        EXPECT_EQ(ran ? std::string("ok") : std::string(ran.error().code().text()), c.code);
        // Results are stored even when the run fails through a route error or an early exit. With
        // one outcome for two routes neither gets a result, not even the first.
        EXPECT_EQ(f.factory->take_result(1, 1).has_value(), c.results_set);
        EXPECT_EQ(f.factory->take_result(2, 2).has_value(), c.results_set);
        // A worker runs once.
        auto twice = (*worker)->run(t.context);
        // The first run took the routes, so a second has none to work on, whether the first
        // succeeded or failed.
        ASSERT_FALSE(twice);
        EXPECT_EQ(twice.error().code().text(), "relay.routes_unavailable");
    }
}

// In the third case both values are wrong and only the sample rate is reported, so the rate is
// checked before the channel count.
TEST(NativeRelayTransport, FormatChecksComeBeforeTheHandshake) {
    const struct {
        std::uint32_t rate;
        std::uint8_t channels;
        std::string code;
        std::string message;
    } cases[] = {
        {44100, 2, "relay.unsupported_sample_rate", "relay input sample rate is 44100 Hz; expected 48000 Hz"},
        {48000, 6, "relay.unsupported_channel_count", "relay input has unsupported channel count 6"},
        {44100, 6, "relay.unsupported_sample_rate", "relay input sample rate is 44100 Hz; expected 48000 Hz"},
    };
    int handshakes = 0;
    // This function stands where the handshake would be made and would fail if called; the counter
    // shows that a wrong format never gets that far.
    auto transport = native_relay_publish_transport(
        [&](const configuration::RelayRouteConfiguration&, std::span<const rtc::PublishMedia>)
            -> std::expected<std::unique_ptr<frame_publisher::PublishConnection>, std::string> {
            ++handshakes;
            return std::unexpected(std::string("unreachable"));
        });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<RelayTransportPreparation> routes;
        routes.push_back({*configuration::testing::route(), c.rate, c.channels});
        auto prepared = transport->prepare(std::move(routes));
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().code().text(), c.code);
        EXPECT_EQ(prepared.error().message(), c.message);
    }
    EXPECT_EQ(handshakes, 0);
    // The factory refuses an empty group with relay.invalid_bus_count before it gets here, so the
    // transport's own check is reached by calling it directly.
    auto empty = transport->prepare({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code().text(), "relay.empty_group");
}

TEST(NativeRelayTransport, FailedHandshakeFreesTheGroupsReceipts) {
    std::vector<std::vector<rtc::PublishMedia>> seen;
    auto transport = native_relay_publish_transport(
        [&](const configuration::RelayRouteConfiguration&, std::span<const rtc::PublishMedia> media)
            -> std::expected<std::unique_ptr<frame_publisher::PublishConnection>, std::string> {
            // The media are copied because the span is only a view of the caller's list, and the
            // checks read them after the call.
            seen.emplace_back(media.begin(), media.end());
            return std::unexpected(std::string("relay error busy: full"));
        });
    auto factory = *RelayConnectorFactory::create(64, transport);
    // The second attempt uses the ids 1 and 2 again. Had the first left its receipts behind, it
    // would fail with relay.duplicate_receipt and never reach the handshake.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto group = group_of({"a", "b"});
        auto prepared = factory->prepare(std::move(group.inputs));
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().code().text(), "relay.handshake_failed");
        EXPECT_EQ(prepared.error().message(), "relay handshake failed: relay error busy: full");
        EXPECT_EQ(factory->receipts_registered(), 0u);
    }
    // One handshake serves the whole group: two attempts make two calls, each with both buses in
    // route order.
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_EQ(seen[0].size(), 2u);
    EXPECT_EQ(seen[0][0].bus_id, "a");
    // The test sets only the bus ids; the bitrate and the single channel come from the route
    // configuration.
    EXPECT_EQ(seen[0][0].bitrate_kbps, 48u);
    EXPECT_FALSE(seen[0][0].stereo);
}

TEST(RelayConnector, ReceiptCapacity) {
    auto zero = connector::RelayConnector::with_receipt_capacity(0);
    ASSERT_FALSE(zero);
    // The connector's error is checked through its text, which must contain the factory's code.
    EXPECT_NE(zero.error().to_string().find("relay.invalid_receipt_capacity"), std::string::npos)
        << zero.error().to_string();
    auto one = connector::RelayConnector::with_receipt_capacity(1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->factory()->receipt_capacity(), 1u);
    auto standard = connector::RelayConnector::create();
    ASSERT_TRUE(standard);
    // At up to 16 buses a group, the standard capacity has room for 64 / 16 = 4 full groups whose
    // results have not been taken.
    EXPECT_EQ(standard->factory()->receipt_capacity(), 64u);
}

}  // namespace
}  // namespace tindervox_relay::runtime
