// The declaration draft and its stream handles: id allocation, the frozen and poisoned states,
// partial effects of multi-step declarations, and route checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/model/session/declaration/session.h"

namespace tindervox::session::declaration::draft {
namespace {

using endpoint::EndpointConfiguration;
using endpoint::EndpointDescriptor;
using error::SessionError;
using error::SessionErrorKind;

// IdCounter takes the last id it handed out, so IdCounter(max_id) has nothing left to give.
// testing::seed_next_session_id takes the next id instead, so seeding it with max_id still allows
// one session.
constexpr std::uint64_t max_id = std::numeric_limits<std::uint64_t>::max();

// Reduces a result of any success type to one string, so a test can compare the whole error
// sentence. A success becomes "<ok>", which makes an unexpected success show up as a plain
// mismatch and keeps error() from being read when there is no error.
template <class T>
std::string error_text(const util::Result<T, SessionError>& result) {
    return result ? std::string("<ok>") : result.error().to_string();
}

// A descriptor that passes the endpoint checks. It is returned by value, so a test can blank one
// field of its own copy and know that this field alone causes the refusal.
EndpointDescriptor descriptor() {
    return {graph::NodeTypeId("endpoint.test"), "io.test.endpoint.v1", EndpointConfiguration().with("k", "v"),
            std::nullopt};
}

// The default id is accepted; tests of the blank check pass "", " " or " \t" instead. Repeated
// calls give equal operators, which the draft still stores as separate instances with their own
// ids.
Operator op(std::string id = "io.test.operator.v1") { return {std::move(id), graph::NodeConfig()}; }

// Each call uses up one id from the process-wide session counter. Tests therefore compare against
// session.session_id() and expect a fixed number only after seeding the counter.
Session new_session() { return Session::create().value(); }

// Reads or seeds the draft under its lock.
SessionShared::Locked locked(const Session& session) { return session.shared()->lock().value(); }

TEST(SessionDeclDraft, FirstSessionOfAProcessHasIdOne) {
    // A fresh process: the re-executed test binary runs only this test.
    const auto style = GTEST_FLAG_GET(death_test_style);
    // The flag is global to the test process, so its old value is saved above and put back after
    // the check; otherwise later death tests would inherit this style.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The comparison runs in the child and its exit code carries the answer: 0 for id 1, 1 for
    // another id. In the parent, the id would depend on how many sessions earlier tests had
    // created. The empty pattern accepts whatever the child writes to stderr.
    EXPECT_EXIT(std::exit(Session::create().value().session_id() == SessionId(1) ? 0 : 1), ::testing::ExitedWithCode(0),
                "");
    GTEST_FLAG_SET(death_test_style, style);
}

// Dense means without gaps: 8 threads taking 200 ids each must together hold 1600 consecutive
// numbers, whichever thread got which.
TEST(SessionDeclDraft, EightThreadsGetUniqueDenseSessionIds) {
    constexpr int threads = 8;
    constexpr int per_thread = 200;
    std::vector<std::vector<std::uint64_t>> ids(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // Each worker appends only to its own inner list, and the outer vector already has its
        // final size, so the lists need no lock of their own.
        workers.emplace_back([&ids, t] {
            for (int i = 0; i < per_thread; ++i) ids[t].push_back(Session::create().value().session_id().value());
        });
    }
    for (auto& worker : workers) worker.join();
    std::vector<std::uint64_t> all;
    for (const auto& list : ids) all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    // Both factors are constants, so the braces accept the conversion from int to size_t without a
    // narrowing error.
    ASSERT_EQ(all.size(), std::size_t{threads * per_thread});
    // The first id is unknown, since earlier tests may have created sessions, so the run is
    // checked relative to all[0]. After sorting, a duplicate makes a later element smaller than
    // all[0] + i, and a gap makes it larger.
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i], all[0] + i);
}

