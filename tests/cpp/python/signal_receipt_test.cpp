// The bus-subscription receipt over a real endpoint signal ring, driven through the subscription
// endpoint's factory and drivers as the engine drives them: every state transition, and the texts
// of the preparation and configuration checks.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/runtime/plan/plan_edge.h"
#include "python/signals/subscription.h"
#include "tests/cpp/model/signal_receiver_fixtures.h"

namespace tindervox::python::signals::receipt_testing {
namespace {

using ::testing::ElementsAreArray;
using endpoint::EndpointShutdownMode;
using endpoint::testing::make_edge;
using endpoint::testing::Sender;

// The configuration tests use 13 as the id that does not match this one.
constexpr std::uint64_t subscription_id = 12;

std::string describe(const SignalRead& read) {
    switch (read.status) {
        case SignalRead::Status::Item: {
            // Works for text payloads, as `std::get` throws on another alternative. The cases send
            // bytes just once, and that envelope comes back as a fault, so it does not reach this
            // branch.
            const auto& text = std::get<OwnedSignalText>(read.envelope->payload).text;
            const auto& lineage = read.envelope->lineage;
            return fmt::format("item {} {}", lineage ? lineage->sequence_number : 0, text);
        }
        case SignalRead::Status::Empty: return "empty";
        case SignalRead::Status::Closed: return "closed";
        case SignalRead::Status::Fault: return "fault: " + read.fault;
    }
    return "?";
}

// The sequence number is also the text and the timestamp: `text_envelope(2)` is described as "item
// 2 t2", which shows both the order of arrival and that the payload stayed with its lineage.
graph::SharedSignalEnvelope text_envelope(std::uint64_t sequence) {
    auto lineage = graph::SignalLineage::try_new({.sequence_number = sequence, .source_generation = 1});
    return std::make_shared<const graph::SignalEnvelope>(graph::SignalEnvelope{
        .signal = graph::SignalSpec{graph::SignalClass::text(graph::TextFormat::Utf8), {}, {}},
        .payload = graph::SignalPayload::text(fmt::format("t{}", sequence)),
        .lineage = *lineage,
        .timing = *graph::SignalTiming::try_new({.session_timestamp_ns = sequence}),
        .derivation = std::nullopt});
}

// A text signal carrying bytes.
graph::SharedSignalEnvelope invalid_envelope() {
    // The sender accepts this envelope like a good one; the mismatch between class and payload is
    // reported when the receipt is polled.
    return std::make_shared<const graph::SignalEnvelope>(graph::SignalEnvelope{
        .signal = graph::SignalSpec{graph::SignalClass::text(graph::TextFormat::Utf8), {}, {}},
        .payload = graph::SignalPayload::bytes({1}),
        .lineage = std::nullopt,
        .timing = *graph::SignalTiming::try_new({}),
        .derivation = std::nullopt});
}

endpoint::EndpointPortInput port_input(endpoint::EndpointReceiver receiver, std::string id_text) {
    endpoint::EndpointPrepareContext context;
    // The id travels as configuration text, separately from the factory's own copy, so a test can
    // make the two disagree.
    context.configuration = graph::NodeConfig().with("subscription_id", std::move(id_text));
    return endpoint::EndpointPortInput{
        .route_settings = {},
        .context = std::move(context),
        .receiver = std::move(receiver),
        .media = graph::MediaCaps::any(),
        .port_name = "signal",
        .signal = graph::SignalSpec{},
    };
}

// One subscription's receipt with its factory, the edge feeding it and, once started, its driver.
// Every read and every driver failure goes to `log`.
struct Harness {
    // Declared before the factory because members are initialised in this order and the factory is
    // given this pointer. Test and factory share the one receipt, which is how polls see what the
    // driver was started with.
    std::shared_ptr<SignalReceipt> receipt = std::make_shared<SignalReceipt>();
    SubscriptionFactory factory{std::to_string(subscription_id), receipt};
    std::unique_ptr<Sender> sender;
    std::optional<endpoint::EndpointSignalReceiver> receiver;
    // Declared after the receiver, the sender and the factory, so it is destroyed before them when
    // a case ends without a stop.
    std::unique_ptr<endpoint::RunningEndpointDriver> running;
    // A read its reader could not hand on (a Ctrl-C came with it), until it is kept.
    std::optional<SignalRead> taken;
    std::vector<std::string> log;

