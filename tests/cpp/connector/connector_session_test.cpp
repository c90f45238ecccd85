// Connectors on the engine's public session: registration with the session's own refusals,
// pushed PCM drained through a per-item connector at stop, a start that rolls back before the
// connector ever runs, a never-ready connector's timeout in the stop outcome, and no connector
// thread left behind.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "connector_fakes.h"
#include "engine/connector/connector.h"
#include "engine/runtime/plan/builtin_nodes.h"
#include "engine/session_engine/session.h"

namespace tindervox::connector::testing {
namespace {

namespace pcm = session::extensions::audio_input;
namespace ev = session::lifecycle::events;
using ::tindervox::PcmSource;
using ::tindervox::SessionBuilder;
using ::tindervox::SessionStopOutcome;
using ::tindervox::SessionStopResult;
using FacadeSession = ::tindervox::Session;
using endpoint::testing::eventually;
using session::declaration::draft::EndpointHandle;

// At 48000 samples per second, 960 mono samples last 960 / 48000 = 0.02 seconds, the 20 ms frame
// the sessions here use.
constexpr std::uint64_t kFrameSamples = 960;
// What the session's edge to an endpoint holds.
constexpr std::uint64_t kEdgeFrames = 8;

// Picks connector threads out of the process's live threads by their name prefix, so the list is
// empty once no connector worker is left. Threads of other parts of the engine are left out.
std::vector<std::string> connector_threads() {
    std::vector<std::string> names;
    for (std::string& name : util::live_thread_names()) {
        if (name.starts_with("tdv-connector-")) names.push_back(std::move(name));
    }
    return names;
}

// Cancels the session's start from inside the connector's preparation, so that the start rolls back
// right after its endpoints were prepared.
class CancellingDriverFactory final : public worker::driver::ConnectorDriverFactory {
public:
    // Wraps the scripted factory so the shared event log keeps working. The token must be the one
    // passed to start_cancellable, or cancelling it would not touch the start under test.
    CancellingDriverFactory(std::shared_ptr<ScriptedDriverFactory> inner, SessionStartCancellation token)
        : inner_(std::move(inner)), token_(std::move(token)) {}

    worker::driver::ConnectorDriverResult prepare(std::vector<ConnectorInputDescriptor> inputs) override {
        // Cancels first but still prepares normally. The start therefore gets a valid prepared
        // driver and has to undo it, which is what puts the cancel entry in the log.
        token_.cancel();
        return inner_->prepare(std::move(inputs));
    }

private:
    std::shared_ptr<ScriptedDriverFactory> inner_;
    SessionStartCancellation token_;
};

// An endpoint that prepares and then refuses to start, failing the session's start.
class RefusingEndpointFactory final : public endpoint::EndpointDriverFactory {
    class Prepared final : public endpoint::PreparedEndpointDriver {
    public:
        // Fails at once without looking at the gate, so the refusal does not depend on how far the
        // other endpoints have come.
        util::Result<std::unique_ptr<endpoint::RunningEndpointDriver>, endpoint::EndpointFailure> start(
            const endpoint::EndpointStartGate&) && override {
            return util::fail(endpoint::EndpointFailure(endpoint::EndpointFailureStage::Start, "refused to start"));
        }
        // Reports success, so rolling back this endpoint adds no second failure to the one being
        // tested.
        endpoint::EndpointResult cancel_preparation() && override { return {}; }
    };

public:
    // The inputs are not kept. They are destroyed when the call ends, since this driver never
    // reads audio.
    endpoint::PreparedDriverResult prepare(std::vector<endpoint::EndpointPortInput>) override {
        return std::unique_ptr<endpoint::PreparedEndpointDriver>(std::make_unique<Prepared>());
    }
};

// Guards each test against leaked threads: the live thread names are recorded before the test body
// and must be the same again after it.
class ConnectorOnSessionTest : public ::testing::Test {
protected:
    void SetUp() override { threads_before_ = util::live_thread_names(); }
    void TearDown() override {
        // Polls because a thread may need a moment to disappear after it was told to end. The
        // whole list is compared, so a leftover thread of any kind fails the test, not just a
        // connector's.
        EXPECT_TRUE(eventually([&] { return util::live_thread_names() == threads_before_; }))
            << fmt::format("{}", fmt::join(util::live_thread_names(), ", "));
    }

    // 48 kHz mono, 20 ms frames, no trace.
    static FacadeSession session() { return SessionBuilder{}.build(); }

