// The graph builder: id sequences, port references and the hand-over of the graph spec.
#include "engine/model/graph/compile/graph_spec.h"

#include <gtest/gtest.h>

#include "engine/util/secret_string.h"

namespace tindervox::graph::compile {
namespace {

// Builds small graphs through a Pipeline and compares the resulting GraphSpec or text listing with
// exact values. add_node returns a handle whose out_ and in_ name the ports that connect and
// connect_with join, so nodes must exist before their edges. Build is called on an rvalue because
// it hands the collected spec over.
TEST(GraphCompilePipeline, NodeAndEdgeIdsFollowCallOrderInTwoSequences) {
    Pipeline pipeline;
    const auto a = pipeline.add_node(NodeTypeId("t.a"), NodeConfig{});
    const auto b = pipeline.add_node(NodeTypeId("t.b"), NodeConfig{}.with("k", "v"));
    const auto e0 = pipeline.connect(a.out_("out"), b.in_("in"));
    // Adding a node between two edges proves the counters are separate: c gets node id 2 and the
    // next edge still gets id 1.
    const auto c = pipeline.add_node(NodeTypeId("t.c"), NodeConfig{});
    RouteSettings settings;
    settings.clock = ClockDomain::Network;
    const auto e1 = pipeline.connect_with(b.out_("out"), c.in_("in"), settings);

    EXPECT_EQ(a.id(), NodeId(0));
    EXPECT_EQ(b.id(), NodeId(1));
    EXPECT_EQ(c.id(), NodeId(2));
    EXPECT_EQ(e0, EdgeId(0));
    EXPECT_EQ(e1, EdgeId(1));

    const GraphSpec spec = std::move(pipeline).build();
    ASSERT_EQ(spec.nodes.size(), 3u);
    EXPECT_EQ(spec.nodes[1].type_id, NodeTypeId("t.b"));
    EXPECT_EQ(spec.nodes[1].config.get("k"), "v");
    ASSERT_EQ(spec.edges.size(), 2u);
    // Plain connect leaves the settings as nullopt, while connect_with stores the given ones,
    // clock included.
    EXPECT_EQ(spec.edges[0], (EdgeSpec{EdgeId(0), {NodeId(0), "out"}, {NodeId(1), "in"}, std::nullopt}));
    EXPECT_EQ(spec.edges[1], (EdgeSpec{EdgeId(1), {NodeId(1), "out"}, {NodeId(2), "in"}, settings}));
}

TEST(GraphCompilePipeline, BuildHandsOverAndRestartsTheCounters) {
    Pipeline pipeline;
    pipeline.add_node(NodeTypeId("t.a"), NodeConfig{});
    (void)std::move(pipeline).build();
    // Using the pipeline after the move is deliberate: it must be empty and number from 0 again,
    // not continue at 1.
    EXPECT_TRUE(pipeline.spec().nodes.empty());
    EXPECT_EQ(pipeline.add_node(NodeTypeId("t.a"), NodeConfig{}).id(), NodeId(0));
}

TEST(GraphCompilePipeline, ListingQuotesTextAndRedactsSensitiveValues) {
    Pipeline pipeline;
    const auto a = pipeline.add_node(
        NodeTypeId("t.a"), NodeConfig{}.with("url", "wss://x").with_sensitive("token", util::SecretString("s3cret")));
    const auto b = pipeline.add_node(NodeTypeId("t.b"), NodeConfig{});
    pipeline.connect(a.out_("out"), b.in_("in put"));
    const auto text = listing(pipeline.spec());
    // The token is listed before url although url was added first, so the listing does not follow
    // insertion order.
    EXPECT_EQ(text,
              "node 0 \"t.a\" config=[\"token\"=<redacted>, \"url\"=\"wss://x\"]\n"
              "node 1 \"t.b\" config=[]\n"
              "edge 0 0:\"out\" -> 1:\"in put\" declared=None\n");
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace tindervox::graph::compile
