// Operators in the transactional start and the ordered stop, over real compiled sessions with
// runnable test operators: dependency order, the preparation checks and timeouts, the operator rows
// of the unwinding table, the operator-fed endpoints, the stop's finish and cancel, and one session
// from pushed PCM through a gain to a polled endpoint.
#include <gtest/gtest.h>

#include "engine/runtime/endpoint/polled_audio/polled_audio_endpoint.h"
#include "tests/cpp/engine/operator_start_fixtures.h"

namespace tindervox::session::lifecycle::running::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Looking this name up among the live threads shows whether a session has an operator host
// running.
const std::string kOperatorThread(runtime::operators::kSessionOperatorsThreadName);

// Compares whole names against a snapshot, so the answer holds for the moment of the call.
bool has_thread(std::string_view name) {
    const auto names = util::live_thread_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Doubled braces are how fmt prints a single one: instance 1 gives "Operator {
// operator_instance_id: OperatorInstanceId(1) }".
std::string operator_component(std::uint64_t instance) {
    return fmt::format("Operator {{ operator_instance_id: OperatorInstanceId({}) }}", instance);
}

// A held text source through operator `op` (instance 1, route 2) to a captions endpoint (route 3,
// endpoint 2), beside a microphone sent to an audio endpoint (route 1).
declaration::spec::SessionSpec microphone_and_held_through(std::string_view op) {
    // The order of the sends and connects below gives the routes and endpoints the numbers that
    // tests spell out in their expected texts, so moving a line here breaks those texts.
    auto session = must(draft::Session::create());
    must(microphone(session).send(audio_endpoint(session)));
    auto held = must(session.source(std::string(held_source_type), {}));
    // Works for operators with a "text" input and a "tagged" output: the tagger, echo, slow and
    // quick ones. The splitter and the audio operators have other ports.
    auto instance = operator_of(session, op);
    must(must(held.output("text")).connect(must(instance.input("text"))));
    must(must(instance.output("tagged")).send(prepare::testing::captions(session)));
    return must(session.freeze());
}

// A held text source through `first` and then `second`, declared in the order given by
// `downstream_first`, to a captions endpoint.
declaration::spec::SessionSpec held_through_two(std::string_view first, std::string_view second,
                                                bool downstream_first) {
    auto session = must(draft::Session::create());
    auto held = must(session.source(std::string(held_source_type), {}));
    // Optional, so that both handles can be named here and filled in either order below.
    std::optional<draft::OperatorInstanceHandle> a, b;
    // Declares the consumer before the operator that feeds it. A start that just walked the
    // declarations would then prepare them the wrong way round.
    if (downstream_first) {
        b = operator_of(session, second);
        a = operator_of(session, first);
    } else {
        a = operator_of(session, first);
        b = operator_of(session, second);
    }
    // The wiring is the same in both cases: source to `first`, `first` to `second`, `second` to
    // the endpoint. Just the declaration order varies.
    must(must(held.output("text")).connect(must(a->input("text"))));
    must(must(a->output("tagged")).connect(must(b->input("text"))));
    must(must(b->output("tagged")).send(prepare::testing::captions(session)));
    return must(session.freeze());
}

// Remembers which threads were alive before a test, so that the test can show that its sessions
// left none behind.
class OperatorStartTest : public ::testing::Test {
protected:
    void SetUp() override { threads_before_ = util::live_thread_names(); }
    // Polls, because a thread may still be on its way out when the session call returns. It
    // compares the full list of names, so a thread of another kind that stays behind fails it too.
    // Call it once the test's sessions have ended.
    void expect_threads_as_before() {
        EXPECT_TRUE(eventually([&] { return util::live_thread_names() == threads_before_; }))
            << fmt::format("{}", fmt::join(util::live_thread_names(), ", "));
    }

    std::vector<std::string> threads_before_;
};

// Tagger feeds echo, but echo is declared first. The log must show the tagger prepared first, and
// closed first as well.
TEST_F(OperatorStartTest, AnOperatorIsPreparedAfterTheOperatorThatFeedsItWhateverTheDeclarationOrder) {
    OperatorRig rig;
    // The source has two items to give, so the counts below are 2 at each operator and at the
    // endpoint.
    rig.held->probe->held = 2;
    auto started = rig.start(held_through_two(run_tag_operator, run_echo_operator, true), false);
    ASSERT_TRUE(started) << started.error().error.to_string();
    // The prefix includes "io." to pick out the operators: endpoints write to the same log with
    // their route number, as in "prepare 3".
    EXPECT_THAT(rig.operator_log->with_prefix("prepare io."),
                ElementsAre(fmt::format("prepare {}", run_tag_operator), fmt::format("prepare {}", run_echo_operator)));
    EXPECT_TRUE(has_thread(kOperatorThread));
    // Both held items pass both operators, in order, by the time a stop has drained them.
    started->set_stop_outcome(started->stop_once(false));
    EXPECT_EQ(*started->stop_outcome(), SessionStopOutcome{});
    // Two, not four: each item passes the tagger and then the echo operator, and reaches the
    // endpoint once.
    EXPECT_EQ(rig.script->signals_received.load(), 2u);
    EXPECT_THAT(rig.operator_log->with_prefix("close io."),
                ElementsAre(fmt::format("close {}", run_tag_operator), fmt::format("close {}", run_echo_operator)));
    const auto& finals = started->final_observations().operators;
    ASSERT_EQ(finals.size(), 2u);
    // With a single input port, the operator's total delivery has to equal the record of that
    // port.
    for (const auto& op : finals) {
        EXPECT_EQ(op.observations.processed_total, 2u);
        EXPECT_TRUE(op.observations.joined);
        ASSERT_EQ(op.input_ports.size(), 1u);
        EXPECT_EQ(op.input_ports.front().input_port_name, "text");
        EXPECT_EQ(op.input_ports.front().delivery.frames_delivered_total, 2u);
        EXPECT_EQ(op.input_delivery, op.input_ports.front().delivery);
    }
    // `started` is still alive here, so it is the stop that ended the host thread, not the
    // destructor.
    EXPECT_FALSE(has_thread(kOperatorThread));
}

// The counterpart of the test before it: with no operator declared, the start must not create the
// host thread, and the live and final operator lists stay empty.
TEST_F(OperatorStartTest, ASessionWithoutOperatorsHasNoOperatorHost) {
    OperatorRig rig;
    auto session = must(draft::Session::create());
    must(microphone(session).send(audio_endpoint(session)));
    auto started = rig.start(must(session.freeze()), false);
    ASSERT_TRUE(started) << started.error().error.to_string();
    EXPECT_FALSE(has_thread(kOperatorThread));
    EXPECT_TRUE(started->operators().empty());
    started->set_stop_outcome(started->stop_once(false));
    EXPECT_TRUE(started->final_observations().operators.empty());
}

// One failing preparation per case; `amend` bends the prepared session where a compiled one
// cannot go wrong. `expected` receives the prepared session before the amendment, to name ids.
struct PreparationCase {
    // Shown by the trace when a check in the loop fails, to tell which case it was.
    const char* what;
    // A function and not a finished spec, so the session is built when its case runs.
    std::function<declaration::spec::SessionSpec()> declare;
    // Runs before the start, to set operator scripts. Null where the case needs none.
    std::function<void(OperatorRig&)> script;
    // Runs inside the start, on the prepared session. It may also write the expected text, for
    // cases where that text contains ids known just then.
    std::function<void(prepare::prepared::PreparedSession&, std::string&)> amend;
    // Empty for two kinds of case: the amendment fills it in, or it stays empty and the loop puts
    // in the text about an unconsumed receiver.
    std::string error;
};

// Each case takes a session that compiles, bends it or scripts an operator, and expects the start
// to fail with one exact text and a rollback without failures.
TEST_F(OperatorStartTest, PreparationChecksFailTheStartWithTheirTexts) {
    namespace m = prepare::mappings;
    // Returns a reference into the prepared session, so a change to the result changes the
    // session. std::get throws if the first input is not a typed one.
    const auto first_typed = [](prepare::prepared::PreparedSession& prepared) -> m::PreparedTypedOperatorInput& {
        return std::get<m::PreparedTypedOperatorInput>(prepared.operator_mappings.front().inputs.front());
    };
    const std::vector<PreparationCase> cases = {
        {"two operators feeding each other",
         [] {
             auto session = must(draft::Session::create());
             auto held = must(session.source(std::string(held_source_type), {}));
             // A second branch straight to an endpoint. It leaves the source a consumer after the
             // amendment has removed its branch into the operator.
             must(must(held.output("text")).send(prepare::testing::captions(session)));
             auto a = operator_of(session, run_tag_operator);
             auto b = operator_of(session, run_echo_operator);
             must(must(held.output("text")).connect(must(a.input("text"))));
             must(must(a.output("tagged")).connect(must(b.input("text"))));
             must(must(b.output("tagged")).send(prepare::testing::captions(session)));
             return must(session.freeze());
         },
         nullptr,
         // The compiler refuses a cycle, so the prepared session is bent into one: A's input comes
         // from B's output instead of from the source, and B's input from A's.
         [](prepare::prepared::PreparedSession& prepared, std::string&) {
             // Mappings are in declaration order here: the tagger is 0 and the echo operator is 1.
             auto& a = prepared.operator_mappings[0];
             auto& b = prepared.operator_mappings[1];
             auto& a_input = std::get<m::PreparedTypedOperatorInput>(a.inputs.front());
             // From here on A waits for B while B still waits for A, so neither can be prepared
             // first and the dependency order has nowhere to begin.
             a_input.origin.value = m::PreparedTypedInputOrigin::OperatorOutput{b.operator_instance_id, "tagged"};
             // Uses the route, capacity and edge id of A's input again, so both ends of the bent
             // edge agree and the cycle is what remains to be reported.
             b.outputs.push_back({"tagged", a_input.route, a_input.capacity, a_input.edge_id,
                                  m::PreparedOperatorInputTarget{"text", a.operator_instance_id}});
             auto& branches = prepared.external_source_mappings.front().branches;
             // Removes the branches bound for an operator, which A no longer reads, and keeps the
             // one to the captions endpoint.
             std::erase_if(branches, [](const m::PreparedExternalSourceBranch& branch) {
                 return std::holds_alternative<m::PreparedExternalOperatorInput>(branch.target);
             });
         },
         "operator OperatorInstanceId(1) preparation failed: operator dependency topology produced no runnable instance"},
        {"an operator without inputs", [] { return microphone_and_held_through(run_tag_operator); }, nullptr,
         [](prepare::prepared::PreparedSession& prepared, std::string&) {
             // The compiled tagger has its one input, so emptying the list is the way to reach
             // this check.
             prepared.operator_mappings.front().inputs.clear();
         },
         "operator OperatorInstanceId(1) preparation failed: Session-composed async operator requires at least one "
         "input"},
        {"a typed input that disagrees with its compiled edge",
         [] { return microphone_and_held_through(run_tag_operator); }, nullptr,
         [&](prepare::prepared::PreparedSession& prepared, std::string& error) {
             m::PreparedTypedOperatorInput& typed = first_typed(prepared);
             // Changes the capacity on the operator's side alone. The source's branch keeps the
             // compiled value, and the two no longer match.
             typed.capacity += 1;
             // The edge id and origin are read from the prepared session, so the text is put
             // together here and not in the table.
             error = fmt::format(
                 "operator OperatorInstanceId(1) preparation failed: typed input 'text' disagrees with compiled edge "
                 "{} from {}",
                 typed.edge_id, m::debug_form(typed.origin));
         },
         ""},
        // The operator the branch is bound for is gone; the other one is prepared.
        {"a typed-source branch no operator consumes",
         [] {
             auto session = must(draft::Session::create());
             auto held = must(session.source(std::string(held_source_type), {}));
             auto tag = operator_of(session, run_tag_operator);
             must(must(held.output("text")).connect(must(tag.input("text"))));
             must(must(tag.output("tagged")).send(prepare::testing::captions(session)));
             // A second operator, fed by the microphone. It is still there after the amendment, so
             // the session has an operator host and gets as far as looking for unconsumed
             // receivers.
             auto level = operator_of(session, run_level_operator);
             must(microphone(session).connect(must(level.input("audio"))));
             must(must(level.output("text")).send(prepare::testing::captions(session)));
             return must(session.freeze());
         },
         nullptr,
         [](prepare::prepared::PreparedSession& prepared, std::string&) {
             // Removes the tagger, the first one declared. The source's branch still names it as
             // its target, but nothing will take the receiving end.
             prepared.operator_mappings.erase(prepared.operator_mappings.begin());
         },
         ""},
        // With no operator left at all, the start has no operator host to prepare on.
        {"a typed-source branch bound for an operator the session does not run",
         [] { return microphone_and_held_through(run_tag_operator); }, nullptr,
         [](prepare::prepared::PreparedSession& prepared, std::string&) { prepared.operator_mappings.clear(); },
         ""},
        {"outputs in another port order than compiled",
         [] {
             auto session = must(draft::Session::create());
             auto held = must(session.source(std::string(held_source_type), {}));
             auto split = operator_of(session, run_split_operator);
             must(must(held.output("text")).connect(must(split.input("text"))));
             // Both outputs are sent on, so the compiled session has a route for each and an order
             // to compare with the resolved ports.
             must(must(split.output("first")).send(prepare::testing::captions(session)));
             must(must(split.output("second")).send(prepare::testing::captions(session)));
             return must(session.freeze());
         },
         [](OperatorRig& rig) { rig.split->script->reverse_resolved_outputs = true; }, nullptr,
         "operator OperatorInstanceId(1) preparation failed: operator output port order did not match compiled "
         "routes"},
        {"a node whose prepare fails", [] { return microphone_and_held_through(run_tag_operator); },
         [](OperatorRig& rig) { rig.tag->script->fail_prepare = "no model"; }, nullptr,
         "operator OperatorInstanceId(1) preparation failed: operator prepare failed: node prepare failed: no model"},
    };
    // A new rig per case, so scripts and logs do not carry over.
    for (const PreparationCase& c : cases) {
        SCOPED_TRACE(c.what);
        OperatorRig rig;
        // An empty std::function throws when called, hence the test for the cases that passed
        // nullptr.
        if (c.script) c.script(rig);
        // A copy, because the cases are const and an amendment may write to the text.
        std::string error = c.error;
        // The hook keeps references to `c` and `error`; both outlive the start call below, which
        // is where it runs.
        if (c.amend) rig.amend_prepared = [&](prepare::prepared::PreparedSession& prepared) { c.amend(prepared, error); };
        auto started = rig.start(c.declare(), false);
        ASSERT_FALSE(started);
        // Tested after the start, when amendments have run. The capacity case also began with an
        // empty text but has filled it by now, so the two cases with a branch that lost its
        // operator are the ones that get here.
        if (error.empty()) {
            // The one case whose text names the source's own instance.
            error = "operator OperatorInstanceId(1) preparation failed: Session retained an unconsumed operator input "
                    "receiver";
        }
        EXPECT_EQ(started.error().error.to_string(), error);
        // Says that no unwinding step failed, not that there was nothing to unwind: with a
        // microphone in the session, its endpoint had been started.
        EXPECT_TRUE(started.error().rollback_failures.empty());
        // A start that fails must not open the gate, not even briefly for endpoints that were
        // already started.
        EXPECT_FALSE(rig.script->gate_seen_open.load());
    }
    expect_threads_as_before();
}

// The prepare suspends without blocking, so the host itself can end it at the operator's timeout.
// The error therefore gives 2000 ms, without the extra time the start grants a host that does not
// answer.
TEST_F(OperatorStartTest, APrepareThatNeverCompletesFailsAfterTheProcessTimeout) {
    OperatorRig rig;
    rig.slow->script->prepare_never_completes = true;
    const auto begun = Clock::now();
    auto started = rig.start(microphone_and_held_through(run_slow_operator), false);
    const auto took = Clock::now() - begun;
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().error.to_string(),
              "operator OperatorInstanceId(1) preparation failed: operator prepare exceeded 2000 ms");
    // The lower bound leaves 100 ms for timer differences and still rules out a failure that came
    // at once. The upper one is wide, to tell a slow machine from a hang.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 10s);
    expect_threads_as_before();
}

