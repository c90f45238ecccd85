// The runtime planner: memory plans (copy policy, capacity from jitter, frame bytes), fan-out and
// fan-in groups, which edges get typed plans, partition groups, source outputs, and its errors.
#include "engine/model/graph/plan/runtime_planner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/model/graph/compile/route_presets.h"
#include "tests/cpp/model/graph_compile_fixtures.h"

namespace tindervox::graph::plan {
namespace {

namespace fx = tindervox::graph::testing;
using compile::Pipeline;
using fx::add;
using fx::audio_caps;
using fx::link;

// Relies on the defaults of FrameSpec. Under it the tests expect 3840 bytes for a mono frame: 960
// samples, which is 20 ms at 48 kHz, at 4 bytes per float.
constexpr FrameSpec session_48k{};

// Plans a graph that should be plannable. A refusal is recorded as a test failure with its text
// and an empty plan comes back, so callers check a list's size before they index it.
RuntimePlan plan_or_fail(const compile::GraphIr& graph, const FrameSpec& frame = session_48k) {
    auto plan = RuntimePlanner::plan(graph, frame);
    if (!plan) {
        // ADD_FAILURE and not FAIL, since FAIL returns without a value and cannot be used in a
        // function that returns a plan.
        ADD_FAILURE() << "planning failed: " << plan.error().to_string();
        return {};
    }
    return std::move(*plan);
}

// Turns a planning attempt into one string, so the refusal tests can match the exact message. An
// unexpected success shows up as "ok" in the mismatch.
std::string plan_outcome(const compile::GraphIr& graph) {
    const auto plan = RuntimePlanner::plan(graph, session_48k);
    return plan ? std::string("ok") : plan.error().to_string();
}

std::vector<EdgeId> edge_ids(std::initializer_list<std::uint32_t> ids) {
    std::vector<EdgeId> out;
    for (const auto id : ids) out.emplace_back(id);
    return out;
}

// Keeps the order of the plan, so the comparisons check the order of the edges as well as their
// set.
std::vector<EdgeId> memory_edges(const RuntimePlan& plan) {
    std::vector<EdgeId> out;
    for (const auto& memory : plan.edge_memory_plans) out.push_back(memory.edge);
    return out;
}

std::vector<EdgeId> typed_edges(const RuntimePlan& plan) {
    std::vector<EdgeId> out;
    for (const auto& typed : plan.typed_edge_plans) out.push_back(typed.edge);
    return out;
}

// The realtime preset with nothing but the copy policy changed, for putting an explicit policy on
// a single edge.
RouteSettings declared(CopyPolicy copy_policy) {
    RouteSettings settings = compile::realtime_audio_route_preset();
    settings.copy_policy = copy_policy;
    return settings;
}

// With one realtime consumer the buffer can change hands, so the edge moves and needs no branch
// pool. The default capacity is 8 frames, which makes 8 * 3840 = 30720 realtime bytes for the
// mono-sized rows and 61440 for stereo.
TEST(GraphPlanMemory, ASingleRealtimeEdgeMovesWithTheDefaultCapacity) {
    const auto registry = fx::standard_registry();
    struct Row {
        const char* from;
        const char* to;
        std::uint64_t bytes;
    };
    for (const auto& row : {Row{"rt.source", "rt.sink", 3840}, Row{"rt.stereo_source", "rt.stereo_sink", 7680},
                            Row{"rt.source", "cb.sink", 3840}}) {
        // A new pipeline for each row, because compiling consumes it.
        Pipeline p;
        link(p, row.from, "out", row.to, "in");
        const auto plan = plan_or_fail(fx::compile_or_fail(std::move(p), registry));
        ASSERT_EQ(plan.edge_memory_plans.size(), 1u) << row.from;
        // The fields are capacity in frames, bytes per frame, edge and copy policy, in that order.
        EXPECT_EQ(plan.edge_memory_plans[0], (EdgeMemoryPlan{8, row.bytes, EdgeId(0), CopyPolicy::MoveExclusive}))
            << row.from;
        EXPECT_EQ(plan.realtime_buffer_bytes, 8 * row.bytes) << row.from;
        EXPECT_EQ(plan.branch_pool_bytes, 0u) << row.from;
        EXPECT_TRUE(plan.typed_edge_plans.empty()) << row.from;
    }
}

// When one output feeds several edges, each edge gets its own copy by default. The test then
// declares a policy on the second edge: sharing is accepted, while an exclusive move is refused.
TEST(GraphPlanMemory, AFanOutCopiesToTheBranchPoolAndRefusesADeclaredMove) {
    const auto registry = fx::standard_registry();
    // Node 0 is the source and nodes 1 and 2 are the sinks. Edge 0 always uses the default route,
    // and only edge 1 can carry declared settings.
    const auto build = [](std::optional<RouteSettings> second) {
        Pipeline p;
        const auto source = add(p, "rt.source");
        p.connect(source.out_("out"), add(p, "rt.sink").in_("in"));
        const auto other = add(p, "rt.sink");
        if (second) {
            p.connect_with(source.out_("out"), other.in_("in"), *second);
        } else {
            p.connect(source.out_("out"), other.in_("in"));
        }
        return p;
    };

    const auto plan = plan_or_fail(fx::compile_or_fail(build(std::nullopt), registry));
    ASSERT_EQ(plan.fan_out_groups.size(), 1u);
    // A group is keyed by the output port, not by the node, and lists its edges in id order.
    EXPECT_EQ(plan.fan_out_groups[0], (FanOutGroup{{NodeId(0), "out"}, edge_ids({0, 1})}));
    EXPECT_EQ(plan.edge_memory_plans,
              (std::vector<EdgeMemoryPlan>{{8, 3840, EdgeId(0), CopyPolicy::CopyToBranchPool},
                                           {8, 3840, EdgeId(1), CopyPolicy::CopyToBranchPool}}));
    // Copied edges count in both totals. The realtime buffers take 2 * 8 * 3840 = 61440 bytes, and
    // the pool takes 2 * 9 * 3840 = 69120, one slot more per edge than its capacity.
    EXPECT_EQ(plan.realtime_buffer_bytes, 2u * 8 * 3840);
    EXPECT_EQ(plan.branch_pool_bytes, 2u * 9 * 3840);

    // A declared policy is taken as it stands, whatever the fan-out.
    const auto shared = plan_or_fail(fx::compile_or_fail(build(declared(CopyPolicy::ShareReadOnly)), registry));
    ASSERT_EQ(shared.edge_memory_plans.size(), 2u);
    EXPECT_EQ(shared.edge_memory_plans[1].copy_policy, CopyPolicy::ShareReadOnly);
    // Edge 0 still copies and edge 1 no longer does, so the pool shrinks to one share of 9 * 3840
    // = 34560 bytes.
    EXPECT_EQ(shared.branch_pool_bytes, 9u * 3840);

    // A buffer that is moved to one consumer is gone for the others, so the planner returns an
    // error instead of quietly changing the declared policy.
    EXPECT_EQ(plan_outcome(fx::compile_or_fail(build(declared(CopyPolicy::MoveExclusive)), registry)),
              "output port 'out' on node 0 uses MoveExclusive in a fan-out group");
}

TEST(GraphPlanMemory, AnEdgeIntoANonRealtimeConsumerCopiesAndAddsNoRealtimeBytes) {
    Pipeline p;
    link(p, "rt.source", "out", "async.op", "in");
    const auto plan = plan_or_fail(fx::compile_or_fail(std::move(p), fx::standard_registry()));
    // The output has a single consumer, yet the edge copies: a move is the default only when the
    // consumer is realtime too.
    EXPECT_EQ(plan.edge_memory_plans,
              (std::vector<EdgeMemoryPlan>{{8, 3840, EdgeId(0), CopyPolicy::CopyToBranchPool}}));
    // Realtime bytes follow the consumer's side, while the pool still pays for the copy with 9
    // slots.
    EXPECT_EQ(plan.realtime_buffer_bytes, 0u);
    EXPECT_EQ(plan.branch_pool_bytes, 9u * 3840);
}

// Capacity is the jitter budget divided by the frame duration, rounded up and held between 1 and
// 63. Here a frame lasts 960 / 48000 s = 20 ms, so 20 ms gives 1, 21 ms gives 2 and 500 ms gives
// 25. A budget of 1261 ms would need 64 frames and is cut to 63, and 0 ms is raised to 1. Without
// a budget or a known frame duration the default of 8 applies.
TEST(GraphPlanMemory, JitterBudgetToCapacity) {
    // A local registry, extended with a source that fixes both rate and frame size. The negotiated
    // media can then supply the frame duration that a route leaves open.
    auto registry = fx::standard_registry();
    registry.add("rt.source_48k_960", ExecutionPartition::RealtimeCpu, {},
                 {fx::pcm_out("out", audio_caps(ChannelLayout::Any, 48000, 960))});
    const MediaCaps concrete = MediaCaps::audio(audio_caps(ChannelLayout::Any, 48000, 960));
    // A rate without a frame size gives no frame duration, so these caps alone cannot turn
    // milliseconds into frames.
    const MediaCaps rate_only = MediaCaps::audio(audio_caps(ChannelLayout::Any, 48000));
    struct Row {
        const char* source;
        std::optional<std::uint32_t> jitter_ms;
        MediaCaps declared_media;
        std::uint32_t capacity;
    };
    const std::vector<Row> rows = {
        {"rt.source", 20, concrete, 1},
        {"rt.source", 21, concrete, 2},
        {"rt.source", 500, concrete, 25},
        {"rt.source", 1260, concrete, 63},
        {"rt.source", 1261, concrete, 63},
        {"rt.source", 10000, concrete, 63},
        {"rt.source", 0, concrete, 1},
        {"rt.source", std::nullopt, concrete, 8},
        // Without a rate and frame size in the declared media, the negotiated media measures it.
        {"rt.source_48k_960", 500, rate_only, 25},
        {"rt.source", 500, rate_only, 8},
        {"rt.source", 500, MediaCaps::any(), 8},
    };
    for (const auto& row : rows) {
        RouteSettings settings = compile::realtime_audio_route_preset();
        // The declared media changes from row to row while the ports stay the same, which
        // separates what the route declares from what negotiation finds.
        settings.media = row.declared_media;
        settings.jitter_budget_ms = row.jitter_ms;
        Pipeline p;
        link(p, row.source, "out", "rt.sink", "in", settings);
        const auto plan = plan_or_fail(fx::compile_or_fail(std::move(p), registry));
        // 9999 only marks an unset budget in the label; no row uses it as a real value.
        const auto label = fmt::format("{} jitter {}", row.source, row.jitter_ms.value_or(9999));
        ASSERT_EQ(plan.edge_memory_plans.size(), 1u) << label;
        EXPECT_EQ(plan.edge_memory_plans[0].capacity_frames, row.capacity) << label;
        // The lookup by edge must agree with the memory plan it reads from.
        EXPECT_EQ(plan.edge_capacity(EdgeId(0)), row.capacity) << label;
    }
}

// The same rule sizes edges that have no memory plan: 500 ms at 20 ms per frame is 25.
TEST(GraphPlanMemory, TypedEdgesDeriveTheirCapacityFromTheNegotiatedSettings) {
    RouteSettings settings = compile::bounded_async_route_preset();
    settings.media = MediaCaps::audio(audio_caps(ChannelLayout::Any, 48000, 960));
    settings.jitter_budget_ms = 500;
    Pipeline p;
    link(p, "async.source", "out", "async.op", "in", settings);
    const auto plan = plan_or_fail(fx::compile_or_fail(std::move(p), fx::standard_registry()));
    ASSERT_EQ(plan.typed_edge_plans.size(), 1u);
    EXPECT_EQ(plan.typed_edge_plans[0].capacity_frames, 25u);
    // The edge has no memory plan, so the capacity below can only come from its typed plan.
    EXPECT_EQ(plan.memory_plan(EdgeId(0)), nullptr);
    EXPECT_EQ(plan.edge_capacity(EdgeId(0)), 25u);
}

// Frame bytes never fall below a 20 ms frame at 48 kHz, but grow with the session's real frame, so
// a copy into the branch pool never meets a slot too small for its frame.
TEST(GraphPlanMemory, FrameBytesHoldTheSessionsRealFrame) {
    const MediaCaps mono = MediaCaps::audio(audio_caps(ChannelLayout::Mono));
    const MediaCaps stereo = MediaCaps::audio(audio_caps(ChannelLayout::Stereo));
    const MediaCaps open = MediaCaps::audio(audio_caps(ChannelLayout::Any));
    // `media` is empty where an edge has no known media; the session's channel count then decides.
    struct Row {
        FrameSpec frame;
        std::optional<MediaCaps> media;
        std::uint64_t bytes;
    };
    // Bytes are samples per frame times channels times 4. At 96 kHz, 20 ms is 1920 samples, so
    // mono takes 7680 bytes and stereo 15360. A Mono or Stereo layout overrides the session's
    // channels, while an open layout, media Any or no media uses them. The minimum shows at 44.1
    // kHz, where 882 * 4 = 3528 rises to 3840, at 10 ms, where 1920 rises to 3840, and for a
    // session of all-zero rate and channels.
    const std::vector<Row> rows = {
        {{48000, 1, 20}, mono, 3840},
        {{48000, 1, 20}, stereo, 7680},
        {{48000, 1, 20}, open, 3840},
        {{48000, 1, 10}, mono, 3840},
        {{44100, 1, 20}, mono, 3840},
        {{96000, 1, 20}, mono, 7680},
        {{96000, 1, 20}, stereo, 15360},
        {{96000, 1, 20}, open, 7680},
        {{96000, 2, 20}, open, 15360},
        {{96000, 2, 20}, mono, 7680},
        {{96000, 2, 20}, MediaCaps::any(), 15360},
        {{96000, 2, 20}, std::nullopt, 15360},
        {{192000, 2, 20}, stereo, 30720},
        {{48000, 2, 20}, open, 7680},
        {{0, 0, 20}, mono, 3840},
    };
    for (const auto& row : rows) {
        // The cast makes the channel count print as a number even if its type is as narrow as a
        // character.
        EXPECT_EQ(frame_bytes(row.media, row.frame), row.bytes)
            << row.frame.sample_rate_hz << " Hz " << int(row.frame.channels) << " ch "
            << (row.media ? debug_form(*row.media) : "None");
    }
}

// Compiles one graph and plans it under two sessions. Frame sizes belong to planning, so the same
// compiled graph must give different byte counts while capacities and copy policies stay the same.
TEST(GraphPlanMemory, A96kHzSessionSizesEveryRealtimeEdgeForItsFrames) {
    Pipeline p;
    const auto source = add(p, "rt.stereo_source");
    p.connect(source.out_("out"), add(p, "rt.stereo_sink").in_("in"));
    // A second edge from the stereo output makes a fan-out, so edges 0 and 1 copy while edge 2,
    // from the other source, moves.
    p.connect(source.out_("out"), add(p, "rt.sink").in_("in"));
    const auto mono = add(p, "rt.source");
    p.connect(mono.out_("out"), add(p, "rt.mono_sink").in_("in"));
    const auto graph = fx::compile_or_fail(std::move(p), fx::standard_registry());

    const auto at_96k = plan_or_fail(graph, FrameSpec{96000, 1, 20});
    // The session has one channel, yet edges 0 and 1 take 15360 bytes because the stereo source
    // fixes their layout.
    EXPECT_EQ(at_96k.edge_memory_plans,
              (std::vector<EdgeMemoryPlan>{{8, 15360, EdgeId(0), CopyPolicy::CopyToBranchPool},
                                           {8, 15360, EdgeId(1), CopyPolicy::CopyToBranchPool},
                                           {8, 7680, EdgeId(2), CopyPolicy::MoveExclusive}}));
    // All three consumers are realtime, so the total is 8 * 38400 = 307200 bytes. The pool below
    // covers just the two copied edges: 9 * 30720 = 276480.
    EXPECT_EQ(at_96k.realtime_buffer_bytes, 8u * (15360 + 15360 + 7680));
    EXPECT_EQ(at_96k.branch_pool_bytes, 9u * (15360 + 15360));

    const auto at_48k = plan_or_fail(graph);
    EXPECT_EQ(at_48k.edge_memory_plans,
              (std::vector<EdgeMemoryPlan>{{8, 7680, EdgeId(0), CopyPolicy::CopyToBranchPool},
                                           {8, 7680, EdgeId(1), CopyPolicy::CopyToBranchPool},
                                           {8, 3840, EdgeId(2), CopyPolicy::MoveExclusive}}));
}

// Sends two sources into one input port and varies only the consumer. A port of multiplicity One
// is refused, while a port that takes many yields a fan-in group.
TEST(GraphPlanFanIn, OneInputPortRefusesSeveralEdgesAndManyGroupsThem) {
    const auto registry = fx::standard_registry();
    // The sources are nodes 0 and 1 and the consumer is node 2, which is the id found in the
    // message and in the group.
    const auto build = [](const char* consumer) {
        Pipeline p;
        const auto a = add(p, "rt.source");
        const auto b = add(p, "rt.source");
        const auto sink = add(p, consumer);
        p.connect(a.out_("out"), sink.in_("in"));
        p.connect(b.out_("out"), sink.in_("in"));
        return p;
    };
    EXPECT_EQ(plan_outcome(fx::compile_or_fail(build("rt.sink"), registry)),
              "input port 'in' on node 2 has multiplicity One but receives multiple edges");
    const auto plan = plan_or_fail(fx::compile_or_fail(build("rt.mix"), registry));
    EXPECT_EQ(plan.fan_in_groups, (std::vector<FanInGroup>{{{NodeId(2), "in"}, edge_ids({0, 1})}}));
    // Each source has a single edge, so a fan-in alone must not produce a fan-out group.
    EXPECT_TRUE(plan.fan_out_groups.empty());
}

// The graph breaks both rules at once: two edges end in a port of multiplicity One, and one of
// them declares an exclusive move out of a fan-out. The message that comes back shows which check
// runs first.
TEST(GraphPlanFanIn, TheFanInCheckComesBeforeTheFanOutCheck) {
    Pipeline p;
    const auto source = add(p, "rt.source");
    const auto sink = add(p, "rt.sink");
    p.connect_with(source.out_("out"), sink.in_("in"), declared(CopyPolicy::MoveExclusive));
    p.connect(source.out_("out"), sink.in_("in"));
    EXPECT_EQ(plan_outcome(fx::compile_or_fail(std::move(p), fx::standard_registry())),
              "input port 'in' on node 1 has multiplicity One but receives multiple edges");
}

// Only the executor feeds plan edges, and it runs realtime nodes alone: an audio edge from any other
// producer travels as a typed edge, never as both.
TEST(GraphPlanEdges, WhichEdgesGetMemoryAndTypedPlans) {
    // Used for edge 3 alone, the one that goes from an async producer into a realtime consumer.
    RouteSettings dropping = compile::bounded_async_route_preset();
    dropping.backpressure = BackpressurePolicy::DropOldest;
    Pipeline p;
    link(p, "rt.source", "out", "rt.sink", "in");             // edge 0: realtime audio only
    link(p, "async.source", "out", "async.op", "in");          // edge 1: audio from async: typed only
    link(p, "async.text_source", "text", "async.text_sink", "text");  // edge 2: text: typed only
    link(p, "async.source", "out", "rt.sink", "in", dropping);  // edge 3: into realtime: typed only
    link(p, "rt.source", "out", "async.op", "in");              // edge 4: realtime producer: memory only
    const auto graph = fx::compile_or_fail(std::move(p), fx::standard_registry());
    const auto plan = plan_or_fail(graph);

    // The two lists do not overlap and together hold all five edges, so each edge has exactly one
    // kind of plan. Edge 3 shows that the producer decides, since its consumer is realtime and it
    // is still typed.
    EXPECT_EQ(memory_edges(plan), edge_ids({0, 4}));
    EXPECT_EQ(typed_edges(plan), edge_ids({1, 2, 3}));
    for (std::uint32_t i = 0; i < 5; ++i) {
        // The predicate must pick the same edges as the memory plans, since both answer whether an
        // edge is fed as realtime audio.
        EXPECT_EQ(is_realtime_audio_edge(graph, graph.edges[i]), i == 0 || i == 4) << "edge " << i;
    }
    const auto* text = plan.typed_edge_plan(EdgeId(2));
    // The lookup returns null for an edge without a typed plan, so the test stops before
    // dereferencing it.
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->typed_edge, EdgeId(2));
    // Each link adds two nodes, so the third link, edge 2, runs from node 4 to node 5.
    EXPECT_EQ(text->producer, (compile::OutputPortRef{NodeId(4), "text"}));
    EXPECT_EQ(text->consumer, (compile::InputPortRef{NodeId(5), "text"}));
    EXPECT_EQ(text->signal, SignalSpec{SignalClass::text(TextFormat::Utf8)});
    EXPECT_EQ(text->media, MediaCaps::text());
    // The typed plan carries the negotiated settings of the compiled edge, not the ones first
    // declared on the route.
    EXPECT_EQ(text->route, graph.edges[2].negotiated_settings);
    EXPECT_EQ(text->capacity_frames, 8u);

