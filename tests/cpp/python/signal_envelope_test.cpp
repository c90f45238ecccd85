// Engine signal envelopes as Python objects: the owned copy of each payload kind, lineage and
// derivation, the timing names, which attributes are the same object and which are new, and that
// many conversions and reads leave no memory behind.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/frame/lineaged_audio_frame.h"
#include "python/signals/owned_envelope.h"
#include "python/signals/signal_objects.h"
#include "tests/cpp/python/graph_fixture.h"

namespace tindervox::python::signals::envelope_testing {
namespace {

using graph::SignalClass;
using graph::SignalEnvelope;
using graph::SignalPayload;
using graph::SignalSpec;

// An interleaved frame of `channels` × `per_channel` samples; sample i is i + 0.5 (so the first is
// the first left sample, 0.5).
frame::SharedLineagedAudioFrame audio_frame(std::uint8_t channels, std::uint32_t per_channel) {
    // The channel count is widened before the multiplication, so 2 × 480 gives 960 and cannot wrap
    // at the width of a byte.
    const std::uint32_t count = channels * per_channel;
    // A frame with no samples still asks for room for one, so `audio_frame(1, 0)` goes through the
    // same pool, handle and freeze steps as a full frame. One buffer is enough because the pool
    // serves a single frame.
    const auto pool = frame::AudioBufferPool::create(1, std::max<std::uint32_t>(count, 1));
    auto handle = pool->acquire();
    std::vector<float> samples(count);
    // Values ending in .5 up to 959.5 are exact in a 32-bit float, so the Python checks can
    // compare raw bytes and need no tolerance.
    for (std::uint32_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i) + 0.5f;
    EXPECT_TRUE(handle->try_copy_from_slice(samples));
    const frame::AudioFrameInfo info{.stream_id = 21, .source_id = 22, .sequence_number = 23, .timestamp_ns = 24,
                                     .sample_rate_hz = 48000, .channels = channels};
    auto built = frame::AudioFrame::try_new(info, std::move(*handle));
    EXPECT_TRUE(built);
    // Source, sequence and timestamp repeat those in `info`, so the frame and its lineage agree.
    // Generation 1 is also what the lineage of the audio envelopes carries below, unlike the 4
    // that `lineage()` gives.
    const frame::FrameLineage lineage{.source_id = 22, .sequence_number = 23, .timestamp_ns = 24, .clock_id = 1,
                                      .source_generation = 1};
    auto lineaged = frame::LineagedAudioFrame::try_new(std::move(*built), lineage);
    EXPECT_TRUE(lineaged);
    return *std::move(*lineaged).freeze();
}

graph::SignalLineage lineage(std::uint32_t clock_id) {
    // The fields hold different numbers, so two that were swapped on the way to Python would show
    // up in the tuple comparison. The clock id is left to the caller because the reported clock
    // kind, origin and tick rate depend on it.
    return *graph::SignalLineage::try_new({.session_id = 1, .stream_id = 21, .source_id = 22, .clock_id = clock_id,
                                           .sequence_number = 23, .source_generation = 4,
                                           .discontinuity_epoch = 5, .policy_epoch = 6});
}

// Engine names: the session timestamp is mandatory, the observed one optional.
graph::SignalTiming timing() {
    // The observed time (200) lies before the session time (300), so the values tell which engine
    // field a Python attribute was filled from.
    return *graph::SignalTiming::try_new(
        {.source_timestamp_ns = 100, .session_timestamp_ns = 300, .observed_timestamp_ns = 200, .duration_ns = 10});
}

SignalEnvelope envelope(SignalSpec spec, SignalPayload payload, std::optional<graph::SignalLineage> with_lineage) {
    return SignalEnvelope{std::move(spec), std::move(payload), std::move(with_lineage), timing(), std::nullopt};
}

class SignalEnvelopeObjects : public test::GraphModule {
protected:
    // Binds `e` to the Python form of `engine_envelope`.
    void bind_envelope(const SignalEnvelope& engine_envelope) {
        // Two steps: the engine envelope is first copied into an owned one, then that copy is
        // turned into a Python object. Binding `e` again replaces the envelope of the previous
        // case.
        bind("e", python_signal_envelope(copy_envelope(engine_envelope)));
    }
};

TEST(OwnedSignalTiming, TheEnginesMandatoryTimestampIsPythonsObservedOne) {
    const OwnedSignalTiming owned = python_timing(timing());
    // The two names cross over: the engine's session time 300 is read as observed, and its
    // observed time 200 as session. Source time and duration keep their names.
    EXPECT_EQ(owned.observed_timestamp_ns, 300U);
    EXPECT_EQ(owned.session_timestamp_ns, std::optional<std::uint64_t>(200));
    EXPECT_EQ(owned.source_timestamp_ns, std::optional<std::uint64_t>(100));
    EXPECT_EQ(owned.duration_ns, std::optional<std::uint64_t>(10));
    // Absent optional times must stay absent and not become zero, while the one given time, 9,
    // fills the mandatory observed field.
    const OwnedSignalTiming bare = python_timing(*graph::SignalTiming::try_new({.session_timestamp_ns = 9}));
    EXPECT_EQ(bare, (OwnedSignalTiming{std::nullopt, std::nullopt, std::nullopt, 9}));
}

TEST_F(SignalEnvelopeObjects, EachPayloadKindReadsBackAsItsOwnAttribute) {
    const SignalSpec text_spec{SignalClass::text(graph::TextFormat::Utf8), {}, {}};
    const SignalSpec binary_spec{SignalClass::binary(graph::BinaryFormat::Raw), {}, {}};
    const SignalSpec audio_spec{SignalClass::pcm_audio(), {}, {}};
    const auto stereo = audio_frame(2, 480);
    // This lineage matches the stream, source, sequence and generation of the frame made by
    // `audio_frame`. `lineage(1)` would not do the same, since its generation is 4 and the frame's
    // is 1.
    const graph::SignalLineage audio_lineage =
        *graph::SignalLineage::try_new(
            {.stream_id = 21, .source_id = 22, .sequence_number = 23, .source_generation = 1});
    // The checks of a row name the attribute that belongs to its payload and require None from the
    // other two. For stereo, 2 × 480 samples make 960 values of four bytes, hence 3840 bytes
    // ending in 959.5.
    const struct {
        const char* name;
        SignalEnvelope envelope;
        std::string checks;
    } cases[] = {
        {"text", envelope(text_spec, SignalPayload::text("h\xc3\xa9llo"), lineage(1)),
         "assert (e.payload_kind, e.text, e.bytes, e.audio) == ('text', 'h\\xe9llo', None, None)\n"},
        {"bytes", envelope(binary_spec, SignalPayload::bytes({1, 2, 255}), lineage(1)),
         "assert (e.payload_kind, e.text, e.bytes, e.audio) == ('bytes', None, b'\\x01\\x02\\xff', None)\n"
         "assert e.bytes is e.bytes\n"},
        {"stereo audio", envelope(audio_spec, SignalPayload::audio(stereo), audio_lineage),
         "import struct\n"
         "a = e.audio\n"
         "assert (e.payload_kind, e.text, e.bytes) == ('audio', None, None)\n"
         "assert e.audio is a and a.samples_f32le is a.samples_f32le\n"
         "assert (a.sample_count, len(a.samples_f32le), a.channel_count, a.sample_rate_hz) == (960, 3840, 2, 48000)\n"
         "assert a.samples_f32le[:4] == struct.pack('<f', 0.5)\n"
         "assert a.samples_f32le[-4:] == struct.pack('<f', 959.5)\n"
         "assert (a.stream_id, a.source_id, a.sequence_number, a.timestamp_ns) == (21, 22, 23, 24)\n"
         "assert a.sample_format == 'f32le'\n"
         "v = a.samples\n"
         "assert v.readonly and v.obj is a.samples_f32le and v.tobytes() == a.samples_f32le and v is not a.samples\n"},
        {"empty audio", envelope(audio_spec, SignalPayload::audio(audio_frame(1, 0)), audio_lineage),
         "assert (e.payload_kind, e.audio.samples_f32le, e.audio.sample_count) == ('audio', b'', 0)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The engine has to accept the envelope first, so that a failure further down points at
        // the conversion and not at a malformed case.
        ASSERT_TRUE(c.envelope.validate());
        bind_envelope(c.envelope);
        EXPECT_EQ(run(c.checks), "");
    }
}

TEST_F(SignalEnvelopeObjects, LineageTimingAndDerivationKeepTheirObjectsAndTheirNames) {
    // Clock id 7 stands apart from ids 0 and 1 used later in this test: it reads back as
    // provider-defined, with its own number kept as the id.
    auto derivation = graph::SignalDerivation::try_new(lineage(7), timing(), "org.op", 2, 3, 44);
    ASSERT_TRUE(derivation);
    // The envelope is built directly because the `envelope` helper leaves the derivation empty.
    // Its own lineage is absent while the derivation has an upstream one, so `e.lineage` being
    // None shows that the upstream lineage is not put in its place.
    SignalEnvelope derived{SignalSpec{SignalClass::text(graph::TextFormat::Json), {}, {}},
                           SignalPayload::text("{}"), std::nullopt, timing(), *derivation};
    bind_envelope(derived);
    // Two kinds of attribute are told apart with `is`. Derivation, upstream lineage and the
    // timings give the same object on repeated reads, whereas the clock and the signal are made
    // anew each time.
    EXPECT_EQ(run("assert e.lineage is None\n"
                  "d = e.derivation\n"
                  "assert d is e.derivation\n"
                  "assert (d.operator_id, d.operator_revision, d.operator_generation, d.connector_id) == "
                  "('org.op', 2, 3, 44)\n"
                  "u = d.upstream_lineage\n"
                  "assert type(u).__name__ == '_SignalLineage' and u is d.upstream_lineage\n"
                  "assert (u.session_id, u.stream_id, u.source_id, u.sequence_number, u.discontinuity_epoch, "
                  "u.policy_epoch, u.clock_id, u.source_generation) == (1, 21, 22, 23, 5, 6, 7, 4)\n"
                  "assert d.upstream_timing is d.upstream_timing and d.upstream_timing.observed_timestamp_ns == 300\n"
                  "c = u.clock\n"
                  "assert c is not u.clock and (c.id, c.kind, c.origin, c.tick_rate_hz) == "
                  "(7, 'provider-defined', 'provider-defined', 1000000000)\n"
                  "t = e.timing\n"
                  "assert t is e.timing and type(t).__name__ == '_SignalTiming'\n"
                  "assert (t.source_timestamp_ns, t.observed_timestamp_ns, t.session_timestamp_ns, t.duration_ns) == "
                  "(100, 300, 200, 10)\n"
                  "s1, s2 = e.signal, e.signal\n"
                  "assert s1 is not s2 and (s1.kind, s1.format) == ('text', 'json') and s2.kind == 'text'\n"),
              "");

    // Clock id 0 means an unspecified clock, whose tick rate is None and not a number.
    bind_envelope(envelope(SignalSpec{SignalClass::text(graph::TextFormat::Utf8), {}, {}}, SignalPayload::text("x"),
                           lineage(0)));
    EXPECT_EQ(run("l = e.lineage\n"
                  "assert l is e.lineage and e.derivation is None\n"
                  "assert (l.clock.kind, l.clock.origin, l.clock.tick_rate_hz) == "
                  "('unspecified', 'unspecified', None)\n"),
              "");
    bind_envelope(envelope(SignalSpec{SignalClass::text(graph::TextFormat::Utf8), {}, {}}, SignalPayload::text("x"),
                           lineage(1)));
    EXPECT_EQ(run("assert (e.lineage.clock.kind, e.lineage.clock.origin, e.lineage.clock.tick_rate_hz) == "
                  "('process-monotonic', 'process-start', 1000000000)\n"),
              "");
}

TEST_F(SignalEnvelopeObjects, ManyConversionsAndReadsLeaveNoBlocksBehind) {
    auto derivation = graph::SignalDerivation::try_new(lineage(7), timing(), "org.op", 2, 3, std::nullopt);
    ASSERT_TRUE(derivation);
    // Together the three envelopes cover text, bytes and audio, and also both ways of giving the
    // origin: a lineage without a derivation, and a derivation without a lineage.
    const std::vector<SignalEnvelope> envelopes = {
        envelope(SignalSpec{SignalClass::text(graph::TextFormat::Utf8), {}, {}}, SignalPayload::text("t"), lineage(1)),
        SignalEnvelope{SignalSpec{SignalClass::binary(graph::BinaryFormat::Raw), {}, {}},
                       SignalPayload::bytes({1, 2}), std::nullopt, timing(), *derivation},
        envelope(SignalSpec{SignalClass::pcm_audio(), {}, {}}, SignalPayload::audio(audio_frame(2, 480)),
                 *graph::SignalLineage::try_new(
                     {.stream_id = 21, .source_id = 22, .sequence_number = 23, .source_generation = 1})),
    };
    // The guards let one script serve the three envelopes, since lineage, audio and derivation may
    // be None. Reading attributes matters here because some of their objects are made by the read
    // itself.
    const std::string reads =
        "r.status; r.error; x = r.envelope\n"
        "x.payload_kind; x.text; x.bytes; x.signal; x.timing.observed_timestamp_ns; x.derivation\n"
        "if x.lineage is not None: x.lineage.clock\n"
        "if x.audio is not None: x.audio.samples; x.audio.samples_f32le\n"
        "if x.derivation is not None: x.derivation.upstream_lineage.clock\n";
    const auto round = [&](int times) {
        for (int i = 0; i < times; ++i) {
            const SignalEnvelope& engine_envelope = envelopes[static_cast<std::size_t>(i) % envelopes.size()];
            // Rebinding `r` releases the read of the previous pass, so what stays alive does not
            // grow with the number of passes.
            bind("r", python_read(SignalRead::item(copy_envelope(engine_envelope))));
            ASSERT_EQ(run(reads), "");
        }
        // The names are cleared before collecting, so the last read and the previous count's
        // integer are gone when the blocks are counted. Without that, the two measurements would
        // start from different leftovers.
        ASSERT_EQ(run("r = x = blocks = None\ngc.collect()\nblocks = sys.getallocatedblocks()\n"), "");
    };
    // A warm-up of 100 passes per envelope, which lets allocations made on first use settle before
    // the baseline is taken.
    round(300);
    const long before = PyLong_AsLong(bound("blocks"));
    round(10'000);
    const long after = PyLong_AsLong(bound("blocks"));
    // The comparison is exact: a single block lost in each pass would leave 10,000 more than
    // before.
    EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace tindervox::python::signals::envelope_testing
