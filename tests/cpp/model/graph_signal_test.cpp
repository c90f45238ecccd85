// Signal classes and specs: wire ids, validation order, compatibility versus equality, debug forms.
#include "engine/model/graph/signal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tindervox::graph {
namespace {

// Covers how a signal declaration is named, checked, compared and printed. This helper builds the
// specs for the tables and leaves role and schema unset unless given, so unset and blank stay
// distinct inputs. Validation judges one spec on its own, compatibility judges two by class and
// format, and equality also takes in role and schema. The answers are independent: a spec that
// fails validation can still be compatible with another. The text forms come in three kinds, for
// the wire, for debugging and for readers.
SignalSpec spec(SignalClass c, std::optional<std::string> role = std::nullopt,
                std::optional<std::string> schema = std::nullopt) {
    SignalSpec s{.signal_class = std::move(c)};
    if (role) s.role = SemanticRole(*role);
    if (schema) s.schema = SchemaRef(*schema);
    return s;
}

TEST(GraphSignalClass, WireIds) {
    // Built-in classes give a fixed identifier made of kind, format where there is one, and
    // version, as in tdv.signal.encoded.opus.v1. Custom identifiers come back exactly as given,
    // the padded and the empty one included, because reading the wire id does not validate it.
    const std::vector<std::pair<SignalClass, std::string_view>> cases = {
        {SignalClass::any(), "tdv.signal.any.v1"},
        {SignalClass::pcm_audio(), "tdv.signal.pcm-audio.v1"},
        {SignalClass::encoded_audio(AudioCodec::Opus), "tdv.signal.encoded.opus.v1"},
        {SignalClass::encoded_audio(AudioCodec::Aac), "tdv.signal.encoded.aac.v1"},
        {SignalClass::encoded_audio(AudioCodec::Mp3), "tdv.signal.encoded.mp3.v1"},
        {SignalClass::encoded_audio(AudioCodec::G711Ulaw), "tdv.signal.encoded.g711-ulaw.v1"},
        {SignalClass::encoded_audio(AudioCodec::G711Alaw), "tdv.signal.encoded.g711-alaw.v1"},
        {SignalClass::encoded_audio(AudioCodec::WebmOpus), "tdv.signal.encoded.webm-opus.v1"},
        {SignalClass::text(TextFormat::Utf8), "tdv.signal.text.utf8.v1"},
        {SignalClass::text(TextFormat::Json), "tdv.signal.text.json.v1"},
        {SignalClass::text(TextFormat::Markdown), "tdv.signal.text.markdown.v1"},
        {SignalClass::event(EventFormat::Json), "tdv.signal.event.json.v1"},
        {SignalClass::event(EventFormat::Protobuf), "tdv.signal.event.protobuf.v1"},
        {SignalClass::event(EventFormat::Flatbuffers), "tdv.signal.event.flatbuffers.v1"},
        {SignalClass::event(EventFormat::Cbor), "tdv.signal.event.cbor.v1"},
        {SignalClass::metrics(), "tdv.signal.metrics.v1"},
        {SignalClass::control(), "tdv.signal.control.v1"},
        {SignalClass::binary(BinaryFormat::Raw), "tdv.signal.binary.raw.v1"},
        {SignalClass::binary(BinaryFormat::Protobuf), "tdv.signal.binary.protobuf.v1"},
        {SignalClass::binary(BinaryFormat::Flatbuffers), "tdv.signal.binary.flatbuffers.v1"},
        {SignalClass::binary(BinaryFormat::Cbor), "tdv.signal.binary.cbor.v1"},
        {SignalClass::custom("org.example.signal.v2"), "org.example.signal.v2"},
        {SignalClass::custom_static(" as is "), " as is "},
        {SignalClass::custom(""), ""},
    };
    for (const auto& [signal_class, wire_id] : cases) {
        EXPECT_EQ(signal_class.wire_id(), wire_id) << debug_form(signal_class);
    }
}

TEST(GraphSignalClass, KindFollowsVariantOrder) {
    EXPECT_EQ(SignalClass().kind(), SignalClassKind::Any);
    EXPECT_EQ(SignalClass(SignalClass::PcmAudio{}).kind(), SignalClassKind::PcmAudio);
    EXPECT_EQ(SignalClass::binary(BinaryFormat::Raw).kind(), SignalClassKind::Binary);
    EXPECT_EQ(SignalClass::custom("x").kind(), SignalClassKind::Custom);
    ASSERT_NE(SignalClass::text(TextFormat::Json).get_if<SignalClass::Text>(), nullptr);
    // The pointer leads into a temporary that ends with the full expression, so the format has to
    // be read in the same expression and the pointer could not be kept from the check above.
    EXPECT_EQ(SignalClass::text(TextFormat::Json).get_if<SignalClass::Text>()->format, TextFormat::Json);
}

// An unset error means that the spec must validate.
struct ValidateCase {
    const char* label;
    SignalSpec spec;
    std::optional<SignalSpecError> error;
};

TEST(GraphSignalSpec, ValidateStopsAtTheFirstFailedRule) {
    // The order is custom identifier, role, schema. In the third row all three are blank and the
    // identifier is the one reported. An unset role or schema passes, while one that is set and
    // blank fails. The Unicode row mixes an ideographic space, a no-break space and a tab, so a
    // check for ASCII blanks alone would let it through.
    const ValidateCase cases[] = {
        {"plain pcm", spec(SignalClass::pcm_audio()), std::nullopt},
        {"role and schema", spec(SignalClass::custom("x"), "r", "s"), std::nullopt},
        {"blank custom id before blank role", spec(SignalClass::custom("   "), " ", ""), SignalSpecError::EmptyCustomId},
        {"empty custom id", spec(SignalClass::custom("")), SignalSpecError::EmptyCustomId},
        {"unicode-blank custom id", spec(SignalClass::custom("\u3000\u00a0\t")), SignalSpecError::EmptyCustomId},
        {"empty role, no schema", spec(SignalClass::pcm_audio(), ""), SignalSpecError::EmptyRole},
        {"blank role before blank schema", spec(SignalClass::metrics(), "\n", " "), SignalSpecError::EmptyRole},
        {"blank schema", spec(SignalClass::binary(BinaryFormat::Raw), "r", "\t"), SignalSpecError::EmptySchema},
        {"padded texts are not blank", spec(SignalClass::custom(" x "), " r ", " s "), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = c.spec.validate();
        if (c.error) {
            ASSERT_FALSE(result) << c.label;
            EXPECT_EQ(result.error(), *c.error) << c.label;
        } else {
            EXPECT_TRUE(result) << c.label;
        }
    }
}

TEST(GraphSignalSpec, ErrorMessages) {
    EXPECT_EQ(to_string(SignalSpecError::EmptyCustomId), "custom signal identifier cannot be empty");
    EXPECT_EQ(to_string(SignalSpecError::EmptyRole), "signal semantic role cannot be empty");
    EXPECT_EQ(fmt::format("{}", SignalSpecError::EmptySchema), "signal schema reference cannot be empty");
}

// Both answers are kept for a pair because they can differ: two PCM signals with different roles
// are compatible but not equal.
struct CompatCase {
    SignalSpec a;
    SignalSpec b;
    bool compatible;
    bool equal;
};

TEST(GraphSignalSpec, CompatibilityComparesClassAndFormatOnly) {
    const auto pcm = SignalClass::pcm_audio();
    // Any matches the other side whatever it is, even a custom class with an empty identifier that
    // validation would refuse. Otherwise kind and format must both agree: Json as an event does
    // not match Json as text. Custom identifiers are compared exactly, so "x" matches neither "x "
    // nor "X", though it equals the same text made by custom_static.
    const CompatCase cases[] = {
        {spec(SignalClass::any()), spec(SignalClass::custom("anything at all")), true, false},
        {spec(SignalClass::any()), spec(SignalClass::custom("")), true, false},
        {spec(SignalClass::any()), spec(SignalClass::text(TextFormat::Markdown)), true, false},
        {spec(SignalClass::any(), "r"), spec(SignalClass::any()), true, false},
        {spec(SignalClass::text(TextFormat::Json)), spec(SignalClass::text(TextFormat::Utf8)), false, false},
        {spec(SignalClass::event(EventFormat::Json)), spec(SignalClass::text(TextFormat::Json)), false, false},
        {spec(SignalClass::binary(BinaryFormat::Cbor)), spec(SignalClass::event(EventFormat::Cbor)), false, false},
        {spec(SignalClass::encoded_audio(AudioCodec::Opus)), spec(SignalClass::encoded_audio(AudioCodec::WebmOpus)),
         false, false},
        {spec(SignalClass::encoded_audio(AudioCodec::Opus)), spec(SignalClass::encoded_audio(AudioCodec::Opus)), true,
         true},
        {spec(pcm, "a"), spec(pcm, "b"), true, false},
        {spec(pcm, std::nullopt, "s1"), spec(pcm, std::nullopt, "s2"), true, false},
        {spec(pcm, "a", "s"), spec(pcm, "a", "s"), true, true},
        {spec(pcm), spec(SignalClass::metrics()), false, false},
        {spec(SignalClass::metrics()), spec(SignalClass::control()), false, false},
        {spec(SignalClass::control()), spec(SignalClass::control()), true, true},
        {spec(SignalClass::custom("x")), spec(SignalClass::custom("x ")), false, false},
        {spec(SignalClass::custom("x")), spec(SignalClass::custom("X")), false, false},
        {spec(SignalClass::custom("x")), spec(SignalClass::custom_static("x")), true, true},
        {spec(SignalClass::custom("x")), spec(SignalClass::binary(BinaryFormat::Raw)), false, false},
    };
    for (const auto& c : cases) {
        const auto label = debug_form(c.a) + " vs " + debug_form(c.b);
        EXPECT_EQ(c.a.is_compatible_with(c.b), c.compatible) << label;
        // Each pair is listed in one order, so both relations are also asked the other way round.
        EXPECT_EQ(c.b.is_compatible_with(c.a), c.compatible) << "symmetry: " << label;
        EXPECT_EQ(c.a == c.b, c.equal) << label;
        EXPECT_EQ(c.b == c.a, c.equal) << label;
    }
}

TEST(GraphSignalSpec, CopiesAreDeep) {
    // The texts have to be too long for a string's inline buffer. A short text lives inside each
    // object, where the addresses would differ whatever the copy did; a long one would show the
    // same address if the copy shared its storage.
    const auto original = spec(SignalClass::custom("a custom id long enough to need the heap"),
                               "a role long enough to need the heap", "a schema long enough to need the heap");
    const SignalSpec copy = original;
    EXPECT_EQ(copy, original);
    // Both pointers lead into the specs above and hold as long as those do.
    const auto* original_id = original.signal_class.get_if<SignalClass::Custom>();
    const auto* copy_id = copy.signal_class.get_if<SignalClass::Custom>();
    EXPECT_NE(copy_id->id.text().data(), original_id->id.text().data());
    EXPECT_NE(copy.role->text().data(), original.role->text().data());
    EXPECT_NE(copy.schema->text().data(), original.schema->text().data());
}

TEST(GraphSignalSpec, DebugGoldens) {
    // An unset optional prints as None, and a set one as Some(...) around the named value.
    EXPECT_EQ(debug_form(spec(SignalClass::pcm_audio())), "SignalSpec { class: PcmAudio, role: None, schema: None }");
    EXPECT_EQ(debug_form(spec(SignalClass::any())), "SignalSpec { class: Any, role: None, schema: None }");
    EXPECT_EQ(debug_form(spec(SignalClass::pcm_audio(), "speech")),
              R"(SignalSpec { class: PcmAudio, role: Some(SemanticRole("speech")), schema: None })");
    EXPECT_EQ(debug_form(spec(SignalClass::custom("org.example.signal.v2"), std::nullopt, "urn:s")),
              R"(SignalSpec { class: Custom("org.example.signal.v2"), role: None, schema: Some(SchemaRef("urn:s")) })");
    EXPECT_EQ(debug_form(spec(SignalClass::encoded_audio(AudioCodec::G711Ulaw))),
              "SignalSpec { class: EncodedAudio(G711Ulaw), role: None, schema: None }");
    // The role holds plain quotation marks; the debug form must add the backslashes, which the raw
    // literal shows as they appear. The custom identifier with a real tab, further down, must
    // likewise come out as a backslash and a t.
    EXPECT_EQ(debug_form(spec(SignalClass::text(TextFormat::Markdown), "say \"hi\"")),
              R"(SignalSpec { class: Text(Markdown), role: Some(SemanticRole("say \"hi\"")), schema: None })");
    EXPECT_EQ(debug_form(SignalClass::event(EventFormat::Cbor)), "Event(Cbor)");
    EXPECT_EQ(debug_form(SignalClass::binary(BinaryFormat::Flatbuffers)), "Binary(Flatbuffers)");
    EXPECT_EQ(debug_form(SignalClass::metrics()), "Metrics");
    EXPECT_EQ(debug_form(SignalClass::control()), "Control");
    EXPECT_EQ(debug_form(SignalClass::custom("tab\there")), R"(Custom("tab\there"))");
}

