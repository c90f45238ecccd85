// The node registry: registration order and duplicates across the three kinds of entry, and
// lookups that only ever find the kind they ask for.
#include "engine/model/graph/node_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/model/contract/operator/async_operator.h"

namespace tindervox::graph {
namespace {

using operators::AsyncCall;
using operators::AsyncNode;
using operators::AsyncOperatorFactory;
using operators::AsyncOperatorManifest;

// Builds a descriptor for the test types below. The result is unwrapped without a check, so
// callers must pass a partition and a safety that `create` accepts together. Ports default to
// none, which suffices for the factory and the definition, while the operator has to supply both
// sides.
NodeDescriptor describe(std::string_view type_id, ExecutionPartition partition, ExecutionSafety safety,
                        std::vector<PortSpec> inputs = {}, std::vector<PortSpec> outputs = {}) {
    return NodeDescriptor::create(NodeTypeId(type_id), "Test node", std::move(inputs), std::move(outputs), partition,
                                  safety, true)
        .value();
}

// Refuses every configuration that carries the key "bad", naming its own kind in the message.
util::Result<void, ConfigError> refuse_bad(const NodeConfig& config, std::string_view kind) {
    // Only the presence of the key counts, not its value. The kind goes into the error as its
    // reason, so "bad" refused by a factory reads "invalid config 'bad': factory" and shows which
    // override ran.
    if (config.get("bad")) return util::fail(ConfigError::invalid_value("bad", std::string(kind)));
    return {};
}

// A realtime entry that can be described and validated. `instantiate` fails on purpose, because
// the registry tests look entries up and never build a node from them.
class TestFactory final : public NodeFactory {
public:
    explicit TestFactory(std::string_view type_id)
        : descriptor_(describe(type_id, ExecutionPartition::RealtimeCpu, ExecutionSafety::RealtimeSafe)) {}
    NodeDescriptor descriptor() const override { return descriptor_; }
    util::Result<void, ConfigError> validate_config(const NodeConfig& config) const override {
        return refuse_bad(config, "factory");
    }
    util::Result<std::unique_ptr<RuntimeNode>, NodeError> instantiate(const RealtimePrepareContext&,
                                                                      const NodeConfig&) const override {
        return util::fail(NodeError::prepare_failed("not needed here"));
    }

private:
    NodeDescriptor descriptor_;
};

// An entry with a descriptor and validation but no way to create a node, which is why `get` must
// not return it.
class TestDefinition final : public NodeDefinition {
public:
    explicit TestDefinition(std::string_view type_id)
        : descriptor_(describe(type_id, ExecutionPartition::External, ExecutionSafety::ExternalService)) {}
    NodeDescriptor descriptor() const override { return descriptor_; }
    util::Result<void, ConfigError> validate_config(const NodeConfig& config) const override {
        return refuse_bad(config, "definition");
    }

private:
    NodeDescriptor descriptor_;
};

// An operator is filed under two ids, its operator id and the type id in its descriptor. Both are
// constructor arguments so that a case can make either one collide while the other stays new.
class TestOperatorFactory final : public AsyncOperatorFactory {
public:
    TestOperatorFactory(std::string_view operator_id, std::string_view type_id)
        : manifest_(AsyncOperatorManifest::create(fields(operator_id, type_id)).value()) {}
    const AsyncOperatorManifest& manifest() const override { return manifest_; }
    util::Result<void, ConfigError> validate_config(const NodeConfig& config) const override {
        return refuse_bad(config, "operator");
    }
    util::Result<std::unique_ptr<AsyncNode>, NodeError> create(const NodeConfig&) const override {
        return util::fail(NodeError::prepare_failed("not needed here"));
    }

private:
    // Static because it runs in the constructor's initializer list, before `manifest_` exists. The
    // fields have to pass every manifest rule, since the constructor unwraps the result of
    // `create` unchecked: nonzero counts, a non-realtime partition, at least one port on each
    // side, and the DropNewest, CopyToBranchPool and BoundedQueue policies.
    static operators::AsyncOperatorManifestFields fields(std::string_view operator_id, std::string_view type_id) {
        const auto port = [](std::string name, PortDirection direction) {
            return PortSpec::create(std::move(name), direction, {SignalClass::control()}, MediaCaps::control(),
                                    PortMultiplicity::One, true)
                .value();
        };
        return {
            .operator_id = std::string(operator_id),
            .revision = 1,
            .implementation_generation = 1,
            .descriptor = describe(type_id, ExecutionPartition::AsyncWorker, ExecutionSafety::AllocationAllowed,
                                   {port("in", PortDirection::Input)}, {port("out", PortDirection::Output)}),
            .input_route = {.copy_policy = CopyPolicy::CopyToBranchPool, .backpressure = BackpressurePolicy::DropNewest},
            .output_route = {.backpressure = BackpressurePolicy::BoundedQueue},
            .queue_capacity_signals = 4,
            .process_timeout_ms = 50,
            .role_policy = {},
        };
    }

