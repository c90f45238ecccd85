// The polling connector worker through the per-item adapter: fair passes over the inputs, drain and
// abort, lineage-epoch discontinuities, dropped items, idle calls, the inputs' descriptors and the
// preparation's refusals.
#include "engine/connector/driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "connector_fakes.h"
#include "support/alloc_counter.h"

namespace tindervox::connector::testing {
namespace {

using endpoint::EndpointShutdownMode;
using endpoint::EndpointStartGate;
using endpoint::testing::eventually;
using worker::driver::ConnectorDriverEndpointAdapter;

// Drives the polling connector worker in two ways. The first fixture goes through the endpoint
// adapter: frames are queued on edges, the adapter prepares and starts a gated driver, the test
// opens the gate, asks for a stop, joins, and compares the final counters with the scripted
// driver's log. The second fixture moves hand-built inputs into a worker and runs it on the test's
// own thread, so its stop or failure must be arranged before the run begins. Most expected results
// rest on frames being queued before the worker's first pass.
class PollingConnector : public ::testing::Test {
protected:
    // One input per edge, routes 1, 2, 3, ... in edge order.
    std::unique_ptr<endpoint::RunningEndpointDriver> start(std::vector<TestEdge>& edges, DriverScript script = {}) {
        // Each call makes a new factory and with it a new log, so log() may be used only after
        // start().
        factory_ = std::make_shared<ScriptedDriverFactory>(script);
        auto manifest = std::make_shared<const manifest::ConnectorManifest>(test_manifest());
        adapter_ = std::make_shared<ConnectorDriverEndpointAdapter>(factory_, store_, manifest);
        std::vector<endpoint::EndpointPortInput> inputs;
        // Routes count from 1, so edges[1] appears in the log as "deliver 2:...".
        for (std::size_t i = 0; i < edges.size(); ++i) inputs.push_back(connector_input(edges[i], i + 1));
        auto prepared = adapter_->prepare(std::move(inputs));
        // EXPECT stands here because ASSERT returns without a value, which a function returning a
        // driver cannot do.
        EXPECT_TRUE(prepared.has_value());
        // The first star opens the result and the second the pointer in it; start() is called on
        // an rvalue and uses up the prepared driver.
        auto running = std::move(**prepared).start(gate_);
        EXPECT_TRUE(running.has_value());
        return std::move(*running);
    }

    void send(TestEdge& edge, std::uint64_t sequence, std::uint64_t epoch = 0) {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(edge.send(frames_.make(sequence, epoch)));
    }

    DriverLog& log() { return *factory_->log; }

