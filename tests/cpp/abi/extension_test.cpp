// Native registrations: the build and who owns the user data when it fails, the output-record check,
// and the source, operator and endpoint adapters with their once-only calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include "engine/abi/extension/foreign_nodes.h"
#include "engine/abi/extension/registration.h"
#include "engine/model/contract/operator/async_operator.h"
#include "engine/model/timing/monotonic_clock.h"
#include "engine/runtime/plan/plan_edge.h"
#include "engine/util/named_thread.h"
#include "engine/util/spsc_ring.h"
#include "tests/cpp/abi/extension_support.h"

namespace tindervox::abi::extension::testing {
namespace {

using ::testing::ElementsAre;
namespace src = session::extensions::source;

// Tests script an extension, wrap it in a description, build a registration and drive the factory
// of its kind from create and prepare to next, process or a running endpoint. They check both
// sides of the boundary: the result the engine returns and the call log the script keeps. The
// callbacks reach the script through a raw pointer, so it is declared before the registration and
// outlives it. Endpoint tests also push into a signal ring and poll with a deadline, because a
// worker thread does the consuming. Error messages are compared as exact text, so rewording one in
// the engine breaks a test here.
constexpr std::string_view invalid_record = "foreign callback returned an invalid bounded output record";

// Throws when the build is refused, because the ASSERT macros only work in functions that return
// void; gtest reports the exception as a failure of the calling test.
ExecutableExtensionRegistration built(const Description& d) {
    auto registration = d.build();
    if (!registration) throw std::logic_error(std::string(to_string(registration.error())));
    return std::move(*registration);
}

// The stream id is keyed by output name, and "out" has to match the port that describe creates, or
// next fails for want of an identity. The numbers 7, 3 and 11 differ so that a mix-up of session,
// source and stream shows in the lineage checks.
src::SourcePrepareContext source_context(const ExecutableExtensionRegistration& r) {
    return src::SourcePrepareContext::from_manifest(r.source_factory->manifest(),
                                                    src::SourceSessionContext{7, 3, {{"out", 11}}});
}

// Can be used once per registration, since a second preparation is refused. A failed preparation
// is recorded as a test failure, but the driver is still returned and the test goes on.
std::unique_ptr<src::SourceDriver> prepared_source(const ExecutableExtensionRegistration& r) {
    auto driver = r.source_factory->create({}).value();
    EXPECT_TRUE(driver->prepare(source_context(r)));
    return driver;
}

// The message of a failed next, "<end>" for the end of the stream, or the payload text.
std::string outcome(const util::Result<src::SourceNext, std::string>& next) {
    if (!next) return next.error();
    const auto* emission = std::get_if<src::SourceEmission>(&*next);
    // A successful result that holds anything but an emission counts as the end of the stream.
    if (emission == nullptr) return "<end>";
    // Reads the payload as bytes without checking its kind, so this helper fits only emissions
    // that carry bytes.
    const auto& bytes = *emission->envelope.payload.as_bytes();
    return std::string(bytes.begin(), bytes.end());
}

// The engine hands the callback a record with header, buffer and capacity already filled in, and
// those must come back unchanged. Flag 1 ends the stream and is valid only with length 0, flag 2
// still delivers its payload, and flag 4 is refused.
TEST(ExtensionOutputRecord, EachMalformedRecordIsRefusedAndEndOfStreamNeedsZeroBytes) {
    struct Case {
        std::string name;
        std::function<void(TdvExtensionOutput&)> write;
        // Compared with the text from outcome, so one field covers payloads, the end of the stream
        // and errors.
        std::string expected;
    };
    // The lambdas edit the record the engine passed in, so a refused case differs from a valid
    // record only in what its lambda touches. Moving the buffer by one byte changes the pointer in
    // the record and not the memory behind it.
    const std::vector<Case> cases{
        {"end of stream", [](auto& o) { o.flags = 1; }, "<end>"},
        {"end of stream with bytes", [](auto& o) { o.flags = 1, o.length = 5; }, "end-of-stream output must have zero bytes"},
        {"terminal", [](auto& o) { std::memcpy(o.buffer, "xy", 2), o.length = 2, o.flags = 2; }, "xy"},
        {"flags 4", [](auto& o) { o.flags = 4; }, std::string(invalid_record)},
        {"length above capacity", [](auto& o) { o.length = o.capacity + 1; }, std::string(invalid_record)},
        {"moved buffer", [](auto& o) { o.buffer += 1; }, std::string(invalid_record)},
        {"changed capacity", [](auto& o) { o.capacity -= 1; }, std::string(invalid_record)},
        {"minor 3", [](auto& o) { o.header.abi_minor = 3; }, std::string(invalid_record)},
        {"major 2", [](auto& o) { o.header.abi_major = 2; }, std::string(invalid_record)},
        {"short record", [](auto& o) { o.header.struct_size = 48; }, std::string(invalid_record)},
    };
    for (const auto& c : cases) {
        // A new script and registration for each case, because a registration can be prepared only
        // once.
        Script script;
        script.write = c.write;
        auto registration = built(describe(TDV_EXTENSION_KIND_SOURCE, script));
        auto driver = prepared_source(registration);
        EXPECT_EQ(outcome(driver->next({})), c.expected) << c.name;
    }
}

// Traces five calls: the first emits number 1, the second is refused, the third emits 2, the
// fourth ends the stream and the fifth emits 3. A refused record or an end of stream therefore
// uses up no number, and an end does not stop a later next from emitting.
TEST(ExtensionSource, SequenceNumbersCountOnlyEmittedOutputs) {
    Script script;
    int call = 0;
    // ok, rejected, ok, end of stream, ok
    script.write = [&](TdvExtensionOutput& o) {
        // The post-increment makes the case labels count calls from zero, so case 1 is the second
        // call and case 3 the fourth.
        switch (call++) {
            case 1: o.flags = 4; break;
            case 3: o.flags = 1; break;
            default: o.buffer[0] = 'a', o.length = 1;
        }
    };
    auto registration = built(describe(TDV_EXTENSION_KIND_SOURCE, script));
    auto driver = prepared_source(registration);
    std::vector<std::uint64_t> sequences;
    for (int i = 0; i < 5; ++i) {
        auto next = driver->next({});
        // The refused second call lands here; the end of stream passes this check and is filtered
        // out by the variant test below.
        if (!next) continue;
        if (const auto* emission = std::get_if<src::SourceEmission>(&*next)) {
            const auto& lineage = *emission->envelope.lineage;
            EXPECT_EQ(emission->output, "out");
            // Session 7, source 3 and stream 11 come from source_context, while the clock id and
            // source generation are not part of that context.
            EXPECT_EQ(lineage.session_id(), 7U);
            EXPECT_EQ(lineage.source_id(), 3U);
            EXPECT_EQ(lineage.stream_id(), 11U);
            EXPECT_EQ(lineage.clock_id(), 1U);
            EXPECT_EQ(lineage.source_generation(), 1U);
            EXPECT_EQ(emission->envelope.signal.signal_class, graph::SignalClass::custom("org.test.item"));
            sequences.push_back(lineage.sequence_number());
        }
    }
    EXPECT_THAT(sequences, ElementsAre(1U, 2U, 3U));
}

// Covers both ends of the timing rules: a source timestamp of 0 is reported as absent, and a start
// plus duration beyond 64 bits fails the call instead of wrapping.
TEST(ExtensionSource, TimestampsAreStampedAndARangeOverflowIsRefused) {
    Script script;
    std::uint64_t source_timestamp = 0;
    // Captures the timestamp by reference, so assigning the variable between two calls changes
    // what the second one reports.
    script.write = [&](TdvExtensionOutput& o) {
        o.source_timestamp_ns = source_timestamp;
        o.duration_ns = 10;
    };
    auto registration = built(describe(TDV_EXTENSION_KIND_SOURCE, script));
    auto driver = prepared_source(registration);

    // Taken from the engine's own monotonic clock just before the call, so the session timestamp
    // has to lie between this value and a reading made afterwards.
    const std::uint64_t before = timing::monotonic_timestamp_ns();
    auto stamped = driver->next({});
    ASSERT_TRUE(stamped) << stamped.error();
    const auto& timing = std::get<src::SourceEmission>(*stamped).envelope.timing;
    EXPECT_GE(timing.session_timestamp_ns(), before);
    EXPECT_LE(timing.session_timestamp_ns(), timing::monotonic_timestamp_ns());
    EXPECT_EQ(timing.source_timestamp_ns(), std::nullopt);
    EXPECT_EQ(timing.duration_ns(), 10U);

    // With the duration of 10 the range would end at the maximum plus 6, which would wrap round to
    // 5.
    source_timestamp = std::numeric_limits<std::uint64_t>::max() - 4;
    EXPECT_EQ(outcome(driver->next({})), "signal timing range overflows u64 nanoseconds");
}

// An incomplete context does not fail prepare; the error appears at the first next. The second
// half replaces the source's next function to record the cancellation flag it is given.
TEST(ExtensionSource, MissingContextOrIdentityFailsAndCancellationReachesTheFlag) {
    Script script;
    auto registration = built(describe(TDV_EXTENSION_KIND_SOURCE, script));
    auto bare = registration.source_factory->create({}).value();
    // An empty session context is accepted here, and only the emission that needs its ids is
    // refused.
    ASSERT_TRUE(bare->prepare(src::SourcePrepareContext::from_manifest(registration.source_factory->manifest(), {})));
    EXPECT_EQ(outcome(bare->next({})), "foreign source missing Session prepare context");

    Script other;
    auto with_flags = describe(TDV_EXTENSION_KIND_SOURCE, other);
    // A lambda without captures converts to the plain function pointer the callback table needs,
    // so the script is reached through the instance pointer, which create set to the user data. It
    // bypasses Script::enter, so the log shows "running" or "cancelled" where "next" would stand.
    auto next_with_flag = [](void* i, std::uint8_t cancelled, TdvExtensionOutput* o) -> TdvExtensionResult {
        static_cast<Script*>(i)->log.push_back(cancelled ? "cancelled" : "running");
        o->length = 1;
        return 0;
    };
    with_flags.callbacks.source_next = next_with_flag;
    auto r = built(with_flags);
    auto driver = r.source_factory->create({}).value();
    ASSERT_TRUE(driver->prepare(src::SourcePrepareContext::from_manifest(
        r.source_factory->manifest(), src::SourceSessionContext{1, 1, {{"elsewhere", 1}}})));
    src::SourceCancellation cancellation;
    // The context names only "elsewhere", so the output "out" has no stream id. The lookup fails
    // after the callback has run, which is why the log below still holds "running" for this call.
    EXPECT_EQ(outcome(driver->next(cancellation)), "foreign source output identity is missing");
    // A finish request and a cancel both reach the extension as a nonzero flag, so its next
    // function cannot tell them apart.
    cancellation.request_finish();
    (void)driver->next(cancellation);
    cancellation.cancel();
    (void)driver->next(cancellation);
    EXPECT_THAT(other.calls(), ElementsAre("open", "create", "prepare", "running", "cancelled", "cancelled"));
}

// The exception is caught at the boundary and becomes the error of that one call. The script
// clears throw_in before it throws, so the second next runs normally and shows that the
// registration is still usable.
TEST(ExtensionCalls, AThrowingCallbackFailsThatCallAndTheNextCallWorks) {
    Script script;
    auto registration = built(describe(TDV_EXTENSION_KIND_SOURCE, script));
    auto driver = prepared_source(registration);
    script.throw_in = "next";
    EXPECT_EQ(outcome(driver->next({})), "foreign extension callback unwound");
    EXPECT_EQ(outcome(driver->next({})), "abc");
}

// Closing runs stop and then finish, and a second close succeeds without calling either again.
// Destroy and release wait until the driver and the registration have gone out of scope, hence the
// inner block and the two checks of the log.
TEST(ExtensionCalls, EveryFunctionRunsOnceAndInOrderOverTheRegistrationsLife) {
    Script script;
    {
        auto registration = built(describe(TDV_EXTENSION_KIND_SOURCE, script));
        auto driver = prepared_source(registration);
        EXPECT_TRUE(driver->next({}));
        EXPECT_TRUE(driver->close());
        EXPECT_TRUE(driver->close());
        EXPECT_THAT(script.calls(), ElementsAre("open", "create", "prepare", "next", "stop", "finish"));
    }
    EXPECT_THAT(script.calls(),
                ElementsAre("open", "create", "prepare", "next", "stop", "finish", "destroy", "release"));
}

// Builds the same envelope on every call, so a test can hand one over and compare the result with
// another. Most of the times and ids differ from one another, so a swapped field fails a
// comparison.
graph::SignalEnvelope input_envelope(bool with_lineage = true) {
    graph::SignalEnvelope envelope{
        graph::SignalSpec{graph::SignalClass::custom("org.test.item"), std::nullopt, graph::SchemaRef("item.v1")},
        graph::SignalPayload::text("hello"),
        std::nullopt,
        graph::SignalTiming::try_new({.source_timestamp_ns = 1000,
                                      .session_timestamp_ns = 2000,
                                      .observed_timestamp_ns = 1500,
                                      .duration_ns = 20})
            .value(),
        std::nullopt};
    // Operators refuse input without lineage, and passing false produces that case.
    if (with_lineage) {
        envelope.lineage = graph::SignalLineage::try_new({.session_id = 4,
                                                          .stream_id = 5,
                                                          .source_id = 6,
                                                          .clock_id = 1,
                                                          .sequence_number = 42,
                                                          .source_generation = 1})
                               .value();
    }
    return envelope;
}

// Expects a native operator to finish its work inside the process call, so the result is taken at
// once without an executor to drive it.
graph::operators::OperatorEmissions run(graph::operators::AsyncCall<graph::operators::OperatorEmissions> call) {
    EXPECT_TRUE(call.is_ready());
    return std::move(call).take_ready();
}

// The scripted callback sets only bytes and length, so the source time, observed time and duration
// on the output can only have come from the input. The derivation combines the registration's id,
// revision 2 and generation 5 from describe with the lineage and timing of the input.
TEST(ExtensionOperator, TheOutputKeepsTheInputsLineageAndTimesAndRecordsItsDerivation) {
    Script script;
    auto registration = built(describe(TDV_EXTENSION_KIND_OPERATOR, script));
    auto node = registration.operator_factory->create({}).value();
    // An equal envelope kept for comparison, as process is given one of its own.
    const graph::SignalEnvelope input = input_envelope();
    auto emitted = run(node->process(input_envelope()));
    ASSERT_TRUE(emitted) << emitted.error().to_string();
    ASSERT_EQ(emitted->size(), 1U);
    const auto& out = emitted->front();
    EXPECT_EQ(out.lineage, input.lineage);
    EXPECT_EQ(out.timing.source_timestamp_ns(), 1000U);
    EXPECT_EQ(out.timing.observed_timestamp_ns(), 1500U);
    EXPECT_EQ(out.timing.duration_ns(), 20U);
    // Only checked for being set; it is not compared with the input's 2000.
    EXPECT_GT(out.timing.session_timestamp_ns(), 0U);
    ASSERT_TRUE(out.derivation);
    EXPECT_EQ(out.derivation->operator_id(), operator_id);
    EXPECT_EQ(out.derivation->operator_revision(), 2U);
    EXPECT_EQ(out.derivation->operator_generation(), 5U);
    EXPECT_EQ(out.derivation->connector_id(), std::nullopt);
    EXPECT_EQ(out.derivation->upstream_lineage(), *input.lineage);
    EXPECT_EQ(out.derivation->upstream_timing(), input.timing);
    EXPECT_EQ(*out.payload.as_bytes(), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

// The lineage check comes before the callback, so the script logs no process call for the first
// input. The flag that ends a source's stream is an error for an operator, which owes one output
// per call.
TEST(ExtensionOperator, RefusalsComeInOrderAndEndOfStreamIsNotAnOutput) {
    Script script;
    auto d = describe(TDV_EXTENSION_KIND_OPERATOR, script);
    auto registration = built(d);
    auto node = registration.operator_factory->create({}).value();
    auto lacking = run(node->process(input_envelope(false)));
    ASSERT_FALSE(lacking);
    EXPECT_EQ(lacking.error().to_string(), "node process failed: foreign operator input lacks lineage");
    EXPECT_EQ(script.count("process"), 0U);

    script.write = [](TdvExtensionOutput& o) { o.flags = 1; };
    auto ended = run(node->process(input_envelope()));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().to_string(), "node process failed: operator returned end-of-stream instead of one output");
}

// Both nodes are created without error, since create on the factory does not call the extension's
// create again. The once-only rule belongs to the registration and not to the node, so the second
// prepare is refused before it reaches the extension.
TEST(ExtensionOperator, ASecondNodeOfOneRegistrationFailsItsPreparation) {
    Script script;
    auto registration = built(describe(TDV_EXTENSION_KIND_OPERATOR, script));
    const auto& manifest = registration.operator_factory->manifest();
    // Makes a new context for each node, with every input and output port of the manifest, so the
    // second prepare can fail only because it is the second.
    auto context = [&] {
        std::vector<graph::PortPrepareContext> ports;
        for (const auto& p : manifest.descriptor().inputs()) {
            ports.push_back(graph::PortPrepareContext::create(p.name(), std::nullopt, false, p.signal(), p.media(),
                                                              manifest.input_route(), 8)
                                .value());
        }
        for (const auto& p : manifest.descriptor().outputs()) {
            ports.push_back(graph::PortPrepareContext::create(p.name(), std::nullopt, true, p.signal(), p.media(),
                                                              manifest.output_route(), 8)
                                .value());
        }
        return graph::operators::AsyncOperatorPrepareContext::create(graph::ExecutionPartition::AsyncWorker,
                                                                     std::move(ports))
            .value();
    };
    auto first = registration.operator_factory->create({}).value();
    auto second = registration.operator_factory->create({}).value();
    EXPECT_TRUE(first->prepare(context()).take_ready());
    auto again = second->prepare(context()).take_ready();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "node prepare failed: foreign extension prepare invoked more than once");
    EXPECT_EQ(script.count("prepare"), 1U);
}

// An endpoint input fed by a typed signal ring the test pushes into.
struct SignalFeed {
    // Stays with the test when the input is moved into the endpoint, so items can still be pushed
    // afterwards.
    util::SpscProducer<graph::SharedSignalEnvelope> producer;
    endpoint::EndpointPortInput input;
    // The route's counters, as the endpoint's reading and dropping move them.
    std::shared_ptr<graph::SignalEdgeStats> stats;
};

// The ring has 8 slots and no test pushes more than 4 items, so a push cannot fail for lack of
// space. The counters are shared with the receiver, which lets a test read them after the endpoint
// has taken the input.
SignalFeed signal_feed() {
    auto [producer, consumer] = util::make_spsc_ring<graph::SharedSignalEnvelope>(8);
    auto stats = std::make_shared<graph::SignalEdgeStats>(8, 1024);
    return SignalFeed{std::move(producer),
                      endpoint::EndpointPortInput{.route_settings = {},
                                                  .context = {},
                                                  .receiver = endpoint::EndpointSignalReceiver(std::move(consumer), stats),
                                                  .media = graph::MediaCaps::any(),
                                                  .port_name = "in",
                                                  .signal = {}},
                      stats};
}

// Takes pointers because a braced list of inputs could only be copied from, not moved. The inputs
// pointed to are left moved-from, so a feed is good for one preparation; its producer and counters
// stay usable.
std::vector<endpoint::EndpointPortInput> inputs(std::vector<endpoint::EndpointPortInput*> from) {
    std::vector<endpoint::EndpointPortInput> out;
    for (auto* input : from) out.push_back(std::move(*input));
    return out;
}

// Two refusals at different points: a wrong number of inputs is found before the extension is
// called, while an audio receiver is refused only after its prepare has run.
TEST(ExtensionEndpoint, PreparationNeedsExactlyOneSignalInput) {
    Script two;
    auto r2 = built(describe(TDV_EXTENSION_KIND_ENDPOINT, two));
    SignalFeed a = signal_feed();
    SignalFeed b = signal_feed();
    auto refused = r2.endpoint_factory->prepare(inputs({&a.input, &b.input}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().stage(), endpoint::EndpointFailureStage::Prepare);
    EXPECT_EQ(refused.error().message(), "C endpoint v1 requires exactly one typed signal input");
    EXPECT_EQ(two.count("prepare"), 0U);

    Script audio;
    auto ra = built(describe(TDV_EXTENSION_KIND_ENDPOINT, audio));
    auto [sender, receiver] = runtime::plan::make_plan_edge({graph::EdgeId(0), graph::NodeId(1), "in"}, 4);
    SignalFeed shell = signal_feed();
    // Swaps a real audio receiver into an otherwise ordinary input, so the receiver's kind is the
    // only thing wrong with it.
    shell.input.receiver = runtime::plan::EndpointAudioReceiver(std::move(receiver));
    auto rejected = ra.endpoint_factory->prepare(inputs({&shell.input}));
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().stage(), endpoint::EndpointFailureStage::Prepare);
    EXPECT_EQ(rejected.error().message(), "C endpoint v1 rejects realtime audio receivers");
    // One call here against zero above: an extension can see its prepare succeed and the endpoint
    // still be refused.
    EXPECT_EQ(audio.count("prepare"), 1U);
    EXPECT_FALSE(rejected.error().retry_disposition());
    EXPECT_FALSE(rejected.error().external_details());
}

// Polls every millisecond and gives up after 20 seconds, so a condition that does not come true
// fails the caller's ASSERT instead of hanging the run. The steady clock keeps the limit
// unaffected by changes to the system time.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The failed call's item and the three still queued are lost: the queued ones are dropped, counted
// on the route and by the endpoint, never received.
TEST(ExtensionEndpoint, AFailingConsumeEndsTheWorkerAndFinishIsNotCalled) {
    Script script;
    // Status 3 and detail 9 are packed into one result and must appear unpacked in the error
    // message.
    script.consume_result = TDV_EXTENSION_RESULT(3, 9);
    auto registration = built(describe(TDV_EXTENSION_KIND_ENDPOINT, script));
    SignalFeed feed = signal_feed();
    auto prepared = registration.endpoint_factory->prepare(inputs({&feed.input})).value();
    endpoint::EndpointStartGate gate;
    auto running = std::move(*prepared).start(gate).value();
    // The gate is still closed, so all four items are queued before the worker may take the first.
    // That makes the counts exact: one received and three dropped.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(feed.producer.try_push(std::make_shared<const graph::SignalEnvelope>(input_envelope())));
    }
    gate.open();
    // Waits for the failure itself, so that the join meets a worker already ended by the failed
    // consume and not by a stop.
    ASSERT_TRUE(eventually([&] { return running->observations().failures_total == 1; }));
    auto outcome = std::move(*running).join_and_finalize();
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().stage(), endpoint::EndpointFailureStage::JoinFinalize);
    EXPECT_EQ(outcome.result.error().message(), "foreign callback failed with status 3 detail 9");
    // One item received, none delivered, three dropped and one failure, in agreement with the
    // route's own counters below.
    EXPECT_EQ(outcome.observations, (endpoint::EndpointDriverObservations{1, 0, 3, 0, 1}));
    EXPECT_EQ(feed.stats->received_total.load(), 1U);
    EXPECT_EQ(feed.stats->dropped_total.load(), 3U);
    EXPECT_EQ(script.count("consume"), 1U);
    EXPECT_EQ(script.count("finish"), 0U);
}

