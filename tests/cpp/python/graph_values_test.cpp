// The engine values the graph contract classes and conversions hand on: configurations with their
// secrets, operators, source type ids and configurations, and the objects that wrap reported values.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/model/graph/route.h"
#include "engine/util/secret_string.h"
#include "python/graph/contract.h"
#include "python/graph/route.h"
#include "tests/cpp/python/graph_fixture.h"

namespace tindervox::python {
namespace {

using binding::PyRef;
namespace declared_endpoint = ::tindervox::session::declaration::endpoint;
namespace draft = ::tindervox::session::declaration::draft;

// One call of the wipe observer. Once a secret is zeroed its length is what still tells it apart,
// so tests that wipe two secrets give them different lengths. Defaulted equality lets a test
// compare the whole vector, which checks count, order, sizes and zeroing together.
struct ObservedWipe {
    std::size_t size;
    bool all_zero;
    friend bool operator==(const ObservedWipe&, const ObservedWipe&) = default;
};

// A global because the observer is a plain function pointer with no context argument. Tests clear
// it between steps so that an expectation covers just the step before it.
std::vector<ObservedWipe> observed_wipes;

// Inspects the bytes during the call and keeps no pointer, since the buffer may be gone
// afterwards. A false flag would mean the observer ran on bytes that still held data.
void observe_wipe(const char* data, std::size_t size) {
    observed_wipes.push_back({size, std::all_of(data, data + size, [](char c) { return c == 0; })});
}

class GraphValues : public test::GraphModule {
protected:
    // The vector is emptied before the observer is installed, so neither the previous test nor the
    // base class set-up leaves records in it.
    void SetUp() override {
        GraphModule::SetUp();
        observed_wipes.clear();
        util::set_secret_wipe_observer(&observe_wipe);
    }
    void TearDown() override { util::set_secret_wipe_observer(nullptr); }

    // A copy of the descriptor the `_EndpointDescriptor` bound to `name` holds.
    declared_endpoint::EndpointDescriptor descriptor(const char* name) {
        // The failed check does not stop the test, so the return below falls back to an empty
        // descriptor instead of dereferencing a missing value. The result owns its own copies of
        // the secrets, whose wipes come when the caller's variable is destroyed.
        auto copied = pygraph::endpoint_descriptor_of(bound(name));
        EXPECT_TRUE(copied.has_value());
        return copied ? std::move(*copied) : declared_endpoint::EndpointDescriptor{};
    }