    EpochFrames frames_;
    // Closed while start() runs; a test opens it once it has the running driver in hand.
    EndpointStartGate gate_;
    std::shared_ptr<observations::ConnectorObservationStore> store_ =
        std::make_shared<observations::ConnectorObservationStore>();
    std::shared_ptr<ScriptedDriverFactory> factory_;
    std::shared_ptr<ConnectorDriverEndpointAdapter> adapter_;
};

// With queues {0,1,2,3}, {10} and {20,21}, the first pass takes 0, 10 and 20, the second takes 1
// and 21, and the last two take 2 and 3 from the first input alone. A full input therefore cannot
// hold back the others, and the drain still empties it.
TEST_F(PollingConnector, EachPassTakesOneItemOfEveryNonEmptyInputInOrderThenDrains) {
    std::vector<TestEdge> edges;
    for (int i = 0; i < 3; ++i) edges.push_back(endpoint::testing::make_edge(4));
    // The first input is full; the others hold one and two frames.
    for (std::uint64_t s = 0; s < 4; ++s) send(edges[0], s);
    send(edges[1], 10);
    send(edges[2], 20);
    send(edges[2], 21);
    // The edge was made with room for four frames, so the fifth push must be refused.
    EXPECT_FALSE(edges[0].send(frames_.make(4))) << "the first edge is full";

    // Holding the driver inside its start keeps the worker from taking a frame before the drain is
    // requested, which makes the whole order predictable.
    auto running = start(edges, {.start_waits_for_stop = true});
    gate_.open();
    // The scripted driver logs "start" before it waits, so a log that is no longer empty means the
    // driver is inside its start.
    ASSERT_TRUE(eventually([&] { return !log().all().empty(); }));
    // The drain is asked for while every frame is still queued.
    ASSERT_TRUE(running->request_shutdown(EndpointShutdownMode::Graceful).has_value());
    // The log and counters are compared only after the join, when the worker can no longer change
    // them.
    auto outcome = std::move(*running).join_and_finalize();
    EXPECT_TRUE(outcome.result.has_value());
    EXPECT_EQ(log().all(), (std::vector<std::string>{"start", "deliver 1:0", "deliver 2:10", "deliver 3:20",
                                                     "deliver 1:1", "deliver 3:21", "deliver 1:2", "deliver 1:3",
                                                     "shutdown Drain"}));
    // Four, one and two queued frames make seven.
    EXPECT_EQ(outcome.observations.frames_received_total, 7u);
    EXPECT_EQ(outcome.observations.frames_delivered_total, 7u);
    EXPECT_EQ(outcome.observations.discontinuities_total, 0u);
}

// The abort also releases the waiting start, but no pass follows it: the queued frame is not even
// counted as received, and the driver is told to shut down with Abort instead of Drain.
TEST_F(PollingConnector, AnAbortBeforeStartReturnsDeliversNothing) {
    std::vector<TestEdge> edges;
    edges.push_back(endpoint::testing::make_edge());
    send(edges[0], 0);
    auto running = start(edges, {.start_waits_for_stop = true});
    gate_.open();
    // Waiting for the logged "start" makes the abort arrive while the driver is starting, not
    // before it was called.
    ASSERT_TRUE(eventually([&] { return !log().all().empty(); }));
    ASSERT_TRUE(running->request_shutdown(EndpointShutdownMode::Abort).has_value());
    auto outcome = std::move(*running).join_and_finalize();
    EXPECT_TRUE(outcome.result.has_value());
    EXPECT_EQ(log().all(), (std::vector<std::string>{"start", "shutdown Abort"}));
    EXPECT_EQ(outcome.observations.frames_received_total, 0u);
}

// Epochs are compared within one input. The sequence 5, 5, 6, 6, 8 changes at 5 to 6 and at 6 to
// 8, which gives two; the jump from 6 to 8 counts once although it skips 7. The lone frame with
// epoch 9 has no predecessor on its own input and adds nothing.
TEST_F(PollingConnector, ALineageEpochChangeCountsOneDiscontinuity) {
    std::vector<TestEdge> edges;
    edges.push_back(endpoint::testing::make_edge());
    edges.push_back(endpoint::testing::make_edge());
    // The second input's first epoch differs from the first input's: not a change of its own.
    const std::uint64_t epochs[] = {5, 5, 6, 6, 8};
    for (std::uint64_t s = 0; s < 5; ++s) send(edges[0], s, epochs[s]);
    send(edges[1], 0, 9);
    auto running = start(edges, {.start_waits_for_stop = true});
    gate_.open();
    ASSERT_TRUE(eventually([&] { return !log().all().empty(); }));
    // A plain stop drains like a graceful shutdown, so all six queued frames are still received.
    ASSERT_TRUE(running->request_stop().has_value());
    auto outcome = std::move(*running).join_and_finalize();
    EXPECT_TRUE(outcome.result.has_value());
    EXPECT_EQ(outcome.observations.frames_received_total, 6u);
    EXPECT_EQ(outcome.observations.discontinuities_total, 2u);
}

TEST_F(PollingConnector, DroppedItemsAreReceivedButNotDelivered) {
    std::vector<TestEdge> edges;
    edges.push_back(endpoint::testing::make_edge());
    for (std::uint64_t s = 0; s < 3; ++s) send(edges[0], s);
    // The outcome the driver returns decides which counter moves; the frame counts as received in
    // either case.
    auto running = start(edges, {.outcome = ConnectorDeliveryOutcome::Dropped, .start_waits_for_stop = true});
    gate_.open();
    ASSERT_TRUE(eventually([&] { return !log().all().empty(); }));
    ASSERT_TRUE(running->request_stop().has_value());
    auto outcome = std::move(*running).join_and_finalize();
    EXPECT_EQ(outcome.observations.frames_received_total, 3u);
    EXPECT_EQ(outcome.observations.frames_dropped_total, 3u);
    EXPECT_EQ(outcome.observations.frames_delivered_total, 0u);
}

TEST_F(PollingConnector, AnIdleConnectorIsToldAboutOncePerMillisecond) {
    std::vector<TestEdge> edges;
    edges.push_back(endpoint::testing::make_edge());
    auto running = start(edges);
    // Taken before the gate opens, so that the measured time covers every idle call and the upper
    // limit below holds.
    const auto opened = std::chrono::steady_clock::now();
    gate_.open();
    std::this_thread::sleep_for(200ms);
    // With nothing queued the driver is only called idle until this stop ends the run.
    ASSERT_TRUE(running->request_stop().has_value());
    auto outcome = std::move(*running).join_and_finalize();
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened).count();
    EXPECT_TRUE(outcome.result.has_value());
    // Each idle call is followed by a wait of a millisecond; a loaded machine may call far fewer.
    EXPECT_GE(log().idles.load(), 10u);
    // The milliseconds are rounded down and the first call comes before any wait, hence the two
    // extra calls: 203 measured milliseconds allow at most 205.
    EXPECT_LE(log().idles.load(), static_cast<std::uint64_t>(elapsed_ms) + 2);
    // Idle calls are counted but not logged, so they cannot push the shutdown off the end of the
    // log.
    EXPECT_EQ(log().all().back(), "shutdown Drain");
}

TEST_F(PollingConnector, TheDriverIsPreparedWithEachInputsDescriptionAndResolvedConfiguration) {
    std::vector<TestEdge> edges;
    edges.push_back(endpoint::testing::make_edge());
    edges.push_back(endpoint::testing::make_edge());
    // The descriptions are recorded while the adapter prepares, so this test needs no open gate.
    auto running = start(edges);
    std::vector<ConnectorInputDescriptor> prepared_with;
    {
        // The log is shared with the worker's side, so the list is copied under its mutex and
        // examined afterwards.
        std::lock_guard lock(log().mutex);
        prepared_with = log().prepared_with;
    }
    // Must stop the test on failure, as the lines below index the second entry.
    ASSERT_EQ(prepared_with.size(), 2u);
    EXPECT_EQ(prepared_with[1].route_id, graph::RouteId(2));
    EXPECT_EQ(prepared_with[1].endpoint_id, graph::EndpointId(2));
    EXPECT_EQ(prepared_with[1].connector_id, 2u);
    EXPECT_EQ(prepared_with[1].port_name, "in");
    ASSERT_NE(prepared_with[1].configuration.get("retries"), nullptr);
    // The input's configuration was built from a bucket alone, so the 3 can only be the schema's
    // default.
    EXPECT_EQ(*prepared_with[1].configuration.get("retries"),
              configuration::ConnectorConfigurationValue::unsigned_integer(3));
    // Joining must succeed even though the gate was never opened and no stop was requested.
    EXPECT_TRUE(std::move(*running).join_and_finalize().result.has_value());
}

TEST_F(PollingConnector, PreparationRefusesMismatchedListsAndInvalidConfigurations) {
    ScriptedDriverFactory factory;
    std::vector<TestEdge> edges;
    edges.push_back(endpoint::testing::make_edge());
    edges.push_back(endpoint::testing::make_edge());
    std::vector<endpoint::EndpointPortInput> inputs;
    inputs.push_back(connector_input(edges[0], 1));
    inputs.push_back(connector_input(edges[1], 2));
    const manifest::ConnectorManifest manifest = test_manifest();
    // One resolved configuration against two inputs. The preparation function is called directly
    // because it takes the two lists separately, so that their lengths can differ.
    std::vector<configuration::ResolvedConnectorConfiguration> one;
    one.push_back(*manifest.configuration().resolve(bucket_configuration()));

    auto mismatch = worker::driver::prepare_connector_driver(factory, std::move(inputs), std::move(one));
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().code().text(), "core.configuration_count_mismatch");
    EXPECT_EQ(mismatch.error().stage(), error::ConnectorStage::Prepare);
    EXPECT_EQ(mismatch.error().message(), "connector input and resolved configuration counts differ");
    // The counts are compared before the factory is asked for a driver, so it has recorded no
    // descriptions.
    EXPECT_TRUE(factory.log->prepared_with.empty());