TEST(SessionDeclDraft, EightThreadsOnOneDraftGetUniqueDenseStemIds) {
    const auto session = new_session();
    constexpr int threads = 8;
    constexpr int per_thread = 100;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The handle is captured by value; copies still refer to one draft, so the 800 captures
        // compete for the same stem counter.
        workers.emplace_back([session] {
            const Session copy = session;  // any handle of the draft declares on the same draft
            // A failed ASSERT returns from this lambda only and does not stop the other workers or
            // the test body. The size check after the joins then stops the test if stems are
            // missing.
            for (int i = 0; i < per_thread; ++i) ASSERT_TRUE(copy.capture(selector::SystemAudio{}).has_value());
        });
    }
    for (auto& worker : workers) worker.join();
    // The lock is taken after the joins because capture needs it too. Held earlier, it would keep
    // the workers waiting while this thread waited for them in join.
    auto draft = locked(session);
    ASSERT_EQ(draft->stems.size(), std::size_t{threads * per_thread});
    // Declaration order is lock order, so the list holds the ids 1..800 in sequence.
    for (std::size_t i = 0; i < draft->stems.size(); ++i) EXPECT_EQ(draft->stems[i].stem_id, graph::StemId(i + 1));
}

TEST(SessionDeclDraft, SessionIdsEndAtTheMaximumInsteadOfWrapping) {
    // Sets the id the next session receives, so the first create gets max_id itself and the second
    // has no id left. Wrapping would have handed out 0 or repeated old ids.
    testing::seed_next_session_id(max_id);
    const auto last = Session::create();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->session_id(), SessionId(max_id));
    const auto exhausted = Session::create();
    EXPECT_EQ(error_text(exhausted), "session identifier space is exhausted");
    // The counter is shared by the whole process, so leaving it exhausted would make session
    // creation fail in tests that run later. The check that follows also shows that exhaustion
    // ends once the counter is seeded again.
    testing::seed_next_session_id(1000);
    EXPECT_EQ(Session::create().value().session_id(), SessionId(1000));
}

// Stems, source instances, sources, streams, operators, endpoints and routes are numbered
// separately, so declaring one kind does not move the others on. The declarations are interleaved
// here to show it: the endpoint comes after four other kinds and still gets id 1.
TEST(SessionDeclDraft, FirstIdOfEveryKindIsOne) {
    const auto session = new_session();
    const auto stem = session.capture(selector::Microphone{}).value();
    EXPECT_EQ(stem.stem_id(), graph::StemId(1));
    const auto source = session.source("io.tindervox.source.pcm.v1", {{"rate", "48000"}}).value();
    EXPECT_EQ(source.source_instance_id(), graph::SourceInstanceId(1));
    EXPECT_EQ(source.source_id(), 1u);
    const auto output = source.output("pcm").value();
    EXPECT_EQ(output.stream_id(), 1u);
    // The output carries the source id of its instance, next to a stream id from a different
    // counter; both happen to be 1.
    EXPECT_EQ(output.source_id(), 1u);
    const auto operator_handle = session.add_operator(op()).value();
    EXPECT_EQ(operator_handle.operator_instance_id(), graph::OperatorInstanceId(1));
    const auto endpoint = session.endpoint(descriptor()).value();
    EXPECT_EQ(endpoint.endpoint_id, graph::EndpointId(1));
    EXPECT_EQ(endpoint.session_id, session.session_id());
    // Routes to endpoints and routes to operators draw from one counter, so the send takes route 1
    // and the connect below takes route 2.
    EXPECT_EQ(stem.send(endpoint).value(), graph::RouteId(1));
    EXPECT_EQ(output.connect(operator_handle.input("in").value()).value(), graph::RouteId(2));
}