    AsyncOperatorManifest manifest_;
};

// In the order of the registry entry alternatives.
enum class Kind { Factory, Operator, Definition };

// One registration to perform. The order of Kind matters beyond naming: its values are compared
// with the index of the stored entry, so Factory must stay 0, Operator 1 and Definition 2.
struct Step {
    Kind kind;
    const char* type_id;
    const char* operator_id = "";  // operators only
};

// Makes a new object for each call, so two steps with the same ids register different pointers. A
// refusal in the tests therefore comes from equal ids, not from an object being seen twice.
util::Result<void, NodeRegistryError> apply(NodeRegistry& registry, const Step& step) {
    switch (step.kind) {
        case Kind::Factory: return registry.register_factory(std::make_shared<TestFactory>(step.type_id));
        case Kind::Definition: return registry.register_definition(std::make_shared<TestDefinition>(step.type_id));
        case Kind::Operator:
            return registry.register_async(std::make_shared<TestOperatorFactory>(step.operator_id, step.type_id));
    }
    // Reached only by a value outside the three enumerators, as every case above returns.
    return {};
}

// Runs pairs of registrations that collide on a type id or an operator id. The message tells which
// of the two was found taken: op.x on node.a followed by op.y on node.a reports the type, while
// op.x on node.a followed by op.x on node.b reports the operator.
TEST(NodeRegistry, SecondRegistrationFailsAndTheFirstEntryStays) {
    const struct {
        const char* name;
        Step first;
        Step second;
        const char* message;
    } cases[] = {
        {"factory then definition", {Kind::Factory, "node.a"}, {Kind::Definition, "node.a"},
         "node type is already registered: node.a"},
        {"definition then factory", {Kind::Definition, "node.a"}, {Kind::Factory, "node.a"},
         "node type is already registered: node.a"},
        {"definition then definition", {Kind::Definition, "node.a"}, {Kind::Definition, "node.a"},
         "node type is already registered: node.a"},
        {"operator then factory", {Kind::Operator, "node.a", "op.x"}, {Kind::Factory, "node.a"},
         "node type is already registered: node.a"},
        {"factory then operator", {Kind::Factory, "node.a"}, {Kind::Operator, "node.a", "op.x"},
         "node type is already registered: node.a"},
        {"definition then operator", {Kind::Definition, "node.a"}, {Kind::Operator, "node.a", "op.x"},
         "node type is already registered: node.a"},
        {"another operator on the same type", {Kind::Operator, "node.a", "op.x"}, {Kind::Operator, "node.a", "op.y"},
         "node type is already registered: node.a"},
        // The operator id is checked before the type id is looked at.
        {"same operator on another type", {Kind::Operator, "node.a", "op.x"}, {Kind::Operator, "node.b", "op.x"},
         "operator id is already registered: op.x"},
        {"same operator on the same type", {Kind::Operator, "node.a", "op.x"}, {Kind::Operator, "node.a", "op.x"},
         "operator id is already registered: op.x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh registry for each case is required, because nearly all of the steps reuse node.a
        // and op.x.
        NodeRegistry registry;
        ASSERT_TRUE(apply(registry, c.first).has_value());
        const auto second = apply(registry, c.second);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().to_string(), c.message);

        // The first entry is untouched and the refused one left no trace.
        const auto kept = registry.definition(NodeTypeId(c.first.type_id));
        ASSERT_TRUE(kept.has_value());
        // Detects an overwrite by the second step: after a definition and then a factory on node.a
        // the index must still be 2, where a replaced entry would give 0.
        EXPECT_EQ(kept->entry().index(), static_cast<std::size_t>(c.first.kind));
        // Applies only when the types differ, as with node.b. With equal types the first entry
        // would rightly be found under that id.
        if (std::string_view(c.second.type_id) != c.first.type_id) {
            EXPECT_FALSE(registry.contains(NodeTypeId(c.second.type_id)));
        }
        // The refused operator id must not have been indexed. For op.x then op.y, op.y has to be
        // unknown. After a factory or definition the first operator id is empty, so op.x is
        // checked here as well.
        if (c.second.kind == Kind::Operator && std::string_view(c.second.operator_id) != c.first.operator_id) {
            EXPECT_EQ(registry.async_factory_by_operator(c.second.operator_id), nullptr);
        }
        // The operator index must still lead to the first registration: after op.x on node.a, a
        // refused op.x on node.b leaves the descriptor's type at node.a.
        if (c.first.kind == Kind::Operator) {
            ASSERT_NE(registry.async_factory_by_operator(c.first.operator_id), nullptr);
            EXPECT_EQ(registry.async_factory_by_operator(c.first.operator_id)->manifest().descriptor().type_id().text(),
                      c.first.type_id);
        }
    }
}

TEST(NodeRegistry, LookupsFindOnlyTheKindTheyAskFor) {
    NodeRegistry registry;
    const auto factory = std::make_shared<TestFactory>("node.factory");
    const auto op = std::make_shared<TestOperatorFactory>("op.x", "node.operator");
    ASSERT_TRUE(registry.register_factory(factory).has_value());
    ASSERT_TRUE(registry.register_definition(std::make_shared<TestDefinition>("node.definition")).has_value());
    ASSERT_TRUE(registry.register_async(op).has_value());
    // The lookups below go through a pointer to const, so they have to be const members, and the
    // entries must survive the move. The local `registry` is not used after this.
    const std::shared_ptr<const NodeRegistry> shared = std::make_shared<NodeRegistry>(std::move(registry));

    // `get` hands back the very pointer that was registered, and only for factories. A type
    // registered as a definition or an operator gives null, just like an absent one, so null does
    // not mean that the type is free.
    EXPECT_EQ(shared->get(NodeTypeId("node.factory")), factory);
    EXPECT_EQ(shared->get(NodeTypeId("node.definition")), nullptr);
    EXPECT_EQ(shared->get(NodeTypeId("node.operator")), nullptr);
    EXPECT_EQ(shared->get(NodeTypeId("node.absent")), nullptr);

    EXPECT_EQ(shared->async_factory_by_operator("op.x"), op);
    EXPECT_EQ(shared->async_factory_by_operator("op.unknown"), nullptr);
    // Type ids are not operator ids.
    EXPECT_EQ(shared->async_factory_by_operator("node.operator"), nullptr);
    EXPECT_FALSE(shared->definition(NodeTypeId("node.absent")).has_value());
}

// Registers one entry of each kind and reads all three through the same reference type, so the
// caller needs no knowledge of the kind behind it.
TEST(NodeRegistry, DefinitionRefDescribesAndValidatesEveryKindAlike) {
    NodeRegistry registry;
    const auto op = std::make_shared<TestOperatorFactory>("op.x", "node.operator");
    ASSERT_TRUE(registry.register_factory(std::make_shared<TestFactory>("node.factory")).has_value());
    ASSERT_TRUE(registry.register_definition(std::make_shared<TestDefinition>("node.definition")).has_value());
    ASSERT_TRUE(registry.register_async(op).has_value());

    const struct {
        const char* type_id;
        ExecutionPartition partition;
        const char* refusal;
    } cases[] = {
        {"node.factory", ExecutionPartition::RealtimeCpu, "invalid config 'bad': factory"},
        {"node.definition", ExecutionPartition::External, "invalid config 'bad': definition"},
        {"node.operator", ExecutionPartition::AsyncWorker, "invalid config 'bad': operator"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type_id);
        const auto ref = registry.definition(NodeTypeId(c.type_id));
        ASSERT_TRUE(ref.has_value());
        const auto descriptor = ref->descriptor();
        EXPECT_EQ(descriptor.type_id().text(), c.type_id);
        EXPECT_EQ(descriptor.partition(), c.partition);
        EXPECT_TRUE(ref->validate_config(NodeConfig{}).has_value());
        // The refusal text differs by kind, which proves that the call was passed on to the
        // registered object's own validation and not answered by a shared one.
        const auto refused = ref->validate_config(NodeConfig{}.with("bad", "1"));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().to_string(), c.refusal);
    }
    // The operator test type has no descriptor method of its own, unlike the other two, so the
    // reference has to take the descriptor from the manifest.
    EXPECT_EQ(registry.definition(NodeTypeId("node.operator"))->descriptor(), op->manifest().descriptor());
}

}  // namespace
}  // namespace tindervox::graph
