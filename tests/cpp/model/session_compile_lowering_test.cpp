// The building blocks of session lowering on their own: port selection, endpoint configurations,
// typed source output references, the source stem of an operator, the bindings map, and the two
// built-in lowerers' source stage.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/model/session/compile/lowering.h"
#include "tests/cpp/model/session_compile_fixtures.h"

namespace tindervox::session::compile::testing {
namespace {

using error::AmbiguousEndpointInput;
using error::AmbiguousOperatorPort;
using error::UnknownEndpointInputPort;
using error::UnknownOperatorPort;

// The lookup result is dereferenced with no check, so the id passed in has to be one that the
// fixture registers.
const graph::operators::AsyncOperatorManifest& manifest_of(const Registries& registries, std::string_view operator_id) {
    return registries.nodes.async_factory_by_operator(operator_id)->manifest();
}

TEST(SessionCompileLowering, SelectOperatorPortByNameOrByBeingTheOnlyOne) {
    const Registries registries;
    using P = PortDirection;
    // Each row expects either the name of the chosen port or the complete error value. Leaving the
    // name out works for gain, which has a single port on each side, and fails as ambiguous for
    // transcribe, which has several on each side.
    const struct {
        std::string_view operator_id;
        P direction;
        std::optional<std::string> name;
        util::Result<std::string, SessionCompileError> expected;
    } cases[] = {
        {op::transcribe, P::Input, "context", "context"},
        // The output named "audio", not the input of the same name.
        {op::transcribe, P::Output, "audio", "audio"},
        {op::gain, P::Input, std::nullopt, "in"},
        {op::gain, P::Output, std::nullopt, "out"},
        {op::transcribe, P::Input, "side",
         util::fail(SessionCompileError(UnknownOperatorPort{std::string(op::transcribe), "side", P::Input}))},
        // An input's name does not select an output.
        {op::gain, P::Output, "in",
         util::fail(SessionCompileError(UnknownOperatorPort{std::string(op::gain), "in", P::Output}))},
        {op::transcribe, P::Input, std::nullopt,
         util::fail(SessionCompileError(AmbiguousOperatorPort{std::string(op::transcribe), P::Input}))},
        {op::transcribe, P::Output, std::nullopt,
         util::fail(SessionCompileError(AmbiguousOperatorPort{std::string(op::transcribe), P::Output}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.name) + " of " + std::string(c.operator_id));
        const auto port = select_operator_port(manifest_of(registries, c.operator_id), c.direction, c.name);
        // Stops the test when success and failure disagree, because both branches below read
        // `*c.expected` or an error that would not exist in that case.
        ASSERT_EQ(port.has_value(), c.expected.has_value());
        if (port) {
            EXPECT_EQ(port->name(), *c.expected);
            // The name alone proves too little: transcribe has "audio" on both sides, so picking
            // the input by mistake would still pass the name check.
            EXPECT_EQ(port->direction(), c.direction);
        } else {
            EXPECT_EQ(port.error(), c.expected.error()) << port.error().to_string();
        }
    }
}

TEST(SessionCompileLowering, SelectEndpointInputByNameOrByBeingTheOnlyOne) {
    const Registries registries;
    const auto descriptor = [&](std::string_view type) {
        return registries.nodes.definition(NodeTypeId(type))->descriptor();
    };
    // The ambiguity error carries the number of inputs found and covers none as well as many: the
    // multi endpoint reports 2, the deaf one 0. Giving a name changes the kind of failure, so
    // asking the deaf endpoint for "audio" is an unknown port and not an ambiguity.
    const struct {
        std::string_view type;
        std::optional<std::string> name;
        util::Result<std::string, SessionCompileError> expected;
    } cases[] = {
        {ep::polled_type, std::nullopt, "audio"},
        {ep::multi_type, "aux", "aux"},
        {ep::multi_type, std::nullopt,
         util::fail(SessionCompileError(AmbiguousEndpointInput{NodeTypeId(ep::multi_type), 2}))},
        {ep::deaf_type, std::nullopt,
         util::fail(SessionCompileError(AmbiguousEndpointInput{NodeTypeId(ep::deaf_type), 0}))},
        {ep::polled_type, "side",
         util::fail(SessionCompileError(UnknownEndpointInputPort{NodeTypeId(ep::polled_type), "side"}))},
        {ep::deaf_type, "audio",
         util::fail(SessionCompileError(UnknownEndpointInputPort{NodeTypeId(ep::deaf_type), "audio"}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.name) + " of " + std::string(c.type));
        const auto port = select_endpoint_input(descriptor(c.type), c.name);
        ASSERT_EQ(port.has_value(), c.expected.has_value());
        if (port) {
            EXPECT_EQ(port->name(), *c.expected);
        } else {
            EXPECT_EQ(port.error(), c.expected.error()) << port.error().to_string();
        }
    }
}

TEST(SessionCompileLowering, EndpointNodeConfigKeepsEveryEntryAndItsSensitiveMark) {
    SpecBuilder b;
    // The entries go in as b, a, c, and the expected value below is built as a, b, c, so the
    // result may not depend on insertion order. The empty value of "c" must survive as an entry of
    // its own and not be dropped as unset.
    b.endpoint(ep::polled, ep::polled_type,
               endpoint_decl::EndpointConfiguration()
                   .with("b", "2")
                   .with_sensitive("a", util::SecretString("s3cret"))
                   .with("c", ""));
    const auto config = endpoint_node_config(b.spec().endpoints.front());
    EXPECT_EQ(config, NodeConfig().with_sensitive("a", util::SecretString("s3cret")).with("b", "2").with("c", ""));
    // The sensitive mark is asked for by key, on a marked and an unmarked entry, so the test shows
    // directly that the mark neither gets lost nor spreads to its neighbours.
    EXPECT_TRUE(config.is_sensitive("a"));
    EXPECT_FALSE(config.is_sensitive("b"));
}

TEST(SessionCompileLowering, ExternalSourceOutputLeavesFromItsIngressOrItsSourceNode) {
    const SourceInstanceId audio_source(1);
    const SourceInstanceId text_only(2);
    const SourceNodes source_nodes{{audio_source, NodeId(4)}, {text_only, NodeId(6)}};
    // Just one pair of instance and output has an ingress node. The key needs both parts, since
    // both sources below are asked for an output named "pcm".
    const SourceOutputNodes ingress{{{audio_source, "pcm"}, NodeId(5)}};

    // An output with an ingress leaves from that node under the fixed port name "audio", so "pcm"
    // of source 1 becomes node 5, port "audio". Without an ingress entry it leaves from the
    // source's own node and keeps its name: "text" from node 4, and "pcm" of source 2 from node 6.
    // An instance in neither map is an error, reported as a session error wrapped in the compile
    // error.
    const struct {
        SourceInstanceId instance;
        std::string port;
        util::Result<graph::compile::OutputPortRef, SessionCompileError> expected;
    } cases[] = {
        {audio_source, "pcm", graph::compile::OutputPortRef{NodeId(5), "audio"}},
        {audio_source, "text", graph::compile::OutputPortRef{NodeId(4), "text"}},
        {text_only, "pcm", graph::compile::OutputPortRef{NodeId(6), "pcm"}},
        {SourceInstanceId(9), "pcm",
         util::fail(SessionCompileError(
             session::error::SessionError(session::error::UnknownSourceInstance{SourceInstanceId(9)})))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(external_source_output_ref(c.instance, c.port, source_nodes, ingress), c.expected);
    }
}

// Specs shaped for `operator_source_stem_id`; they need not be complete sessions.
TEST(SessionCompileLowering, OperatorSourceStemIsTheOneStemAllAudioComesFrom) {
    // Each builder returns the operator to ask about. The expected numbers follow the order in
    // which the builder hands out stems, starting at 1, with re-entered stems counted in the same
    // sequence as captured ones. No value means that the operator's audio cannot be traced to
    // exactly one stem.
    const struct {
        std::string name;
        std::function<OperatorInstanceId(SpecBuilder&)> build;
        std::optional<std::uint64_t> expected_stem;
    } cases[] = {
        {"one stem",
         [](SpecBuilder& b) {
             // An unconnected capture takes stem 1, so the expected 2 can come only from following
             // the route, not from taking the first stem in the spec.
             b.capture();
             const auto s = b.capture();
             const auto g = b.add_operator(op::gain);
             b.route(g, stem(s), "in");
             return g;
         },
         2},
        {"the same stem twice",
         [](SpecBuilder& b) {
             const auto s = b.capture();
             const auto m = b.add_operator(op::mix);
             // Two routes from the same stem still count as one source: what matters is the set of
             // distinct stems, not the number of routes.
             b.route(m, stem(s), "in");
             b.route(m, stem(s), "in");
             return m;
         },
         1},
        {"two stems",
         [](SpecBuilder& b) {
             const auto m = b.add_operator(op::mix);
             b.route(m, stem(b.capture()), "in");
             b.route(m, stem(b.capture()), "in");
             return m;
         },
         std::nullopt},
        {"a chain from one stem",
         [](SpecBuilder& b) {
             const auto s = b.capture();
             const auto first = b.add_operator(op::gain);
             const auto second = b.add_operator(op::gain);
             // The downstream route is declared before the one that feeds its producer, so the
             // walk cannot rely on routes being listed in upstream order.
             b.route(second, out(first), "in");
             b.route(first, stem(s), "in");
             return second;
         },
         1},
        {"a diamond over one stem",
         [](SpecBuilder& b) {
             const auto s = b.capture();
             const auto top = b.add_operator(op::gain);
             const auto left = b.add_operator(op::gain);
             const auto right = b.add_operator(op::gain);
             // Both arms lead back to `top`, which is therefore reached twice. The second arrival
             // must reuse the stem already found and be taken for neither a second source nor a
             // cycle.
             const auto bottom = b.add_operator(op::mix);
             b.route(top, stem(s), "in");
             b.route(left, out(top), "in");
             b.route(right, out(top), "in");
             b.route(bottom, out(left), "in");
             b.route(bottom, out(right), "in");
             return bottom;
         },
         1},
        {"a re-entered stem",
         [](SpecBuilder& b) {
             const auto producer = b.add_operator(op::gain);
             b.route(producer, stem(b.capture()), "in");
             // Re-entering the producer's output creates stem 2, and the walk ends there. Going on
             // through the producer would reach the captured stem 1 and give the wrong answer.
             const auto reentered = b.reenter(producer);
             const auto g = b.add_operator(op::gain);
             b.route(g, stem(reentered), "in");
             return g;
         },
         2},
        {"a typed source upstream",
         [](SpecBuilder& b) {
             const auto src = b.source();
             const auto first = b.add_operator(op::gain);
             const auto m = b.add_operator(op::mix);
             // A typed source output is not a stem. Even two steps upstream it takes away the
             // answer, although the other input of `m` does lead to a single stem.
             b.route(first, b.output(src, "pcm"), "in");
             b.route(m, stem(b.capture()), "in");
             b.route(m, out(first), "in");
             return m;
         },
         std::nullopt},
        {"an operator without inputs upstream",
         [](SpecBuilder& b) {
             // This operator has no route into it, so its output has no known origin. That counts
             // against the result and is not skipped in favour of the stem on the other input.
             const auto orphan = b.add_operator(op::gain);
             const auto m = b.add_operator(op::mix);
             b.route(m, stem(b.capture()), "in");
             b.route(m, out(orphan), "in");
             return m;
         },
         std::nullopt},
        {"a cycle",
         [](SpecBuilder& b) {
             const auto a = b.add_operator(op::mix);
             const auto c = b.add_operator(op::gain);
             // A stem does enter the loop, yet the answer is none. Unlike the shared operator in
             // the diamond, `a` is met again while its own inputs are still being resolved, so a
             // plain visited mark cannot tell the two cases apart.
             b.route(a, stem(b.capture()), "in");
             b.route(a, out(c), "in");
             b.route(c, out(a), "in");
             return a;
         },
         std::nullopt},
        {"no input at all", [](SpecBuilder& b) { return b.add_operator(op::gain); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpecBuilder b;
        const auto instance = c.build(b);
        const auto expected =
            c.expected_stem ? std::optional<StemId>(StemId(*c.expected_stem)) : std::optional<StemId>();
        EXPECT_EQ(operator_source_stem_id(b.spec(), instance), expected);
    }
}

// Each layer is fed twice by the layer below, so the number of upstream paths doubles per layer:
// a walk that revisits shared operators would never finish.
TEST(SessionCompileLowering, OperatorSourceStemWalksSharedUpstreamOnce) {
    // The second round gives the bottom operator two stems, so the missing answer, like the found
    // one, has to come up through the layers without repeating work.
    for (const bool second_stem : {false, true}) {
        SCOPED_TRACE(second_stem);
        SpecBuilder b;
        const auto s = b.capture();
        auto below = b.add_operator(op::mix);
        b.route(below, stem(s), "in");
        if (second_stem) b.route(below, stem(b.capture()), "in");
        // With 64 layers of two routes each there are 2^64 paths down to the bottom operator, but
        // only 65 operators to visit.
        for (int layer = 0; layer < 64; ++layer) {
            const auto above = b.add_operator(op::mix);
            b.route(above, out(below), "in");
            b.route(above, out(below), "in");
            below = above;
        }
        EXPECT_EQ(operator_source_stem_id(b.spec(), below), second_stem ? std::nullopt : std::optional<StemId>(s));
    }
}

TEST(SessionCompileLowering, OperatorSourceStemFollowsLongChains) {
    SpecBuilder b;
    const auto s = b.capture();
    auto below = b.add_operator(op::gain);
    b.route(below, stem(s), "in");
    // The chain is deep enough that a walk making one nested call per operator could exhaust the
    // call stack, so the depth has to be held in ordinary storage.
    for (int i = 0; i < 100000; ++i) {
        const auto above = b.add_operator(op::gain);
        b.route(above, out(below), "in");
        below = above;
    }
    EXPECT_EQ(operator_source_stem_id(b.spec(), below), s);
}

// Serves a fixed answer for every stem, to observe the order lowerers are asked in.
class FixedLowerer final : public SessionGraphLowerer {
public:
    explicit FixedLowerer(util::Result<std::optional<NodeConfig>, SessionCompileError> answer)
        : answer_(std::move(answer)) {}

    // Both lowering steps succeed without touching their arguments, since the test using this
    // class exercises nothing but the endpoint configuration.
    util::Result<void, SessionCompileError> lower_source_nodes(const SessionSpec&,
                                                               SourceLoweringContext&) const override {
        return {};
    }
    util::Result<void, SessionCompileError> lower_operator_edges(const SessionSpec&, graph::compile::Pipeline&,
                                                                 const OperatorNodes&,
                                                                 CompiledSessionBindings&) const override {
        return {};
    }
    util::Result<std::optional<NodeConfig>, SessionCompileError> endpoint_config(const SessionSpec&, StemId,
                                                                                 const EndpointSpec&,
                                                                                 RouteId) const override {
        // The stem is not looked at, so whatever comes out of the compiler shows which lowerer was
        // asked and not how that lowerer decided.
        return answer_;
    }

private:
    // Holds one of three answers: a configuration, an empty optional for a stem this lowerer does
    // not serve, or an error. The empty optional is a success, which is what lets the compiler
    // move on to the next lowerer.
    util::Result<std::optional<NodeConfig>, SessionCompileError> answer_;
};

TEST(SessionCompileLowering, EndpointConfigForStemAsksLowerersOnlyForStemsNotCaptured) {
    SpecBuilder b;
    const auto captured = b.capture();
    const auto e = b.endpoint(ep::polled, ep::polled_type, endpoint_decl::EndpointConfiguration().with("k", "v"));
    const auto& endpoint = b.spec().endpoints.front();
    ASSERT_EQ(endpoint.endpoint_id, e);

    const std::shared_ptr<const SessionGraphLowerer> none = std::make_shared<FixedLowerer>(std::nullopt);
    const std::shared_ptr<const SessionGraphLowerer> first =
        std::make_shared<FixedLowerer>(std::optional<NodeConfig>(NodeConfig().with("from", "first")));
    const std::shared_ptr<const SessionGraphLowerer> second =
        std::make_shared<FixedLowerer>(std::optional<NodeConfig>(NodeConfig().with("from", "second")));
    // Any error would do here as long as it differs from the unknown stem error that the compiler
    // raises itself, so that a passed-on refusal can be recognised.
    const SessionCompileError refusal = error::InvalidAudioBridgeOutput{OperatorInstanceId(1), "out"};
    const std::shared_ptr<const SessionGraphLowerer> failing = std::make_shared<FixedLowerer>(util::fail(refusal));
    // The builder made just one stem, so 7 is not captured and the question has to go to the
    // lowerers.
    const StemId other(7);

    using R = util::Result<NodeConfig, SessionCompileError>;
    // The captured row lists a lowerer that always fails, so asking it at all would show up as the
    // refusal in place of the endpoint's own entries. For the other stem the list is tried in
    // order: an empty answer passes on, while a configuration or an error ends the search, even
    // when a later lowerer could have served. If the list runs out, the compiler reports the stem
    // as unknown.
    const struct {
        std::string name;
        StemId stem;
        std::vector<std::shared_ptr<const SessionGraphLowerer>> lowerers;
        R expected;
    } cases[] = {
        {"captured", captured, {failing}, NodeConfig().with("k", "v")},
        {"first served wins", other, {none, first, second}, NodeConfig().with("from", "first")},
        {"first error wins", other, {none, failing, first}, util::fail(refusal)},
        {"nobody serves",
         other,
         {none},
         util::fail(SessionCompileError(session::error::SessionError(session::error::UnknownStem{other})))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SessionCompiler::endpoint_config_for_stem(c.lowerers, b.spec(), c.stem, endpoint, RouteId(1)),
                  c.expected);
    }
}

TEST(SessionCompileLowering, BindingsReplaceAndListByNodeId) {
    CompiledSessionBindings bindings;
    // Node 2 is inserted before node 0 and then inserted again with another kind of binding. The
    // size must stay at 2, the later binding must win, and the listing must still start with node
    // 0.
    bindings.insert_node(NodeId(2), CompiledNodeBinding::OperatorNode{OperatorInstanceId(1)});
    bindings.insert_node(NodeId(0), CompiledNodeBinding::CaptureStem{StemId(4)});
    bindings.insert_node(NodeId(2), CompiledNodeBinding::AudioBridge{StemId(5), OperatorInstanceId(1)});

    EXPECT_EQ(bindings.size(), 2u);
    // An id between two bound ones yields a null pointer, so callers have to check before
    // dereferencing, as the next assertion does for node 2.
    EXPECT_EQ(bindings.node(NodeId(1)), nullptr);
    ASSERT_NE(bindings.node(NodeId(2)), nullptr);
    EXPECT_EQ(*bindings.node(NodeId(2)),
              CompiledNodeBinding(CompiledNodeBinding::AudioBridge{StemId(5), OperatorInstanceId(1)}));
    EXPECT_EQ(listing(bindings),
              "binding 0 CaptureStem { stem: StemId(4) }\n"
              "binding 2 AudioBridge { stem: StemId(5), operator: OperatorInstanceId(1) }\n");
}

// A pipeline and maps for running one lowerer's source stage alone.
struct SourceStage {
    graph::compile::Pipeline pipeline;
    StemNodes stem_nodes;
    SourceNodes source_nodes;
    SourceOutputNodes source_output_nodes;
    CompiledSessionBindings bindings;

    // The tests read the results back from this struct after lowering, so the context works on
    // these very members and the struct has to outlive it. The registry may be null.
    SourceLoweringContext context(const source::SourceRegistry* registry) {
        return {pipeline, stem_nodes, source_nodes, source_output_nodes, bindings, registry};
    }
    std::vector<std::string> node_types() const {
        std::vector<std::string> types;
        // The types come out in the order of the pipeline's node list. The tests rely on that
        // order matching the node ids, with the first node being id 0.
        for (const auto& node : pipeline.spec().nodes) types.emplace_back(node.type_id.text());
        return types;
    }
};

TEST(SessionCompileLowering, BuiltinSourceLowererAddsOneNodePerStemByItsSelector) {
    const capture::identity::StableSourceId app_id{"com.example.app", capture::identity::SourceKind::Application,
                                                   graph::Platform::Macos};
    SpecBuilder b;
    // The five application selectors identify an application in different ways and must all end up
    // as the same node type. Microphone appears with and without a device, which must not change
    // its type either.
    b.capture(selector::Microphone{});
    b.capture(selector::ApplicationProcessId{42});
    b.capture(selector::SystemAudio{});
    b.capture(selector::ApplicationBundleId{"com.example.app"});
    b.capture(selector::ApplicationProcessInstance{42, app_id});
    b.capture(selector::ApplicationStableId{app_id});
    b.capture(selector::ApplicationName{"Example"});
    b.capture(selector::Microphone{"usb-1"});

    SourceStage stage;
    // A null registry is enough here because the spec declares no typed source that would need
    // looking up.
    auto context = stage.context(nullptr);
    ASSERT_TRUE(builtins::BuiltinSourceLowerer{}.lower_source_nodes(b.spec(), context).has_value());

    EXPECT_EQ(stage.node_types(),
              (std::vector<std::string>{"source.microphone", "source.application", "source.system_audio",
                                        "source.application", "source.application", "source.application",
                                        "source.application", "source.microphone"}));
    // Stems count from 1 and nodes from 0, so stem 1 maps to node 0 and stem 8 to node 7. The
    // bound of 8 has to match the number of captures above.
    for (std::uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(stage.stem_nodes.at(StemId(i + 1)), NodeId(i));
        EXPECT_EQ(*stage.bindings.node(NodeId(i)),
                  CompiledNodeBinding(CompiledNodeBinding::CaptureStem{StemId(i + 1)}));
        // The selector decides the node type and nothing else here: details such as process id 42
        // or "usb-1" are not written into the node's configuration.
        EXPECT_TRUE(stage.pipeline.spec().nodes[i].config.empty());
    }
}

TEST(SessionCompileLowering, BuiltinSourceLowererAddsTypedSourcesWithIngressPerAudioOutput) {
    const Registries registries;
    SpecBuilder b;
    b.capture();
    const auto src = b.source(test_source_type, {{"rate", "48000"}, {"device", "x"}});
    // The text output is declared first but gets no ingress, so the single ingress node belongs to
    // "pcm".
    b.output(src, "text");
    b.output(src, "pcm");

    SourceStage stage;
    auto context = stage.context(&registries.sources);
    ASSERT_TRUE(builtins::BuiltinSourceLowerer{}.lower_source_nodes(b.spec(), context).has_value());

    EXPECT_EQ(stage.node_types(), (std::vector<std::string>{"source.microphone", std::string(test_source_type),
                                                            "source.external_audio_ingress"}));
    // The node ids follow from the order of lowering: the captured stem takes 0, the typed source
    // 1 and the ingress 2. The source's parameters become configuration entries, compared
    // regardless of the order they were declared in.
    EXPECT_EQ(stage.pipeline.spec().nodes[1].config, NodeConfig().with("device", "x").with("rate", "48000"));
    EXPECT_EQ(stage.source_nodes, (SourceNodes{{src, NodeId(1)}}));
    // "text" is absent from this map, and `external_source_output_ref` then falls back to the
    // source's own node. With these maps "pcm" would leave from node 2 and "text" from node 1.
    EXPECT_EQ(stage.source_output_nodes, (SourceOutputNodes{{{src, "pcm"}, NodeId(2)}}));
    EXPECT_EQ(*stage.bindings.node(NodeId(1)), CompiledNodeBinding(CompiledNodeBinding::ExternalSource{src}));
    EXPECT_EQ(*stage.bindings.node(NodeId(2)),
              CompiledNodeBinding(CompiledNodeBinding::ExternalAudioIngress{"pcm", src}));
}

TEST(SessionCompileLowering, BuiltinSourceLowererRefusesSourcesItCannotDescribe) {
    const Registries registries;
    // A missing registry gives the same error as an unregistered type, even though the type in
    // that row is a registered one. A wrong output name has its own error, which names both the
    // type and the output.
    const struct {
        std::string name;
        const source::SourceRegistry* registry;
        std::string type;
        std::string output;
        SessionCompileError expected;
    } cases[] = {
        {"no registry", nullptr, std::string(test_source_type), "pcm",
         error::UnknownExternalSource{std::string(test_source_type)}},
        {"unknown type", &registries.sources, "io.tindervox.source.nope.v1", "pcm",
         error::UnknownExternalSource{"io.tindervox.source.nope.v1"}},
        {"unknown output", &registries.sources, std::string(test_source_type), "video",
         error::UnknownExternalSourceOutput{std::string(test_source_type), "video"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpecBuilder b;
        // The output has to be declared as well as the source, since the last row fails on the
        // output's name and not on the type.
        b.output(b.source(c.type), c.output);
        SourceStage stage;
        auto context = stage.context(c.registry);
        const auto lowered = builtins::BuiltinSourceLowerer{}.lower_source_nodes(b.spec(), context);
        ASSERT_FALSE(lowered.has_value());
        EXPECT_EQ(lowered.error(), c.expected);
    }
}

TEST(SessionCompileLowering, OperatorAudioLowererOwnsReenteredStems) {
    SpecBuilder b;
    const auto captured = b.capture();
    const auto producer = b.add_operator(op::gain);
    // One re-entry names the output and the other leaves it out. Both come from the same producer,
    // yet each becomes a stem with an ingress node of its own.
    const auto first = b.reenter(producer, "out");
    const auto second = b.reenter(producer);
    b.endpoint(
        ep::polled, ep::polled_type,
        endpoint_decl::EndpointConfiguration().with("plain", "1").with_sensitive("token", util::SecretString("t")));
    const auto& endpoint = b.spec().endpoints.front();

    SourceStage stage;
    // This node takes id 0, so the ingress nodes must start at 1. A lowerer that numbered nodes by
    // its own count, instead of using the ids the pipeline gives out, would fail here.
    stage.pipeline.add_node(NodeTypeId("already.there"), {});
    auto context = stage.context(nullptr);
    const builtins::OperatorAudioLowerer lowerer;
    ASSERT_TRUE(lowerer.lower_source_nodes(b.spec(), context).has_value());
    EXPECT_EQ(stage.node_types(), (std::vector<std::string>{"already.there", "source.generated_audio_ingress",
                                                            "source.generated_audio_ingress"}));
    // The whole map is compared, so it also shows that the captured stem was left alone: this
    // lowerer adds nodes for re-entered stems and leaves captured ones to another.
    EXPECT_EQ(stage.stem_nodes, (StemNodes{{first, NodeId(1)}, {second, NodeId(2)}}));
    EXPECT_EQ(*stage.bindings.node(NodeId(2)), CompiledNodeBinding(CompiledNodeBinding::GeneratedAudioIngress{second}));

    // A stem that belongs to another lowerer gets an empty success and not an error, because
    // `endpoint_config_for_stem` stops at the first error and would never reach the next lowerer.
    EXPECT_EQ(lowerer.endpoint_config(b.spec(), captured, endpoint, RouteId(1)),
              (util::Result<std::optional<NodeConfig>, SessionCompileError>(std::nullopt)));
    const auto served = lowerer.endpoint_config(b.spec(), second, endpoint, RouteId(1));
    // Both layers are checked before the double dereference below: that the call succeeded, and
    // that it returned a configuration.
    ASSERT_TRUE(served.has_value() && served->has_value());
    EXPECT_EQ(**served, NodeConfig().with("plain", "1").with_sensitive("token", util::SecretString("t")));
    EXPECT_TRUE((*served)->is_sensitive("token"));

    // The counterpart of the captured case above: the source lowerer declines the re-entered stem
    // in the same way, so the two can stand in either order without blocking each other for this
    // stem.
    EXPECT_EQ(builtins::BuiltinSourceLowerer{}.endpoint_config(b.spec(), second, endpoint, RouteId(1)),
              (util::Result<std::optional<NodeConfig>, SessionCompileError>(std::nullopt)));
}

}  // namespace
}  // namespace tindervox::session::compile::testing
