// Port specs: check order, messages, untrimmed names and value equality.
#include "engine/model/graph/port.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tindervox::graph {
namespace {

// Runs PortSpec::create over rows with one or more faults and compares the error code, which fixes
// the order of the checks: name, then signal validity, then signal against media. The remaining
// tests pin the text of each error and show that an accepted spec keeps its arguments as given and
// is compared by them.
const SignalSpec pcm_spec{.signal_class = SignalClass::pcm_audio()};
// A custom class whose identifier is one space: it can be constructed, and is refused once a port
// is created with it.
const SignalSpec invalid_signal{.signal_class = SignalClass::custom(" ")};
const MediaCaps mono48k = AudioCaps{.sample_rate_hz = 48000, .channel_layout = ChannelLayout::Mono};

struct PortCase {
    const char* label;
    std::string name;
    SignalSpec signal;
    MediaCaps media;
    std::optional<PortSpecError> error;
};

TEST(GraphPortSpec, ChecksRunInOrder) {
    // Both signals share one identifier and differ in the schema alone. On raw binary media the
    // one without a schema is a mismatch and the one with it is accepted, so the schema is what
    // decides between them.
    const SignalSpec custom_no_schema{.signal_class = SignalClass::custom("org.example.blob.v1")};
    const SignalSpec custom_with_schema{.signal_class = SignalClass::custom("org.example.blob.v1"),
                                        .schema = SchemaRef("urn:blob")};
    // The second row's name is a space and a tab, and its signal is invalid too; EmptyName must
    // win. The fourth row keeps that signal and media under a good name and gets InvalidSignal.
    const PortCase cases[] = {
        {"valid", "in", pcm_spec, mono48k, std::nullopt},
        {"blank name before invalid signal", " \t", invalid_signal, MediaCaps::text(), PortSpecError::EmptyName},
        {"empty name", "", pcm_spec, mono48k, PortSpecError::EmptyName},
        {"invalid signal before media mismatch", "in", invalid_signal, MediaCaps::text(), PortSpecError::InvalidSignal},
        {"blank role", "in", SignalSpec{.signal_class = SignalClass::pcm_audio(), .role = SemanticRole("")}, mono48k,
         PortSpecError::InvalidSignal},
        {"custom without schema on binary", "in", custom_no_schema, MediaCaps::binary(BinaryFormat::Raw),
         PortSpecError::SignalMediaMismatch},
        {"custom with schema on binary", "in", custom_with_schema, MediaCaps::binary(BinaryFormat::Raw), std::nullopt},
        {"markdown on text", "in", {SignalClass::text(TextFormat::Markdown)}, MediaCaps::text(), std::nullopt},
        {"pcm_spec on encoded audio", "in", pcm_spec, MediaCaps::encoded_audio(AudioCodec::Opus),
         PortSpecError::SignalMediaMismatch},
    };
    for (const auto& c : cases) {
        const auto port = PortSpec::create(c.name, PortDirection::Input, c.signal, c.media, PortMultiplicity::One, true);
        if (c.error) {
            ASSERT_FALSE(port) << c.label;
            EXPECT_EQ(port.error(), *c.error) << c.label;
        } else {
            EXPECT_TRUE(port) << c.label;
        }
    }
}

TEST(GraphPortSpec, ErrorMessages) {
    EXPECT_EQ(to_string(PortSpecError::EmptyName), "port name cannot be empty");
    EXPECT_EQ(to_string(PortSpecError::InvalidSignal), "port SignalSpec is invalid");
    // Goes through fmt, which checks that a formatter exists for the error type.
    EXPECT_EQ(fmt::format("{}", PortSpecError::SignalMediaMismatch),
              "port signal and media representation are incompatible");
}

TEST(GraphPortSpec, HoldsItsArgumentsUntrimmedAndComparesByValue) {
    const auto port = PortSpec::create(" out ", PortDirection::Output, pcm_spec, mono48k, PortMultiplicity::Many, false);
    ASSERT_TRUE(port);
    // A blank name is refused, yet the spaces around a name that is not blank are stored as given.
    EXPECT_EQ(port->name(), " out ");
    EXPECT_EQ(port->direction(), PortDirection::Output);
    EXPECT_EQ(port->signal(), pcm_spec);
    EXPECT_EQ(port->media(), mono48k);
    EXPECT_EQ(port->multiplicity(), PortMultiplicity::Many);
    EXPECT_FALSE(port->required());

    const PortSpec copy = *port;
    EXPECT_EQ(copy, *port);
    // Each comparison changes one argument: first required, then the padding of the name, so " out
    // " and "out" make different ports.
    const auto required = PortSpec::create(" out ", PortDirection::Output, pcm_spec, mono48k, PortMultiplicity::Many, true);
    EXPECT_NE(*required, *port);
    const auto renamed = PortSpec::create("out", PortDirection::Output, pcm_spec, mono48k, PortMultiplicity::Many, false);
    EXPECT_NE(*renamed, *port);

    EXPECT_EQ(debug_form(*port),
              R"(PortSpec { name: " out ", direction: Output, signal: SignalSpec { class: PcmAudio, role: None, )"
              R"(schema: None }, media: Audio(AudioCaps { sample_rate_hz: Some(48000), frame_samples: None, )"
              R"(channel_layout: Mono, format: F32Interleaved }), multiplicity: Many, required: false })");
}

}  // namespace
}  // namespace tindervox::graph