TEST(SessionDeclDraft, OnlyConnectorEndpointsAllocateAConnectorId) {
    const auto session = new_session();
    const auto plain = session.endpoint(descriptor()).value();
    const auto browser = session.browser("").value();  // the uri is not checked
    const auto connector = session.connector_endpoint(descriptor()).value();
    // The caller's 42 is stored as given and bypasses the connector counter.
    const auto given = session.add_endpoint(descriptor(), 42).value();
    EXPECT_EQ(plain.connector_id, std::nullopt);
    EXPECT_EQ(browser.connector_id, std::nullopt);
    EXPECT_EQ(connector.connector_id, 1u);
    EXPECT_EQ(given.connector_id, 42u);
    // Endpoint ids run across the four ways of declaring an endpoint: plain takes 1, browser 2,
    // connector 3 and given 4.
    EXPECT_EQ(connector.endpoint_id, graph::EndpointId(3));
    EXPECT_EQ(given.endpoint_id, graph::EndpointId(4));

    auto draft = locked(session);
    // Stays at 1 after the endpoint with 42: a connector id supplied from outside does not move
    // the counter forward.
    EXPECT_EQ(draft->counters.connector_ids.last(), 1u);
    ASSERT_EQ(draft->endpoints.size(), 4u);
    // The browser endpoint was declared second, hence index 1. It is stored like other endpoints,
    // with a fixed node type and operator id, and the uri becomes its single configuration entry.
    // An empty uri is kept as an empty value and not dropped.
    const auto& b = draft->endpoints[1];
    EXPECT_EQ(b.node_type_id.text(), "endpoint.browser.remote");
    EXPECT_EQ(b.operator_id, "io.tindervox.browser.webrtc.v1");
    EXPECT_EQ(b.configuration.size(), 1u);
    EXPECT_EQ(b.configuration.get("receiver_uri"), "");
    EXPECT_FALSE(b.configuration.is_sensitive("receiver_uri"));
    EXPECT_EQ(b.route_settings, std::nullopt);
    EXPECT_EQ(draft->endpoints[2].connector_id, 1u);
    EXPECT_EQ(draft->endpoints[3].connector_id, 42u);
}

TEST(SessionDeclDraft, InvalidEndpointDescriptorsDeclareNothing) {
    const auto session = new_session();
    auto bad = descriptor();
    // One space is enough: the check looks for visible content, not for length zero.
    bad.operator_id = " ";
    const auto stem = session.capture(selector::SystemAudio{}).value();
    // The three calls return the same result type, so one list can hold them. Each must refuse the
    // descriptor before it takes an id, which the counters at the end confirm.
    for (const auto& result : {session.endpoint(bad), session.connector_endpoint(bad), stem.declare_endpoint_and_send(bad)}) {
        EXPECT_EQ(error_text(result), "endpoint descriptor is invalid: operator id cannot be empty");
    }
    // add_endpoint leaves checking to its caller and to the freeze.
    EXPECT_TRUE(session.add_endpoint(bad, std::nullopt).has_value());
    auto draft = locked(session);
    // The one stored endpoint comes from add_endpoint. Its id is 1, so the three refusals before
    // it used up no endpoint id, and the connector counter is still at 0.
    EXPECT_EQ(draft->endpoints.size(), 1u);
    EXPECT_EQ(draft->counters.endpoint_ids.last(), 1u);
    EXPECT_EQ(draft->counters.connector_ids.last(), 0u);
}

TEST(SessionDeclDraft, BlankOperatorIdAllocatesNothing) {
    const auto session = new_session();
    const auto refused = session.add_operator(op(" \t"));
    EXPECT_EQ(error_text(refused), "operator descriptor is invalid: operator id cannot be empty");
    // Getting id 1 here proves that the refused call did not advance the operator counter.
    EXPECT_EQ(session.add_operator(op()).value().operator_instance_id(), graph::OperatorInstanceId(1));
    EXPECT_EQ(locked(session)->operators.size(), 1u);
}

