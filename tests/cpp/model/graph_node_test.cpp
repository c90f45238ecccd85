// Node descriptors: the partition × safety admission table, check order and value equality.
#include "engine/model/graph/node.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tindervox::graph {
namespace {

using P = ExecutionPartition;
using S = ExecutionSafety;

// Checks each of the 25 pairs twice, once through the predicate and once by creating a descriptor,
// so the rule and its enforcement cannot drift apart.
TEST(GraphNodeDescriptor, AdmissionTableCoversAllTwentyFivePairs) {
    // This order fixes the meaning of the columns below. Moving an entry here without moving the
    // column would test the wrong pair.
    const S safeties[] = {S::RealtimeSafe, S::AllocationAllowed, S::BlockingAllowed, S::NetworkAllowed,
                          S::ExternalService};
    struct Row {
        P partition;
        bool admits[5];  // in `safeties` order
    };
    // Reading a row: AsyncWorker admits AllocationAllowed, NetworkAllowed and ExternalService, but
    // neither RealtimeSafe nor BlockingAllowed. Admission is therefore not a ladder in which a
    // partition accepts everything stricter than its own limit.
    const Row table[] = {
        {P::AudioCallback, {true, false, false, false, false}},
        {P::RealtimeCpu, {true, false, false, false, false}},
        {P::AsyncWorker, {false, true, false, true, true}},
        {P::BlockingWorker, {false, true, true, false, false}},
        {P::External, {false, false, false, false, true}},
    };
    for (const auto& row : table) {
        for (std::size_t i = 0; i < 5; ++i) {
            const auto label = fmt::format("{} with {}", debug_form(row.partition), debug_form(safeties[i]));
            EXPECT_EQ(partition_admits_safety(row.partition, safeties[i]), row.admits[i]) << label;
            // The id and name are filled and there are no ports, which leaves the safety as the
            // one thing that can be refused.
            const auto descriptor =
                NodeDescriptor::create(NodeTypeId("test.node"), "Test node", {}, {}, row.partition, safeties[i], true);
            EXPECT_EQ(descriptor.has_value(), row.admits[i]) << label;
            if (!row.admits[i]) {
                EXPECT_EQ(descriptor.error(), NodeDescriptorError::SafetyNotAdmitted) << label;
            }
        }
    }
}

// Dereferences the created port without a check, so callers must pass a name that PortSpec
// accepts.
PortSpec port(const char* name, PortDirection direction) {
    return *PortSpec::create(name, direction, {SignalClass::pcm_audio()}, MediaCaps::any(), PortMultiplicity::One,
                             true);
}

// Arguments for one descriptor and the expected outcome; an empty `error` means that creation must
// succeed.
struct DescriptorCase {
    const char* label;
    std::string type_id;
    std::string display_name;
    std::vector<PortSpec> inputs;
    std::vector<PortSpec> outputs;
    P partition;
    S safety;
    std::optional<NodeDescriptorError> error;
};

// Several rows break two rules at once, and the error that comes back shows which check ran first.
// Together they pin the order: type id, display name, safety, port direction, duplicate names.
TEST(GraphNodeDescriptor, ChecksRunInOrder) {
    using D = PortDirection;
    using E = NodeDescriptorError;
    // The inputs a, a and b, with b declared as an output, report the wrong direction although "a"
    // repeats. Blankness covers newlines and the Unicode space U+2003. Port names are compared
    // exactly and within one direction, so "in" and "in " can coexist, as can an input and an
    // output both named "in".
    const DescriptorCase cases[] = {
        {"no ports at all", "t", "T", {}, {}, P::RealtimeCpu, S::RealtimeSafe, std::nullopt},
        {"same name in both directions", "t", "T", {port("in", D::Input)}, {port("in", D::Output)}, P::RealtimeCpu,
         S::RealtimeSafe, std::nullopt},
        {"blank type id before bad safety", "  ", "", {}, {}, P::AsyncWorker, S::BlockingAllowed, E::EmptyTypeId},
        {"unicode-blank type id", "\u2003", "T", {}, {}, P::RealtimeCpu, S::RealtimeSafe, E::EmptyTypeId},
        {"blank display name before bad safety", "t", "\n", {}, {}, P::External, S::RealtimeSafe, E::EmptyDisplayName},
        {"bad safety before wrong direction", "t", "T", {port("x", D::Output)}, {}, P::RealtimeCpu,
         S::AllocationAllowed, E::SafetyNotAdmitted},
        {"output stored as input, before duplicates", "t", "T",
         {port("a", D::Input), port("a", D::Input), port("b", D::Output)}, {}, P::AsyncWorker, S::NetworkAllowed,
         E::PortWrongDirection},
        {"input stored as output", "t", "T", {}, {port("a", D::Output), port("b", D::Input)}, P::AsyncWorker,
         S::AllocationAllowed, E::PortWrongDirection},
        {"duplicate inputs", "t", "T", {port("in", D::Input), port("in", D::Input)}, {}, P::BlockingWorker,
         S::BlockingAllowed, E::DuplicatePortName},
        {"duplicate outputs", "t", "T", {}, {port("o", D::Output), port("p", D::Output), port("o", D::Output)},
         P::External, S::ExternalService, E::DuplicatePortName},
        {"names differ by a blank", "t", "T", {port("in", D::Input), port("in ", D::Input)}, {}, P::AudioCallback,
         S::RealtimeSafe, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto descriptor = NodeDescriptor::create(NodeTypeId(c.type_id), c.display_name, c.inputs, c.outputs,
                                                       c.partition, c.safety, true);
        if (c.error) {
            // Ends the test on an unexpected success, because an error may only be read from a
            // failed result.
            ASSERT_FALSE(descriptor) << c.label;
            EXPECT_EQ(descriptor.error(), *c.error) << c.label;
        } else {
            EXPECT_TRUE(descriptor) << c.label;
        }
    }
}

TEST(GraphNodeDescriptor, ErrorMessages) {
    using E = NodeDescriptorError;
    // The texts are compared in full; the last one goes through fmt to cover the formatter as
    // well.
    EXPECT_EQ(to_string(E::EmptyTypeId), "node type id cannot be empty");
    EXPECT_EQ(to_string(E::EmptyDisplayName), "node display name cannot be empty");
    EXPECT_EQ(to_string(E::SafetyNotAdmitted), "node execution safety does not match its execution partition");
    EXPECT_EQ(to_string(E::PortWrongDirection), "node port is stored under the wrong direction");
    EXPECT_EQ(fmt::format("{}", E::DuplicatePortName), "node has a duplicate named port in one direction");
}

TEST(GraphNodeDescriptor, HoldsItsArgumentsAndComparesByValue) {
    // Varies just the flag and the output name, so that each inequality below has one possible
    // cause.
    const auto make = [](bool configurable, const char* output_name) {
        return *NodeDescriptor::create(NodeTypeId(" operator.echo "), "Python operator",
                                       {port("in", PortDirection::Input)}, {port(output_name, PortDirection::Output)},
                                       P::AsyncWorker, S::AllocationAllowed, configurable);
    };
    const auto descriptor = make(true, "out");
    // Surrounding blanks are kept as given. Blankness is only used to refuse an id that has
    // nothing else in it.
    EXPECT_EQ(descriptor.type_id().text(), " operator.echo ");
    EXPECT_EQ(descriptor.display_name(), "Python operator");
    ASSERT_EQ(descriptor.inputs().size(), 1u);
    ASSERT_EQ(descriptor.outputs().size(), 1u);
    EXPECT_EQ(descriptor.partition(), P::AsyncWorker);
    EXPECT_EQ(descriptor.safety(), S::AllocationAllowed);
    EXPECT_TRUE(descriptor.configurable());
    // Lookup returns a pointer into the descriptor's own port list, so the result is valid only as
    // long as that descriptor. The address comparison proves that no copy is returned.
    EXPECT_EQ(descriptor.find_input("in"), &descriptor.inputs()[0]);
    // The name exists, but as an input; lookups do not cross directions.
    EXPECT_EQ(descriptor.find_output("in"), nullptr);
    EXPECT_EQ(descriptor.find_output("out"), &descriptor.outputs()[0]);

    const NodeDescriptor copy = descriptor;
    EXPECT_EQ(copy, descriptor);
    // A copy owns its own ports, so the equality above compares contents and not addresses.
    EXPECT_NE(copy.inputs().data(), descriptor.inputs().data());
    EXPECT_NE(make(false, "out"), descriptor);
    EXPECT_NE(make(true, "out2"), descriptor);
}

}  // namespace
}  // namespace tindervox::graph