    // Opens a mono 48 kHz source whose buffers hold one frame of 960 samples. It throws on failure
    // because the ASSERT macros cannot be used in a function that returns a value; the test
    // framework reports the exception as a failure.
    static PcmSource pushed(const FacadeSession& s) {
        auto source = s.pcm_source(*pcm::AudioInputConfig::create(48000, 1, 8, kFrameSamples));
        if (!source) throw std::logic_error(source.error().to_string());
        return std::move(*source);
    }

    // A per-item connector registered on `s` and declared once, fed by a pushed source.
    struct Routed {
        RegisteredConnector connector;
        EndpointHandle endpoint;
        PcmSource source;
    };
    // Registers, declares, opens the source and connects it, in that order: declaring needs the
    // registration, and the send needs the endpoint handle. It has to run before the session is
    // moved into its start. A failure at any step throws with that step's own message.
    static Routed routed(const FacadeSession& s, std::shared_ptr<worker::driver::ConnectorDriverFactory> factory,
                         manifest::ConnectorManifest manifest = test_manifest()) {
        auto registered = register_connector(s, *Connector::with_driver(std::move(manifest), std::move(factory)));
        if (!registered) throw std::logic_error(registered.error().to_string());
        auto endpoint = registered->declare(s, bucket_configuration(), std::nullopt);
        if (!endpoint) throw std::logic_error(endpoint.error().to_string());
        PcmSource source = pushed(s);
        if (auto sent = source.output.send(*endpoint); !sent) throw std::logic_error(sent.error().to_string());
        // The caller keeps the registration for reading observations and the source for pushing
        // frames, both of which are still needed after the session object has been moved from.
        return Routed{std::move(*registered), *endpoint, std::move(source)};
    }

