// The endpoint driver registry: registration rules and their texts, lookups by (operator, type),
// preparation-group answers and batch preparation, including the factory's default group.
#include "endpoint_fake_driver.h"
#include "endpoint_test_support.h"

#include "engine/runtime/endpoint/runtime/endpoint_driver_registry.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tindervox::endpoint {
namespace {

using graph::NodeTypeId;
using testing::DriverScript;
using testing::FakeFactory;

// The default argument is evaluated on every call, so factories made without a script each get a
// fresh log and share no answers. Pass a script when the test has to read the calls or change the
// answers later.
std::shared_ptr<FakeFactory> fake_factory(std::shared_ptr<DriverScript> script = std::make_shared<DriverScript>()) {
    return std::make_shared<FakeFactory>(std::move(script));
}

// Groups every input under the text of a configuration value.
class NamedGroupFactory final : public FakeFactory {
public:
    using FakeFactory::FakeFactory;
    // Replaces the default grouping: the key comes only from the "group" text in the context's
    // configuration, and the route is ignored. Two inputs on different routes with equal text
    // therefore get the same key, and an input without that entry gets a Prepare failure instead
    // of falling back to its route.
    util::Result<PreparationGroupKey, EndpointFailure> preparation_group(
        graph::RouteId, const EndpointPrepareContext& context) const override {
        const auto group = context.configuration.get("group");
        if (!group) return util::fail(EndpointFailure(EndpointFailureStage::Prepare, "no group configured"));
        return PreparationGroupKey::named(std::string(*group));
    }
};

// Each row seeds a new registry with the existing pairs, then puts the same candidate through
// validate_registration and register_factory. Both must give the same verdict and, on refusal, the
// same text. A row without an error must be accepted and raise the size by one.
TEST(EndpointDriverRegistry, RegistrationRules) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> existing;
        std::string operator_id;
        std::string node_type_id;
        std::optional<std::string> error;
    } cases[] = {
        {"first registration", {}, "op.a", "type.a", std::nullopt},
        {"empty operator", {}, "", "type.a", "endpoint operator id cannot be empty"},
        {"blank operator", {}, "   ", "type.a", "endpoint operator id cannot be empty"},
        {"operator checked before type", {}, "\t", "", "endpoint operator id cannot be empty"},
        {"blank node type", {}, "op.a", " \n", "endpoint node type id cannot be empty"},
        {"same pair twice",
         {{"op.a", "type.a"}},
         "op.a",
         "type.a",
         "endpoint driver already registered for operator 'op.a' and node type 'type.a'"},
        {"operator mapped to another type",
         {{"op.a", "type.a"}},
         "op.a",
         "type.b",
         "endpoint operator 'op.a' is already mapped to node type 'type.a', not 'type.b'"},
        {"another operator for a taken type", {{"op.a", "type.a"}}, "op.b", "type.a", std::nullopt},
        {"ids kept untrimmed", {{" op.a", "type.a"}}, "op.a", "type.a", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EndpointDriverRegistry registry;
        // A seed that is refused ends the whole test, because the row's expectations mean nothing
        // without its starting state.
        for (const auto& [op, type] : c.existing) ASSERT_TRUE(registry.register_factory(op, NodeTypeId(type), fake_factory()));
        const std::size_t before = registry.size();

        // Validation has to run before the registration below. Afterwards an accepted pair would
        // already be present and would be reported as a duplicate.
        const auto validated = registry.validate_registration(c.operator_id, NodeTypeId(c.node_type_id));
        EXPECT_EQ(registry.size(), before) << "validation never inserts";

        auto factory = fake_factory();
        // The factory is passed as an lvalue so that the test keeps its own reference, which the
        // use_count check on refusal depends on.
        const auto registered = registry.register_factory(c.operator_id, NodeTypeId(c.node_type_id), factory);
        if (c.error) {
            ASSERT_FALSE(validated);
            EXPECT_EQ(validated.error().to_string(), *c.error);
            ASSERT_FALSE(registered);
            EXPECT_EQ(fmt::format("{}", registered.error()), *c.error);
            EXPECT_EQ(registry.size(), before);
            // The local pointer is the one expected owner, so a count of 2 would mean the registry
            // had stored a copy despite refusing.
            EXPECT_EQ(factory.use_count(), 1) << "a refused factory is not kept";
        } else {
            EXPECT_TRUE(validated);
            EXPECT_TRUE(registered);
            EXPECT_EQ(registry.size(), before + 1);
            // In the untrimmed row, " op.a" and "op.a" are separate operators: the size goes from
            // 1 to 2 and the lookup by "op.a" finds the new entry. Blank ids are still refused, so
            // whitespace matters for the emptiness rule but is not stripped from what is stored.
            EXPECT_EQ(registry.node_type_for_operator(c.operator_id), NodeTypeId(c.node_type_id));
        }
    }
}