// The factory holds the host thread for three seconds: the start stops waiting after the lifecycle
// timeout and the host's margin, then unwinds and returns once the host has let its thread go.
TEST_F(OperatorStartTest, AFactoryThatBlocksTheHostMakesTheStartStopWaitingAndUnwind) {
    OperatorRig rig;
    // Longer than the wait of 2250 ms, which is the operator's 2000 ms timeout plus 250 ms. The
    // start gives up about 750 ms before create returns.
    rig.slow->script->block_create = 3000ms;
    // Unwinding steps that succeed leave no record, so the finalize of endpoint 1 is made to fail
    // to show that it took place.
    rig.script->fail_finalize = {1};
    const auto begun = Clock::now();
    auto started = rig.start(microphone_and_held_through(run_slow_operator), false);
    const auto took = Clock::now() - begun;
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().error.to_string(),
              "operator OperatorInstanceId(1) preparation failed: owned async runtime did not return within 2250 ms");
    // Above the 2250 ms wait on purpose: the start has to stay until the blocked thread is
    // released, near 3000 ms, and may not return as soon as the wait runs out.
    EXPECT_GE(took, 2300ms);
    EXPECT_LT(took, 15s);
    // There is no cancel_operator record, because the operator was not yet prepared when the start
    // gave up.
    EXPECT_THAT(rollback_operations(started.error().rollback_failures),
                ElementsAre("finalize_started_endpoint Endpoint { route_id: RouteId(1), endpoint_id: EndpointId(1) }"));
    // The create had been entered, once, and was not tried again.
    EXPECT_THAT(rig.operator_log->with_prefix("create"), ElementsAre(fmt::format("create {}", run_slow_operator)));
    expect_threads_as_before();
}

