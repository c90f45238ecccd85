// Node descriptors: what a node type is (type id, display name, typed ports), where it runs and what
// it may do there. Descriptors are validated once when built and trusted afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/model/graph/enum_text.h"
#include "engine/model/graph/ids.h"
#include "engine/model/graph/port.h"
#include "engine/util/result.h"

namespace tindervox::graph {

// Where a node runs.
enum class ExecutionPartition : std::uint8_t { AudioCallback, RealtimeCpu, AsyncWorker, BlockingWorker, External };
// What a node may do while it runs.
enum class ExecutionSafety : std::uint8_t {
    RealtimeSafe,
    AllocationAllowed,
    BlockingAllowed,
    NetworkAllowed,
    ExternalService,
};

inline constexpr EnumName<ExecutionPartition> execution_partition_names[] = {
    {ExecutionPartition::AudioCallback, "audio-callback", "AudioCallback"},
    {ExecutionPartition::RealtimeCpu, "realtime-cpu", "RealtimeCpu"},
    {ExecutionPartition::AsyncWorker, "async-worker", "AsyncWorker"},
    {ExecutionPartition::BlockingWorker, "blocking-worker", "BlockingWorker"},
    {ExecutionPartition::External, "external", "External"},
};
inline constexpr EnumName<ExecutionSafety> execution_safety_names[] = {
    {ExecutionSafety::RealtimeSafe, "realtime-safe", "RealtimeSafe"},
    {ExecutionSafety::AllocationAllowed, "allocation-allowed", "AllocationAllowed"},
    {ExecutionSafety::BlockingAllowed, "blocking-allowed", "BlockingAllowed"},
    {ExecutionSafety::NetworkAllowed, "network-allowed", "NetworkAllowed"},
    {ExecutionSafety::ExternalService, "external-service", "ExternalService"},
};
constexpr std::span<const EnumName<ExecutionPartition>> enum_names(ExecutionPartition) noexcept {
    return execution_partition_names;
}
constexpr std::span<const EnumName<ExecutionSafety>> enum_names(ExecutionSafety) noexcept {
    return execution_safety_names;
}

// Whether a node running in `partition` may promise `safety`: realtime partitions admit only
// realtime-safe nodes, async workers allocation, network or external services, blocking workers
// allocation or blocking, and external nodes only external services.
[[nodiscard]] bool partition_admits_safety(ExecutionPartition partition, ExecutionSafety safety) noexcept;

// Why a descriptor was refused, in check order.
enum class NodeDescriptorError : std::uint8_t {
    EmptyTypeId,
    EmptyDisplayName,
    SafetyNotAdmitted,
    PortWrongDirection,
    DuplicatePortName,
};

[[nodiscard]] std::string_view to_string(NodeDescriptorError error) noexcept;

class NodeDescriptor {
public:
    // Checks, in order: non-blank type id, non-blank display name, safety admitted by the partition,
    // every input an `Input` and every output an `Output` (inputs first), port names unique within
    // each direction. `configurable` is false for the realtime audio ingress node types, which the
    // session feeds directly, and true for every other node type.
    [[nodiscard]] static util::Result<NodeDescriptor, NodeDescriptorError> create(
        NodeTypeId type_id, std::string display_name, std::vector<PortSpec> inputs, std::vector<PortSpec> outputs,
        ExecutionPartition partition, ExecutionSafety safety, bool configurable);

    [[nodiscard]] const NodeTypeId& type_id() const noexcept { return type_id_; }
    [[nodiscard]] const std::string& display_name() const noexcept { return display_name_; }
    [[nodiscard]] std::span<const PortSpec> inputs() const noexcept { return inputs_; }
    [[nodiscard]] std::span<const PortSpec> outputs() const noexcept { return outputs_; }
    [[nodiscard]] bool configurable() const noexcept { return configurable_; }
    [[nodiscard]] ExecutionPartition partition() const noexcept { return partition_; }
    [[nodiscard]] ExecutionSafety safety() const noexcept { return safety_; }

    // The port of that name in one direction, or null.
    [[nodiscard]] const PortSpec* find_input(std::string_view name) const noexcept;
    [[nodiscard]] const PortSpec* find_output(std::string_view name) const noexcept;

    friend bool operator==(const NodeDescriptor&, const NodeDescriptor&) noexcept = default;

private:
    NodeDescriptor(NodeTypeId type_id, std::string display_name, std::vector<PortSpec> inputs,
                   std::vector<PortSpec> outputs, bool configurable, ExecutionPartition partition,
                   ExecutionSafety safety);

    NodeTypeId type_id_;
    std::string display_name_;
    std::vector<PortSpec> inputs_;
    std::vector<PortSpec> outputs_;
    bool configurable_;
    ExecutionPartition partition_;
    ExecutionSafety safety_;
};

}  // namespace tindervox::graph

template <>
struct fmt::formatter<tindervox::graph::NodeDescriptorError>
    : tindervox::util::DisplayFormatter<tindervox::graph::NodeDescriptorError> {};
