// The typed-source runtime: preparation order and its failures, the worker thread's checks of each
// emission, counters, cancellation while the driver blocks, and join outcomes.
#include "engine/runtime/source/source_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/typed_source_fixtures.h"

namespace tindervox::session::extensions {
namespace {

using namespace testing;
using graph::LossPolicy;
using graph::SignalClass;

// Runs the typed-source runtime against scripted drivers, from registration to the join. A typical
// test registers a script, prepares it into a runtime with its receivers, starts the worker and
// joins it, then compares the join text, the runtime's counters and the factory's probe. The join
// has to come before the probe's plain fields are read, since the worker writes them. Failed setup
// in the helpers throws, while the outcome under test comes back as text, with an empty string for
// success, so that tables can compare it directly. The blocking tests use promises to know that
// the driver is inside `next` before they cancel.
constexpr auto kGenerous = std::chrono::seconds(10);

// Keeps the factory next to the registry, because the test reaches the probe through it.
struct Registered {
    std::shared_ptr<ScriptedFactory> factory;
    source::SourceRegistry registry;
};

Registered register_script(SourceScript script) {
    Registered r{std::make_shared<ScriptedFactory>(std::move(script)), {}};
    // A refused registration is a mistake in the test's own setup, so it throws instead of
    // returning something to check.
    if (!r.registry.register_factory(r.factory)) throw std::logic_error("scripted source refused");
    return r;
}

// Without a session argument the source is prepared outside a session, which switches off the
// identity checks on its emissions.
util::Result<PreparedSourceSession, source::SourceRuntimeError> prepare(
    const Registered& r, const std::vector<SourceOutputBranchSpec>& branches,
    std::optional<source::SourceSessionContext> session = std::nullopt, const source::SourceConfig& config = {}) {
    return prepare_session(r.registry, scripted_type_id, config, branches, std::move(session));
}

SourceRuntime start(PreparedSourceSession& prepared) {
    // Consumes the runtime inside `prepared` but leaves the receivers there, so a test can look at
    // the branches after the worker has finished.
    auto started = std::move(prepared.runtime).start();
    if (!started) throw std::logic_error(started.error().to_string());
    return std::move(*started);
}

std::string join_text(SourceRuntime& runtime) {
    // Blocks until the worker is done. An empty text means success; a second call on the same
    // runtime yields the text of an error.
    auto joined = runtime.join();
    return joined ? std::string() : joined.error().to_string();
}

// Reads the enqueue count, not the receive count: it tells how many envelopes reached the branch
// even though the test takes none out.
std::uint64_t received(const SourceOutputReceiver& r) { return r.receiver.stats()->enqueued_total.load(); }

TEST(TypedSourcePrepare, UnknownTypeFailsBeforeAnyFactoryCall) {
    const auto r = register_script({.outputs = {output_port("out")}});
    // Calls prepare_session directly, since the local helper fills in the id that was registered.
    const auto prepared =
        prepare_session(r.registry, "io.example.source.missing.v1", {}, std::vector{branch("out")}, std::nullopt);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().to_string(), "source type io.example.source.missing.v1 is not registered");
    // The lookup fails first, so not even the configuration is validated.
    EXPECT_EQ(r.factory->probe()->validate_calls.load(), 0);
    EXPECT_EQ(r.factory->probe()->create_calls.load(), 0);
}

TEST(TypedSourcePrepare, StopsAtTheFirstFailureAndReleasesTheDriver) {
    struct Case {
        std::string name;
        SourceScript script;
        std::vector<SourceOutputBranchSpec> branches;
        std::string error;
        // Counts calls, not successes: the row whose creation fails still expects 1 here.
        int created;
        int prepared;
        // Equals the number of drivers that really came into being. It is 0 when `create` itself
        // failed and 1 in the rows that fail after it.
        int destroyed;
    };
    // The rows move the failure along the preparation. A refused configuration stops before
    // `create`, a capacity of 65 against the maximum of 64 stops before the driver's prepare, and
    // the last row fails inside that prepare. The two rows without a usable route give the same
    // error, whether the branch names an undeclared output or there are no branches.
    const std::vector<Case> cases = {
        {"configuration refused",
         {.outputs = {output_port("out")}, .config_error = graph::ConfigError::invalid_value("rate", "too fast")},
         {branch("out")},
         "invalid source configuration: invalid config 'rate': too fast",
         0,
         0,
         0},
        {"driver not created",
         {.outputs = {output_port("out")}, .create_error = "no device"},
         {branch("out")},
         "source driver failure: no device",
         1,
         0,
         0},
        {"fan-out refused",
         {.outputs = {output_port("out")}},
         {branch("out", 65)},
         "typed edge build failed: typed edge branch capacity 65 exceeds maximum 64",
         1,
         0,
         1},
        {"routes name no declared output",
         {.outputs = {output_port("out")}},
         {branch("elsewhere")},
         "source runtime requires at least one routed output",
         1,
         0,
         1},
        {"no routes at all",
         {.outputs = {output_port("out")}},
         {},
         "source runtime requires at least one routed output",
         1,
         0,
         1},
        {"driver prepare fails",
         {.outputs = {output_port("out")}, .prepare_error = "not ready"},
         {branch("out")},
         "source driver failure: not ready",
         1,
         1,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = register_script(c.script);
        const auto prepared = prepare(r, c.branches);
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().to_string(), c.error);
        const auto& probe = *r.factory->probe();
        EXPECT_EQ(probe.validate_calls.load(), 1);
        EXPECT_EQ(probe.create_calls.load(), c.created);
        EXPECT_EQ(probe.prepare_calls.load(), c.prepared);
        // `prepared` is still in scope here, so the driver must have been released by the failing
        // call and not by the end of the test.
        EXPECT_EQ(probe.drivers_destroyed.load(), c.destroyed);
        EXPECT_EQ(probe.start_calls.load(), 0);
        // A driver that was never started is destroyed without a close, even if its prepare was
        // called.
        EXPECT_EQ(probe.close_calls.load(), 0);
    }
}

TEST(TypedSourcePrepare, ReceiversInOutputThenBranchOrder) {
    const auto r = register_script({.outputs = {output_port("a"), output_port("b"), output_port("c")}});
    // Output c is declared but has neither a route nor an entry here, and preparation still
    // succeeds.
    const auto context = session_context({{"a", 10}, {"b", 11}});
    // The order is mixed on purpose: b comes before a, and zzz is not declared at all. The branch
    // for zzz yields no receiver and no error, because other branches do have a declared output.
    auto prepared = prepare(r, {branch("b", 2), branch("a", 3), branch("zzz", 9), branch("b", 5)}, context);
    ASSERT_TRUE(prepared) << prepared.error().to_string();

    std::vector<std::pair<std::string, std::size_t>> got;
    for (const auto& receiver : prepared->receivers) got.emplace_back(receiver.output, receiver.receiver.capacity());
    // The capacities identify the branches. Outputs follow the manifest, a before b, and the two
    // branches of b keep the order in which they were passed, 2 before 5.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::size_t>>{{"a", 3}, {"b", 2}, {"b", 5}}));

    const auto& probe = *r.factory->probe();
    EXPECT_EQ(probe.prepare_calls.load(), 1);
    ASSERT_TRUE(probe.prepared_with);
    EXPECT_EQ(probe.prepared_with->source_type_id.text(), scripted_type_id);
    // The driver is told about the three declared outputs, including c, which no branch reads.
    EXPECT_EQ(probe.prepared_with->outputs.size(), 3u);
    EXPECT_EQ(probe.prepared_with->partition, graph::ExecutionPartition::BlockingWorker);
    EXPECT_EQ(probe.prepared_with->session, context);
}

TEST(TypedSourceRun, DriverThatEndsAtOnce) {
    const auto r = register_script({.outputs = {output_port("out")}});
    auto prepared = prepare(r, {branch("out")});
    ASSERT_TRUE(prepared);
    SourceRuntime runtime = start(*prepared);
    const auto counters = runtime.counters();

    // The join comes first: it makes the worker's writes to the probe's plain fields visible to
    // the checks below.
    EXPECT_EQ(join_text(runtime), "");
    const auto& probe = *r.factory->probe();
    EXPECT_TRUE(counters->ready);
    EXPECT_TRUE(counters->joined);
    EXPECT_EQ(probe.start_calls.load(), 1);
    EXPECT_EQ(probe.next_calls_before_start, std::optional<int>(0));
    // The script has no steps, so the first `next` returns the end and the worker does not ask
    // again.
    EXPECT_EQ(probe.next_calls.load(), 1);
    EXPECT_EQ(probe.close_calls.load(), 1);
    // `start` and `next` report the same thread name, which shows that the worker makes both calls
    // and not the caller of the runtime's start.
    EXPECT_EQ(probe.start_thread_name, std::optional<std::string>("tdv-typed-source"));
    EXPECT_EQ(probe.next_thread_name, std::optional<std::string>("tdv-typed-source"));
    // A source that ends by itself counts as neither a failure nor a cancellation, so these
    // counters stay at zero.
    for (const auto* counter : {&counters->emitted_total, &counters->dropped_total, &counters->failure_total,
                                &counters->cancellation_total, &counters->discontinuity_total,
                                &counters->recovery_total, &counters->policy_change_total}) {
        EXPECT_EQ(counter->load(), 0u);
    }
    // The worker's fan-outs went with it.
    EXPECT_TRUE(prepared->receivers[0].receiver.is_abandoned());
    // A second join returns an error at once; there is no worker left to wait for.
    EXPECT_EQ(join_text(runtime), "source worker has already been joined");
}

TEST(TypedSourceRun, StartingTwiceFindsTheStateConsumed) {
    const auto r = register_script({.outputs = {output_port("out")}});
    auto prepared = prepare(r, {branch("out")});
    ASSERT_TRUE(prepared);
    auto first = std::move(prepared->runtime).start();
    ASSERT_TRUE(first);
    // The first start emptied the runtime object that is still held in `prepared`, so the second
    // gets an error instead of a second worker.
    auto second = std::move(prepared->runtime).start();  // NOLINT(bugprone-use-after-move): the point
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "prepared source state has already been consumed");
    // The failed second start leaves the first worker alone, and it ends normally.
    EXPECT_EQ(join_text(*first), "");
}