// One operator row of the unwinding table.
struct OperatorUnwindCase {
    // Names the step at which the start fails; shown by the trace.
    const char* what;
    std::function<declaration::spec::SessionSpec()> declare;
    // Runs before the start and brings about the failure, through a script, the cancel token or a
    // replaced thread factory.
    std::function<void(OperatorRig&)> inject;
    std::string error;
    // The unwinding steps that failed, in order, as operation and component. A step that succeeds
    // appears in `calls` but not here.
    std::vector<std::string> rollback;
    // Endpoint calls after preparation and the operators' closes, in order.
    std::vector<std::string> calls;
};

// Makes the start fail at one point after another and checks three views of the same unwinding:
// the failure records, the log of calls and the events. What was set up last is undone first.
TEST_F(OperatorStartTest, EveryOperatorFailurePointUnwindsInTheTableOrder) {
    // Route 1 is the microphone's endpoint. It is fed without an operator and is already started
    // when the operators are prepared, so in most rows it is undone last.
    const std::string r1 = "Endpoint { route_id: RouteId(1), endpoint_id: EndpointId(1) }";
    // Route 2 is the held source's connection into the operator.
    const std::string r3 = "Endpoint { route_id: RouteId(3), endpoint_id: EndpointId(2) }";
    // What the node itself writes to the log, whereas `cancel_tag` below is the record the session
    // makes when that close fails.
    const std::string tag_close = fmt::format("close {}", run_tag_operator);
    const std::string cancel_tag = "cancel_operator " + operator_component(1);
    // The scripted word "stuck" comes last, after the prefixes added by the node error and by the
    // operator's close.
    const std::string tag_close_failure = "operator close failed: node process failed: stuck";
    const auto declare = [] { return microphone_and_held_through(run_tag_operator); };
    // Every step that can fail while unwinding does, so that each row's records show its order.
    const auto failing_unwind = [](OperatorRig& rig) {
        // Route 1 and route 3 are the two endpoints of the declared session. In a row that does
        // not get as far as starting route 3, its entry has no effect.
        rig.script->fail_finalize = {1, 3};
        rig.script->fail_cancel = {3};
        rig.tag->script->fail_close = "stuck";
    };
    const std::vector<OperatorUnwindCase> cases = {
        {"the operator host", declare,
         [&](OperatorRig& rig) {
             // The host fails before any operator is created, so although the tagger's close is
             // scripted to fail, the row expects no close in the log and no cancel record.
             failing_unwind(rig);
             // Stands in for the creation of the host thread and returns an error, as if the
             // system had none to give.
             rig.threads.operator_host = [](std::string) -> util::Result<runtime::operators::AsyncRuntimeHost,
                                                                         runtime::operators::AsyncRuntimeHostError> {
                 return util::fail(runtime::operators::AsyncRuntimeHostError::StartFailed{"no thread left"});
             };
         },
         "async operator runtime host could not start: failed to start owned async runtime: no thread left",
         {"finalize_started_endpoint " + r1},
         {"start 1", "stop 1 graceful", "finalize 1"}},
        {"an operator's preparation, after one prepared before it",
         [] { return held_through_two(run_tag_operator, run_echo_operator, false); },
         [&](OperatorRig& rig) {
             failing_unwind(rig);
             // The echo operator comes second, so the tagger is ready by then and must be
             // cancelled. The operator whose own prepare failed gets no record, and no endpoint is
             // started yet.
             rig.echo->script->fail_prepare = "no model";
         },
         "operator OperatorInstanceId(2) preparation failed: operator prepare failed: node prepare failed: no model",
         {cancel_tag},
         {tag_close}},
        {"the operator-fed endpoint's preparation", declare,
         [&](OperatorRig& rig) {
             failing_unwind(rig);
             // An endpoint that fails to prepare leaves nothing of its own to undo: the rollback
             // begins with the operator and ends with endpoint 1.
             rig.script->fail_prepare = {3};
         },
         "endpoint preparation failed: endpoint Prepare failed: scripted failure of route 3",
         {cancel_tag, "finalize_started_endpoint " + r1},
         {"start 1", tag_close, "stop 1 graceful", "finalize 1"}},
        {"C5, before the operator-fed endpoint starts", declare,
         [&](OperatorRig& rig) {
             failing_unwind(rig);
             // The cancel arrives while route 3 is being prepared. That endpoint is prepared but
             // not started, so it is cancelled; endpoint 1 is running, so it is stopped and
             // finalized.
             rig.cancel_on_prepare(3);
         },
         "Session start was cancelled",
         {"cancel_endpoint_preparation " + r3, cancel_tag, "finalize_started_endpoint " + r1},
         {"start 1", "cancel 3", tag_close, "stop 1 graceful", "finalize 1"}},
        {"the operator-fed endpoint's start", declare,
         [&](OperatorRig& rig) {
             failing_unwind(rig);
             // The log shows "start 3" but no stop or finalize for it: an endpoint whose start
             // failed is not treated as started.
             rig.script->fail_start = {3};
         },
         "endpoint start failed: endpoint Start failed: scripted failure of route 3",
         {cancel_tag, "finalize_started_endpoint " + r1},
         {"start 1", "start 3", tag_close, "stop 1 graceful", "finalize 1"}},
        {"the typed source's start, with operators", declare,
         [&](OperatorRig& rig) {
             failing_unwind(rig);
             // The refused source is kept, so that the operator it feeds ends only when unwound.
             auto kept = std::make_shared<std::vector<extensions::PreparedSourceRuntime>>();
             // The hook owns the vector, so the source it refuses lives as long as the rig's hook
             // does and its output does not end early.
             rig.threads.typed_source = [kept](extensions::PreparedSourceRuntime prepared)
                 -> util::Result<extensions::SourceRuntime, extensions::source::SourceRuntimeError> {
                 // Moved away before the error is returned; otherwise the source would be
                 // destroyed with the argument, and the operator would see its input end.
                 kept->push_back(std::move(prepared));
                 return util::fail(extensions::source::SourceRuntimeError(
                     extensions::source::source_runtime_error::SpawnFailed{"no thread left"}));
             };
         },
         fmt::format("external source start failed: {}",
                     extensions::source::SourceRuntimeError(
                         extensions::source::source_runtime_error::SpawnFailed{"no thread left"})
                         .to_string()),
         {"finalize_started_endpoint " + r3, cancel_tag, "finalize_started_endpoint " + r1},
         {"start 1", "start 3", "stop 3 graceful", "finalize 3", tag_close, "stop 1 graceful", "finalize 1"}},
        {"C6, with operators", declare,
         [&](OperatorRig& rig) {
             failing_unwind(rig);
             // The last point of the start: the source is started for real, and the cancel comes
             // right after it.
             rig.threads.typed_source = [token = rig.token](extensions::PreparedSourceRuntime prepared) {
                 // Started before the cancel, so the rollback also has a running source to stop.
                 // Its "close held" line is left out of the compared calls.
                 auto started = std::move(prepared).start();
                 token.cancel();
                 return started;
             };
         },
         "Session start was cancelled",
         {"finalize_started_endpoint " + r3, cancel_tag, "finalize_started_endpoint " + r1},
         {"start 1", "start 3", "stop 3 graceful", "finalize 3", tag_close, "stop 1 graceful", "finalize 1"}},
    };
    // Every row gets its own rig, and the failure is injected before the session is declared and
    // started.
    for (const OperatorUnwindCase& c : cases) {
        SCOPED_TRACE(c.what);
        OperatorRig rig;
        c.inject(rig);
        auto started = rig.start(c.declare());
        ASSERT_FALSE(started);
        const control::SessionStartFailure& failure = started.error();
        EXPECT_EQ(failure.error.to_string(), c.error);
        EXPECT_THAT(rollback_operations(failure.rollback_failures), ElementsAreArray(c.rollback));
        for (const auto& f : failure.rollback_failures) {
            // The message check is for the operator's records alone; the endpoints' failures have
            // texts of their own.
            if (f.failure.operation != "cancel_operator") continue;
            EXPECT_EQ(f.stage, ev::SessionRollbackStage::CancelOperator);
            EXPECT_EQ(f.failure.message, tag_close_failure);
        }
        // The endpoints' and the operators' calls on one timeline.
        std::vector<std::string> calls;
        // Operators and endpoints write to one log, which makes their order relative to each other
        // visible: in the typed source's row, "finalize 3" comes before the tagger's close, and
        // that before "stop 1 graceful".
        for (const auto& line : rig.script->log.lines()) {
            // Leaves out setup lines and the source's close, so that a row lists starts and
            // unwinding calls.
            if (line.starts_with("prepare") || line.starts_with("create") || line.starts_with("close held")) continue;
            calls.push_back(line);
        }
        EXPECT_THAT(calls, ElementsAreArray(c.calls));

        // One event per failure record, in the same order, between the lifecycle events. A row
        // with two records expects five events: starting, two rollback failures, failed and the
        // terminal one.
        std::vector<std::string> expected_events{"lifecycle starting"};
        for (const auto& f : failure.rollback_failures) {
            expected_events.push_back(fmt::format("rollback-failure {}", f.failure.operation));
        }
        expected_events.push_back("lifecycle failed");
        expected_events.push_back("terminal failed");
        ASSERT_TRUE(failure.event_receiver);
        // `failure` refers to this same error object, so its receiver is spent after the move; the
        // check for its presence has to come first.
        auto receiver = std::move(*started.error().event_receiver);
        EXPECT_THAT(briefs(drain(receiver)), ElementsAreArray(expected_events));
        EXPECT_FALSE(rig.script->gate_seen_open.load());
        EXPECT_TRUE(rig.finish_trace());
    }
    // After the loop, when the rigs are gone: none of the rows may leave a thread behind.
    expect_threads_as_before();
}

