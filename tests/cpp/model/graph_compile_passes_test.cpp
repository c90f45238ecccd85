// The graph compiler: node resolution, each pass's checks and results, and the fixed pass order as
// seen through which of several faults is reported.
#include "engine/model/graph/compile/compiler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/model/graph/compile/route_presets.h"
#include "tests/cpp/model/graph_compile_fixtures.h"

namespace tindervox::graph::compile {
namespace {

namespace fx = tindervox::graph::testing;
using fx::add;
using fx::audio_caps;
using fx::link;

// Starts from the realtime preset, whose DropNewest backpressure already suits a realtime
// consumer, so the clock is the one thing that can go wrong. The preset's own clock is Capture, so
// with_clock(Capture) equals the plain preset.
RouteSettings with_clock(ClockDomain clock) {
    RouteSettings settings = realtime_audio_route_preset();
    settings.clock = clock;
    return settings;
}

// Starts from the bounded-async preset, whose media is Any, so the ports alone decide the media
// and the backpressure is the field under test.
RouteSettings with_backpressure(BackpressurePolicy backpressure) {
    RouteSettings settings = bounded_async_route_preset();
    settings.backpressure = backpressure;
    return settings;
}

// Turns a result into one string, so success and failure can sit in the same expected column and a
// mismatch prints the whole error text.
std::string outcome(const util::Result<GraphIr, CompileError>& result) {
    return result ? std::string("ok") : result.error().to_string();
}

// One table row: build fills an empty pipeline, expected is the full outcome text, and name is
// printed when the two differ.
struct Case {
    const char* name;
    std::function<void(Pipeline&)> build;
    std::string expected;
};

void run_cases(const std::vector<Case>& cases, const NodeRegistry& registry) {
    for (const auto& c : cases) {
        // Each case gets a new pipeline, so node and edge ids start at 0 again. The expected texts
        // name ids such as "node 1" and depend on this.
        Pipeline pipeline;
        c.build(pipeline);
        // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
        EXPECT_EQ(outcome(Compiler{}.compile(std::move(pipeline).build(), registry)), c.expected) << c.name;
    }
}

// Adds two ends whose sample rates are both fixed and differ, 48000 against 44100. With the layout
// left at Any, the rate is the sole reason they cannot meet.
fx::TestRegistry rate_registry() {
    auto registry = fx::standard_registry();
    registry.add("rt.source_48k", ExecutionPartition::RealtimeCpu, {},
                 {fx::pcm_out("out", audio_caps(ChannelLayout::Any, 48000))})
        .add("rt.sink_44k", ExecutionPartition::RealtimeCpu, {fx::pcm_in("in", audio_caps(ChannelLayout::Any, 44100))},
             {});
    return registry;
}

// Each graph is built to trip a single check, so the reported text identifies that check. Which
// check wins when several faults meet is the subject of the next test.
TEST(GraphCompilePasses, EachCheckReportsItsError) {
    // The text of default audio caps, as it appears for ports that name no rate, frame size or
    // layout.
    const std::string any_audio =
        "Audio(AudioCaps { sample_rate_hz: None, frame_samples: None, channel_layout: Any, format: F32Interleaved })";
    const std::string realtime_reason =
        "async producer into realtime consumer requires a non-blocking (DropNewest/DropOldest) bounded edge";
    // Ids in the expected texts follow the build order: link adds its producer as node 0 and its
    // consumer as node 1, which is why a bad output port is blamed on node 0 and a bad input port
    // on node 1.
    const std::vector<Case> cases = {
        {"unknown node type", [](Pipeline& p) { add(p, "nope.type"); }, "unknown node type: nope.type"},
        {"invalid config value", [](Pipeline& p) { add(p, "rt.source", NodeConfig{}.with("bad", "1")); },
         "node rt.source has invalid config: invalid config 'bad': not accepted"},
        {"missing config key", [](Pipeline& p) { add(p, "rt.source", NodeConfig{}.with("needs_key", "1")); },
         "node rt.source has invalid config: missing required config key: key"},
        {"missing producer",
         [](Pipeline& p) { p.connect({NodeId(5), "out"}, add(p, "rt.sink").in_("in")); },
         "edge references unknown node 5"},
        {"missing consumer",
         [](Pipeline& p) { p.connect(add(p, "rt.source").out_("out"), {NodeId(9), "in"}); },
         "edge references unknown node 9"},
        {"unknown output port",
         [](Pipeline& p) { link(p, "rt.source", "nope", "rt.sink", "in"); },
         "node 0: unknown port nope"},
        {"unknown input port",
         [](Pipeline& p) { link(p, "rt.source", "out", "rt.sink", "nope"); },
         "node 1: unknown port nope"},
        {"input name used as producer port",
         [](Pipeline& p) { link(p, "rt.pass", "in", "rt.sink", "in"); },
         "node 0: port in connected against its declared direction"},
        {"output name used as consumer port",
         [](Pipeline& p) { link(p, "rt.source", "out", "rt.pass", "out"); },
         "node 1: port out connected against its declared direction"},
        {"signal mismatch",
         [](Pipeline& p) { link(p, "async.op", "text", "rt.sink", "in"); },
         "edge 0: signal text (utf8) incompatible with pcm-audio: the stream carries text (utf8) and its consumer "
         "reads pcm-audio; route a stream of the kind the consumer reads, or have the consumer read text (utf8) (or "
         "any)"},
        {"port media that cannot meet",
         [](Pipeline& p) { link(p, "rt.source_48k", "out", "rt.sink_44k", "in"); },
         "edge 0: media Audio(AudioCaps { sample_rate_hz: Some(48000), frame_samples: None, channel_layout: Any, "
         "format: F32Interleaved }) incompatible with Audio(AudioCaps { sample_rate_hz: Some(44100), frame_samples: "
         "None, channel_layout: Any, format: F32Interleaved })"},
        {"declared media foreign to the producer (the declared media is named)",
         [](Pipeline& p) {
             // The ports alone would agree on audio; the declared Text is what fails. The message
             // gives the producer's media first and the declared media second.
             RouteSettings settings = realtime_audio_route_preset();
             settings.media = MediaCaps::text();
             link(p, "rt.source", "out", "rt.sink", "in", settings);
         },
         "edge 0: media " + any_audio + " incompatible with Text"},
        {"declared media foreign to the consumer only",
         [](Pipeline& p) {
             // The producer leaves its rate open, so the declared 48000 passes there. It then
             // meets the consumer's 44100 and fails, and the message shows the 48000 side first.
             RouteSettings settings = realtime_audio_route_preset();
             settings.media = MediaCaps::audio(audio_caps(ChannelLayout::Any, 48000));
             link(p, "rt.source", "out", "rt.sink_44k", "in", settings);
         },
         "edge 0: media Audio(AudioCaps { sample_rate_hz: Some(48000), frame_samples: None, channel_layout: Any, "
         "format: F32Interleaved }) incompatible with Audio(AudioCaps { sample_rate_hz: Some(44100), frame_samples: "
         "None, channel_layout: Any, format: F32Interleaved })"},
        {"two clocks into one port",
         [](Pipeline& p) {
             // The mixer is added before the sources, so it is node 0, the node the message names.
             // The clocks are named in edge order, Capture first.
             const auto mix = add(p, "rt.mix");
             p.connect_with(add(p, "rt.source").out_("out"), mix.in_("in"), with_clock(ClockDomain::Capture));
             p.connect_with(add(p, "rt.source").out_("out"), mix.in_("in"), with_clock(ClockDomain::Network));
         },
         "node 0: input port in fans in clock domains Capture and Network without a clock adapter"},
        {"preset clock against a declared one",
         [](Pipeline& p) {
             // The first edge declares nothing and takes the realtime preset with its Capture
             // clock. That filled-in clock counts in the comparison just like a declared one, so
             // Playback on the second edge clashes with it.
             const auto mix = add(p, "rt.mix");
             p.connect(add(p, "rt.source").out_("out"), mix.in_("in"));
             p.connect_with(add(p, "rt.source").out_("out"), mix.in_("in"), with_clock(ClockDomain::Playback));
         },
         "node 0: input port in fans in clock domains Capture and Playback without a clock adapter"},
        {"async producer into realtime consumer on the bounded-async preset",
         [](Pipeline& p) { link(p, "async.source", "out", "rt.sink", "in"); },
         "edge 0: invalid realtime boundary: " + realtime_reason},
        {"two-node loop",
         [](Pipeline& p) {
             // Both edges are sound on their own: audio to audio, realtime to realtime, one clock.
             // The loop is the one fault left to report.
             const auto a = add(p, "rt.pass");
             const auto b = add(p, "rt.pass");
             p.connect(a.out_("out"), b.in_("in"));
             p.connect(b.out_("out"), a.in_("in"));
         },
         "graph contains a cycle"},
        {"self loop",
         [](Pipeline& p) {
             // The shortest cycle: the node would have to come before itself in the order.
             const auto a = add(p, "rt.pass");
             p.connect(a.out_("out"), a.in_("in"));
         },
         "graph contains a cycle"},
    };
    // The rate registry is the standard cast plus the two fixed-rate ends, so one registry serves
    // all rows.
    run_cases(cases, rate_registry().get());
}

// Each graph carries faults for two stages, and the one reported shows which stage ran first.
// Where possible the later stage's fault sits on an earlier edge, so that edge order alone cannot
// explain the result.
TEST(GraphCompilePasses, TheEarlierPassWinsOverLaterFaults) {
    // The standard cast without the mono mixer.
    fx::TestRegistry bare;
    // Leaving the mixer out turns a stereo-to-mono edge into a fault of the adapter pass, which
    // the last two rows of this table use.
    bare.add("rt.source", ExecutionPartition::RealtimeCpu, {}, {fx::pcm_out("out")})
        .add("rt.stereo_source", ExecutionPartition::RealtimeCpu, {},
             {fx::pcm_out("out", audio_caps(ChannelLayout::Stereo))})
        .add("rt.mono_sink", ExecutionPartition::RealtimeCpu, {fx::pcm_in("in", audio_caps(ChannelLayout::Mono))}, {})
        .add("rt.sink", ExecutionPartition::RealtimeCpu, {fx::pcm_in("in")}, {})
        .add("async.op", ExecutionPartition::AsyncWorker, {fx::pcm_in("in")}, {fx::text_out("text")});
    const std::vector<Case> cases = {
        {"node resolution before the passes",
         [](Pipeline& p) {
             // Both ends of the edge are missing nodes as well, yet the unknown type is reported,
             // so node types are resolved before edges are looked at.
             add(p, "nope.type");
             p.connect({NodeId(7), "out"}, {NodeId(8), "in"});
         },
         "unknown node type: nope.type"},
        {"node ids before ports, even on a later edge",
         [](Pipeline& p) {
             // Edge 0 has a bad port and edge 1 a missing node. Reporting node 9 shows that the id
             // check runs over all edges before the port check starts on the first one.
             link(p, "rt.source", "nope", "rt.sink", "in");
             p.connect({NodeId(0), "out"}, {NodeId(9), "in"});
         },
         "edge references unknown node 9"},
        {"ports before adapter insertion",
         [](Pipeline& p) {
             // Edge 0 would need the missing mixer, but the bad port on edge 1 wins. The two links
             // add nodes 0 to 3, so the second consumer is node 3.
             link(p, "rt.stereo_source", "out", "rt.mono_sink", "in");
             link(p, "rt.source", "out", "rt.sink", "nope");
         },
         "node 3: unknown port nope"},
        {"adapter insertion before negotiation",
         [](Pipeline& p) {
             // Edge 0 carries text into an audio port, which negotiation would refuse, but edge 1
             // fails earlier for want of its mixer.
             link(p, "async.op", "text", "rt.sink", "in");
             link(p, "rt.stereo_source", "out", "rt.mono_sink", "in");
         },
         "edge 1 needs adapter transform.mono_mix but it is not registered"},
    };
    run_cases(cases, bare.get());

    // These rows must get past adapter insertion and need rt.mix and rt.pass, which the bare
    // registry lacks, so they run against the standard one.
    const std::vector<Case> later = {
        {"negotiation before clock domains",
         [](Pipeline& p) {
             // Edges 0 and 1 bring two clocks into one port, while edge 2 carries text into audio.
             // The signal mismatch on the last edge is still the one reported.
             const auto mix = add(p, "rt.mix");
             p.connect_with(add(p, "rt.source").out_("out"), mix.in_("in"), with_clock(ClockDomain::Capture));
             p.connect_with(add(p, "rt.source").out_("out"), mix.in_("in"), with_clock(ClockDomain::Network));
             link(p, "async.op", "text", "rt.sink", "in");
         },
         "edge 2: signal text (utf8) incompatible with pcm-audio: the stream carries text (utf8) and its consumer "
         "reads pcm-audio; route a stream of the kind the consumer reads, or have the consumer read text (utf8) (or "
         "any)"},
        {"clock domains before realtime routes",
         [](Pipeline& p) {
             // Edge 0 falls back to the bounded-async preset, which a realtime consumer may not
             // take from an async producer. The clock clash on edges 1 and 2 is found first. The
             // link used nodes 0 and 1, so the mixer is node 2.
             link(p, "async.source", "out", "rt.sink", "in");
             const auto mix = add(p, "rt.mix");
             p.connect_with(add(p, "rt.source").out_("out"), mix.in_("in"), with_clock(ClockDomain::Capture));
             p.connect_with(add(p, "rt.source").out_("out"), mix.in_("in"), with_clock(ClockDomain::Network));
         },
         "node 2: input port in fans in clock domains Capture and Network without a clock adapter"},
        {"realtime routes before cycle detection",
         [](Pipeline& p) {
             // Edges 0 and 1 form the loop and edge 2 brings the blocking boundary into it. If
             // cycles were looked for first, the message would be "graph contains a cycle".
             const auto a = add(p, "rt.pass");
             const auto b = add(p, "rt.pass");
             p.connect(a.out_("out"), b.in_("in"));
             p.connect(b.out_("out"), a.in_("in"));
             // On the loop's clock, so that only the blocking boundary is at fault.
             RouteSettings blocking = with_backpressure(BackpressurePolicy::BoundedQueue);
             // The loop's edge into the same port takes Capture from the realtime preset, whereas
             // the bounded-async preset's own clock is Inherited.
             blocking.clock = ClockDomain::Capture;
             p.connect_with(add(p, "async.source").out_("out"), a.in_("in"), blocking);
         },
         "edge 2: invalid realtime boundary: async producer into realtime consumer requires a non-blocking "
         "(DropNewest/DropOldest) bounded edge"},
    };
    run_cases(later, fx::standard_registry().get());
}

// A stereo-to-mono edge gains a mixer: node and edge ids one above the largest, the redirected edge
// keeps its id and its declared settings with the mixer input's media, and the new edge carries the
// declared settings on to the consumer.
TEST(GraphCompileAdapters, SplicesAMonoMixIntoAStereoToMonoEdge) {
    // The stereo and mono ends become nodes 0 and 1, the plain pair nodes 2 and 3. The plain edge
    // is connected first and is edge 0, so the stereo edge is edge 1. The mixer is then node 3 + 1
    // = 4 and its output edge 1 + 1 = 2.
    Pipeline p;
    const auto stereo = add(p, "rt.stereo_source");
    const auto mono = add(p, "rt.mono_sink");
    const auto source = add(p, "rt.source");
    const auto sink = add(p, "rt.sink");
    p.connect(source.out_("out"), sink.in_("in"));
    RouteSettings declared = realtime_audio_route_preset();
    // Full differs from the preset's Counters, so the listing can show that the declared settings
    // reached both halves of the split edge rather than being replaced by a preset.
    declared.observability = ObservabilityLevel::Full;
    p.connect_with(stereo.out_("out"), mono.in_("in"), declared);

    // The registry is a temporary that ends with this statement, while the graph is read
    // afterwards.
    const auto graph = Compiler{}.compile(std::move(p).build(), fx::standard_registry().get());
    ASSERT_TRUE(graph) << graph.error().to_string();
    // The whole listing is compared, so any changed field shows up. Edge 0 stays undeclared and
    // has preset settings. Edge 2 keeps its declared layout Any while its negotiated layout is
    // Mono. The order ends 4, 1 because node 1 now waits for the mixer: 0 frees 4, 2 frees 3, and
    // 3 goes before 4 as the smaller id.
    EXPECT_EQ(listing(*graph),
              "node 0 \"rt.stereo_source\" partition=RealtimeCpu safety=RealtimeSafe config=[]\n"
              "node 1 \"rt.mono_sink\" partition=RealtimeCpu safety=RealtimeSafe config=[]\n"
              "node 2 \"rt.source\" partition=RealtimeCpu safety=RealtimeSafe config=[]\n"
              "node 3 \"rt.sink\" partition=RealtimeCpu safety=RealtimeSafe config=[]\n"
              "node 4 \"transform.mono_mix\" partition=RealtimeCpu safety=RealtimeSafe config=[]\n"
              "edge 0 2:\"out\" -> 3:\"in\" media=Some(Audio(AudioCaps { sample_rate_hz: None, frame_samples: None, "
              "channel_layout: Any, format: F32Interleaved })) declared=None negotiated=Some(RouteSettings { media: "
              "Audio(AudioCaps { sample_rate_hz: None, frame_samples: None, channel_layout: Any, format: "
              "F32Interleaved }), copy_policy: ShareReadOnly, backpressure: DropNewest, loss: ConcealForAudio, clock: "
              "Capture, delivery: Ordered, observability: Counters, latency_budget_ms: None, jitter_budget_ms: None, "
              "max_payload_bytes: None })\n"
              "edge 1 0:\"out\" -> 4:\"stereo\" media=Some(Audio(AudioCaps { sample_rate_hz: None, frame_samples: "
              "None, channel_layout: Stereo, format: F32Interleaved })) declared=Some(RouteSettings { media: "
              "Audio(AudioCaps { sample_rate_hz: None, frame_samples: None, channel_layout: Stereo, format: "
              "F32Interleaved }), copy_policy: ShareReadOnly, backpressure: DropNewest, loss: ConcealForAudio, clock: "
              "Capture, delivery: Ordered, observability: Full, latency_budget_ms: None, jitter_budget_ms: None, "
              "max_payload_bytes: None }) negotiated=Some(RouteSettings { media: Audio(AudioCaps { sample_rate_hz: "
              "None, frame_samples: None, channel_layout: Stereo, format: F32Interleaved }), copy_policy: "
              "ShareReadOnly, backpressure: DropNewest, loss: ConcealForAudio, clock: Capture, delivery: Ordered, "
              "observability: Full, latency_budget_ms: None, jitter_budget_ms: None, max_payload_bytes: None })\n"
              "edge 2 4:\"mono\" -> 1:\"in\" media=Some(Audio(AudioCaps { sample_rate_hz: None, frame_samples: None, "
              "channel_layout: Mono, format: F32Interleaved })) declared=Some(RouteSettings { media: "
              "Audio(AudioCaps { sample_rate_hz: None, frame_samples: None, channel_layout: Any, format: "
              "F32Interleaved }), copy_policy: ShareReadOnly, backpressure: DropNewest, loss: ConcealForAudio, clock: "
              "Capture, delivery: Ordered, observability: Full, latency_budget_ms: None, jitter_budget_ms: None, "
              "max_payload_bytes: None }) negotiated=Some(RouteSettings { media: "
              "Audio(AudioCaps { sample_rate_hz: None, frame_samples: None, channel_layout: Mono, format: "
              "F32Interleaved }), copy_policy: ShareReadOnly, backpressure: DropNewest, loss: ConcealForAudio, clock: "
              "Capture, delivery: Ordered, observability: Full, latency_budget_ms: None, jitter_budget_ms: None, "
              "max_payload_bytes: None })\n"
              "order [0, 2, 3, 4, 1]\n");
}

// Settings declared for a stereo-to-mono route describe what reaches the mono consumer: they move to
// the mixer's output edge, and the redirected edge keeps them with the mixer input's media.
TEST(GraphCompileAdapters, DeclaredSettingsGoToTheEdgeIntoTheConsumer) {
    // Mono is what the consumer receives, not what the stereo source sends, so these settings fit
    // the second half of the split route.
    const auto mono = MediaCaps::audio(audio_caps(ChannelLayout::Mono));
    // Backpressure, copy policy and jitter budget are all moved off this preset's values, so
    // settings carried over from the declaration cannot be mistaken for a preset filled in again.
    RouteSettings declared = bounded_async_route_preset();
    declared.media = mono;
    declared.backpressure = BackpressurePolicy::DropNewest;
    declared.copy_policy = CopyPolicy::CopyToBranchPool;
    declared.jitter_budget_ms = 60;
    Pipeline p;
    link(p, "rt.stereo_source", "out", "rt.mono_sink", "in", declared);

    const auto graph = Compiler{}.compile(std::move(p).build(), fx::standard_registry().get());
    ASSERT_TRUE(graph) << graph.error().to_string();
    // Guards the two index reads below. The redirected edge keeps its place in the list and the
    // new one follows it.
    ASSERT_EQ(graph->edges.size(), 2u);
    const ResolvedEdge& into_mixer = graph->edges[0];
    const ResolvedEdge& into_consumer = graph->edges[1];
    // The link made nodes 0 and 1, so the mixer is node 2.
    EXPECT_EQ(into_mixer.consumer, (InputPortRef{NodeId(2), "stereo"}));
    // The media is the one field that differs from the declaration on this edge; budget,
    // backpressure and copy policy must match it exactly.
    RouteSettings redirected = declared;
    redirected.media = MediaCaps::audio(audio_caps(ChannelLayout::Stereo));
    EXPECT_EQ(into_mixer.declared_settings, redirected);
    EXPECT_EQ(into_mixer.negotiated_media, redirected.media);

    EXPECT_EQ(into_consumer.consumer, (InputPortRef{NodeId(1), "in"}));
    EXPECT_EQ(into_consumer.declared_settings, declared);
    // The declared media is already Mono, the same as the negotiated media, so refinement has
    // nothing to change here.
    EXPECT_EQ(into_consumer.negotiated_settings, declared);
    EXPECT_EQ(into_consumer.negotiated_media, mono);
}

// Checks numbering and list order when one graph needs two mixers and holds an edge that needs
// none.
TEST(GraphCompileAdapters, SeveralEdgesGetConsecutiveIdsAboveTheLargestInEdgeOrder) {
    // Ids out of order and with gaps: the adapters count from the largest, not from the count.
    const auto node = [](std::uint32_t id, std::string_view type) {
        // The spec is written by hand because Pipeline hands out consecutive ids from 0, which
        // would hide the difference between the largest id and the count.
        return NodeSpec{NodeId(id), NodeTypeId(type), NodeConfig{}};
    };
    const auto edge = [](std::uint32_t id, std::uint32_t from, std::uint32_t to) {
        // No declared settings, so each edge gets its settings from the compiler.
        return EdgeSpec{EdgeId(id), {NodeId(from), "out"}, {NodeId(to), "in"}, std::nullopt};
    };
    // Six nodes, but the largest id is 7; three edges, but the largest id is 9. New nodes
    // therefore start at 8, not 6, and new edges at 10, not 3. Edge 9 joins stereo to stereo and
    // needs no mixer.
    GraphSpec spec{
        {node(7, "rt.stereo_source"), node(2, "rt.mono_sink"), node(4, "rt.stereo_source"), node(3, "rt.mono_sink"),
         node(5, "rt.stereo_source"), node(6, "rt.stereo_sink")},
        {edge(5, 7, 2), edge(9, 5, 6), edge(1, 4, 3)},
    };
    const auto graph = Compiler{}.compile(std::move(spec), fx::standard_registry().get());
    ASSERT_TRUE(graph) << graph.error().to_string();

    // Six given nodes plus two mixers. The mixers follow the given nodes in the list, so they are
    // at positions 6 and 7, which this assertion makes valid to read.
    ASSERT_EQ(graph->nodes.size(), 8u);
    EXPECT_EQ(graph->nodes[6].id(), NodeId(8));
    EXPECT_EQ(graph->nodes[7].id(), NodeId(9));
    for (const auto& adapter : {graph->nodes[6], graph->nodes[7]}) {
        EXPECT_EQ(adapter.spec.type_id, NodeTypeId("transform.mono_mix"));
        EXPECT_TRUE(adapter.spec.config.empty());
    }
    // Puts each edge in one short string, id and both ends, so the whole list can be compared at
    // once.
    const auto ends = [](const ResolvedEdge& e) {
        return fmt::format("{} {}:{} -> {}:{}", e.id.value(), e.producer.node.value(), e.producer.port,
                           e.consumer.node.value(), e.consumer.port);
    };
    std::vector<std::string> edges;
    for (const auto& e : graph->edges) edges.push_back(ends(e));
    // Mixers are handed out in list order, not id order: edge 5 comes first and gets node 8 and
    // edge 10, then edge 1 gets node 9 and edge 11. Redirected edges stay in place with their ids
    // and the new ones are appended.
    EXPECT_EQ(edges, (std::vector<std::string>{"5 7:out -> 8:stereo", "9 5:out -> 6:in", "1 4:out -> 9:stereo",
                                               "10 8:mono -> 2:in", "11 9:mono -> 3:in"}));
}

// The counterpart of the splice tests: an open layout on either side is not enough to call for a
// mixer.
TEST(GraphCompileAdapters, OnlyStereoOutputIntoMonoInputNeedsOne) {
    const auto registry = fx::standard_registry();
    const std::vector<std::pair<const char*, const char*>> pairs = {
        {"rt.stereo_source", "rt.sink"},       // stereo into any layout
        {"rt.stereo_source", "rt.stereo_sink"},
        {"rt.source", "rt.mono_sink"},          // any layout into mono
    };
    // Each pair compiles alone, so the unchanged counts below belong to that single edge.
    for (const auto& [from, to] : pairs) {
        Pipeline p;
        link(p, from, "out", to, "in");
        const auto graph = Compiler{}.compile(std::move(p).build(), registry.get());
        ASSERT_TRUE(graph) << from << " -> " << to << ": " << graph.error().to_string();
        // Two nodes and one edge are what link created, so nothing was inserted.
        EXPECT_EQ(graph->nodes.size(), 2u) << from << " -> " << to;
        EXPECT_EQ(graph->edges.size(), 1u) << from << " -> " << to;
    }
}

TEST(GraphCompileAdapters, AnAdapterWithoutPortsIsRefused) {
    fx::TestRegistry registry;
    // The mixer's type is registered here, which gets past the "not registered" error, but its
    // input list is empty, so there is no port to redirect the stereo edge to.
    registry.add("rt.stereo_source", ExecutionPartition::RealtimeCpu, {},
                 {fx::pcm_out("out", audio_caps(ChannelLayout::Stereo))})
        .add("rt.mono_sink", ExecutionPartition::RealtimeCpu, {fx::pcm_in("in", audio_caps(ChannelLayout::Mono))}, {})
        .add("transform.mono_mix", ExecutionPartition::RealtimeCpu, {},
             {fx::pcm_out("mono", audio_caps(ChannelLayout::Mono))});
    Pipeline p;
    link(p, "rt.stereo_source", "out", "rt.mono_sink", "in");
    EXPECT_EQ(outcome(Compiler{}.compile(std::move(p).build(), registry.get())),
              "edge 0 needs adapter transform.mono_mix but it lacks an input or an output port");
}

// Undeclared edges get their preset from what is carried and from where the producer runs. The
// consumer's partition does not matter: rt.source into the async node still gets the realtime
// preset.
TEST(GraphCompileNegotiation, PresetsFollowTheMediaAndTheProducerPartition) {
    const auto registry = fx::standard_registry();
    // expected is the full negotiated settings, and media is the negotiated media that should also
    // appear inside them.
    struct Row {
        const char* from;
        const char* out;
        const char* to;
        const char* in;
        RouteSettings expected;
        MediaCaps media;
    };
    // Works on its own copy of the preset and returns it with the media replaced.
    const auto with_media = [](RouteSettings settings, MediaCaps media) {
        settings.media = media;
        return settings;
    };
    const MediaCaps any_audio = MediaCaps::audio(audio_caps(ChannelLayout::Any));
    const MediaCaps stereo = MediaCaps::audio(audio_caps(ChannelLayout::Stereo));
    // The first and third rows need no replaced media because the realtime preset already carries
    // open audio. The bounded-async preset carries Any, so its rows put the negotiated media in
    // its place.
    const std::vector<Row> rows = {
        {"rt.source", "out", "rt.sink", "in", realtime_audio_route_preset(), any_audio},
        {"rt.stereo_source", "out", "rt.sink", "in", with_media(realtime_audio_route_preset(), stereo), stereo},
        {"rt.source", "out", "async.op", "in", realtime_audio_route_preset(), any_audio},
        {"async.source", "out", "async.op", "in", with_media(bounded_async_route_preset(), any_audio), any_audio},
        {"block.source", "out", "ext.sink", "in", with_media(bounded_async_route_preset(), any_audio), any_audio},
        {"async.op", "text", "async.text_sink", "text", with_media(bounded_async_route_preset(), MediaCaps::text()),
         MediaCaps::text()},
    };
    for (const auto& row : rows) {
        Pipeline p;
        link(p, row.from, row.out, row.to, row.in);
        const auto graph = Compiler{}.compile(std::move(p).build(), registry.get());
        ASSERT_TRUE(graph) << row.from << ": " << graph.error().to_string();
        // Each row builds one edge and no stereo-to-mono pair, so the front edge is the one linked
        // above.
        const auto& edge = graph->edges.front();
        EXPECT_EQ(edge.negotiated_settings, row.expected) << row.from << " -> " << row.to;
        EXPECT_EQ(edge.negotiated_media, row.media) << row.from << " -> " << row.to;
    }
}

// Follows one declared route through its three records: what was declared, what the ports agree
// on, and the settings with the two media combined.
TEST(GraphCompileNegotiation, DeclaredSettingsStayAndOnlyTheirMediaIsRefined) {
    auto registry = rate_registry();
    Pipeline p;
    RouteSettings declared = bounded_async_route_preset();
    // Mono and 960 samples are declared but the rate is left open, while the source fixes 48000
    // and leaves the rest open. Each side thus adds something the other lacks.
    declared.media = MediaCaps::audio(audio_caps(ChannelLayout::Mono, std::nullopt, 960));
    declared.jitter_budget_ms = 40;
    link(p, "rt.source_48k", "out", "rt.sink", "in", declared);
    const auto graph = Compiler{}.compile(std::move(p).build(), registry.get());
    ASSERT_TRUE(graph) << graph.error().to_string();
    const auto& edge = graph->edges.front();
    // The declaration is kept as written; refinement goes into the negotiated settings.
    EXPECT_EQ(edge.declared_settings, declared);
    // This media comes from the two ports alone, so the declared Mono and 960 do not appear in it.
    EXPECT_EQ(edge.negotiated_media, MediaCaps::audio(audio_caps(ChannelLayout::Any, 48000)));
    RouteSettings expected = declared;
    // The combination of both: Mono and 960 from the declaration, 48000 from the source.
    expected.media = MediaCaps::audio(audio_caps(ChannelLayout::Mono, 48000, 960));
    EXPECT_EQ(edge.negotiated_settings, expected);
}

// Other tests build their expected settings by calling the presets, so a changed preset value
// would change both sides there and pass. Here the values are written out, and such a change
// fails.
TEST(GraphCompilePresets, FieldValues) {
    EXPECT_EQ(debug_form(realtime_audio_route_preset()),
              "RouteSettings { media: Audio(AudioCaps { sample_rate_hz: None, frame_samples: None, channel_layout: "
              "Any, format: F32Interleaved }), copy_policy: ShareReadOnly, backpressure: DropNewest, loss: "
              "ConcealForAudio, clock: Capture, delivery: Ordered, observability: Counters, latency_budget_ms: None, "
              "jitter_budget_ms: None, max_payload_bytes: None }");
    // The payload limit 1048576 is 1024 * 1024 bytes. The realtime preset sets no such limit.
    EXPECT_EQ(debug_form(bounded_async_route_preset()),
              "RouteSettings { media: Any, copy_policy: ShareReadOnly, backpressure: BoundedQueue, loss: "
              "MustDeliverOrFail, clock: Inherited, delivery: Ordered, observability: Counters, latency_budget_ms: "
              "None, jitter_budget_ms: None, max_payload_bytes: Some(1048576) }");
}

TEST(GraphCompileClocks, OneClockPerInputPort) {
    const auto registry = fx::standard_registry();
    // Capture is the realtime preset's own clock and Network is not, so the second pair shows that
    // agreement between the edges is what counts, not one particular clock.
    const std::vector<std::pair<ClockDomain, ClockDomain>> passing = {
        {ClockDomain::Capture, ClockDomain::Capture},
        {ClockDomain::Network, ClockDomain::Network},
    };
    for (const auto& [first, second] : passing) {
        Pipeline p;
        // Both edges must enter the same port for the clock check to compare them, hence a single
        // mixer with a Many input.
        const auto mix = add(p, "rt.mix");
        p.connect_with(add(p, "rt.source").out_("out"), mix.in_("in"), with_clock(first));
        p.connect_with(add(p, "rt.source").out_("out"), mix.in_("in"), with_clock(second));
        EXPECT_EQ(outcome(Compiler{}.compile(std::move(p).build(), registry.get())), "ok") << debug_form(first);
    }
    // Each input port keeps its own clock.
    Pipeline p;
    // link adds a new mixer on every call, so these two edges end at nodes 1 and 3. Both ports are
    // called "in", and the differing clocks pass because a port is identified by its node as well
    // as its name.
    link(p, "rt.source", "out", "rt.mix", "in", with_clock(ClockDomain::Capture));
    link(p, "rt.source", "out", "rt.mix", "in", with_clock(ClockDomain::Wallclock));
    EXPECT_EQ(outcome(Compiler{}.compile(std::move(p).build(), registry.get())), "ok");
}

// The check concerns edges from a non-realtime producer into a realtime consumer, with the audio
// callback counted as realtime on the consumer side.
TEST(GraphCompileRealtimeRoutes, NonRealtimeProducersMustFeedRealtimeConsumersThroughDroppingEdges) {
    const auto registry = fx::standard_registry();
    // The text says "async producer" for blocking and external producers too, so one string serves
    // all refused rows.
    const std::string refused =
        "edge 0: invalid realtime boundary: async producer into realtime consumer requires a non-blocking "
        "(DropNewest/DropOldest) bounded edge";
    struct Row {
        const char* from;
        const char* to;
        // nullopt leaves the edge undeclared, which for these producers means the bounded-async
        // preset with its BoundedQueue, and so the same refusal as declaring BoundedQueue.
        std::optional<BackpressurePolicy> declared;
        std::string expected;
    };
    using B = BackpressurePolicy;
    // Into a realtime consumer, DropOldest and DropNewest pass, while BoundedQueue and
    // BlockForbidden are refused. The last two rows show BoundedQueue accepted when the consumer
    // is not realtime, whichever partition the producer is in.
    const std::vector<Row> rows = {
        {"async.source", "rt.sink", std::nullopt, refused},
        {"async.source", "rt.sink", B::DropOldest, "ok"},
        {"async.source", "rt.sink", B::DropNewest, "ok"},
        {"async.source", "rt.sink", B::BoundedQueue, refused},
        {"async.source", "rt.sink", B::BlockForbidden, refused},
        {"async.source", "cb.sink", std::nullopt, refused},
        {"block.source", "rt.sink", std::nullopt, refused},
        {"ext.source", "cb.sink", B::DropOldest, "ok"},
        {"ext.source", "cb.sink", B::BoundedQueue, refused},
        {"rt.source", "async.op", B::BoundedQueue, "ok"},
        {"async.source", "async.op", B::BoundedQueue, "ok"},
    };
    for (const auto& row : rows) {
        Pipeline p;
        // Producer and consumer are added in separate statements, so their ids do not depend on
        // argument evaluation order.
        const auto from = add(p, row.from).out_("out");
        const auto to = add(p, row.to).in_("in");
        if (row.declared) {
            p.connect_with(from, to, with_backpressure(*row.declared));
        } else {
            // A plain connect is used rather than passing a preset, so the compiler's own choice
            // of settings is what gets checked.
            p.connect(from, to);
        }
        EXPECT_EQ(outcome(Compiler{}.compile(std::move(p).build(), registry.get())), row.expected)
            << row.from << " -> " << row.to << " " << (row.declared ? debug_form(*row.declared) : "None");
    }
}

// Among the nodes whose inputs are all settled, the one with the smallest id comes next. This
// makes the order depend on the graph and not on the order in which nodes were listed.
TEST(GraphCompileOrder, SmallestReadyIdFirst) {
    const auto registry = fx::standard_registry();
    const auto node = [](std::uint32_t id, std::string_view type) {
        return NodeSpec{NodeId(id), NodeTypeId(type), NodeConfig{}};
    };
    {
        // No edges, so both nodes are ready at once. They are listed as 3, 1 and must come out as
        // 1, 3.
        GraphSpec spec{{node(3, "rt.source"), node(1, "rt.source")}, {}};
        const auto graph = Compiler{}.compile(std::move(spec), registry.get());
        ASSERT_TRUE(graph);
        EXPECT_EQ(graph->topological_order, (std::vector<NodeId>{NodeId(1), NodeId(3)}));
    }
    {
        // A diamond from 0 plus a lone node 4: the ready set is a min-heap, not a queue, so 4 waits
        // behind 1, 2 and 3 although it was ready first. The parallel edge 2 -> 3 counts twice.
        Pipeline p;
        // The ids follow the add order: a is 0, b is 1, c is 2, d is 3, and the lone source is 4.
        const auto a = add(p, "rt.pass");
        const auto b = add(p, "rt.pass");
        const auto c = add(p, "rt.pass");
        const auto d = add(p, "rt.mix");
        add(p, "rt.source");
        // The edge to c is connected before the edge to b, so taking nodes in the order they were
        // released would give 2 before 1.
        p.connect(a.out_("out"), c.in_("in"));
        p.connect(a.out_("out"), b.in_("in"));
        // Node 3 has three incoming edges, two from node 2 and one from node 1. Counting and
        // releasing must treat the parallel pair alike, or node 3 would come out too early or not
        // at all.
        p.connect(c.out_("out"), d.in_("in"));
        p.connect(c.out_("out"), d.in_("in"));
        p.connect(b.out_("out"), d.in_("in"));
        const auto graph = Compiler{}.compile(std::move(p).build(), registry.get());
        ASSERT_TRUE(graph) << graph.error().to_string();
        // The ready set starts as {0, 4}. Taking 0 gives {1, 2, 4}; after 1 and 2 it is {3, 4};
        // then 3 and last 4.
        EXPECT_EQ(graph->topological_order,
                  (std::vector<NodeId>{NodeId(0), NodeId(1), NodeId(2), NodeId(3), NodeId(4)}));
    }
}

TEST(GraphCompileSafety, DescriptorsAdmittedByTheirPartitionPass) {
    // Descriptors are refused at construction when their safety is not admitted, so through the
    // registry every partition with an admitted safety compiles.
    const auto registry = fx::standard_registry();
    // One type for each of the five partitions: realtime, audio callback, async, blocking and
    // external.
    for (const auto* type : {"rt.source", "cb.sink", "async.op", "block.source", "ext.sink"}) {
        Pipeline p;
        // A single node with no edges leaves the edge checks nothing to report, and its
        // unconnected ports are accepted.
        add(p, type);
        EXPECT_EQ(outcome(Compiler{}.compile(std::move(p).build(), registry.get())), "ok") << type;
    }
}

}  // namespace
}  // namespace tindervox::graph::compile