TEST(TypedSourceRun, PublishesToEveryBranchAndCounts) {
    // Fields that a step leaves out keep the LineageArgs defaults, so a step shows just what
    // differs from session 1, stream 10, generation 1.
    const auto with = [](LineageArgs args) { return text_envelope("x", lineage(args)); };
    const auto r = register_script({
        .outputs = {output_port("out")},
        .steps =
            {
                emit("out", with({.sequence_number = 0})),
                // A jump with a new discontinuity epoch.
                emit("out", with({.sequence_number = 5, .discontinuity_epoch = 1})),
                emit("out", with({.sequence_number = 6, .discontinuity_epoch = 1, .policy_epoch = 1})),
                // A recovery: a new source generation behind a discontinuity.
                emit("out", with({.sequence_number = 9, .source_generation = 2, .discontinuity_epoch = 2,
                                  .policy_epoch = 1})),
            },
    });
    // Nobody receives while the source runs, so capacity alone decides what is kept: one envelope
    // in the first branch and four in the second.
    auto prepared = prepare(r, {branch("out", 1), branch("out", 8)});
    ASSERT_TRUE(prepared);
    SourceRuntime runtime = start(*prepared);
    EXPECT_EQ(join_text(runtime), "");

    const auto& counters = *runtime.counters();
    // The first branch holds one envelope and drops the other three.
    EXPECT_EQ(counters.emitted_total.load(), 5u);
    // Emitted and dropped count per branch, not per envelope. Four envelopes for two branches make
    // 8 attempts: 1 + 4 are kept and 3 are dropped.
    EXPECT_EQ(counters.dropped_total.load(), 3u);
    // The epoch changes at sequence 5, from 0 to 1, and at sequence 9, from 1 to 2. Sequence 6
    // repeats epoch 1 and adds nothing.
    EXPECT_EQ(counters.discontinuity_total.load(), 2u);
    // Sequence 9 also raises the source generation from 1 to 2, so that one envelope counts as a
    // discontinuity and as a recovery.
    EXPECT_EQ(counters.recovery_total.load(), 1u);
    // The policy epoch goes from 0 to 1 at sequence 6 and is carried unchanged by sequence 9.
    EXPECT_EQ(counters.policy_change_total.load(), 1u);
    // The first branch allows loss, so its three drops are not failures and the source runs to its
    // end.
    EXPECT_EQ(counters.failure_total.load(), 0u);
    EXPECT_EQ(received(prepared->receivers[0]), 1u);
    EXPECT_EQ(received(prepared->receivers[1]), 4u);
    // The worker has gone by now, yet the buffered envelopes can still be received, the oldest
    // first.
    auto first = prepared->receivers[1].receiver.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)->lineage->sequence_number(), 0u);
}