// A stop request followed by an abort gives one stop call, and joining after a clean run ends with
// finish.
TEST(ExtensionEndpoint, StopRunsOnceAndAJoinAfterSuccessFinishes) {
    Script script;
    auto registration = built(describe(TDV_EXTENSION_KIND_ENDPOINT, script));
    SignalFeed feed = signal_feed();
    auto prepared = registration.endpoint_factory->prepare(inputs({&feed.input})).value();
    endpoint::EndpointStartGate gate;
    gate.open();
    auto running = std::move(*prepared).start(gate).value();
    ASSERT_TRUE(feed.producer.try_push(std::make_shared<const graph::SignalEnvelope>(input_envelope())));
    // Without this wait the stop could overtake the item, and the counts below would depend on
    // timing.
    ASSERT_TRUE(eventually([&] { return running->observations().frames_delivered_total == 1; }));
    EXPECT_TRUE(running->request_stop());
    EXPECT_TRUE(running->request_shutdown(endpoint::EndpointShutdownMode::Abort));
    auto outcome = std::move(*running).join_and_finalize();
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.observations, (endpoint::EndpointDriverObservations{1, 1, 0, 0, 0}));
    // The registration is still alive here, so destroy and release must not be in the log yet.
    EXPECT_THAT(script.calls(), ElementsAre("open", "create", "prepare", "consume", "stop", "finish"));
}