// The spellings a program declares signals with.
TEST(GraphSignalClass, ReadableForms) {
    const std::pair<SignalClass, const char*> cases[] = {
        {SignalClass::any(), "any"},
        {SignalClass::pcm_audio(), "pcm-audio"},
        {SignalClass::encoded_audio(AudioCodec::G711Ulaw), "encoded-audio (g711-ulaw)"},
        {SignalClass::text(TextFormat::Utf8), "text (utf8)"},
        {SignalClass::event(EventFormat::Cbor), "event (cbor)"},
        {SignalClass::metrics(), "metrics"},
        {SignalClass::control(), "control"},
        {SignalClass::binary(BinaryFormat::Raw), "binary (raw)"},
        {SignalClass::custom("org.example.signal.v2"), "custom (org.example.signal.v2)"},
    };
    // The format goes into parentheses, with neither the wire prefix nor the version. G711Ulaw
    // reads encoded-audio (g711-ulaw) here, tdv.signal.encoded.g711-ulaw.v1 on the wire and
    // EncodedAudio(G711Ulaw) in the debug form, so the three texts cannot stand in for one
    // another.
    for (const auto& [signal_class, form] : cases) EXPECT_EQ(readable_form(signal_class), form);
}

}  // namespace
}  // namespace tindervox::graph
