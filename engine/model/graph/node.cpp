// Descriptor validation and the partition × safety admission table.
#include "engine/model/graph/node.h"

#include <algorithm>
#include <set>
#include <utility>

#include "engine/util/utf8.h"

namespace tindervox::graph {

// Checks that a node description is consistent before it becomes a NodeDescriptor, and finds its
// ports by name afterwards. NodeDescriptor::create runs the checks and stops at the first failure,
// while the private constructor only stores, so a new rule belongs in create. The partition table
// is one of those checks: AsyncWorker with NetworkAllowed passes, AsyncWorker with BlockingAllowed
// is refused.
bool partition_admits_safety(ExecutionPartition partition, ExecutionSafety safety) noexcept {
    using S = ExecutionSafety;
    switch (partition) {
        case ExecutionPartition::AudioCallback:
        case ExecutionPartition::RealtimeCpu: return safety == S::RealtimeSafe;
        case ExecutionPartition::AsyncWorker:
            return safety == S::AllocationAllowed || safety == S::NetworkAllowed || safety == S::ExternalService;
        case ExecutionPartition::BlockingWorker: return safety == S::AllocationAllowed || safety == S::BlockingAllowed;
        case ExecutionPartition::External: return safety == S::ExternalService;
    }
    // Every enumerator returns above, so only a value outside the enum gets here, and it admits
    // nothing.
    return false;
}

// The texts are string literals, so the returned view never dangles.
std::string_view to_string(NodeDescriptorError error) noexcept {
    switch (error) {
        case NodeDescriptorError::EmptyTypeId: return "node type id cannot be empty";
        case NodeDescriptorError::EmptyDisplayName: return "node display name cannot be empty";
        case NodeDescriptorError::SafetyNotAdmitted:
            return "node execution safety does not match its execution partition";
        case NodeDescriptorError::PortWrongDirection: return "node port is stored under the wrong direction";
        case NodeDescriptorError::DuplicatePortName: return "node has a duplicate named port in one direction";
    }
    return "invalid node descriptor error";
}

// Here configurable comes before partition and safety, whereas create takes it last; keep the two
// orders apart when adding a parameter.
NodeDescriptor::NodeDescriptor(NodeTypeId type_id, std::string display_name, std::vector<PortSpec> inputs,
                               std::vector<PortSpec> outputs, bool configurable, ExecutionPartition partition,
                               ExecutionSafety safety)
    : type_id_(std::move(type_id)),
      display_name_(std::move(display_name)),
      inputs_(std::move(inputs)),
      outputs_(std::move(outputs)),
      configurable_(configurable),
      partition_(partition),
      safety_(safety) {}

// Only the first problem is reported: a blank type id with an unadmitted safety gives EmptyTypeId.
// The arguments are taken by value and moved on only once every check has passed.
util::Result<NodeDescriptor, NodeDescriptorError> NodeDescriptor::create(
    NodeTypeId type_id, std::string display_name, std::vector<PortSpec> inputs, std::vector<PortSpec> outputs,
    ExecutionPartition partition, ExecutionSafety safety, bool configurable) {
    if (util::is_blank(type_id.text())) return util::fail(NodeDescriptorError::EmptyTypeId);
    if (util::is_blank(display_name)) return util::fail(NodeDescriptorError::EmptyDisplayName);
    if (!partition_admits_safety(partition, safety)) return util::fail(NodeDescriptorError::SafetyNotAdmitted);

    // Builds a predicate for one direction. The inner lambda captures the direction by value
    // because it outlives this call. An empty port list passes.
    const auto stored_as = [](PortDirection direction) {
        return [direction](const PortSpec& port) { return port.direction() == direction; };
    };
    if (!std::ranges::all_of(inputs, stored_as(PortDirection::Input)) ||
        !std::ranges::all_of(outputs, stored_as(PortDirection::Output))) {
        return util::fail(NodeDescriptorError::PortWrongDirection);
    }

    // The direction is part of the key, so an input and an output may both be named "audio", but
    // two inputs may not. The views borrow the ports' names, so the vectors must stay unchanged
    // while the set is in use.
    std::set<std::pair<PortDirection, std::string_view>> seen;
    for (const auto* ports : {&inputs, &outputs}) {
        for (const auto& port : *ports) {
            if (!seen.emplace(port.direction(), port.name()).second) {
                return util::fail(NodeDescriptorError::DuplicatePortName);
            }
        }
    }

    return NodeDescriptor(std::move(type_id), std::move(display_name), std::move(inputs), std::move(outputs),
                          configurable, partition, safety);
}

// A linear search by exact name; create has ruled out a second match. The pointer refers into this
// descriptor and must not outlive it.
const PortSpec* NodeDescriptor::find_input(std::string_view name) const noexcept {
    const auto it = std::ranges::find(inputs_, name, &PortSpec::name);
    return it == inputs_.end() ? nullptr : &*it;
}

// Searches outputs only, so a name used in both directions gives the output port here.
const PortSpec* NodeDescriptor::find_output(std::string_view name) const noexcept {
    const auto it = std::ranges::find(outputs_, name, &PortSpec::name);
    return it == outputs_.end() ? nullptr : &*it;
}

}  // namespace tindervox::graph