TEST(EndpointDriverRegistry, RefusedRegistrationKeepsTheFirstFactory) {
    EndpointDriverRegistry registry;
    auto first = fake_factory();
    ASSERT_TRUE(registry.register_factory("op.a", NodeTypeId("type.a"), first));
    // The operator is already mapped to type.a, so this attempt fails and must leave the earlier
    // entry as it was.
    ASSERT_FALSE(registry.register_factory("op.a", NodeTypeId("type.b"), fake_factory()));

    const auto found = registry.registration("op.a", NodeTypeId("type.a"));
    ASSERT_TRUE(found);
    // Compares pointers, so an equivalent but different factory would not pass.
    EXPECT_EQ(found->factory, first);
    EXPECT_EQ(found->node_type_id, NodeTypeId("type.a"));
}

TEST(EndpointDriverRegistry, LookupNeedsTheExactNodeType) {
    EndpointDriverRegistry registry;
    ASSERT_TRUE(registry.register_factory("op.a", NodeTypeId("type.a"), fake_factory()));

    // One row has a known operator with the wrong type, the other an unknown operator with a type
    // that is in use. Both halves of the pair must match, and both misses read the same way.
    const struct {
        const char* operator_id;
        const char* node_type_id;
        const char* error;
    } misses[] = {
        {"op.a", "type.b", "no endpoint driver registered for operator 'op.a' and node type 'type.b'"},
        {"op.z", "type.a", "no endpoint driver registered for operator 'op.z' and node type 'type.a'"},
    };
    for (const auto& miss : misses) {
        SCOPED_TRACE(miss.node_type_id);
        const auto found = registry.registration(miss.operator_id, NodeTypeId(miss.node_type_id));
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().to_string(), miss.error);
        // Asking for a group goes through the same lookup, so a miss has to give the same text as
        // registration does.
        const auto group = registry.preparation_group(miss.operator_id, NodeTypeId(miss.node_type_id),
                                                      graph::RouteId(1), testing::context_of(1, std::nullopt));
        ASSERT_FALSE(group);
        EXPECT_EQ(group.error().to_string(), miss.error);
    }
    EXPECT_FALSE(registry.node_type_for_operator("op.z"));
}

TEST(EndpointDriverRegistry, PreparationGroupDefaultsToTheInputsRoute) {
    EndpointDriverRegistry registry;
    ASSERT_TRUE(registry.register_factory("op.a", NodeTypeId("type.a"), fake_factory()));
    ASSERT_TRUE(registry.register_factory("op.named", NodeTypeId("type.a"),
                                          std::make_shared<NamedGroupFactory>(std::make_shared<DriverScript>())));

    const auto first = registry.preparation_group("op.a", NodeTypeId("type.a"), graph::RouteId(4),
                                                  testing::context_of(4, std::nullopt));
    const auto second = registry.preparation_group("op.a", NodeTypeId("type.a"), graph::RouteId(5),
                                                   testing::context_of(5, std::nullopt));
    // Both results are checked before either is dereferenced below.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, PreparationGroupKey::route(graph::RouteId(4)));
    EXPECT_NE(*first, *second) << "each input of a default factory is prepared alone";
    EXPECT_EQ(first->debug_form(), "Route(RouteId(4))");

    EndpointPrepareContext grouped = testing::context_of(6, std::nullopt);
    // The text "4" is chosen to look like route 4 used above, so the inequality below shows that
    // the kind of key counts as well as its content.
    grouped.configuration = graph::NodeConfig().with("group", "4");
    const auto named = registry.preparation_group("op.named", NodeTypeId("type.a"), graph::RouteId(6), grouped);
    ASSERT_TRUE(named);
    EXPECT_EQ(*named, PreparationGroupKey::named("4"));
    EXPECT_NE(*named, PreparationGroupKey::route(graph::RouteId(4))) << "a named key never equals a route key";
    EXPECT_EQ(named->debug_form(), "Named(\"4\")");

    // No group is set on this context, so the factory itself fails, and its failure must come back
    // through the registry with the stage in the text.
    const auto failed = registry.preparation_group("op.named", NodeTypeId("type.a"), graph::RouteId(7),
                                                   testing::context_of(7, std::nullopt));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "endpoint Prepare failed: no group configured");
}