    // A node configuration without its required field never reaches the driver factory.
    auto shared_factory = std::make_shared<ScriptedDriverFactory>();
    ConnectorDriverEndpointAdapter adapter(shared_factory, store_,
                                           std::make_shared<const manifest::ConnectorManifest>(test_manifest()));
    TestEdge edge = endpoint::testing::make_edge();
    // An empty node configuration lacks "bucket", which is required; "retries" would have been
    // filled from its default.
    auto refused = adapter.prepare(endpoint::testing::inputs_of(connector_input(edge, 3, 1, graph::NodeConfig{})));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().stage(), endpoint::EndpointFailureStage::Prepare);
    EXPECT_EQ(refused.error().message(),
              "connector.configuration.missing_required_field: required connector configuration field is missing");
    // A connector error turned into an endpoint failure carries its code as external details; this
    // refusal has the code only in its message.
    EXPECT_EQ(refused.error().external_details(), std::nullopt);
    // Asking for the group must fail with the same message as preparing, so the reason does not
    // depend on which call comes first.
    auto key = adapter.preparation_group(graph::RouteId(3), endpoint::testing::context_of(3, std::nullopt));
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message(), refused.error().message());
}

// The polling worker run on the test's own thread over inputs built here.
class PollingRun : public ::testing::Test {
protected:
    // Moves the collected inputs out of the fixture, so every add_audio or add_signal call has to
    // come before it.
    worker::driver::PollingConnectorWorker worker(DriverScript script = {}) {
        auto driver = std::make_unique<ScriptedDriver>(script, log_);
        return worker::driver::PollingConnectorWorker(std::move(inputs_), std::move(driver));
    }
    void add_audio(TestEdge& edge) {
        // The size is read before the push, so the first input gets route 1, the second route 2.
        inputs_.push_back(worker::driver::DriverInput{std::move(*edge.receiver), descriptor_of(inputs_.size() + 1),
                                                      std::nullopt});
        // The moved-from receiver is cleared; the edge keeps its sending side.
        edge.receiver.reset();
    }
    void add_signal(TestSignalEdge& edge) {
        inputs_.push_back(worker::driver::DriverInput{std::move(*edge.receiver), descriptor_of(inputs_.size() + 1),
                                                      std::nullopt});
        edge.receiver.reset();
    }