// Freezing marks the draft as frozen even when validation then fails, so a caller cannot add the
// missing source and try again on the same session.
TEST(SessionDeclDraft, FailedFreezeLeavesTheDraftFrozen) {
    const auto session = new_session();
    // Copied before the freeze, yet it sees the frozen state, because the flag lives in the shared
    // draft and not in the handle.
    const auto copy = session;
    EXPECT_EQ(error_text(session.freeze()), "session must contain at least one built-in or external source");
    const auto frozen = fmt::format("session draft {} is already frozen", session.session_id());
    EXPECT_EQ(error_text(copy.capture(selector::SystemAudio{})), frozen);
    EXPECT_EQ(error_text(copy.source("io.tindervox.source.pcm.v1", {})), frozen);
    EXPECT_EQ(error_text(copy.add_operator(op())), frozen);
    EXPECT_EQ(error_text(copy.endpoint(descriptor())), frozen);
    EXPECT_EQ(error_text(copy.connector_endpoint(descriptor())), frozen);
    EXPECT_EQ(error_text(copy.browser("wss://relay")), frozen);
    // The draft still has no source, but the second freeze reports the frozen state instead: that
    // check comes before validation.
    EXPECT_EQ(error_text(copy.freeze()), frozen);
    // The refused capture did not take a stem id either.
    EXPECT_EQ(locked(session)->counters.stem_ids.last(), 0u);
}

TEST(SessionDeclDraft, FreezeCopiesTheDraftAtVersionOneFive) {
    const auto session = new_session();
    const auto stem = session.capture(selector::ApplicationName{"Music"}).value();
    const auto source = session.source("io.tindervox.source.pcm.v1", {{"b", "2"}, {"a", "1"}}).value();
    const auto pcm = source.output("pcm").value();
    const auto endpoint = session.endpoint(descriptor()).value();
    // Stores operator 1 and routes pcm to its "in" port as route 1. The two sends below add routes
    // 2 and 3, which gives the three connections checked at the end.
    const auto derived = pcm.stream().through_ports(op(), "in", "audio").value();
    // The re-entered audio becomes stem 2, because the capture took 1, and gets source id 2 and
    // stream id 2, because the pcm source and its output took 1 of each.
    const auto reentered = derived.reenter_audio().value();
    ASSERT_TRUE(stem.send(endpoint).has_value());
    ASSERT_TRUE(reentered.send(endpoint).has_value());

    const auto spec = session.freeze();
    ASSERT_TRUE(spec.has_value()) << spec.error().to_string();
    EXPECT_EQ(spec->session_id, session.session_id());
    EXPECT_EQ(spec->version, (spec::SpecVersion{1, 5}));
    // Locked only after freeze has returned, since freeze needs the same lock. The lists are then
    // compared one by one with what the draft still holds, so freezing must copy them and not move
    // them out.
    auto draft = locked(session);
    EXPECT_TRUE(draft->frozen);
    EXPECT_EQ(spec->stems, draft->stems);
    EXPECT_EQ(spec->source_instances, draft->source_instances);
    EXPECT_EQ(spec->source_outputs, draft->source_outputs);
    EXPECT_EQ(spec->generated_audio, draft->generated_audio);
    EXPECT_EQ(spec->endpoints, draft->endpoints);
    EXPECT_EQ(spec->operators, draft->operators);
    EXPECT_EQ(spec->connections, draft->connections);
    ASSERT_EQ(spec->connections.size(), 3u);
    EXPECT_EQ(spec->connections[0].origin,
              spec::StreamOrigin(spec::SourceOutputOrigin{"pcm", graph::SourceInstanceId(1), 1, 1}));
    EXPECT_EQ(spec->connections[0].target, spec::ConnectionTarget(graph::OperatorInstanceId(1)));
    EXPECT_EQ(spec->connections[0].input_port, "in");
    ASSERT_EQ(spec->generated_audio.size(), 1u);
    EXPECT_EQ(spec->generated_audio[0],
              (spec::GeneratedAudioIngressSpec{"audio", graph::StemId(2), graph::OperatorInstanceId(1), 2, 2}));
}

TEST(SessionDeclDraft, SecondFreezeOfAValidDraftReportsDraftFrozen) {
    const auto session = new_session();
    const auto stem = session.capture(selector::SystemAudio{}).value();
    ASSERT_TRUE(stem.send(session.endpoint(descriptor()).value()).has_value());
    ASSERT_TRUE(session.freeze().has_value());
    // The first freeze succeeded, so this refusal cannot come from a validation fault. The error
    // is compared as a value here, which covers its kind and session id and not just its text.
    const auto second = session.freeze();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), SessionError(error::DraftFrozen{session.session_id()}));
}