    // `make_operator` over a configuration given as a Python expression, converted as `through`
    // and `Session.operator` convert it.
    binding::PyResult<draft::Operator> operator_from(std::string id, const std::string& items) {
        // The text is pasted into Python source, so a C++ "\\t" arrives there as the escape \t. An
        // empty result from run means that no exception was raised.
        EXPECT_EQ(run("items = " + items), "");
        auto converted = pygraph::to_configuration_items(bound("items"));
        EXPECT_TRUE(converted.has_value());
        // Unbinding the Python object before the items are used means the converted items have to
        // stand on their own.
        EXPECT_EQ(run("del items"), "");
        // The items are moved in, so their secrets pass to make_operator and are wiped there if
        // they are replaced or refused.
        return pygraph::make_operator(std::move(id), std::move(*converted));
    }
};

TEST_F(GraphValues, ALaterItemOfOneKeyWinsWithItsFlagAndTheReplacedSecretIsWiped) {
    ASSERT_EQ(run("d = _EndpointDescriptor('node', 'op', [('k', 'first-secret', True), ('k', 'plain', False)])"), "");
    // 'first-secret' has 12 bytes. Exactly one record also shows that 'plain', which is not
    // sensitive, is not reported.
    EXPECT_EQ(observed_wipes, (std::vector<ObservedWipe>{{12, true}}));
    auto replaced = descriptor("d");
    EXPECT_EQ(replaced.configuration.get("k"), "plain");
    EXPECT_FALSE(replaced.configuration.is_sensitive("k"));
    EXPECT_EQ(replaced.configuration.size(), 1u);

    observed_wipes.clear();
    // The reverse order: the replaced value is not sensitive and the secret is still held, so
    // nothing is reported yet. Rebinding d also drops the previous descriptor, which held just the
    // plain value.
    ASSERT_EQ(run("d = _EndpointDescriptor('node', 'op', [('k', 'plain', False), ('k', 'second-secret!', True)])"),
              "");
    EXPECT_TRUE(observed_wipes.empty());
    auto secret = descriptor("d");
    EXPECT_EQ(secret.configuration.get("k"), "second-secret!");
    EXPECT_TRUE(secret.configuration.is_sensitive("k"));

    // Dropping the object wipes the secret it held (the copies above are still alive).
    observed_wipes.clear();
    // del removes the last reference, so reference counting deallocates the object at once and the
    // record is there for the next line. 'second-secret!' has 14 bytes.
    ASSERT_EQ(run("del d"), "");
    EXPECT_EQ(observed_wipes, (std::vector<ObservedWipe>{{14, true}}));
}

TEST_F(GraphValues, TheDescriptorHoldsTheArgumentsAsGiven) {
    // Spaces around both ids, an empty value and keys out of alphabetical order would each show up
    // below if the constructor trimmed or refused them.
    ASSERT_EQ(run("d = _EndpointDescriptor(' node ', ' op ', [('b', '', False), ('a', 's', True)],"
                  " _RouteSettings.bounded_async().with_max_payload_bytes(7))"),
              "");
    auto held = descriptor("d");
    EXPECT_EQ(held.node_type_id.text(), " node ");
    EXPECT_EQ(held.operator_id, " op ");
    // Fatal, because the next two lines dereference the optional.
    ASSERT_TRUE(held.route_settings.has_value());
    EXPECT_EQ(held.route_settings->max_payload_bytes, 7u);
    EXPECT_EQ(held.route_settings->backpressure, graph::BackpressurePolicy::BoundedQueue);
    EXPECT_EQ(held.configuration.get("b"), "");
    EXPECT_TRUE(held.configuration.is_sensitive("a"));

    // Leaving out the route settings gives an empty optional, which stays distinct from settings
    // that hold default values.
    ASSERT_EQ(run("d = _EndpointDescriptor('node', 'op', [])"), "");
    EXPECT_FALSE(descriptor("d").route_settings.has_value());
}

TEST_F(GraphValues, TheOrderOfDistinctKeysDoesNotMatter) {
    ASSERT_EQ(run("d1 = _EndpointDescriptor('n', 'o', [('b', '2', False), ('a', '1', True), ('c', '3', False)])\n"
                  "d2 = _EndpointDescriptor('n', 'o', [('c', '3', False), ('a', '1', True), ('b', '2', False)])"),
              "");
    // Compares whole descriptors, so ids, values and flags have to match as well as keys.
    EXPECT_EQ(descriptor("d1"), descriptor("d2"));

    auto first = operator_from("op", "[('b', '2', False), ('a', '1', True)]");
    auto second = operator_from("op", "[('a', '1', True), ('b', '2', False)]");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->config, second->config);
    // The flag follows its key and not its position: 'a' comes second in one list and first in the
    // other.
    EXPECT_TRUE(first->config.is_sensitive("a"));
}

TEST_F(GraphValues, ARefusedConfigurationWipesTheSecretsAlreadyTaken) {
    // The first item is taken before the second is found to have a blank key; a key of spaces
    // counts as empty. No descriptor results, yet the 6 bytes of 's3cr3t' must still be wiped.
    EXPECT_EQ(run("_EndpointDescriptor('node', 'op', [('k', 's3cr3t', True), (' ', 'x', False)])"),
              "ValueError: [graph.invalid_contract] configuration key cannot be empty");
    EXPECT_EQ(observed_wipes, (std::vector<ObservedWipe>{{6, true}}));

    observed_wipes.clear();
    // Two wipes with different causes: 'secret-a' (8 bytes) goes when the second item replaces it,
    // then 'secret-bb' (9 bytes) when the tab key is refused. The empty sensitive value of the
    // third item adds no record.
    auto refused = operator_from("op", "[('a', 'secret-a', True), ('a', 'secret-bb', True), ('\\t', '', True)]");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "[graph.invalid_contract] configuration key cannot be empty");
    EXPECT_EQ(observed_wipes, (std::vector<ObservedWipe>{{8, true}, {9, true}}));
}