    EpochFrames frames_;
    ContextParts parts_;
    // Shared with the driver, so the log can still be read after the worker has dropped it.
    std::shared_ptr<DriverLog> log_ = std::make_shared<DriverLog>();
    std::vector<worker::driver::DriverInput> inputs_;
};

// On the signal input the epochs run 4, none, 4, 5. The envelope without a lineage leaves the
// remembered 4 in place, so the next 4 is no change and only the step to 5 counts. That envelope
// is logged as "deliver 1:0", because the scripted driver finds no sequence number in it. The
// audio frame's epoch 9 belongs to another input.
TEST_F(PollingRun, SignalEnvelopesCountEpochChangesOnlyWhenTheyCarryALineage) {
    TestSignalEdge signals = make_signal_edge();
    TestEdge audio = endpoint::testing::make_edge();
    // No lineage neither counts nor forgets the epoch before it.
    ASSERT_TRUE(signals.send(text_envelope(1, 4)));
    ASSERT_TRUE(signals.send(text_envelope(2, std::nullopt)));
    ASSERT_TRUE(signals.send(text_envelope(3, 4)));
    ASSERT_TRUE(signals.send(text_envelope(4, 5)));
    ASSERT_TRUE(audio.send(frames_.make(0, 9)));
    add_signal(signals);
    add_audio(audio);
    auto polling = worker();
    // Requested before the run because the run occupies this thread: nobody could end it later.
    // The queued items are drained all the same.
    parts_.stop->request_stop();
    ASSERT_TRUE(polling.run(parts_.context).has_value());
    EXPECT_EQ(log_->all(), (std::vector<std::string>{"start", "deliver 1:1", "deliver 2:0", "deliver 1:0",
                                                    "deliver 1:3", "deliver 1:4", "shutdown Drain"}));
    EXPECT_EQ(parts_.counters->discontinuities_total.load(), 1u);
    EXPECT_EQ(parts_.counters->frames_received_total.load(), 5u);
}

