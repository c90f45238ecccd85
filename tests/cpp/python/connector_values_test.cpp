// The connector contract values read back on the engine side, and `publish` over a real engine
// draft: the relay routes it records, the endpoints it declares, the states no Python call can
// reach yet (a started session, poisoned locks), and the source token on every path it takes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/model/graph/compile/route_presets.h"
#include "engine/session_engine/session.h"
#include "python/binding/types.h"
#include "python/connector/values.h"
#include "python/session.h"
#include "support/freed_block_scan.h"
#include "tests/cpp/python/graph_fixture.h"

namespace tindervox::python {
namespace {

using binding::PyRef;
namespace cfg = ::tindervox::connector::configuration;

// 64 bytes: longer than any small-string buffer, so every copy of it lives on the heap.
constexpr std::string_view marker = "tdv-py-token-5e1c9a7b3d2f4086e1a9c7b5d3f1e2a4-6c8e0a2b4d6f8a0c2e";
// A shorter marker could sit inside string objects on the stack, where a scan of freed heap blocks
// cannot meet it, and the scans would then pass without testing anything.
static_assert(marker.size() == 64);

class ConnectorValues : public test::GraphModule {
protected:
    void SetUp() override {
        GraphModule::SetUp();
        ASSERT_EQ(run("V = _ConnectorConfigurationValue\n"
                      "C = _ConnectorConfigurationConstraint\n"),
                  "");
        // The marker enters Python once, from static storage; no C++ block ever holds it here.
        bind("marker", binding::PyRef::steal(PyUnicode_FromStringAndSize(marker.data(), marker.size())));
    }