// A registration of no engine (a library's, on a Python session): a stop whose drain finds the
// endpoint inside a call that does not return gives up on it once the drain deadline has passed,
// counts the two items still queued as dropped and fails; the call goes on on the worker, which
// calls stop and finish once it has returned, and destroy and release follow once the worker, the
// call's last holder, lets go. No two calls ever overlap.
TEST(ExtensionEndpoint, AStopGivesUpOnACallThatDoesNotReturnAndTheWorkerEndsIt) {
    Script script;
    // The two flags form a handshake: in_call tells the test that the worker is inside consume,
    // and let_go tells the worker to return.
    std::atomic<bool> in_call{false};
    std::atomic<bool> let_go{false};
    script.during = [&](std::string_view name) {
        if (name != "consume") return;
        in_call.store(true);
        // The call has its own 10 second limit, so it ends even if let_go is not set. The limit
        // must stay longer than the engine's drain deadline, or consume would return before the
        // stop gives up on it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!let_go.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    // Held in an optional so that the test can destroy the registration while the call is still
    // running.
    std::optional<ExecutableExtensionRegistration> registration = built(describe(TDV_EXTENSION_KIND_ENDPOINT, script));
    SignalFeed feed = signal_feed();
    auto prepared = registration->endpoint_factory->prepare(inputs({&feed.input})).value();
    endpoint::EndpointStartGate gate;
    gate.open();
    auto running = std::move(*prepared).start(gate).value();
    // Three items: the first is held inside consume and the other two are the ones reported as
    // undelivered.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(feed.producer.try_push(std::make_shared<const graph::SignalEnvelope>(input_envelope())));
    }
    // The stop must find the worker inside the call; shutting down earlier would test an ordinary
    // drain.
    ASSERT_TRUE(eventually([&] { return in_call.load(); }));
    EXPECT_TRUE(running->request_shutdown(endpoint::EndpointShutdownMode::Graceful));
    auto outcome = std::move(*running).join_and_finalize();
    running.reset();
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().stage(), endpoint::EndpointFailureStage::JoinFinalize);
    EXPECT_EQ(outcome.result.error().message(),
              "C endpoint stop drain deadline passed inside endpoint_consume with 2 items undelivered");
    // The item inside the unfinished call counts as received, but neither as delivered nor as
    // failed.
    EXPECT_EQ(outcome.observations, (endpoint::EndpointDriverObservations{1, 0, 2, 0, 0}));
    // No stop is logged yet, because calling it now would overlap the consume that is still
    // running.
    EXPECT_THAT(script.calls(), ElementsAre("open", "create", "prepare", "consume"));

    // Drops the test's own holds before the call may return. Only the worker is then left to keep
    // the instance alive, so destroy and release have to come from its exit.
    prepared.reset();
    registration.reset();
    let_go.store(true);
    // Release is the last call of the sequence, so once it is logged the whole order can be
    // compared.
    ASSERT_TRUE(eventually([&] { return script.count("release") == 1; }));
    EXPECT_THAT(script.calls(),
                ElementsAre("open", "create", "prepare", "consume", "stop", "finish", "destroy", "release"));
    EXPECT_EQ(script.most_in_progress.load(), 1);
}