TEST(SessionDeclDraft, AbandonedLockPoisonsTheDraft) {
    const auto session = new_session();
    const auto stem = session.capture(selector::SystemAudio{}).value();
    try {
        // The exception leaves this block while the lock is held, so the lock is released by stack
        // unwinding, and that is what poisons the draft. Locks released normally, as elsewhere in
        // these tests, do not.
        auto draft = locked(session);
        // Leaves the draft half updated: the stem is gone although its handle still exists.
        // Poisoning keeps later calls from building on such a state.
        draft->stems.clear();
        throw std::runtime_error("abandoned mid-update");
    } catch (const std::runtime_error&) {
    }
    const std::string poisoned = "session draft lock is poisoned";
    EXPECT_EQ(error_text(session.capture(selector::SystemAudio{})), poisoned);
    // The operator id is blank as well, but the poisoned lock is reported: add_operator takes the
    // lock before it checks the id.
    EXPECT_EQ(error_text(session.add_operator(op(" "))), poisoned);
    EXPECT_EQ(error_text(stem.stream().through_ports(op(), std::nullopt, std::nullopt)), poisoned);
    EXPECT_EQ(error_text(session.freeze()), poisoned);
    EXPECT_EQ(error_text(session.shared()->lock()), poisoned);
}

TEST(SessionDeclHandles, ThroughPortsKeepsTheOperatorWhenItsInputFails) {
    const auto session = new_session();
    const auto stem = session.capture(selector::SystemAudio{}).value();
    // through_ports first stores the operator, then checks the input port, then connects. The
    // blank port stops it at the second step, and the first step is not undone: operator 1 stays
    // in the draft without a connection, and no route id is used.
    const auto result = stem.stream().through_ports(op(), " ", "out");
    EXPECT_EQ(error_text(result), "operator descriptor is invalid: operator input port cannot be empty");
    auto draft = locked(session);
    ASSERT_EQ(draft->operators.size(), 1u);
    EXPECT_EQ(draft->operators[0].operator_instance_id, graph::OperatorInstanceId(1));
    EXPECT_TRUE(draft->connections.empty());
    EXPECT_EQ(draft->counters.route_ids.last(), 0u);
}

TEST(SessionDeclHandles, ThroughPortsRefusesABlankOperatorIdBeforeAnyRoute) {
    const auto session = new_session();
    const auto stem = session.capture(selector::SystemAudio{}).value();
    // Here the first step fails, so in contrast to a blank input port no operator is left behind.
    EXPECT_EQ(error_text(stem.stream().through_ports(op(""), "in", std::nullopt)),
              "operator descriptor is invalid: operator id cannot be empty");
    auto draft = locked(session);
    EXPECT_TRUE(draft->operators.empty());
    EXPECT_TRUE(draft->connections.empty());
}

TEST(SessionDeclHandles, DeclareEndpointAndSendKeepsTheEndpointWhenItsRouteFails) {
    const auto session = new_session();
    const auto stem = session.capture(selector::SystemAudio{}).value();
    // The temporary lock ends with this statement, so the next call can take it. With max_id as
    // the last id handed out, the next route allocation must fail.
    locked(session)->counters.route_ids = IdCounter(max_id);
    EXPECT_EQ(error_text(stem.declare_endpoint_and_send(descriptor())), "session identifier space is exhausted");
    auto draft = locked(session);
    // The endpoint was declared before its route was attempted, and it stays. The caller gets an
    // error and no handle, although endpoint 1 now exists in the draft.
    ASSERT_EQ(draft->endpoints.size(), 1u);
    EXPECT_EQ(draft->endpoints[0].endpoint_id, graph::EndpointId(1));
    EXPECT_TRUE(draft->connections.empty());
}