// D and E (routes 3 and 4) are fed by one operator output and prepared in that order.
TEST_F(OperatorStartTest, OperatorFedEndpointsStartLastPreparedFirstAndAreListedInStartOrder) {
    OperatorRig rig;
    auto session = must(draft::Session::create());
    // Declared first, so the microphone's endpoint has route 1. The source's connection into the
    // operator takes route 2, which leaves 3 and 4 for the two endpoints below.
    must(microphone(session).send(audio_endpoint(session)));
    auto held = must(session.source(std::string(held_source_type), {}));
    auto tag = operator_of(session, run_tag_operator);
    must(must(held.output("text")).connect(must(tag.input("text"))));
    // One output handle, sent twice: both endpoints receive the same texts.
    auto tagged = must(tag.output("tagged"));
    must(tagged.send(prepare::testing::captions(session)));
    must(tagged.send(prepare::testing::captions(session)));
    auto started = rig.start(must(session.freeze()), false);
    ASSERT_TRUE(started) << started.error().error.to_string();
    // Endpoint 1 does not depend on an operator and is prepared before the tagger; the endpoints
    // that the tagger feeds come after it.
    EXPECT_THAT(rig.script->log.with_prefix("prepare "),
                ElementsAre("prepare 1", fmt::format("prepare {}", run_tag_operator), "prepare 3", "prepare 4"));
    // Prepared 3 then 4, but started 4 then 3. Endpoint 1 was started earlier, with the part of
    // the session that needs no operator.
    EXPECT_THAT(rig.script->log.with_prefix("start"), ElementsAre("start 1", "start 4", "start 3"));
    ASSERT_EQ(rig.factory->contexts.size(), 3u);
    // Begins at 1 because context 0 belongs to the microphone's endpoint, whose input does not
    // come from an operator's signal.
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(rig.factory->contexts[i].origin, endpoint::EndpointInputOrigin(endpoint::EndpointOriginSignal{}));
    }
    started->set_stop_outcome(started->stop_once(false));
    // The stop asks the endpoints in list order: the plan-fed one, then E, then D.
    EXPECT_THAT(rig.script->log.with_prefix("stop"),
                ElementsAre("stop 1 graceful", "stop 4 graceful", "stop 3 graceful"));
}