// Cancelling calls stop and then finish, and a failed stop does not skip finish. The caller gets
// the stop's error, reported under the cancel stage. This differs from a failed consume, after
// which finish is left out.
TEST(ExtensionEndpoint, CancellingAPreparationAfterAFailedStopStillFinishes) {
    Script script;
    script.stop_result = TDV_EXTENSION_RESULT(4, 1);
    auto registration = built(describe(TDV_EXTENSION_KIND_ENDPOINT, script));
    SignalFeed feed = signal_feed();
    auto prepared = registration.endpoint_factory->prepare(inputs({&feed.input})).value();
    auto cancelled = std::move(*prepared).cancel_preparation();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().stage(), endpoint::EndpointFailureStage::CancelPreparation);
    EXPECT_EQ(cancelled.error().message(), "foreign callback failed with status 4 detail 1");
    EXPECT_EQ(script.count("finish"), 1U);
}

TEST(ExtensionEndpoint, AWorkerThatCannotStartFailsTheStartWithoutCallingTheExtension) {
    Script script;
    auto registration = built(describe(TDV_EXTENSION_KIND_ENDPOINT, script));
    SignalFeed feed = signal_feed();
    auto prepared = registration.endpoint_factory->prepare(inputs({&feed.input})).value();
    // While this object lives, starting a thread with the endpoint worker's name fails with the
    // given text, which start must pass on unchanged. It is created after the preparation so that
    // only the start is affected.
    util::ScopedThreadSpawnFailure refuse(std::string(endpoint_worker_name), "Resource temporarily unavailable");
    auto started = std::move(*prepared).start(endpoint::EndpointStartGate{});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().stage(), endpoint::EndpointFailureStage::Start);
    EXPECT_EQ(started.error().message(), "Resource temporarily unavailable");
    // The failed start adds neither stop nor finish to the log.
    EXPECT_THAT(script.calls(), ElementsAre("open", "create", "prepare"));
}