TEST(SessionDeclHandles, DeclareEndpointAndSendRoutesToTheDefaultInput) {
    const auto session = new_session();
    const auto stem = session.capture(selector::SystemAudio{}).value();
    const auto endpoint = stem.declare_endpoint_and_send(descriptor()).value();
    // The empty first field is the connector id: this call declares a plain endpoint, so none is
    // allocated.
    EXPECT_EQ(endpoint, (EndpointHandle{std::nullopt, session.session_id(), graph::EndpointId(1)}));
    auto draft = locked(session);
    ASSERT_EQ(draft->connections.size(), 1u);
    // The empty input port stands for the endpoint's default input; no port name is filled in.
    EXPECT_EQ(draft->connections[0], (spec::ConnectionSpec{graph::EndpointId(1), std::nullopt,
                                                           spec::StemOrigin{graph::StemId(1)}, graph::RouteId(1)}));
}

// An output is identified by its source instance and the exact bytes of its port name. Asking
// again returns the existing stream, so "pcm" twice gives stream 1, while "PCM" gives stream 2.
TEST(SessionDeclHandles, SourceOutputReusesTheStreamIdOfAByteEqualPort) {
    const auto session = new_session();
    const auto source = session.source("io.tindervox.source.pcm.v1", {}).value();
    const auto first = source.output("pcm").value();
    const auto again = source.output(std::string("pcm")).value();
    const auto other = source.output("PCM").value();
    EXPECT_EQ(first.stream_id(), 1u);
    EXPECT_EQ(again.stream_id(), 1u);
    EXPECT_EQ(other.stream_id(), 2u);
    EXPECT_EQ(again.stream().origin(), first.stream().origin());
    // Another instance's output of the same name is its own stream.
    const auto second_source = session.source("io.tindervox.source.pcm.v1", {}).value();
    EXPECT_EQ(second_source.output("pcm").value().stream_id(), 3u);
    // Four calls to output leave three entries, since the repeated "pcm" added none.
    EXPECT_EQ(locked(session)->source_outputs.size(), 3u);
}

TEST(SessionDeclHandles, BlankSourceOutputPortIsRefusedBeforeTheLock) {
    const auto session = new_session();
    const auto source = session.source("io.tindervox.source.pcm.v1", {}).value();
    // This freeze fails but still leaves the draft frozen, which makes the order of checks
    // visible: a blank port is reported as such, while a valid port gets as far as the lock and
    // the frozen error.
    ASSERT_FALSE(session.freeze().has_value());
    EXPECT_EQ(error_text(source.output(" ")), "route descriptor is invalid: external source output port cannot be empty");
    EXPECT_EQ(error_text(source.output("pcm")), fmt::format("session draft {} is already frozen", session.session_id()));
}

TEST(SessionDeclHandles, NameOnlyOperationsCheckNamesAndWorkOnAFrozenDraft) {
    const auto session = new_session();
    const auto operator_handle = session.add_operator(op()).value();
    const auto derived = operator_handle.output("text").value();
    ASSERT_FALSE(session.freeze().has_value());

    EXPECT_EQ(operator_handle.input("in").value().port_name(), "in");
    EXPECT_EQ(operator_handle.output("audio").value().output_port(), "audio");
    EXPECT_EQ(derived.output("other").value().output_port(), "other");
    // The factory does not look the operator up: id 9 was never declared in this draft, and the
    // handle simply carries it.
    EXPECT_EQ(DerivedStreamHandle::create(session.shared(), session.session_id(), graph::OperatorInstanceId(9),
                                          std::nullopt)
                  .operator_instance_id(),
              graph::OperatorInstanceId(9));

    EXPECT_EQ(error_text(operator_handle.input("")), "operator descriptor is invalid: operator input port cannot be empty");
    EXPECT_EQ(error_text(operator_handle.output(" ")),
              "operator descriptor is invalid: operator output port cannot be empty");
    EXPECT_EQ(error_text(derived.output("\t")), "operator descriptor is invalid: operator output port cannot be empty");
    // Unlike input and output, re-entry allocates ids and stores an entry in the draft, so the
    // frozen state stops it.
    EXPECT_EQ(error_text(derived.reenter_audio()), fmt::format("session draft {} is already frozen", session.session_id()));
}