TEST_F(GraphValues, MakeOperatorChecksTheIdAndKeysAndKeepsTheIdAsGiven) {
    auto empty = operator_from(" io.example.op ", "[]");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->operator_id, " io.example.op ");
    EXPECT_TRUE(empty->config.empty());

    // Tuples are accepted in place of lists, both for the sequence and for its items.
    auto replaced = operator_from("op", "(('k', 'v', True), ('k', 'w', False))");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->config.get("k"), "w");
    EXPECT_FALSE(replaced->config.is_sensitive("k"));
    // The replaced one-byte secret 'v' is the one record so far in this test; the first operator
    // had no items.
    EXPECT_EQ(observed_wipes, (std::vector<ObservedWipe>{{1, true}}));

    // Blank covers Unicode white space too: U+3000 is the ideographic space.
    for (const char* blank : {"", "  ", "\u3000"}) {
        // The key is blank as well, so the message about the identifier proves that the id is
        // checked before the keys.
        auto refused = operator_from(blank, "[(' ', 'v', False)]");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "[graph.invalid_contract] operator identifier cannot be empty");
    }
    auto blank_key = operator_from("op", "[('k', 'v', False), ('', 'v', False)]");
    ASSERT_FALSE(blank_key);
    EXPECT_EQ(blank_key.error().text(), "[graph.invalid_contract] configuration key cannot be empty");
}

TEST_F(GraphValues, SourceTypeIdsAreCheckedByTheEngine) {
    auto valid = pygraph::make_source_type_id("io.tindervox.source.pcm.v1");
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->text(), "io.tindervox.source.pcm.v1");

    // Each text breaks the rule its message names. For the length, "io.example.source." is 18
    // bytes, the run of letters 250 and ".v1" 3, which makes 271 against a maximum of 255.
    const std::pair<std::string, std::string> refused[] = {
        {"", "source type identifier cannot be empty"},
        {" io.example.source.tone.v1", "source type identifier cannot contain surrounding whitespace"},
        {"io.example.source." + std::string(250, 'a') + ".v1", "source type identifier is 271 bytes; maximum is 255"},
        {"io.ex\u00e4mple.source.tone.v1", "source type identifier contains unsupported characters"},
        {"io.example.source.tone", "source type identifier must use bounded reverse-domain syntax ending in vN"},
        {"io.example.tone.v1", "source type identifier must contain a source category and concrete source name"},
    };
    for (const auto& [text, message] : refused) {
        auto id = pygraph::make_source_type_id(text);
        ASSERT_FALSE(id) << text;
        EXPECT_EQ(id.error().kind(), binding::ErrorKind::ValueError);
        EXPECT_EQ(id.error().text(), "[graph.invalid_contract] " + message) << text;
    }
}

TEST_F(GraphValues, SourceConfigurationsKeepEveryEntry) {
    // Unlike operator configurations, an empty key is kept here, and spaces around keys and values
    // are not trimmed.
    const std::map<std::string, std::string> given = {{"", ""}, {" b ", " 2 "}, {"a", "1"}, {"c", ""}};
    const auto kept = pygraph::make_source_configuration(given);
    // Compares pairs in sequence, so the result must also iterate in the sorted key order of the
    // map.
    EXPECT_TRUE(std::ranges::equal(kept, given));
    EXPECT_TRUE(pygraph::make_source_configuration({}).empty());
}

