// Bus subscriptions declared through the Python class Session, over streams of its own engine draft:
// ids, the values read back, the refusals; and the reads a running session makes of a receipt.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "python/binding/types.h"
#include "python/graph/handles.h"
#include "python/session.h"
#include "python/signals/signal_objects.h"
#include "tests/cpp/python/graph_fixture.h"

namespace tindervox::python::signals::declaration_testing {
namespace {

namespace draft = ::tindervox::session::declaration::draft;

// Declares bus subscriptions from Python snippets, checks their ids, read-back values and
// refusals, then calls the C++ functions that look up and read the receipts. SetUp makes two
// Sessions and shared signal and settings objects; bind_streams adds an operator and a source to a
// Session's engine draft and binds their outputs as Python names. A stream belongs to the draft it
// came from, so bind_streams must run again whenever s or other is replaced. run() gives an empty
// string on success and the exception's text otherwise.
class BusSubscriptionDeclaration : public test::GraphModule {
protected:
    void SetUp() override {
        GraphModule::SetUp();
        ASSERT_EQ(run("s = Session()\nother = Session()\n"
                      "text = _SignalSpec('text', format='utf8')\n"
                      "bounded = _RouteSettings.bounded_async()\n"),
                  "");
        // The prefix keeps both sets of streams in one namespace, so a snippet can offer a stream
        // of other to s.
        bind_streams("s", "");
        bind_streams("other", "other_");
    }