// Endpoint ids start at 1 in each draft, so an endpoint id alone cannot tell whose endpoint it is.
// The handle therefore carries its session id, and send compares that first.
TEST(SessionDeclHandles, ForeignEndpointIsRefusedByIdBeforeTheLock) {
    const auto a = new_session();
    const auto b = new_session();
    const auto stem = a.capture(selector::SystemAudio{}).value();
    const auto foreign = b.endpoint(descriptor()).value();
    ASSERT_FALSE(a.freeze().has_value());  // the id check comes before the frozen check
    EXPECT_EQ(error_text(stem.send(foreign)),
              fmt::format("endpoint belongs to session {}, expected {}", b.session_id(), a.session_id()));
}

TEST(SessionDeclHandles, EndpointRouteChecks) {
    const auto session = new_session();
    const auto stem = session.capture(selector::SystemAudio{}).value();
    const auto endpoint = session.endpoint(descriptor()).value();
    // Built by hand with the right session id, so it passes the session check and fails only when
    // endpoint 9 is looked up.
    const EndpointHandle unknown{std::nullopt, session.session_id(), graph::EndpointId(9)};
    // Both the endpoint and the port are wrong; the unknown endpoint is reported because the
    // lookup comes before the port check.
    EXPECT_EQ(error_text(stem.stream().send_to(unknown, " ")), "route references unknown endpoint EndpointId(9)");
    EXPECT_EQ(error_text(stem.stream().send_to(endpoint, "\n")),
              "route descriptor is invalid: endpoint input port cannot be empty");
    // Route 1 shows that the two refused sends did not use up route ids.
    EXPECT_EQ(stem.stream().send_to(endpoint, "left").value(), graph::RouteId(1));
    auto draft = locked(session);
    ASSERT_EQ(draft->connections.size(), 1u);
    EXPECT_EQ(draft->connections[0].input_port, "left");
}

TEST(SessionDeclHandles, OperatorInputOfAnotherDraftIsRefusedEvenWithTheSameSessionId) {
    testing::seed_next_session_id(5000);
    const auto a = new_session();
    // Seeding the same value again gives a and twin the id 5000, while other gets 5001. Comparing
    // session ids would let twin's operator through, so operator inputs have to be matched by the
    // draft they belong to.
    testing::seed_next_session_id(5000);
    const auto twin = new_session();
    const auto other = new_session();
    ASSERT_EQ(a.session_id(), twin.session_id());

    const auto stem = a.capture(selector::SystemAudio{}).value();
    const std::string refused = "operator descriptor is invalid: operator input belongs to a different Session";
    EXPECT_EQ(error_text(stem.connect(twin.add_operator(op()).value().input("in").value())), refused);
    EXPECT_EQ(error_text(stem.connect(other.add_operator(op()).value().input("in").value())), refused);
    EXPECT_TRUE(locked(a)->connections.empty());
}

TEST(SessionDeclHandles, ReenteredAudioIsRoutedLikeACapturedStem) {
    const auto session = new_session();
    const auto stem = session.capture(selector::SystemAudio{}).value();
    // With no port named, the operator's default input is used and the derived handle has no
    // output port.
    const auto derived = stem.stream().through_ports(op(), std::nullopt, std::nullopt).value();
    EXPECT_EQ(derived.output_port(), std::nullopt);
    const auto reentered = derived.reenter_audio().value();
    // Captured and re-entered stems share one counter: the capture took 1.
    EXPECT_EQ(reentered.stem_id(), graph::StemId(2));

    const auto endpoint = session.endpoint(descriptor()).value();
    const auto second = session.add_operator(op()).value();
    ASSERT_TRUE(reentered.send(endpoint).has_value());
    ASSERT_TRUE(reentered.connect(second.input("in").value()).has_value());
    ASSERT_TRUE(second.output("out").value().send(endpoint).has_value());

    auto draft = locked(session);
    ASSERT_EQ(draft->generated_audio.size(), 1u);
    // The stem id is 2, but source and stream ids are 1: a captured stem uses neither of those
    // counters, so the re-entry is the first to draw from them.
    EXPECT_EQ(draft->generated_audio[0],
              (spec::GeneratedAudioIngressSpec{std::nullopt, graph::StemId(2), graph::OperatorInstanceId(1), 1, 1}));
}

