// Media descriptions: the compatibility and negotiation matrix, signal support and debug forms.
#include "engine/model/graph/media.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tindervox::graph {
namespace {

// Builds raw audio caps through the implicit conversion from AudioCaps to MediaCaps. An unset rate
// or frame size stays open, so negotiation may fill it from the other side. The sample format is
// not given here and keeps its default, which the debug goldens show as F32Interleaved.
MediaCaps audio(std::optional<std::uint32_t> rate, std::optional<std::uint64_t> frame, ChannelLayout layout) {
    return AudioCaps{.sample_rate_hz = rate, .frame_samples = frame, .channel_layout = layout};
}

constexpr auto Mono = ChannelLayout::Mono;
constexpr auto Stereo = ChannelLayout::Stereo;
constexpr auto AnyLayout = ChannelLayout::Any;
// nullopt_t converts to every std::optional, so one name serves as an unset rate, an unset frame
// size, an absent schema and the "incompatible" result in the matrix.
constexpr std::nullopt_t none = std::nullopt;

// One pair of caps and its expected merge. Expected compatibility is not stored apart from it: the
// test derives it from whether `negotiated` holds a value, so a row cannot state two answers that
// disagree.
struct MatrixCase {
    MediaCaps a;
    MediaCaps b;
    std::optional<MediaCaps> negotiated;  // none: incompatible
};

// Every pair in both orders: compatible exactly when negotiation yields a result, and a result is
// compatible with both sides. The merge comes out the same from either side.
const std::vector<MatrixCase>& matrix() {
    // Built once on the first call and handed out by reference. The audio rows show the merge
    // field by field: a set value fills an unset one, two set values must be equal, and a layout
    // of Any yields to the concrete layout. So 48000/unset with unset/960 gives 48000/960, while
    // 48000 with 44100 gives nothing, even though everything else matches.
    static const std::vector<MatrixCase> cases = {
        {audio(48000, none, Mono), audio(none, 960, Mono), audio(48000, 960, Mono)},
        {audio(48000, none, AnyLayout), audio(none, 960, AnyLayout), audio(48000, 960, AnyLayout)},
        {audio(48000, 960, Stereo), audio(48000, 960, Stereo), audio(48000, 960, Stereo)},
        {audio(48000, none, Mono), audio(44100, none, Mono), none},
        {audio(none, 960, Mono), audio(none, 480, Mono), none},
        {audio(48000, 960, Mono), audio(48000, 960, Stereo), none},
        {audio(none, none, Mono), audio(none, none, AnyLayout), audio(none, none, Mono)},
        {audio(none, none, AnyLayout), audio(none, none, Mono), audio(none, none, Mono)},
        {audio(none, none, AnyLayout), audio(16000, 160, Stereo), audio(16000, 160, Stereo)},
        {audio(none, none, AnyLayout), audio(none, none, AnyLayout), audio(none, none, AnyLayout)},
        {MediaCaps::encoded_audio(AudioCodec::Opus), MediaCaps::encoded_audio(AudioCodec::Opus),
         MediaCaps::encoded_audio(AudioCodec::Opus)},
        {MediaCaps::encoded_audio(AudioCodec::Opus), MediaCaps::encoded_audio(AudioCodec::WebmOpus), none},
        {MediaCaps::binary(BinaryFormat::Raw), MediaCaps::binary(BinaryFormat::Raw), MediaCaps::binary(BinaryFormat::Raw)},
        {MediaCaps::binary(BinaryFormat::Raw), MediaCaps::binary(BinaryFormat::Cbor), none},
        {MediaCaps::text(), MediaCaps::text(), MediaCaps::text()},
        {MediaCaps::event(), MediaCaps::event(), MediaCaps::event()},
        {MediaCaps::metrics(), MediaCaps::metrics(), MediaCaps::metrics()},
        {MediaCaps::control(), MediaCaps::control(), MediaCaps::control()},
        {MediaCaps::text(), MediaCaps::event(), none},
        {MediaCaps::metrics(), MediaCaps::control(), none},
        {MediaCaps::binary(BinaryFormat::Raw), MediaCaps::text(), none},
        {audio(none, none, AnyLayout), MediaCaps::encoded_audio(AudioCodec::Opus), none},
        {audio(48000, none, Mono), MediaCaps::binary(BinaryFormat::Raw), none},
        // `Any` on either side: the other side, unchanged.
        {MediaCaps::any(), audio(48000, none, Stereo), audio(48000, none, Stereo)},
        {audio(48000, none, Stereo), MediaCaps::any(), audio(48000, none, Stereo)},
        {MediaCaps::any(), MediaCaps::binary(BinaryFormat::Protobuf), MediaCaps::binary(BinaryFormat::Protobuf)},
        {MediaCaps::control(), MediaCaps::any(), MediaCaps::control()},
        {MediaCaps::any(), MediaCaps::any(), MediaCaps::any()},
    };
    return cases;
}

// Runs each row in both orders, first through is_compatible_with and then through negotiate, so
// neither call can drift from the other or favour the left-hand side. Rows with a merge then feed
// that merge back in against both inputs.
TEST(GraphMediaCaps, CompatibilityAndNegotiationMatrix) {
    for (const auto& c : matrix()) {
        // All rows share the same expectation lines, so the label is what tells which pair failed.
        const auto label = debug_form(c.a) + " with " + debug_form(c.b);
        const bool compatible = c.negotiated.has_value();
        EXPECT_EQ(c.a.is_compatible_with(c.b), compatible) << label;
        EXPECT_EQ(c.b.is_compatible_with(c.a), compatible) << "symmetry: " << label;

        const auto forward = c.a.negotiate(c.b);
        const auto backward = c.b.negotiate(c.a);
        // Two empty optionals compare equal, so this line also covers the incompatible rows, where
        // no merge may come out.
        EXPECT_EQ(forward, c.negotiated) << label;
        EXPECT_EQ(backward, c.negotiated) << "reverse: " << label;
        for (const auto& result : {forward, backward}) {
            // An incompatible pair has no merge, and the checks below dereference the optional.
            if (!result) continue;
            // A merge only narrows what its inputs left open, so it must still fit each of them. A
            // merge that took 48000 from one side and lost the layout of the other would be caught
            // by the equality above; this checks the relation itself.
            EXPECT_TRUE(result->is_compatible_with(c.a)) << debug_form(*result) << " vs " << label;
            EXPECT_TRUE(result->is_compatible_with(c.b)) << debug_form(*result) << " vs " << label;
        }
    }
}

// Default-constructed caps act as the wildcard, so media that nobody has set restricts nothing
// when it is negotiated.
TEST(GraphMediaCaps, DefaultIsAny) { EXPECT_EQ(MediaCaps().kind(), MediaKind::Any); }

// One media and signal pair, with the answer expected when the media is asked whether it can carry
// the signal.
struct SupportCase {
    MediaCaps media;
    SignalSpec signal;
    bool supported;
};

// Builds a signal of one fixed custom class, so that the schema is all that differs between the
// custom rows. That difference decides the answer for binary media: Raw refuses the signal without
// a schema and accepts it with "urn:schema".
SignalSpec custom(std::optional<std::string> schema) {
    SignalSpec s{.signal_class = SignalClass::custom("org.example.blob.v1")};
    // Without a text the schema stays unset rather than becoming an empty reference.
    if (schema) s.schema = SchemaRef(*schema);
    return s;
}

// Pins the rules for which media carries which signal. Media of kind Any takes everything listed,
// and a signal of class any fits the text and Cbor media tried here. Codecs and binary formats
// must match exactly, but text media takes Markdown as well as Json. The kind counts before the
// format: a Protobuf event travels on event media and not on binary media, although the format
// name is the same.
TEST(GraphMediaCaps, SupportsSignal) {
    const auto pcm = SignalSpec{.signal_class = SignalClass::pcm_audio()};
    const auto any_signal = SignalSpec{.signal_class = SignalClass::any()};
    // A signal in single braces sets just the signal class and leaves role and schema unset. The
    // audio row with a rate of 8000 and a frame of 1 shows that neither value matters for carrying
    // PCM.
    const SupportCase cases[] = {
        {MediaCaps::any(), custom(none), true},
        {MediaCaps::any(), pcm, true},
        {MediaCaps::text(), any_signal, true},
        {MediaCaps::binary(BinaryFormat::Cbor), any_signal, true},
        {audio(8000, 1, Stereo), pcm, true},
        {MediaCaps::encoded_audio(AudioCodec::Opus), pcm, false},
        {MediaCaps::binary(BinaryFormat::Raw), pcm, false},
        {MediaCaps::encoded_audio(AudioCodec::Aac), {SignalClass::encoded_audio(AudioCodec::Aac)}, true},
        {MediaCaps::encoded_audio(AudioCodec::Aac), {SignalClass::encoded_audio(AudioCodec::Mp3)}, false},
        {audio(none, none, AnyLayout), {SignalClass::encoded_audio(AudioCodec::Opus)}, false},
        {MediaCaps::text(), {SignalClass::text(TextFormat::Markdown)}, true},
        {MediaCaps::text(), {SignalClass::text(TextFormat::Json)}, true},
        {MediaCaps::event(), {SignalClass::text(TextFormat::Json)}, false},
        {MediaCaps::event(), {SignalClass::event(EventFormat::Protobuf)}, true},
        {MediaCaps::binary(BinaryFormat::Protobuf), {SignalClass::event(EventFormat::Protobuf)}, false},
        {MediaCaps::metrics(), {SignalClass::metrics()}, true},
        {MediaCaps::control(), {SignalClass::metrics()}, false},
        {MediaCaps::control(), {SignalClass::control()}, true},
        {MediaCaps::binary(BinaryFormat::Flatbuffers), {SignalClass::binary(BinaryFormat::Flatbuffers)}, true},
        {MediaCaps::binary(BinaryFormat::Flatbuffers), {SignalClass::binary(BinaryFormat::Raw)}, false},
        {MediaCaps::binary(BinaryFormat::Raw), custom(none), false},
        {MediaCaps::binary(BinaryFormat::Raw), custom("urn:schema"), true},
        {MediaCaps::binary(BinaryFormat::Cbor), custom("urn:schema"), true},
        {MediaCaps::text(), custom("urn:schema"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.media.supports_signal(c.signal), c.supported) << debug_form(c.media) << " carrying "
                                                                  << debug_form(c.signal);
    }
}

// Compares whole strings, because other texts such as planner listings embed these forms. Unset
// audio fields print as None and set ones as Some(48000), encoded audio and binary wrap their
// codec or format in parentheses, and the remaining kinds print a bare name.
TEST(GraphMediaCaps, DebugGoldens) {
    EXPECT_EQ(debug_form(audio(48000, none, Mono)),
              "Audio(AudioCaps { sample_rate_hz: Some(48000), frame_samples: None, channel_layout: Mono, "
              "format: F32Interleaved })");
    EXPECT_EQ(debug_form(audio(none, 960, AnyLayout)),
              "Audio(AudioCaps { sample_rate_hz: None, frame_samples: Some(960), channel_layout: Any, "
              "format: F32Interleaved })");
    EXPECT_EQ(debug_form(MediaCaps::encoded_audio(AudioCodec::Opus)), "EncodedAudio(Opus)");
    EXPECT_EQ(debug_form(MediaCaps::binary(BinaryFormat::Raw)), "Binary(Raw)");
    EXPECT_EQ(debug_form(MediaCaps::text()), "Text");
    EXPECT_EQ(debug_form(MediaCaps::event()), "Event");
    EXPECT_EQ(debug_form(MediaCaps::metrics()), "Metrics");
    EXPECT_EQ(debug_form(MediaCaps::control()), "Control");
    EXPECT_EQ(debug_form(MediaCaps::any()), "Any");
}

}  // namespace
}  // namespace tindervox::graph