// The driver raises the abort while handling 1:0. The pass already under way still visits inputs 2
// and 3, and the second frame of every input stays undelivered.
TEST_F(PollingRun, AnAbortEndsTheRunAfterTheCurrentPass) {
    std::vector<TestEdge> edges;
    for (int i = 0; i < 3; ++i) edges.push_back(endpoint::testing::make_edge());
    for (TestEdge& edge : edges) {
        ASSERT_TRUE(edge.send(frames_.make(0)));
        ASSERT_TRUE(edge.send(frames_.make(1)));
        add_audio(edge);
    }
    // The driver gets the same stop token that the context watches, so its abort reaches the
    // worker.
    auto polling = worker({.abort_on_first_deliver = parts_.stop});
    ASSERT_TRUE(polling.run(parts_.context).has_value());
    EXPECT_EQ(log_->all(),
              (std::vector<std::string>{"start", "deliver 1:0", "deliver 2:0", "deliver 3:0", "shutdown Abort"}));
}

TEST_F(PollingRun, ADriverFailureEndsTheRunWithoutAShutdown) {
    TestEdge edge = endpoint::testing::make_edge();
    for (std::uint64_t s = 0; s < 3; ++s) ASSERT_TRUE(edge.send(frames_.make(s)));
    add_audio(edge);
    // The second item fails, which ends the run without any stop request.
    auto polling = worker({.fail_from_item = 2});
    auto ran = polling.run(parts_.context);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().code().text(), "acme.delivery_failed");
    // The scripted driver fails before it logs, so the second item leaves no entry here.
    EXPECT_EQ(log_->all(), (std::vector<std::string>{"start", "deliver 1:0"}));
    // An item is counted as received before the driver sees it, so the failed one makes two
    // received against one delivered.
    EXPECT_EQ(parts_.counters->frames_received_total.load(), 2u);
    EXPECT_EQ(parts_.counters->frames_delivered_total.load(), 1u);
    // The driver is gone: a second run or a cancellation finds nothing to drive.
    auto again = polling.run(parts_.context);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code().text(), "core.connector_driver_missing");
    EXPECT_TRUE(polling.cancel_preparation().has_value());
}

// Counts and keeps nothing, so that whatever allocates is the worker's own.
class LeanDriver final : public worker::driver::ConnectorDriver {
public:
    util::Result<void, error::ConnectorError> start(const ConnectorContext&) override { return {}; }
    util::Result<ConnectorDeliveryOutcome, error::ConnectorError> deliver(ConnectorDeliveryItem item,
                                                                          const ConnectorContext&) override {
        // Only audio is reported as delivered, so the delivered count also proves that the frames
        // arrived as audio.
        return item.audio() != nullptr ? ConnectorDeliveryOutcome::Delivered : ConnectorDeliveryOutcome::Dropped;
    }
    util::Result<void, error::ConnectorError> idle(const ConnectorContext&) override { return {}; }
    util::Result<void, error::ConnectorError> shutdown(ConnectorShutdownMode, const ConnectorContext&) override {
        return {};
    }
    util::Result<void, error::ConnectorError> cancel_preparation() override { return {}; }
};

TEST_F(PollingRun, DeliveringQueuedFramesAllocatesNothing) {
    std::vector<TestEdge> edges;
    for (int i = 0; i < 2; ++i) edges.push_back(endpoint::testing::make_edge());
    for (TestEdge& edge : edges) {
        // Integer division gives epochs 0, 0, 0, 1, 1, 1: one change on each edge, two in all.
        for (std::uint64_t s = 0; s < 6; ++s) ASSERT_TRUE(edge.send(frames_.make(s, s / 3)));
        add_audio(edge);
    }
    // Built before the counting scope opens, since creating the driver allocates.
    worker::driver::PollingConnectorWorker polling(std::move(inputs_), std::make_unique<LeanDriver>());
    parts_.stop->request_stop();
    std::size_t allocations = 0;
    {
        // Covers the run alone; the number is copied out so that the later checks cannot add to
        // it.
        const test::AllocationScope scope;
        ASSERT_TRUE(polling.run(parts_.context).has_value());
        allocations = scope.allocations();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(parts_.counters->frames_delivered_total.load(), 12u);
    EXPECT_EQ(parts_.counters->discontinuities_total.load(), 2u);
}

}  // namespace
}  // namespace tindervox::connector::testing