TEST(SessionDeclHandles, ExhaustedCountersKeepWhatEarlierStepsTook) {
    // Each case exhausts one counter on a fresh draft, runs a declaration that needs it, and then
    // checks what remains. Ids taken by earlier steps are not given back, but the entry that was
    // being declared is not stored.
    struct Case {
        const char* name;
        std::function<void(DraftCounters&)> seed;
        std::function<bool(const Session&)> declare;  // true when it succeeded
        std::function<void(const SessionDraft&)> check;
    };
    const std::vector<Case> cases = {
        {"stem", [](DraftCounters& c) { c.stem_ids = IdCounter(max_id); },
         [](const Session& s) { return s.capture(selector::SystemAudio{}).has_value(); },
         [](const SessionDraft& d) { EXPECT_TRUE(d.stems.empty()); }},
        {"source id after instance id", [](DraftCounters& c) { c.source_ids = IdCounter(max_id); },
         [](const Session& s) { return s.source("io.tindervox.source.pcm.v1", {}).has_value(); },
         [](const SessionDraft& d) {
             EXPECT_TRUE(d.source_instances.empty());
             // The instance id is taken first and stays used when the source id fails, so a later
             // instance would get 2 and the numbers would have a gap.
             EXPECT_EQ(d.counters.source_instance_ids.last(), 1u);
         }},
        {"connector id after endpoint id", [](DraftCounters& c) { c.connector_ids = IdCounter(max_id); },
         [](const Session& s) { return s.connector_endpoint(descriptor()).has_value(); },
         [](const SessionDraft& d) {
             EXPECT_TRUE(d.endpoints.empty());
             EXPECT_EQ(d.counters.endpoint_ids.last(), 1u);
         }},
        {"operator", [](DraftCounters& c) { c.operator_instance_ids = IdCounter(max_id); },
         [](const Session& s) { return s.add_operator(op()).has_value(); },
         [](const SessionDraft& d) { EXPECT_TRUE(d.operators.empty()); }},
        {"stream id of a new output", [](DraftCounters& c) { c.stream_ids = IdCounter(max_id); },
         [](const Session& s) { return s.source("io.tindervox.source.pcm.v1", {}).value().output("pcm").has_value(); },
         [](const SessionDraft& d) { EXPECT_TRUE(d.source_outputs.empty()); }},
        {"re-entry stream id after stem and source ids", [](DraftCounters& c) { c.stream_ids = IdCounter(max_id); },
         [](const Session& s) { return s.add_operator(op()).value().output("audio").value().reenter_audio().has_value(); },
         [](const SessionDraft& d) {
             // Re-entry takes a stem id, then a source id, then a stream id. The third fails, so
             // the first two counters stand at 1 with no entry to show for it.
             EXPECT_TRUE(d.generated_audio.empty());
             EXPECT_EQ(d.counters.stem_ids.last(), 1u);
             EXPECT_EQ(d.counters.source_ids.last(), 1u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto session = new_session();
        // The lock lasts only for this statement; declare has to take it again. In the check
        // below, the temporary lock lives until the call returns, so the draft reference stays
        // valid for that long.
        c.seed(locked(session)->counters);
        EXPECT_FALSE(c.declare(session));
        c.check(*locked(session));
    }
    // The largest id itself is still handed out.
    const auto session = new_session();
    // The last id handed out is set to max_id - 1, so one id is left, max_id. The capture after it
    // fails, and the counter stays at max_id instead of moving to 0.
    locked(session)->counters.stem_ids = IdCounter(max_id - 1);
    EXPECT_EQ(session.capture(selector::SystemAudio{}).value().stem_id(), graph::StemId(max_id));
    EXPECT_EQ(error_text(session.capture(selector::SystemAudio{})), "session identifier space is exhausted");
    EXPECT_EQ(locked(session)->counters.stem_ids.last(), max_id);
}

}  // namespace
}  // namespace tindervox::session::declaration::draft