// A refusal before open leaves the user data with the caller, so the script must have logged
// nothing, not even release. Passing ReleaseBeforeOpen::Yes reverses that: the same refusal then
// calls release and nothing else.
TEST(ExtensionBuild, RefusedDescriptionsAreInvalidArgumentsAndLeaveTheUserDataAlone) {
    struct Case {
        std::string name;
        std::uint32_t kind;
        std::function<void(Description&)> alter;
    };
    // Each case spoils one aspect of a description that is otherwise valid for its kind. The
    // payload cases are 0 and 1048577, one more than 1 MiB. Ids are passed with an explicit
    // length, so replacing an id means setting id_len too, such as 10 for "org.test.x".
    const std::vector<Case> cases{
        {"reserved signal id", TDV_EXTENSION_KIND_SOURCE,
         [](Description& d) { d.ports[0] = port(TDV_EXTENSION_PORT_OUTPUT, "out", "tdv.signal.x"); }},
        {"empty schema", TDV_EXTENSION_KIND_SOURCE,
         [](Description& d) { d.ports[0] = port(TDV_EXTENSION_PORT_OUTPUT, "out", "org.test.item", ""); }},
        {"payload 0", TDV_EXTENSION_KIND_SOURCE, [](Description& d) { d.callbacks.max_payload_bytes = 0; }},
        {"payload 1048577", TDV_EXTENSION_KIND_SOURCE,
         [](Description& d) { d.callbacks.max_payload_bytes = 1048577; }},
        {"operator with source_next", TDV_EXTENSION_KIND_OPERATOR,
         [](Description& d) { d.callbacks.source_next = scripted::next; }},
        {"no release", TDV_EXTENSION_KIND_ENDPOINT, [](Description& d) { d.callbacks.release = nullptr; }},
        {"blank id", TDV_EXTENSION_KIND_OPERATOR, [](Description& d) { d.descriptor.id = "  ", d.descriptor.id_len = 2; }},
        {"source id without a source category", TDV_EXTENSION_KIND_SOURCE,
         [](Description& d) { d.descriptor.id = "org.test.x", d.descriptor.id_len = 10; }},
    };
    for (const auto& c : cases) {
        Script script;
        Description d = describe(c.kind, script);
        c.alter(d);
        auto refused = d.build();
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), ErrorKind::InvalidArgument) << c.name;
        EXPECT_TRUE(script.calls().empty()) << c.name;
    }

    // A library's registration is handed back before open.
    Script library;
    Description d = describe(TDV_EXTENSION_KIND_SOURCE, library);
    d.callbacks.max_payload_bytes = 0;
    EXPECT_FALSE(d.build(ReleaseBeforeOpen::Yes));
    EXPECT_THAT(library.calls(), ElementsAre("release"));
}