TEST(TypedSourceRun, RefusedEmissionEndsTheSourceWithoutReachingABranch) {
    // Sequence numbers are what the continuity rows vary; the rest keeps the defaults, which agree
    // with out_only below.
    const auto ok_lineage = [](std::uint64_t sequence = 0) { return lineage({.sequence_number = sequence}); };
    const graph::SignalSpec utf8{SignalClass::text(graph::TextFormat::Utf8)};
    struct Case {
        std::string name;
        std::vector<graph::PortSpec> outputs;
        std::vector<SourceOutputBranchSpec> branches;
        // With nullopt the row runs outside a session: foreign session and stream ids are then
        // accepted, while lineage and sequence continuity are still required.
        std::optional<source::SourceSessionContext> session;
        std::vector<NextStep> steps;
        std::string error;  // empty: the source ends normally
        // Sum over the row's branches. In the last row "12345" has 5 bytes, which fits the first
        // branch's limit of 8 but not the second's 4. The expected 0 shows that the limits of both
        // branches are checked before either gets the envelope.
        std::uint64_t delivered;
    };
    // Knows just output "out" with stream 10, the default stream of a lineage. A row that emits on
    // "spare" under this context is refused although that output is declared and routed.
    const auto out_only = session_context({{"out", 10}});
    // Rows with two steps let the first one through to show that the refusal strikes the second,
    // so one delivery remains. The sequence gap goes from 0 to 2 without a new discontinuity
    // epoch. In the two rows with a required branch of capacity 1, the first envelope fills it;
    // the second fails the source if it is marked terminal and is merely dropped if it is not.
    const std::vector<Case> cases = {
        {"undeclared output", {output_port("out")}, {branch("out")}, std::nullopt,
         {emit("nope", text_envelope("x", ok_lineage()))}, "source emitted unknown output nope", 0},
        {"declared but unrouted output", {output_port("out"), output_port("spare")}, {branch("out")}, std::nullopt,
         {emit("out", text_envelope("x", ok_lineage())), emit("spare", text_envelope("y", ok_lineage()))},
         "source emitted unrouted output spare", 1},
        {"text on a binary output",
         {output_port("out", SignalClass::binary(graph::BinaryFormat::Raw),
                      graph::MediaCaps::binary(graph::BinaryFormat::Raw))},
         {branch("out")}, std::nullopt, {emit("out", text_envelope("x", ok_lineage()))},
         "source output does not match its manifest", 0},
        {"another text format", {output_port("out", SignalClass::text(graph::TextFormat::Json))}, {branch("out")},
         std::nullopt, {emit("out", text_envelope("x", ok_lineage()))}, "source output does not match its manifest", 0},
        {"another schema", {output_port("out", utf8.signal_class, graph::MediaCaps::text(), "tdv.a.v1")},
         {branch("out")}, std::nullopt, {emit("out", text_envelope("x", ok_lineage()))},
         "source output does not match its manifest", 0},
        {"output missing from the session context", {output_port("out"), output_port("spare")},
         {branch("out"), branch("spare")}, out_only, {emit("spare", text_envelope("x", ok_lineage()))},
         "source emitted unknown output spare", 0},
        {"no lineage inside a session", {output_port("out")}, {branch("out")}, out_only,
         {emit("out", text_envelope("x", std::nullopt))}, "Session-owned source output is missing signal lineage", 0},
        {"another stream id", {output_port("out")}, {branch("out")}, out_only,
         {emit("out", text_envelope("x", lineage({.stream_id = 11})))},
         "source output identity does not match the Session prepare context", 0},
        {"another session id", {output_port("out")}, {branch("out")}, out_only,
         {emit("out", text_envelope("x", lineage({.session_id = 2})))},
         "source output identity does not match the Session prepare context", 0},
        {"another source id", {output_port("out")}, {branch("out")}, out_only,
         {emit("out", text_envelope("x", lineage({.source_id = 101})))},
         "source output identity does not match the Session prepare context", 0},
        {"no identity checks outside a session", {output_port("out")}, {branch("out")}, std::nullopt,
         {emit("out", text_envelope("x", lineage({.session_id = 2, .stream_id = 11})))}, "", 1},
        {"sequence gap", {output_port("out")}, {branch("out")}, std::nullopt,
         {emit("out", text_envelope("x", ok_lineage(0))), emit("out", text_envelope("y", ok_lineage(2)))},
         "source continuity validation failed: signal sequence gap occurred without a discontinuity epoch change", 1},
        {"no lineage outside a session", {output_port("out")}, {branch("out")}, std::nullopt,
         {emit("out", text_envelope("x", std::nullopt))},
         "source continuity validation failed: signal continuity requires source-independent lineage", 0},
        {"terminal emission into a full required branch", {output_port("out")},
         {branch("out", 1, LossPolicy::MustDeliverOrFail)}, std::nullopt,
         {emit("out", text_envelope("x", ok_lineage(0))), emit("out", text_envelope("y", ok_lineage(1)), true)},
         "typed source publish failed: required typed edge branch 0 is full", 1},
        {"full required branch without the terminal mark only drops", {output_port("out")},
         {branch("out", 1, LossPolicy::MustDeliverOrFail)}, std::nullopt,
         {emit("out", text_envelope("x", ok_lineage(0))), emit("out", text_envelope("y", ok_lineage(1)))}, "", 1},
        {"payload above a branch limit", {output_port("out")},
         {branch("out", 4, LossPolicy::DropAllowed, 8), branch("out", 4, LossPolicy::DropAllowed, 4)}, std::nullopt,
         {emit("out", text_envelope("12345", ok_lineage()))},
         "typed source publish failed: typed edge branch 1 rejected 5 payload bytes; maximum is 4", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = register_script({.outputs = c.outputs, .steps = c.steps});
        auto prepared = prepare(r, c.branches, c.session);
        // Preparation succeeds in all rows, even where the session context lacks a routed output;
        // the refusal belongs to the emission.
        ASSERT_TRUE(prepared) << prepared.error().to_string();
        SourceRuntime runtime = start(*prepared);
        EXPECT_EQ(join_text(runtime), c.error);
        std::uint64_t delivered = 0;
        // The receivers outlive the worker, and their statistics still hold the counts after the
        // join.
        for (const auto& receiver : prepared->receivers) delivered += received(receiver);
        EXPECT_EQ(delivered, c.delivered);
        // A refused emission counts as exactly one failure, and a row with an empty error must
        // count none.
        EXPECT_EQ(runtime.counters()->failure_total.load(), c.error.empty() ? 0u : 1u);
        // The driver is closed once whether the source was refused or ended normally.
        EXPECT_EQ(r.factory->probe()->close_calls.load(), 1);
    }
}

TEST(TypedSourceRun, CancelWhileNextBlocks) {
    struct Case {
        std::string name;
        // Chooses what the driver does with a `next` that was already under way when the
        // cancellation came: end, or hand over one last envelope.
        bool emit_after_release;
        std::uint64_t emitted;
    };
    for (const Case& c : {Case{"the driver ends", false, 0}, Case{"the driver emits once more", true, 1}}) {
        SCOPED_TRACE(c.name);
        // A std::promise cannot be copied, but a step is a std::function and must be copyable, so
        // the promise sits behind a shared pointer.
        auto entered = std::make_shared<std::promise<void>>();
        auto release = std::make_shared<std::promise<void>>();
        auto entered_future = entered->get_future();
        // A local copy for the lambda to capture by value, so the step does not refer back to the
        // loop's case.
        const bool emit_after_release = c.emit_after_release;
        // The step gets a shared future, which can be copied, while the promise that releases it
        // stays with the test.
        NextStep blocking = [entered, released = release->get_future().share(),
                             emit_after_release](const source::SourceCancellation&)
            -> util::Result<source::SourceNext, std::string> {
            // A promise can be fulfilled once; a second call would throw. The script's index moves
            // past this step before it runs, so it is entered a single time.
            entered->set_value();
            // Ignores the cancellation on purpose: the driver stays blocked until the test
            // releases it.
            released.wait();
            if (!emit_after_release) return source::SourceEnd{};
            return source::SourceEmission{"out", text_envelope("late", lineage({})), false};
        };
        // Never reached: the loop sees the cancellation after the blocked call returns.
        const auto r = register_script(
            {.outputs = {output_port("out")},
             .steps = {blocking, emit("out", text_envelope("x", lineage({.sequence_number = 1})))}});
        auto prepared = prepare(r, {branch("out")});
        ASSERT_TRUE(prepared);
        SourceRuntime runtime = start(*prepared);
        // Without this wait the cancellation could land before the first `next`, and the expected
        // single call would be 0.
        ASSERT_EQ(entered_future.wait_for(kGenerous), std::future_status::ready);
        // Cancel first, release second. In the opposite order the worker could return from the
        // blocked call, see no cancellation yet and run the second step.
        runtime.cancellation().cancel();
        release->set_value();

        EXPECT_EQ(join_text(runtime), "");
        const auto& counters = *runtime.counters();
        // One cancellation is counted in both cases, whether the driver then ended or emitted.
        EXPECT_EQ(counters.cancellation_total.load(), 1u);
        // An envelope that the driver returns after the cancellation is still published, so the
        // second case expects 1.
        EXPECT_EQ(counters.emitted_total.load(), c.emitted);
        EXPECT_EQ(r.factory->probe()->next_calls.load(), 1);
        EXPECT_EQ(r.factory->probe()->close_calls.load(), 1);
    }
}

// A cancellation that lands before the loop's first look ends it without a `next`; the driver was
// still handed that cancellation first, so that its close can tell why it ended.
TEST(TypedSourceRun, ACancellationBeforeTheFirstLookStillReachesTheDriver) {
    // The driver cancels from within its own start, on the worker thread, so the order does not
    // depend on how fast the test thread is.
    const auto r = register_script({.outputs = {output_port("out")},
                                    .steps = {emit("out", text_envelope("x", lineage({})))},
                                    .cancel_on_start = true});
    auto prepared = prepare(r, {branch("out")});
    ASSERT_TRUE(prepared);
    SourceRuntime runtime = start(*prepared);
    EXPECT_EQ(join_text(runtime), "");
    const auto& probe = *r.factory->probe();
    EXPECT_EQ(probe.start_calls.load(), 1);
    // A step is waiting in the script, so 0 calls means that the loop checked for cancellation
    // before asking the driver.
    EXPECT_EQ(probe.next_calls.load(), 0);
    // A started driver is closed even if it was not asked for a single item.
    EXPECT_EQ(probe.close_calls.load(), 1);
    // A cancellation that the driver itself triggers is counted like one from outside.
    EXPECT_EQ(runtime.counters()->cancellation_total.load(), 1u);
    EXPECT_EQ(runtime.counters()->emitted_total.load(), 0u);
}

TEST(TypedSourceRun, JoinOutcomes) {
    const NextStep failing = [](const source::SourceCancellation&) -> util::Result<source::SourceNext, std::string> {
        return util::fail(std::string("next broke"));
    };
    struct Case {
        std::string name;
        std::vector<NextStep> steps;
        // Fails the driver's close after the loop has ended, with or without an error from the
        // loop.
        std::optional<std::string> close_error;
        std::string error;
        // Counts errors from the loop. A close error alone reaches the join result but leaves this
        // at 0.
        std::uint64_t failures;
    };
    // If both calls fail, the join reports the text from `next`, and the one from close does not
    // appear in it.
    const std::vector<Case> cases = {
        {"loop error beats close error", {failing}, "close broke", "source driver failure: next broke", 1},
        {"loop error alone", {failing}, std::nullopt, "source driver failure: next broke", 1},
        {"close error alone", {}, "close broke", "source driver failure: close broke", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r =
            register_script({.outputs = {output_port("out")}, .steps = c.steps, .close_error = c.close_error});
        auto prepared = prepare(r, {branch("out")});
        ASSERT_TRUE(prepared);
        SourceRuntime runtime = start(*prepared);
        EXPECT_EQ(join_text(runtime), c.error);
        EXPECT_EQ(runtime.counters()->failure_total.load(), c.failures);
        // The worker returned in an orderly way, so `joined` is set even though the result is an
        // error; the exception test below expects the opposite.
        EXPECT_TRUE(runtime.counters()->joined);
        EXPECT_EQ(r.factory->probe()->close_calls.load(), 1);
    }
}

TEST(TypedSourceRun, ADriverExceptionIsAPanic) {
    // Throws instead of returning a failure, which takes a different path from the error results
    // above.
    const NextStep throwing = [](const source::SourceCancellation&) -> util::Result<source::SourceNext, std::string> {
        throw std::runtime_error("driver bug");
    };
    const auto r = register_script({.outputs = {output_port("out")}, .steps = {throwing}});
    auto prepared = prepare(r, {branch("out")});
    ASSERT_TRUE(prepared);
    SourceRuntime runtime = start(*prepared);
    // An exception that left a std::thread's function would terminate the process. It is held back
    // here, and the join reports fixed text without the driver's message.
    EXPECT_EQ(join_text(runtime), "source worker panicked");
    // Tells this outcome apart from an ordinary driver error, after which `joined` is true.
    EXPECT_FALSE(runtime.counters()->joined);
    // The driver has been destroyed by the time the join returns, in spite of the exception.
    EXPECT_EQ(r.factory->probe()->drivers_destroyed.load(), 1);
}

TEST(TypedSourceRun, DroppingTheRuntimeCancelsAndJoins) {
    auto entered = std::make_shared<std::promise<void>>();
    auto entered_future = entered->get_future();
    // Waits for the cancellation the way a polling driver does.
    const NextStep polling = [entered](const source::SourceCancellation& cancellation)
        -> util::Result<source::SourceNext, std::string> {
        // Signals that the driver is inside `next` before it starts to poll; the test holds back
        // the drop until then.
        entered->set_value();
        while (!cancellation.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Reached just after a cancellation, so a destructor that joined without cancelling first
        // would hang here.
        return source::SourceEnd{};
    };
    const auto r = register_script({.outputs = {output_port("out")}, .steps = {polling}});
    auto prepared = prepare(r, {branch("out")});
    ASSERT_TRUE(prepared);
    // Declared outside the block, so that the shared counters can be read once the runtime has
    // been destroyed.
    std::shared_ptr<const SourceCounters> counters;
    {
        // The inner block ends the runtime's life without an explicit cancel or join; its
        // destructor has to do both.
        SourceRuntime runtime = start(*prepared);
        counters = runtime.counters();
        ASSERT_EQ(entered_future.wait_for(kGenerous), std::future_status::ready);
    }
    // True right after the block, which shows that the destructor waited for the worker instead of
    // leaving it to run on.
    EXPECT_TRUE(counters->joined);
    EXPECT_EQ(counters->cancellation_total.load(), 1u);
    // Dropping the runtime takes the same way out as an explicit cancel: the driver is still
    // closed once.
    EXPECT_EQ(r.factory->probe()->close_calls.load(), 1);
}

}  // namespace
}  // namespace tindervox::session::extensions
