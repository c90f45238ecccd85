// Runtime preparation of real compiled sessions: the golden listing of six declarations, its
// stability, and the stem ids of external audio outputs.
#include <gtest/gtest.h>

#include "tests/cpp/engine/prepare_fixtures.h"

namespace tindervox::session::lifecycle::prepare {
namespace {

using testing::Engine;

// Compiles and prepares sample declarations, renders the prepared runtimes as text and compares
// that text with this literal. The listing test feeds the sections in the order
// golden_declarations() yields them, so a reordered or renamed declaration shows up as a mismatch
// as much as a changed setting does. The comparison is exact, including the two-space indents and
// the newline before the closing delimiter. The remaining tests call external_audio_stem_id and
// debug_form directly, for cases the listing does not reach, such as saturating ids and operator
// origins.
constexpr std::string_view golden = R"(== microphone to polled audio
source StemId(1) capacity 32
source input NodeId(0) capacity 32
worker EdgeId(0) -> NodeId(1).audio route RouteId(1) endpoint EndpointId(1) connector Some(1) stem StemId(1) origin None signal SignalSpec { class: PcmAudio, role: None, schema: None } capacity 8 sample Some(960)/48000/1 receiver EdgeId(0) config []
  route RouteSettings { media: Audio(AudioCaps { sample_rate_hz: Some(48000), frame_samples: Some(960), channel_layout: Mono, format: F32Interleaved }), copy_policy: ShareReadOnly, backpressure: DropNewest, loss: ConcealForAudio, clock: Capture, delivery: Ordered, observability: Counters, latency_budget_ms: None, jitter_budget_ms: None, max_payload_bytes: None }
== pushed pcm to recording
source input NodeId(1) capacity 32
worker EdgeId(0) -> NodeId(2).audio route RouteId(1) endpoint EndpointId(1) connector None stem StemId(1) origin External(SourceInstanceId(1), "audio", stream 1) signal SignalSpec { class: PcmAudio, role: None, schema: None } capacity 20 sample Some(960)/48000/1 receiver EdgeId(0) config ["recording_group_id"="session.multistem.default.v1", "stem_name"="voice"]
  route RouteSettings { media: Audio(AudioCaps { sample_rate_hz: Some(48000), frame_samples: Some(960), channel_layout: Mono, format: F32Interleaved }), copy_policy: CopyToBranchPool, backpressure: DropNewest, loss: DropAllowed, clock: Capture, delivery: Ordered, observability: Full, latency_budget_ms: None, jitter_budget_ms: Some(400), max_payload_bytes: None }
external SourceInstanceId(1) type "io.tindervox.source.pcm.v1" source id 1 config entries 0
  branch "audio" stream 1 capacity 32 -> audio ingress StemId(1) stream 1 source 1 48000 Hz 1 ch 960 samples, ring 32
    route RouteSettings { media: Audio(AudioCaps { sample_rate_hz: Some(48000), frame_samples: Some(960), channel_layout: Mono, format: F32Interleaved }), copy_policy: ShareReadOnly, backpressure: DropNewest, loss: ConcealForAudio, clock: Capture, delivery: Ordered, observability: Counters, latency_budget_ms: None, jitter_budget_ms: None, max_payload_bytes: Some(3840) }
== pushed pcm through operator to signal endpoint
source input NodeId(1) capacity 32
operator OperatorInstanceId(1) node NodeId(2) manifest "io.test.op.transcribe.v1" config []
  plan input "audio" EdgeId(0) stem StemId(1) signal SignalSpec { class: PcmAudio, role: None, schema: None } media Audio(AudioCaps { sample_rate_hz: Some(48000), frame_samples: Some(960), channel_layout: Mono, format: F32Interleaved }) capacity 8 receiver EdgeId(0)
    route RouteSettings { media: Audio(AudioCaps { sample_rate_hz: Some(48000), frame_samples: Some(960), channel_layout: Mono, format: F32Interleaved }), copy_policy: CopyToBranchPool, backpressure: DropNewest, loss: DropAllowed, clock: Capture, delivery: Ordered, observability: Counters, latency_budget_ms: None, jitter_budget_ms: None, max_payload_bytes: None }
  output "text" EdgeId(1) capacity 8 -> signal route RouteId(2) endpoint EndpointId(1) connector None input "text" signal SignalSpec { class: Text(Utf8), role: None, schema: None } config []
    route RouteSettings { media: Text, copy_policy: ShareReadOnly, backpressure: BoundedQueue, loss: MustDeliverOrFail, clock: Inherited, delivery: Ordered, observability: Full, latency_budget_ms: None, jitter_budget_ms: None, max_payload_bytes: Some(65536) }
external SourceInstanceId(1) type "io.tindervox.source.pcm.v1" source id 1 config entries 0
  branch "audio" stream 1 capacity 32 -> audio ingress StemId(1) stream 1 source 1 48000 Hz 1 ch 960 samples, ring 32
    route RouteSettings { media: Audio(AudioCaps { sample_rate_hz: Some(48000), frame_samples: Some(960), channel_layout: Mono, format: F32Interleaved }), copy_policy: ShareReadOnly, backpressure: DropNewest, loss: ConcealForAudio, clock: Capture, delivery: Ordered, observability: Counters, latency_budget_ms: None, jitter_budget_ms: None, max_payload_bytes: Some(3840) }
== operator audio re-entered and polled
source StemId(1) capacity 32
source input NodeId(0) capacity 32
source input NodeId(1) capacity 32
worker EdgeId(0) -> NodeId(2).audio route RouteId(2) endpoint EndpointId(1) connector Some(1) stem StemId(2) origin Generated(source 1, stream 1) signal SignalSpec { class: PcmAudio, role: None, schema: None } capacity 8 sample Some(960)/48000/1 receiver EdgeId(0) config []
  route RouteSettings { media: Audio(AudioCaps { sample_rate_hz: Some(48000), frame_samples: Some(960), channel_layout: Mono, format: F32Interleaved }), copy_policy: ShareReadOnly, backpressure: DropNewest, loss: ConcealForAudio, clock: Capture, delivery: Ordered, observability: Counters, latency_budget_ms: None, jitter_budget_ms: None, max_payload_bytes: None }
operator OperatorInstanceId(1) node NodeId(3) manifest "io.test.op.gain.v1" config []
  plan input "in" EdgeId(1) stem StemId(1) signal SignalSpec { class: PcmAudio, role: None, schema: None } media Audio(AudioCaps { sample_rate_hz: Some(48000), frame_samples: Some(960), channel_layout: Mono, format: F32Interleaved }) capacity 8 receiver EdgeId(1)
    route RouteSettings { media: Audio(AudioCaps { sample_rate_hz: Some(48000), frame_samples: Some(960), channel_layout: Mono, format: F32Interleaved }), copy_policy: CopyToBranchPool, backpressure: DropNewest, loss: DropAllowed, clock: Capture, delivery: Ordered, observability: Counters, latency_budget_ms: None, jitter_budget_ms: None, max_payload_bytes: None }
  output "out" EdgeId(2) capacity 8 -> generated audio StemId(2) source 1 stream 1 48000 Hz 1 ch 960 samples, ring 32
    route RouteSettings { media: Audio(AudioCaps { sample_rate_hz: Some(48000), frame_samples: Some(960), channel_layout: Mono, format: F32Interleaved }), copy_policy: ShareReadOnly, backpressure: BoundedQueue, loss: MustDeliverOrFail, clock: Inherited, delivery: Ordered, observability: Full, latency_budget_ms: None, jitter_budget_ms: None, max_payload_bytes: Some(65536) }
== two routes into one polled-audio endpoint
source StemId(1) capacity 32
source StemId(2) capacity 32
source input NodeId(0) capacity 32
source input NodeId(1) capacity 32
worker EdgeId(0) -> NodeId(2).audio route RouteId(1) endpoint EndpointId(1) connector Some(1) stem StemId(1) origin None signal SignalSpec { class: PcmAudio, role: None, schema: None } capacity 8 sample Some(960)/48000/1 receiver EdgeId(0) config []
  route RouteSettings { media: Audio(AudioCaps { sample_rate_hz: Some(48000), frame_samples: Some(960), channel_layout: Mono, format: F32Interleaved }), copy_policy: ShareReadOnly, backpressure: DropNewest, loss: ConcealForAudio, clock: Capture, delivery: Ordered, observability: Counters, latency_budget_ms: None, jitter_budget_ms: None, max_payload_bytes: None }
worker EdgeId(1) -> NodeId(3).audio route RouteId(2) endpoint EndpointId(1) connector Some(1) stem StemId(2) origin None signal SignalSpec { class: PcmAudio, role: None, schema: None } capacity 8 sample Some(960)/48000/2 receiver EdgeId(1) config []
  route RouteSettings { media: Audio(AudioCaps { sample_rate_hz: Some(48000), frame_samples: Some(960), channel_layout: Stereo, format: F32Interleaved }), copy_policy: ShareReadOnly, backpressure: DropNewest, loss: ConcealForAudio, clock: Capture, delivery: Ordered, observability: Counters, latency_budget_ms: None, jitter_budget_ms: None, max_payload_bytes: None }
== typed text source to operator and signal endpoint
operator OperatorInstanceId(1) node NodeId(2) manifest "io.test.op.tag.v1" config []
  typed input "text" EdgeId(1) origin SourceOutput { source_instance_id: SourceInstanceId(1), output_port: "text" } signal SignalSpec { class: Text(Utf8), role: None, schema: None } media Text capacity 8
    route RouteSettings { media: Text, copy_policy: CopyToBranchPool, backpressure: DropNewest, loss: DropAllowed, clock: Capture, delivery: Ordered, observability: Counters, latency_budget_ms: None, jitter_budget_ms: None, max_payload_bytes: None }
  output "tagged" EdgeId(2) capacity 8 -> signal route RouteId(3) endpoint EndpointId(2) connector None input "text" signal SignalSpec { class: Text(Utf8), role: None, schema: None } config []
    route RouteSettings { media: Text, copy_policy: ShareReadOnly, backpressure: BoundedQueue, loss: MustDeliverOrFail, clock: Inherited, delivery: Ordered, observability: Full, latency_budget_ms: None, jitter_budget_ms: None, max_payload_bytes: Some(65536) }
external SourceInstanceId(1) type "io.test.source.text.v1" source id 1 config entries 0
  branch "text" stream 1 capacity 8 -> typed route RouteId(2) endpoint EndpointId(1) connector None type NodeTypeId("endpoint.test.captions") operator "io.test.endpoint.captions.v1" input "text" EdgeId(0) signal SignalSpec { class: Text(Utf8), role: None, schema: None } capacity 8 config []
    route RouteSettings { media: Text, copy_policy: ShareReadOnly, backpressure: BoundedQueue, loss: MustDeliverOrFail, clock: Inherited, delivery: Ordered, observability: Counters, latency_budget_ms: None, jitter_budget_ms: None, max_payload_bytes: Some(1048576) }
  branch "text" stream 1 capacity 8 -> operator input OperatorInstanceId(1) "text" EdgeId(1) signal SignalSpec { class: Text(Utf8), role: None, schema: None } capacity 8
    route RouteSettings { media: Text, copy_policy: CopyToBranchPool, backpressure: DropNewest, loss: DropAllowed, clock: Capture, delivery: Ordered, observability: Counters, latency_budget_ms: None, jitter_budget_ms: None, max_payload_bytes: None }
)";

// Prepares each declaration twice and joins the first listings into one text. Some values in the
// text can be checked by hand: the pushed PCM branches carry max_payload_bytes 3840, which equals
// 960 samples of 1 channel at 4 bytes. In the recording section one connected stream appears both
// as a worker and as an external branch, so a change to it can touch several lines.
TEST(PrepareSession, GoldenListingOfSixDeclarations) {
    const Engine engine;
    std::string listed;
    // The temporary returned by golden_declarations() lives until the loop ends, so the references
    // to name and declared stay valid throughout the body.
    for (auto& [name, declared] : testing::golden_declarations()) {
        // The engine's node registry serves both the compilation and the preparation, so node
        // types are resolved against the same set in both steps.
        auto prepared = prepare_session_runtime(engine.compile(declared), engine.nodes, Engine::format());
        // Stops the test before the result is dereferenced below. The error text is evaluated only
        // when the assertion fails, so error() is not called on a successful result.
        ASSERT_TRUE(prepared) << name << ": " << prepared.error().to_string();
        const std::string first = testing::listing(*prepared);
        // The declaration is compiled again too, so the comparison below covers the whole way from
        // declaration to listing, not just a second preparation of one compiled session. An order
        // that depended on addresses or hashing could show up here.
        auto again = prepare_session_runtime(engine.compile(declared), engine.nodes, Engine::format());
        ASSERT_TRUE(again) << name << ": " << again.error().to_string();
        // Not fatal: if the two listings differ, the loop goes on and the first one still enters
        // the joined text.
        EXPECT_EQ(testing::listing(*again), first) << name;
        // Preparation must hand over the runtime with its inputs still open. The flag does not
        // appear as a line in the golden text, so it is checked here.
        EXPECT_FALSE(prepared->inputs_closed->load());
        // The header takes its name from the declaration, and the listing must end with its own
        // newline, since none is added before the next header.
        listed += "== " + name + "\n" + first;
    }
    // Streaming the whole text prints it with real line breaks on a mismatch, which makes it easy
    // to set against the literal when an intended change alters the output.
    EXPECT_EQ(listed, golden) << listed;
}

// With M as the highest stem id already declared, an external audio output gets M plus its
// one-based place among the source outputs. The steps below vary M, the place and the declaration
// itself, then push the sum past the largest 64-bit value.
TEST(PrepareSession, ExternalAudioStemIds) {
    namespace spec = declaration::spec;
    // No stems, no generated audio and no source outputs, so M is 0. The output asked for is not
    // listed here either, and the result is 0 + 1 = 1.
    spec::SessionSpec empty;
    // The closing numbers 1, 2 and 3 of these outputs coincide with their one-based places in
    // source_outputs further down, so keep both in mind when changing one of them.
    const spec::SourceOutputSpec first{"audio", graph::SourceInstanceId(1), 1};
    const spec::SourceOutputSpec typed{"text", graph::SourceInstanceId(1), 2};
    const spec::SourceOutputSpec second{"audio", graph::SourceInstanceId(2), 3};
    EXPECT_EQ(external_audio_stem_id(empty, first), graph::StemId(1));

    spec::SessionSpec declared;
    // Two captures give two stems: the first is used right away, the second is fetched from the
    // builder again for the overflow case.
    compile::testing::SpecBuilder builder;
    builder.capture();
    builder.capture();
    declared.stems = builder.spec().stems;
    // Leaves a single stem with id 2 once the second is popped. It stays below the generated
    // stem's 5, so the results depend on generated audio being part of the search for M.
    declared.stems[0].stem_id = graph::StemId(2);
    declared.stems.pop_back();
    // Raises M from 2 to 5. If generated ids were left out, the first external output would get 3
    // instead of 6.
    declared.generated_audio.push_back({std::nullopt, graph::StemId(5), graph::OperatorInstanceId(1), 9, 9});
    declared.source_outputs = {first, typed, second};
    // First place: 5 + 1 = 6.
    EXPECT_EQ(external_audio_stem_id(declared, first), graph::StemId(6));
    // The typed output in between counts.
    EXPECT_EQ(external_audio_stem_id(declared, second), graph::StemId(8));
    // Not declared: M + 1.
    EXPECT_EQ(external_audio_stem_id(declared, {"audio", graph::SourceInstanceId(7), 1}), graph::StemId(6));

    // The pop_back above shortened only the copy in declared, so the builder still has its second
    // stem to give.
    declared.stems.push_back(builder.spec().stems[1]);
    // M is now one below the largest value, which leaves room for exactly one more id.
    declared.stems.back().stem_id = graph::StemId(UINT64_MAX - 1);
    // The last sum that fits: (UINT64_MAX - 1) + 1.
    EXPECT_EQ(external_audio_stem_id(declared, first), graph::StemId(UINT64_MAX));
    // Third place would need UINT64_MAX + 2, which would wrap round to 1 in unsigned arithmetic.
    // The expected result stays at the maximum, so both outputs have the same id here.
    EXPECT_EQ(external_audio_stem_id(declared, second), graph::StemId(UINT64_MAX));
}

// Pins the text of both origin alternatives, field names and quoted port included. The
// SourceOutput form also occurs in the golden listing, on the typed input line, so a change of
// format has to be made in both places.
TEST(PrepareSession, TypedInputOriginDebugForm) {
    using mappings::PreparedTypedInputOrigin;
    EXPECT_EQ(debug_form(PreparedTypedInputOrigin{PreparedTypedInputOrigin::SourceOutput{graph::SourceInstanceId(1), "text"}}),
              "SourceOutput { source_instance_id: SourceInstanceId(1), output_port: \"text\" }");
    // The golden listing has no typed input fed by an operator, so this is the one check of that
    // alternative in these tests.
    EXPECT_EQ(
        debug_form(PreparedTypedInputOrigin{PreparedTypedInputOrigin::OperatorOutput{graph::OperatorInstanceId(2), "out"}}),
        "OperatorOutput { operator_instance_id: OperatorInstanceId(2), output_port: \"out\" }");
}

}  // namespace
}  // namespace tindervox::session::lifecycle::prepare