TEST(EndpointDriverRegistry, PrepareBatch) {
    auto script = std::make_shared<DriverScript>();
    EndpointDriverRegistry registry;
    // The test keeps the same script as the factory, so it can read the calls and set a failure
    // after registration.
    ASSERT_TRUE(registry.register_factory("op.a", NodeTypeId("type.a"), fake_factory(script)));

    // An empty batch is refused before the lookup, even for an operator nobody registered.
    const auto empty = registry.prepare_batch("op.unknown", NodeTypeId("type.x"), {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "endpoint driver batch cannot be empty");

    testing::TestEdge edge = testing::make_edge();
    const auto unregistered =
        registry.prepare_batch("op.a", NodeTypeId("type.b"), testing::inputs_of(testing::audio_input(edge, 1)));
    ASSERT_FALSE(unregistered);
    EXPECT_EQ(unregistered.error().to_string(), "no endpoint driver registered for operator 'op.a' and node type 'type.b'");
    // The lookup fails before the factory is asked, so not even "prepare" is logged.
    EXPECT_TRUE(script->calls.empty());
    // Sending fails once the receiving end is gone. The input was moved into the refused call, so
    // this shows that nothing held on to it.
    EXPECT_FALSE(edge.send(testing::FrameMaker().make(0))) << "the refused batch's inputs are released";

    std::vector<EndpointPortInput> batch;
    std::vector<testing::TestEdge> edges;
    // Routes 1, 2 and 3 give three inputs, and the fake records the size of the vector it
    // receives. A count of 3 shows that the registry passes the batch on whole in a single prepare
    // call.
    for (std::uint64_t route = 1; route <= 3; ++route) {
        edges.push_back(testing::make_edge());
        batch.push_back(testing::audio_input(edges.back(), route));
    }
    auto prepared = registry.prepare_batch("op.a", NodeTypeId("type.a"), std::move(batch));
    ASSERT_TRUE(prepared);
    EXPECT_EQ(script->prepared_inputs, 3U);

    // The fake reads this field on each prepare, so setting it now affects the next batch but not
    // the one already prepared.
    script->prepare_failure = EndpointFailure(EndpointFailureStage::Prepare, "device busy")
                                  .with_external_details("endpoint.busy", EndpointRetryDisposition::Retryable);
    testing::TestEdge failing = testing::make_edge();
    const auto failed =
        registry.prepare_batch("op.a", NodeTypeId("type.a"), testing::inputs_of(testing::audio_input(failing, 9)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "endpoint Prepare failed: device busy");
    // The registry's error is a variant, and get_if gives null for any other alternative. The null
    // check must come before the details are read.
    const auto* failure = std::get_if<EndpointFailure>(&failed.error().value);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->external_details(), "endpoint.busy") << "the driver's failure travels unchanged";
    EXPECT_EQ(failure->retry_disposition(), EndpointRetryDisposition::Retryable);
}

TEST(EndpointPortInput, IntoPartsKeepsReceiverAndContext) {
    testing::TestEdge edge = testing::make_edge();
    EndpointPortInput input = testing::audio_input(edge, 3);
    // into_parts consumes the input, so only the parts are used from here on.
    EndpointPortInputParts parts = std::move(input).into_parts();
    EXPECT_EQ(parts.context, testing::context_of(3, testing::binding_of(3)));
    // This pointer refers into parts, which must stay alive while the receiver is read.
    auto* audio = std::get_if<runtime::plan::EndpointAudioReceiver>(&parts.receiver);
    ASSERT_NE(audio, nullptr);

    // The frame is sent after the split, so receiving it shows that the moved receiver is still
    // connected to this edge. Sequence number 0 identifies it as the frame made here.
    ASSERT_TRUE(edge.send(testing::FrameMaker().make(0)));
    const auto received = audio->try_recv();
    ASSERT_TRUE(received) << "the receiver still reads its edge";
    EXPECT_EQ(received->frame.lineage().sequence_number, 0U);
}

}  // namespace
}  // namespace tindervox::endpoint