    // Takes the reader function for the type, from which `T` is deduced. The check inside is an
    // `EXPECT` because an `ASSERT` returns without a value, which does not compile in a function
    // returning `T`.
    template <class T>
    T held(const char* name, binding::PyResult<T> (*copy)(PyObject*)) {
        auto value = copy(bound(name));
        EXPECT_TRUE(value.has_value()) << name;
        return std::move(*value);
    }
};

TEST_F(ConnectorValues, AConfigurationKeepsTheLastValueOfANameAndWipesTheOneItReplaces) {
    // The three values are built before the scan begins, so a freed block holding the marker can
    // only come from building the configurations.
    ASSERT_EQ(run("first = V.secret(marker)\nsecond = V.text('plain')\nthird = V.secret('kept')"), "");
    ::tindervox::test::FreedBlockWipe wipe;
    {
        ::tindervox::test::FreedBlockScan scan(marker);
        // Both ways of replacing are covered: `a` goes from a secret to plain text, `s` from one
        // secret to another. In each case the copy of the marker already stored has to be
        // overwritten before its memory is given back.
        ASSERT_EQ(run("replaced = _ConnectorConfiguration([('a', first), ('b', V.boolean(True)), ('a', second)])\n"
                      "kept = _ConnectorConfiguration([('s', first), ('s', third)])"),
                  "");
        // Zero hits prove nothing if the scan saw no block, so this comes first.
        EXPECT_GT(scan.blocks_scanned(), 0U);
        EXPECT_EQ(scan.hits(), 0U) << "a replaced secret was freed unwiped";
    }
    const auto replaced = held("replaced", pyconnector::connector_configuration_of);
    ASSERT_EQ(replaced.size(), 2U);
    ASSERT_NE(replaced.get("a")->as_text(), nullptr);
    EXPECT_EQ(*replaced.get("a")->as_text(), "plain");
    const auto kept = held("kept", pyconnector::connector_configuration_of);
    ASSERT_NE(kept.get("s")->as_secret(), nullptr);
    EXPECT_EQ(kept.get("s")->as_secret()->expose(), "kept");
    // The first value still holds its own copy.
    EXPECT_EQ(held("first", pyconnector::configuration_value_of).as_secret()->expose(), marker);
}

TEST_F(ConnectorValues, FieldsAndManifestsHoldWhatTheyWereGiven) {
    // `Rate` and `rate` are two different names, so the schema accepts both. `defaults` gives only
    // the five leading arguments; `full` sets the rest by position, among them 7 as manifest
    // revision, 86400000 ms as startup timeout, and 1000000 and 2 as success and failure
    // thresholds.
    ASSERT_EQ(run("port = _PortSpec('in', 'input', _SignalSpec('pcm-audio'), _MediaCaps('audio-pcm'), 'one', True)\n"
                  "field = _ConnectorConfigurationField('Rate', 'unsigned-integer', 'default', 'doc',\n"
                  "    default=V.unsigned_integer(3), constraints=[C.unsigned_range(1, 5)], deprecation='old')\n"
                  "schema = _ConnectorConfigurationSchema(2, [field, _ConnectorConfigurationField('rate', 'text',\n"
                  "    'optional', 'doc')])\n"
                  "defaults = _ConnectorManifest('op', ' node ', ' 1.0', [port], schema)\n"
                  "full = _ConnectorManifest('op', 'node', '1.0', [port], schema, 7, 86400000, 86400000, 1000000,\n"
                  "    2, [('x', 'does x')], [('x', False, 'needs x'), ('y', True, 'needs y')])\n"),
              "");
    const auto schema = held("schema", pyconnector::configuration_schema_of);
    EXPECT_EQ(schema.revision(), 2U);
    ASSERT_EQ(schema.fields().size(), 2U);
    const auto& field = schema.fields()[0];
    EXPECT_EQ(field.deprecation(), std::optional<std::string>("old"));
    EXPECT_EQ(field.constraints().size(), 1U);
    EXPECT_EQ(*field.requirement().default_value()->as_unsigned_integer(), 3U);

    const auto defaults = held("defaults", pyconnector::connector_manifest_of);
    // The revisions, timings and thresholds here were not passed by the source above; they pin
    // what a five-argument manifest gets, so a changed default shows up here.
    EXPECT_EQ(defaults.api_revision(), 1U);
    EXPECT_EQ(defaults.manifest_revision(), 1U);
    EXPECT_EQ(defaults.readiness().startup_timeout(), std::chrono::milliseconds(5000));
    EXPECT_EQ(defaults.readiness().probe_interval(), std::chrono::milliseconds(100));
    EXPECT_EQ(defaults.readiness().success_threshold(), 1U);
    EXPECT_EQ(defaults.readiness().failure_threshold(), 1U);
    EXPECT_TRUE(defaults.capabilities().empty() && defaults.requirements().empty());
    // Blanks around the type id and the package version are kept, so no trimming takes place on
    // the way.
    EXPECT_EQ(defaults.descriptor().type_id().text(), " node ");
    EXPECT_EQ(defaults.descriptor().display_name(), "Python Connector");
    EXPECT_EQ(defaults.descriptor().partition(), graph::ExecutionPartition::AsyncWorker);
    EXPECT_EQ(defaults.descriptor().safety(), graph::ExecutionSafety::AllocationAllowed);
    EXPECT_EQ(defaults.package_version(), " 1.0");
    EXPECT_EQ(defaults.configuration(), schema);

    const auto full = held("full", pyconnector::connector_manifest_of);
    EXPECT_EQ(full.manifest_revision(), 7U);
    EXPECT_EQ(full.readiness().startup_timeout(), std::chrono::hours(24));
    EXPECT_EQ(full.readiness().success_threshold(), 1'000'000U);
    EXPECT_EQ(full.readiness().failure_threshold(), 2U);
    ASSERT_EQ(full.requirements().size(), 2U);
    EXPECT_FALSE(full.requirements()[0].required());
    EXPECT_TRUE(full.requirements()[1].required());
    EXPECT_EQ(full.capabilities()[0].id(), "x");
}

// The opposite direction: engine values go into Python. A byte count is read with the same
// accessor as an unsigned integer, and `kind` tells the two apart.
TEST_F(ConnectorValues, EngineValuesAreWrappedInNewObjects) {
    bind("wrapped", pyconnector::python_configuration_value(cfg::ConnectorConfigurationValue::byte_count(42)));
    EXPECT_EQ(run("assert (wrapped.kind, wrapped.as_unsigned_integer()) == ('byte-count', 42)"), "");
    auto secret = cfg::ConnectorSecret::create("inner");
    ASSERT_TRUE(secret);
    bind("hidden", pyconnector::python_configuration_value(cfg::ConnectorConfigurationValue::secret(std::move(*secret))));
    // The secret's text comes out through `expose_secret`, while the text accessor gives `None`
    // and the repr is redacted, so printing the object does not reveal it.
    EXPECT_EQ(run("assert hidden.expose_secret() == 'inner' and hidden.as_text() is None\n"
                  "assert repr(hidden) == 'ConnectorConfigurationValue.secret(<redacted>)'"),
              "");
}

// ---- publish ----

constexpr const char* frozen = "RuntimeError: [session.draft_frozen] Session has already started";
constexpr const char* duplicate =
    "ValueError: [session.invalid_endpoint] AudioBus IDs must be unique within one relay publisher";

// Sets up session `s` with two audio inputs and a relay publisher carrying the marker as its
// token, plus a stream `foreign` from another session. The tests publish from Python and then look
// straight at the engine draft and the recorded routes behind `s`.
class Publish : public ConnectorValues {
protected:
    void SetUp() override {
        ConnectorValues::SetUp();
        // `other` has to be created directly after `s`: the foreign-stream test expects its
        // session id to be the next number.
        ASSERT_EQ(run("s = Session(frame_duration_ms=10)\n"
                      "first, second = s.audio_input(48000, 1), s.audio_input(48000, 1)\n"
                      "publisher = s.relay('http://127.0.0.1:9', 'relay-session', marker)\n"
                      "other = Session()\n"
                      "foreign = other.capture(Source.microphone_default())\n"),
                  "");
        session_ = PyRef::borrow(bound("s"));
    }