// Once open has been called the registration owns the user data, so release runs exactly once even
// though these builds use the default ReleaseBeforeOpen::No. Destroy is absent from all three logs
// because none of them obtained an instance.
TEST(ExtensionBuild, FailuresFromOpenOnDestroyWhatExistsAndReleaseOnce) {
    Script opened;
    opened.open_result = TDV_EXTENSION_RESULT(7, 0);
    auto refused = describe(TDV_EXTENSION_KIND_SOURCE, opened).build();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ErrorKind::InvalidArgument);
    EXPECT_THAT(opened.calls(), ElementsAre("open", "release"));

    Script null_instance;
    // Create reports success but hands back a null instance, which the build treats as a failure
    // with nothing to destroy.
    null_instance.null_instance = true;
    EXPECT_FALSE(describe(TDV_EXTENSION_KIND_OPERATOR, null_instance).build());
    EXPECT_THAT(null_instance.calls(), ElementsAre("open", "create", "release"));

    Script throwing;
    // A throw from create is caught like one from next and ends the build the same way as a null
    // instance.
    throwing.throw_in = "create";
    EXPECT_FALSE(describe(TDV_EXTENSION_KIND_ENDPOINT, throwing).build());
    EXPECT_THAT(throwing.calls(), ElementsAre("open", "create", "release"));
}