TEST_F(GraphValues, ReportedRouteSettingsShowEveryVariantOfEveryField) {
    // The position of a name in these arrays is the numeric value of its enumerator, because the
    // loop casts indices to the enums. Reordering an enum means reordering its array.
    const char* const copy[] = {"move-exclusive", "share-read-only", "copy-to-branch-pool"};
    const char* const backpressure[] = {"drop-newest", "drop-oldest", "bounded-queue", "block-forbidden"};
    const char* const loss[] = {"conceal-for-audio", "must-deliver-or-fail", "drop-allowed"};
    const char* const clock[] = {"capture", "playback", "network", "inherited", "wallclock"};
    const char* const delivery[] = {"best-effort-realtime", "ordered", "exactly-once-not-realtime"};
    const char* const observability[] = {"off", "counters", "full"};
    // Five rounds cover clock, the longest list. The shorter lists wrap round by remainder, so
    // their names all appear at least once.
    for (std::uint8_t i = 0; i < 5; ++i) {
        graph::RouteSettings settings{
            .media = graph::MediaCaps::encoded_audio(graph::AudioCodec::G711Alaw),
            .copy_policy = graph::CopyPolicy(i % 3),
            .backpressure = graph::BackpressurePolicy(i % 4),
            .loss = graph::LossPolicy(i % 3),
            .clock = graph::ClockDomain(i),
            .delivery = graph::DeliveryGuarantee(i % 3),
            .observability = graph::ObservabilityLevel(i % 3),
            .latency_budget_ms = 10u + i,
            .jitter_budget_ms = std::nullopt,
            .max_payload_bytes = 1u << i,
        };
        bind("r", pygraph::python_route_settings(settings));
        // For i = 4 the indices are 1, 0, 1, 4, 1 and 1, giving 'share-read-only', 'drop-newest',
        // 'must-deliver-or-fail', 'wallclock', 'ordered' and 'counters', then 14, None and 16.
        const auto expected = fmt::format("('{}', '{}', '{}', '{}', '{}', '{}', {}, None, {}, 'audio-encoded', 'g711-alaw')",
                                          copy[i % 3], backpressure[i % 4], loss[i % 3], clock[i], delivery[i % 3],
                                          observability[i % 3], 10 + i, 1u << i);
        EXPECT_EQ(repr_of("(r.copy_policy, r.backpressure, r.loss, r.clock, r.delivery, r.observability,"
                          " r.latency_budget_ms, r.jitter_budget_ms, r.max_payload_bytes, r.media.kind, r.media.format)"),
                  expected);
    }
}

TEST_F(GraphValues, ReportedSignalsAndMediaReadAsTheirClassesDescribe) {
    bind("m", pygraph::python_media_caps(graph::MediaCaps::audio(
                  {.sample_rate_hz = 48000, .frame_samples = 960, .channel_layout = graph::ChannelLayout::Mono})));
    EXPECT_EQ(repr_of("(m.kind, m.format, m.sample_rate_hz, m.frame_samples, m.channel_layout)"),
              "('audio-pcm', 'f32-interleaved', 48000, 960, 'mono')");
    // A custom class has no format, so format reads None, and its id appears both as custom_id and
    // as wire_id.
    bind("s", pygraph::python_signal_spec(graph::SignalSpec{.signal_class = graph::SignalClass::custom("org.x.v1"),
                                                            .role = graph::SemanticRole("r"),
                                                            .schema = graph::SchemaRef("s")}));
    EXPECT_EQ(repr_of("(s.kind, s.format, s.custom_id, s.role, s.schema, s.wire_id, s.is_audio)"),
              "('custom', None, 'org.x.v1', 'r', 's', 'org.x.v1', False)");

    // The opposite direction: objects built in Python are converted to engine values.
    ASSERT_EQ(run("m2 = _MediaCaps('binary', 'flatbuffers')\ns2 = _SignalSpec('event', 'cbor', role='r')\n"
                  "p2 = _PortSpec('in', 'input', s2, _MediaCaps('event'), 'many', False)"),
              "");
    auto media = pygraph::media_caps_of(bound("m2"));
    ASSERT_TRUE(media);
    EXPECT_EQ(*media, graph::MediaCaps::binary(graph::BinaryFormat::Flatbuffers));
    auto signal = pygraph::signal_spec_of(bound("s2"));
    ASSERT_TRUE(signal);
    // The schema was not given in Python and is left at its default here, so equality also shows
    // that none was made up.
    EXPECT_EQ(*signal, (graph::SignalSpec{.signal_class = graph::SignalClass::event(graph::EventFormat::Cbor),
                                          .role = graph::SemanticRole("r")}));
    auto port = pygraph::port_spec_of(bound("p2"));
    ASSERT_TRUE(port);
    EXPECT_EQ(port->multiplicity(), graph::PortMultiplicity::Many);
    EXPECT_EQ(port->signal(), *signal);
    // Completes a round trip from Python to the engine and back, so a field lost in either
    // conversion would show.
    bind("p3", pygraph::python_port_spec(*port));
    EXPECT_EQ(repr_of("(p3.name, p3.direction, p3.signal.format, p3.media.kind, p3.required)"),
              "('in', 'input', 'cbor', 'event', False)");

    // An object of another wrapper class is refused with an error naming both the expected and the
    // actual type.
    auto wrong = pygraph::media_caps_of(bound("s2"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), "must be _MediaCaps, not _SignalSpec");
}

}  // namespace
}  // namespace tindervox::python
