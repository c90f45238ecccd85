// Declaration errors, capture selectors, endpoint configurations and descriptors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/model/session/declaration/endpoint.h"
#include "engine/model/session/declaration/selector.h"
#include "engine/model/session/error/session_error.h"
#include "engine/util/secret_string.h"

namespace tindervox::session::declaration {
namespace {

using capture::identity::SourceKind;
using capture::identity::StableSourceId;
using error::SessionError;
using error::SessionErrorKind;

// These tests pin down how session declarations are checked and how their errors read. Tables pair
// an input with the text it must produce, and in the selector and endpoint tables a null text
// marks input that must pass. validate() hands back a result that holds either success or a
// SessionError, and to_string() puts the prefix for the error's kind before the detail sentence.
// The secret tests work through a static log that a fixture clears and fills by way of an
// observer, so each of them has to go through that fixture.
TEST(SessionDeclError, DisplayTextsInVariantOrder) {
    struct Case {
        SessionError error;
        SessionErrorKind kind;
        const char* text;
    };
    // The row position is part of the test. InvalidSelector is the fifth row, for instance, so its
    // enumerator must have the value 4. A new error goes into the table at the same place it has
    // in the enum.
    const std::vector<Case> cases = {
        {error::NoSources{}, SessionErrorKind::NoSources, "session must contain at least one built-in or external source"},
        {error::StemWithoutRoute{graph::StemId(3)}, SessionErrorKind::StemWithoutRoute,
         "stem StemId(3) has no destination route"},
        {error::SourceWithoutOutput{graph::SourceInstanceId(1)}, SessionErrorKind::SourceWithoutOutput,
         "external source instance SourceInstanceId(1) has no declared output"},
        {error::SourceOutputWithoutRoute{graph::SourceInstanceId(2), "pcm \"x\""},
         SessionErrorKind::SourceOutputWithoutRoute,
         "external source instance SourceInstanceId(2) output 'pcm \"x\"' has no destination route (the audio "
         "input whose source_id is 2, or the source instance whose instance_id is 2, needs a route for "
         "its output 'pcm \"x\"': send, record or publish it, or take it through an operator)"},
        {error::InvalidSelector{"m"}, SessionErrorKind::InvalidSelector, "invalid source selector: m"},
        {error::InvalidEndpoint{"m"}, SessionErrorKind::InvalidEndpoint, "endpoint descriptor is invalid: m"},
        {error::InvalidOperator{"m"}, SessionErrorKind::InvalidOperator, "operator descriptor is invalid: m"},
        {error::InvalidRoute{"m"}, SessionErrorKind::InvalidRoute, "route descriptor is invalid: m"},
        {error::ForeignEndpoint{SessionId(2), SessionId(1)}, SessionErrorKind::ForeignEndpoint,
         "endpoint belongs to session SessionId(2), expected SessionId(1)"},
        {error::DraftFrozen{SessionId(4)}, SessionErrorKind::DraftFrozen, "session draft SessionId(4) is already frozen"},
        {error::DraftLockPoisoned{}, SessionErrorKind::DraftLockPoisoned, "session draft lock is poisoned"},
        {error::IdExhausted{}, SessionErrorKind::IdExhausted, "session identifier space is exhausted"},
        {error::UnsupportedVersion{65535, 6}, SessionErrorKind::UnsupportedVersion,
         "unsupported SessionSpec version 65535.6"},
        {error::UnknownEndpoint{graph::EndpointId(9)}, SessionErrorKind::UnknownEndpoint,
         "route references unknown endpoint EndpointId(9)"},
        {error::UnknownStem{graph::StemId(5)}, SessionErrorKind::UnknownStem, "route references unknown stem StemId(5)"},
        {error::UnknownSourceInstance{graph::SourceInstanceId(7)}, SessionErrorKind::UnknownSourceInstance,
         "route references unknown external source instance SourceInstanceId(7)"},
        {error::UnknownSourceOutput{"out", graph::SourceInstanceId(7)}, SessionErrorKind::UnknownSourceOutput,
         "route references unknown output 'out' on external source instance SourceInstanceId(7)"},
        {error::UnknownOperatorInstance{graph::OperatorInstanceId(5)}, SessionErrorKind::UnknownOperatorInstance,
         "route references unknown operator instance OperatorInstanceId(5)"},
        {error::OperatorWithoutDestination{graph::OperatorInstanceId(5), "io.example.gain"},
         SessionErrorKind::OperatorWithoutDestination,
         "operator instance OperatorInstanceId(5) has no terminal destination (the operator 'io.example.gain' needs a "
         "route for an output: send, record or publish it, or subscribe to it)"},
    };
    // A variant alternative added without a row here changes one count but not the other and stops
    // the test before the loop.
    ASSERT_EQ(cases.size(), std::variant_size_v<SessionError::Variant>);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // This ties the enum's numeric order to the table, while the next check ties kind() to the
        // enum. Together they catch an enumerator that was moved without its error.
        EXPECT_EQ(static_cast<std::size_t>(c.kind), i) << c.text;
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
        EXPECT_EQ(c.error.to_string(), c.text);
        // The fmt formatter must give the same text as to_string(), so log lines and returned
        // messages cannot drift apart.
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
}

// Builds an id without checking it, so the tables can hold wrong kinds and blank keys. The
// platform is fixed because only kind and key vary in these cases.
StableSourceId stable(SourceKind kind, std::string key) { return StableSourceId{std::move(key), kind, graph::Platform::Macos}; }

// Rows with two defects show which check runs first, since only one sentence is reported. Process
// id 0 combined with a SystemMix id and an empty key must give the process id sentence.
TEST(SessionDeclSelector, ChecksEachVariantInOrder) {
    struct Case {
        const char* name;
        selector::Source source;
        const char* sentence;  // null: valid
    };
    // Blank means whitespace only, including tab, newline and the ideographic space U+3000. Text
    // with spaces around it, such as " Music ", passes. A microphone without an id is valid and
    // stands for the default one, while an id that is present but empty is rejected.
    const std::vector<Case> cases = {
        {"bundle id", selector::ApplicationBundleId{"com.example.app"}, nullptr},
        {"blank bundle id", selector::ApplicationBundleId{" \t"}, "application bundle id cannot be empty"},
        {"empty bundle id", selector::ApplicationBundleId{""}, "application bundle id cannot be empty"},
        {"process id", selector::ApplicationProcessId{42}, nullptr},
        {"process id 0", selector::ApplicationProcessId{0}, "application process id must be non-zero"},
        {"process instance", selector::ApplicationProcessInstance{7, stable(SourceKind::Application, "app:7")}, nullptr},
        // The process id is checked before anything about the stable id.
        {"process instance 0, bad stable id", selector::ApplicationProcessInstance{0, stable(SourceKind::SystemMix, "")},
         "application process instance id must be non-zero"},
        {"process instance of a device", selector::ApplicationProcessInstance{7, stable(SourceKind::InputDevice, "mic")},
         "application stable id must identify an application"},
        {"process instance blank key", selector::ApplicationProcessInstance{7, stable(SourceKind::Application, " ")},
         "application stable id cannot be empty"},
        {"stable id", selector::ApplicationStableId{stable(SourceKind::Application, "app")}, nullptr},
        // The kind is checked before the key.
        {"stable id of system mix, empty key", selector::ApplicationStableId{stable(SourceKind::SystemMix, "")},
         "application stable id must identify an application"},
        {"stable id of output device", selector::ApplicationStableId{stable(SourceKind::OutputDevice, "out")},
         "application stable id must identify an application"},
        {"stable id blank key", selector::ApplicationStableId{stable(SourceKind::Application, "\u3000")},
         "application stable id cannot be empty"},
        {"name", selector::ApplicationName{" Music "}, nullptr},
        {"blank name", selector::ApplicationName{"\n"}, "application name cannot be empty"},
        {"system audio", selector::SystemAudio{}, nullptr},
        {"default microphone", selector::Microphone{}, nullptr},
        {"microphone by id", selector::Microphone{"BuiltInMic"}, nullptr},
        {"blank microphone id", selector::Microphone{"  "}, "microphone device id cannot be empty"},
        {"empty microphone id", selector::Microphone{""}, "microphone device id cannot be empty"},
    };
    for (const auto& c : cases) {
        const auto result = c.source.validate();
        if (c.sentence == nullptr) {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // touched on a successful result.
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().to_string();
            continue;
        }
        // Stops before error() is read from a result that has none. It also ends the whole test,
        // so later rows do not run after this failure.
        ASSERT_FALSE(result.has_value()) << c.name;
        // Compares the stored error itself, kind and bare sentence. The line after it checks the
        // prefix that to_string() adds, so a fault in either place can be told apart.
        EXPECT_EQ(result.error(), SessionError(error::InvalidSelector{c.sentence})) << c.name;
        EXPECT_EQ(result.error().to_string(), std::string("invalid source selector: ") + c.sentence) << c.name;
    }
}

TEST(SessionDeclSelector, CopiesCarryAllData) {
    const selector::Source original = selector::ApplicationProcessInstance{9, stable(SourceKind::Application, "k")};
    const selector::Source copy = original;
    EXPECT_EQ(copy, original);
    // get_if gives null when the copy holds another alternative, and the assertion below keeps the
    // dereferences from running in that case.
    const auto* instance = std::get_if<selector::ApplicationProcessInstance>(&copy.variant());
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->process_id, 9u);
    EXPECT_EQ(instance->stable_id.stable_key, "k");
}

using endpoint::EndpointConfiguration;
using endpoint::EndpointDescriptor;

TEST(SessionDeclEndpointConfiguration, KeysInByteOrderAndLaterEntriesReplace) {
    // Five calls leave four entries, because the second "a" replaces the first. The replaced entry
    // is sensitive and the new one is plain, which tests that the flag goes along with the value.
    const auto config = EndpointConfiguration()
                            .with("b", "1")
                            .with("\xc3\xa9", "2")
                            .with_sensitive("a", util::SecretString("token"))
                            .with("B", "3")
                            .with(std::string("a"), std::string("plain"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : config) keys.push_back(key);
    // The order follows unsigned byte values: B is 0x42, a is 0x61, b is 0x62 and the two-byte é
    // starts with 0xc3. A signed comparison would put é first, and a case-insensitive one would
    // not put B ahead of a.
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
    EXPECT_EQ(config.get("a"), "plain");
    EXPECT_FALSE(config.is_sensitive("a"));
    // Asking about an absent key is not an error: is_sensitive answers false and get answers
    // nullopt.
    EXPECT_FALSE(config.is_sensitive("missing"));
    EXPECT_EQ(config.get("missing"), std::nullopt);

    // The opposite direction: a sensitive entry replacing a plain one must turn the flag on. get
    // still returns the secret's text in clear, so callers have to ask is_sensitive before showing
    // a value.
    const auto secret = EndpointConfiguration().with("k", "plain").with_sensitive("k", util::SecretString("s"));
    EXPECT_TRUE(secret.is_sensitive("k"));
    EXPECT_EQ(secret.get("k"), "s");
}

// Records every buffer a SecretString wipes just before freeing it.
struct WipeLog {
    // The observer is a plain static function without a context argument, so it can record only
    // into static state. That state outlives a single test and has to be cleared between them.
    static inline std::vector<std::string> wiped;
    // Copies the bytes, because the buffer is gone after the call. Passing the size keeps zero
    // bytes, where a C string constructor would stop at the first one.
    static void observe(const char* data, std::size_t size) { wiped.emplace_back(data, size); }
};

// Installs the wipe observer for the length of one test and offers the check on what it recorded.
class SessionDeclEndpointSecrets : public ::testing::Test {
protected:
    void SetUp() override {
        // Clearing comes before installing, so the log starts empty whatever an earlier test left
        // in it.
        WipeLog::wiped.clear();
        util::set_secret_wipe_observer(&WipeLog::observe);
    }
    // Without this, secrets destroyed in later tests would keep adding to the log.
    void TearDown() override { util::set_secret_wipe_observer(nullptr); }

    // Requires exactly one wipe, of the given length and all zeros. The assertion returns only
    // from this helper and guards the index below; the calling test carries on after a failure.
    static void expect_one_zeroed_buffer(std::size_t size) {
        ASSERT_EQ(WipeLog::wiped.size(), 1u);
        EXPECT_EQ(WipeLog::wiped[0], std::string(size, '\0'));
    }
};

TEST_F(SessionDeclEndpointSecrets, ReplacingASensitiveEntryZeroesItsBytes) {
    auto config = EndpointConfiguration().with_sensitive("api_key", util::SecretString("hunter22"));
    // The configuration is moved in and assigned back. A copy of the secret made on the way would
    // be a second buffer, and its wipe would break the count of one.
    config = std::move(config).with("api_key", "public");
    // "hunter22" has 8 bytes, so 8 zeros are expected.
    expect_one_zeroed_buffer(8);
    EXPECT_EQ(config.get("api_key"), "public");
}

TEST_F(SessionDeclEndpointSecrets, DroppingOrReplacingTheConfigurationZeroesItsSecrets) {
    {
        // The inner scope destroys the configuration before the check. The plain entry "p" must
        // leave nothing in the log, so the only record is the 3 bytes of "abc".
        const auto config = EndpointConfiguration().with_sensitive("k", util::SecretString("abc")).with("p", "x");
    }
    expect_one_zeroed_buffer(3);

    // The first half of this test has already logged a wipe, which would otherwise make the next
    // count two.
    WipeLog::wiped.clear();
    auto descriptor = EndpointDescriptor{graph::NodeTypeId("endpoint.test"), "io.test.endpoint.v1",
                                         EndpointConfiguration().with_sensitive("k", util::SecretString("abcd")),
                                         std::nullopt};
    // Replacing the whole configuration must wipe the old secret although the descriptor lives on.
    // "abcd" is 4 bytes long, so this record cannot be mistaken for the earlier one of 3.
    descriptor = std::move(descriptor).with_configuration(EndpointConfiguration().with("k", "v"));
    expect_one_zeroed_buffer(4);
    EXPECT_EQ(descriptor.configuration.get("k"), "v");
}

// The checks run in the order node type, operator id, configuration keys, and stop at the first
// failure.
TEST(SessionDeclEndpointDescriptor, ValidatesInOrder) {
    // Returns a fresh valid descriptor on each call, so every block below breaks only the fields
    // it names. The empty value under "k" is deliberate: keys must not be blank, but values may be
    // empty.
    const auto valid = [] {
        return EndpointDescriptor{graph::NodeTypeId("endpoint.test"), "io.test.endpoint.v1",
                                  EndpointConfiguration().with("k", ""), std::nullopt};
    };
    struct Case {
        const char* name;
        EndpointDescriptor descriptor;
        const char* text;  // null: valid
    };
    std::vector<Case> cases;
    cases.push_back({"valid with an empty value", valid(), nullptr});
    {
        // All three parts are broken here, and only the node type may be reported.
        auto d = valid();
        d.node_type_id = graph::NodeTypeId(" ");
        d.operator_id = "";
        d.configuration = EndpointConfiguration().with("", "v");
        cases.push_back({"blank node type first", std::move(d), "endpoint descriptor is invalid: node type id cannot be empty"});
    }
    {
        auto d = valid();
        d.node_type_id = graph::NodeTypeId();
        cases.push_back({"default node type", std::move(d), "endpoint descriptor is invalid: node type id cannot be empty"});
    }
    {
        auto d = valid();
        d.operator_id = "\t";
        d.configuration = EndpointConfiguration().with("", "v");
        cases.push_back({"blank operator before keys", std::move(d), "endpoint descriptor is invalid: operator id cannot be empty"});
    }
    {
        auto d = valid();
        // The message quotes the key but none of the values, so the sensitive "s" does not show up
        // in it.
        d.configuration = EndpointConfiguration().with("z", "1").with(" ", "secret-free").with_sensitive("\t", util::SecretString("s"));
        // "\t" sorts before " ": the first blank key in byte order is reported, escaped.
        cases.push_back({"first blank key in key order", std::move(d),
                         "endpoint descriptor is invalid: configuration key \"\\t\" cannot be empty"});
    }
    {
        auto d = valid();
        // A space is printable and appears unescaped between the quotes, unlike the tab above.
        d.configuration = EndpointConfiguration().with(" ", "v");
        cases.push_back({"one blank key", std::move(d), "endpoint descriptor is invalid: configuration key \" \" cannot be empty"});
    }
    {
        auto d = valid();
        // NEXT LINE (U+0085) is blank and a C1 control: shown escaped, not as raw bytes.
        d.configuration = EndpointConfiguration().with("\xc2\x85", "v");
        cases.push_back({"next-line key", std::move(d),
                         "endpoint descriptor is invalid: configuration key \"\\u{85}\" cannot be empty"});
    }
    for (const auto& c : cases) {
        const auto result = c.descriptor.validate();
        if (c.text == nullptr) {
            EXPECT_TRUE(result.has_value()) << c.name;
            continue;
        }
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().kind(), SessionErrorKind::InvalidEndpoint) << c.name;
        EXPECT_EQ(result.error().to_string(), c.text) << c.name;
    }
    // The free function must give the same error as the descriptor's validate(), prefix included,
    // when it is handed a configuration alone.
    EXPECT_EQ(endpoint::validate_configuration(EndpointConfiguration().with(" ", "v")).error().to_string(),
              "endpoint descriptor is invalid: configuration key \" \" cannot be empty");
}

}  // namespace
}  // namespace tindervox::session::declaration