    // `{prefix}derived`: output "out" of operator "x.op"; `{prefix}source`: output "out" of a source.
    void bind_streams(const char* session_name, const std::string& prefix) {
        // The engine session is reached through the Python object's own state, so the streams land
        // in the same draft that the subscribe methods later work on.
        const auto& state = binding::value_of<session::SessionState>(bound(session_name));
        const tindervox::Session& engine = *state.draft->session;
        auto op = engine.add_operator(draft::Operator{"x.op", graph::NodeConfig()});
        // A failed ASSERT leaves this helper only; when a test body made the call, that body runs
        // on.
        ASSERT_TRUE(op) << op.error().to_string();
        auto derived = op->output("out");
        ASSERT_TRUE(derived) << derived.error().to_string();
        bind((prefix + "derived").c_str(), pygraph::python_derived_stream(std::move(*derived)));
        auto source = engine.source("org.example.source.counter.v1", {});
        ASSERT_TRUE(source) << source.error().to_string();
        auto output = source->output("out");
        ASSERT_TRUE(output) << output.error().to_string();
        bind((prefix + "source").c_str(), pygraph::python_source_output(std::move(*output)));
    }
};

TEST_F(BusSubscriptionDeclaration, BothMethodsNumberTheirSubscriptionsAndReadBackNewValues) {
    for (const std::string method : {"subscribe_derived", "subscribe_source_output"}) {
        SCOPED_TRACE(method);
        const std::string stream = method == "subscribe_derived" ? "derived" : "source";
        // Fresh Sessions restart the numbering for each method. Without them the second pass would
        // continue from the ids used by the first, and the expected 1 and 2 would not hold.
        ASSERT_EQ(run("s = Session()\nother = Session()\n"), "");
        bind_streams("s", "");
        bind_streams("other", "other_");
        // The second call passes everything by keyword, which pins the parameter names. Reading
        // signal or route_settings builds a new object each time, so the snippet compares their
        // fields, not their identity.
        ASSERT_EQ(run("a = s." + method + "(" + stream + ", text, bounded)\n"
                      "b = s." + method + "(stream=" + stream + ", signal=text, route_settings=bounded)\n"
                      "assert (a.id, b.id) == (1, 2), (a.id, b.id)\n"
                      "assert a.session_id == s.id and b.session_id == s.id\n"
                      "assert a.route_id != b.route_id\n"
                      "assert a.signal is not a.signal and a.signal.kind == 'text' and a.signal.format == 'utf8'\n"
                      "assert a.route_settings is not a.route_settings\n"
                      "assert a.route_settings.backpressure == bounded.backpressure\n"
                      "assert type(a).__name__ == 'BusSubscription'\n"),
                  "");
        // The numbering runs on through some refusals. After two accepted and four refused calls
        // the last declaration expects id 5, so only two refusals use up an id. That fits the two
        // ValueErrors, raised once the arguments had converted, and not the two TypeErrors.
        EXPECT_EQ(run("s." + method + "(" + stream + ", text, _RouteSettings.realtime_audio())"),
                  "ValueError: [graph.invalid_contract] BusSubscription edge media does not support its SignalSpec");
        EXPECT_EQ(run("s." + method + "(other_" + stream + ", text, bounded)"),
                  "ValueError: [session.invalid_route] BusSubscription stream belongs to a different Session");
        // rfind with position 0 is a starts-with test: it returns 0 only when the text begins with
        // the prefix. The rest of the message is left open.
        EXPECT_EQ(run("s." + method + "(" + stream + ", text, None)").rfind("TypeError: argument 'route_settings'", 0),
                  0U);
        // Each method accepts one kind of stream, so the other kind fails as an argument of the
        // wrong type, before the question of which Session owns it.
        const std::string wrong_stream = stream == "derived" ? "source" : "derived";
        EXPECT_EQ(run("s." + method + "(" + wrong_stream + ", text, bounded)").rfind("TypeError: argument 'stream'", 0),
                  0U);
        // Each refused call above took an id all the same.
        ASSERT_EQ(run("c = s." + method + "(" + stream + ", text, bounded)\nassert c.id == 5, c.id\n"), "");
    }
}

TEST_F(BusSubscriptionDeclaration, TheDeclarationRegistersItsReceiptUnderItsId) {
    ASSERT_EQ(run("a = s.subscribe_derived(derived, text, bounded)\n"), "");
    auto& state = binding::value_of<session::SessionState>(bound("s"));
    const std::uint64_t session_id = state.draft->session->session_id();
    // The two session ids, the running one and the subscription's, must agree before the last
    // argument is looked up. It is 1 because this is the first declaration on s.
    auto found = receipt(*state.signal_receipts, session_id, session_id, 1);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ((*found)->state(), SignalReceipt::State::NotStarted);

    // Id 1 is registered, so this refusal can come only from the session ids differing.
    auto other_session = receipt(*state.signal_receipts, session_id + 1, session_id, 1);
    ASSERT_FALSE(other_session);
    EXPECT_EQ(other_session.error().text(),
              "[session.invalid_route] BusSubscription belongs to a different running Session");
    // Here the sessions agree and the id is the unknown part, which gives a different text under
    // the same code.
    auto unknown = receipt(*state.signal_receipts, session_id, session_id, 9);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "[session.invalid_route] BusSubscription is not registered on this Session");
}

TEST_F(BusSubscriptionDeclaration, RunningSessionReadsCheckTheTimeoutFirstAndGiveReadObjects) {
    ASSERT_EQ(run("a = s.subscribe_derived(derived, text, bounded)\n"), "");
    auto& state = binding::value_of<session::SessionState>(bound("s"));
    const std::uint64_t session_id = state.draft->session->session_id();

    // Reading a receipt whose session has not started is no error: it gives a read with status
    // 'empty'.
    auto polled = poll_signal(*state.signal_receipts, session_id, bound("a"));
    ASSERT_TRUE(polled) << polled.error().text();
    bind("polled", std::move(polled));
    auto waited = wait_signal(*state.signal_receipts, session_id, bound("a"), 0);
    ASSERT_TRUE(waited) << waited.error().text();
    bind("waited", std::move(waited));
    EXPECT_EQ(run("assert repr(polled) == \"_SignalRead(status='empty')\", repr(polled)\n"
                  "assert (waited.status, waited.error, waited.envelope) == ('empty', None, None)\n"),
              "");

    // Both the session id and the timeout are wrong here. The timeout's text comes back, which
    // proves that it is checked first.
    auto too_long = wait_signal(*state.signal_receipts, session_id + 1, bound("a"), 1001);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().text(), "[session.invalid_timeout] timeout_ms must be at most 1000: wait_signal waits "
                                       "at most 1000 ms a call; call it again to wait longer");
    // The limit is inclusive: 1000 is accepted, 1001 is not.
    EXPECT_TRUE(wait_signal(*state.signal_receipts, session_id, bound("a"), 1000));
    // The same wrong session id without a timeout to fail on now gives the session refusal.
    auto foreign = poll_signal(*state.signal_receipts, session_id + 1, bound("a"));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().text(), "[session.invalid_route] BusSubscription belongs to a different running Session");

    // A fault carries its text in error and a closed read carries none; the fault has no envelope
    // either.
    SignalRead fault = SignalRead::faulted("broken");
    bind("fault", python_read(std::move(fault)));
    bind("closed", python_read(SignalRead::closed()));
    // Eight different values make a swapped pair of fields visible; the list in the snippet names
    // the attributes in the order they are filled here.
    bind("metrics", python_signal_metrics({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(run("assert (fault.status, fault.error, fault.envelope) == ('fault', 'broken', None)\n"
                  "assert (closed.status, closed.error) == ('closed', None)\n"
                  "assert [metrics.capacity_signals, metrics.max_payload_bytes,\n"
                  "        metrics.maximum_buffered_payload_bytes,\n"
                  "        metrics.depth_signals, metrics.peak_depth_signals, metrics.enqueued_total,\n"
                  "        metrics.received_total, metrics.dropped_total] == [1, 2, 3, 4, 5, 6, 7, 8]\n"),
              "");
}

TEST_F(BusSubscriptionDeclaration, ADroppedSubscriptionsWeakReferenceDies) {
    // No garbage collection is forced, so del must drop the last reference. The Session may keep
    // the receipt but no strong reference to the Python object, and the type must support weak
    // references at all.
    EXPECT_EQ(run("import weakref\n"
                  "a = s.subscribe_source_output(source, text, bounded)\n"
                  "r = weakref.ref(a)\n"
                  "assert r() is a\n"
                  "del a\n"
                  "assert r() is None\n"),
              "");
}

}  // namespace
}  // namespace tindervox::python::signals::declaration_testing