    session::SessionState& state() { return binding::value_of<session::SessionState>(session_.get()); }

    // Needs the draft's session to be present, so it cannot be called once a test has taken it
    // out. A poisoned lock yields no value; that is recorded as a failure and counted as 0 instead
    // of being dereferenced.
    std::size_t declared_endpoints() {
        auto locked = state().draft->session->draft().shared()->lock();
        EXPECT_TRUE(locked.has_value());
        return locked ? (*locked)->endpoints.size() : 0;
    }

    std::vector<std::string> bus_ids() {
        std::vector<std::string> out;
        for (const auto& route : state().relay_routes->routes) out.push_back(route.bus_id);
        return out;
    }

    PyRef session_;
};

TEST_F(Publish, EachBusDeclaresOneEndpointAndOneRouteInCallOrder) {
    const auto endpoints = declared_endpoints();
    // The first stream is published twice, which is allowed: the bus id has to be unique, not the
    // stream.
    ASSERT_EQ(run("ids = [first.output.publish(publisher, 'music'), second.output.publish(publisher, 'voice'),\n"
                  "       first.output.publish(publisher, 'again')]"),
              "");
    EXPECT_EQ(declared_endpoints(), endpoints + 3);
    const auto& routes = state().relay_routes->routes;
    ASSERT_EQ(routes.size(), 3U);
    EXPECT_EQ(bus_ids(), (std::vector<std::string>{"music", "voice", "again"}));
    {
        auto locked = state().draft->session->draft().shared()->lock();
        ASSERT_TRUE(locked);
        const auto& connections = (*locked)->connections;
        // Also guards the index further down: with fewer connections than routes the unsigned
        // subtraction would wrap to a huge number.
        ASSERT_GE(connections.size(), 3U);
        for (std::size_t i = 0; i < routes.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& endpoint = (*locked)->endpoints[endpoints + i];
            EXPECT_EQ(endpoint.endpoint_id.value(), routes[i].endpoint_id);
            EXPECT_TRUE(endpoint.connector_id.has_value());
            EXPECT_EQ(endpoint.operator_id, "io.tindervox.relay.publish.v1");
            EXPECT_EQ(endpoint.route_settings, std::optional(graph::compile::realtime_audio_route_preset()));
            // New connections stand at the end of the list. With five connections and three
            // routes, route 0 belongs to connection 5 - 3 + 0 = 2.
            const auto& connection = connections[connections.size() - routes.size() + i];
            EXPECT_EQ(connection.route_id.value(), routes[i].route_id);
            EXPECT_EQ(connection.input_port, std::nullopt);
        }
    }
    EXPECT_EQ(run("assert ids == [r + ids[0] for r in range(3)], ids"), "");
}

TEST_F(Publish, AForeignStreamDeclaresNothingInThePublishersSession) {
    const auto endpoints = declared_endpoints();
    const auto publisher_id = state().draft->session->session_id();
    const std::string text = run("foreign.publish(publisher, 'music')");
    // The text speaks from the stream's side. With `s` as session 7 and `other` as 8, the
    // publisher's endpoint belongs to 7 while 8 was expected.
    EXPECT_EQ(text, "ValueError: [session.foreign_endpoint] endpoint belongs to session SessionId(" +
                        std::to_string(publisher_id) + "), expected SessionId(" + std::to_string(publisher_id + 1) +
                        ")");
    EXPECT_EQ(declared_endpoints(), endpoints);
    EXPECT_TRUE(state().relay_routes->routes.empty());
    // The bus stays free for a stream of the session itself.
    EXPECT_EQ(run("first.output.publish(publisher, 'music')"), "");
}

TEST_F(Publish, AStartedSessionRefusesAfterTheUniquenessCheck) {
    ASSERT_EQ(run("first.output.publish(publisher, 'music')"), "");
    // Moving from an optional leaves it engaged with a moved-from session, so the `reset` below is
    // needed to make it empty, which is the state `publish` reports as started. `taken` keeps the
    // session itself alive to the end of the test.
    std::optional<tindervox::Session> taken = std::move(state().draft->session);
    state().draft->session.reset();
    ASSERT_TRUE(taken);
    EXPECT_EQ(run("first.output.publish(publisher, 'voice')"), frozen);
    // Uniqueness and the empty-id check come before the frozen check, so a caller with a bad bus
    // id learns of it even after the start.
    EXPECT_EQ(run("second.output.publish(publisher, 'music')"), duplicate);
    EXPECT_EQ(run("second.output.publish(publisher, ' ')"),
              "ValueError: [session.invalid_selector] AudioBus ID must not be empty");
    EXPECT_EQ(bus_ids(), std::vector<std::string>{"music"});
}

TEST_F(Publish, PoisonedLocksRefuseAndRecordNothing) {
    // Puts the lock in the state left by a holder that failed. The two locks are poisoned one at a
    // time, and cleared in between, so each message can be tied to its own lock.
    test::poison(state().relay_routes->mutex);
    EXPECT_EQ(run("first.output.publish(publisher, 'music')"), "RuntimeError: relay route state is unavailable");
    state().relay_routes->mutex.clear_poison();
    const auto endpoints = declared_endpoints();
    test::poison(state().draft->mutex);
    EXPECT_EQ(run("first.output.publish(publisher, 'music')"), "RuntimeError: Session state is unavailable");
    state().draft->mutex.clear_poison();
    EXPECT_EQ(declared_endpoints(), endpoints);
    EXPECT_TRUE(state().relay_routes->routes.empty());
}

// From before the publisher is declared to after the session is gone, no freed C++ block still holds
// the token: not the publisher's copy, not the configuration's, not the graph's sensitive entry.
TEST_F(Publish, NoFreedBlockHoldsTheToken) {
    // The objects from `SetUp` hold the token too, so they go before the scan starts; the source
    // below then builds everything anew under the scan. `other` and `foreign` stay, as one of the
    // refusals needs them.
    ASSERT_EQ(run("del s, first, second, publisher\ngc.collect()"), "");
    // Without this the fixture's own reference would keep the old session alive past the `del`.
    session_ = PyRef();
    ::tindervox::test::FreedBlockWipe wipe;
    ::tindervox::test::FreedBlockScan scan(marker);
    // Takes the token through its whole life in one source: two accepted calls, then refusals for
    // a repeated bus, a foreign stream and a bus id with a blank, whose messages must not contain
    // it. The final `del` and collection belong inside, so that the objects are freed before the
    // scan is read.
    ASSERT_EQ(run("s = Session(frame_duration_ms=10)\n"
                  "first, second = s.audio_input(48000, 1), s.audio_input(48000, 1)\n"
                  "publisher = s.relay('http://127.0.0.1:9', 'relay-session', marker)\n"
                  "first.output.publish(publisher, 'music')\n"
                  "second.output.publish(publisher, 'voice')\n"
                  "for refused in (lambda: second.output.publish(publisher, 'music'),\n"
                  "                lambda: foreign.publish(publisher, 'x'),\n"
                  "                lambda: second.output.publish(publisher, 'bad bus')):\n"
                  "    try:\n"
                  "        refused()\n"
                  "    except ValueError as error:\n"
                  "        assert marker not in str(error)\n"
                  "    else:\n"
                  "        raise AssertionError('accepted')\n"
                  "del s, first, second, publisher\n"
                  "gc.collect()\n"),
              "");
    EXPECT_GT(scan.blocks_scanned(), 0U);
    EXPECT_EQ(scan.hits(), 0U) << "a freed heap block still held the token";
}

}  // namespace
}  // namespace tindervox::python