// Partitions, display names, queue size and timeout are not set by describe, so the values checked
// here are the engine's own for each kind. Ids, schema and payload limit have to come through from
// the description.
TEST(ExtensionBuild, EachKindGetsTheEnginesDescription) {
    Script s1, s2, s3;
    auto source = built(describe(TDV_EXTENSION_KIND_SOURCE, s1));
    const auto& sm = source.source_factory->manifest();
    EXPECT_EQ(sm.source_type_id().text(), source_id);
    EXPECT_EQ(sm.partition(), graph::ExecutionPartition::BlockingWorker);
    EXPECT_EQ(sm.safety(), graph::ExecutionSafety::BlockingAllowed);

    auto op = built(describe(TDV_EXTENSION_KIND_OPERATOR, s2, 4096));
    const auto& om = op.operator_factory->manifest();
    EXPECT_EQ(om.descriptor().display_name(), "C extension operator");
    EXPECT_EQ(om.queue_capacity_signals(), 8U);
    EXPECT_EQ(om.process_timeout_ms(), 1000U);
    EXPECT_TRUE(om.continue_on_failure());
    EXPECT_FALSE(om.drain_queued());
    // The 4096 passed to describe as the payload limit becomes the limit of the operator's input
    // route.
    EXPECT_EQ(om.input_route().max_payload_bytes, 4096U);

    auto ep = built(describe(TDV_EXTENSION_KIND_ENDPOINT, s3));
    const auto descriptor = ep.endpoint_definition->descriptor();
    EXPECT_EQ(descriptor.display_name(), "C extension endpoint");
    EXPECT_EQ(descriptor.type_id().text(), endpoint_id);
    EXPECT_EQ(descriptor.partition(), graph::ExecutionPartition::External);
    EXPECT_EQ(descriptor.inputs().front().signal().schema, graph::SchemaRef("item.v1"));
}

}  // namespace
}  // namespace tindervox::abi::extension::testing