    Harness() {
        // The sending half stays with the harness while the receiving half waits to be moved into
        // the port input by `start`.
        auto [tx, rx] = make_edge(8);
        sender = std::move(tx);
        receiver.emplace(std::move(rx));
    }
};

using Step = std::function<void(Harness&)>;

Step start() {
    // Assertions inside a step return from this lambda alone; the harness loop still goes on to
    // the next step.
    return [](Harness& h) {
        std::vector<endpoint::EndpointPortInput> inputs;
        // Moves the receiver out, so starting a second time needs a new one first, as
        // `start_again` provides.
        inputs.push_back(port_input(std::move(*h.receiver), std::to_string(subscription_id)));
        auto prepared = h.factory.prepare(std::move(inputs));
        ASSERT_TRUE(prepared) << prepared.error().to_string();
        auto started = std::move(**prepared).start(endpoint::EndpointStartGate());
        // A refused start is logged and not asserted, because some cases expect it. `running` is
        // left untouched, so a driver from an earlier successful start keeps working.
        if (!started) {
            h.log.push_back("start failed: " + started.error().message());
            return;
        }
        h.running = std::move(*started);
    };
}
// A second endpoint start on the same receipt, over an edge of its own.
Step start_again() {
    return [](Harness& h) {
        // `tx` ends with this step and `h.sender` still feeds the first edge. That is why the case
        // that starts twice sends t1 afterwards and still reads it through the first activation.
        auto [tx, rx] = make_edge(2);
        h.receiver.emplace(std::move(rx));
        start()(h);
    };
}
Step send(std::uint64_t sequence) {
    return [sequence](Harness& h) { ASSERT_TRUE(h.sender->send(text_envelope(sequence))); };
}
Step send_invalid() {
    return [](Harness& h) { ASSERT_TRUE(h.sender->send(invalid_envelope())); };
}
Step producer_gone() {
    // Destroying the sending half ends the stream, but what is already queued is still delivered
    // before the reads turn to closed.
    return [](Harness& h) { h.sender.reset(); };
}
Step poll(int times = 1) {
    return [times](Harness& h) {
        for (int i = 0; i < times; ++i) h.log.push_back(describe(h.receipt->poll()));
    };
}
Step close() {
    return [](Harness& h) { h.receipt->close(); };
}
Step take() {
    // Takes a read without logging it, as a reader would that was interrupted before it could pass
    // the item on.
    return [](Harness& h) { h.taken.emplace(h.receipt->poll()); };
}
Step keep() {
    // Needs a `take` before it, since the optional is dereferenced. The exchange empties `taken`,
    // so a read is handed back once.
    return [](Harness& h) { h.receipt->keep(*std::exchange(h.taken, std::nullopt)); };
}
// The engine's stop: a shutdown request in `mode`, then finalization.
Step stop(EndpointShutdownMode mode) {
    return [mode](Harness& h) {
        // The order matters: shutdown is requested first, then finalization consumes the driver,
        // and the empty pointer is dropped last. Without a running driver there is nothing to
        // stop.
        ASSERT_TRUE(h.running);
        ASSERT_TRUE(h.running->request_shutdown(mode));
        auto outcome = std::move(*h.running).join_and_finalize();
        EXPECT_TRUE(outcome.result);
        h.running.reset();
    };
}

// The receipt's own prefix followed by the reason for the mismatch; "fault: " comes from
// `describe`.
const std::string fault_text =
    "fault: Python BusSubscription received an invalid signal envelope: "
    "signal payload does not match its declared SignalSpec";

// `reads` lists the complete log of a case, including a failed start, in the order in which the
// steps produced it.
struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> reads;
};

TEST(SignalReceiptTransitions, EachStateGivesItsReads) {
    // A few rules run through the table. A fault repeats on later polls until a close or stop
    // turns it into closed. A graceful stop still delivers what was queued, while an abort or a
    // close drops it. A kept item comes before newer ones and even after the stream has reported
    // its end: with t1 taken and the producer gone, the polls give closed, then t1 once it is
    // kept, then closed again. Keeping an empty read, or an item after closing, has no effect.
    const std::vector<Case> cases = {
        {"not started", {poll(2)}, {"empty", "empty"}},
        {"open", {start(), poll(), send(1), send(2), poll(3)}, {"empty", "item 1 t1", "item 2 t2", "empty"}},
        {"producer gone with three queued",
         {start(), send(1), send(2), send(3), producer_gone(), poll(5)},
         {"item 1 t1", "item 2 t2", "item 3 t3", "closed", "closed"}},
        {"invalid envelope",
         {start(), send(1), send_invalid(), send(2), poll(3), close(), poll()},
         {"item 1 t1", fault_text, fault_text, "closed"}},
        {"closed twice before start, started later", {close(), close(), start(), send(1), poll()}, {"closed"}},
        {"closed while open", {start(), send(1), close(), close(), poll()}, {"closed"}},
        {"second activation",
         {start(), start_again(), send(1), poll()},
         {"start failed: Python BusSubscription receipt was activated more than once", "item 1 t1"}},
        {"graceful stop with two queued",
         {start(), send(1), send(2), stop(EndpointShutdownMode::Graceful), producer_gone(), poll(3)},
         {"item 1 t1", "item 2 t2", "closed"}},
        {"graceful stop of a fault", {start(), send_invalid(), poll(), stop(EndpointShutdownMode::Graceful), poll()},
         {fault_text, "closed"}},
        {"abort", {start(), send(1), send(2), stop(EndpointShutdownMode::Abort), poll()}, {"closed"}},
        {"an item kept comes first", {start(), send(1), send(2), take(), keep(), poll(3)},
         {"item 1 t1", "item 2 t2", "empty"}},
        {"an item kept before the end", {start(), send(1), producer_gone(), take(), poll(), keep(), poll(2)},
         {"closed", "item 1 t1", "closed"}},
        {"an empty read is not kept", {start(), take(), send(1), keep(), poll(2)}, {"item 1 t1", "empty"}},
        {"closing drops an item kept", {start(), send(1), take(), keep(), close(), poll()}, {"closed"}},
        {"an item kept after closing is dropped", {start(), send(1), take(), close(), keep(), poll()}, {"closed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new receipt, factory and edge per case, because a receipt can be activated once and
        // closing it is final.
        Harness h;
        for (const Step& step : c.steps) step(h);
        // Compares length as well as order, so an additional read or an unexpected start failure
        // also fails the case.
        EXPECT_THAT(h.log, ElementsAreArray(c.reads));
    }
}

TEST(SignalReceiptTransitions, ObservationsCountWhatPythonTookAndCancelledPreparationCloses) {
    Harness h;
    start()(h);
    send(1)(h);
    send(2)(h);
    poll()(h);
    // Two envelopes were sent and one was polled: the count is 1, so an envelope still waiting in
    // the ring is not counted as received.
    EXPECT_EQ(h.receipt->received_count(), 1U);
    const auto observed = h.running->observations();
    EXPECT_EQ(observed.frames_received_total, 1U);
    EXPECT_EQ(observed.frames_delivered_total, 1U);
    // The sum of these unsigned counters is zero when none of them has moved, which checks the
    // three at once.
    EXPECT_EQ(observed.frames_dropped_total + observed.discontinuities_total + observed.failures_total, 0U);

    // This receipt is prepared but not started. Cancelling has to close it, otherwise polls would
    // go on answering "empty", as they do for a receipt that has not been started.
    Harness cancelled;
    std::vector<endpoint::EndpointPortInput> inputs;
    inputs.push_back(port_input(std::move(*cancelled.receiver), std::to_string(subscription_id)));
    auto prepared = cancelled.factory.prepare(std::move(inputs));
    ASSERT_TRUE(prepared);
    EXPECT_TRUE(std::move(**prepared).cancel_preparation());
    EXPECT_EQ(describe(cancelled.receipt->poll()), "closed");
}

TEST(SignalReceiptTransitions, APoisonedStateIsAFaultReadAndRefusesTheStart) {
    Harness h;
    // Polling must report the unusable state as an ordinary fault read. Preparation still succeeds
    // afterwards, so the refusal comes from the start, with the same text.
    h.receipt->poison_for_testing();
    poll()(h);
    start()(h);
    EXPECT_THAT(h.log, ElementsAreArray({"fault: Python BusSubscription receipt state is unavailable",
                                         "start failed: Python BusSubscription receipt state is unavailable"}));
}

TEST(SubscriptionEndpoint, PreparationAndConfigurationFailuresHaveFixedTexts) {
    const std::string id_text = std::to_string(subscription_id);
    const auto signal_input = [&](std::string id) {
        // Keeps the receiving half and lets the sender go at once, which is enough because
        // preparation is rejected before any envelope is read.
        return port_input(make_edge(2).second, std::move(id));
    };
    const auto audio_input = [&] {
        auto [tx, rx] = runtime::plan::make_plan_edge({graph::EdgeId(1), graph::NodeId(2), "signal"}, 2);
        return port_input(runtime::plan::EndpointAudioReceiver(std::move(rx)), id_text);
    };
    struct PrepareCase {
        const char* name;
        // A function and not a ready vector, so the edges are made when the case runs and can be
        // moved straight into `prepare`.
        std::function<std::vector<endpoint::EndpointPortInput>()> inputs;
        std::string failure;
    };
    // Apart from the empty list, each row breaks one rule and meets the others: the two inputs
    // both carry the right id, and so does the audio edge. The message therefore identifies the
    // check that refused it.
    const std::vector<PrepareCase> cases = {
        {"no input", [] { return std::vector<endpoint::EndpointPortInput>(); },
         "one Python BusSubscription requires exactly one signal input"},
        {"two inputs",
         [&] {
             std::vector<endpoint::EndpointPortInput> two;
             two.push_back(signal_input(id_text));
             two.push_back(signal_input(id_text));
             return two;
         },
         "one Python BusSubscription requires exactly one signal input"},
        {"another subscription's configuration",
         [&] {
             std::vector<endpoint::EndpointPortInput> one;
             one.push_back(signal_input("13"));
             return one;
         },
         "Python BusSubscription configuration does not match its receipt"},
        {"audio edge",
         [&] {
             std::vector<endpoint::EndpointPortInput> one;
             one.push_back(audio_input());
             return one;
         },
         "Python BusSubscription accepts typed signal inputs only"},
    };
    for (const PrepareCase& c : cases) {
        SCOPED_TRACE(c.name);
        SubscriptionFactory factory(id_text, std::make_shared<SignalReceipt>());
        auto prepared = factory.prepare(c.inputs());
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().message(), c.failure);
        // A mistake in the wiring is reported as a preparation failure, with no retry advice and
        // no external details attached.
        EXPECT_EQ(prepared.error().stage(), endpoint::EndpointFailureStage::Prepare);
        EXPECT_FALSE(prepared.error().retry_disposition());
        EXPECT_FALSE(prepared.error().external_details());
    }

    const auto descriptor = graph::NodeDescriptor::create(
        graph::NodeTypeId(subscription_node_type_id(subscription_id)), "Python BusSubscription", {}, {},
        graph::ExecutionPartition::External, graph::ExecutionSafety::ExternalService, true);
    ASSERT_TRUE(descriptor);
    // The definition checks the same key as the factory, but on the node configuration alone,
    // without an edge or a receipt.
    const SubscriptionDefinition definition(*descriptor, id_text);
    EXPECT_TRUE(definition.validate_config(graph::NodeConfig().with("subscription_id", id_text)));
    // A missing key and a wrong value give different errors, and both name the key.
    const auto missing = definition.validate_config(graph::NodeConfig());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "missing required config key: subscription_id");
    const auto other = definition.validate_config(graph::NodeConfig().with("subscription_id", "13"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().to_string(),
              "invalid config 'subscription_id': does not match the registered BusSubscription");
    // The node type and operator ids differ by the "node" segment, and the subscription number
    // comes last in both.
    EXPECT_EQ(subscription_node_type_id(7), "io.tindervox.python.bus-subscription.node.v1.7");
    EXPECT_EQ(subscription_operator_id(7), "io.tindervox.python.bus-subscription.v1.7");
}

}  // namespace
}  // namespace tindervox::python::signals::receipt_testing