    // The terminal outcome among the events the session published.
    static std::optional<ev::SessionTerminalOutcome> terminal_outcome(::tindervox::RunningSession& running) {
        std::optional<ev::SessionTerminalOutcome> terminal;
        // Reads until no event is waiting and keeps the last terminal outcome found, or nullopt if
        // there was none. The events are consumed, so a second call cannot see them again; call it
        // after stop.
        while (auto event = running.try_recv_event()) {
            if (auto* outcome = std::get_if<ev::SessionTerminalOutcome>(&event->payload)) terminal = *outcome;
        }
        return terminal;
    }

private:
    std::vector<std::string> threads_before_;
};

TEST_F(ConnectorOnSessionTest, RegistrationCarriesTheSessionsRefusalsOverAndKeepsTheFirstUsable) {
    FacadeSession s = session();
    // Takes both ids so that each attempt below can repeat exactly one of them. The factory is new
    // each time, as these connectors are never started.
    const auto connector_of = [](std::string operator_id, std::string node_type) {
        return *Connector::with_driver(test_manifest(policy_of(), std::move(operator_id), std::move(node_type)),
                                       std::make_shared<ScriptedDriverFactory>());
    };
    auto first = register_connector(s, connector_of(std::string(kOperatorId), std::string(kNodeTypeId)));
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_EQ(first->session_id(), s.draft().session_id());

    // Same operator id with a free node type, so the operator id alone must cause the refusal. The
    // error is compared as a value and as text, which pins both the variant and its wording.
    auto operator_taken = register_connector(s, connector_of(std::string(kOperatorId), "acme.other.node"));
    ASSERT_FALSE(operator_taken.has_value());
    EXPECT_EQ(operator_taken.error(),
              ConnectorRegistrationError(registration_error::DuplicateOperatorId{std::string(kOperatorId)}));
    EXPECT_EQ(operator_taken.error().to_string(), "Session endpoint operator id 'acme.upload' is already registered");

    // The reverse of the attempt above: the operator id is free and the node type is taken.
    auto type_taken = register_connector(s, connector_of("acme.other", std::string(kNodeTypeId)));
    ASSERT_FALSE(type_taken.has_value());
    EXPECT_EQ(type_taken.error(),
              ConnectorRegistrationError(registration_error::DuplicateNodeTypeId{graph::NodeTypeId(kNodeTypeId)}));
    EXPECT_EQ(type_taken.error().to_string(), "Session endpoint node type id 'acme.upload.node' is already registered");

    // The first registration still declares on the session.
    auto declared = first->declare(s, bucket_configuration(), std::nullopt);
    ASSERT_TRUE(declared.has_value()) << declared.error().to_string();
    EXPECT_EQ(declared->session_id, s.draft().session_id());
    EXPECT_TRUE(declared->connector_id.has_value());

    ::tindervox::testing::poison_registration_list(s, ::tindervox::SessionRegistrationList::Endpoints);
    // Both ids are free, so the poisoned registration list is what refuses this connector. This
    // comes last because the list is needed by the registrations before it.
    auto unavailable = register_connector(s, connector_of("acme.third", "acme.third.node"));
    ASSERT_FALSE(unavailable.has_value());
    EXPECT_EQ(unavailable.error(), ConnectorRegistrationError(registration_error::RegistrationUnavailable{}));
    EXPECT_EQ(unavailable.error().to_string(), "Session endpoint-registration state is unavailable");
}

TEST_F(ConnectorOnSessionTest, CopiesOfOneManifestRegisterOnTwoSessionsEachWithItsOwnStore) {
    const manifest::ConnectorManifest manifest = test_manifest();
    FacadeSession one = session();
    FacadeSession two = session();
    auto on_one = register_connector(one, *Connector::with_driver(manifest, std::make_shared<ScriptedDriverFactory>()));
    auto on_two = register_connector(two, *Connector::with_driver(manifest, std::make_shared<ScriptedDriverFactory>()));
    ASSERT_TRUE(on_one.has_value()) << on_one.error().to_string();
    ASSERT_TRUE(on_two.has_value()) << on_two.error().to_string();
    EXPECT_EQ(on_one->session_id(), one.draft().session_id());
    EXPECT_EQ(on_two->session_id(), two.draft().session_id());
    // Two connectors built from one manifest must not share observations, or endpoints of
    // different sessions would show up in each other's results.
    EXPECT_NE(on_one->store(), on_two->store());

    // Each declares only on its own session.
    ASSERT_TRUE(on_one->declare(one, bucket_configuration(), std::nullopt).has_value());
    // The endpoint declared just before on the same session does not help: the second registration
    // is bound to the other session. The message names the registered session first and the one
    // passed in second.
    auto crossed = on_two->declare(one, bucket_configuration(), std::nullopt);
    ASSERT_FALSE(crossed.has_value());
    EXPECT_EQ(crossed.error().to_string(),
              fmt::format("connector is registered to Session SessionId({}), not Session SessionId({})",
                          two.session_id(), one.session_id()));
}

TEST_F(ConnectorOnSessionTest, PushedFramesAreAllDeliveredWithTheRestDrainedAtStop) {
    constexpr std::uint64_t kFrames = 50;
    auto factory = std::make_shared<ScriptedDriverFactory>();
    FacadeSession s = session();
    Routed route = routed(s, factory);
    auto running = std::move(s).start_cancellable({});
    ASSERT_TRUE(running.has_value()) << running.error().message();

    // The connector's edge holds eight frames and drops what does not fit, so no more than eight
    // are ever in flight; a full input hands the buffer back to be sent again. The stop comes right
    // behind the last push, and whatever is still in flight then reaches the connector through the
    // drain.
    const auto received = [&] { return (*route.connector.observations()).front().frames_received_total; };
    // Sends one frame per pass, and does so only when the connector has taken enough of the
    // earlier ones that the edge cannot overflow and drop a frame.
    for (std::uint64_t i = 0; i < kFrames; ++i) {
        // With i frames sent, at least i - 7 must have been received, so at most 7 are in flight
        // before this push. Frame 8 waits for 1 received and frame 49 for 42. The test i <
        // kEdgeFrames comes first because i + 1 - 8 would wrap around for the unsigned i below 7.
        ASSERT_TRUE(eventually([&] { return i < kEdgeFrames || received() >= i + 1 - kEdgeFrames; })) << "frame " << i;
        std::optional<pcm::AudioInputBuffer> buffer;
        // A free buffer may not be there yet, so acquiring is retried. The optional carries the
        // buffer out of the polling lambda.
        ASSERT_TRUE(eventually([&] {
            auto acquired = route.source.input.try_acquire();
            if (acquired) buffer.emplace(std::move(*acquired));
            return buffer.has_value();
        })) << "frame " << i;
        // Fills the whole frame, 960 samples, so that one push corresponds to one frame in the
        // counts checked below.
        ASSERT_TRUE(buffer->try_copy_from_slice(std::vector<float>(kFrameSamples, 0.25f)));
        bool sent = false;
        // The polling ends on success or on an error that retrying cannot cure. The separate flag
        // tells the two apart, since both return true.
        ASSERT_TRUE(eventually([&] {
            // Despite its name, a true value here means the buffer was accepted.
            auto refused = route.source.input.try_send(std::move(*buffer));
            if (refused) return sent = true;
            // Any error other than a full input stops the retries with sent still false, so the
            // assertion after the loop fails at once instead of waiting for the timeout.
            if (!refused.error().error.is<pcm::audio_input_write_error::Full>()) return true;
            // The failed send had already taken the buffer, so it is put back from the error
            // before the next try; otherwise a moved-from buffer would be sent.
            buffer.emplace(std::move(refused.error().buffer));
            return false;
        }));
        ASSERT_TRUE(sent) << "frame " << i;
    }
    const SessionStopResult stopped = running->stop();
    // A default outcome has no failures in it, so this compares every part of the stop result's
    // outcome at once.
    EXPECT_EQ(stopped.outcome, SessionStopOutcome{});
    // Checked without polling: the connector's threads must already be gone when stop returns.
    EXPECT_TRUE(connector_threads().empty()) << fmt::format("{}", fmt::join(connector_threads(), ", "));

    auto snapshots = route.connector.observations();
    ASSERT_TRUE(snapshots.has_value());
    ASSERT_EQ(snapshots->size(), 1u);
    const observations::ConnectorRuntimeObservations& observed = snapshots->front();
    EXPECT_EQ(observed.endpoint_ids, std::vector<graph::EndpointId>{route.endpoint.endpoint_id});
    // Received and delivered both equal 50 with nothing dropped, so the frames still in flight at
    // stop were drained and not discarded.
    EXPECT_EQ(observed.frames_received_total, kFrames);
    EXPECT_EQ(observed.frames_delivered_total, kFrames);
    EXPECT_EQ(observed.frames_dropped_total, 0u);
    EXPECT_EQ(observed.endpoint_failures_total, 0u);
    auto observation = route.connector.observation(route.endpoint);
    ASSERT_TRUE(observation.has_value());
    EXPECT_TRUE(observation->has_value());

    const std::vector<std::string> events = factory->log->all();
    // 50 frames plus the start and shutdown entries make 52. An extra cancel or a second shutdown
    // would break the count.
    ASSERT_EQ(events.size(), kFrames + 2);
    EXPECT_EQ(events.front(), "start");
    EXPECT_EQ(events.back(), "shutdown Drain");
    EXPECT_EQ(factory->log->delivered.load(), kFrames);
}

TEST_F(ConnectorOnSessionTest, AStartThatRollsBackAfterPreparationNeverRunsTheConnector) {
    enum class Rollback { CancelledAfterPreparation, OtherEndpointRefusesFirst, OtherEndpointRefusesLast };
    const struct {
        Rollback rollback;
        std::string_view code;
        // A started worker still waiting for the gate cancels on its own thread; a connector that
        // was only prepared is cancelled by the start's rollback.
        bool cancelled_on_worker;
    } cases[] = {
        {Rollback::CancelledAfterPreparation, "session.start_cancelled", false},
        {Rollback::OtherEndpointRefusesFirst, "session.endpoint_start_failed", false},
        {Rollback::OtherEndpointRefusesLast, "session.endpoint_start_failed", true},
    };
    for (const auto& c : cases) {
        const Rollback rollback = c.rollback;
        // Prints the case as its position in the enum, counting from 0.
        SCOPED_TRACE(static_cast<int>(rollback));
        auto factory = std::make_shared<ScriptedDriverFactory>();
        SessionStartCancellation token;
        FacadeSession s = session();
        // Endpoints start from the last prepared to the first, so the refusing endpoint declared
        // after the connector fails before the connector starts and the one declared before fails
        // while the connector's worker waits for the gate.
        const auto add_refusing = [&](const PcmSource& source) {
            ASSERT_TRUE(s.register_endpoint("io.test.refusing.v1",
                                            std::make_shared<runtime::plan::EndpointBoundaryDefinition>(
                                                graph::NodeTypeId("endpoint.test.refusing"), 48000, std::nullopt),
                                            std::make_shared<RefusingEndpointFactory>()));
            auto endpoint = s.endpoint({graph::NodeTypeId("endpoint.test.refusing"), "io.test.refusing.v1", {},
                                        std::nullopt});
            ASSERT_TRUE(endpoint.has_value());
            ASSERT_TRUE(source.output.send(*endpoint).has_value());
        };
        // Filled differently in each case, but kept outside the switch so that the source and the
        // registration outlive the start and can be checked afterwards.
        std::optional<Routed> route;
        switch (rollback) {
            case Rollback::CancelledAfterPreparation:
                // The factory gets the same token that is passed to the start below, so its cancel
                // takes effect in the middle of that start. The other two cases leave the token
                // untouched.
                route.emplace(routed(s, std::make_shared<CancellingDriverFactory>(factory, token)));
                break;
            case Rollback::OtherEndpointRefusesFirst:
                route.emplace(routed(s, factory));
                add_refusing(route->source);
                break;
            case Rollback::OtherEndpointRefusesLast: {
                // The steps of routed are written out here because the refusing endpoint has to be
                // declared before the connector, and it needs the source first.
                PcmSource source = pushed(s);
                add_refusing(source);
                auto registered = register_connector(s, *Connector::with_driver(test_manifest(), factory));
                ASSERT_TRUE(registered.has_value());
                auto endpoint = registered->declare(s, bucket_configuration(), std::nullopt);
                ASSERT_TRUE(endpoint.has_value());
                ASSERT_TRUE(source.output.send(*endpoint).has_value());
                route.emplace(Routed{std::move(*registered), *endpoint, std::move(source)});
                break;
            }
        }
        auto started = std::move(s).start_cancellable(token);
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().code(), c.code);

        // One cancel and nothing else: the connector saw neither a start nor a shutdown, whichever
        // way the rollback came about.
        EXPECT_EQ(factory->log->all(), std::vector<std::string>{"cancel"});
        // Compares two truth values, so the case fails both when a cancel expected on the worker
        // happens elsewhere and when one expected elsewhere happens on the worker.
        EXPECT_EQ(factory->log->cancelled_on() == worker::worker_thread_name, c.cancelled_on_worker);
        EXPECT_TRUE(connector_threads().empty()) << fmt::format("{}", fmt::join(connector_threads(), ", "));
        // The prepared connector is observable, and stopped before it was ever ready.
        auto snapshots = route->connector.observations();
        ASSERT_TRUE(snapshots.has_value());
        ASSERT_EQ(snapshots->size(), 1u);
        EXPECT_EQ(snapshots->front().frames_received_total, 0u);
    }
}

TEST_F(ConnectorOnSessionTest, ANeverReadyConnectorsTimeoutIsItsEndpointsFinalizationFailure) {
    auto factory = std::make_shared<ScriptedDriverFactory>(DriverScript{.ready = false});
    FacadeSession s = session();
    // The connector never reports ready, so the 100 ms policy is what ends its startup.
    Routed route = routed(s, factory, test_manifest(policy_of(100ms)));
    auto running = std::move(s).start_cancellable({});
    // The start succeeds although the connector is not ready, so a start does not wait for
    // readiness and the timeout has to surface later.
    ASSERT_TRUE(running.has_value()) << running.error().message();

    // The readiness deadline aborts the connector while the session still runs.
    ASSERT_TRUE(eventually([&] {
        const std::vector<std::string> events = factory->log->all();
        return std::find(events.begin(), events.end(), "shutdown Abort") != events.end();
    }));
    const SessionStopResult stopped = running->stop();
    // The failure arose while the session was running, but it is counted when stop finalizes the
    // endpoint, and just once.
    EXPECT_EQ(stopped.outcome.endpoint_finalization_failures_total, 1u);
    EXPECT_TRUE(connector_threads().empty()) << fmt::format("{}", fmt::join(connector_threads(), ", "));

    // Read after stop, when the session has published its terminal outcome.
    const std::optional<ev::SessionTerminalOutcome> terminal = terminal_outcome(*running);
    ASSERT_TRUE(terminal.has_value());
    EXPECT_TRUE(terminal->failed());
    ASSERT_EQ(terminal->endpoint_failures().size(), 1u);
    const ev::SessionEndpointFailure& failure = terminal->endpoint_failures().front();
    EXPECT_EQ(failure.endpoint_id, route.endpoint.endpoint_id);
    // Reported at finalization, in the endpoint stage that readiness failures map to.
    EXPECT_EQ(failure.failure.stage(), endpoint::EndpointFailureStage::Start);
    EXPECT_EQ(failure.failure.message(),
              "core.readiness_timeout: connector did not become ready before its declared startup deadline");

    auto snapshots = route.connector.observations();
    ASSERT_TRUE(snapshots.has_value());
    ASSERT_EQ(snapshots->size(), 1u);
    // The connector's own observations must agree with the session's outcome: one failure, and a
    // service status that no longer takes deliveries.
    EXPECT_EQ(snapshots->front().endpoint_failures_total, 1u);
    EXPECT_FALSE(snapshots->front().connector.service_status.accepts_delivery());
}

}  // namespace
}  // namespace tindervox::connector::testing