    EXPECT_EQ(plan.edge_count, 5u);
    ASSERT_EQ(plan.edge_id_map.size(), 5u);
    // Plan edges keep the ids of the compiled graph, so each entry maps an id to itself.
    for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(plan.edge_id_map[i], std::pair(EdgeId(i), EdgeId(i)));
    // Asking for the other kind of plan gives null, while edge_capacity answers for both kinds and
    // is empty only for an edge the plan does not know, such as 42.
    EXPECT_EQ(plan.memory_plan(EdgeId(2)), nullptr);
    EXPECT_EQ(plan.typed_edge_plan(EdgeId(0)), nullptr);
    EXPECT_EQ(plan.edge_capacity(EdgeId(2)), 8u);
    EXPECT_EQ(plan.edge_capacity(EdgeId(0)), 8u);
    EXPECT_EQ(plan.edge_capacity(EdgeId(42)), std::nullopt);
}

// Uses graphs whose node ids run against the data flow, so groups that were merely sorted by id
// would fail the comparison.
TEST(GraphPlanPartitions, GroupsInAscendingPartitionOrderEachInTopologicalOrder) {
    const auto registry = fx::standard_registry();
    {
        Pipeline p;
        const auto a = add(p, "rt.pass");
        const auto b = add(p, "rt.pass");
        // The edge runs from node 1 to node 0, which makes id order and topological order differ.
        p.connect(b.out_("out"), a.in_("in"));
        // Has no edges, but still belongs in the order and in its partition group.
        add(p, "rt.source");
        const auto graph = fx::compile_or_fail(std::move(p), registry);
        const auto plan = plan_or_fail(graph);
        EXPECT_EQ(plan.order, graph.topological_order);
        EXPECT_EQ(plan.partition_groups,
                  (std::vector<PartitionGroup>{{ExecutionPartition::RealtimeCpu, graph.topological_order}}));
    }
    {
        RouteSettings dropping = compile::bounded_async_route_preset();
        dropping.backpressure = BackpressurePolicy::DropNewest;
        Pipeline p;
        // The flow is 3 to 1 to 0 and 4 to 2, which touches four partitions in an order unlike
        // that of the partitions themselves.
        const auto external = add(p, "ext.sink");                 // 0
        const auto op = add(p, "async.op");                       // 1
        const auto callback = add(p, "cb.sink");                  // 2
        const auto source = add(p, "rt.source");                  // 3
        const auto async_source = add(p, "async.source");         // 4
        p.connect(source.out_("out"), op.in_("in"));
        p.connect(op.out_("out"), external.in_("in"));
        p.connect_with(async_source.out_("out"), callback.in_("in"), dropping);
        const auto graph = fx::compile_or_fail(std::move(p), registry);
        // Checked before planning, so a changed compile order is not mistaken for a grouping
        // error.
        EXPECT_EQ(graph.topological_order,
                  (std::vector<NodeId>{NodeId(3), NodeId(1), NodeId(0), NodeId(4), NodeId(2)}));
        const auto plan = plan_or_fail(graph);
        // Within AsyncWorker, node 1 comes before node 4 as in the topological order.
        // BlockingWorker has no nodes here and gets no group instead of an empty one.
        EXPECT_EQ(plan.partition_groups,
                  (std::vector<PartitionGroup>{{ExecutionPartition::AudioCallback, {NodeId(2)}},
                                               {ExecutionPartition::RealtimeCpu, {NodeId(3)}},
                                               {ExecutionPartition::AsyncWorker, {NodeId(1), NodeId(4)}},
                                               {ExecutionPartition::External, {NodeId(0)}}}));
    }
}

// A source plan needs two things: a node without inputs and at least one edge on the output. Node
// 3 lacks the edge, and node 4 has inputs although it also feeds a sink.
TEST(GraphPlanSources, EveryOutputOfANodeWithoutInputsThatHasEdges) {
    Pipeline p;
    const auto text = add(p, "async.text_source");             // 0
    p.connect(text.out_("text"), add(p, "async.text_sink").in_("text"));
    p.connect(text.out_("text"), add(p, "async.text_sink").in_("text"));
    add(p, "rt.source");                                        // 3: no edges, no plan
    const auto op = add(p, "async.op");                         // 4: has inputs, never a source
    const auto stereo = add(p, "rt.stereo_source");             // 5
    p.connect(stereo.out_("out"), op.in_("in"));
    p.connect(op.out_("text"), add(p, "async.text_sink").in_("text"));
    const auto plan = plan_or_fail(fx::compile_or_fail(std::move(p), fx::standard_registry()));
    // There is one entry per output port, not per edge, so the text output lists edges 0 and 1
    // together.
    EXPECT_EQ(plan.source_output_plans,
              (std::vector<SourceOutputPlan>{
                  {NodeId(0), "text", {SignalClass::text(TextFormat::Utf8)}, MediaCaps::text(), edge_ids({0, 1})},
                  {NodeId(5), "out", {SignalClass::pcm_audio()}, MediaCaps::audio(audio_caps(ChannelLayout::Stereo)),
                   edge_ids({2})},
              }));
}

// Takes properly compiled graphs and damages one field by hand, to show that the planner reports a
// broken graph as an error and does not read a value that is absent.
TEST(GraphPlanGuards, GraphsThatSkippedThePassesAreRefused) {
    const auto registry = fx::standard_registry();
    // Compiles afresh on every call, so each kind of damage is tested alone.
    const auto text_graph = [&] {
        Pipeline p;
        link(p, "async.text_source", "text", "async.text_sink", "text");
        return fx::compile_or_fail(std::move(p), registry);
    };
    auto no_contract = text_graph();
    // Without the negotiated settings the planner has no route to copy into a plan.
    no_contract.edges[0].negotiated_settings.reset();
    EXPECT_EQ(plan_outcome(no_contract), "compiled edge EdgeId(0) is missing its negotiated route settings");

    auto no_port = text_graph();
    // The node declares no port of this name, so the edge's signal cannot be looked up.
    no_port.edges[0].producer.port = "gone";
    EXPECT_EQ(plan_outcome(no_port), "compiled edge EdgeId(0) is missing its declared output signal");

    Pipeline p;
    link(p, "rt.source", "out", "rt.sink", "in");
    auto no_media = fx::compile_or_fail(std::move(p), registry);
    // This is a realtime audio edge, so the guard holds there too and not just for typed edges;
    // missing media gives the same message as a missing signal.
    no_media.edges[0].negotiated_media.reset();
    EXPECT_EQ(plan_outcome(no_media), "compiled edge EdgeId(0) is missing its declared output signal");
}

// Exercises a whole plan through its text listing: a realtime source feeding one realtime and one
// async consumer, and two parallel text edges. The exact match pins the order of the sections as
// well as the values.
TEST(GraphPlanListing, GoldenPlanOfAMixedGraph) {
    Pipeline p;
    const auto mic = add(p, "rt.source");                       // 0
    const auto op = add(p, "async.op");                         // 1
    const auto sink = add(p, "rt.sink");                        // 2
    const auto texts = add(p, "async.text_sink");               // 3
    p.connect(mic.out_("out"), sink.in_("in"));
    p.connect(mic.out_("out"), op.in_("in"));
    p.connect(op.out_("text"), texts.in_("text"));
    // Connects the same two ports a second time on purpose. Edges 2 and 3 then form a fan-out
    // group on node 1 and a fan-in group on node 3, and each still gets its own typed plan.
    p.connect(op.out_("text"), texts.in_("text"));
    const auto graph = fx::compile_or_fail(std::move(p), fx::standard_registry());
    // A full copy taken before planning, so that any change to the graph would show in the
    // comparison.
    const auto before = graph;
    const auto plan = plan_or_fail(graph, FrameSpec{96000, 1, 20});
    EXPECT_EQ(graph, before) << "planning leaves the graph unchanged";
    // At 96 kHz a frame is 7680 bytes. Only edge 0 ends in a realtime node, which gives 8 * 7680 =
    // 61440 realtime bytes, while both memory edges copy and need 2 * 9 * 7680 = 138240 in the
    // pool.
    EXPECT_EQ(listing(plan),
              "order [0, 1, 2, 3]\n"
              "partition RealtimeCpu [0, 2]\n"
              "partition AsyncWorker [1, 3]\n"
              "memory edge=0 capacity=8 bytes_per_frame=7680 copy=CopyToBranchPool\n"
              "memory edge=1 capacity=8 bytes_per_frame=7680 copy=CopyToBranchPool\n"
              "realtime_buffer_bytes 61440\n"
              "branch_pool_bytes 138240\n"
              "edge_ids [0=0, 1=1, 2=2, 3=3]\n"
              "fan_out 0:\"out\" [0, 1]\n"
              "fan_out 1:\"text\" [2, 3]\n"
              "fan_in 3:\"text\" [2, 3]\n"
              "typed edge=2 typed_edge=2 1:\"text\" -> 3:\"text\" capacity=8 signal=SignalSpec { class: "
              "Text(Utf8), role: None, schema: None } media=Text route=RouteSettings { media: Text, copy_policy: "
              "ShareReadOnly, backpressure: BoundedQueue, loss: MustDeliverOrFail, clock: Inherited, delivery: "
              "Ordered, observability: Counters, latency_budget_ms: None, jitter_budget_ms: None, max_payload_bytes: "
              "Some(1048576) }\n"
              "typed edge=3 typed_edge=3 1:\"text\" -> 3:\"text\" capacity=8 signal=SignalSpec { class: "
              "Text(Utf8), role: None, schema: None } media=Text route=RouteSettings { media: Text, copy_policy: "
              "ShareReadOnly, backpressure: BoundedQueue, loss: MustDeliverOrFail, clock: Inherited, delivery: "
              "Ordered, observability: Counters, latency_budget_ms: None, jitter_budget_ms: None, max_payload_bytes: "
              "Some(1048576) }\n"
              "source 0:\"out\" edges=[0, 1] signal=SignalSpec { class: PcmAudio, role: None, schema: None } "
              "media=Audio(AudioCaps { sample_rate_hz: None, frame_samples: None, channel_layout: Any, format: "
              "F32Interleaved })\n"
              "edge_count 4\n");
}

}  // namespace
}  // namespace tindervox::graph::plan