// Every operator's upstream has ended by the time the stop reaches the operators, so they wind
// down in dependency order whatever is asked of them; the order the stop takes them in shows in
// the order of their failures and of their final records.
TEST_F(OperatorStartTest, StopFinishesOperatorsFirstToLastAndCancelLastToFirst) {
    // The same session is ended both ways, with a new rig each time.
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "stop");
        OperatorRig rig;
        rig.held->probe->held = 1;
        // Both closes fail because a failure event names its operator: that gives the stop an
        // order that can be read from outside.
        rig.tag->script->fail_close = "tag stuck";
        rig.echo->script->fail_close = "echo stuck";
        // Declared upstream first, so the tagger is instance 1 and the echo operator is instance
        // 2.
        auto started = rig.start(held_through_two(run_tag_operator, run_echo_operator, false), false);
        ASSERT_TRUE(started) << started.error().error.to_string();
        // Taken before the stop, so that the failures it reports can be read from the receiver
        // afterwards.
        auto receiver = started->take_event_receiver();
        const SessionStopOutcome outcome = started->stop_once(cancel);
        started->set_stop_outcome(outcome);
        EXPECT_EQ(outcome.operator_finalization_failures_total, 2u);
        std::vector<std::string> failed;
        for (const auto& event : drain(*receiver)) {
            // Other events, such as lifecycle changes, are passed over.
            if (const auto* f = std::get_if<ev::SessionFinalizationFailure>(&event.payload)) {
                failed.push_back(ev::debug_form(f->failure.component));
            }
        }
        const std::string tag = operator_component(1);
        const std::string echo = operator_component(2);
        // A plain stop goes with the flow of data, tagger then echo; a cancel goes against it.
        EXPECT_THAT(failed, cancel ? ElementsAre(echo, tag) : ElementsAre(tag, echo));
        const auto& finals = started->final_observations().operators;
        ASSERT_EQ(finals.size(), 2u);
        // The final records follow the same order: instances 1, 2 after a stop and 2, 1 after a
        // cancel.
        EXPECT_EQ(finals.front().operator_instance_id, graph::OperatorInstanceId(cancel ? 2 : 1));
        EXPECT_EQ(finals.back().operator_instance_id, graph::OperatorInstanceId(cancel ? 1 : 2));
        // Once the stop outcome is set, the live bindings are gone, and the final observations are
        // the place to look.
        EXPECT_TRUE(started->operators().empty());
    }
    expect_threads_as_before();
}

// Two ways for an operator to end badly while the start itself was fine: its close returns an
// error, or its close does not return in time.
TEST_F(OperatorStartTest, AFailingFinishAndAStuckHostAreFinalizationFailures) {
    struct Case {
        const char* what;
        std::string_view op;
        std::function<void(OperatorRig&)> script;
        std::vector<std::string> failures;
        // Failures the stop must count. The stuck host gives two, because the operator's finish
        // and the host's shutdown each run out of time.
        std::uint64_t counted;
    };
    // The 350 ms in the second case are the quick operator's 100 ms timeout plus 250 ms. Two such
    // waits make 700 ms, well short of the 1500 ms the close takes, so both fail.
    const Case cases[] = {
        {"a close that fails", run_tag_operator,
         [](OperatorRig& rig) { rig.tag->script->fail_close = "stuck"; },
         {"finish_operator " + operator_component(1) + ": operator close failed: node process failed: stuck"},
         1},
        // The close holds the thread past the finish's wait and the host's shutdown wait (350 ms each).
        {"a close that holds the host thread", run_quick_operator,
         [](OperatorRig& rig) { rig.quick->script->block_close = 1500ms; },
         {"finish_operator " + operator_component(1) + ": owned async runtime did not return within 350 ms",
          "shutdown_operator_runtime Runtime: owned async runtime did not return within 350 ms"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OperatorRig rig;
        c.script(rig);
        auto started = rig.start(microphone_and_held_through(c.op), false);
        ASSERT_TRUE(started) << started.error().error.to_string();
        auto receiver = started->take_event_receiver();
        const SessionStopOutcome outcome = started->stop_once(false);
        started->set_stop_outcome(outcome);
        EXPECT_EQ(outcome.operator_finalization_failures_total, c.counted);
        // A single failure is enough to end the session as failed, even though everything else was
        // stopped.
        EXPECT_EQ(started->lifecycle_state(), ev::SessionLifecycleState::Failed);
        std::vector<std::string> failures;
        for (const auto& event : drain(*receiver)) {
            const auto* f = std::get_if<ev::SessionFinalizationFailure>(&event.payload);
            if (f == nullptr) continue;
            // The host's shutdown is reported under the same stage as the operator's finish, so
            // the operation name is what tells them apart.
            EXPECT_EQ(f->stage, ev::SessionFinalizationStage::DrainOperator);
            failures.push_back(
                fmt::format("{} {}: {}", f->failure.operation, ev::debug_form(f->failure.component), f->failure.message));
        }
        EXPECT_THAT(failures, ElementsAreArray(c.failures));
        ASSERT_EQ(started->final_observations().operators.size(), 1u);
        // One in both cases: the shutdown failure belongs to the runtime and is not charged to the
        // operator.
        EXPECT_EQ(started->final_observations().operators.front().finalization_failures_total, 1u);
    }
    // The held close has to be over by now as well, although the stop did not wait for all of it.
    expect_threads_as_before();
}

TEST_F(OperatorStartTest, PushedPcmIsGainedIntoAPolledAndASignalEndpointWhileTheMicrophoneFeedsAnotherOperator) {
    OperatorRig rig;
    // A registry of the test's own, because the polled endpoint has to be registered beside the
    // scripted ones. That is also why the session is started directly and not with `rig.start`.
    endpoint::EndpointDriverRegistry endpoints;
    for (const auto& [op, type] : {std::pair{audio_endpoint_operator, audio_endpoint_type},
                                   std::pair{mono_endpoint_operator, mono_endpoint_type},
                                   std::pair{prepare::testing::text_endpoint_operator, prepare::testing::text_endpoint_type}}) {
        ASSERT_TRUE(endpoints.register_factory(std::string(op), graph::NodeTypeId(type), rig.factory));
    }
    // The handle stays with the test: its receipt is where the gained audio is read back.
    const auto polled = register_polled_audio(endpoints);

    auto session = must(draft::Session::create());
    auto pcm = must(session.source(std::string(extensions::audio_input::pcm_source_type_id), {}));
    // Declared before the level operator, so the gain is instance 1 and the first entry in the
    // live and final lists.
    auto gain = operator_of(session, run_gain_operator);
    must(must(pcm.output("audio")).connect(must(gain.input("in"))));
    // The gain emits its audio as a signal. Re-entering turns it back into session audio through a
    // bridge, which has its own record in the final observations.
    must(must(must(gain.output("out")).reenter_audio()).send(must(session.polled_audio())));
    must(must(gain.output("meter")).send(prepare::testing::captions(session)));
    auto level = operator_of(session, run_level_operator);
    must(microphone(session).connect(must(level.input("audio"))));
    must(must(level.output("text")).send(prepare::testing::captions(session)));
    auto spec = must(session.freeze());
    // Needs the source id that freezing has assigned, and must come before `spec` is moved into
    // the start.
    auto writer = rig.bind_pcm(spec.source_instances.front().source_id, 8);

    auto started = start_prepared_session_cancellable_with_trace(rig.prepared(std::move(spec)), rig.captures.backends,
                                                                 endpoints, rig.engine.sources, rig.options, rig.token,
                                                                 std::nullopt);
    ASSERT_TRUE(started) << started.error().error.to_string();
    ASSERT_EQ(started->operators().size(), 2u);

    // Each frame is polled back before the next is pushed, so none is dropped on the way.
    constexpr int kFrames = 10;
    std::vector<float> polled_first_samples;
    for (int i = 0; i < kFrames; ++i) {
        auto buffer = writer.try_acquire();
        ASSERT_TRUE(buffer) << buffer.error().to_string();
        // Each frame is filled with its own level, 0.05, 0.10 and so on up to 0.50, so a lost,
        // repeated or swapped frame shows in the values read back.
        const std::vector<float> samples(960, 0.05f * static_cast<float>(i + 1));
        ASSERT_TRUE(buffer->try_copy_from_slice(samples));
        ASSERT_TRUE(writer.try_send(std::move(*buffer)));
        ASSERT_TRUE(eventually([&] {
            auto lease = polled.receipt().wait_poll(10ms);
            // Nothing has arrived yet; the surrounding poll tries again.
            if (!lease || !*lease) return false;
            for (std::size_t f = 0; f < (*lease)->len(); ++f) {
                const auto frame = (*lease)->frame(f);
                // All samples must match the first, so comparing one sample per frame later on
                // stands for the whole frame.
                for (float sample : frame.samples()) EXPECT_FLOAT_EQ(sample, frame.samples().front());
                polled_first_samples.push_back(frame.samples().front());
            }
            // Exact equality: a frame delivered twice would push the count past the target, and
            // the wait would fail.
            return polled_first_samples.size() == static_cast<std::size_t>(i + 1);
        })) << i;
    }
    std::vector<float> expected;
    // The pushed level times the gain: 0.05 becomes 0.025 and 0.50 becomes 0.25. FloatEq allows
    // for rounding in the last places.
    for (int i = 0; i < kFrames; ++i) expected.push_back(0.05f * static_cast<float>(i + 1) * kGain);
    EXPECT_THAT(polled_first_samples, ::testing::Pointwise(::testing::FloatEq(), expected));

    // The microphone's frames reach the level operator through its stem.
    auto mic = rig.captures.scripts->opened.front();
    auto mic_pool = frame::AudioBufferPool::create(8, 960);
    constexpr int kMicFrames = 4;
    for (int i = 0; i < kMicFrames; ++i) {
        auto frame = capture::test::make_mono_frame(*mic_pool, mic->source_id, i);
        ASSERT_TRUE(frame);
        // Just a closed gate is ruled out here. A frame lost in some other way would show in the
        // count of texts below.
        ASSERT_NE(mic->delivery->frames.try_send(std::move(*frame)),
                  capture::frame_stream::CapturedFrameSendResult::GateClosed);
        // Spaces the frames out so that the level operator can keep up with them.
        std::this_thread::sleep_for(5ms);
    }
    // The gain's and the level's texts, at their captions endpoints.
    EXPECT_TRUE(eventually([&] { return rig.script->signals_received.load() == kFrames + kMicFrames; }))
        << rig.script->signals_received.load();

    // Live records: the gain's sole plan-edge input is its edge's own snapshot.
    const RunningOperatorBinding& gain_binding = started->operators().front();
    EXPECT_EQ(gain_binding.operator_instance_id, graph::OperatorInstanceId(1));
    // The gain has one input, so the sum over its ports must be the same record as that of the
    // port.
    EXPECT_EQ(OperatorInputObservationBinding::aggregate(gain_binding.inputs),
              OperatorInputObservationBinding::per_port(gain_binding.inputs).front().delivery);
    EXPECT_TRUE(has_thread(kOperatorThread));

    const SessionStopOutcome outcome = started->stop_once(false);
    started->set_stop_outcome(outcome);
    // A default outcome means that the stop counted no failures at all.
    EXPECT_EQ(outcome, SessionStopOutcome{});

    const auto& finals = started->final_observations();
    ASSERT_EQ(finals.operators.size(), 2u);
    const OperatorFinalMetrics& gain_final = finals.operators[0];
    ASSERT_EQ(gain_final.input_ports.size(), 1u);
    EXPECT_EQ(gain_final.input_ports[0].input_port_name, "in");
    EXPECT_EQ(gain_final.input_delivery, gain_final.input_ports[0].delivery);
    // Ten frames delivered and ten processed: the stop neither lost a frame nor ran one twice.
    EXPECT_EQ(gain_final.input_delivery.frames_delivered_total, static_cast<std::uint64_t>(kFrames));
    EXPECT_EQ(gain_final.observations.processed_total, static_cast<std::uint64_t>(kFrames));
    EXPECT_TRUE(gain_final.observations.joined);
    const OperatorFinalMetrics& level_final = finals.operators[1];
    EXPECT_EQ(level_final.input_delivery.frames_delivered_total, static_cast<std::uint64_t>(kMicFrames));
    EXPECT_EQ(level_final.observations.processed_total, static_cast<std::uint64_t>(kMicFrames));
    // The session's own bridge (the pushed PCM) first, then the gain's.
    ASSERT_EQ(finals.audio_reentry.size(), 2u);
    // The bridge for pushed PCM belongs to the session, so it names no operator.
    EXPECT_FALSE(finals.audio_reentry[0].operator_instance_id);
    EXPECT_EQ(finals.audio_reentry[1].operator_instance_id, graph::OperatorInstanceId(1));
    const auto& reentry = finals.audio_reentry[1].observation;
    // One audio frame went into the bridge for each frame gained; the meter's texts are not
    // counted here.
    EXPECT_EQ(reentry.counts.enqueued_total, static_cast<std::uint64_t>(kFrames));
    EXPECT_TRUE(reentry.joined);
    EXPECT_EQ(reentry.pool_slots, kBridgePoolSlots);
    EXPECT_FALSE(has_thread(kOperatorThread));
}

// The level operator declares a mono input, while the application delivers two channels. The
// session has to mix them down on the way, or the operator could not take the frames.
TEST_F(OperatorStartTest, AStereoApplicationReachesAMonoOperatorInputThroughTheMonoMixer) {
    OperatorRig rig;
    auto session = must(draft::Session::create());
    auto level = operator_of(session, run_level_operator);
    must(application(session, "com.example.music").connect(must(level.input("audio"))));
    must(must(level.output("text")).send(prepare::testing::captions(session)));

    auto started = rig.start(must(session.freeze()), false);
    ASSERT_TRUE(started) << started.error().error.to_string();

    auto app = rig.captures.scripts->opened.front();
    // 1920 samples are 960 per channel for two channels, which is 20 ms at 48000 Hz.
    auto pool = frame::AudioBufferPool::create(8, 1920);
    constexpr int kFrames = 3;
    for (int i = 0; i < kFrames; ++i) {
        // The timestamps keep the same pace: 1000, 20001000 and 40001000 ns for the three frames.
        auto frame = capture::test::make_frame(*pool,
                                               frame::AudioFrameInfo{.stream_id = 0,
                                                                     .source_id = app->source_id,
                                                                     .sequence_number = static_cast<std::uint64_t>(i),
                                                                     .timestamp_ns = 1000 + i * 20'000'000ull,
                                                                     .sample_rate_hz = 48000,
                                                                     .channels = 2},
                                               std::vector<float>(1920, 0.25f));
        ASSERT_TRUE(frame);
        // As with a microphone, a closed gate is the one result that fails here; the count below
        // finds any frame lost later.
        ASSERT_NE(app->delivery->frames.try_send(std::move(*frame)),
                  capture::frame_stream::CapturedFrameSendResult::GateClosed);
        std::this_thread::sleep_for(5ms);
    }
    // The level operator emits one text per frame, so three texts mean that all three frames came
    // through the mixer.
    EXPECT_TRUE(eventually([&] { return rig.script->signals_received.load() == kFrames; }))
        << rig.script->signals_received.load();

    const SessionStopOutcome outcome = started->stop_once(false);
    started->set_stop_outcome(outcome);
    EXPECT_EQ(outcome, SessionStopOutcome{});
    // The final record must agree with the texts: one operator, three frames processed.
    ASSERT_EQ(started->final_observations().operators.size(), 1u);
    EXPECT_EQ(started->final_observations().operators[0].observations.processed_total,
              static_cast<std::uint64_t>(kFrames));
}

// Two pushed streams into the "left" and "right" inputs of one operator: each frame reaches the
// operator under the port its route binds, and each port's delivery counts its own frames.
TEST_F(OperatorStartTest, TwoPushedStreamsReachTheTwoAudioInputsOfOneOperatorUnderTheirOwnPorts) {
    OperatorRig rig;
    auto session = must(draft::Session::create());
    // Declared left then right, which puts them at 0 and 1 in the frozen list of sources.
    auto left = must(session.source(std::string(extensions::audio_input::pcm_source_type_id), {}));
    auto right = must(session.source(std::string(extensions::audio_input::pcm_source_type_id), {}));
    auto mix = operator_of(session, run_mix2_operator);
    // The port name given here is the one the node must receive with each frame of that stream.
    must(must(left.output("audio")).connect(must(mix.input("left"))));
    must(must(right.output("audio")).connect(must(mix.input("right"))));
    must(must(mix.output("text")).send(prepare::testing::captions(session)));
    auto spec = must(session.freeze());
    // Relies on the declaration order above; swapping the two indices would send the left value
    // into the right port.
    auto left_writer = rig.bind_pcm(spec.source_instances[0].source_id);
    auto right_writer = rig.bind_pcm(spec.source_instances[1].source_id);

    auto started = rig.start(std::move(spec), false);
    ASSERT_TRUE(started) << started.error().error.to_string();

    // One frame into each input, then both texts back before the next pair, so none is dropped.
    constexpr int kFrames = 20;
    for (int i = 0; i < kFrames; ++i) {
        // The value marks the stream, 0.1 for left and 0.2 for right. The pairs hold pointers, so
        // the loop uses the two writers themselves.
        for (auto [writer, value] : {std::pair{&left_writer, 0.1f}, std::pair{&right_writer, 0.2f}}) {
            auto buffer = writer->try_acquire();
            ASSERT_TRUE(buffer) << buffer.error().to_string();
            ASSERT_TRUE(buffer->try_copy_from_slice(std::vector<float>(960, value)));
            ASSERT_TRUE(writer->try_send(std::move(*buffer)));
        }
        // Two texts per round: 2 after the first pair and 40 after the last.
        ASSERT_TRUE(eventually([&] { return rig.script->signals_received.load() == 2u * (i + 1); }))
            << i << ": " << rig.script->signals_received.load();
    }

    // The node noted the port and first sample of each frame before processing it, so the list is
    // complete once the texts are back.
    const auto seen = rig.mix2->script->audio_inputs();
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(2 * kFrames));
    // Exact float comparison works, because the samples are noted as they arrived, before any
    // arithmetic. A frame under the wrong port would appear as "left" with 0.2 and lower this
    // count.
    EXPECT_EQ(std::ranges::count(seen, std::pair{std::string("left"), 0.1f}), kFrames);
    EXPECT_EQ(std::ranges::count(seen, std::pair{std::string("right"), 0.2f}), kFrames);

    const SessionStopOutcome outcome = started->stop_once(false);
    started->set_stop_outcome(outcome);
    EXPECT_EQ(outcome, SessionStopOutcome{});
    ASSERT_EQ(started->final_observations().operators.size(), 1u);
    const OperatorFinalMetrics& mixed = started->final_observations().operators[0];
    // Both ports feed one operator, so it processes 40 frames in total while each port's record
    // shows 20.
    EXPECT_EQ(mixed.observations.processed_total, static_cast<std::uint64_t>(2 * kFrames));
    ASSERT_EQ(mixed.input_ports.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // The port records follow the order of the operator's declared inputs, left before right.
        EXPECT_EQ(mixed.input_ports[i].input_port_name, i == 0 ? "left" : "right");
        EXPECT_EQ(mixed.input_ports[i].delivery.frames_delivered_total, static_cast<std::uint64_t>(kFrames)) << i;
    }
}

}  // namespace
}  // namespace tindervox::session::lifecycle::running::testing
